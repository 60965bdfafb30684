#pragma once
// Review events: the append-only histories of the review store. Each
// candidate's events carry revisions 1, 2, 3 ... without gaps; an append is
// accepted only when the recorder names the candidate's current revision
// (0 for a candidate without events) and its stored identity still holds.
// A store holds at most 10,000 events in all.
//
// Appends take SQLite's write lock before they read anything ("BEGIN
// IMMEDIATE"), so two recorders that saw the same revision cannot both
// succeed: the second one finds the new revision and gets the conflict.
// Whenever a transaction here is left without a commit it is rolled back,
// and a rollback that fails is the error returned (the store's state is then
// in doubt, which matters more than why the work stopped).

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include "cli/review/records.hpp"
#include "cli/review/store.hpp"
#include "cli/sqlite/sqlite.hpp"

namespace zorbek::cli::review {

inline constexpr std::uint64_t k_review_max_events = 10'000;

// A stored candidate: its key as first recorded and its events in
// increasing revision order, never empty. Its current revision is the last
// event's.
struct StoredReviewCandidate {
  ReviewKey key;
  std::vector<ReviewEvent> events;
  bool operator==(const StoredReviewCandidate&) const = default;
};

// The revision as stored: 8 bytes, most significant first, so that SQLite's
// bytewise BLOB order is numeric order.
[[nodiscard]] std::array<std::uint8_t, 8> review_revision_bytes(ReviewRevision revision);

// The revision rule: the history followed by the draft at the next revision,
// or `Revision` (SourceNotCurrent unless `standing` is Current; Conflict when
// `expected` is not the current revision; Overflow past the largest value).
[[nodiscard]] ReviewResult<std::vector<ReviewEvent>> review_check_revision(const std::vector<ReviewEvent>& history,
                                                                           ReviewStatus standing,
                                                                           ReviewRevision expected,
                                                                           const ReviewDraft& draft);

// Every stored candidate in increasing order of ID, each checked (key,
// revisions, drafts, counts). Only reads; runs inside the caller's
// transaction.
[[nodiscard]] ReviewResult<std::vector<StoredReviewCandidate>> review_load_history(sqlite::Connection& connection,
                                                                                   std::string_view project,
                                                                                   const ReviewRecordChecks& checks);

// The whole history for `list` and `show`, in one deferred read transaction.
[[nodiscard]] ReviewResult<std::vector<StoredReviewCandidate>> review_read_history(ReviewStore& store);

// Appends one assessment of the candidate `key` names, conditional on
// `expected` being its current revision. Returns the candidate's new history,
// ending with the new event. A failed append leaves the store as it was.
[[nodiscard]] ReviewResult<std::vector<ReviewEvent>> review_append_event(ReviewStore& store, const ReviewKey& key,
                                                                         ReviewRevision expected,
                                                                         const ReviewDraft& draft);

}  // namespace zorbek::cli::review
