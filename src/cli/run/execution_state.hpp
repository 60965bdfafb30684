#pragma once
// The record one execution owns from the loop's return to its exit code: the
// end the loop handed over (`end`, moved in whole) and what the finalization
// needs besides. The finalization reads and updates it in place.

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
#include "core/end_machine.hpp"
#include "core/run_failure.hpp"

namespace zorbek::cli::run {

struct ExecutionState {
  // Now plus the configured total timeout.
  wait::Instant run_deadline;
  wait::Duration shutdown_grace = k_shutdown_grace;
  // The run's end as the loop left it: its budget (set once, by the first
  // stop or by the finalization when still empty), the disk lifecycle, the
  // roots' cleanup states, the proofs and the machine's last run ID.
  core::RunEnd end = core::run_end_new();
  // Present only when report delivery runs through the report task; it is
  // only ever lowered.
  std::shared_ptr<DeadlineCap> delivery_deadline;
  std::size_t completion_capacity = 2;
  std::string run_id;  // the one drawn for this execution
  // Set when the loop started the disk monitor.
  std::shared_ptr<DiskMonitor> disk_monitor;
  MetricsSlot metrics;
  PendingDiagnostics pending_diagnostics;
  // Failures met while stopping, in the order met.
  core::RunFailures failure_messages;
  std::uint64_t discovered = 0;
  std::uint64_t executed = 0;
  bool metrics_enabled = false;
  // The notice that the metrics file was not written ("code: message"),
  // while the report has not carried it: the run then ends with it on
  // standard error, so that a run given a metrics path always says where
  // its metrics went.
  std::optional<std::string> metrics_notice;
};

// The run ID the report was written under: the machine's after the loop's
// last step (a resumed session's first run), else the one drawn.
[[nodiscard]] inline const std::string& report_run_id(const ExecutionState& state) {
  return state.end.run_id.empty() ? state.run_id : state.end.run_id;
}

}  // namespace zorbek::cli::run
