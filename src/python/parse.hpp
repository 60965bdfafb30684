#pragma once
// Parsing one Python module: the single entry point of this library.
//
// The text is parsed in module mode with the grammar of Python 3.10 through
// 3.14; constructs newer than 3.10 are listed in `unsupported_syntax` and never
// make the parse fail. The parse stops at the first syntax error (no
// recovery). It runs on a large stack of its own, so deeply nested text cannot
// exhaust the caller's stack; beyond the nesting guard the outcome is
// NestingLimit.

#include <cstddef>
#include <memory>
#include <string_view>
#include <vector>

#include "python/arena.hpp"
#include "python/ast.hpp"
#include "python/diagnostics.hpp"
#include "python/token.hpp"

namespace zorbek::python {

enum class ParseOutcome : std::uint8_t {
  Parsed,        // `module` is set, `syntax_errors` is empty
  SyntaxErrors,  // `module` is null, `syntax_errors` holds the first error
  NestingLimit,  // nesting beyond the guard (or the parse stack ran low); `module` is null
};

// Everything a parse returns. Move-only; the tree lives in `arena` and dies
// with it. Offsets refer to the text given to `parse_module`, which must
// outlive the result (identifiers and literal parts may view it).
struct ParseResult {
  ParseOutcome outcome = ParseOutcome::SyntaxErrors;
  const Module* module = nullptr;
  std::vector<Token> tokens;
  std::vector<SyntaxError> syntax_errors;
  std::vector<UnsupportedSyntax> unsupported_syntax;
  std::unique_ptr<Arena> arena;
};

// Nesting levels the parser accepts before it gives up with NestingLimit.
inline constexpr std::size_t k_nesting_guard = 100'000;

// Parses `text` (decoded UTF-8; invalid UTF-8 and NUL bytes are syntax
// errors). Reentrant; safe to call from several threads at once.
[[nodiscard]] ParseResult parse_module(std::string_view text);

}  // namespace zorbek::python
