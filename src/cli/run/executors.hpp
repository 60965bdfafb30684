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
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "cli/main/cancel_signal.hpp"
#include "cli/main/subscription.hpp"
#include "core/run_effects.hpp"

namespace zorbek::cli::run {

// Test processes (`RunBaseline`, `RunMutant`). `run` is started as a task on
// the runtime and completes with `BaselineFinished`, `MutantFinished` or an
// `EffectFailed`; `run_cancel` is the loop's signal (cancelled on every stop:
// the process ends as Cancelled), `spawn_cancel` the command's interrupt,
// which may only prevent the spawn (check it under its gate).
class ProcessExecutor {
 public:
  virtual ~ProcessExecutor() = default;
  [[nodiscard]] virtual boost::asio::awaitable<core::RunEvent> run(core::RunEffect effect,
                                                                   main::CancelSignal run_cancel,
                                                                   main::CancelSignal spawn_cancel) = 0;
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
// loop awaits each itself. Started as a task that runs to its end even when
// the loop stops waiting for it.
class EffectDispatcher {
 public:
  virtual ~EffectDispatcher() = default;
  [[nodiscard]] virtual boost::asio::awaitable<core::RunEvent> dispatch(core::RunEffect effect,
                                                                        main::CancelSignal run_cancel) = 0;
};

// The disk guard. The monitor publishes a stop report once (from its own
// thread) into `published`; `sample` takes a fresh measurement (blocking)
// and returns a stop report when a limit was crossed, or the measurement's
// error text.
class DiskStopLatch {
 public:
  // Keeps the first report; later ones are dropped.
  void publish(core::DiskStopReport report) {
    {
      std::lock_guard lock(mutex_);
      if (report_) {
        return;
      }
      report_ = std::move(report);
    }
    notifier_.notify_all();
  }
  [[nodiscard]] std::optional<core::DiskStopReport> report() const {
    std::lock_guard lock(mutex_);
    return report_;
  }
  [[nodiscard]] main::Subscription subscribe_wakeup(std::function<void()> wake) const {
    return notifier_.subscribe(std::move(wake));
  }

 private:
  mutable std::mutex mutex_;
  std::optional<core::DiskStopReport> report_;
  main::Notifier notifier_;
};

class DiskMonitor {
 public:
  virtual ~DiskMonitor() = default;
  [[nodiscard]] virtual DiskStopLatch& published() = 0;
  [[nodiscard]] virtual std::expected<std::optional<core::DiskStopReport>, std::string> sample() = 0;
  // Stops the monitor thread before the execution root is cleaned.
  virtual void stop() = 0;
};

// What a backend close proves: every process tree and every output capture
// of the run was released with proof. `message` is a failure to report.
struct BackendClose {
  std::optional<std::string> message;
  bool trees_proven = false;
  bool output_proven = false;
};

// The end of a run outside the workspaces: closing the process backend, and
// cleaning the execution root and the delivery root. Blocking; each returns
// an error text to record among the finalization messages, or nothing.
class RunFinalizer {
 public:
  virtual ~RunFinalizer() = default;
  [[nodiscard]] virtual BackendClose close_backend() = 0;
  [[nodiscard]] virtual std::optional<std::string> clean_execution_root() = 0;
  [[nodiscard]] virtual std::optional<std::string> clean_delivery_root() = 0;
};

}  // namespace zorbek::cli::run
