#pragma once
// The per-run record every test process receives: where output spools go,
// the run's containment backend, and the shared counters and flags through
// which the end of the run learns whether every process tree and every output
// capture was released with proof. Copies share the backend and the cells.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "cli/process/process_counts.hpp"
#include "cli/wait/clock.hpp"
#include "core/run_report.hpp"
#include "platform/job/job.hpp"
#include "platform/spawn/spawn.hpp"

namespace zorbek::cli::process {

// The fixed bounds of ending a test process. Only tests change them: a
// loaded machine must not turn a slow but sound drain into a failure.
struct ProcessTimings {
  std::chrono::nanoseconds root_exit_wait = std::chrono::seconds(1);            // each wait for a killed root
  std::chrono::nanoseconds quiescence_budget = std::chrono::milliseconds(250);  // the check that a tree is empty
  std::chrono::nanoseconds output_close_timeout = std::chrono::seconds(1);      // the whole output drain
  // A stopped test's init ending it itself: its own budget for the test's
  // processes to go (90 ms), and the release of the copy and its record.
  std::chrono::nanoseconds init_end_wait = std::chrono::milliseconds(100);
};

// The run's backend: a cgroup run-wide group, or the portable registry.
using ResourceBackend = std::shared_ptr<platform::RunJob>;

struct ProcessRuntime {
  std::string output_dir;  // the run's "process" directory
  ResourceBackend backend;
  std::shared_ptr<std::atomic<std::uint64_t>> live_supervised_trees;
  std::shared_ptr<std::atomic<std::uint64_t>> live_output_captures;
  std::shared_ptr<std::atomic<bool>> unproven_tree;    // a tree released without proof it was empty
  std::shared_ptr<std::atomic<bool>> unproven_output;  // a capture released without proof it was drained
  // How test processes are started (the system's spawner; tests inject faults).
  std::shared_ptr<platform::ProcessSpawner> spawner;
  // The deadlines' clock; empty: the steady clock, armed on the executor of
  // each process's lifecycle.
  std::shared_ptr<wait::Clock> clock;
  // Where the calls on the backend and the file work of test processes run;
  // empty: the reserved pool below.
  boost::asio::any_io_executor blocking;
  ProcessTimings timings;
  // The one timer of the process counts of the run's running trees; empty:
  // one of each process's own.
  std::shared_ptr<ProcessCounts> counts;
};

// A pool of threads kept for process and resource operations alone (at
// least 4, one per hardware thread), so that a long analysis or a slow
// database write on the general blocking pool never delays the end of a
// process tree. Made on first use and never torn down: a release still
// running when the program ends is cut short by its exit, never joined.
// When the process may start fewer threads, the pool has those that started;
// when it may start none, the call throws std::system_error (the process
// task that asked fails, a backend close runs on the thread that asked) and
// a later call tries again.
[[nodiscard]] boost::asio::any_io_executor reserved_process_executor();

// Both counters at 0, both flags clear.
ProcessRuntime process_runtime_new(ResourceBackend backend, std::string output_dir);

// Mode hard for a cgroup backend, best_effort for the portable one; the
// mechanism is the backend's name ("linux_cgroup_v2", "linux_cgroup_v1",
// "portable"); the containment "pid_namespace" where each test runs in
// namespaces of its own, else none (the record as it was before there was a
// choice: the run ends its tests' processes, and when it is killed its
// sentinel does); and with it the view "own_copy" (a test reaches nothing of
// the workspaces but its own copy), else none.
core::ResourceControl resource_control_for_backend(const ProcessRuntime& runtime);

}  // namespace zorbek::cli::process
