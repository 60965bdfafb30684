/*
 * Walks the tokens in order and turns those the fact index marks as operators into candidates on
 * the heap. For a marked token it finds the nearest neighbours that are not trivia, so that
 * two-word operators are recognised and mutated as one. The result is a site, meaning a source
 * range with its replacement and operator, which build_candidate and the excluded spans may still
 * drop.
 */
#include "discovery/token_pass.hpp"

#include <array>

#include "util/fatal.hpp"

namespace zorbek::discovery {

namespace py = ::zorbek::python;

namespace {

using enum core::MutationOperator;

// A text has at most one row, so the order of the rows does not affect the lookup.
struct TokenRow {
  std::string_view text;
  std::string_view replacement;
  core::MutationOperator op;
};

// "+" and "-" are not here: their operator depends on the role.
constexpr std::array<TokenRow, 39> k_token_rows = {{
    {"==", "!=", compare_eq_ne},
    {"!=", "==", compare_eq_ne},
    {"<", "<=", compare_order},
    {"<=", "<", compare_order},
    {">", ">=", compare_order},
    {">=", ">", compare_order},
    {"in", "not in", membership},
    {"is", "is not", identity},
    {"and", "or", boolean_and_or},
    {"or", "and", boolean_and_or},
    {"*", "/", binary_mul_div},
    {"/", "*", binary_mul_div},
    {"//", "%", binary_floor_mod},
    {"%", "//", binary_floor_mod},
    {"**", "*", binary_power},
    {"@", "*", binary_matmul},
    {"^", "&", bitwise_xor},
    {"<<", ">>", bitwise_shift},
    {">>", "<<", bitwise_shift},
    {"~", "+", bitwise_invert},
    {"&", "|", bitwise_and_or},
    {"|", "&", bitwise_and_or},
    {"+=", "-=", augmented_add_sub},
    {"-=", "+=", augmented_add_sub},
    {"*=", "/=", augmented_mul_div},
    {"/=", "*=", augmented_mul_div},
    {"//=", "%=", augmented_floor_mod},
    {"%=", "//=", augmented_floor_mod},
    {"**=", "*=", augmented_power},
    {"@=", "*=", augmented_matmul},
    {"^=", "&=", augmented_bitwise_xor},
    {"&=", "|=", augmented_bitwise_and_or},
    {"|=", "&=", augmented_bitwise_and_or},
    {"<<=", ">>=", augmented_bitwise_shift},
    {">>=", "<<=", augmented_bitwise_shift},
    {"break", "continue", break_continue},
    {"continue", "break", break_continue},
    {"True", "False", boolean_literal},
    {"False", "True", boolean_literal},
}};

std::string_view text_of(std::string_view source, const py::Token& token) {
  const py::Range r = token.range;
  // A bad range is an internal error and ends the run; it is not treated as a token to skip.
  if (r.start > r.end || r.end > source.size() || !on_char_boundary(source, r.start) ||
      !on_char_boundary(source, r.end)) {
    util::fatal_internal("token range is not a slice of the source");
  }
  return source.substr(r.start, r.end - r.start);
}

struct Site {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::string replacement;
  core::MutationOperator op = compare_eq_ne;
};

}  // namespace

std::optional<TokenMutation> token_mutation(std::string_view text, SignRole role) noexcept {
  if (text == "+" || text == "-") {
    // The sign flips the same way in both roles and the role picks the operator: `-x` gives `+`
    // under unary_sign, `a - b` gives `+` under binary_add_sub.
    return TokenMutation{text == "+" ? "-" : "+", role == SignRole::unary ? unary_sign : binary_add_sub};
  }
  for (const TokenRow& row : k_token_rows) {
    if (row.text == text) {
      return TokenMutation{row.replacement, row.op};
    }
  }
  return std::nullopt;
}

bool run_token_pass(const FactIndex& index, const CandidateInputs& inputs, const AnalysisCancellation& cancel,
                    CandidateHeap& heap) {
  const std::span<const py::Token> tokens = index.tokens;
  const std::string_view source = inputs.source;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    if (cancel.cancelled()) {
      return false;
    }
    const py::Token& token = tokens[i];
    // These tokens are the literal text of f-strings and t-strings, not code.
    if (token.kind == py::TokenKind::FStringMiddle || token.kind == py::TokenKind::TStringMiddle) {
      continue;
    }
    const std::uint64_t start = token.range.start;
    const std::uint64_t end = token.range.end;
    // Annotations are left out because `|` there joins types: `int | None` would otherwise be a
    // site for `&`.
    if (!index.operator_token_starts.contains(start) || index.skipped_token_starts.contains(start) ||
        span_set_contains(index.annotation_spans, start, end)) {
      continue;
    }
    const py::Token* previous = nullptr;
    // `j` stays one above the index it reads, so the unsigned counter stops at 0 without wrapping.
    for (std::size_t j = i; j > 0; --j) {
      if (!py::is_trivia(tokens[j - 1].kind)) {
        previous = &tokens[j - 1];
        break;
      }
    }
    const py::Token* next = nullptr;
    for (std::size_t j = i + 1; j < tokens.size(); ++j) {
      if (!py::is_trivia(tokens[j].kind)) {
        next = &tokens[j];
        break;
      }
    }
    const bool followed_by_trivia = i + 1 < tokens.size() && py::is_trivia(tokens[i + 1].kind);
    const std::string_view text = text_of(source, token);
    const std::string_view previous_text = previous != nullptr ? text_of(source, *previous) : "";
    const std::string_view next_text = next != nullptr ? text_of(source, *next) : "";

    std::optional<Site> site;
    if (text == "is" && next_text == "not") {
      // `is not` becomes `is`; a comment or line break between the two stays.
      site = Site{start, next->range.end,
                  followed_by_trivia ? std::string(source.substr(start, next->range.start - start)) : "is", identity};
    } else if (text == "not" && next_text == "in") {
      // Here the kept text begins after `not`, so with a comment between the words `not` goes
      // while the comment and `in` stay. With plain spaces `a not in b` becomes `a in b`.
      site = Site{start, next->range.end,
                  followed_by_trivia ? std::string(source.substr(end, next->range.end - end)) : "in", membership};
    } else if (text == "not" && previous_text == "is") {
      continue;  // the second half of `is not`
    } else if (text == "not" && fact_not_operand(index, start)) {
      // The site runs from `not` to the end of the operand and is replaced by the operand's own
      // text: `not ready` becomes `ready`. The branch condition has already shown that the operand
      // exists.
      const ByteRange operand = *fact_not_operand(index, start);
      site = Site{start, operand.second, std::string(source.substr(operand.first, operand.second - operand.first)),
                  remove_not};
    } else {
      if ((text == "in" || text == "is") && previous_text == "not") {
        // The pair was handled at its first word. Going on would apply the table row for `in` and
        // turn `a not in b` into `a not not in b`.
        continue;  // the second half of `not in`
      }
      const SignRole role = index.unary_operator_starts.contains(start) ? SignRole::unary : SignRole::binary;
      const std::optional<TokenMutation> mutation = token_mutation(text, role);
      if (!mutation) {
        // A marked token without a table row yields no candidate and does not end the pass.
        continue;
      }
      site = Site{start, end, std::string(mutation->replacement), mutation->op};
    }
    std::optional<DiscoveredCandidate> candidate = build_candidate(
        inputs, site->start, site->end, std::move(site->replacement), site->op, fact_index_symbol_at(index, start));
    if (!candidate || dropped_as_excluded(inputs.request, index.excluded_spans, *candidate)) {
      continue;
    }
    heap.push(std::move(*candidate));
  }
  return true;
}

}  // namespace zorbek::discovery
