#pragma once
// Closing the run's process backend at the end of a run, within what is left
// of the shutdown budget, once every test process has released its tree and
// its output capture.

#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "cli/process/process_runtime.hpp"
#include "cli/wait/clock.hpp"
#include "core/run_failure.hpp"

namespace zorbek::cli::process {

inline constexpr std::chrono::milliseconds k_close_poll{10};

struct BackendCloseOutcome {
  core::RunFailures messages;         // at most one: the close's failure
  bool process_drain_proven = false;  // every tree released, none without proof it was empty
  bool output_drain_proven = false;   // every capture released, none without proof it was drained
  bool operator==(const BackendCloseOutcome&) const = default;
};

// Waits (polling every 10 ms) until no tree and no capture is live, then
// reads the two proofs and kills and removes everything left of the run's
// groups on the blocking pool, all within `budget`. When the budget runs out
// while something is still live it returns at once, closes nothing and
// proves nothing; a close that outlasts the budget goes on by itself and is
// reported as "process.resource.close: process resource close exceeded
// shutdown budget", a failure of the deferred kind (the teardown at exit
// takes the group). Never fails otherwise: failures are messages.
[[nodiscard]] boost::asio::awaitable<BackendCloseOutcome> close_resource_backend(ProcessRuntime runtime,
                                                                                 wait::Duration budget);

}  // namespace zorbek::cli::process
