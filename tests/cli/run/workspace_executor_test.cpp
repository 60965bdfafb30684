/*
 * Sends workspace effects through the executor against a throwaway project on disk and checks the
 * event that comes back and what is left in the plan and among the copies. A Driver holds the
 * project, the shared context and the executor; a test normally runs preflight first, then creates
 * workers, mutates, resets or verifies, and cleans up. The plan sits in the context behind its
 * mutex and can be taken out, which is how a test plays an operation still in flight. Some tests
 * call prepare_blocking_request or finish_blocking_request directly, to act between the two halves
 * of an effect.
 */
#include "cli/run/workspace_executor.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "cli/analysis/spool.hpp"
#include "cli/run/workspace_ops.hpp"
#include "core/candidate.hpp"
#include "run_context_fixture.hpp"
#include "support/files.hpp"
#include "util/hex.hpp"

namespace zorbek::cli::run {
namespace {

using zorbek::testing::read_file;

namespace fs = std::filesystem;
using testing::k_preflight;
using testing::k_reservation;
using testing::ProjectFixture;

// The span, column and hash all describe the text "x = 1\n": offset 4 is the "1", one byte long,
// so putting "2" there gives "x = 2\n". The tests expect the fixture's src/pkg/mod.py to hold that
// same text.
core::MutationCandidate candidate_one_to_two() {
  const std::string source = "x = 1\n";
  core::MutationCandidate c;
  c.path = "src/pkg/mod.py";
  c.sequence = 1;
  c.span = {4, 1};
  c.original = "1";
  c.replacement = "2";
  c.operator_name = "number_replace";
  c.line = 1;
  c.column = 4;
  c.file_hash = util::blake3_hex(source);
  auto prepared = core::prepare_candidate_source(source);
  EXPECT_TRUE(prepared.has_value());
  auto id = core::validate_candidate(*prepared, core::candidate_descriptor_of(c));
  EXPECT_TRUE(id.has_value());
  // EXPECT does not leave the function, as a value must be returned; a failed validation therefore
  // ends in an empty id rather than a read of an empty result.
  c.id = id ? *id : "";
  return c;
}

// A success yields its own debug text instead of a code, so a comparison with an expected code
// fails and shows which event came.
std::string failure_code(const core::RunEvent& event) {
  const auto* failed = std::get_if<core::EffectFailed>(&event);
  return failed ? core::run_error_code(failed->failure) : "no failure: " + core::run_event_debug(event);
}

std::string failure_message(const core::RunEvent& event) {
  const auto* failed = std::get_if<core::EffectFailed>(&event);
  return failed ? core::run_error_message(failed->failure) : "";
}

// Drives the executor through the run's workspace effects.
struct Driver {
  // Members are built in this order and destroyed in reverse: the context is made by the fixture,
  // the executor needs the context, and the fixture goes last.
  ProjectFixture fixture;
  std::shared_ptr<RunContext> context;
  RunWorkspaceExecutor executor;
  std::uint64_t total_allowance = 0;
  std::optional<WorkspacePlan> lent;  // a plan held as an in-flight request would

  explicit Driver(std::uint32_t jobs = 2) : context(fixture.context(jobs)), executor(context) {}

  core::RunEvent run(core::RunEffect effect, bool drains_proven = true) { return executor.run(effect, drains_proven); }
  // Remembers the granted allowance for the later create calls. A failed preflight leaves it
  // untouched and still comes back as the event, for the test to judge.
  core::RunEvent preflight() {
    core::RunEvent done = run(core::Preflight{k_preflight});
    if (const auto* completed = std::get_if<core::PreflightCompleted>(&done)) {
      total_allowance = completed->total_allowance;
    }
    return done;
  }
  // Effect ids follow the worker number, so worker 0 answers under id 10 and worker 1 under id 11.
  core::RunEvent create(std::uint32_t worker) {
    return run(core::CreateWorker{core::EffectId{10 + worker}, {k_preflight, k_reservation}, total_allowance, worker});
  }
  // Locks the mutex itself, so tests call it outside their own locked blocks. A number without an
  // active copy makes at() throw.
  fs::path copy_root(std::uint32_t worker) {
    const std::lock_guard lock(context->mutex);
    return context->workspace.plan().active.at(worker).capability().root_path;
  }
};

TEST(WorkspaceExecutor, ARunOfWorkspaceEffectsMutatesOnlyTheCopiesAndRemovesThem) {
  Driver r;
  const auto before = testing::tree_state(r.fixture.project.path());

  const core::RunEvent preflight = r.preflight();
  ASSERT_TRUE(std::holds_alternative<core::PreflightCompleted>(preflight)) << core::run_event_debug(preflight);
  const auto& completed = std::get<core::PreflightCompleted>(preflight);
  EXPECT_EQ(completed.worker_count, 2U);
  EXPECT_EQ(completed.total_allowance, 2 * completed.per_worker_allowance);
  EXPECT_TRUE(completed.fingerprint.has_value());

  EXPECT_EQ(r.create(0), core::RunEvent(core::WorkerCreated{core::EffectId{10}, 0}));
  EXPECT_EQ(r.create(1), core::RunEvent(core::WorkerCreated{core::EffectId{11}, 1}));
  const fs::path copy = r.copy_root(0);
  EXPECT_EQ(read_file(copy / "run.sh"), "#!/bin/sh\nexit 0\n");

  EXPECT_EQ(r.run(core::ApplyMutation{core::EffectId{20}, candidate_one_to_two(), 0}),
            core::RunEvent(core::MutationApplied{core::EffectId{20}, 0}));
  EXPECT_EQ(read_file(copy / "src/pkg/mod.py"), "x = 2\n");
  EXPECT_EQ(read_file(r.copy_root(1) / "src/pkg/mod.py"), "x = 1\n");

  EXPECT_EQ(r.run(core::ResetWorker{core::EffectId{21}, 0}), core::RunEvent(core::WorkerReset{core::EffectId{21}, 0}));
  EXPECT_EQ(read_file(copy / "src/pkg/mod.py"), "x = 1\n");
  EXPECT_EQ(r.run(core::VerifyOriginals{core::EffectId{22}, core::k_verify_final}),
            core::RunEvent(core::OriginalsVerified{core::EffectId{22}, core::k_verify_final}));

  EXPECT_EQ(r.run(core::Cleanup{core::EffectId{23}, {k_reservation}}),
            core::RunEvent(core::CleanupFinished{core::EffectId{23}, {k_reservation}}));
  {
    const std::lock_guard lock(r.context->mutex);
    ASSERT_TRUE(r.context->workspace.holds());
    EXPECT_TRUE(r.context->workspace.plan().active.empty());
    EXPECT_FALSE(r.context->workspace.plan().snapshot);
  }
  EXPECT_EQ(r.fixture.copies_on_disk(), 0U);
  EXPECT_EQ(testing::tree_state(r.fixture.project.path()), before);
}

// A test that renames its copy away and puts a duplicate at its path (the
// duplicate holding its mutant) would have every later test run in a tree
// that no reset touches: the copy is made again before the next mutation.
TEST(WorkspaceExecutor, ACopyReplacedAtItsPathIsMadeAgainBeforeTheNextMutation) {
  Driver r(1);
  ASSERT_TRUE(std::holds_alternative<core::PreflightCompleted>(r.preflight()));
  ASSERT_EQ(r.create(0), core::RunEvent(core::WorkerCreated{core::EffectId{10}, 0}));
  const fs::path root = r.copy_root(0);
  ASSERT_EQ(r.run(core::ApplyMutation{core::EffectId{20}, candidate_one_to_two(), 0}),
            core::RunEvent(core::MutationApplied{core::EffectId{20}, 0}));
  // The mutant's test swaps its root, byte for byte the same.
  fs::copy(root, fs::path(root.string() + ".dup"), fs::copy_options::recursive);
  // The old root has to move away first, since a directory cannot be renamed onto one that is not
  // empty. The path then names a directory the executor did not make.
  fs::rename(root, fs::path(root.string() + ".old"));
  fs::rename(fs::path(root.string() + ".dup"), root);
  // The reset still reports success although the tree at the path keeps its mutant; the swap is
  // dealt with at the next ApplyMutation.
  ASSERT_EQ(r.run(core::ResetWorker{core::EffectId{21}, 0}), core::RunEvent(core::WorkerReset{core::EffectId{21}, 0}));
  EXPECT_EQ(read_file(root / "src/pkg/mod.py"), "x = 2\n");  // nobody resets what the path names now

  ASSERT_EQ(r.run(core::ApplyMutation{core::EffectId{22}, candidate_one_to_two(), 0}),
            core::RunEvent(core::MutationApplied{core::EffectId{22}, 0}));
  const fs::path again = r.copy_root(0);
  EXPECT_EQ(read_file(again / "src/pkg/mod.py"), "x = 2\n");
  EXPECT_EQ(read_file(again / "run.sh"), "#!/bin/sh\nexit 0\n");
  ASSERT_EQ(r.run(core::ResetWorker{core::EffectId{23}, 0}), core::RunEvent(core::WorkerReset{core::EffectId{23}, 0}));
  EXPECT_EQ(read_file(again / "src/pkg/mod.py"), "x = 1\n");
  // The swapped copy and its duplicate are gone with the old directory.
  EXPECT_FALSE(fs::exists(root.string() + ".old"));
  EXPECT_EQ(r.fixture.copies_on_disk(), 2U);  // the snapshot and the new copy

  EXPECT_EQ(r.run(core::Cleanup{core::EffectId{24}, {k_reservation}}),
            core::RunEvent(core::CleanupFinished{core::EffectId{24}, {k_reservation}}));
  EXPECT_EQ(r.fixture.copies_on_disk(), 0U);
}

// More copies than are removed at once: each one and the snapshot still go.
TEST(WorkspaceExecutor, CleanupRemovesManyCopiesAndTheSnapshot) {
  constexpr std::uint32_t k_workers = 11;
  Driver r(k_workers);
  ASSERT_TRUE(std::holds_alternative<core::PreflightCompleted>(r.preflight()));
  for (std::uint32_t worker = 0; worker < k_workers; ++worker) {
    ASSERT_EQ(r.create(worker), core::RunEvent(core::WorkerCreated{core::EffectId{10 + worker}, worker}));
  }
  EXPECT_EQ(r.fixture.copies_on_disk(), k_workers + 1);
  EXPECT_EQ(r.run(core::Cleanup{core::EffectId{40}, {k_reservation}}),
            core::RunEvent(core::CleanupFinished{core::EffectId{40}, {k_reservation}}));
  EXPECT_EQ(r.fixture.copies_on_disk(), 0U);
  const std::lock_guard lock(r.context->mutex);
  EXPECT_TRUE(r.context->workspace.plan().active.empty());
  EXPECT_FALSE(r.context->workspace.plan().snapshot);
}

// Every case starts from a fresh driver: the setup arranges ownership, the effect must fail, and
// afterwards the plan is where the setup left it and the number of copies is unchanged.
TEST(WorkspaceExecutor, ImmediateFailuresLeaveOwnershipWhereItWas) {
  struct Case {
    std::string_view name;
    std::function<void(Driver&)> setup;
    core::RunEffect effect;
    std::string code;
    // Empty where the test checks the code alone.
    std::string message;
  };
  // Holds the plan in the driver, so the context has none when the effect arrives and the plan is
  // not destroyed meanwhile.
  const auto lend_plan = [](Driver& r) {
    const std::lock_guard lock(r.context->mutex);
    r.lent = r.context->workspace.take();
  };
  const auto no_targets = [](Driver& r) { r.context->resolved_targets.reset(); };
  // Creates worker 1 and not worker 0, so one setup serves both kinds of case: number 1 is already
  // taken and number 0 is absent.
  const auto with_workers = [](Driver& r) {
    ASSERT_TRUE(std::holds_alternative<core::PreflightCompleted>(r.preflight()));
    ASSERT_TRUE(std::holds_alternative<core::WorkerCreated>(r.create(1)));
  };
  const auto nothing = [](Driver&) {};
  // The last two cases part the reasons a cleanup's grants are refused. Reservation 8 beside
  // k_reservation is one grant too many and gives workspace.copy.limit; 8 alone is the right
  // number of grants but not the plan's, and gives workspace.grant.invalid.
  const std::vector<Case> cases = {
      {"preflight before targets", no_targets, core::Preflight{k_preflight}, "shell.targets.missing",
       "preflight preceded target resolution"},
      {"preflight while lent", lend_plan, core::Preflight{k_preflight}, "shell.blocking_io",
       "workspace ownership is unavailable for preflight"},
      {"cleanup while lent", lend_plan, core::Cleanup{core::EffectId{5}, {}}, "shell.blocking_io",
       "workspace ownership is unavailable for cleanup"},
      {"worker created twice", with_workers, core::CreateWorker{core::EffectId{5}, {k_preflight, k_reservation}, 0, 1},
       "workspace.worker.missing", ""},
      {"worker before snapshot", nothing, core::CreateWorker{core::EffectId{5}, {k_preflight, k_reservation}, 0, 0},
       "workspace.worker.missing", ""},
      {"verify before snapshot", nothing, core::VerifyOriginals{core::EffectId{5}, 1}, "workspace.worker.missing", ""},
      {"mutation of an absent worker", with_workers, core::ApplyMutation{core::EffectId{5}, candidate_one_to_two(), 0},
       "workspace.worker.missing", ""},
      {"reset of an absent worker", with_workers, core::ResetWorker{core::EffectId{5}, 0}, "workspace.worker.missing",
       ""},
      {"two grants for one reservation", with_workers,
       core::Cleanup{core::EffectId{5}, {k_reservation, core::ReservationId{8}}}, "workspace.copy.limit", ""},
      {"a grant of another reservation", with_workers, core::Cleanup{core::EffectId{5}, {core::ReservationId{8}}},
       "workspace.grant.invalid", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Driver r;
    c.setup(r);
    // Counted after the setup: two directories after with_workers, the snapshot and worker 1's
    // copy, and none after the others.
    const std::size_t copies = r.fixture.copies_on_disk();
    const core::RunEvent done = r.run(c.effect);
    EXPECT_EQ(failure_code(done), c.code);
    if (!c.message.empty()) {
      EXPECT_EQ(failure_message(done), c.message);
    }
    EXPECT_EQ(core::run_event_completion_id(done), core::run_effect_id(c.effect));
    EXPECT_EQ(r.fixture.copies_on_disk(), copies);
    const std::lock_guard lock(r.context->mutex);
    // False in the two cases that lent the plan, true in the rest: a failure neither takes the
    // plan nor puts a second one in its place.
    EXPECT_EQ(r.context->workspace.holds(), !r.lent.has_value());
    // A count above zero means with_workers ran, and those cases leave the plan in the context, so
    // it can be read here. Worker 1 must survive even the attempt to create it twice.
    if (copies > 0) {
      EXPECT_TRUE(r.context->workspace.plan().active.contains(1));
    }
  }
}

TEST(WorkspaceExecutor, AChangedOriginalFailsTheVerification) {
  Driver r;
  ASSERT_TRUE(std::holds_alternative<core::PreflightCompleted>(r.preflight()));
  // Changed after preflight has recorded the originals, so the verification has something to
  // compare the new text with.
  r.fixture.project.write("src/pkg/mod.py", "x = 3\n");
  const core::RunEvent done = r.run(core::VerifyOriginals{core::EffectId{5}, 1});
  ASSERT_TRUE(std::holds_alternative<core::EffectFailed>(done));
  EXPECT_EQ(std::get<core::EffectFailed>(done).failure,
            (core::RunError{core::RunError::OriginalChanged{"src/pkg/mod.py"}}));
}

TEST(WorkspaceExecutor, CleanupReportsAFailedJobTerminationAndStillRemovesTheCopies) {
  Driver r;
  r.context->terminate_run_wide_job = [] { return std::optional<std::string>("kill failed"); };
  ASSERT_TRUE(std::holds_alternative<core::PreflightCompleted>(r.preflight()));
  ASSERT_TRUE(std::holds_alternative<core::WorkerCreated>(r.create(0)));
  EXPECT_TRUE(std::holds_alternative<core::CleanupFinished>(r.run(core::Cleanup{core::EffectId{5}, {k_reservation}})));
  // The failure goes to the context's list and not into the event, which is still CleanupFinished;
  // the reason is prefixed with its code.
  EXPECT_EQ(r.context->take_failures(), std::vector<std::string>{"process.resource.close: kill failed"});
  EXPECT_EQ(r.fixture.copies_on_disk(), 0U);
}

TEST(WorkspaceExecutor, CleanupWithoutDrainProofLeavesTheCopiesForTheRootCleanup) {
  Driver r;
  ASSERT_TRUE(std::holds_alternative<core::PreflightCompleted>(r.preflight()));
  ASSERT_TRUE(std::holds_alternative<core::WorkerCreated>(r.create(0)));
  const std::size_t copies = r.fixture.copies_on_disk();
  // The event is the same as after a full cleanup, so it does not tell the caller that copies were
  // left behind. The plan stops listing them all the same.
  EXPECT_EQ(r.run(core::Cleanup{core::EffectId{5}, {k_reservation}}, false),
            core::RunEvent(core::CleanupFinished{core::EffectId{5}, {k_reservation}}));
  EXPECT_EQ(r.fixture.copies_on_disk(), copies);
  const std::lock_guard lock(r.context->mutex);
  EXPECT_TRUE(r.context->workspace.plan().active.empty());
}

TEST(WorkspaceExecutor, ASessionInsideTheProjectIsLeftOutOfTheCopies) {
  Driver r;
  const std::string db = (r.fixture.project.path() / "state/session.db").string();
  r.fixture.project.write("state/session.db", "db");
  r.fixture.project.write("state/session.db-wal", "wal");
  r.fixture.project.write("state/session.lock/owner", "me");
  r.context->config.session = core::SessionConfig{db};
  // Set before preflight, which asks for these paths. One of the five files lies outside the
  // project, and the lock is listed apart as a directory.
  r.context->session_paths = [&](const std::string& configured) -> std::expected<SessionArtifacts, std::string> {
    return SessionArtifacts{
        configured,
        {configured, configured + "-wal", configured + "-shm", configured + "-journal", "/elsewhere/x"},
        {(r.fixture.project.path() / "state/session.lock").string()}};
  };
  ASSERT_TRUE(std::holds_alternative<core::PreflightCompleted>(r.preflight()));
  ASSERT_TRUE(std::holds_alternative<core::WorkerCreated>(r.create(0)));
  const fs::path copy = r.copy_root(0);
  EXPECT_FALSE(fs::exists(copy / "state/session.db"));
  EXPECT_FALSE(fs::exists(copy / "state/session.db-wal"));
  EXPECT_FALSE(fs::exists(copy / "state/session.lock"));
  const std::lock_guard lock(r.context->mutex);
  EXPECT_EQ(r.context->session_path, db);
  const auto& exclusions = r.context->workspace.plan().copy_exclusions;
  // Six paths went in and five come out, as "/elsewhere/x" is not under the project. The order is
  // kept: index 0 is the database, 1 its -wal, 2 -shm, 3 -journal and 4 the lock directory. The
  // -shm and -journal entries are listed although the test wrote neither file.
  ASSERT_EQ(exclusions.size(), 5U);
  EXPECT_EQ(exclusions[1].path, "state/session.db-wal");
  EXPECT_EQ(exclusions[4].kind, workspace::ArtifactPath::Kind::Directory);
}

TEST(WorkspaceExecutor, ASessionWithoutItsPathChecksFailsThePreflightAndKeepsThePlan) {
  Driver r;
  r.context->config.session = core::SessionConfig{(r.fixture.parent.path() / "none.db").string()};
  const core::RunEvent done = r.preflight();
  EXPECT_EQ(failure_code(done), "session.path");
  const std::lock_guard lock(r.context->mutex);
  EXPECT_TRUE(r.context->workspace.holds());
  EXPECT_EQ(r.fixture.copies_on_disk(), 0U);
}

TEST(WorkspaceExecutor, CandidatesAreReplayedFromTheSpoolUntilItEnds) {
  Driver r;
  auto writer = analysis::candidate_spool_create(4, r.fixture.parent.path().string());
  ASSERT_TRUE(writer.has_value());
  ASSERT_TRUE(analysis::candidate_spool_append(*writer, candidate_one_to_two()).has_value());
  auto spool = analysis::candidate_spool_finish(std::move(*writer));
  ASSERT_TRUE(spool.has_value());

  // The empty cursor starts at the first candidate. Worker 1 is only a number echoed in the
  // answer, since no copy has been made.
  const core::RunEvent first = r.run(core::LoadCandidate{core::EffectId{5}, *spool, {}, 1});
  ASSERT_TRUE(std::holds_alternative<core::CandidateLoaded>(first)) << core::run_event_debug(first);
  const auto& loaded = std::get<core::CandidateLoaded>(first);
  EXPECT_EQ(loaded.candidate, candidate_one_to_two());
  EXPECT_EQ(loaded.worker, 1U);
  // One candidate was written, so reading from the returned cursor meets the end: no candidate,
  // the cursor unchanged, and no failure.
  const core::RunEvent end = r.run(core::LoadCandidate{core::EffectId{6}, *spool, loaded.cursor, 1});
  EXPECT_EQ(end, core::RunEvent(core::CandidateLoaded{core::EffectId{6}, std::nullopt, loaded.cursor, 1}));
  // A cursor that does not fit the spool is an error and not an early end, which would silently
  // skip candidates.
  const core::RunEvent bad = r.run(core::LoadCandidate{core::EffectId{7}, *spool, {3, 1}, 1});
  EXPECT_EQ(failure_code(bad), "candidate.replay");
}

TEST(WorkspaceExecutor, ReturnsThatCollideWithOwnershipAlreadyBackAreRefused) {
  Driver r;
  ASSERT_TRUE(std::holds_alternative<core::PreflightCompleted>(r.preflight()));
  ASSERT_TRUE(std::holds_alternative<core::WorkerCreated>(r.create(0)));
  // The context already holds its plan, so a second one is refused, and the success event carried
  // with it is replaced by the failure.
  const core::RunEvent plan_twice = finish_blocking_request(
      *r.context, ReturnedPlan{core::OutputEmitted{core::EffectId{9}}, WorkspacePlan{}, {}, {}, {}, core::EffectId{9}});
  EXPECT_EQ(failure_message(plan_twice), "blocking operation returned duplicate workspace ownership");

  // A second copy returned under the number of an active one.
  std::optional<workspace::WorkerWorkspace> copy;
  {
    const std::lock_guard lock(r.context->mutex);
    // Made directly, outside the executor, so the copy exists on disk while the plan does not list
    // it.
    auto made = workspace::create_worker_workspace_effect(
        *r.context->workspace.plan().snapshot, {k_preflight, k_reservation, r.total_allowance, 1}, {}, std::nullopt);
    ASSERT_TRUE(made.has_value());
    copy = std::move(*made);
  }
  const core::RunEvent twice = finish_blocking_request(
      *r.context, WorkerResult{core::WorkerCreated{core::EffectId{9}, 0}, std::pair{0U, std::move(*copy)}, {}});
  EXPECT_EQ(failure_message(twice), "blocking completion returned duplicate active worker 0");
  const std::lock_guard lock(r.context->mutex);
  EXPECT_EQ(r.context->workspace.plan().active.size(), 1U);
}

// Work left running after a stop can finish after the cleanup took the
// plan: its completion goes through and its copy is left on disk for the
// root's cleanup instead of ending the program.
TEST(WorkspaceExecutor, AWorkerCompletionAfterTheCleanupTookThePlanLeavesItsCopy) {
  Driver r;
  ASSERT_TRUE(std::holds_alternative<core::PreflightCompleted>(r.preflight()));
  ASSERT_TRUE(std::holds_alternative<core::WorkerCreated>(r.create(0)));
  // Preparing puts worker 0's copy into the request and leaves the plan in the context, which is
  // why take() below still gets one.
  auto prepared = prepare_blocking_request(*r.context, core::ResetWorker{core::EffectId{20}, 0}, true);
  ASSERT_TRUE(std::holds_alternative<BlockingRequest>(prepared));
  {
    const std::lock_guard lock(r.context->mutex);
    r.lent = r.context->workspace.take();
    ASSERT_TRUE(r.lent.has_value());
  }
  auto& reset = std::get<ResetWorkerOp>(std::get<BlockingRequest>(prepared));
  // Read before the copy is moved into the result below.
  const fs::path copy_root = reset.copy.capability().root_path;
  const core::RunEvent done = finish_blocking_request(
      *r.context, WorkerResult{core::WorkerReset{core::EffectId{20}, 0}, std::pair{0U, std::move(reset.copy)}, {}});
  EXPECT_TRUE(std::holds_alternative<core::WorkerReset>(done)) << core::run_event_debug(done);
  EXPECT_TRUE(fs::exists(copy_root));
  const std::lock_guard lock(r.context->mutex);
  EXPECT_FALSE(r.context->workspace.holds());
}

TEST(WorkspaceExecutor, AnAbnormalEndStillGivesThePlanBack) {
  Driver r;
  // Unlike the reset above, a preflight takes the whole plan with it, so the context holds none
  // until the request is finished.
  auto prepared = prepare_blocking_request(*r.context, core::Preflight{k_preflight}, true);
  ASSERT_TRUE(std::holds_alternative<BlockingRequest>(prepared));
  {
    const std::lock_guard lock(r.context->mutex);
    EXPECT_FALSE(r.context->workspace.holds());
  }
  // recover_borrowed builds the result from the request itself, so the plan inside comes back
  // although the operation produced nothing; the given text becomes the failure's message.
  const core::RunEvent done =
      finish_blocking_request(*r.context, recover_borrowed(std::get<BlockingRequest>(prepared), "std::bad_alloc"));
  EXPECT_EQ(failure_code(done), "shell.blocking_io");
  EXPECT_EQ(failure_message(done), "std::bad_alloc");
  const std::lock_guard lock(r.context->mutex);
  EXPECT_TRUE(r.context->workspace.holds());
}

TEST(WorkspaceEffectFailure, KindsWithoutARunErrorOfTheirOwnBecomeWorkspaceIo) {
  using E = workspace::WorkspaceError;
  const core::EffectId id{3};
  EXPECT_EQ(workspace_effect_failure(E{E::InvalidGlob{"[a"}}, id).failure.value.index(),
            core::RunError{core::RunError::Io{}}.value.index());
  const auto depth = workspace_effect_failure(E{E::TreeDepthExceeded{"a/b", 128}}, id);
  const auto& io = std::get<core::RunError::Io>(depth.failure.value);
  // The workspace error's own code is kept inside the general Io error, while its path "a/b" is
  // not carried into the path field.
  EXPECT_EQ(io.code, "workspace.path.depth");
  EXPECT_EQ(io.operation, "workspace");
  EXPECT_EQ(io.path, std::nullopt);
  // A worker that exists already is reported as WorkerMissing with the same number, which is the
  // workspace.worker.missing expected above when worker 1 is created twice.
  EXPECT_EQ(workspace_effect_failure(E{E::WorkerAlreadyExists{3}}, id).failure,
            (core::RunError{core::RunError::WorkerMissing{3}}));
  EXPECT_EQ(workspace_effect_failure(E{E::WorkerAlreadyExists{3}}, id).id, id);
}

}  // namespace
}  // namespace zorbek::cli::run

namespace zorbek::cli::run {
namespace {

TEST(WorkspaceExecutorDeathTest, EffectsOutsideTheOwnershipRulesEndTheProgram) {
  // This style runs the test binary again for the dying child, which is steadier when threads are
  // about but builds the fixture a second time there.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    std::string_view name;
    bool lend_plan;
    core::RunEffect effect;
    // Matched as a regular expression against what the dying process writes to stderr.
    std::string text;
  };
  const std::vector<Case> cases = {
      {"worker effect while the plan is lent", true, core::ResetWorker{core::EffectId{3}, 0},
       "workspace ownership is available outside an owned blocking operation"},
      {"an effect of another kind", false, core::ObserveRemainingBudget{core::EffectId{3}},
       "non-blocking effect passed to blocking preparation"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ProjectFixture fixture;
    auto context = fixture.context();
    std::optional<WorkspacePlan> lent;
    if (c.lend_plan) {
      lent = context->workspace.take();
    }
    RunWorkspaceExecutor executor(context);
    // The dying process made folders of its own, which no destructor of its
    // removes: it does so before the check it dies at, which reads none.
    EXPECT_DEATH(
        {
          fs::remove_all(fixture.project.path());
          fs::remove_all(fixture.parent.path());
          std::ignore = executor.run(c.effect, true);
        },
        c.text);
  }
}

}  // namespace
}  // namespace zorbek::cli::run
