/*
 * Tests the bookkeeping behind a run's metrics: process counts and times for workers, durations of
 * named stages, and the split of the mutant stage among worker activities. The tests drive a
 * `RunMetricsState` through free functions, passing instants offset from `k_start`, so the
 * expected milliseconds are exact. The lower-level calls return a `std::expected` whose error text
 * is compared, while the slot-based calls and phase transitions append refusals to a
 * `PendingDiagnostics` list. A worker is queued, started and finished, or withdrawn while queued,
 * and must be idle again before `build_run_metrics` yields its figures.
 */
#include "cli/run/run_metrics.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <limits>

#include "metrics_clock.hpp"

namespace zorbek::cli::run {
namespace {

using namespace std::chrono_literals;
using core::RunPhase;

using testing::k_start;

// Sets just the id and the worker and leaves the rest of the request at its defaults. A null
// `worker` makes a process effect that belongs to no worker, which the accounting has to skip.
core::RunEffect mutant_on(std::optional<std::uint32_t> worker, std::uint64_t id) {
  core::RunMutant mutant;
  mutant.id = core::EffectId{id};
  mutant.request.worker = worker;
  return mutant;
}

// Each case brings worker 2 into a starting phase, applies one operation and compares the state
// with a copy taken just before it.
TEST(RunMetricsState, WorkerTransitionsRefuseWithoutChanging) {
  struct Case {
    const char* name;
    WorkerPhase from;
    int operation;  // 0 queued, 1 started, 2 unqueued, 3 finished
    std::optional<std::string> refusal;
  };
  // The rows spell out the rule: queueing needs an idle worker, starting and withdrawing need a
  // queued one, finishing needs a running one. The last row is the one accepted operation, so a
  // function that refused everything would fail here.
  const Case cases[] = {
      {"queue twice", WorkerPhase::Queued, 0, "worker 2 already has a queued process"},
      {"queue a running worker", WorkerPhase::Running, 0, "worker 2 already has a running process"},
      {"start an idle worker", WorkerPhase::Idle, 1, "worker 2 has no queued process"},
      {"start twice", WorkerPhase::Running, 1, "worker 2 already has a running process"},
      {"withdraw an idle worker", WorkerPhase::Idle, 2, "worker 2 has no queued process"},
      {"withdraw a running worker", WorkerPhase::Running, 2, "worker 2 has no queued process"},
      {"finish a queued worker", WorkerPhase::Queued, 3, "worker 2 has no running process"},
      {"finish an idle worker", WorkerPhase::Idle, 3, "worker 2 has no running process"},
      {"queue an idle worker", WorkerPhase::Idle, 0, std::nullopt},
  };
  for (const Case& c : cases) {
    RunMetricsState state = run_metrics_state_new("run", k_start);
    // Running is reached by way of Queued, so a Running case takes both setup steps. An Idle case
    // takes neither, and the worker is then not yet in the map.
    if (c.from != WorkerPhase::Idle) {
      ASSERT_TRUE(metrics_worker_queued(state, 2, k_start));
    }
    if (c.from == WorkerPhase::Running) {
      ASSERT_TRUE(metrics_worker_started(state, 2, k_start + 5ms));
    }
    // Copied after the setup, so that a difference can come from the tested operation alone.
    const auto before = state.workers;
    std::expected<void, MetricsError> result;
    switch (c.operation) {
      case 0: result = metrics_worker_queued(state, 2, k_start + 1s); break;
      case 1: result = metrics_worker_started(state, 2, k_start + 1s); break;
      case 2: result = metrics_worker_unqueued(state, 2); break;
      default: result = metrics_worker_finished(state, 2, true, k_start + 1s); break;
    }
    if (c.refusal) {
      ASSERT_FALSE(result.has_value()) << c.name;
      EXPECT_EQ(metrics_error_text(result.error()), *c.refusal) << c.name;
      EXPECT_EQ(state.workers.size(), before.size()) << c.name;
      // For a worker that was never queued the map is empty and `at(2)` would throw. There the
      // size check above is the whole proof: a refusal must not leave a new entry behind.
      if (!before.empty()) {
        EXPECT_EQ(state.workers.at(2).phase, before.at(2).phase) << c.name;
        EXPECT_EQ(state.workers.at(2).metrics, before.at(2).metrics) << c.name;
      }
    } else {
      EXPECT_TRUE(result.has_value()) << c.name;
    }
  }
}

TEST(RunMetricsState, TimesAccumulateInWholeMillisecondsAndSaturate) {
  RunMetricsState state = run_metrics_state_new("run", k_start);
  ASSERT_TRUE(metrics_worker_queued(state, 1, k_start + 10ms));
  // The extra 999 us show that fractions are dropped: the wait of 15.999 ms counts as 15, where
  // rounding up would give 16. The process then runs for exactly 100 ms, which gives the {1, 100,
  // 15, 1} expected below.
  ASSERT_TRUE(metrics_worker_started(state, 1, k_start + 25ms + 999us));
  ASSERT_TRUE(metrics_worker_finished(state, 1, true, k_start + 125ms + 999us));
  ASSERT_TRUE(metrics_worker_queued(state, 1, k_start + 200ms));
  ASSERT_TRUE(metrics_worker_unqueued(state, 1));  // withdrawn: no wait time added
  EXPECT_EQ(state.workers.at(1).metrics, (core::WorkerMetrics{1, 100, 15, 1}));

  // With the count already at its maximum, one more full round must leave it there instead of
  // wrapping to 0. All three steps share one instant, so the round adds no time.
  state.workers.at(1).metrics.processes = std::numeric_limits<std::uint64_t>::max();
  ASSERT_TRUE(metrics_worker_queued(state, 1, k_start + 300ms));
  ASSERT_TRUE(metrics_worker_started(state, 1, k_start + 300ms));
  ASSERT_TRUE(metrics_worker_finished(state, 1, true, k_start + 300ms));
  EXPECT_EQ(state.workers.at(1).metrics.processes, std::numeric_limits<std::uint64_t>::max());

  // A clock reading before the start counts as the start.
  ASSERT_TRUE(metrics_worker_queued(state, 4, k_start - 1s));
  // `since` is held as an offset from the start of the run, so a reading one second early is
  // clamped to zero instead of becoming negative.
  EXPECT_EQ(state.workers.at(4).since, wait::Duration::zero());
}

TEST(RunMetricsState, StagesFollowThePhases) {
  RunMetricsState state = run_metrics_state_new("run", k_start);
  PendingDiagnostics diagnostics;
  // No transition in the table enters Validate, so the targets stage has to be started by hand.
  // The first step then finishes it.
  ASSERT_TRUE(metrics_stage_start(state, "targets", k_start));
  // The three flags are passed on with the transition. In the table each is set just on the step
  // that ends the stage of that name.
  struct Step {
    RunPhase before, after;
    bool targets, preflight, cleanup;
  };
  const Step steps[] = {
      {RunPhase::Validate, RunPhase::Preflight, true, false, false},
      {RunPhase::Preflight, RunPhase::Copy, false, true, false},
      {RunPhase::Copy, RunPhase::MaterializationVerification, false, false, false},
      {RunPhase::MaterializationVerification, RunPhase::Baseline, false, false, false},
      {RunPhase::Baseline, RunPhase::BudgetCheck, false, false, false},
      {RunPhase::BudgetCheck, RunPhase::Analyze, false, false, false},
      {RunPhase::Analyze, RunPhase::Mutants, false, false, false},
      {RunPhase::Mutants, RunPhase::Finalize, false, false, false},
      {RunPhase::Finalize, RunPhase::Cleaning, false, false, false},
      {RunPhase::Cleaning, RunPhase::Finished, false, false, true},
  };
  wait::Instant now = k_start;
  // Time moves on before each transition, so every phase lasts 10 ms: the first step happens at 10
  // ms and the last at 100 ms.
  for (const Step& s : steps) {
    now += 10ms;
    metrics_phase_transition(state, diagnostics, s.before, s.after, s.targets, s.preflight, s.cleanup, now);
  }
  // The streamed message is evaluated only when the expectation fails, so `front()` is not called
  // on an empty list.
  EXPECT_TRUE(diagnostics.empty()) << diagnostics.front().message;
  const auto metrics = build_run_metrics(state, 0, 0, now);
  ASSERT_TRUE(metrics.has_value());
  std::vector<std::string> names;
  for (const core::StageMetrics& stage : metrics->stages) {
    names.push_back(stage.name);
  }
  // The stages come out ordered by name, not in the order they ran, and the indexes used below
  // depend on that. BudgetCheck and Finalize add no name of their own.
  EXPECT_EQ(names,
            (std::vector<std::string>{"analysis", "baseline", "cleanup", "copy", "mutants", "preflight", "targets"}));
  EXPECT_EQ(metrics->stages[3], (core::StageMetrics{"copy", 20}));  // both copy phases
  EXPECT_EQ(metrics->stages[6], (core::StageMetrics{"targets", 10}));

  // Replays the first step after its stage has ended. The transition returns nothing to check, so
  // the refusal shows up as a diagnostic.
  metrics_phase_transition(state, diagnostics, RunPhase::Validate, RunPhase::Preflight, true, false, false, now);
  ASSERT_EQ(diagnostics.size(), 1u) << "the first refusal stops the rest";
  EXPECT_EQ(diagnostics[0], (PendingDiagnostic{"metrics.state", "stage targets has already finished"}));
}

TEST(RunMetricsState, StartingAStageTwiceIsRefused) {
  RunMetricsState state = run_metrics_state_new("run", k_start);
  ASSERT_TRUE(metrics_stage_start(state, "targets", k_start));
  const auto again = metrics_stage_start(state, "targets", k_start);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(metrics_error_text(again.error()), "stage targets has already started");
  // A stage that was never started gets a different error from one that has already finished, so
  // the two mistakes can be told apart.
  const auto missing = metrics_stage_finish(state, "copy", k_start);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(metrics_error_text(missing.error()), "stage copy has not started");
}

// An empty slot means that no metrics are kept. The calls must then do nothing and report nothing,
// yet a start must still be granted, or turning metrics off would keep processes from running.
TEST(WorkerAccounting, WithoutMetricsNothingChanges) {
  MetricsSlot slot;
  PendingDiagnostics diagnostics;
  wait::CancelSignal cancel;
  metrics_queue_workers(slot, diagnostics, {mutant_on(1, 1)}, k_start);
  EXPECT_TRUE(
      std::holds_alternative<StartGranted>(metrics_start_worker_process(slot, diagnostics, cancel, 1, k_start)));
  metrics_finish_worker_process(slot, diagnostics, 1, true, k_start);
  metrics_unqueue_worker(slot, diagnostics, 1);
  EXPECT_FALSE(slot.has_value());
  EXPECT_TRUE(diagnostics.empty());
}

TEST(WorkerAccounting, ALoopRoundTripLeavesEveryWorkerIdle) {
  MetricsSlot slot = run_metrics_state_new("run", k_start);
  PendingDiagnostics diagnostics;
  wait::CancelSignal cancel;
  // Of the four effects two count: the second mutant has no worker and the cleanup is not a worker
  // process.
  const std::deque<core::RunEffect> queue{mutant_on(1, 1), mutant_on(std::nullopt, 2), mutant_on(2, 3),
                                          core::RunEffect(core::Cleanup{})};
  metrics_queue_pending_workers(slot, diagnostics, queue, k_start);
  EXPECT_EQ(slot->workers.size(), 2u) << "only process effects with a worker are accounted";

  auto granted = metrics_start_worker_process(slot, diagnostics, cancel, 1, k_start + 4ms);
  ASSERT_TRUE(std::holds_alternative<StartGranted>(granted));
  EXPECT_TRUE(std::get<StartGranted>(granted).gate.owns_lock()) << "the gate is held for the spawn";
  // `granted` lives until the end of the test, so the gate is released by hand here; otherwise it
  // would stay locked through the cancel and the next start.
  std::get<StartGranted>(granted).gate.unlock();
  metrics_finish_worker_process(slot, diagnostics, 1, true, k_start + 10ms);

  // Worker 2 is still queued when the cancel arrives. Its refused start must also take it out of
  // the queue, because an outstanding worker would make `build_run_metrics` fail below.
  cancel.cancel();
  EXPECT_TRUE(std::holds_alternative<StartCancelled>(
      metrics_start_worker_process(slot, diagnostics, cancel, 2, k_start + 20ms)));
  // Withdrawing with no worker is accepted and leaves no diagnostic, so a caller may pass on an
  // effect's optional worker as it is.
  metrics_unqueue_worker(slot, diagnostics, std::nullopt);
  EXPECT_TRUE(diagnostics.empty());

  const auto metrics = build_run_metrics(*slot, 5, 1, k_start + 30ms);
  ASSERT_TRUE(metrics.has_value());
  // Worker 1 was queued at 0, started at 4 ms and finished at 10 ms: 6 ms running, 4 ms waiting,
  // one process.
  EXPECT_EQ(metrics->workers, (std::vector<core::WorkerMetrics>{{1, 6, 4, 1}})) << "worker 2 never ran";
  EXPECT_EQ(metrics->elapsed_ms, 30u);
  EXPECT_EQ(metrics->discovered, 5u);

  metrics_finish_worker_process(slot, diagnostics, 2, true, k_start);
  ASSERT_EQ(diagnostics.size(), 1u);
  EXPECT_EQ(diagnostics[0], (PendingDiagnostic{"metrics.state", "worker 2 has no running process"}));
}

TEST(WorkerTimeline, EveryWorkersStageTimeGoesToOneActivity) {
  using A = WorkerActivity;
  RunMetricsState state = run_metrics_state_new("run", k_start);
  // Before the mutant stage nothing counts.
  metrics_worker_activity(state, 0, A::Test, k_start + 5ms);
  ASSERT_TRUE(metrics_stage_start(state, "mutants", k_start + 10ms));
  // `at` counts from the start of the run, not of the stage, which begins at 10 ms.
  struct Turn {
    std::uint32_t worker;
    A activity;
    wait::Duration at;
  };
  // Each turn closes the activity before it. Worker 0's loop wait adds up as 12 to 13, 19 to 20
  // and 30 to 90, which is 62 ms. The turn stamped 25 ms comes after one at 30 ms, so it is taken
  // as 30 and the second test period counts 0. The last idle period runs from 95 to the stage's
  // end at 110, which is 15 ms.
  const Turn turns[] = {
      {0, A::LoopWait, 12ms},      // worker 0 tested 2 ms of the stage
      {0, A::BlockingWait, 13ms},  //
      {0, A::Apply, 15ms},         //
      {0, A::LoopWait, 19ms},      //
      {0, A::Report, 20ms},        //
      {0, A::DiskCheck, 26ms},     //
      {0, A::Process, 27ms},       //
      {0, A::Test, 30ms},          //
      {0, A::LoopWait, 25ms},      // earlier than the last turn: counts from it
      {0, A::Reset, 90ms},         //
      {0, A::Idle, 95ms},          //
      {1, A::Session, 50ms},       // worker 1 met late: idle until then
      {1, A::Idle, 60ms},
  };
  for (const Turn& t : turns) {
    metrics_worker_activity(state, t.worker, t.activity, k_start + t.at);
  }
  ASSERT_TRUE(metrics_stage_finish(state, "mutants", k_start + 110ms));
  metrics_worker_activity(state, 0, A::Test, k_start + 200ms);  // after the stage: nothing counts

  const auto metrics = build_run_metrics(state, 0, 0, k_start + 300ms);
  ASSERT_TRUE(metrics.has_value());
  ASSERT_EQ(metrics->mutant_stage.size(), 2u);
  //                                worker stage test process apply reset wait disk report session loop idle
  EXPECT_EQ(metrics->mutant_stage[0], (core::WorkerStageTime{0, 100, 2, 3, 4, 5, 2, 1, 6, 0, 62, 15}));
  // Worker 1 is idle from 10 to 50 and from 60 to 110, so 40 + 50 = 90 ms, with the 10 ms session
  // between them.
  EXPECT_EQ(metrics->mutant_stage[1], (core::WorkerStageTime{1, 100, 0, 0, 0, 0, 0, 0, 0, 10, 0, 90}));
  // The activities must add up to the stage's full length for each worker, with no gap and no time
  // counted twice. A new activity has to be added to this sum as well.
  for (const core::WorkerStageTime& w : metrics->mutant_stage) {
    EXPECT_EQ(w.test_ms + w.process_ms + w.apply_ms + w.reset_ms + w.blocking_wait_ms + w.disk_check_ms + w.report_ms +
                  w.session_ms + w.loop_wait_ms + w.idle_ms,
              w.elapsed_ms)
        << "worker " << w.worker;
  }
}

TEST(WorkerTimeline, AStageThatDidNotFinishHasNoWorkerTime) {
  RunMetricsState state = run_metrics_state_new("run", k_start);
  metrics_worker_activity(state, 0, WorkerActivity::Test, k_start);
  EXPECT_TRUE(build_run_metrics(state, 0, 0, k_start + 1s)->mutant_stage.empty()) << "never started";
  ASSERT_TRUE(metrics_stage_start(state, "mutants", k_start + 1s));
  // An unfinished mutant stage does not refuse the document; the figures are still built, just
  // without the split by worker.
  EXPECT_TRUE(build_run_metrics(state, 0, 0, k_start + 2s)->mutant_stage.empty()) << "still running";
}

// A worker that is merely queued already blocks the document, and the error names it. Workers
// therefore have to be finished or withdrawn before the figures are built.
TEST(BuildRunMetrics, AnOutstandingWorkerRefusesTheDocument) {
  RunMetricsState state = run_metrics_state_new("run", k_start);
  ASSERT_TRUE(metrics_worker_queued(state, 3, k_start));
  const auto metrics = build_run_metrics(state, 0, 0, k_start);
  ASSERT_FALSE(metrics.has_value());
  EXPECT_EQ(metrics_error_text(metrics.error()), "worker 3 still has an outstanding process");
}

}  // namespace
}  // namespace zorbek::cli::run
