#pragma once
// The tokenizer: turns a whole module text into its token list, or stops at
// the first lexical error (invalid UTF-8, NUL bytes, bad number literals,
// unterminated strings, indentation and tab errors, unmatched brackets).
// It keeps the f-string and t-string state of the 3.12 grammar, so
// replacement fields may nest quotes and format specs.

#include <optional>
#include <string_view>
#include <vector>

#include "python/diagnostics.hpp"
#include "python/token.hpp"

namespace zorbek::python {

struct TokenizeResult {
  std::vector<Token> tokens;       // every token, trivia included
  std::vector<Token> significant;  // the same without Comment and NonLogicalNewline
  std::optional<SyntaxError> error;
  std::vector<UnsupportedSyntax> unsupported;
};

// Tokenizes `text` (UTF-8, at most 4 GiB - 1 bytes). On error the token lists
// hold what was read before it. Reentrant.
[[nodiscard]] TokenizeResult tokenize(std::string_view text);

// PEP 3131 character classes.
[[nodiscard]] bool is_identifier_start(char32_t c) noexcept;
[[nodiscard]] bool is_identifier_continue(char32_t c) noexcept;

}  // namespace zorbek::python
