#pragma once
// What the run loop needs of the world, one small interface per effect
// family. The loop owns none of the subsystems behind them; the run entry
// hands it real implementations, tests hand it fakes.
//
// Every executor is shared-owned (`std::shared_ptr`): a task the loop starts
// keeps its executor alive for as long as it runs, even past the loop's end.
// A call that throws is the loop's to turn into an `EffectFailed`; an
// executor never needs to catch.

#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "cli/wait/blocking_job.hpp"
#include "cli/wait/cancel_signal.hpp"
#include "cli/wait/clock.hpp"
#include "cli/wait/subscription.hpp"
#include "cli/workspace/disk_summary.hpp"
#include "core/disk.hpp"
#include "core/end_machine.hpp"
#include "core/run_effects.hpp"
#include "core/run_failure.hpp"
#include "core/run_report.hpp"

namespace zorbek::cli::run {

using core::ShutdownBudget;
using core::StopCause;

// Test processes (`RunBaseline`, `RunMutant`). `run` is started as a task on
// the runtime and completes with `BaselineFinished`, `MutantFinished` or an
// `EffectFailed`; `run_cancel` is the loop's signal (cancelled on every stop:
// the process ends as Cancelled), `spawn_cancel` the command's interrupt,
// which may only prevent the spawn (check it under its gate).
class ProcessExecutor {
 public:
  virtual ~ProcessExecutor() = default;
  [[nodiscard]] virtual boost::asio::awaitable<core::RunEvent> run(core::RunEffect effect,
                                                                   wait::CancelSignal run_cancel,
                                                                   wait::CancelSignal spawn_cancel) = 0;
};

// Workspace operations (preflight, worker creation, candidate loading,
// mutation, worker reset, original verification, cleanup). Blocking: runs on
// the blocking pool and returns the effect's completion event.
// `drains_proven` tells the cleanup whether every process tree and output
// capture was proven gone; without that proof it must defer its removals.
class WorkspaceExecutor {
 public:
  virtual ~WorkspaceExecutor() = default;
  [[nodiscard]] virtual core::RunEvent run(const core::RunEffect& effect, bool drains_proven) = 0;
};

// Target resolution, analysis, the session effects and report events: the
// loop awaits each itself, but for a mutant's session lookup and write (a
// task of their own, which only their worker waits for) and the mutant
// phase's report events (its ordered writer's). Started as a task that runs
// to its end even when the loop stops waiting for it.
class EffectDispatcher {
 public:
  virtual ~EffectDispatcher() = default;
  [[nodiscard]] virtual boost::asio::awaitable<core::RunEvent> dispatch(core::RunEffect effect,
                                                                        wait::CancelSignal run_cancel) = 0;
};

// The disk guard. The monitor publishes every stop it detects (from its own
// thread) into `published`; `sample` takes a fresh measurement (blocking)
// and returns a stop report when a limit was crossed, or the measurement's
// error text.
//
// The latch keeps the first stop as the primary and merges every later one
// into its report as secondary findings, so the final report lists each
// different reason once. The run itself reacts to the first stop only.
class DiskStopLatch {
 public:
  void publish(core::DiskStop stop) {
    {
      std::lock_guard lock(mutex_);
      if (!first_) {
        first_ = stop;
      }
      core::record_disk_stop(report_, stop);
    }
    notifier_.notify_all();
  }
  // The merged report: the first stop with every later finding.
  [[nodiscard]] std::optional<core::DiskStopReport> report() const {
    std::lock_guard lock(mutex_);
    return report_;
  }
  // The first stop as it was published (with its measuring time), for
  // merging into a report whose primary came from elsewhere.
  [[nodiscard]] std::optional<core::DiskStop> first_stop() const {
    std::lock_guard lock(mutex_);
    return first_;
  }
  [[nodiscard]] wait::Subscription subscribe_wakeup(std::function<void()> wake) const {
    return notifier_.subscribe(std::move(wake));
  }

 private:
  mutable std::mutex mutex_;
  std::optional<core::DiskStop> first_;
  std::optional<core::DiskStopReport> report_;
  wait::Notifier notifier_;
};

// What the disk guard learned over the run, for the final report.
struct DiskFigures {
  std::optional<std::uint64_t> minimum_available_bytes;
  std::uint64_t peak_owned_bytes = 0;
  std::uint64_t sample_count = 0;
  std::uint64_t maximum_measurement_ms = 0;
  // One record per filesystem seen, with its free space at the end.
  std::vector<core::DiskFilesystemSummary> filesystems;
  std::uint64_t stale_roots_reclaimed = 0;
  // Why the free space at the end could not be queried.
  std::optional<std::string> end_capacity_error;
  bool operator==(const DiskFigures&) const = default;
};

class DiskMonitor {
 public:
  using SampleAnswer = std::expected<std::optional<core::DiskStopReport>, std::string>;

  virtual ~DiskMonitor() = default;
  [[nodiscard]] virtual DiskStopLatch& published() = 0;
  [[nodiscard]] virtual SampleAnswer sample() = 0;
  // Which state of a worker's copy a worker's sample checks: as its test
  // left it (once the worker's reset has seen it), or as it was made, no
  // test having run in it yet.
  enum class CopyState : std::uint8_t { left_by_test, as_made };

  // Starts the sample that checks worker `worker`'s copy in `state` and
  // returns at once; the answer comes on the receiver, from any thread.
  // None: this monitor takes no such sample, and the caller takes a sample
  // of the whole run instead.
  [[nodiscard]] virtual std::optional<wait::JobReceiver<SampleAnswer>> start_worker_sample(
      std::uint32_t /*worker*/, CopyState /*state*/, const std::shared_ptr<const wait::Clock>& /*clock*/) {
    return std::nullopt;
  }
  // Stops the monitor thread before the execution root is cleaned, waiting
  // at most `budget` for it to end: whether it was joined.
  [[nodiscard]] virtual bool stop(wait::Duration budget) = 0;
  // Measures the execution root alone (blocking; the loop runs it on a
  // cleanup thread before the root's cleanup): its owned bytes, or the
  // measurement's error text.
  [[nodiscard]] virtual std::expected<std::uint64_t, std::string> measure_execution_root() = 0;
  // The figures so far. The free space at the end is queried at the first
  // call only (a run reports it once); later calls reuse that answer.
  [[nodiscard]] virtual DiskFigures final_figures() = 0;
};

// What a backend close proves (core/end_machine.hpp).
using BackendClose = core::BackendClose;

// The end of a run outside the workspaces: closing the process backend, and
// cleaning the execution root and the delivery root. Blocking; each returns
// an error text to record among the finalization messages, or nothing.
class RunFinalizer {
 public:
  virtual ~RunFinalizer() = default;
  [[nodiscard]] virtual BackendClose close_backend() = 0;
};

// The budgeted removal of one run root, as it ended (core/run_report.hpp).
using core::RootCleanupOutcome;

// Removal of the run's two roots within a deadline, each on a thread of its
// own so that the loop only waits for the answer. An implementation keeps to
// `deadline` by itself: when the time runs out before the root is gone it
// answers deferred ("workspace.cleanup.deferred: managed-root cleanup budget
// expired"). The run entry plugs the managed-root cleanup in here.
class RootCleaner {
 public:
  virtual ~RootCleaner() = default;
  [[nodiscard]] virtual boost::asio::awaitable<RootCleanupOutcome> clean(core::DiskRoot root, wait::Instant deadline,
                                                                         StopCause cause) = 0;
};

// A deadline shared with the run entry that the loop only ever lowers: once
// a run stops, test processes and report writes that are still running keep
// to its shutdown deadline. Thread-safe.
class DeadlineCap {
 public:
  // `follow`, when given, is told every new (lower) instant: the run entry
  // hands it on to the report's own gate.
  explicit DeadlineCap(std::optional<wait::Instant> at = std::nullopt, std::function<void(wait::Instant)> follow = {})
      : at_(at), follow_(std::move(follow)) {}
  // Keeps the earlier of the held instant and `at`; an empty cap takes `at`.
  void lower(wait::Instant at) {
    {
      std::lock_guard lock(mutex_);
      if (at_ && *at_ <= at) {
        return;
      }
      at_ = at;
    }
    if (follow_) {
      follow_(at);
    }
  }
  [[nodiscard]] std::optional<wait::Instant> get() const {
    std::lock_guard lock(mutex_);
    return at_;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<wait::Instant> at_;
  std::function<void(wait::Instant)> follow_;
};

// The run's metrics (worker accounting, stage times), kept by the run shell.
// The loop only tells what happened to the effects and completions that
// concern them; every call is bookkeeping that must never fail the run or
// block. Called on the loop's task.
// What a stepped event was, as the run's stage timing needs it.
struct StepFacts {
  bool targets_resolved = false;
  bool preflight_completed = false;
  bool cleanup_finished = false;
  // The candidates an analysis completion reported (its spool's records).
  std::optional<std::uint64_t> discovered;
  // The worker whose effect the event completes; whether that leaves it
  // free (a reset, or a candidate read that may have found none).
  std::optional<std::uint32_t> worker;
  bool worker_free = false;
};

[[nodiscard]] StepFacts step_facts(const core::RunEvent& event);

class LoopMetrics {
 public:
  virtual ~LoopMetrics() = default;
  // One machine step moved the run from `before` to `after`.
  virtual void stepped(core::RunPhase before, core::RunPhase after, const StepFacts& facts) = 0;
  // The effects one machine step returned, in their order.
  virtual void effects_queued(const std::vector<core::RunEffect>& effects) = 0;
  // A queued effect that the machine retired before the loop reached it.
  virtual void effect_dropped(const core::RunEffect& effect) = 0;
  // A test process is being started.
  virtual void process_starting(const core::RunEffect& effect) = 0;
  // A test process's completion was taken: stepped, or dropped by a drain
  // (its effect retired or the run ending).
  virtual void process_finished(const core::RunEvent& event, bool stepped) = 0;
  // The loop begins to dispatch a queued effect (a disk sample may come
  // first, then its task starts or the loop awaits it).
  virtual void effect_dispatched(const core::RunEffect& /*effect*/) {}
  // The loop took a task's completion: the task ended at `finished`; a
  // blocking job began at `job_started`. A test checked by the sample its
  // task asked for needs no sample from the loop.
  virtual void task_completed(const core::RunEvent& /*event*/, std::optional<wait::Instant> /*job_started*/,
                              wait::Instant /*finished*/, bool /*sampled_by_task*/) {}
};

// What the loop leaves for the outer finalization of the run, shared so that
// it survives a loop that ends with a failure: the one record of the run's
// end (a loop that fails hands its budget on: the finalization gets no
// second grace).
using RunEndState = core::RunEnd;

}  // namespace zorbek::cli::run
