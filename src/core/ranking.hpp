#pragma once
// Ranked candidates and their deterministic ranking (rule version 4): the
// reasons and score of every candidate, the one total order of a plan's
// candidates, and the two checks of a stored ranking (structural, and
// recomputed against a selection).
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

#include "core/candidate.hpp"
#include "core/operators.hpp"
#include "core/pieces.hpp"
#include "core/selection.hpp"
#include "json/record.hpp"
#include "util/path.hpp"

namespace zorbek::core {

// Variant order is numeric value and the order in which reasons are listed.
enum class RankingReasonCode : std::uint8_t {
  ExplicitLine,
  ExplicitSymbol,
  ChangedLine,
  HighValueControl,
  ExceptionHandling,
  Behavioral,
  Arithmetic,
  TypeAnnotation,
};

struct RankingReason {
  RankingReasonCode code = RankingReasonCode::ExplicitLine;
  std::uint32_t score = 0;
  bool operator==(const RankingReason&) const = default;
};

// A candidate with its place in the ranked list. In JSON the candidate's
// eleven keys stand beside "rank", "score" and "ranking_reasons".
struct RankedPlanCandidate {
  MutationCandidate candidate;
  std::uint64_t rank = 0;
  std::uint32_t score = 0;
  std::vector<RankingReason> ranking_reasons;
  bool operator==(const RankedPlanCandidate&) const = default;
};

// The CamelCase variant names are the texts used inside ranking-check
// messages; the JSON names are the enumeration table's.
std::string_view ranking_reason_code_variant(RankingReasonCode code);

constexpr auto json_kind(json::Tag<RankingReasonCode>) {
  using C = RankingReasonCode;
  return json::enumeration<C>({{"explicit_line", C::ExplicitLine},
                               {"explicit_symbol", C::ExplicitSymbol},
                               {"changed_line", C::ChangedLine},
                               {"high_value_control", C::HighValueControl},
                               {"exception_handling", C::ExceptionHandling},
                               {"behavioral", C::Behavioral},
                               {"arithmetic", C::Arithmetic},
                               {"type_annotation", C::TypeAnnotation}});
}

constexpr auto json_record(json::Tag<RankingReason>) {
  return json::record<RankingReason>("RankingReason", json::UnknownKeys::reject,
                                     json::field("code", &RankingReason::code),
                                     json::field("score", &RankingReason::score));
}

// Planning compares paths component by component, each component as bytes,
// with '/' and '\' both separating: a strict component prefix sorts first, so
// "pkg/mod.py" sorts before "pkg.py", and "a\b" names the path "a/b".
inline std::strong_ordering compare_plan_paths(std::string_view a, std::string_view b) {
  return util::compare_path_components(a, b, util::PathSeparators::SlashOrBackslash);
}
struct PathComponentOrder {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const { return compare_plan_paths(a, b) < 0; }
};

// The fixed score of a code (300, 250, 200, 100, 90, 80, 70, 50).
std::uint32_t ranking_reason_fixed_score(RankingReasonCode code);
// The operator reason of a canonical operator.
RankingReasonCode operator_reason_code(MutationOperator op);

// Path key to the sorted, merged line ranges selected with --line for that
// file. An empty index answers every question with false.
struct LineIndex {
  std::map<std::string, std::vector<LineRange>, std::less<>> ranges;
};

// True when `line` lies in a selected range of the root-relative `path`.
[[nodiscard]] bool line_index_contains(const LineIndex& index, std::string_view path, std::uint32_t line);

// What the reasons of a candidate are read from: the targets' symbols by
// file, the --line index and whether the run is restricted to changed lines.
struct RankingLookup {
  std::map<std::string, std::set<std::string>, PathComponentOrder> symbols_by_file;
  LineIndex explicit_lines;
  bool changed = false;
};

// The line index comes from the program layer, which resolves the --line
// paths against the selection root.
RankingLookup build_ranking_lookup(const std::vector<ResolvedTarget>& targets, LineIndex explicit_lines, bool changed);

// Reasons in code order: explicit_line, explicit_symbol, changed_line, then
// the operator reason (none for a text that names no canonical operator).
std::vector<RankingReason> ranking_reasons(const RankingLookup& lookup, const MutationCandidate& candidate);

// Score descending, then path (as paths), line, column, operator, id.
std::strong_ordering compare_ranked_candidates(const RankedPlanCandidate& a, const RankedPlanCandidate& b);

// Consumes the candidates; ranks are 1, 2, 3, ... in the returned order.
std::vector<RankedPlanCandidate> rank_candidates(const RankingLookup& lookup,
                                                 std::vector<MutationCandidate> candidates);
// The same for the candidates of `lists` read in order as one sequence; each
// candidate moves once, from its list to its place. The keys are found, sorted
// and the ranked candidates filled in pieces through `pieces`; the result is
// the same however the pieces run.
std::vector<RankedPlanCandidate> rank_candidate_lists(const RankingLookup& lookup, CandidateLists lists,
                                                      const PieceRunner& pieces = {});

// The structural check of a stored ranking; the message of the first fault.
// The candidates are checked in pieces through `pieces`; the fault reported
// is the first one in list order all the same.
[[nodiscard]] std::expected<void, std::string> validate_ranking(std::span<const RankedPlanCandidate> candidates,
                                                                const PieceRunner& pieces = {});

// The stored ranking recomputed against `lookup`; any difference gives one
// fixed message.
[[nodiscard]] std::expected<void, std::string> check_deterministic_ranking(
    const RankingLookup& lookup, std::span<const RankedPlanCandidate> candidates);

}  // namespace zorbek::core
