#include "cli/run/process_executor.hpp"

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "cli/process/output_spool.hpp"
#include "cli/process/process_lifecycle.hpp"
#include "cli/run/worker_environment.hpp"
#include "util/fatal.hpp"

namespace zorbek::cli::run {
namespace {

struct ProcessEffect {
  core::EffectId id;
  core::ProcessRequest request;
  bool baseline = false;
};

ProcessEffect process_effect(core::RunEffect effect) {
  if (auto* baseline = std::get_if<core::RunBaseline>(&effect)) {
    return ProcessEffect{baseline->id, std::move(baseline->request), true};
  }
  if (auto* mutant = std::get_if<core::RunMutant>(&effect)) {
    return ProcessEffect{mutant->id, std::move(mutant->request), false};
  }
  util::fatal_internal("an effect that runs no test process reached the process executor");
}

// What a test is kept from: the managed root that holds the run root (with
// the user's other runs), or the plain directory the copies are made in.
std::string covered_directory(const workspace::WorkspaceParent& parent) {
  if (!parent.run_root) {
    return parent.path;
  }
  const std::string_view path = parent.path;
  const std::size_t last = path.find_last_of('/');
  return last == std::string_view::npos || last == 0 ? parent.path : std::string(path.substr(0, last));
}

// The environment's view of the plan, copied under the context's lock: the
// roots of the active worker copies, nothing else of them.
std::optional<WorkerEnvironmentPlan> environment_plan(RunContext& context) {
  const std::lock_guard lock(context.mutex);
  if (!context.workspace.holds()) {
    return std::nullopt;
  }
  const WorkspacePlan& plan = context.workspace.plan();
  auto roots = std::make_shared<std::map<std::uint32_t, std::string>>();
  for (const auto& [worker, copy] : plan.active) {
    roots->emplace(worker, copy.capability().root_path);
  }
  return WorkerEnvironmentPlan{plan.project_root, plan.source_roots, plan.import_roots,
                               [roots](std::uint32_t worker) -> std::optional<std::string> {
                                 auto found = roots->find(worker);
                                 return found == roots->end() ? std::nullopt
                                                              : std::optional<std::string>(found->second);
                               },
                               covered_directory(plan.workspace_parent)};
}

// A capture that ended on its own leaves a finished file; one cut off at its
// deadline may still be writing, and its file stays for the root cleanup.
void remember_finished_spool(RunContext& context, std::string_view output_dir, const core::ProcessOutcome& outcome) {
  if (!outcome.worker || !outcome.output || outcome.output_close_timed_out) {
    return;
  }
  auto path = process::spool_path_for_token(outcome.id, output_dir, outcome.output->token);
  if (!path) {
    return;
  }
  const std::lock_guard lock(context.mutex);
  context.finished_spools.insert_or_assign(*outcome.worker, std::move(*path));
}

}  // namespace

boost::asio::awaitable<core::RunEvent> RunProcessExecutor::run(core::RunEffect effect, wait::CancelSignal run_cancel,
                                                               wait::CancelSignal spawn_cancel) {
  ProcessEffect process = process_effect(std::move(effect));
  std::optional<WorkerEnvironmentPlan> plan = environment_plan(*context_);
  auto request = shell_worker_environment(plan ? &*plan : nullptr, process.id, std::move(process.request),
                                          std::move(run_cancel), std::move(spawn_cancel));
  if (!request) {
    co_return core::RunEvent(std::move(request.error()));
  }
  // Named, never a temporary inside co_await: GCC 12 destroys those twice.
  auto running = process::run_test_process(runtime_, std::move(*request));
  std::expected<core::ProcessOutcome, core::EffectFailed> outcome = co_await std::move(running);
  if (!outcome) {
    co_return core::RunEvent(std::move(outcome.error()));
  }
  if (outcome->worker) {
    const std::lock_guard lock(context_->mutex);
    context_->released_copies.insert_or_assign(*outcome->worker, outcome->copy_released);
  }
  if (process.baseline) {
    // A failed baseline's output is read back into the report: it stays.
    co_return core::RunEvent(core::BaselineFinished{std::move(*outcome)});
  }
  remember_finished_spool(*context_, runtime_.output_dir, *outcome);
  co_return core::RunEvent(core::MutantFinished{std::move(*outcome)});
}

}  // namespace zorbek::cli::run
