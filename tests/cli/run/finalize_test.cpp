/*
 * Exercises the steps of a run's finalization one by one, without a runtime, streams or threads:
 * fixing the shutdown budget, settling the drains, collecting failures, and cleaning or deferring
 * the two roots. The steps work on one ExecutionState: the drains settled in its lifecycle decide
 * whether a root's cleanup may be requested, and a request comes before the record of its outcome.
 * A RunResult is handed from step to step, keeping its exit code until a first failure replaces it
 * with a list that later failures extend.
 */
#include "cli/run/finalize.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "run_result_texts.hpp"

namespace zorbek::cli::run {
namespace {

using namespace std::chrono_literals;
using core::DiskRoot;
using core::Settlement;
using Event = core::DiskLifecycleEvent;

// A fixed instant from which all deadlines here are offsets, so no test reads a clock.
const wait::Instant k_start{std::chrono::hours(1)};
// The deferral as failure_line renders it: code, colon, reason.
const std::string k_deferred_text = std::string("workspace.cleanup.deferred: ") + std::string(k_deferral_reason);

// A run with both roots planned and nothing settled yet. Cleanup requests are refused in this
// state until the drains are recorded.
ExecutionState fresh_state() {
  ExecutionState state;
  state.run_deadline = k_start + 60s;
  state.end.lifecycle = *core::disk_lifecycle_new({DiskRoot::Execution, DiskRoot::Delivery});
  return state;
}

// A state whose three drains are recorded as proven.
ExecutionState drained_state() {
  ExecutionState state = fresh_state();
  (void)core::settle_drains(state.end, {true, true, true});
  return state;
}

// A default outcome counts as a clean root. The failures passed in are problems that came up
// although the root itself was removed, so they fail the run but not the root.
core::RootCleanupOutcome clean_result(core::RunFailures ready_failures = {}) {
  core::RootCleanupOutcome result;
  result.cleanup_ready_failures = std::move(ready_failures);
  return result;
}

TEST(ShutdownBudgetTest, EstablishedOnceFromTheLoopOutcome) {
  struct Case {
    const char* name;
    std::optional<ShutdownBudget> preset;
    bool loop_failed;
    wait::Instant run_deadline;
    ShutdownBudget expected;
  };
  // Ten seconds into the run, so that a deadline counted from now differs from one counted from
  // the run's deadline.
  const wait::Instant now = k_start + 10s;
  // A normal end adds the 2s grace to the run's deadline: 60s + 2s = 62s. A failed loop counts
  // from now instead: 10s + 2s = 12s. A budget already set by the loop is kept, even though the
  // loop failed. One second below the largest instant the grace no longer fits, so the deadline
  // stays where it is and does not wrap into the past.
  const Case cases[] = {
      {"finished normally", std::nullopt, false, k_start + 60s, {k_start + 62s, StopCause::TotalTimeout}},
      {"loop failed", std::nullopt, true, k_start + 60s, {now + 2s, StopCause::Failure}},
      {"set by the loop",
       ShutdownBudget{k_start + 5s, StopCause::Cancellation},
       true,
       k_start + 60s,
       {k_start + 5s, StopCause::Cancellation}},
      {"overflowing sum",
       std::nullopt,
       false,
       wait::Instant::max() - 1s,
       {wait::Instant::max() - 1s, StopCause::TotalTimeout}},
  };
  for (const Case& c : cases) {
    ExecutionState state = fresh_state();
    state.run_deadline = c.run_deadline;
    state.end.budget = c.preset;
    const ShutdownBudget budget = establish_shutdown_budget(state, c.loop_failed, now);
    EXPECT_EQ(budget.deadline, c.expected.deadline) << c.name;
    EXPECT_EQ(budget.cause, c.expected.cause) << c.name;
    // The budget is stored as well as returned, so later steps that read the state work to the
    // same deadline.
    ASSERT_TRUE(state.end.budget.has_value()) << c.name;
    EXPECT_EQ(state.end.budget->deadline, c.expected.deadline) << c.name;
  }
}

TEST(ShutdownBudgetTest, DeliveryDeadlineNeverOutlastsTheBudget) {
  struct Case {
    const char* name;
    std::optional<wait::Instant> held;
    wait::Instant expected;
  };
  // The budget ends at 60s + 2s = 62s, and the cap becomes the earlier of that and what it held:
  // 100s drops to 62s, 30s stays. An empty cap takes the 62s.
  const Case cases[] = {
      {"empty takes the budget", std::nullopt, k_start + 62s},
      {"later is lowered", k_start + 100s, k_start + 62s},
      {"earlier stays", k_start + 30s, k_start + 30s},
  };
  for (const Case& c : cases) {
    ExecutionState state = fresh_state();
    // The cap is held through a shared pointer, so whoever else holds it sees the lowered deadline
    // too.
    state.delivery_deadline = std::make_shared<DeadlineCap>(c.held);
    (void)establish_shutdown_budget(state, false, k_start);
    EXPECT_EQ(state.delivery_deadline->get(), c.expected) << c.name;
  }
}

TEST(DrainCompletionTest, RecordsOnlyWhatTheLifecycleLacks) {
  // The loop already proved the process drain: no second event, no text.
  ExecutionState state = fresh_state();
  ASSERT_EQ(core::record_disk_event(state.end.lifecycle, Event::of(Event::Kind::ProcessDrainProven)),
            core::DiskEventAnswer::Accepted);
  // The proofs stand in the order process, output, monitor. The false for the process drain is not
  // recorded as a failure, because that drain is already settled.
  EXPECT_TRUE(core::settle_drains(state.end, {false, true, true}).empty());
  EXPECT_EQ(state.end.lifecycle.process_drain, Settlement::Proven);
  EXPECT_EQ(state.end.lifecycle.output_drain, Settlement::Proven);
  EXPECT_EQ(state.end.lifecycle.monitor_join, Settlement::Proven);
  // The proof this pass lacks still forbids the cleanup.
  EXPECT_FALSE(core::drains_allow_cleanup(state.end, {false, true, true}));
  // Same lifecycle, but now this pass has all three proofs: cleanup needs both the record and the
  // proofs at hand.
  EXPECT_TRUE(core::drains_allow_cleanup(state.end, {true, true, true}));
}

TEST(DrainCompletionTest, UnprovenJoinIsRecordedAsFailedAndForbidsCleanup) {
  ExecutionState state = fresh_state();
  const DrainProofs proofs{true, true, false};
  EXPECT_TRUE(core::settle_drains(state.end, proofs).empty());
  // A missing proof for an unsettled drain is recorded as Failed, not left open. No text comes
  // back, since the lifecycle accepted the event.
  EXPECT_EQ(state.end.lifecycle.monitor_join, Settlement::Failed);
  EXPECT_FALSE(core::drains_allow_cleanup(state.end, proofs));
  // Recording again changes nothing.
  const core::DiskLifecycle before = state.end.lifecycle;
  // The first settlement is final: a proof that arrives later does not turn Failed into Proven.
  EXPECT_TRUE(core::settle_drains(state.end, {true, true, true}).empty());
  EXPECT_EQ(state.end.lifecycle, before);
}

TEST(DrainCompletionTest, EachRefusedCompletionIsAFailureInOrder) {
  ExecutionState state = fresh_state();
  // The list names only the refused completions. The process drain is not in it and so gets no
  // message.
  note_refused_drains(state, {core::DrainSettlement::Output, core::DrainSettlement::Monitor});
  ASSERT_EQ(state.failure_messages.size(), 2u);
  EXPECT_EQ(state.failure_messages[0].message, "disk lifecycle rejected outer output drain completion");
  EXPECT_EQ(state.failure_messages[1].message, "disk lifecycle rejected outer monitor join completion");
}

TEST(FailureCollectionTest, KeepsTheOrderOfTheTexts) {
  ExecutionState state = fresh_state();
  state.failure_messages = {plain_failure("loop push"), plain_failure("finalize push")};
  std::vector<std::string> context_failures = {"context failure"};
  // Each source adds its part in a fixed order: the loop's result, the unproven join, the expired
  // grace, the state's messages, the context's failures and last the resource closes.
  const RunResult result = collect_finalization_failures(
      failed_run("loop failure"), state, {true, true, false},
      plain_failure("grace text", core::RunFailureKind::GraceExpired), context_failures,
      {{"process.resource.close", "close one", core::RunFailureKind::Failed}, plain_failure("close two")});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(failure_line(result),
            "loop failure; disk.measurement.failed: disk monitor join exceeded shutdown budget; grace text; "
            "loop push; finalize push; context failure; process.resource.close: close one; close two");
  // Both lists are emptied as they are taken over, so collecting again would not repeat their
  // texts.
  EXPECT_TRUE(state.failure_messages.empty());
  EXPECT_TRUE(context_failures.empty());
}

// A stopped run keeps its exit code: what it could not finish becomes a
// warning under the failure's own code, or the deferred cleanup's when it
// has none; a failure that is not a deferral still fails it.
TEST(FailureCollectionTest, AStoppedRunWarnsOfItsDeferralsUnderTheirCodes) {
  ExecutionState state = fresh_state();
  state.end.warn_deferrals = true;
  std::vector<std::string> none;
  // The two closes share a code and differ in kind: the deferred one may become a warning, the
  // failed one may not.
  const core::RunFailures closes = {
      {"process.resource.close", "process resource close exceeded shutdown budget", core::RunFailureKind::Deferred},
      {"process.resource.close", "terminate failed", core::RunFailureKind::Failed},
  };
  const RunResult result = collect_finalization_failures(
      RunResult(4U), state, {true, true, false},
      plain_failure("total timeout: shutdown grace expired after 2s (process tasks: 0, blocking I/O tasks: 1)",
                    core::RunFailureKind::GraceExpired),
      none, closes);
  // The real failure costs the run its exit code 4, and it alone remains in the result.
  EXPECT_EQ(failure_line(result), "process.resource.close: terminate failed");
  // The warnings keep the order in which the failures would have been listed. The grace has no
  // code of its own and is filed under the deferred cleanup's.
  const PendingDiagnostics expected = {
      {"disk.measurement.failed", "disk monitor join exceeded shutdown budget"},
      {"workspace.cleanup.deferred",
       "total timeout: shutdown grace expired after 2s (process tasks: 0, blocking I/O tasks: 1)"},
      {"process.resource.close", "process resource close exceeded shutdown budget"},
  };
  EXPECT_EQ(state.pending_diagnostics, expected);
}

TEST(FailureCollectionTest, NothingToAddKeepsTheExitCode) {
  ExecutionState state = fresh_state();
  std::vector<std::string> none;
  // All drains proven, no grace, no texts and no closes: the result passes through, and its
  // nonzero code is not taken for a failure.
  const RunResult result = collect_finalization_failures(RunResult(1U), state, {true, true, true}, {}, none, {});
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, 1U);
}

TEST(RootCleanupTest, BothRootsCleanedWhenEverythingIsProven) {
  ExecutionState state = drained_state();
  // The report's outcome has to be recorded before the delivery root is requested; otherwise the
  // request settles the report as failed, as the next test shows.
  ASSERT_EQ(core::record_disk_event(state.end.lifecycle, Event::of(Event::Kind::ReportCompleted)),
            core::DiskEventAnswer::Accepted);
  RunResult result(0U);
  // The request only opens the cleanup and says whether it may go ahead. The state reaches
  // Completed when the outcome is recorded.
  ASSERT_TRUE(request_root_cleanup(state, DiskRoot::Execution, result));
  result = record_root_cleanup(state, DiskRoot::Execution, clean_result(), std::move(result));
  ASSERT_TRUE(request_root_cleanup(state, DiskRoot::Delivery, result));
  result = record_root_cleanup(state, DiskRoot::Delivery, clean_result(), std::move(result));
  ASSERT_TRUE(result.has_value()) << failure_line(result);
  EXPECT_EQ(*result, 0U);
  EXPECT_EQ(state.end.execution_cleanup_state, core::RootCleanupState::Completed);
  EXPECT_EQ(state.end.delivery_cleanup_state, core::RootCleanupState::Completed);
  EXPECT_EQ(state.end.lifecycle.cleaned, (std::vector<DiskRoot>{DiskRoot::Execution, DiskRoot::Delivery}));
  EXPECT_EQ(state.end.lifecycle.report, Settlement::Proven);
}

TEST(RootCleanupTest, DeliveryWithoutReportOutcomeRecordsAFailedReportFirst) {
  ExecutionState state = drained_state();
  RunResult result(0U);
  // The lifecycle needs a report outcome before the delivery root can go, so the request records a
  // failed one itself. That alone does not fail the run: the result still holds its exit code.
  ASSERT_TRUE(request_root_cleanup(state, DiskRoot::Delivery, result));
  EXPECT_TRUE(result.has_value());
  EXPECT_EQ(state.end.lifecycle.report, Settlement::Failed);
  result = record_root_cleanup(state, DiskRoot::Delivery,
                               clean_result({{"workspace.cleanup.failed", "cleanup-ready: a"},
                                             {"workspace.cleanup.failed", "cleanup-ready: b"}}),
                               std::move(result));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(failure_line(result),
            "workspace.cleanup.failed: cleanup-ready: a; workspace.cleanup.failed: cleanup-ready: b");
  // The root is gone, so it counts as completed although the leftover failures have failed the
  // run.
  EXPECT_EQ(state.end.delivery_cleanup_state, core::RootCleanupState::Completed);
}

TEST(RootCleanupTest, NonCleanExecutionOutcomeStaysRequested) {
  ExecutionState state = drained_state();
  RunResult result(0U);
  ASSERT_TRUE(request_root_cleanup(state, DiskRoot::Execution, result));
  const core::RootCleanupOutcome failed =
      core::root_cleanup_outcome(DiskRoot::Execution, core::DiskCleanupStatus::failed, "busy");
  result = record_root_cleanup(state, DiskRoot::Execution, failed, std::move(result));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(failure_line(result), "workspace.cleanup.failed: busy");
  // The cleanup state alone does not tell a failed removal from a pending one; the lifecycle's
  // failed list does.
  EXPECT_EQ(state.end.execution_cleanup_state, core::RootCleanupState::Requested);
  EXPECT_EQ(state.end.lifecycle.failed, std::vector<DiskRoot>{DiskRoot::Execution});
  // The delivery root, decided ready before, is still cleaned.
  ASSERT_TRUE(request_root_cleanup(state, DiskRoot::Delivery, result));
}

TEST(RootCleanupTest, RootTakenInHandByTheLoopIsLeftAlone) {
  ExecutionState state = drained_state();
  state.end.execution_cleanup_state = core::RootCleanupState::Completed;
  RunResult result(0U);
  // False without a failure: the root is already dealt with, so the caller skips it and the
  // lifecycle gets no second request.
  EXPECT_FALSE(request_root_cleanup(state, DiskRoot::Execution, result));
  EXPECT_TRUE(result.has_value());
  EXPECT_TRUE(state.end.lifecycle.requested.empty());
}

TEST(RootCleanupTest, RequestBeforeTheDrainsAreRecordedIsRefused) {
  ExecutionState state = fresh_state();
  RunResult result(0U);
  // False again, but this time with a failure, because the lifecycle refuses a cleanup while
  // drains are unsettled.
  EXPECT_FALSE(request_root_cleanup(state, DiskRoot::Execution, result));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(failure_line(result), "disk lifecycle rejected outer execution cleanup request");
  // The refused request still marks the root as Requested, so this state is no proof that the
  // lifecycle accepted it.
  EXPECT_EQ(state.end.execution_cleanup_state, core::RootCleanupState::Requested);
}

TEST(RootDeferralTest, TimedOutFinalCleanupDefersBothRoots) {
  ExecutionState state = drained_state();
  RunResult result = defer_execution_root(state, RunResult(0U));
  result = defer_delivery_root(state, std::move(result));
  ASSERT_FALSE(result.has_value());
  // Both roots are deferred for the same reason, and the second deferral does not repeat the text.
  EXPECT_EQ(failure_line(result), k_deferred_text);
  EXPECT_EQ(state.end.lifecycle.deferred, (std::vector<DiskRoot>{DiskRoot::Execution, DiskRoot::Delivery}));
  // As with a cleanup, deferring the delivery root without a report outcome settles the report as
  // failed.
  EXPECT_EQ(state.end.lifecycle.report, Settlement::Failed);
  EXPECT_EQ(state.end.execution_cleanup_state, core::RootCleanupState::Requested);
  EXPECT_EQ(state.end.delivery_cleanup_state, core::RootCleanupState::Requested);
}

TEST(RootDeferralTest, RootsTheLoopTookRecordNothingButTheRunStillFails) {
  ExecutionState state = drained_state();
  // Any state past the initial one counts as taken, so one root is set to Completed and the other
  // to Requested.
  state.end.execution_cleanup_state = core::RootCleanupState::Completed;
  state.end.delivery_cleanup_state = core::RootCleanupState::Requested;
  RunResult result = defer_execution_root(state, RunResult(0U));
  result = defer_delivery_root(state, std::move(result));
  ASSERT_FALSE(result.has_value());
  // The failure does not depend on a lifecycle event: the run still says that cleanup was
  // deferred.
  EXPECT_EQ(failure_line(result), k_deferred_text);
  EXPECT_TRUE(state.end.lifecycle.requested.empty());
  EXPECT_TRUE(state.end.lifecycle.deferred.empty());
}

TEST(FinalizationResultTest, JoinsTheFinalCleanupTexts) {
  struct Case {
    const char* name;
    RunResult result;
    std::optional<std::string> cleanup_error;
    std::optional<std::string> backend_error;
    std::optional<std::uint32_t> exit_code;  // of a success
    std::string line;                        // of a failure
  };
  // An exit code survives only if both error texts are absent. The removal error is added behind
  // the failures already there, and a backend error by itself is enough to turn exit code 0 into a
  // failure.
  const Case cases[] = {
      {"clean success", RunResult(1U), std::nullopt, std::nullopt, 1U, ""},
      {"failed removal loses the exit code", failed_run(k_deferred_text), "rm failed", std::nullopt, std::nullopt,
       k_deferred_text + "; workspace cleanup failed: rm failed"},
      {"job termination only", RunResult(0U), std::nullopt, "kill failed", std::nullopt,
       "process backend close failed: kill failed"},
  };
  for (const Case& c : cases) {
    const RunResult result = finalization_result(c.result, c.cleanup_error, c.backend_error);
    EXPECT_EQ(result ? std::optional(*result) : std::nullopt, c.exit_code) << c.name;
    // A success has an empty failure line, so this check holds for every case.
    EXPECT_EQ(failure_line(result), c.line) << c.name;
  }
}

}  // namespace
}  // namespace zorbek::cli::run
