#pragma once
// The outer finalization's decisions: what finishing a run still owes once
// the run loop has returned. The loop may already have done some of it
// (closed the backend, proved the drains, taken a root in hand); the flags of
// `ExecutionState` say which, so that no step runs twice. Every problem found
// here becomes a text of the run result; none ends the finalization early.
//
// These are the steps that need no waiting: the budget, the lifecycle
// records, the cleanup permission, the order of the failure texts, the root
// deferrals and the final result. The caller does the bounded waits between
// them (backend close, monitor stop, report flush, final cleanup task).

#include <optional>
#include <string>
#include <vector>

#include "cli/main/clock.hpp"
#include "cli/run/execution_state.hpp"
#include "cli/run/failure_text.hpp"

namespace zorbek::cli::run {

// Used for every deferral the finalization makes, whatever the real reason.
inline constexpr std::string_view k_deferral_reason =
    "process/output drain, disk monitor join, or final disk measurement join was not proven";

// Fixes the shutdown budget when the loop left it unset: now + grace after a
// failed loop (cause Failure), otherwise the run deadline + grace (cause
// TotalTimeout); an overflowing sum is the base instant itself. A budget the
// loop set stays as it is. The delivery deadline, when present, is lowered
// to the budget's deadline. Returns the budget.
ShutdownBudget establish_shutdown_budget(ExecutionState& state, bool loop_failed, main::Instant now);

// What the backend close and the monitor stop proved.
struct DrainProofs {
  bool process_drain = false;
  bool output_drain = false;
  bool monitor_join = false;
};

// Records each completion the lifecycle still lacks (process drain, output
// drain, monitor join, in that order), as proven or failed; a rejected
// record pushes its text onto the failure messages.
void record_drain_completions(ExecutionState& state, const DrainProofs& proofs);

// Roots may be cleaned only with valid proofs, all three drains proven here
// and all three recorded as proven in the lifecycle.
[[nodiscard]] bool final_cleanup_allowed(const ExecutionState& state, const DrainProofs& proofs);

// The three texts the final cleanup can leave.
struct FinalCleanupTexts {
  std::optional<std::string> cleanup_error;
  std::optional<std::string> backend_error;
  std::optional<std::string> cleanup_timeout;
};

// The execution root may go only when cleanup was allowed, the workspace
// ownership came back and the final cleanup neither failed nor ran out of
// time (a backend error does not matter).
[[nodiscard]] bool execution_cleanup_ready(bool cleanup_allowed, bool ownership_back, const FinalCleanupTexts& texts);

// Adds, in order: the monitor text when the join was not proven, the cleanup
// timeout, the failure messages then the context's failures (both lists end
// empty), then the backend close errors.
[[nodiscard]] RunResult collect_finalization_failures(RunResult result, ExecutionState& state,
                                                      const DrainProofs& proofs,
                                                      std::optional<std::string> cleanup_timeout,
                                                      std::vector<std::string>& context_failures,
                                                      const std::vector<std::string>& backend_close_errors);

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
// or the lifecycle refused the request (its text is added to `result`).
[[nodiscard]] bool request_root_cleanup(ExecutionState& state, core::DiskRoot root, RunResult& result);

// Records how a requested root's cleanup ended. A clean end completes the
// root (and, for the delivery root, adds each cleanup-ready failure); any
// other end adds its message and leaves the root requested.
[[nodiscard]] RunResult record_root_cleanup(ExecutionState& state, core::DiskRoot root,
                                            const RootCleanupResult& cleanup, RunResult result);

// The run's final result: its failure text joined with the cleanup and
// backend errors; the exit code only when none of them is present.
[[nodiscard]] RunResult finalization_result(const RunResult& result, std::optional<std::string> cleanup_error,
                                            std::optional<std::string> backend_error);

}  // namespace zorbek::cli::run
