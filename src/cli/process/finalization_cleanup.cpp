/*
 * Runs the two blocking cleanup steps in order, termination first and worker copy removal second,
 * and records each step's failure text separately, so that one failing termination leaves the
 * removal and its result unaffected.
 */
#include "cli/process/finalization_cleanup.hpp"

#include <exception>

namespace zorbek::cli::process {

FinalizationCleanupOutcome finalization_cleanup_task(const ProcessRuntime& runtime,
                                                     const WorkerRemoval& remove_workers) {
  FinalizationCleanupOutcome outcome;
  if (runtime.backend && platform::job_mechanism_is_hard(runtime.backend->mechanism())) {
    try {
      if (auto terminated = runtime.backend->terminate(); !terminated) {
        outcome.backend_error = platform::resource_error_text(terminated.error());
      }
    } catch (const std::exception& e) {
      // The removal still runs: a throwing backend must not keep the copies.
      outcome.backend_error = std::string("run-wide group termination failed: ") + e.what();
    }
  }
  // Calling an empty `std::function` would throw, hence the test.
  if (remove_workers) {
    outcome.cleanup_error = remove_workers();
  }
  return outcome;
}

}  // namespace zorbek::cli::process
