#pragma once
// Deterministic ranking (rule version 4): the reasons and score of every
// candidate, the one total order of a plan's candidates, and the two checks
// of a stored ranking (structural, and recomputed against a selection).
// Pure functions: no clock, no randomness, no I/O.
//
// `PathComponentOrder` is the one path order of planning: ranking order,
// round-robin grouping and every "compared as paths" check use it.

#include <compare>
#include <cstdint>
#include <expected>
#include <map>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cli/plan/manifest.hpp"
#include "cli/target/changed_lines.hpp"
#include "cli/target/resolve.hpp"
#include "core/candidate.hpp"
#include "core/operators.hpp"
#include "core/selection.hpp"
#include "util/path.hpp"

namespace zorbek::cli::plan {

// Planning compares paths component by component, each component as bytes,
// with '/' and '\' both separating: a strict component prefix sorts first, so
// "pkg/mod.py" sorts before "pkg.py", and "a\b" names the path "a/b".
inline std::strong_ordering compare_plan_paths(std::string_view a, std::string_view b) {
  return util::compare_path_components(a, b, util::PathSeparators::SlashOrBackslash);
}
inline bool paths_equal(std::string_view a, std::string_view b) { return compare_plan_paths(a, b) == 0; }
struct PathComponentOrder {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const { return compare_plan_paths(a, b) < 0; }
};

// The fixed score of a code (300, 250, 200, 100, 90, 80, 70, 50).
std::uint32_t ranking_reason_fixed_score(RankingReasonCode code);
// The operator reason of a canonical operator.
RankingReasonCode operator_reason_code(core::MutationOperator op);

struct RankingLookup {
  std::map<std::string, std::set<std::string>, PathComponentOrder> symbols_by_file;
  target::LineIndex explicit_lines;
  bool changed = false;
};

RankingLookup build_ranking_lookup(const core::Selection& selection,
                                   const std::vector<target::ResolvedTarget>& targets);

// Reasons in code order: explicit_line, explicit_symbol, changed_line, then
// the operator reason (none for a text that names no canonical operator).
std::vector<RankingReason> ranking_reasons(const RankingLookup& lookup, const core::MutationCandidate& candidate);

// Score descending, then path (as paths), line, column, operator, id.
std::strong_ordering compare_ranked_candidates(const RankedPlanCandidate& a, const RankedPlanCandidate& b);

// Consumes the candidates; ranks are 1, 2, 3, ... in the returned order.
std::vector<RankedPlanCandidate> rank_candidates(const core::Selection& selection,
                                                 const std::vector<target::ResolvedTarget>& targets,
                                                 std::vector<core::MutationCandidate> candidates);

// The structural check of a stored ranking; the message of the first fault.
[[nodiscard]] std::expected<void, std::string> validate_ranking(std::span<const RankedPlanCandidate> candidates);

// The stored ranking recomputed against `selection` and `targets`; any
// difference gives one fixed message.
[[nodiscard]] std::expected<void, std::string> check_deterministic_ranking(
    const core::Selection& selection, const std::vector<target::ResolvedTarget>& targets,
    std::span<const RankedPlanCandidate> candidates);

}  // namespace zorbek::cli::plan
