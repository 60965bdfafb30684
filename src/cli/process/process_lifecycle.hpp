#pragma once
// Running one test process under the run's limits, from the request to its
// classified end.
//
// The lifecycle of a process runs in a task of its own, so a caller that
// stops waiting does not cut it short: the process is still ended at its
// deadline or by its cancellation, its group is still emptied and removed,
// its output is still drained and the runtime's live counters still return
// to their earlier values. Every release of a process tree or an output
// capture without proof that it is gone sets the runtime's matching
// `unproven_*` flag.
//
// The steps, in order: the cancellation check; the command (argv must be
// Unix arguments); the output directory; the process group of the backend;
// the clock (the deadline counts from just before the spawn); under the gates
// of `spawn_cancel` then `cancel`: the held spawn, which waits for nothing
// the child does; the child's word that it runs in its group; the attach to
// the group; the release to exec and the exec's answer; the two pipe
// readers feeding the spool; the wait for the first of cancellation,
// deadline and exit (in that order of priority); the end of the tree; the
// release of the group; the drain of the output within one second.
//
// Every wait on the way is bounded. The child's two answers are waited for
// on the event loop against the cancellation and the deadline, which end a
// child still on its way to its program as Cancelled or Timeout: no thread
// waits for what the child (a freezer, an exec the kernel holds) does.
// Each wait for the root's exit after a kill is bounded by 1 second, the
// check that a tree is empty by 250 ms (polled every 10 ms), the output
// drain by 1 second (`ProcessTimings`). Only the calls on the backend
// itself have no bound of their own.

#include <chrono>
#include <expected>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "cli/process/process_counts.hpp"
#include "cli/process/process_request.hpp"
#include "cli/process/process_runtime.hpp"
#include "core/run_effects.hpp"
#include "core/run_error.hpp"

namespace zorbek::cli::process {

// Runs the test process of `request` under `runtime` on the current
// executor and yields how it ended, or the coded failure of the first step
// that failed (cleanup failures appended to it). A lifecycle task that ends
// without a result gives "process.lifecycle.join".
[[nodiscard]] boost::asio::awaitable<std::expected<core::ProcessOutcome, core::EffectFailed>> run_test_process(
    ProcessRuntime runtime, TestProcessRequest request);

}  // namespace zorbek::cli::process
