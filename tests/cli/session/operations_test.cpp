/*
 * Exercises finding, claiming, looking up and finishing a run against a real session database,
 * checking three things together: the returned value or failure text, the rows left in the
 * database and the run locks the store still holds. Rows come either from a real claim or from raw
 * SQL, which can plant states the operations would reject. A store owns a run from its claim or
 * resume until it finishes the run or is dropped, so tests drop a store by moving it into a short
 * scope before another one takes over.
 */
#include "cli/session/operations.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "session_fixture.hpp"

namespace zorbek::cli::session::testing {
namespace {

// Passed to most calls as the caller's effect; the failure cases check that the error carries the
// same number back.
constexpr core::EffectId k_run_effect{7};

// A run row as a test plants it; the budget is an SQL literal so that rows
// this program could never write can be planted too.
struct RunRow {
  std::string run_id;
  // A single digit from 0 to 9, since `plant` repeats it 64 times as hex text: 1 becomes 32 bytes
  // of 0x11.
  std::uint8_t fingerprint = 1;
  int complete = 0;
  // Pasted unquoted into the INSERT, so it can be a blob, an integer or NULL.
  std::string budget = "NULL";
  // Equal to the schema the lookup expects, so only a case that sets another number meets the
  // schema refusal.
  int schema = 11;
};

// Budgets are stored as eight bytes, high byte first: 10 gives x'000000000000000A'. Sixteen padded
// digits keep the length fixed, which the lookup checks.
std::string budget_literal(std::uint64_t budget) { return fmt::format("x'{:016X}'", budget); }

class OperationsTest : public SessionDbTest {
 protected:
  // Inserts the rows in the order given, so a later row counts as the newer run. The check
  // constraints are off only meanwhile, because some cases need a zero, short or integer budget
  // that the table would turn away.
  void plant(SessionStore& store, const std::vector<RunRow>& rows) {
    ASSERT_TRUE(store.connection.execute("PRAGMA ignore_check_constraints=ON"));
    for (const RunRow& row : rows) {
      // Rows with the same fingerprint share one fingerprints row. The OR IGNORE lets the second
      // insert pass, and the schema of the first row planted is the one kept.
      const std::string sql = fmt::format(
          "INSERT OR IGNORE INTO fingerprints VALUES (x'{}', {});"
          "INSERT INTO runs(run_id, fingerprint, complete, max_mutants) VALUES ('{}', x'{}', {}, {})",
          std::string(64, static_cast<char>('0' + row.fingerprint)), row.schema, row.run_id,
          std::string(64, static_cast<char>('0' + row.fingerprint)), row.complete, row.budget);
      auto done = store.connection.execute(sql);
      ASSERT_TRUE(done) << done.error().message;
    }
    ASSERT_TRUE(store.connection.execute("PRAGMA ignore_check_constraints=OFF"));
  }

  // A fingerprint whose every byte is 0x11 * seed, matching `plant`'s hex.
  static core::RunFingerprint planted_fingerprint(std::uint8_t seed) {
    // Seed 1 gives 0x11 and seed 9 gives 0x99, the same bytes as the repeated digit in `plant`;
    // the two agree only up to 9.
    return fingerprint_of(static_cast<std::uint8_t>(0x11 * seed));
  }

  std::string stored_budget(SessionStore& store, const std::string& run_id) {
    // hex() turns NULL into an empty string, so a run without a budget stays distinct from a run
    // without a row.
    const auto values = column(store, "SELECT hex(max_mutants) FROM runs WHERE run_id='" + run_id + "'");
    return values.empty() ? "missing" : values.front();
  }

  // Gives a store that already owns the run, with a budget of 100 and fingerprint 9. Tests that
  // resume or claim alongside it rely on these values.
  SessionStore claimed_store(const std::string& run_id = "run-a") {
    SessionStore store = open_store();
    auto claimed = session_claim_run(store, run_id, 100, fingerprint_of(9), k_run_effect);
    // EXPECT and not ASSERT, because ASSERT returns without a value and this function has to
    // return the store.
    EXPECT_TRUE(claimed) << (claimed ? "" : failure_of(claimed.error()).message);
    return store;
  }
};

TEST_F(OperationsTest, TheResumeLookupPicksARunOrSaysWhyNot) {
  // Each case sets exactly one of `resumed`, `fresh` and `failure`; the loop takes an unset one as
  // a claim that the lookup leaves it empty.
  struct Case {
    std::string name;
    std::vector<RunRow> rows;
    std::uint64_t requested;
    std::optional<std::string> resumed;
    std::optional<core::FreshReason> fresh;
    std::optional<FailureText> failure;
  };
  using R = core::FreshReason;
  const std::string ten = budget_literal(10);
  // Take the case with budgets 5 and 50 and a request of 10: the newer run is over the request and
  // is passed over, and the older one fits and is resumed with its budget raised to 10. A newer
  // run with a NULL budget is not skipped that way but fails the lookup, even though the older run
  // would fit.
  const std::vector<Case> cases = {
      {"a smaller stored budget is raised and resumed", {{"a", 1, 0, ten}}, 20, "a", {}, {}},
      {"a larger stored budget starts fresh", {{"a", 1, 0, budget_literal(20)}}, 10, {}, R::budget_decreased, {}},
      {"the newest run within the budget wins over a newer larger one",
       {{"old", 1, 0, budget_literal(5)}, {"new", 1, 0, budget_literal(50)}},
       10,
       "old",
       {},
       {}},
      {"the newest run without a budget is refused, not passed over",
       {{"old", 1, 0, budget_literal(5)}, {"new", 1, 0, "NULL"}},
       10,
       {},
       {},
       FailureText{"session.resume.incompatible", "",
                   "incomplete session has no persisted mutant budget; start a new session"}},
      {"an empty database", {}, 10, {}, R::no_prior_run, {}},
      {"only complete runs of other fingerprints", {{"a", 2, 1, ten}}, 10, {}, R::no_incomplete_run, {}},
      {"a complete run of the fingerprint", {{"a", 1, 1, ten}}, 10, {}, R::matching_run_complete, {}},
      {"an incomplete run of another fingerprint", {{"a", 2, 0, ten}}, 10, {}, R::fingerprint_mismatch, {}},
      {"an incomplete run of an older fingerprint schema",
       {{"a", 2, 0, ten, 10}},
       10,
       {},
       {},
       FailureText{"session.resume.incompatible", "",
                   "incomplete session uses fingerprint schema 10, expected 11; start a new session"}},
      {"a larger budget outranks a complete run",
       {{"a", 1, 1, ten}, {"b", 1, 0, budget_literal(50)}},
       10,
       {},
       R::budget_decreased,
       {}},
      {"a zero budget",
       {{"a", 1, 0, budget_literal(0)}},
       10,
       {},
       {},
       FailureText{"session.corrupt", "decode session row", "invalid persisted mutant budget"}},
      {"a budget of the wrong length",
       {{"a", 1, 0, "x'0A'"}},
       10,
       {},
       {},
       FailureText{"session.corrupt", "decode session row", "invalid persisted mutant budget length"}},
      {"an integer budget",
       {{"a", 1, 0, "10"}},
       10,
       {},
       {},
       FailureText{"session.corrupt", "decode session row", "invalid persisted mutant budget type"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case starts with an empty directory, so rows and lock files of the previous one cannot
    // decide the lookup.
    std::filesystem::remove_all(dir_.path());
    std::filesystem::create_directories(dir_.path());
    SessionStore store = open_store();
    plant(store, c.rows);
    auto found = session_find_resume_run(store, planted_fingerprint(1), c.requested, k_run_effect);
    if (c.failure) {
      ASSERT_FALSE(found);
      EXPECT_EQ(found.error().id, k_run_effect);
      EXPECT_EQ(failure_of(found.error()), *c.failure);
      // A refused lookup must not leave a lock behind, or the run would look active to others.
      EXPECT_TRUE(store.held_run_locks.empty());
      continue;
    }
    ASSERT_TRUE(found) << failure_of(found.error()).message;
    EXPECT_EQ(found->resumed_run_id, c.resumed);
    EXPECT_EQ(found->fresh_reason, c.fresh);
    if (c.resumed) {
      // Resuming also writes the requested budget: a run stored with 10 and resumed with 20 now
      // reads 0000000000000014.
      EXPECT_EQ(stored_budget(store, *c.resumed), fmt::format("{:016X}", c.requested));
      EXPECT_TRUE(store.held_run_locks.contains(*c.resumed));
    } else {
      // Starting fresh takes no lock here; that is left to the claim of the new run.
      EXPECT_TRUE(store.held_run_locks.empty());
    }
  }
}

TEST_F(OperationsTest, AResumedRunBelongsToOneStoreAtATime) {
  SessionStore first = open_store();
  plant(first, {{"a", 1, 0, budget_literal(10)}});
  // A stored budget equal to the requested one is still within it, so the run is resumed.
  ASSERT_EQ(session_find_resume_run(first, planted_fingerprint(1), 10, k_run_effect)->resumed_run_id, "a");
  // Resuming again in the owning store takes no second lock (a second flock
  // of this process would be refused like anybody else's).
  ASSERT_EQ(session_find_resume_run(first, planted_fingerprint(1), 20, k_run_effect)->resumed_run_id, "a");

  // Once the owner lets go (finish, drop or a crash), the run can be taken;
  // while another process holds its lock it cannot.
  ASSERT_TRUE(session_finish_run(first, "a", false, k_run_effect));
  // Copied out before the store is moved from, since the lock has to be taken in the same
  // directory.
  const std::string lock_directory = first.lock_directory;
  { SessionStore dropped = std::move(first); }
  // Stands in for another process: the lock is taken directly, outside any store, so the next
  // store finds it held.
  auto held = session_acquire_run_lock(platform::real_sys(), lock_directory, k_run_effect, "a", "hold");
  ASSERT_TRUE(held);
  SessionStore second = open_store();
  auto refused = session_find_resume_run(second, planted_fingerprint(1), 30, k_run_effect);
  ASSERT_FALSE(refused);
  EXPECT_EQ(failure_of(refused.error()),
            (FailureText{"session.resume.active", "claim resume run", "session run is active in another process"}));
  // Still 20 and not 30: the refused resume must not have raised the budget of a run it could not
  // lock.
  EXPECT_EQ(stored_budget(second, "a"), fmt::format("{:016X}", 20));
  held->release();
  EXPECT_EQ(session_find_resume_run(second, planted_fingerprint(1), 30, k_run_effect)->resumed_run_id, "a");
}

TEST_F(OperationsTest, AClaimRecordsTheRunAndTakesItsLock) {
  SessionStore store = claimed_store("run-a");
  EXPECT_TRUE(store.held_run_locks.contains("run-a"));
  // A store may own several runs at once. This claim uses the same fingerprint as the first, so
  // the fingerprints table keeps one row.
  ASSERT_TRUE(session_claim_run(store, "run-b", 5, fingerprint_of(9), k_run_effect));
  EXPECT_EQ(count(store, "SELECT count(*) FROM fingerprints"), 1);
  // Both flags start at 0, and the budgets 100 and 5 read back as 64 and 5 in hex.
  EXPECT_EQ(column(store, "SELECT run_id || ' ' || finished || complete || ' ' || hex(max_mutants) FROM runs"),
            (std::vector<std::string>{"run-a 00 0000000000000064", "run-b 00 0000000000000005"}));

  // Another process holding the run's lock: the claim is refused before any
  // statement runs.
  const std::string lock_directory = store.lock_directory;
  { SessionStore dropped = std::move(store); }
  // Taking the lock succeeds only because dropping the store released it.
  auto held = session_acquire_run_lock(platform::real_sys(), lock_directory, k_run_effect, "run-a", "hold");
  ASSERT_TRUE(held);
  SessionStore other = open_store();
  auto busy = session_claim_run(other, "run-a", 5, fingerprint_of(9), k_run_effect);
  ASSERT_FALSE(busy);
  EXPECT_EQ(failure_of(busy.error()),
            (FailureText{"session.resume.active", "claim new run", "session run is active in another process"}));
}

TEST_F(OperationsTest, AFailedClaimLeavesNothingAndHoldsNoLock) {
  struct Case {
    std::string name;
    std::string run_id;
    std::uint64_t budget;
    std::string message;
  };
  // Both cases fail inside SQLite at the insert into runs, after the run's lock has been taken, so
  // they show that the lock and the transaction are undone.
  const Case cases[] = {
      {"an existing run ID", "run-a", 5, "UNIQUE constraint failed: runs.run_id"},
      {"a budget of zero", "run-z", 0, "CHECK constraint failed: max_mutants IS NULL OR"},
  };
  SessionStore store = claimed_store("run-a");
  // Finishing releases the lock but keeps the row. Without it the second claim of run-a would not
  // reach the unique constraint as a claim on a free run.
  ASSERT_TRUE(session_finish_run(store, "run-a", false, k_run_effect));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Fingerprint 3 is new to the database, so a fingerprint row left by the failed claim would
    // show up in the count at the end.
    auto claimed = session_claim_run(store, c.run_id, c.budget, fingerprint_of(3), k_run_effect);
    ASSERT_FALSE(claimed);
    const FailureText failure = failure_of(claimed.error());
    EXPECT_EQ(failure.code, "session.begin");
    EXPECT_EQ(failure.operation, "insert run");
    // Only the start is compared, because SQLite's message goes on with the text of the
    // constraint.
    EXPECT_TRUE(failure.message.starts_with(c.message)) << failure.message;
    EXPECT_TRUE(store.held_run_locks.empty());
    EXPECT_FALSE(store.connection.in_transaction());
    // The lock was released: another store takes it at once.
    auto lock = session_acquire_run_lock(platform::real_sys(), store.lock_directory, k_run_effect, c.run_id, "probe");
    EXPECT_TRUE(lock);
  }
  // The one run and the one fingerprint are those of the first claim; neither failed claim added a
  // row.
  EXPECT_EQ(count(store, "SELECT count(*) FROM runs"), 1);
  EXPECT_EQ(count(store, "SELECT count(*) FROM fingerprints"), 1);
}

TEST_F(OperationsTest, OperationsOnARunThisStoreDoesNotOwnAreRefusedUnread) {
  { SessionStore owner = claimed_store("run-a"); }
  // The run's row exists and its lock is free, so what is missing is ownership by this store.
  SessionStore stranger = open_store();
  SessionStore& store = stranger;
  const FailureText not_owned = {"", "validate session lifecycle", "handler does not own run"};
  // The three operations report the same text and differ only in the code.
  auto with_code = [&](std::string code) {
    FailureText f = not_owned;
    f.code = std::move(code);
    return f;
  };
  auto lookup = session_lookup_run(stranger, "run-a", mutant_id_of(1), k_run_effect);
  ASSERT_FALSE(lookup);
  EXPECT_EQ(failure_of(lookup.error()), with_code("session.lookup.owner"));
  auto persist = session_persist_result(stranger, sample_result("run-a", 1), k_run_effect);
  ASSERT_FALSE(persist);
  EXPECT_EQ(failure_of(persist.error()), with_code("session.persist.owner"));
  auto finish = session_finish_run(stranger, "run-a", true, k_run_effect);
  ASSERT_FALSE(finish);
  EXPECT_EQ(failure_of(finish.error()), with_code("session.finish.owner"));
  // The refused persist wrote no candidate, and the refused finish left the run's flag at 0.
  EXPECT_EQ(count(store, "SELECT count(*) FROM candidates"), 0);
  EXPECT_EQ(count(store, "SELECT finished FROM runs"), 0);
}

TEST_F(OperationsTest, TheStoredResultLookupDecodesWhatIsStored) {
  struct Case {
    std::string name;
    std::string plant;  // SQL run before the lookup
    std::optional<core::MutationStatus> status;
    std::optional<FailureText> failure;
  };
  const std::string m = mutant_id_of(1);
  const std::string candidate = fmt::format(
      "INSERT INTO candidates VALUES ('run-a', '{}', 1, 'p.py', 0, 1, 'a', 'b', 'op', 1, 0, NULL, 'h');", m);
  // The lambda is called on the spot, so this is the finished INSERT with the status not_run and
  // not a function.
  const std::string result = [&](std::string_view status) {
    return fmt::format("INSERT INTO results VALUES ('run-a', '{}', '{}', 0, 0, 'hard', NULL, NULL, NULL, NULL, NULL);",
                       m, status);
  }("not_run");
  // A candidate and its result belong together: neither means nothing is stored, while a candidate
  // alone is corrupt. The last two cases change the run's row while the store still holds its
  // lock, so the lookup has to check the row as well as the ownership.
  const std::vector<Case> cases = {
      {"nothing stored", "", {}, {}},
      {"an inconclusive result", candidate + result, core::MutationStatus::NotRun, {}},
      {"a candidate without its result",
       candidate,
       {},
       FailureText{"session.corrupt", "decode session row", "candidate and result rows are inconsistent"}},
      {"a status this program never writes",
       candidate + fmt::format("INSERT INTO results VALUES ('run-a', '{}', "
                               "'inconclusive', 0, 0, 'hard', NULL, NULL, NULL, NULL, "
                               "NULL);",
                               m),
       {},
       FailureText{"session.corrupt", "decode session row", "unknown mutation status"}},
      {"a run made complete meanwhile",
       "UPDATE runs SET complete=1",
       {},
       FailureText{"session.lookup.complete", "validate session lifecycle", "completed run cannot be resumed"}},
      {"a run whose row is gone",
       "DELETE FROM runs",
       {},
       FailureText{"session.lookup.state", "validate session lifecycle", "run does not exist"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir_.path());
    std::filesystem::create_directories(dir_.path());
    SessionStore store = claimed_store("run-a");
    // Planted rows skip the deferred foreign keys by living in autocommit.
    ASSERT_TRUE(store.connection.execute("PRAGMA foreign_keys=OFF"));
    ASSERT_TRUE(store.connection.execute(c.plant));
    // Effect 3 differs from the 7 used for the claim, so the check below shows that the error
    // names the effect of this call.
    auto found = session_lookup_run(store, "run-a", m, core::EffectId{3});
    if (c.failure) {
      ASSERT_FALSE(found);
      EXPECT_EQ(found.error().id, core::EffectId{3});
      EXPECT_EQ(failure_of(found.error()), *c.failure);
      continue;
    }
    ASSERT_TRUE(found) << failure_of(found.error()).message;
    // Two levels of success: the lookup itself worked, and the optional inside it says whether a
    // result was stored.
    if (c.status) {
      ASSERT_TRUE(found->has_value());
      EXPECT_EQ(**found, (core::StoredResult{m, *c.status}));
    } else {
      EXPECT_FALSE(found->has_value());
    }
  }
}

TEST_F(OperationsTest, FinishingEndsOwnershipOnlyWhenItCommits) {
  SessionStore store = claimed_store("run-a");
  ASSERT_TRUE(session_finish_run(store, "run-a", false, k_run_effect));
  // Finished is 1 and complete is 0, which is the state a later lookup may still resume.
  EXPECT_EQ(column(store, "SELECT finished || complete FROM runs"), std::vector<std::string>{"10"});
  EXPECT_TRUE(store.held_run_locks.empty());
  // The first finish gave up ownership, so the second is refused by the ownership check although
  // the row is still there.
  auto again = session_finish_run(store, "run-a", false, k_run_effect);
  ASSERT_FALSE(again);
  EXPECT_EQ(failure_of(again.error()).message, "handler does not own run");

  // An unfinished-but-incomplete run resumes and then finishes complete.
  ASSERT_EQ(session_find_resume_run(store, fingerprint_of(9), 100, k_run_effect)->resumed_run_id, "run-a");
  ASSERT_TRUE(session_finish_run(store, "run-a", true, k_run_effect));
  EXPECT_EQ(column(store, "SELECT finished || complete FROM runs"), std::vector<std::string>{"11"});
  { SessionStore dropped = std::move(store); }

  SessionStore other = claimed_store("run-b");
  // Changes the row behind the owner's back, so the finish passes the ownership check and then
  // fails on the state of the row.
  ASSERT_TRUE(other.connection.execute("UPDATE runs SET complete=1 WHERE run_id='run-b'"));
  auto complete = session_finish_run(other, "run-b", true, k_run_effect);
  ASSERT_FALSE(complete);
  EXPECT_EQ(failure_of(complete.error()),
            (FailureText{"session.finish.state", "mark run finished", "run is missing or already finished"}));
  // A failed finish keeps the lock, so the store still owns the run, yet it must not leave its
  // transaction open.
  EXPECT_TRUE(other.held_run_locks.contains("run-b"));
  EXPECT_FALSE(other.connection.in_transaction());
}

}  // namespace
}  // namespace zorbek::cli::session::testing
