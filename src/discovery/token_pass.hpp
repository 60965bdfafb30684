#pragma once
// The token pass: one walk over the parser's tokens that turns the operator
// and keyword tokens of real operator nodes into candidates of the token
// operators (comparisons, membership, identity, boolean and arithmetic
// operators, augmented assignments, bitwise operators, signs, `not` removal,
// boolean literals, break/continue). Whether a token is such an operator is
// the fact index's answer; the replacement of an ordinary token comes from
// `token_mutation`, and `is not`, `not in` and a negating `not` are handled
// by the pass itself.

#include <optional>
#include <span>
#include <string_view>

#include "core/operators.hpp"
#include "discovery/cancellation.hpp"
#include "discovery/candidate_build.hpp"
#include "discovery/candidate_heap.hpp"
#include "discovery/fact_index.hpp"
#include "python/token.hpp"

namespace zorbek::discovery {

// Whether a "+" or "-" token is the sign of a unary expression.
enum class SignRole : std::uint8_t { binary, unary };

struct TokenMutation {
  std::string_view replacement;
  core::MutationOperator op;
};

// The table of token replacements; nothing for a text without a row. The
// role matters only for "+" and "-". Some rows are one-way ("**" becomes
// "*", nothing becomes "**").
[[nodiscard]] std::optional<TokenMutation> token_mutation(std::string_view text, SignRole role) noexcept;

// Runs the pass over the index's tokens into `heap`, whatever operators are
// enabled (`build_candidate` drops the others). False when the cancellation
// flag was seen set before a token; the heap is then to be discarded.
[[nodiscard]] bool run_token_pass(const FactIndex& index, const CandidateInputs& inputs,
                                  const AnalysisCancellation& cancel, CandidateHeap& heap);

}  // namespace zorbek::discovery
