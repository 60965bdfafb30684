/*
 * Collects the killed/survived flips of one report pair into a map ordered by ID and capped at the
 * limit. Construction gathers the IDs repeated within either report; each noted change is then
 * counted as unidentified, or counted as available and perhaps retained, and finishing moves the
 * retained ones out. The sets and map keys are views into the records' ID strings, so those
 * records must also stay unmodified while the builder is in use.
 */
#include "core/report/compare_details.hpp"

#include <utility>

#include "util/fatal.hpp"

namespace zorbek::core::report {
namespace {

using core::MutationStatus;

void note_repeats(const std::vector<core::report::MutantFinished>& records,
                  std::unordered_set<std::string_view>& repeated) {
  std::unordered_set<std::string_view> seen;
  seen.reserve(records.size());
  for (const auto& record : records) {
    if (!seen.insert(record.candidate.id).second) {
      repeated.insert(record.candidate.id);
    }
  }
}

}  // namespace

bool conclusive(MutationStatus status) {
  return status == MutationStatus::Killed || status == MutationStatus::Survived;
}

std::string_view ProgressTransition::classification() const {
  return current_status == MutationStatus::Killed ? "improvement" : "regression";
}

DetailsBuilder::DetailsBuilder(std::uint64_t limit, const std::vector<core::report::MutantFinished>& previous,
                               const std::vector<core::report::MutantFinished>& current)
    : limit_(limit) {
  note_repeats(previous, duplicate_ids_);
  note_repeats(current, duplicate_ids_);
}

void DetailsBuilder::note_change(const core::report::MutantFinished& previous,
                                 const core::report::MutantFinished& current) {
  if (!conclusive(previous.status) || !conclusive(current.status) || previous.status == current.status) {
    util::fatal_internal("a progress transition must change between killed and survived");
  }
  const std::string_view id = current.candidate.id;
  // Records paired by location may carry different IDs, so equal IDs are checked here and not
  // assumed.
  if (previous.candidate.id != id || duplicate_ids_.contains(id)) {
    ++unidentified_;
    return;
  }
  ++available_;
  // Without this return a zero limit would reach the eviction below with an empty map, where there
  // is no last element to step back to.
  if (limit_ == 0) {
    return;
  }
  // With limit 2 and b, d retained, c evicts d, while e is dropped; either way the change stays
  // counted in available_.
  if (retained_.size() >= limit_) {
    auto greatest = std::prev(retained_.end());
    if (id > greatest->first) {
      return;
    }
    retained_.erase(greatest);
  }
  const auto& now = current.candidate;
  const auto& before = previous.candidate;
  // The key views the record's string, not the transition's own copy, so finish can move the
  // transition out without touching the key.
  retained_.emplace(id, ProgressTransition{now.id, now.path, now.line, now.column, before.path, before.line,
                                           before.column, now.operator_name, previous.status, current.status});
}

PairDetails DetailsBuilder::finish() && {
  PairDetails details;
  details.transitions.reserve(retained_.size());
  for (auto& [id, transition] : retained_) {
    details.transitions.push_back(std::move(transition));
  }
  details.available = available_;
  details.omitted = available_ - details.transitions.size();
  details.unidentified = unidentified_;
  return details;
}

}  // namespace zorbek::core::report
