#pragma once
// The record one execution owns from its first effect to its exit code. The
// run loop and the outer finalization both read and update it in place; only
// the metrics state and the pending diagnostics are handed on by value, to
// the finalization.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli/run/executors.hpp"
#include "cli/run/run_loop.hpp"
#include "cli/run/run_metrics.hpp"
#include "cli/wait/clock.hpp"
#include "core/disk.hpp"
#include "core/run_failure.hpp"

namespace zorbek::cli::run {

// 0 not attempted, 1 requested, 2 completed; a root's state only grows.
inline constexpr std::uint8_t k_cleanup_not_attempted = 0;
inline constexpr std::uint8_t k_cleanup_requested = 1;
inline constexpr std::uint8_t k_cleanup_completed = 2;

struct ExecutionState {
  // Now plus the configured total timeout.
  wait::Instant run_deadline;
  wait::Duration shutdown_grace = k_shutdown_grace;
  // Set once: by the first stop, or by the finalization when still empty.
  std::optional<ShutdownBudget> budget;
  // Present only when report delivery runs through the report task; it is
  // only ever lowered.
  std::shared_ptr<DeadlineCap> delivery_deadline;
  std::size_t completion_capacity = 2;
  std::string run_id;
  // The machine's run ID after the loop's last step (a resumed session's
  // first run): the one the report was written under.
  std::string current_run_id;
  core::DiskLifecycle lifecycle;
  // Set when the loop started the disk monitor.
  std::shared_ptr<DiskMonitor> disk_monitor;
  MetricsSlot metrics;
  PendingDiagnostics pending_diagnostics;
  // Failures met while stopping, in the order met.
  core::RunFailures failure_messages;
  std::uint64_t discovered = 0;
  std::uint64_t executed = 0;
  bool metrics_enabled = false;
  // The loop closed the process backend and proved the drains itself.
  bool drains_proven = false;
  // Cleared on the loop's failure paths; while clear, no root is cleaned.
  bool proofs_valid = true;
  // The run was stopped (total timeout, Ctrl+C) and its loop completed: a
  // cleanup or a measurement that cannot finish is left for the janitor and
  // becomes a warning, never the run's failure.
  bool deferrals_warn = false;
  // Work in flight outlived the grace: start the final cleanup unattended.
  bool detach_final_cleanup = false;
  // A report write failed: the run's failure line names it, and the
  // finalization adds no report event of its own about the same failure.
  bool report_failed = false;
  std::uint8_t execution_cleanup_state = k_cleanup_not_attempted;
  std::uint8_t delivery_cleanup_state = k_cleanup_not_attempted;
};

}  // namespace zorbek::cli::run
