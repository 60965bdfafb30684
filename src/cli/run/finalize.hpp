#pragma once
// The outer finalization's decisions: what finishing a run still owes once
// the run loop has returned. The loop may already have done some of it
// (closed the backend, proved the drains, taken a root in hand); the run's
// end record (`core::RunEnd`) says which, and its transitions keep any step
// from running twice. Every problem found here becomes a failure of the run
// result; none ends the finalization early.
//
// `finalize_run` is the hands through which the end's executor
// (end_executor.hpp) carries out the finalization's phases of
// `core::end_step`, each within the deadline its effect carries: the backend
// closed and the drains proven, the disk monitor joined, the report flushed,
// the final cleanup task (the run-wide group terminated, the worker copies
// removed), the two roots cleaned or deferred, the metrics file, the pending
// warnings and a failure as report events, a last flush. The steps that need
// no waiting are the functions below it.
//
// The report stays open for the finalization's own events: closing the
// report ends the document on the output stream (a JSON document is whole,
// run_finished stays the last JSON Lines record), while diagnostic events
// still go to the diagnostics stream after it.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "cli/process/process_runtime.hpp"
#include "cli/run/execution_state.hpp"
#include "cli/run/failure_text.hpp"
#include "cli/run/metrics_file.hpp"
#include "cli/run/run_context.hpp"
#include "cli/wait/clock.hpp"

namespace zorbek::cli::run {

// Used for every deferral the finalization makes, whatever the real reason.
inline constexpr std::string_view k_deferral_reason =
    "process/output drain, disk monitor join, or final disk measurement join was not proven";

// Fixes the shutdown budget when the loop left it unset: now + grace after a
// failed loop (cause Failure), otherwise the run deadline + grace (cause
// TotalTimeout); an overflowing sum is the base instant itself. A budget the
// loop set stays as it is. The delivery deadline, when present, is lowered
// to the budget's deadline. Returns the budget.
ShutdownBudget establish_shutdown_budget(ExecutionState& state, bool loop_failed, wait::Instant now);

using core::DrainProofs;

// Each drain completion the lifecycle refused, as a failure message.
void note_refused_drains(ExecutionState& state, const std::vector<core::DrainSettlement>& refusals);

// What the final cleanup can leave: two texts, and the grace it ran out of.
struct FinalCleanupTexts {
  std::optional<std::string> cleanup_error;
  std::optional<std::string> backend_error;
  std::optional<core::RunFailure> cleanup_timeout;
};

// Adds, in order: the monitor's failure when the join was not proven, the
// cleanup timeout, the failure messages then the context's failures (both
// lists end empty), then the backend close errors. A deferred one is a
// warning of a stopped run.
[[nodiscard]] RunResult collect_finalization_failures(RunResult result, ExecutionState& state,
                                                      const DrainProofs& proofs,
                                                      std::optional<core::RunFailure> cleanup_timeout,
                                                      std::vector<std::string>& context_failures,
                                                      const core::RunFailures& backend_close_errors);

// Defers the execution root when nobody took it in hand yet: requested, then
// finished as deferred. The root stays on disk.
[[nodiscard]] RunResult defer_execution_root(ExecutionState& state, RunResult result);

// Defers the delivery root (recording a failed report when the lifecycle has
// no report outcome). The run fails with the deferred-cleanup text even when
// the loop had already requested this root.
[[nodiscard]] RunResult defer_delivery_root(ExecutionState& state, RunResult result);

// Requests the cleanup of a ready root that nobody took in hand yet (for the
// delivery root, a missing report outcome is first recorded as failed).
// False when there is nothing to clean: the root was already taken in hand,
// or the lifecycle refused the request (its failure is added to `result`).
[[nodiscard]] bool request_root_cleanup(ExecutionState& state, core::DiskRoot root, RunResult& result);

// Records how a requested root's cleanup ended. A clean end completes the
// root (and, for the delivery root, adds each cleanup-ready failure); any
// other end adds its message and leaves the root requested.
[[nodiscard]] RunResult record_root_cleanup(ExecutionState& state, core::DiskRoot root,
                                            const core::RootCleanupOutcome& cleanup, RunResult result);

// The run's final result: its failures with the cleanup and backend errors
// after them; the exit code only when none of them is present.
[[nodiscard]] RunResult finalization_result(const RunResult& result, std::optional<std::string> cleanup_error,
                                            std::optional<std::string> backend_error);

// What the final cleanup task left: the workspace plan when it was given
// one, and its two texts.
struct FinalCleanupResult {
  std::optional<WorkspacePlan> plan;
  std::optional<std::string> cleanup_error;
  std::optional<std::string> backend_error;
};

// Blocking: terminates the run-wide group of a hard backend, then removes
// every active and pending worker copy of `plan` when given one.
[[nodiscard]] FinalCleanupResult final_cleanup_task(const process::ProcessRuntime& runtime,
                                                    std::optional<WorkspacePlan> plan);

// The metrics destination as the preflight left it: none asked for, the
// checked destination, the text of a destination that was refused, or one
// the run ended without checking.
using MetricsDestinationSlot = std::variant<std::monostate, MetricsDestination, std::string, MetricsUnchecked>;

// What the finalization works with besides the execution state.
struct FinalizeServices {
  std::shared_ptr<RunContext> context;
  process::ProcessRuntime runtime;
  std::shared_ptr<DiskMonitor> disk;   // none: the monitor join counts as proven
  std::shared_ptr<RootCleaner> roots;  // the budgeted removal of the two roots
  std::shared_ptr<wait::Clock> clock;
  boost::asio::any_io_executor blocking;
  MetricsDestinationSlot metrics_destination;
  // Optional. Lowers the report task's own deadline (its gate) with the
  // budget; `ExecutionState::delivery_deadline` is the run's record of it.
  std::function<void(wait::Instant)> lower_report_deadline;
};

// The outer finalization of a run whose loop returned `loop_result`. Never
// fails otherwise: every problem is a failure of the result, a report
// event, or both. The state's metrics and pending diagnostics are consumed.
[[nodiscard]] boost::asio::awaitable<RunResult> finalize_run(RunResult loop_result, ExecutionState& state,
                                                             FinalizeServices services);

}  // namespace zorbek::cli::run
