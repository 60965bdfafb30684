#pragma once
// Turns the core's request for a test process into a runnable request: the
// worker copy it names becomes its working directory, and its environment
// is built whole (pythonpath.hpp), so process execution starts the child
// with exactly these variables.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "cli/process/process_request.hpp"
#include "cli/wait/cancel_signal.hpp"
#include "core/run_effects.hpp"
#include "core/run_error.hpp"

namespace zorbek::cli::run {

// What the environment needs of the run's workspace plan. The run wires it
// from the `WorkspacePlan` its ownership slot holds while the loop owns it:
// the project root, the source roots as selected (absolute, or relative to
// the project root), the import roots (root-relative, "." the root itself),
// and the root of an active worker copy, nothing when that worker is not
// active.
struct WorkerEnvironmentPlan {
  std::string project_root;
  std::vector<std::string> source_roots;
  std::vector<std::string> import_roots;
  std::function<std::optional<std::string>(std::uint32_t worker)> worker_root;
  // The directory the test's own copy is all that can be reached of, where
  // namespaces are in force (`process::TestEnvironment`); empty for none.
  std::string covered_directory;
};

// The request with its worker root and environment, under `cancel` and, for
// the run loop, the run-level `spawn_cancel`. Fails the effect with
// "shell.worker.missing" when the request names no worker, and with
// "shell.worker.environment" when the worker is not active or the import
// path cannot be written. The environment is read afresh on every call.
// An absent plan (the ownership slot is empty) is a fatal internal error.
[[nodiscard]] std::expected<process::TestProcessRequest, core::EffectFailed> shell_worker_environment(
    const WorkerEnvironmentPlan* plan, core::EffectId effect_id, core::ProcessRequest request,
    wait::CancelSignal cancel, std::optional<wait::CancelSignal> spawn_cancel);

}  // namespace zorbek::cli::run
