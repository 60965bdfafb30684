/*
 * Checks the adapter through which the run machine uses a session store: a request goes in and one
 * core::RunEvent comes out, holding either the answer or an EffectFailed. The first test takes a
 * run through claim, persist, finish and resume, closing one store before the next needs its lock.
 * The others check that an operation that throws disables its store, and that the path check names
 * the session files without creating the database.
 */
#include "cli/session/run_adapter.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "session_fixture.hpp"

namespace zorbek::cli::session::testing {
namespace {

class RunAdapterTest : public SessionDbTest {
 protected:
  std::shared_ptr<run::SessionStore> open_adapter() {
    auto opened = open_run_session_store(db_path());
    EXPECT_TRUE(opened) << (opened ? "" : opened.error());
    return *opened;
  }
};

TEST_F(RunAdapterTest, ARunGoesThroughTheStoreAsTheMachineAsks) {
  auto store = open_adapter();
  const core::RunFingerprint fingerprint = fingerprint_of(2);
  // The 10 is the budget, which the end of this test reads back from the run's row.
  EXPECT_EQ(store->resume_lookup({core::EffectId{1}, 10, fingerprint}),
            core::RunEvent(core::SessionLoaded{core::EffectId{1}, std::nullopt, core::FreshReason::no_prior_run}));
  EXPECT_EQ(store->claim_run({core::EffectId{2}, "run-a", 10, fingerprint}),
            core::RunEvent(core::SessionStarted{core::EffectId{2}, "run-a"}));
  // Nothing is persisted yet, and a mutant without a result is a normal answer holding nullopt,
  // not a failure.
  EXPECT_EQ(store->lookup_run({core::EffectId{3}, "run-a", mutant_id_of(1), 4}),
            core::RunEvent(core::StoredResultLoaded{core::EffectId{3}, std::nullopt, 4}));
  core::PersistResult persist{core::EffectId{4}, sample_result("run-a", 1), 4};
  EXPECT_EQ(store->persist_result(persist),
            core::RunEvent(core::ResultPersisted{core::EffectId{4}, "run-a", mutant_id_of(1), 4}));
  // The result was persisted with 4 as its last field, but this lookup sends 2 and gets 2 back, so
  // the number belongs to the request and not to the stored row.
  EXPECT_EQ(store->lookup_run({core::EffectId{5}, "run-a", mutant_id_of(1), 2}),
            core::RunEvent(core::StoredResultLoaded{
                core::EffectId{5}, core::StoredResult{mutant_id_of(1), core::MutationStatus::Killed}, 2}));
  // The false leaves the run incomplete, and that is what lets the next store resume it.
  EXPECT_EQ(store->finish_run({core::EffectId{6}, "run-a", false}),
            core::RunEvent(core::SessionFinished{core::EffectId{6}}));

  // A second process-like store resumes the unfinished run and finds the
  // result again, so the mutant is not run twice.
  store.reset();
  auto again = open_adapter();
  // The event holds a run ID and no fresh reason here, the reverse of the first lookup.
  EXPECT_EQ(again->resume_lookup({core::EffectId{7}, 10, fingerprint}),
            core::RunEvent(core::SessionLoaded{core::EffectId{7}, std::string("run-a"), std::nullopt}));
  EXPECT_EQ(again->lookup_run({core::EffectId{8}, "run-a", mutant_id_of(1), 1}),
            core::RunEvent(core::StoredResultLoaded{
                core::EffectId{8}, core::StoredResult{mutant_id_of(1), core::MutationStatus::Killed}, 1}));

  // A store that finds the run held by another process (its lock file
  // locked) is refused and changes nothing.
  const std::string lock_directory = session_lock_dir(db_path());
  // This store has owned run-a since its resume, so it must go before the lock can be taken by
  // hand.
  again.reset();
  auto held = session_acquire_run_lock(platform::real_sys(), lock_directory, core::EffectId{8}, "run-a", "hold");
  // The variable held keeps the lock to the end of the test, so the resume below runs into it.
  ASSERT_TRUE(held);
  auto second = open_adapter();
  // The budget is 50 instead of 10, so a change made to the run before the refusal would show in
  // its row.
  const core::RunEvent refused = second->resume_lookup({core::EffectId{9}, 50, fingerprint});
  ASSERT_TRUE(std::holds_alternative<core::EffectFailed>(refused));
  EXPECT_EQ(failure_of(std::get<core::EffectFailed>(refused)),
            (FailureText{"session.resume.active", "claim resume run", "session run is active in another process"}));
  second.reset();
  SessionStore reader = open_store();
  // The budget is stored as eight bytes with the highest first, so 10 reads 000000000000000A. A
  // changed row would end in 32, which is 50 in hex.
  EXPECT_EQ(column(reader, "SELECT hex(max_mutants) FROM runs"), std::vector<std::string>{"000000000000000A"});
}

TEST_F(RunAdapterTest, AnOperationThatThrowsPoisonsTheStore) {
  // Built directly and not through open_adapter, because the test needs dispatch to run an
  // operation of its own.
  auto opened = open_session_database(db_path());
  ASSERT_TRUE(opened);
  DatabaseSessionStore store(std::move(*opened));
  // The exception must not leave dispatch. It is turned into a failure event with the effect ID of
  // the call and the exception's text.
  const core::RunEvent thrown = store.dispatch(
      core::EffectId{1}, [](SessionStore&) -> core::RunEvent { throw std::runtime_error("out of memory"); });
  EXPECT_EQ(thrown, core::RunEvent(core::effect_failed_other(core::EffectId{1}, "session.dispatch",
                                                             "session task failed: out of memory")));
  // Every later operation fails without running.
  bool ran = false;
  // This operation would succeed if it ran, so the failure can only come from the state the first
  // call left behind.
  const core::RunEvent later = store.dispatch(core::EffectId{2}, [&](SessionStore&) {
    ran = true;
    return core::RunEvent(core::SessionFinished{core::EffectId{2}});
  });
  EXPECT_FALSE(ran);
  EXPECT_EQ(later,
            core::RunEvent(core::effect_failed_other(core::EffectId{2}, "session.dispatch", "session lock poisoned")));
  // An ordinary request gets the same answer, so the state holds for the named operations as well
  // as for direct calls to dispatch.
  EXPECT_EQ(store.claim_run({core::EffectId{3}, "run-a", 10, fingerprint_of(1)}),
            core::RunEvent(core::effect_failed_other(core::EffectId{3}, "session.dispatch", "session lock poisoned")));
}

TEST_F(RunAdapterTest, ThePathCheckNamesEverySessionFile) {
  // The check returns resolved paths, so the expected ones must start from the canonical directory
  // in case the temporary path goes through a symbolic link.
  const std::string dir = std::filesystem::canonical(dir_.path()).string();
  auto artifacts = check_run_session_path(db_path());
  ASSERT_TRUE(artifacts) << artifacts.error();
  EXPECT_EQ(artifacts->database, dir + "/runs.db");
  EXPECT_EQ(artifacts->companions, (std::vector<std::string>{dir + "/runs.db", dir + "/runs.db-wal",
                                                             dir + "/runs.db-shm", dir + "/runs.db-journal"}));
  EXPECT_EQ(artifacts->lock_directories, std::vector<std::string>{dir + "/.runs.db.zorbek-locks"});
  // Asking for the names must not create the database.
  EXPECT_FALSE(std::filesystem::exists(db_path()));

  // A missing parent directory is an error, while the missing database file in the call above was
  // not.
  EXPECT_EQ(check_run_session_path((dir_.path() / "no" / "runs.db").string()),
            std::unexpected(std::string("No such file or directory (os error 2)")));
  // The byte FF cannot occur in UTF-8. The dot after it ends the hex escape.
  const std::string bad_name = (dir_.path() / "bad\xff.db").string();
  EXPECT_EQ(check_run_session_path(bad_name), std::unexpected(std::string("session database path is not UTF-8")));
  auto opened = open_run_session_store(bad_name);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), "failed to open SQLite session: path is not valid UTF-8 text");
}

}  // namespace
}  // namespace zorbek::cli::session::testing
