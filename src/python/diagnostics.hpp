#pragma once
// What a parse reports besides the tree: syntax errors (the first one only;
// the parser does not recover) and the constructs that need a Python newer
// than 3.10, which never make a parse fail.

#include <cstdint>
#include <string>
#include <string_view>

#include "python/token.hpp"

namespace zorbek::python {

// A rejection of the text. `offset` is the byte where it was detected.
struct SyntaxError {
  std::string message;
  std::uint32_t offset = 0;
};

enum class UnsupportedSyntaxKind : std::uint8_t {
  ExceptStar,                  // 3.11
  StarInSubscript,             // 3.11: a[*b]
  StarAnnotation,              // 3.11: *args: *Ts
  TypeParameters,              // 3.12
  TypeAliasStatement,          // 3.12
  FStringNestedQuote,          // 3.12: the enclosing quote reused inside a replacement field
  FStringComment,              // 3.12: a comment inside a replacement field
  FStringBackslash,            // 3.12: a backslash inside a replacement field
  TypeParameterDefault,        // 3.13
  TemplateString,              // 3.14
  UnparenthesizedExceptTuple,  // 3.14: except A, B:
};

struct UnsupportedSyntax {
  UnsupportedSyntaxKind kind = UnsupportedSyntaxKind::ExceptStar;
  Range range;
};

// The first minor version of Python 3 that accepts the construct.
[[nodiscard]] int unsupported_syntax_minor_version(UnsupportedSyntaxKind kind) noexcept;

}  // namespace zorbek::python
