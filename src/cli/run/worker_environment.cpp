/*
 * Completes a core process request for one worker copy: it finds the copy's root, builds the
 * child's variables from a fresh reading of this process's environment, adds the run's and the
 * mutant's ids, and moves the lot into the request that process execution takes. A failure returns
 * the effect's error before the request is changed.
 */
#include "cli/run/worker_environment.hpp"

#include "cli/run/pythonpath.hpp"
#include "cli/workspace/workspace_error.hpp"
#include "util/fatal.hpp"

namespace zorbek::cli::run {

std::expected<process::TestProcessRequest, core::EffectFailed> shell_worker_environment(
    const WorkerEnvironmentPlan* plan, core::EffectId effect_id, core::ProcessRequest request,
    wait::CancelSignal cancel, std::optional<wait::CancelSignal> spawn_cancel) {
  if (!request.worker) {
    return std::unexpected(
        core::effect_failed_other(effect_id, "shell.worker.missing", "process has no workspace worker"));
  }
  EnvironmentVariables inherited = current_process_environment();
  if (plan == nullptr) {
    util::fatal_internal("workspace ownership is available during process dispatch");
  }
  const auto environment_failure = [effect_id](const workspace::WorkspaceError& error) {
    return std::unexpected(core::effect_failed_other_owned(effect_id, "shell.worker.environment",
                                                           workspace::workspace_error_message(error)));
  };
  // An unset lookup function counts the same as a worker that is not active.
  const std::optional<std::string> worker_root = plan->worker_root ? plan->worker_root(*request.worker) : std::nullopt;
  if (!worker_root) {
    return environment_failure(workspace::WorkspaceError{workspace::WorkspaceError::WorkerMissing{*request.worker}});
  }
  auto variables =
      build_pythonpath_environment(plan->project_root, *worker_root, plan->import_roots, plan->source_roots, inherited);
  if (!variables) {
    return environment_failure(variables.error());
  }
  // An empty run id is passed on as none, so that it is not taken for a real one.
  const std::optional<std::string_view> run_id =
      request.run_id.empty() ? std::nullopt : std::optional<std::string_view>(request.run_id);
  const std::optional<std::string_view> mutant_id =
      request.mutant ? std::optional<std::string_view>(*request.mutant) : std::nullopt;
  build_test_environment(*variables, *worker_root, run_id, mutant_id);

  // Set before the request is moved into the result, so that the request and its environment name
  // the same root.
  request.root = *worker_root;
  return process::TestProcessRequest{
      effect_id,
      std::move(request),
      process::TestEnvironment{*worker_root, std::move(*variables), plan->covered_directory},
      std::move(cancel),
      std::move(spawn_cancel),
  };
}

}  // namespace zorbek::cli::run
