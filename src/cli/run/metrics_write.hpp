#pragma once
// The metrics step of the outer finalization: the metrics file is written on
// the blocking pool, and the finalization waits for it no longer than the
// shutdown budget. A job that starts after the deadline writes nothing; one
// still running at the deadline finishes in the background and its result
// is dropped.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "cli/run/metrics_file.hpp"
#include "cli/run/run_loop.hpp"
#include "cli/wait/clock.hpp"

namespace zorbek::cli::run {

struct MetricsWriteOutcome {
  PendingDiagnostics diagnostics;    // replaces the finalization's list
  std::optional<std::string> error;  // joined into the finalization's failure text
};

// What the job takes over.
struct MetricsWriteInput {
  MetricsDestination destination;
  PendingDiagnostics diagnostics;
  RunMetricsState state;
  std::optional<std::string> failure;  // the finalization's failure text so far
  std::uint64_t discovered = 0;
  std::uint64_t executed = 0;
};

// The job's diagnostics when it ran; the list as given plus "metrics.write"
// "blocking I/O task failed: ..." when it threw; the list as given and the
// shutdown-grace text (0 process tasks, 0 blocking I/O tasks) when it found
// the deadline passed, or (0, 1) when the deadline came first. `sys` must
// outlive the job (the program passes the process-wide `real_sys()`).
[[nodiscard]] boost::asio::awaitable<MetricsWriteOutcome> write_metrics_file(boost::asio::any_io_executor blocking,
                                                                             std::shared_ptr<wait::Clock> clock,
                                                                             MetricsWriteInput input,
                                                                             ShutdownBudget budget,
                                                                             platform::Sys& sys = platform::real_sys());

}  // namespace zorbek::cli::run
