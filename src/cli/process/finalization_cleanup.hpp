#pragma once
// The last cleanup of a run, on a blocking-pool thread: the run-wide group is
// terminated (a hard backend only; the portable one has no run-wide group),
// then the worker copies that the finalization handed over are removed. A
// failed step never stops the next. The finalization either waits for the
// answer within its budget, or starts the task unattended and ignores it.
//
// The termination is the backend's own: a run-wide group that the backend
// close already terminated is not terminated again, and a close running at
// the same time serialises with it on the backend's lock.

#include <functional>
#include <optional>
#include <string>

#include "cli/process/process_runtime.hpp"

namespace zorbek::cli::process {

struct FinalizationCleanupOutcome {
  std::optional<std::string> backend_error;  // the termination's resource error text
  std::optional<std::string> cleanup_error;  // the removal's first failure text
  bool operator==(const FinalizationCleanupOutcome&) const = default;
};

// Removes every worker copy handed over; the first failure's text, or none.
using WorkerRemoval = std::function<std::optional<std::string>()>;

// Blocking. `remove_workers` is empty when the finalization kept the worker
// copies (they stay on disk for a later janitor).
[[nodiscard]] FinalizationCleanupOutcome finalization_cleanup_task(const ProcessRuntime& runtime,
                                                                   const WorkerRemoval& remove_workers);

}  // namespace zorbek::cli::process
