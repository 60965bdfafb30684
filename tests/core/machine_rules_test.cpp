// The run machine's bookkeeping rules: admission of completions, errors and
// their texts, failures and stops at the edges of a run, and the exit code.

#include <gtest/gtest.h>

#include <limits>

#include "core/machine.hpp"
#include "machine_fixture.hpp"

namespace zorbek::core {
namespace {

using testing::candidate;
using testing::hard_control;
using testing::outcome;
using testing::run_fifo;
using testing::Script;
using testing::shapes;
using testing::small_config;
using testing::World;

// A machine in Copy with `jobs` CreateWorker effects (identities 4 ...) pending.
Script in_copy(std::uint64_t jobs) {
  // Start issues identity 1 for the targets, their answer issues 2 for the preflight, and the
  // preflight issues 3, the run_started report. Tests that build on this helper count identities
  // on from there, so an extra effect in these steps shifts the numbers they use.
  Script s(new_run_machine(small_config(jobs), "run-1", hard_control()));
  s.step(Start{});
  s.step(TargetsResolved{EffectId{1}, {AnalysisTarget{"pkg/a.py", {}, {}}}});
  // The total has to be the per-worker size times the workers: 3 jobs give 30 bytes. Another total
  // would be refused before the Copy phase.
  s.step(PreflightCompleted{EffectId{2}, 10, 10 * jobs, static_cast<std::uint32_t>(jobs), std::nullopt});
  s.step(OutputEmitted{EffectId{3}});
  return s;
}

// A stalled run names its phase and the completions the machine still
// waits for, so that the lost one can be told.
TEST(MachineStall, TheStallNamesWhatTheMachineWaitsFor) {
  // The machine is never started; the phase and the pending entries are set by hand, so only the
  // text is under test.
  RunMachine m = new_run_machine(small_config(), "run-1", hard_control());
  m.phase = RunPhase::Mutants;
  EXPECT_EQ(run_stall_text(m), "run stalled in Mutants");
  m.pending[EffectId{7}] = PendingEffect{std::nullopt, 0, RunEventKind::CandidateLoaded};
  EXPECT_EQ(run_stall_text(m), "run stalled in Mutants, waiting for CandidateLoaded of EffectId(7)");
  // Adds identities 8 to 12, which makes six pending with 7. The text names the four lowest and
  // counts the other two, so it stays short however many are out.
  for (std::uint64_t id = 8; id < 13; ++id) {
    m.pending[EffectId{id}] = PendingEffect{std::nullopt, std::nullopt, RunEventKind::OutputEmitted};
  }
  EXPECT_EQ(run_stall_text(m),
            "run stalled in Mutants, waiting for CandidateLoaded of EffectId(7), OutputEmitted of EffectId(8), "
            "OutputEmitted of EffectId(9), OutputEmitted of EffectId(10) and 2 more");
}

TEST(MachineAdmission, RefusedCompletions) {
  struct Case {
    std::string_view name;
    RunEvent event;
    std::string message;
  };
  // With three jobs, identities 4, 5 and 6 are pending for workers 0, 1 and 2. Identity 9 was
  // never issued, 1 is already completed, 4 expects another kind of event, and 6 belongs to worker
  // 2 but is answered for worker 3.
  const std::vector<Case> cases = {
      {"unknown identity", WorkerCreated{EffectId{9}, 0}, "unknown effect completion EffectId(9)"},
      {"already completed", TargetsResolved{EffectId{1}, {}}, "duplicate effect completion EffectId(1)"},
      {"wrong kind", MutationApplied{EffectId{4}, 0},
       "effect EffectId(4) completed as MutationApplied, expected WorkerCreated"},
      {"wrong worker", WorkerCreated{EffectId{6}, 3}, "unknown worker 3"},
      {"start again", Start{}, "event is invalid in phase Copy"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh machine for each case, so that no refusal can depend on an earlier one.
    Script s = in_copy(3);
    EXPECT_EQ(s.error_of(c.event), c.message);
  }
}

TEST(MachineAdmission, NewMachineAcceptsOnlyStart) {
  Script s(new_run_machine(small_config(), "run-1", hard_control()));
  // No effect has been issued yet, so any completion is unknown. The refusal leaves the machine
  // usable, as the Start that follows shows.
  EXPECT_EQ(s.error_of(TargetsResolved{EffectId{5}, {}}), "unknown effect completion EffectId(5)");
  EXPECT_EQ(s.step(Start{}).size(), 1u);
  // Start carries no identity, so it is refused by phase and not as a duplicate.
  EXPECT_EQ(s.error_of(Start{}), "event is invalid in phase Preflight");
}

TEST(MachineAdmission, OutOfOrderCompletionsAdvanceCompletedThrough) {
  Script s = in_copy(3);
  // completed_through is the highest identity up to which all are completed; later ones that
  // finish early wait in completed_above. Here 1 to 3 are done and 4 to 6 are out.
  EXPECT_EQ(s.machine().completed_through, 3u);
  s.step(WorkerCreated{EffectId{6}, 2});
  s.step(WorkerCreated{EffectId{5}, 1});
  // Identity 4 is still open, so 5 and 6 cannot yet move the mark past 3.
  EXPECT_EQ(s.machine().completed_above, (std::set<EffectId>{EffectId{5}, EffectId{6}}));
  // Completing 4 closes the gap: the mark runs on through 5 and 6 and the set empties. As this was
  // also the last worker, verification of the originals begins.
  EXPECT_EQ(shapes(s.step(WorkerCreated{EffectId{4}, 0})), std::vector<std::string>{"VerifyOriginals:1"});
  EXPECT_EQ(s.machine().completed_through, 6u);
  EXPECT_TRUE(s.machine().completed_above.empty());
  // Identity 5 is no longer stored by itself; it counts as a duplicate because it lies at or below
  // completed_through.
  EXPECT_EQ(s.error_of(WorkerCreated{EffectId{5}, 1}), "duplicate effect completion EffectId(5)");
}

TEST(MachineAdmission, DuplicateAfterAFailedEffect) {
  Script s(new_run_machine(small_config(), "run-1", hard_control()));
  s.step(Start{});
  // A failure completes its effect as much as a success does, so a late success for the same
  // identity is a duplicate and cannot revive the run.
  s.step(effect_failed_other(EffectId{1}, "plan.target.resolve", "no such file"));
  EXPECT_EQ(s.error_of(TargetsResolved{EffectId{1}, {}}), "duplicate effect completion EffectId(1)");
}

TEST(MachineAdmission, CleanupMustReleaseExactlyItsReservations) {
  World world;
  // Drives the run until its Cleanup comes up and returns that effect unanswered, so the test can
  // try several completions against it.
  auto to_cleanup = [&](Script& s) {
    std::deque<RunEffect> queue;
    for (auto& e : s.step(Start{})) {
      queue.push_back(e);
    }
    while (!queue.empty()) {
      RunEffect next = queue.front();
      queue.pop_front();
      if (auto* cleanup = std::get_if<Cleanup>(&next)) {
        return *cleanup;
      }
      for (auto& e : s.step(world.answer(next))) {
        queue.push_back(e);
      }
    }
    // Reached only if the run drains without a cleanup. The empty effect then fails the check on
    // the released reservations.
    return Cleanup{};
  };
  {
    Script s(new_run_machine(small_config(), "run-1", hard_control()));
    const Cleanup cleanup = to_cleanup(s);
    EXPECT_EQ(cleanup.release, std::vector<ReservationId>{ReservationId{0}});
    // One reservation too many is refused, and below so is one too few. Neither refusal uses up
    // the effect: the exact release is accepted afterwards and leads to run_finished.
    EXPECT_EQ(s.error_of(CleanupFinished{cleanup.id, {ReservationId{0}, ReservationId{1}}}),
              fmt::format("cleanup {} released [ReservationId(0), ReservationId(1)], expected exactly "
                          "[ReservationId(0)]",
                          effect_id_debug(cleanup.id)));
    EXPECT_EQ(s.error_of(CleanupFinished{cleanup.id, {}}),
              fmt::format("cleanup {} released [], expected exactly [ReservationId(0)]", effect_id_debug(cleanup.id)));
    EXPECT_EQ(shapes(s.step(CleanupFinished{cleanup.id, {ReservationId{0}}})),
              std::vector<std::string>{"EmitReport:run_finished"});
  }
}

TEST(MachineAdmission, BaselineWithoutWorkerIsAMismatch) {
  Script s = in_copy(1);
  s.step(WorkerCreated{EffectId{4}, 0});
  auto baseline = s.step(OriginalsVerified{EffectId{5}, 1});
  // The baseline's identity is read from the effect itself; the outcome below must name worker 0,
  // on which it was started.
  const EffectId id = testing::id_of(baseline, 0);
  EXPECT_EQ(s.error_of(BaselineFinished{outcome(id, std::nullopt, ProcessTermination::exit(0))}),
            "process worker mismatch: expected Some(0), received None");
  // The mode differs too, 3 where 1 was asked for, yet the duplicate is what gets reported: the
  // identity is checked before the contents.
  EXPECT_EQ(s.error_of(OriginalsVerified{EffectId{5}, 3}), "duplicate effect completion EffectId(5)");
}

TEST(MachineAdmission, EffectIdOverflow) {
  RunMachine machine = new_run_machine(small_config(), "run-1", hard_control());
  // Start has to issue one effect. With the counter at the largest 64-bit value there is no next
  // identity, and the machine must refuse the event instead of wrapping to numbers already used.
  machine.next_effect_id = std::numeric_limits<std::uint64_t>::max();
  Script s(std::move(machine));
  EXPECT_EQ(s.error_of(Start{}), "effect ID overflow");
}

TEST(MachineAdmission, PreflightRefusals) {
  struct Case {
    std::string_view name;
    std::uint64_t per_worker, total;
    std::uint32_t workers;
    std::string message;
  };
  // Two workers at 10 bytes each need 20, not 25.
  const std::vector<Case> cases = {
      {"aggregate mismatch", 10, 25, 2,
       "workspace budget rejected preflight: workspace preflight aggregate mismatch: 10 x 2 != 25"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Script s(new_run_machine(small_config(2), "run-1", hard_control()));
    s.step(Start{});
    s.step(TargetsResolved{EffectId{1}, {}});
    EXPECT_EQ(s.error_of(PreflightCompleted{EffectId{2}, c.per_worker, c.total, c.workers, std::nullopt}), c.message);
  }
  Script s(new_run_machine(small_config(2), "run-1", hard_control()));
  s.step(Start{});
  s.step(TargetsResolved{EffectId{1}, {}});
  // Here 10 x 3 = 30 agrees, so the preflight itself is accepted. That 3 workers do not fit 2 jobs
  // comes out one step later, when the written run_started report would lead to creating workers.
  s.step(PreflightCompleted{EffectId{2}, 10, 30, 3, std::nullopt});
  EXPECT_EQ(s.error_of(OutputEmitted{EffectId{3}}), "preflight reserved 3 workers, configured jobs is 2");
}

// A project larger than the copy allowance is the run's failure, with a
// whole report: run_started, the error, the cleanup (nothing reserved),
// run_finished.
TEST(MachineFailures, AProjectOverTheCopyLimitFailsTheRunWithAWholeReport) {
  Script s(new_run_machine(small_config(2), "run-1", hard_control()));
  World world;
  world.jobs = 2;
  s.step(Start{});
  s.step(TargetsResolved{EffectId{1}, {}});
  // Each copy takes 2^30 bytes, 1073741824, and two take 2147483648. The total matches the
  // per-worker size, so the mismatch check passes and the copy allowance, which covers only one of
  // them, is what fails.
  auto effects = s.step(PreflightCompleted{EffectId{2}, 1ull << 30, 2ull << 30, 2, std::nullopt});
  // Answers everything still outstanding in the order it was issued, so the returned names show
  // the whole rest of the run.
  const auto issued = run_fifo(s, world, effects);
  EXPECT_EQ(issued, (std::vector<std::string>{"EmitReport:run_started", "EmitReport:diagnostic", "Cleanup",
                                              "EmitReport:run_finished"}));
  const auto& diagnostic = std::get<report::Diagnostic>(s.reports()[1]);
  EXPECT_EQ(diagnostic.level, "error");
  EXPECT_EQ(diagnostic.code, "workspace.copy.limit");
  EXPECT_EQ(diagnostic.message, "copy requires 2147483648 bytes, allowance is 1073741824");
  // The failure came before anything was reserved; a reservation left active here would never be
  // released.
  EXPECT_TRUE(s.machine().budget.active.empty());
  EXPECT_EQ(s.machine().phase, RunPhase::Finished);
  EXPECT_EQ(std::get<report::RunFinished>(s.reports().back()).summary.exit_code, 2u);
  EXPECT_EQ(run_exit_code(s.machine()), 2u);
}

TEST(MachineFailures, FailureBeforeRunStartedWaitsForIt) {
  Script s(new_run_machine(small_config(), "run-1", hard_control()));
  World world;
  s.step(Start{});
  s.step(TargetsResolved{EffectId{1}, {}});
  // Identity 2 is the preflight, so the failure arrives before run_started has been issued. The
  // report must still open with run_started, and the diagnostic has to wait behind it.
  auto effects = s.step(effect_failed_other(EffectId{2}, "workspace.preflight", "no space"));
  const auto issued = run_fifo(s, world, effects);
  EXPECT_EQ(issued, (std::vector<std::string>{"EmitReport:run_started", "EmitReport:diagnostic", "Cleanup",
                                              "EmitReport:run_finished"}));
  const auto& diagnostic = std::get<report::Diagnostic>(s.reports()[1]);
  // Code and message of the failure pass into the diagnostic unchanged.
  EXPECT_EQ(diagnostic.level, "error");
  EXPECT_EQ(diagnostic.code, "workspace.preflight");
  EXPECT_EQ(diagnostic.message, "no space");
  EXPECT_EQ(run_exit_code(s.machine()), 2u);
}

TEST(MachineFailures, DeferredCleanupIsRecordedAndFails) {
  struct Case {
    RunError failure;
    DiskCleanupStatus status;
  };
  // The flag in WorkspaceCleanup decides between deferred and failed. An error of another kind
  // during cleanup has no such flag and counts as failed.
  const Case cases[] = {
      {RunError{RunError::WorkspaceCleanup{true, "busy files"}}, DiskCleanupStatus::deferred},
      {RunError{RunError::WorkspaceCleanup{false, "busy files"}}, DiskCleanupStatus::failed},
      {RunError{RunError::Other{"workspace.cleanup", "busy files"}}, DiskCleanupStatus::failed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(run_error_debug(c.failure));
    Script s(new_run_machine(small_config(), "run-1", hard_control()));
    World world;
    std::deque<RunEffect> queue;
    for (auto& e : s.step(Start{})) {
      queue.push_back(e);
    }
    while (!queue.empty()) {
      RunEffect next = queue.front();
      queue.pop_front();
      RunEvent event = world.answer(next);
      // The fake world's answer is replaced for the cleanup alone; the rest of the run goes
      // normally, so the exit code below can only come from this failure.
      if (auto* cleanup = std::get_if<Cleanup>(&next)) {
        event = EffectFailed{cleanup->id, c.failure};
      }
      for (auto& e : s.step(std::move(event))) {
        queue.push_back(e);
      }
    }
    EXPECT_EQ(s.machine().phase, RunPhase::Finished);
    const auto& finished = std::get<report::RunFinished>(s.reports().back());
    ASSERT_EQ(finished.summary.disk.cleanup.size(), 1u);
    const RootCleanupOutcome& report = finished.summary.disk.cleanup[0];
    EXPECT_EQ(report.status, c.status);
    EXPECT_EQ(report.details, std::vector<std::string>{"busy files"});
    // Even a deferred cleanup makes the code 2. The failure is known before run_finished is
    // issued, so the report already carries it.
    EXPECT_EQ(finished.summary.exit_code, 2u);
  }
}

TEST(MachineFailures, ReportFailureEndsWithoutRunFinished) {
  Script s(new_run_machine(small_config(), "run-1", hard_control()));
  s.step(Start{});
  s.step(TargetsResolved{EffectId{1}, {}});
  s.step(PreflightCompleted{EffectId{2}, 10, 10, 1, std::nullopt});
  // Identity 3 is the run_started report. With the writer broken there is no point in issuing a
  // diagnostic, so the only effect left is the cleanup of what the preflight reserved.
  EXPECT_EQ(shapes(s.step(EffectFailed{EffectId{3}, RunError{RunError::ReportIo{"write", "broken pipe"}}})),
            std::vector<std::string>{"Cleanup"});
  // No effect follows: a run_finished event could not be written either, and the run ends with the
  // cleanup.
  EXPECT_TRUE(s.step(CleanupFinished{EffectId{4}, {ReservationId{0}}}).empty());
  EXPECT_EQ(s.machine().phase, RunPhase::Finished);
  EXPECT_EQ(run_exit_code(s.machine()), 2u);
}

TEST(MachineFailures, SessionFinishFailureAfterRunFinished) {
  RunConfig config = small_config();
  config.session = SessionConfig{"/tmp/s.db"};
  Script s(new_run_machine(config, "run-1", hard_control()));
  World world;
  world.spool = {candidate(0)};
  std::deque<RunEffect> queue;
  for (auto& e : s.step(Start{})) {
    queue.push_back(e);
  }
  while (!queue.empty()) {
    RunEffect next = queue.front();
    queue.pop_front();
    RunEvent event = world.answer(next);
    // The session is told that the run is complete, since its one mutant was dealt with; only then
    // does the finish itself fail.
    if (auto* finish = std::get_if<FinishSession>(&next)) {
      EXPECT_TRUE(finish->complete);
      event = EffectFailed{finish->id, RunError{RunError::SessionDatabase{"session.write", "finish", "locked"}}};
    }
    for (auto& e : s.step(std::move(event))) {
      queue.push_back(e);
    }
  }
  EXPECT_EQ(s.machine().phase, RunPhase::Finished);
  // The report was issued with code 0 before the session failed and cannot be changed any more.
  // The machine's own code still rises to 2, so the caller learns of the failure.
  EXPECT_EQ(std::get<report::RunFinished>(s.reports().back()).summary.exit_code, 0u);
  EXPECT_EQ(run_exit_code(s.machine()), 2u);
}

TEST(MachineStops, IgnoredOnceRunFinishedIsPending) {
  Script s(new_run_machine(small_config(), "run-1", hard_control()));
  World world;
  std::deque<RunEffect> queue;
  for (auto& e : s.step(Start{})) {
    queue.push_back(e);
  }
  while (!queue.empty()) {
    RunEffect next = queue.front();
    queue.pop_front();
    // run_finished has been taken from the queue but its write is not confirmed, so the machine is
    // still one completion short of the end.
    if (const auto* report = testing::report_of(next); report && std::holds_alternative<report::RunFinished>(*report)) {
      // The exit code inside run_finished is already fixed. Were a stop still taken, the machine
      // would end with a code that contradicts its own report, so neither flag may change and no
      // effect may follow.
      EXPECT_TRUE(s.step(Interrupted{}).empty());
      EXPECT_TRUE(s.step(TotalTimeoutExpired{}).empty());
      EXPECT_FALSE(s.machine().interrupted);
      EXPECT_FALSE(s.machine().incomplete);
    }
    for (auto& e : s.step(world.answer(next))) {
      queue.push_back(e);
    }
  }
  EXPECT_EQ(run_exit_code(s.machine()), 0u);
}

TEST(MachineStops, TimeoutDuringAnalysisRetiresItAndFinalizes) {
  Script s = in_copy(1);
  s.step(WorkerCreated{EffectId{4}, 0});
  s.step(OriginalsVerified{EffectId{5}, 1});
  // Identities run on from the helper: 4 creates the worker, 5 verifies the originals and 6 is the
  // baseline. Its result issues 7, the report, and 8, the reset.
  auto reset = s.step(BaselineFinished{outcome(EffectId{6}, 0u, ProcessTermination::exit(0))});
  ASSERT_EQ(shapes(reset), (std::vector<std::string>{"EmitReport:baseline_finished", "ResetWorker:0"}));
  // The report is answered too, so the analysis with identity 9 is the only effect out when the
  // timeout comes.
  s.step(OutputEmitted{EffectId{7}});
  ASSERT_EQ(shapes(s.step(WorkerReset{EffectId{8}, 0})), std::vector<std::string>{"AnalyzeTarget"});
  EXPECT_EQ(shapes(s.step(TotalTimeoutExpired{})), std::vector<std::string>{"VerifyOriginals:3"});
  // A retired effect has its own refusal, distinct from unknown and duplicate. A loop that gets
  // this error has answered an effect it should have dropped.
  EXPECT_EQ(s.error_of(AnalysisFinished{EffectId{9}, {}}),
            "effect completion EffectId(9) was retired by a stop transition");
  // The analysis never finished, so no mutant has a result; the code says incomplete, not failed.
  EXPECT_EQ(run_exit_code(s.machine()), 4u);
}

// The baseline may leave anything behind in its worker's copy: the copy is
// reset before analysis starts, so the first mutant on that worker starts
// from the snapshot too. A stop while the reset is out retires it.
TEST(MachineStops, TheBaselinesWorkerIsResetBeforeAnyMutantAndAStopRetiresTheReset) {
  Script s = in_copy(1);
  s.step(WorkerCreated{EffectId{4}, 0});
  s.step(OriginalsVerified{EffectId{5}, 1});
  auto reset = s.step(BaselineFinished{outcome(EffectId{6}, 0u, ProcessTermination::exit(0))});
  ASSERT_EQ(shapes(reset), (std::vector<std::string>{"EmitReport:baseline_finished", "ResetWorker:0"}));
  // The phase stays Baseline until the reset is confirmed. That keeps the analysis from starting
  // while the copy is still being restored.
  EXPECT_EQ(s.machine().phase, RunPhase::Baseline);
  EXPECT_EQ(s.machine().workers.at(0).state, WorkerState::Resetting);
  s.step(OutputEmitted{EffectId{7}});
  // The report with identity 7 is already written, so the reset, identity 8, is the only effect
  // the stop finds outstanding.
  EXPECT_EQ(shapes(s.step(Interrupted{})), std::vector<std::string>{"VerifyOriginals:3"});
  EXPECT_EQ(s.error_of(WorkerReset{EffectId{8}, 0}), "effect completion EffectId(8) was retired by a stop transition");
}

TEST(MachineStops, DiskStopsKeepTheFirstReportAndCollectFailures) {
  Script s = in_copy(1);
  DiskStopReport first{DiskStopCode::workspace_size_exceeded, 100, 5, std::nullopt, {}};
  DiskStopReport second{DiskStopCode::filesystem_reserve_reached, 1, 1, std::nullopt, {}};
  // Identity 4, the worker's creation, was out. The first stop issues a verification as 5 and the
  // second issues another as 6, which is why the failure below is sent for 6.
  EXPECT_EQ(shapes(s.step(DiskStopped{first})), std::vector<std::string>{"VerifyOriginals:3"});
  EXPECT_EQ(shapes(s.step(DiskStopped{second})), std::vector<std::string>{"VerifyOriginals:3"});
  // The first stop explains why the run ended; a later one must not overwrite its code.
  EXPECT_EQ(s.machine().disk_stop->code, DiskStopCode::workspace_size_exceeded);
  // The pending verification (identity 6) fails twice over: recorded once.
  s.step(effect_failed_other(EffectId{6}, "workspace.original.changed", "original changed: pkg/a.py"));
  // The changed original joins the disk stop as a secondary error, so the first cause stays in
  // front and the later one is not lost.
  ASSERT_EQ(s.machine().disk_stop->secondary.size(), 1u);
  EXPECT_EQ(s.machine().disk_stop->secondary[0],
            (DiskSecondary{DiskSecondary::Error{"workspace.original.changed", "original changed: pkg/a.py"}}));
  EXPECT_EQ(run_exit_code(s.machine()), 2u);
}

// A stop that arrives while a mutant's mutant_started is issued but not yet
// written: the loop drops the retired emission unwritten, and the machine
// issues the event again, so the report still holds it exactly once.
TEST(MachineStops, StopBeforeAStartIsWrittenReissuesIt) {
  // Both variants must end in the same report; they differ only in which effect is taken from the
  // queue when the timeout arrives.
  for (const bool applying : {false, true}) {
    SCOPED_TRACE(applying ? "stop while applying the mutation" : "stop while mutant_started is unwritten");
    Script s(new_run_machine(small_config(), "run-1", hard_control()));
    World world;
    world.spool = {candidate(0)};
    std::deque<RunEffect> queue;
    for (auto& e : s.step(Start{})) {
      queue.push_back(e);
    }
    std::vector<OutputEvent> written;
    while (!queue.empty()) {
      RunEffect next = queue.front();
      queue.pop_front();
      const OutputEvent* report = testing::report_of(next);
      const bool stop_here = applying ? std::holds_alternative<ApplyMutation>(next)
                                      : report && std::holds_alternative<report::MutantStarted>(*report);
      // One stop per run. Without the check on stopping, the reissued mutant_started would match
      // again, be dropped again, and never be written.
      if (stop_here && !s.machine().stopping) {
        // Plays the loop's part in a stop: the effect just taken and those still queued are left
        // unanswered, and only what the stop itself issued goes on.
        queue.clear();
        for (auto& e : s.step(TotalTimeoutExpired{})) {
          queue.push_back(e);
        }
        continue;
      }
      // Collected after the stop check, so a dropped mutant_started is not counted as written.
      if (report) {
        written.push_back(*report);
      }
      for (auto& e : s.step(world.answer(next))) {
        queue.push_back(e);
      }
    }
    ReportSequence sequence;
    int starts = 0;
    for (const auto& event : written) {
      auto error = report_sequence_record(sequence, report_event_view(event));
      EXPECT_FALSE(error.has_value()) << report_sequence_error_display(*error);
      starts += std::holds_alternative<report::MutantStarted>(event) ? 1 : 0;
    }
    EXPECT_EQ(starts, 1);
    // The interrupted mutant is settled as not run, and loaded only once, although its start may
    // have been issued twice.
    EXPECT_EQ(s.machine().summary.not_run, 1u);
    EXPECT_EQ(s.machine().loaded_mutants, 1u);
    EXPECT_EQ(std::get<report::RunFinished>(written.back()).summary.exit_code, 4u);
  }
}

TEST(MachineErrors, RunErrorCodesAndMessages) {
  using E = RunError;
  struct Case {
    RunError error;
    std::string code, message;
  };
  // Most kinds have a fixed code. InvalidMutation, Io, SessionDatabase and Other carry theirs as
  // the first field. An Io error without a path leaves the path out of its message: "read: denied"
  // instead of "read pkg/a.py: denied".
  const std::vector<Case> cases = {
      {{E::WorkspaceRestore{"pkg/a.py", "denied"}}, "workspace.restore", "restore pkg/a.py: denied"},
      {{E::OriginalChanged{"pkg/a.py"}}, "workspace.original.changed", "original changed: pkg/a.py"},
      {{E::CopyLimit{10, 5}}, "workspace.copy.limit", "copy requires 10 bytes, allowance is 5"},
      {{E::WorkspacePreflightMismatch{EffectId{2}, EffectId{3}}},
       "workspace.preflight.mismatch",
       "preflight effect mismatch: expected EffectId(2), received EffectId(3)"},
      {{E::WorkspaceWorkerOutOfRange{3, 2}}, "workspace.worker.out_of_range", "worker 3 is outside requested count 2"},
      {{E::WorkspaceAllowanceMismatch{1, 2}},
       "workspace.allowance.mismatch",
       "workspace allowance mismatch: expected 1, received 2"},
      {{E::InvalidWorkspaceGrant{ReservationId{0}, ReservationId{4}}},
       "workspace.grant.invalid",
       "workspace grant mismatch: expected ReservationId(0), received ReservationId(4)"},
      {{E::InvalidWorkspacePath{"../x"}}, "workspace.path.invalid", "invalid workspace path: ../x"},
      {{E::InvalidMutation{"mutation.span", "pkg/a.py", "span out of range"}},
       "mutation.span",
       "invalid mutation for pkg/a.py: span out of range"},
      {{E::WorkerMissing{4}}, "workspace.worker.missing", "worker 4 is missing"},
      {{E::Io{"io.read", "read", "pkg/a.py", "denied"}}, "io.read", "read pkg/a.py: denied"},
      {{E::Io{"io.read", "read", std::nullopt, "denied"}}, "io.read", "read: denied"},
      {{E::ReportIo{"write", "broken pipe"}}, "report.io", "write: broken pipe"},
      {{E::ReportSerialization{"bad float"}}, "report.serialization", "bad float"},
      {{E::ReportState{"closed"}}, "report.state", "closed"},
      {{E::SessionDatabase{"session.sqlite", "insert", "locked"}}, "session.sqlite", "insert: locked"},
      {{E::Other{"process.argv.empty", "empty test command"}}, "process.argv.empty", "empty test command"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(run_error_code(c.error), c.code);
    EXPECT_EQ(run_error_message(c.error), c.message);
  }
  // The debug form gives the kind and its field names, unlike the message, which is a sentence.
  EXPECT_EQ(run_error_debug(RunError{E::WorkspaceWorkerOutOfRange{3, 2}}),
            "WorkspaceWorkerOutOfRange { worker: 3, requested_workers: 2 }");
  // The helper wraps its texts in Other, so the code reaches the caller as it was given.
  const EffectFailed other = effect_failed_other(EffectId{7}, "process.spawn", "no such file");
  EXPECT_EQ(run_error_code(other.failure), "process.spawn");
  EXPECT_EQ(run_error_message(other.failure), "no such file");
}

TEST(MachineErrors, MachineErrorMessages) {
  using M = MachineError;
  // PreflightWorkerMismatch takes the configured count first, while its text names the reserved
  // one first: {2, 3} reads as 3 reserved and 2 configured. Optional workers print as Some(n) or
  // None.
  const std::vector<std::pair<MachineError, std::string>> cases = {
      {{M::CompletionNotPending{EffectId{3}}}, "effect completion EffectId(3) is allocated but no longer pending"},
      {{M::SelectionRequiresSpool{}}, "selected candidate execution requires an analyzer candidate spool"},
      {{M::WorkerCountOverflow{}}, "configured worker count does not fit in u32"},
      {{M::ProcessCountOverflow{}}, "configured maximum process count does not fit in u32"},
      {{M::PreflightWorkerMismatch{2, 3}}, "preflight reserved 3 workers, configured jobs is 2"},
      {{M::ProcessWorkerMismatch{1u, 2u}}, "process worker mismatch: expected Some(1), received Some(2)"},
      {{M::InvalidEvent{RunPhase::MaterializationVerification}},
       "event is invalid in phase MaterializationVerification"},
  };
  for (const auto& [error, message] : cases) {
    EXPECT_EQ(machine_error_display(error), message);
  }
}

TEST(MachineErrors, ProcessLimitAboveU32) {
  RunConfig config = small_config();
  // 2^32 is 4294967296, one more than a 32-bit unsigned value can hold. Cut down without a check
  // it would become 0.
  config.limits.max_processes = 1ull << 32;
  Script s(new_run_machine(config, "run-1", hard_control()));
  s.step(Start{});
  s.step(TargetsResolved{EffectId{1}, {}});
  s.step(PreflightCompleted{EffectId{2}, 10, 10, 1, std::nullopt});
  s.step(OutputEmitted{EffectId{3}});
  s.step(WorkerCreated{EffectId{4}, 0});
  // The limit is converted only when the verified originals lead to the baseline, so all earlier
  // steps succeed and the refusal comes here.
  EXPECT_EQ(s.error_of(OriginalsVerified{EffectId{5}, 1}), "configured maximum process count does not fit in u32");
}

TEST(MachineOutcome, ExitCodeRule) {
  struct Case {
    std::string_view name;
    bool interrupted, run_failed, baseline_failed, incomplete;
    MutationSummary counts;
    std::uint32_t code;
  };
  // Sets four of the counters and leaves the others, inconclusive among them, at their defaults.
  auto counts = [](std::uint64_t killed, std::uint64_t survived, std::uint64_t error, std::uint64_t not_run) {
    MutationSummary s;
    s.killed = killed;
    s.survived = survived;
    s.error = error;
    s.not_run = not_run;
    return s;
  };
  // The rows fix which cause wins. An interrupt beats everything; a failed run or an error result
  // beats survivors and incompleteness; an incomplete run or a mutant not run beats survivors. So
  // one killed, one survived and one not run give 4, not 1.
  const std::vector<Case> cases = {
      {"interrupted survivors", true, false, false, false, counts(0, 3, 0, 0), 130},
      {"interrupted failed baseline", true, false, true, false, {}, 130},
      {"error and survivor", false, false, false, false, counts(0, 1, 1, 0), 2},
      {"disk stop", false, true, false, true, {}, 2},
      {"failed baseline", false, false, true, false, {}, 3},
      {"limit reached, all killed", false, false, false, true, counts(2, 0, 0, 0), 4},
      {"not run", false, false, false, false, counts(1, 1, 0, 1), 4},
      {"one survivor", false, false, false, false, counts(3, 1, 0, 0), 1},
      {"all killed", false, false, false, false, counts(3, 0, 0, 0), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The machine is never started; flags and counts are set directly, so combinations a real run
    // seldom reaches can be tested.
    RunMachine m = new_run_machine(small_config(), "run-1", hard_control());
    m.interrupted = c.interrupted;
    m.run_failed = c.run_failed;
    m.baseline_failed = c.baseline_failed;
    m.incomplete = c.incomplete;
    m.summary = c.counts;
    EXPECT_EQ(run_exit_code(m), c.code);
    // A run is complete only if its code speaks about the mutants: 0 for none surviving, 1 for
    // survivors. With any other code the result is partial or void.
    EXPECT_EQ(run_complete(m), c.code == 0 || c.code == 1);
  }
}

}  // namespace
}  // namespace zorbek::core
