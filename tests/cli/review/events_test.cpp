/*
 * Exercises the appending of review events to a SQLite store and the reading of them back, on the
 * store that SetUp creates before each test. A caller passes the revision it last saw, and an
 * accepted event gets the next number; a wrong number, a changed source or a damaged store must be
 * refused with nothing written. Tests seed rows either through review_append_event or by raw SQL,
 * which can plant states the append would refuse. They then compare the returned history with the
 * rows in the file and with a fresh read. The last test races two threads for the same revision.
 */
#include "cli/review/events.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <thread>

#include "cli/review/schema.hpp"
#include "store_fixture.hpp"

namespace zorbek::cli::review::testing {
namespace {

using Events = std::vector<ReviewEvent>;

// Writes the high four bits of a byte first, then the low four, in uppercase, so 0x0A becomes
// "0A". SQLite's hex() gives the same form, and the X'...' literals in insert_raw accept it.
std::string revision_hex(ReviewRevision revision) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string hex;
  for (const std::uint8_t byte : review_revision_bytes(revision)) {
    hex += digits[byte >> 4];
    hex += digits[byte & 0xf];
  }
  return hex;
}

class ReviewEventsTest : public ReviewStoreTest {
 protected:
  void SetUp() override { create_store(); }

  // Writes rows directly: the key of `key` as candidate `id` and events with
  // the given revisions (as hex BLOB literals), bypassing every check.
  void insert_raw(const ReviewKey& key, const std::string& id, const std::vector<std::string>& revisions_hex,
                  const std::string& draft_json = "") {
    // The texts below are pasted between single quotes without escaping, so a key, id or draft
    // with a single quote in it would end the SQL literal early.
    const std::string key_json = *review_key_json(key);
    const std::string draft = draft_json.empty() ? *review_draft_json(sample_draft()) : draft_json;
    std::string batch =
        "PRAGMA ignore_check_constraints=ON; BEGIN; INSERT INTO candidates VALUES ('" + id + "', '" + key_json + "');";
    // An empty list adds no event rows and leaves a candidate without a history, which is a state
    // one of the refusal cases needs.
    for (const std::string& hex : revisions_hex) {
      batch += "INSERT INTO review_events VALUES ('" + id + "', X'" + hex + "', '" + draft + "');";
    }
    batch += "COMMIT;";
    run_sql(store_path(), batch);
  }

  // `events` events of one candidate, revisions 1 to `events`, in one
  // transaction.
  void insert_many(const std::string& suffix, std::uint64_t events) {
    // ASSERT macros return from this helper only, not from the test that called it. After a
    // failure here the caller goes on, and the open transaction is never committed.
    const ReviewKey key = sample_key(suffix);
    auto connection = sqlite::Connection::open(store_path(), SQLITE_OPEN_READWRITE);
    ASSERT_TRUE(connection);
    ASSERT_TRUE(connection->execute("BEGIN"));
    // The inserts name no columns, so the bound values must follow the column order of the tables:
    // id and key text here, then id, revision and draft for events.
    auto candidate = connection->prepare("INSERT INTO candidates VALUES (?1, ?2)");
    ASSERT_TRUE(candidate);
    ASSERT_TRUE(candidate->bind_text(1, key.candidate_id));
    ASSERT_TRUE(candidate->bind_text(2, *review_key_json(key)));
    ASSERT_TRUE(candidate->run_to_end());
    auto event = connection->prepare("INSERT INTO review_events VALUES (?1, ?2, ?3)");
    ASSERT_TRUE(event);
    // SQLite keeps bound values across a reset, so the id and the draft are bound once and the
    // loop binds only the revision. With thousands of events this spares as many copies of the
    // same draft.
    ASSERT_TRUE(event->bind_text(1, key.candidate_id));
    ASSERT_TRUE(event->bind_text(3, *review_draft_json(sample_draft())));
    for (ReviewRevision revision = 1; revision <= events; ++revision) {
      // A statement that has been stepped must be reset before SQLite lets a parameter be bound
      // again. On the first pass the reset has nothing to undo.
      event->reset();
      ASSERT_TRUE(event->bind_blob(2, review_revision_bytes(revision)));
      ASSERT_TRUE(event->run_to_end());
    }
    ASSERT_TRUE(connection->execute("COMMIT"));
  }

  // Counts events of all candidates together, so tests that share a store between cases compare it
  // with an earlier count rather than with a fixed number.
  std::int64_t event_count() { return query_int(store_path(), "SELECT count(*) FROM review_events"); }

  // Opens the store anew for each call, so the result comes from what is in the file and not from
  // a connection a test still holds. A failed open and a failed read come back through the same
  // error type, and callers need not tell them apart.
  ReviewResult<std::vector<StoredReviewCandidate>> read_all() {
    auto store = review_open_for_reading(store_path(), k_project, counting_.checks());
    if (!store) {
      return std::unexpected(store.error());
    }
    return review_read_history(**store);
  }
};

// The same append is checked from three sides: the returned history, the raw columns, and a
// separate read. A fault that writing and reading had in common would still show in the raw
// columns.
TEST_F(ReviewEventsTest, FirstAssessmentIsRevisionOne) {
  ReviewStore store = open_store();
  const ReviewKey key = sample_key("a");
  auto history = review_append_event(store, key, 0, sample_draft());
  ASSERT_TRUE(history) << review_error_display(history.error());
  ASSERT_EQ(history->size(), 1U);
  EXPECT_EQ(history->front().revision, 1U);
  EXPECT_EQ(history->front().draft, sample_draft());
  EXPECT_EQ(query_text(store_path(), "SELECT hex(revision) FROM review_events"), "0000000000000001");
  EXPECT_EQ(query_text(store_path(), "SELECT key_json FROM candidates"), *review_key_json(key));
  EXPECT_EQ(query_text(store_path(), "SELECT draft_json FROM review_events"), *review_draft_json(sample_draft()));

  auto loaded = read_all();
  ASSERT_TRUE(loaded) << review_error_display(loaded.error());
  ASSERT_EQ(loaded->size(), 1U);
  EXPECT_EQ(loaded->front(), (StoredReviewCandidate{key, *history}));
}

// An append is accepted only if the expected revision equals the last stored one, with 0 standing
// for no events. With three events stored, expecting 3 yields revision 4, while 2, 4 and 0 are
// conflicts.
TEST_F(ReviewEventsTest, ExpectedRevisionDecides) {
  struct Case {
    ReviewRevision present;  // events stored before the append
    ReviewRevision expected;
    std::optional<ReviewRevision> stored;  // nullopt: Conflict
  };
  const Case cases[] = {
      {0, 0, 1}, {0, 1, std::nullopt}, {3, 3, 4}, {3, 2, std::nullopt}, {3, 4, std::nullopt}, {3, 0, std::nullopt},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "present " << c.present << ", expected " << c.expected);
    // Each case gets a candidate of its own, since all of them write to the same store and events
    // left by an earlier case would change what is present.
    const std::string suffix = "c" + std::to_string(n++);
    if (c.present > 0) {
      insert_many(suffix, c.present);
    }
    const std::int64_t before = event_count();
    ReviewStore store = open_store();
    auto history = review_append_event(store, sample_key(suffix), c.expected, sample_draft("again"));
    if (c.stored) {
      ASSERT_TRUE(history) << review_error_display(history.error());
      // Revisions run from 1 without gaps, so the size of the history and its last revision are
      // the same number.
      EXPECT_EQ(history->size(), *c.stored);
      EXPECT_EQ(history->back().revision, *c.stored);
      EXPECT_EQ(history->back().draft.reason, "again");
      EXPECT_EQ(event_count(), before + 1);
    } else {
      ASSERT_FALSE(history);
      EXPECT_EQ(history.error(), ReviewError::revision(RevisionReason::Conflict));
      EXPECT_EQ(event_count(), before);
      // A refused first append must not leave its candidate behind: the case with nothing stored
      // expects 0 rows. With three events seeded, the row from insert_many must still be there,
      // hence 1.
      EXPECT_EQ(query_int(store_path(), "SELECT count(*) FROM candidates WHERE id='m1_" + suffix + "'"),
                c.present > 0 ? 1 : 0);
    }
  }
}

// Tests the rule on histories in memory, which allows states that would be impractical to store,
// such as the largest revision. The table also fixes the precedence: a standing other than Current
// refuses first, then a wrong revision, and overflow only when the revision matches.
TEST_F(ReviewEventsTest, RevisionRule) {
  const ReviewDraft draft = sample_draft("new");
  const Events three = {{1, sample_draft()}, {2, sample_draft()}, {3, sample_draft()}};
  // One event is enough to reach the overflow branch. The gap below it does not matter here,
  // because contiguity is judged when a stored history is loaded and not by this rule.
  const Events at_max = {{std::numeric_limits<ReviewRevision>::max(), sample_draft()}};
  struct Case {
    std::string_view name;
    const Events* history;
    ReviewStatus standing;
    ReviewRevision expected;
    std::optional<RevisionReason> refused;
  };
  const Events none;
  const Case cases[] = {
      {"new candidate", &none, ReviewStatus::Current, 0, std::nullopt},
      {"new candidate, wrong revision", &none, ReviewStatus::Current, 5, RevisionReason::Conflict},
      {"identity conflict wins over a right revision", &three, ReviewStatus::IdentityConflict, 3,
       RevisionReason::SourceNotCurrent},
      {"stale standing", &none, ReviewStatus::Stale, 0, RevisionReason::SourceNotCurrent},
      {"next revision", &three, ReviewStatus::Current, 3, std::nullopt},
      {"at the largest revision", &at_max, ReviewStatus::Current, std::numeric_limits<ReviewRevision>::max(),
       RevisionReason::Overflow},
      {"stale view of the largest revision", &at_max, ReviewStatus::Current, 1, RevisionReason::Conflict},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto updated = review_check_revision(*c.history, c.standing, c.expected, draft);
    if (c.refused) {
      ASSERT_FALSE(updated);
      EXPECT_EQ(updated.error(), ReviewError::revision(*c.refused));
    } else {
      ASSERT_TRUE(updated);
      ASSERT_EQ(updated->size(), c.history->size() + 1);
      // The result is the whole old history plus one event, so the earlier events must come
      // through unchanged. For three events and expected revision 3, the new one is number 4.
      EXPECT_TRUE(std::equal(c.history->begin(), c.history->end(), updated->begin()));
      EXPECT_EQ(updated->back(), (ReviewEvent{c.expected + 1, draft}));
    }
  }
}

// SQLite compares BLOBs byte by byte from the front, so with the highest byte first the stored
// order equals the numeric order. Little-endian bytes would put 256 before 1.
TEST_F(ReviewEventsTest, RevisionBytesAreBigEndian) {
  EXPECT_EQ(revision_hex(1), "0000000000000001");
  EXPECT_EQ(revision_hex(0x0102030405060708ULL), "0102030405060708");
  EXPECT_EQ(revision_hex(std::numeric_limits<ReviewRevision>::max()), "FFFFFFFFFFFFFFFF");
}

TEST_F(ReviewEventsTest, EventLimit) {
  // 9,998 and 1 make 9,999 events over two candidates, so one more append just fits. The limit
  // counts the whole store, not one candidate.
  insert_many("a", 9'998);
  insert_many("b", 1);
  {
    ReviewStore store = open_store();
    auto added = review_append_event(store, sample_key("c"), 0, sample_draft());
    ASSERT_TRUE(added) << review_error_display(added.error());
    EXPECT_EQ(event_count(), 10'000);
    // Revision 1 is the right one for this candidate, so the limit is the only reason left to
    // refuse.
    auto refused = review_append_event(store, sample_key("b"), 1, sample_draft());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().invalid_input_message(), "review event limit reached");
    EXPECT_EQ(event_count(), 10'000);
  }
  auto loaded = read_all();
  ASSERT_TRUE(loaded) << review_error_display(loaded.error());
  EXPECT_EQ(loaded->size(), 3U);

  // Planted by raw SQL, since the append would refuse it. Revision 2 continues the history
  // properly, so the total of 10,001 is the only thing wrong with the store.
  run_sql(store_path(), "INSERT INTO review_events VALUES ('m1_b', X'0000000000000002', '" +
                            *review_draft_json(sample_draft()) + "')");
  auto over = read_all();
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().invalid_input_message(), "review event limit exceeded");
  ReviewStore store = open_store();
  // A store already over the limit fails while its history is loaded, so the append reports
  // "exceeded", as the read does, and not the "reached" that a full store gives.
  auto append = review_append_event(store, sample_key("d"), 0, sample_draft());
  ASSERT_FALSE(append);
  EXPECT_EQ(append.error().invalid_input_message(), "review event limit exceeded");
}

TEST_F(ReviewEventsTest, InconsistentStoredHistoriesAreRefused) {
  // The rows are stored under the id m1_a in each case, so this key, valid by itself, contradicts
  // the row it is put in.
  ReviewKey other_id = sample_key("x");
  ReviewKey bad_identity = sample_key("a");
  bad_identity.descriptor.schema_version = 2;
  std::string extra_key_draft = *review_draft_json(sample_draft());
  // Inserting before the last character puts the extra member inside the closing brace: {"a":1}
  // would become {"a":1,"note":1}. The text stays valid JSON, and only the unknown key can be the
  // reason to refuse it.
  extra_key_draft.insert(extra_key_draft.size() - 1, R"(,"note":1)");
  struct Case {
    std::string_view name;
    ReviewKey key;
    std::vector<std::string> revisions;
    std::string draft_json;
    std::string_view message;  // empty: a Json error
    // SQLite's quick check on a read-write connection sees the broken CHECK
    // constraint, so `record` refuses such a store before loading anything.
    bool integrity_refused = false;
  };
  const Case cases[] = {
      {"a 7-byte revision", sample_key("a"), {"00000000000001"}, "", "invalid stored revision", true},
      {"a 9-byte revision", sample_key("a"), {"000000000000000001"}, "", "invalid stored revision", true},
      {"revisions 1, 2, 4",
       sample_key("a"),
       {revision_hex(1), revision_hex(2), revision_hex(4)},
       "",
       "noncontiguous review history"},
      {"a history starting at 2", sample_key("a"), {revision_hex(2)}, "", "noncontiguous review history"},
      {"no events", sample_key("a"), {}, "", "stored candidate has no history"},
      {"a key naming another candidate", other_id, {revision_hex(1)}, "", "stored candidate identity conflict"},
      {"a key failing the identity check", bad_identity, {revision_hex(1)}, "", "invalid stored candidate identity"},
      {"a draft failing the draft check",
       sample_key("a"),
       {revision_hex(1)},
       *review_draft_json(sample_draft("refused")),
       "reason must be nonblank"},
      {"a draft with an extra key", sample_key("a"), {revision_hex(1)}, extra_key_draft, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both tables are emptied so that a case meets only its own damage. The open that follows
    // would otherwise report whichever earlier fault it found first.
    run_sql(store_path(), "DELETE FROM review_events; DELETE FROM candidates;");
    insert_raw(c.key, "m1_a", c.revisions, c.draft_json);
    const std::int64_t before = event_count();
    auto connection = sqlite::Connection::open(store_path(), SQLITE_OPEN_READONLY);
    ASSERT_TRUE(connection);
    auto loaded = review_load_history(*connection, k_project, counting_.checks());
    ASSERT_FALSE(loaded);
    // For a JSON failure only the kind of error is checked, as there is no input message to
    // compare.
    if (c.message.empty()) {
      EXPECT_TRUE(std::holds_alternative<ReviewError::Json>(loaded.error().value));
    } else {
      EXPECT_EQ(loaded.error().invalid_input_message(), c.message);
    }
    // Reading and the append load the same history and refuse it the same
    // way; the append writes nothing.
    auto read = read_all();
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), loaded.error()) << review_error_display(read.error());
    if (c.integrity_refused) {
      auto writing = review_open_store(store_path(), k_project, counting_.checks());
      ASSERT_FALSE(writing);
      EXPECT_EQ(writing.error().invalid_input_message(), "review database integrity check failed");
      continue;
    }
    ReviewStore store = open_store();
    // The append is for an unrelated candidate and would be fine in a sound store. It still fails,
    // because the histories of all candidates are loaded and checked first.
    auto appended = review_append_event(store, sample_key("z"), 0, sample_draft());
    ASSERT_FALSE(appended);
    EXPECT_EQ(appended.error(), loaded.error());
    EXPECT_EQ(event_count(), before);
  }
}

// The sound candidate shows that one valid history does not hide events whose candidate row is
// absent.
TEST_F(ReviewEventsTest, OrphanEventsAreRefused) {
  ReviewStore store = open_store();
  ASSERT_TRUE(review_append_event(store, sample_key("a"), 0, sample_draft()));
  // A plain connection does not enforce the foreign key.
  run_sql(store_path(), "INSERT INTO review_events VALUES ('m1_gone', X'0000000000000001', '" +
                            *review_draft_json(sample_draft()) + "')");
  auto loaded = read_all();
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().invalid_input_message(), "orphan review events");
}

TEST_F(ReviewEventsTest, HistoriesComeInIdAndRevisionOrder) {
  {
    ReviewStore store = open_store();
    // The order of writing is c, a, b and then a again, so neither insertion order nor the order
    // of the last change could produce the expected a, b, c.
    for (const std::string_view suffix : {"c", "a", "b"}) {
      ASSERT_TRUE(review_append_event(store, sample_key(suffix), 0, sample_draft("first")));
    }
    ASSERT_TRUE(review_append_event(store, sample_key("a"), 1, sample_draft("second")));
  }
  auto loaded = read_all();
  ASSERT_TRUE(loaded) << review_error_display(loaded.error());
  ASSERT_EQ(loaded->size(), 3U);
  EXPECT_EQ((*loaded)[0].key.candidate_id, "m1_a");
  EXPECT_EQ((*loaded)[1].key.candidate_id, "m1_b");
  EXPECT_EQ((*loaded)[2].key.candidate_id, "m1_c");
  ASSERT_EQ((*loaded)[0].events.size(), 2U);
  EXPECT_EQ((*loaded)[0].events[0].draft.reason, "first");
  EXPECT_EQ((*loaded)[0].events[1].draft.reason, "second");
  EXPECT_EQ((*loaded)[0].events[1].revision, 2U);
}

TEST_F(ReviewEventsTest, StoredKeyIsKeptAndJudgesLaterAppends) {
  ReviewStore store = open_store();
  const ReviewKey first = sample_key("a");
  ASSERT_TRUE(review_append_event(store, first, 0, sample_draft()));

  // The same project in another spelling is the same candidate; the stored
  // key text stays as first written.
  ReviewKey respelled = first;
  respelled.project = "/projects//./demo";
  auto second = review_append_event(store, respelled, 1, sample_draft());
  ASSERT_TRUE(second) << review_error_display(second.error());
  EXPECT_EQ(query_text(store_path(), "SELECT key_json FROM candidates"), *review_key_json(first));

  // A changed descriptor is not current, even with the right revision.
  ReviewKey changed = first;
  changed.descriptor.file_hash = std::string(64, 'e');
  // Two events are stored, so 2 is the right revision and a conflict is ruled out. The refusal
  // must come from comparing the given descriptor with the stored one.
  auto refused = review_append_event(store, changed, 2, sample_draft());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), ReviewError::revision(RevisionReason::SourceNotCurrent));
  EXPECT_EQ(event_count(), 2);
}

TEST_F(ReviewEventsTest, AppendRefusalsBeforeTheTransaction) {
  ReviewStore store = open_store();
  ReviewKey elsewhere = sample_key("a");
  elsewhere.project = "/projects/other";
  ReviewKey bad_identity = sample_key("a");
  bad_identity.descriptor.schema_version = 2;
  struct Case {
    std::string_view name;
    ReviewKey key;
    ReviewDraft draft;
    std::string_view message;
  };
  const Case cases[] = {
      {"draft check", sample_key("a"), sample_draft("refused"), "reason must be nonblank"},
      {"another project", elsewhere, sample_draft(), "store belongs to another project"},
      {"new key failing the identity check", bad_identity, sample_draft(), "invalid stored candidate identity"},
  };
  // All cases share one empty store and pass revision 0, which is right for a new candidate. The
  // counts must therefore still be zero after each refusal.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto appended = review_append_event(store, c.key, 0, c.draft);
    ASSERT_FALSE(appended);
    EXPECT_EQ(appended.error().invalid_input_message(), c.message);
    EXPECT_EQ(event_count(), 0);
    EXPECT_EQ(query_int(store_path(), "SELECT count(*) FROM candidates"), 0);
    // SQLite cannot begin a transaction inside another, so one left open by a refusal would make
    // the next append on this connection fail.
    EXPECT_FALSE(store.connection.in_transaction());
  }
}

TEST_F(ReviewEventsTest, FullStoreRefusesTheAppendUnchanged) {
  ReviewStore store = open_store();
  ASSERT_TRUE(review_append_event(store, sample_key("a"), 0, sample_draft()));
  // Comparing the file's bytes is stricter than counting rows: it also shows that pages written
  // before the failure were rolled back and that the file did not grow.
  const std::string before = read_file(store_path());
  // The test's draft check lets through a draft larger than the 4096 pages
  // the store may grow to; the candidate row written before it goes too.
  auto appended = review_append_event(store, sample_key("b"), 0, sample_draft(std::string(17 << 20, 'r')));
  ASSERT_FALSE(appended);
  const auto* database = std::get_if<ReviewError::Database>(&appended.error().value);
  ASSERT_NE(database, nullptr) << review_error_display(appended.error());
  EXPECT_EQ(database->error.primary_code(), SQLITE_FULL);
  EXPECT_FALSE(store.connection.in_transaction());
  EXPECT_EQ(read_file(store_path()), before);
}

// An empty store is a valid one and gives an empty list. This differs from a candidate without
// events, which is refused as damaged.
TEST_F(ReviewEventsTest, ReadingAStoreWithoutCandidatesGivesNone) {
  auto loaded = read_all();
  ASSERT_TRUE(loaded) << review_error_display(loaded.error());
  EXPECT_TRUE(loaded->empty());
}

// The lambdas capture nothing, so each recorder thread can have its own checks and the two share
// no state through them.
ReviewRecordChecks accept_all() {
  return ReviewRecordChecks{[](const ReviewDraft&) -> ReviewResult<void> { return {}; },
                            [](const ReviewKey&, std::string_view) -> ReviewResult<void> { return {}; }};
}

bool busy(const ReviewResult<Events>& result) {
  // Calling error() on a result that holds a value is undefined, so a success is turned into a
  // null pointer before the error is looked at.
  const auto* database = result ? nullptr : std::get_if<ReviewError::Database>(&result.error().value);
  return database != nullptr && database->error.primary_code() == SQLITE_BUSY;
}

// Two recorders that both saw revision r: one stores r + 1, the other gets
// the conflict. A recorder that could not get the write lock within the busy
// timeout (a loaded machine) tries again with the same expected revision,
// which must then also end in the conflict.
TEST_F(ReviewEventsTest, ConcurrentAppendsWithOneExpectedRevision) {
  // Each round adds exactly one event, so the next value of seen is again the last stored
  // revision. The four rounds cover a new candidate, with 0, as well as existing ones.
  for (ReviewRevision seen = 0; seen < 4; ++seen) {
    SCOPED_TRACE(seen);
    // Each thread writes only its own slot, so no lock is needed. The slots must be declared
    // outside the inner block to outlive the threads.
    ReviewResult<Events> results[2];
    {
      // The destructor of jthread joins, so the end of this block waits for both recorders.
      // Reading the results any earlier would be a data race.
      std::jthread recorders[2];
      for (int i = 0; i < 2; ++i) {
        // The index is captured by value because the loop goes on changing it while the thread
        // runs.
        recorders[i] = std::jthread([&, i] {
          std::optional<ReviewStore> store;
          // The bound keeps a stuck lock from hanging the test. If every attempt is busy, the last
          // busy error stays in the slot and the checks after the join fail on it.
          for (int attempt = 0; attempt < 50; ++attempt) {
            if (!store) {
              auto opened = review_open_store(store_path(), k_project, accept_all());
              if (!opened) {
                results[i] = std::unexpected(opened.error());
                if (!busy(results[i])) {
                  return;
                }
                continue;
              }
              // An opened store is kept for later attempts, so a busy append repeats only the
              // append.
              store.emplace(std::move(*opened));
            }
            results[i] = review_append_event(*store, sample_key("a"), seen, sample_draft(i == 0 ? "one" : "two"));
            if (!busy(results[i])) {
              return;
            }
          }
        });
      }
    }
    const int won = (results[0] ? 1 : 0) + (results[1] ? 1 : 0);
    // This must hold before the lines below pick winner and loser: with two successes, asking the
    // loser for its error would be undefined.
    ASSERT_EQ(won, 1);
    const auto& loser = results[0] ? results[1] : results[0];
    EXPECT_EQ(loser.error(), ReviewError::revision(RevisionReason::Conflict)) << review_error_display(loser.error());
    const auto& winner = results[0] ? results[0] : results[1];
    EXPECT_EQ(winner->back().revision, seen + 1);
    EXPECT_EQ(event_count(), static_cast<std::int64_t>(seen + 1));
  }
}

}  // namespace
}  // namespace zorbek::cli::review::testing
