#include "python/diagnostics.hpp"

#include <array>

namespace zorbek::python {
namespace {

// The first minor version of Python 3 that accepts each construct, in the
// order of UnsupportedSyntaxKind.
constexpr std::array<int, 11> k_first_minor{{
    11,  // except* clause
    11,  // starred expression in subscript
    11,  // starred annotation of *args
    12,  // type parameter list
    12,  // type alias statement
    12,  // f-string quote reused inside a replacement field
    12,  // comment inside an f-string replacement field
    12,  // backslash inside an f-string replacement field
    13,  // type parameter default
    14,  // template string literal
    14,  // unparenthesized exception tuple
}};

}  // namespace

int unsupported_syntax_minor_version(UnsupportedSyntaxKind kind) noexcept {
  return k_first_minor[static_cast<std::size_t>(kind)];
}

}  // namespace zorbek::python
