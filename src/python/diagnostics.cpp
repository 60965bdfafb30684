#include "python/diagnostics.hpp"

#include <array>

namespace zorbek::python {
namespace {

struct UnsupportedRow {
  std::string_view text;
  int minor;
};

constexpr std::array<UnsupportedRow, 11> k_unsupported{{
    {"except* clause", 11},
    {"starred expression in subscript", 11},
    {"starred annotation of *args", 11},
    {"type parameter list", 12},
    {"type alias statement", 12},
    {"f-string quote reused inside a replacement field", 12},
    {"comment inside an f-string replacement field", 12},
    {"backslash inside an f-string replacement field", 12},
    {"type parameter default", 13},
    {"template string literal", 14},
    {"unparenthesized exception tuple", 14},
}};

}  // namespace

std::string_view unsupported_syntax_text(UnsupportedSyntaxKind kind) noexcept {
  return k_unsupported[static_cast<std::size_t>(kind)].text;
}

int unsupported_syntax_minor_version(UnsupportedSyntaxKind kind) noexcept {
  return k_unsupported[static_cast<std::size_t>(kind)].minor;
}

}  // namespace zorbek::python
