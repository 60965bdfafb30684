/*
 * Compares two reports mutant by mutant and moves the running state of the series. The ID relation
 * of the pair is settled first, because it decides whether both indexes are keyed by candidate ID
 * or by encoded location. One pass over the earlier index then tallies removed, common and changed
 * mutants, and a second over the later index finds the added ones. The tallies give the pair's
 * state, which drives the tracker's stall count. Keys are views into the records and the indexes,
 * so both must outlive the sets built from them.
 */
#include "core/report/compare_report.hpp"

#include <utility>

namespace zorbek::core::report {
namespace {

using core::MutationStatus;
using core::report::MutantFinished;

// Both tables are indexed by the enumerator's numeric value, so their order must follow the enum
// declarations.
constexpr std::string_view k_state_names[] = {"improving", "regressing", "stalled", "saturated", "indeterminate"};
constexpr std::string_view k_relation_names[] = {"matching", "different", "duplicate"};

// Writes the length as eight bytes, highest first, before the text. Adjacent fields therefore
// cannot run together: "ab","c" carries lengths 2 and 1, "a","bc" lengths 1 and 2.
void append_field(std::string& key, std::string_view field) {
  const std::uint64_t size = field.size();
  for (int shift = 56; shift >= 0; shift -= 8) {
    key.push_back(static_cast<char>((size >> shift) & 0xffU));
  }
  key.append(field);
}

IdentityRelation identity_relation(const std::vector<MutantFinished>& previous,
                                   const std::vector<MutantFinished>& current) {
  std::unordered_set<std::string_view> before;
  std::unordered_set<std::string_view> after;
  before.reserve(previous.size());
  after.reserve(current.size());
  for (const auto& record : previous) {
    before.insert(record.candidate.id);
  }
  for (const auto& record : current) {
    after.insert(record.candidate.id);
  }
  // A set smaller than its list means some ID was repeated. This is tested first, so a pair that
  // has repeats and also differs is reported as duplicate.
  if (before.size() < previous.size() || after.size() < current.size()) {
    return IdentityRelation::duplicate;
  }
  return before == after ? IdentityRelation::matching : IdentityRelation::different;
}

struct SideCounts {
  std::uint64_t killed = 0;
  std::uint64_t survived = 0;

  // Everything but Killed lands in survived, so callers must filter with conclusive first.
  void add(MutationStatus status) { ++(status == MutationStatus::Killed ? killed : survived); }
  [[nodiscard]] std::optional<double> score() const {
    if (killed + survived == 0) {
      return std::nullopt;
    }
    // 3 killed and 1 survived give 0.75.
    return static_cast<double>(killed) / static_cast<double>(killed + survived);
  }
};

ProgressState pair_state(const ProgressComparison& c, IdentityRelation relation, std::uint64_t conclusive_common) {
  if (relation != IdentityRelation::matching || conclusive_common == 0) {
    return ProgressState::indeterminate;
  }
  // Regressions outweigh improvements: five improvements and one regression still make the pair
  // regressing.
  if (c.regressions > 0) {
    return ProgressState::regressing;
  }
  return c.improvements == 0 ? ProgressState::stalled : ProgressState::improving;
}

void advance(ProgressTracker& tracker, ProgressState state) {
  if (state != ProgressState::stalled) {
    tracker.consecutive_stalls = 0;
    tracker.latest = state;
    return;
  }
  // With patience 2 the first stall gives stalled and the second saturated; patience 0 or 1
  // saturates on the first stall.
  ++tracker.consecutive_stalls;
  tracker.latest = tracker.consecutive_stalls >= tracker.patience ? ProgressState::saturated : ProgressState::stalled;
}

}  // namespace

std::string_view progress_state_name(ProgressState state) { return k_state_names[static_cast<std::size_t>(state)]; }

std::string_view identity_relation_name(IdentityRelation relation) {
  return k_relation_names[static_cast<std::size_t>(relation)];
}

std::string mutant_location_key(const core::MutationCandidate& candidate) {
  std::string key;
  // The 48 covers five eight-byte lengths and the symbol marker, 41 bytes together; a symbol's
  // text may still make the string grow.
  key.reserve(candidate.path.size() + candidate.original.size() + candidate.replacement.size() +
              candidate.operator_name.size() + 48);
  append_field(key, candidate.path);
  append_field(key, candidate.original);
  append_field(key, candidate.replacement);
  append_field(key, candidate.operator_name);
  if (candidate.symbol) {
    key.push_back('\1');
    append_field(key, *candidate.symbol);
  } else {
    key.push_back('\0');
  }
  return key;
}

ReportMutantIndex index_report_mutants(const std::vector<MutantFinished>& records, bool matching_mode) {
  ReportMutantIndex index;
  index.by_key.reserve(records.size());
  if (!matching_mode) {
    index.location_keys.reserve(records.size());  // never reallocated: the keys are viewed
  }
  for (const auto& record : records) {
    std::string_view key = record.candidate.id;
    if (!matching_mode) {
      key = index.location_keys.emplace_back(mutant_location_key(record.candidate));
    }
    auto [slot, inserted] = index.by_key.try_emplace(key, &record);
    if (!inserted) {
      // The slot's key keeps viewing the earlier equal text while the value moves to the later
      // record. When compare_report_pair asks for matching mode, identity_relation has already
      // ruled repeats out.
      slot->second = &record;
      if (!matching_mode) {
        index.ambiguous.insert(slot->first);
      }
    }
  }
  // Moving the index hands over the vector's buffer, so the viewed strings keep their addresses. A
  // copy would still view the original's keys.
  return index;
}

PairOutcome compare_report_pair(ProgressTracker& tracker, const ValidatedReport& previous,
                                const ValidatedReport& current, bool details_wanted, std::uint64_t details_limit) {
  if (!previous.usable() || !current.usable()) {
    // Nothing is appended to comparisons or relations on this path, which keeps the two vectors
    // the same length.
    tracker.consecutive_stalls = 0;
    tracker.latest = ProgressState::indeterminate;
    return {};
  }
  const IdentityRelation relation = identity_relation(previous.mutants, current.mutants);
  const bool matching = relation == IdentityRelation::matching;
  std::optional<DetailsBuilder> details;
  if (details_wanted) {
    details.emplace(details_limit, previous.mutants, current.mutants);
  }
  const ReportMutantIndex before = index_report_mutants(previous.mutants, matching);
  const ReportMutantIndex after = index_report_mutants(current.mutants, matching);

  // A key ambiguous in one report is skipped in both passes, and a key repeated in both reports
  // counts once.
  std::unordered_set<std::string_view> ambiguous = before.ambiguous;
  ambiguous.insert(after.ambiguous.begin(), after.ambiguous.end());

  ProgressComparison c;
  c.ambiguous = ambiguous.size();
  std::unordered_set<std::string_view> inconclusive;
  std::uint64_t conclusive_common = 0;
  SideCounts previous_side;
  SideCounts current_side;
  for (const auto& [key, was] : before.by_key) {
    if (ambiguous.contains(key)) {
      continue;
    }
    // Inconclusive keys go into a set, so a mutant inconclusive on both sides counts once; removed
    // and added mutants count here too.
    if (!conclusive(was->status)) {
      inconclusive.insert(key);
    }
    const auto found = after.by_key.find(key);
    if (found == after.by_key.end()) {
      ++c.removed;
      continue;
    }
    const MutantFinished* now = found->second;
    if (!conclusive(now->status)) {
      inconclusive.insert(key);
    }
    ++c.common;
    // note_change treats any other status as fatal, so this filter must stay ahead of it.
    if (!conclusive(was->status) || !conclusive(now->status)) {
      continue;
    }
    if (was->status != now->status && details) {
      details->note_change(*was, *now);
    }
    ++conclusive_common;
    previous_side.add(was->status);
    current_side.add(now->status);
    const bool killed_before = was->status == MutationStatus::Killed;
    const bool killed_now = now->status == MutationStatus::Killed;
    if (killed_before && !killed_now) {
      ++c.regressions;
    } else if (!killed_before && killed_now) {
      ++c.improvements;
    } else if (!killed_before) {
      ++c.carried_survivors;
    }
  }
  for (const auto& [key, now] : after.by_key) {
    if (ambiguous.contains(key)) {
      continue;
    }
    if (!conclusive(now->status)) {
      inconclusive.insert(key);
    }
    if (!before.by_key.contains(key)) {
      ++c.added;
    }
  }
  c.inconclusive = inconclusive.size();
  c.previous_score = previous_side.score();
  c.current_score = current_side.score();
  // Each scored mutant is added to both sides, so the scores are present or absent together and
  // share a denominator. With four such mutants, going from 1 killed to 3 gives 0.25, 0.75 and a
  // delta of 0.5.
  if (c.previous_score && c.current_score) {
    c.score_delta = *c.current_score - *c.previous_score;
  }
  c.state = pair_state(c, relation, conclusive_common);
  // The comparison keeps the plain pair state; saturation appears only in the tracker's latest.
  advance(tracker, c.state);
  tracker.comparisons.push_back(c);
  tracker.relations.push_back(relation);

  PairOutcome outcome;
  outcome.relation = relation;
  if (details) {
    outcome.details = std::move(*details).finish();
  }
  return outcome;
}

}  // namespace zorbek::core::report
