#pragma once
// The comparison of two adjacent reports of a `progress` series, mutant by
// mutant, and the running state it moves: whether the series improves,
// regresses, stalls, saturates (stalled for `patience` comparisons in a row)
// or says nothing (indeterminate).
//
// Mutants are matched by candidate ID when both reports list the same IDs
// once each; otherwise by their location (path, original, replacement,
// operator and symbol), and a location met twice in one report is left out
// of every count but `ambiguous`.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/report/compare_details.hpp"
#include "core/report/validate_result.hpp"

namespace zorbek::core::report {

enum class ProgressState : std::uint8_t { improving, regressing, stalled, saturated, indeterminate };

// "improving", "regressing", "stalled", "saturated", "indeterminate".
[[nodiscard]] std::string_view progress_state_name(ProgressState state);

// How the candidate IDs of a compared pair relate.
enum class IdentityRelation : std::uint8_t { matching, different, duplicate };

// "matching", "different", "duplicate".
[[nodiscard]] std::string_view identity_relation_name(IdentityRelation relation);

// One compared pair. Scores are over the common mutants conclusive on both
// sides; none when there is no such mutant.
struct ProgressComparison {
  std::uint64_t common = 0;
  std::uint64_t added = 0;
  std::uint64_t removed = 0;
  std::uint64_t ambiguous = 0;
  std::uint64_t inconclusive = 0;
  std::uint64_t improvements = 0;
  std::uint64_t regressions = 0;
  std::uint64_t carried_survivors = 0;
  std::optional<double> previous_score;
  std::optional<double> current_score;
  std::optional<double> score_delta;
  ProgressState state = ProgressState::indeterminate;  // never saturated
  bool operator==(const ProgressComparison&) const = default;
};

// The running state of one series. `relations` runs beside `comparisons`.
struct ProgressTracker {
  std::vector<ProgressComparison> comparisons;
  std::vector<IdentityRelation> relations;
  std::uint64_t patience = 0;
  std::uint64_t consecutive_stalls = 0;
  ProgressState latest = ProgressState::indeterminate;
};

// The answer of one call: the relation (none when the pair was not compared
// because a side is unusable) and the details when they were wanted and the
// pair was compared.
struct PairOutcome {
  std::optional<IdentityRelation> relation;
  std::optional<PairDetails> details;
};

// Compares `previous` with `current`, appends the comparison to `tracker`
// and advances its stall count and latest state. A pair with an unusable
// side is not compared: the stall count drops to 0 and latest becomes
// indeterminate.
[[nodiscard]] PairOutcome compare_report_pair(ProgressTracker& tracker, const ValidatedReport& previous,
                                              const ValidatedReport& current, bool details_wanted,
                                              std::uint64_t details_limit);

// The mutants of one report by key. Keys are candidate IDs in matching mode,
// encoded location keys (held in `location_keys`) otherwise; a repeated key
// keeps the later record and, in location mode only, lands in `ambiguous`.
// Points into `records`, which must outlive the index.
struct ReportMutantIndex {
  std::vector<std::string> location_keys;
  std::unordered_map<std::string_view, const core::report::MutantFinished*> by_key;
  std::unordered_set<std::string_view> ambiguous;
};

[[nodiscard]] ReportMutantIndex index_report_mutants(const std::vector<core::report::MutantFinished>& records,
                                                     bool matching_mode);

// The location key of a candidate: an absent symbol differs from every
// present one, the empty one included.
[[nodiscard]] std::string mutant_location_key(const core::MutationCandidate& candidate);

}  // namespace zorbek::core::report
