/*
 * Loads, checks and extends the assessment histories kept in SQLite. An append takes the write
 * lock, rewrites the identity row, checks the schema, loads the whole store, applies the revision
 * rule and only then inserts, so its decision and its rows belong to one transaction. Reads go
 * through the same loader under a deferred transaction, and one malformed record therefore fails
 * the whole load instead of being skipped. The loader opens no transaction itself and relies on
 * its caller's for a consistent view.
 */
#include "cli/review/events.hpp"

#include <limits>
#include <string>
#include <utility>

#include "cli/review/identity.hpp"
#include "cli/review/schema.hpp"
#include "core/run_config_rules.hpp"
#include "util/expected.hpp"

namespace zorbek::cli::review {

namespace {

using sqlite::Connection;
using sqlite::SqlResult;
using sqlite::Statement;
using sqlite::StepResult;
using sqlite::Transaction;
using sqlite::TransactionKind;

// Projects compare as paths: repeated separators and "." components do not
// count. Letter case does: Linux names are case-sensitive.
bool same_project(std::string_view a, std::string_view b) { return core::paths_equal(a, b); }

// Leaves a transaction that did not commit: rolled back, and a failing
// rollback replaces the reason it was left.
template <class T>
ReviewResult<T> abandon(Transaction& transaction, ReviewError reason) {
  if (auto rolled_back = transaction.rollback(); !rolled_back) {
    return std::unexpected(review_database_error(std::move(rolled_back).error()));
  }
  return std::unexpected(std::move(reason));
}

// Reads one candidate's rows in revision order into `out`, counting along in `n`. Rows 1, 2, 4
// fail at the third, where `n` is 3 and the stored revision is 4; a history that starts at 2 fails
// at once. On an error `out` may already hold the earlier events, so the caller has to discard it.
ReviewResult<void> load_events(Statement& events, std::string_view id, const ReviewRecordChecks& checks,
                               std::vector<ReviewEvent>& out) {
  // The statement is shared by all candidates; SQLite accepts a new binding only after a stepped
  // statement has been reset.
  events.reset();
  ZORBEK_TRY(in_review(events.bind_text(1, id)));
  for (ReviewRevision n = 1;; ++n) {
    ZORBEK_TRY_ASSIGN(StepResult stepped, in_review(events.step()));
    if (stepped == StepResult::Done) {
      return {};
    }
    const auto bytes = events.column_blob(0);
    // The decoding below takes whatever length it is given, so a shorter or longer blob must be
    // refused before it can pass for a valid number.
    if (bytes.size() != 8) {
      return std::unexpected(review_store_refused("invalid stored revision"));
    }
    ReviewRevision revision = 0;
    // Most significant byte first: a blob ending in 1, 2 with zeros before it gives (1 << 8) | 2 =
    // 258.
    for (const std::uint8_t byte : bytes) {
      revision = (revision << 8) | byte;
    }
    if (revision != n) {
      return std::unexpected(review_store_refused("noncontiguous review history"));
    }
    ZORBEK_TRY_ASSIGN(ReviewDraft draft, read_review_draft(events.column_text(1).value_or("")));
    ZORBEK_TRY(checks.check_draft(draft));
    out.push_back(ReviewEvent{revision, std::move(draft)});
  }
}

}  // namespace

// The inverse of the decoding in `load_events`: `i` counts from the least significant byte, which
// goes last. Revision 258 puts 2 in bytes[7] and 1 in bytes[6], the rest staying zero.
std::array<std::uint8_t, 8> review_revision_bytes(ReviewRevision revision) {
  std::array<std::uint8_t, 8> bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    bytes[bytes.size() - 1 - i] = static_cast<std::uint8_t>(revision >> (8 * i));
  }
  return bytes;
}

// Works on values alone and touches no store, so the caller must hold the write lock for the
// answer to stay true until the insert. With a history ending at 3, `expected` 3 yields revision
// 4, while 2 or 4 is a conflict.
ReviewResult<std::vector<ReviewEvent>> review_check_revision(const std::vector<ReviewEvent>& history,
                                                             ReviewStatus standing, ReviewRevision expected,
                                                             const ReviewDraft& draft) {
  // Tested before the revision, so a candidate that is not current gets this reason even when
  // `expected` is wrong too.
  if (standing != ReviewStatus::Current) {
    return std::unexpected(ReviewError::revision(RevisionReason::SourceNotCurrent));
  }
  ReviewRevision next = 1;
  if (history.empty()) {
    if (expected != 0) {
      return std::unexpected(ReviewError::revision(RevisionReason::Conflict));
    }
  } else {
    const ReviewRevision current = history.back().revision;
    if (expected != current) {
      return std::unexpected(ReviewError::revision(RevisionReason::Conflict));
    }
    // Adding one to the largest value would leave the type's range and break the gapless order.
    if (current == std::numeric_limits<ReviewRevision>::max()) {
      return std::unexpected(ReviewError::revision(RevisionReason::Overflow));
    }
    next = current + 1;
  }
  std::vector<ReviewEvent> updated = history;
  updated.push_back(ReviewEvent{next, draft});
  return updated;
}

// Counts all events first, then walks the candidates and adds up the events reached through them.
// Both numbers must come from one transaction, or an append between the two steps would look like
// an orphan.
ReviewResult<std::vector<StoredReviewCandidate>> review_load_history(Connection& connection, std::string_view project,
                                                                     const ReviewRecordChecks& checks) {
  std::int64_t stored_events = 0;
  {
    ZORBEK_TRY_ASSIGN(Statement count, in_review(connection.prepare("SELECT count(*) FROM review_events")));
    ZORBEK_TRY_ASSIGN(StepResult stepped, in_review(count.step()));
    // An aggregate without GROUP BY yields exactly one row, so its absence is reported as a
    // database error.
    if (stepped != StepResult::Row) {
      return std::unexpected(review_database_error(sqlite::SqliteError{SQLITE_ERROR, "event count returned no row"}));
    }
    stored_events = count.column_int64(0);
  }
  // Exactly 10,000 events still load; `append_locked` refuses to add to a store that already holds
  // that many.
  if (stored_events > static_cast<std::int64_t>(k_review_max_events)) {
    return std::unexpected(review_store_refused("review event limit exceeded"));
  }

  ZORBEK_TRY_ASSIGN(Statement candidates,
                    in_review(connection.prepare("SELECT id, key_json FROM candidates ORDER BY id")));
  ZORBEK_TRY_ASSIGN(Statement events,
                    in_review(connection.prepare(
                        "SELECT revision, draft_json FROM review_events WHERE candidate_id=?1 ORDER BY revision")));
  std::vector<StoredReviewCandidate> loaded;
  std::int64_t total = 0;
  for (;;) {
    ZORBEK_TRY_ASSIGN(StepResult stepped, in_review(candidates.step()));
    if (stepped == StepResult::Done) {
      break;
    }
    const std::string id(candidates.column_text(0).value_or(""));
    ZORBEK_TRY_ASSIGN(ReviewKey key, read_review_key(candidates.column_text(1).value_or("")));
    ZORBEK_TRY(checks.check_stored_key(key, project));
    // Events are looked up by the `id` column while the key has its own copy of the ID. If the two
    // differed, a history would be credited to another candidate.
    if (key.candidate_id != id) {
      return std::unexpected(review_store_refused("stored candidate identity conflict"));
    }
    StoredReviewCandidate candidate{std::move(key), {}};
    ZORBEK_TRY(load_events(events, id, checks, candidate.events));
    // An append inserts a new candidate and its first event in the same transaction, so a
    // committed append leaves no candidate without events.
    if (candidate.events.empty()) {
      return std::unexpected(review_store_refused("stored candidate has no history"));
    }
    total += static_cast<std::int64_t>(candidate.events.size());
    loaded.push_back(std::move(candidate));
  }
  // Events whose candidate has no row are missed by the walk: 5 counted but 4 reached means one
  // belongs to nobody.
  if (total != stored_events) {
    return std::unexpected(review_store_refused("orphan review events"));
  }
  return loaded;
}

// The deferred transaction gives the count and the later queries one snapshot, without taking the
// write lock.
ReviewResult<std::vector<StoredReviewCandidate>> review_read_history(ReviewStore& store) {
  auto transaction = Transaction::begin(store.connection, TransactionKind::Deferred);
  if (!transaction) {
    return std::unexpected(review_database_error(std::move(transaction).error()));
  }
  auto loaded = review_load_history(store.connection, store.project, store.checks);
  if (!loaded) {
    return abandon<std::vector<StoredReviewCandidate>>(*transaction, std::move(loaded).error());
  }
  // The history is handed out only after the commit succeeds; a failed commit drops what was
  // loaded.
  if (auto committed = transaction->commit(); !committed) {
    return abandon<std::vector<StoredReviewCandidate>>(*transaction,
                                                       review_database_error(std::move(committed).error()));
  }
  return loaded;
}

namespace {

// Steps 4 to 11 of an append, inside its write transaction.
ReviewResult<std::vector<ReviewEvent>> append_locked(ReviewStore& store, const ReviewKey& key, ReviewRevision expected,
                                                     const ReviewDraft& draft) {
  Connection& connection = store.connection;
  // Checked under the write lock, so no other connection can change the schema between this check
  // and the inserts.
  ZORBEK_TRY(review_check_schema(connection, store.project));
  ZORBEK_TRY_ASSIGN(std::vector<StoredReviewCandidate> loaded,
                    review_load_history(connection, store.project, store.checks));
  std::uint64_t stored_events = 0;
  for (const StoredReviewCandidate& candidate : loaded) {
    stored_events += candidate.events.size();
  }
  // One event more than the limit would make `review_load_history` refuse the whole store from
  // then on.
  if (stored_events >= k_review_max_events) {
    return std::unexpected(review_store_refused("review event limit reached"));
  }

  // Points into `loaded`, which must not be changed while `found` is in use.
  const StoredReviewCandidate* found = nullptr;
  for (const StoredReviewCandidate& candidate : loaded) {
    if (candidate.key.candidate_id == key.candidate_id) {
      found = &candidate;
      break;
    }
  }
  // A candidate seen for the first time has no stored identity to contradict. For a known one the
  // project and descriptor must still match; a mismatch becomes IdentityConflict, which
  // `review_check_revision` returns as SourceNotCurrent.
  const bool current =
      found == nullptr || (same_project(found->key.project, key.project) &&
                           found->key.candidate_id == key.candidate_id && found->key.descriptor == key.descriptor);
  // A named empty vector lets both arms of the conditional below be lvalues, so choosing one
  // copies no history.
  static const std::vector<ReviewEvent> k_no_events;
  ZORBEK_TRY_ASSIGN(
      std::vector<ReviewEvent> history,
      review_check_revision(found != nullptr ? found->events : k_no_events,
                            current ? ReviewStatus::Current : ReviewStatus::IdentityConflict, expected, draft));

  // The key is written with the first event only; later appends leave the recorded one alone. It
  // passes the same check the loader applies, so that the next load does not refuse it.
  if (found == nullptr) {
    ZORBEK_TRY(store.checks.check_stored_key(key, store.project));
    ZORBEK_TRY_ASSIGN(const std::string key_json, review_key_json(key));
    ZORBEK_TRY_ASSIGN(Statement insert,
                      in_review(connection.prepare("INSERT INTO candidates(id, key_json) VALUES (?1, ?2)")));
    ZORBEK_TRY(in_review(insert.bind_text(1, key.candidate_id)));
    ZORBEK_TRY(in_review(insert.bind_text(2, key_json)));
    ZORBEK_TRY(in_review(insert.run_to_end()));
  }

  // `review_check_revision` puts the new event last, so the history is never empty here and its
  // back is the row to insert.
  const ReviewEvent& added = history.back();
  ZORBEK_TRY_ASSIGN(const std::string draft_json, review_draft_json(added.draft));
  const auto revision = review_revision_bytes(added.revision);
  ZORBEK_TRY_ASSIGN(Statement insert,
                    in_review(connection.prepare(
                        "INSERT INTO review_events(candidate_id, revision, draft_json) VALUES (?1, ?2, ?3)")));
  ZORBEK_TRY(in_review(insert.bind_text(1, key.candidate_id)));
  ZORBEK_TRY(in_review(insert.bind_blob(2, revision)));
  ZORBEK_TRY(in_review(insert.bind_text(3, draft_json)));
  ZORBEK_TRY(in_review(insert.run_to_end()));
  return history;
}

}  // namespace

// The draft and the project are checked before the transaction begins, so these refusals never
// wait for or hold the write lock. After that, a failed step or a failed commit goes through
// `abandon`, which rolls back both inserts together.
ReviewResult<std::vector<ReviewEvent>> review_append_event(ReviewStore& store, const ReviewKey& key,
                                                           ReviewRevision expected, const ReviewDraft& draft) {
  ZORBEK_TRY(store.checks.check_draft(draft));
  if (!same_project(key.project, store.project)) {
    return std::unexpected(review_store_refused("store belongs to another project"));
  }
  auto transaction = Transaction::begin(store.connection, TransactionKind::Immediate);
  if (!transaction) {
    return std::unexpected(review_database_error(std::move(transaction).error()));
  }
  // The identity's page first, so any journal this write leaves holds it.
  if (auto stamped = review_stamp_identity(store.connection); !stamped) {
    return abandon<std::vector<ReviewEvent>>(*transaction, std::move(stamped).error());
  }
  auto history = append_locked(store, key, expected, draft);
  if (!history) {
    return abandon<std::vector<ReviewEvent>>(*transaction, std::move(history).error());
  }
  if (auto committed = transaction->commit(); !committed) {
    return abandon<std::vector<ReviewEvent>>(*transaction, review_database_error(std::move(committed).error()));
  }
  return history;
}

}  // namespace zorbek::cli::review
