#include "cli/commands/run.hpp"

#include <chrono>
#include <memory>
#include <set>
#include <utility>
#include <variant>
#include <vector>

#include "cli/analysis/hierarchy_inputs.hpp"
#include "cli/args/cli_command.hpp"
#include "cli/commands/output.hpp"
#include "cli/entry/interrupt.hpp"
#include "cli/log/log.hpp"
#include "cli/plan/pipeline.hpp"
#include "cli/run/execute.hpp"
#include "cli/run/metrics_file.hpp"
#include "cli/run/run_prepare.hpp"
#include "cli/session/run_adapter.hpp"
#include "cli/target/git/runner.hpp"
#include "cli/target/resolve_targets.hpp"
#include "cli/wait/blocking_job.hpp"
#include "cli/wait/select.hpp"

namespace zorbek::cli::commands {

namespace {

run::ExecutionServices execution_services(entry::RuntimeHandle runtime, wait::CancelSignal interrupt,
                                          std::vector<std::string> protected_paths) {
  auto warnings = skipped_input_warnings();
  // Ctrl+C ends a Git query at once, also before the run's own stop exists.
  target::git::GitContext git{
      std::make_shared<target::git::SystemGitLauncher>(warnings),
      {.stop = [interrupt](std::function<void()> on_stop) { return interrupt.subscribe(std::move(on_stop)); }}};
  return run::ExecutionServices{
      .runtime = runtime,
      .interrupt = std::move(interrupt),
      .clock = std::make_shared<wait::SteadyClock>(runtime.executor()),
      .resolve_targets =
          [git = std::move(git), warnings = std::move(warnings)](const target::TargetResolutionRequest& wanted) {
            return target::resolve_targets_for_run(git, wanted, warnings);
          },
      .tool_version = ZORBEK_VERSION,
      .protected_paths = std::move(protected_paths),
      .session_opener = &session::open_run_session_store,
      .session_paths = &session::check_run_session_path,
  };
}

// The options of a real run's preparation, which creates no root once the
// command is interrupted.
run::PrepareOptions prepare_options(const wait::CancelSignal& interrupt) {
  run::PrepareOptions options = run::default_prepare_options();
  options.interrupt = interrupt;
  return options;
}

// A run that ends before it executes, failed or interrupted: its one line,
// and 2, or 130 once Ctrl+C was pressed.
boost::asio::awaitable<int> end_early(entry::RuntimeHandle runtime, wait::CancelSignal interrupt, std::string text,
                                      std::optional<std::string> metrics) {
  const bool interrupted = interrupt.is_cancelled();
  auto failing = report_command_failure(runtime, std::move(text), metrics);
  const int code = co_await std::move(failing);
  co_return interrupted ? entry::k_interrupted_exit_code : code;
}

}  // namespace

boost::asio::awaitable<int> report_command_failure(entry::RuntimeHandle runtime, std::string text,
                                                   const std::optional<std::string>& metrics) {
  // A run that fails before its report exists still says that its metrics
  // are missing.
  std::string lines = text + "\n";
  if (const auto notice = run::metrics_missing_line(metrics, text)) {
    lines += *notice + "\n";
  }
  // The print waits on the blocking pool, never on the runtime's threads.
  auto printing = runtime.spawn_blocking([lines = std::move(lines)] {
    write_standard_error(lines);
    return true;
  });
  (void)co_await std::move(printing);
  co_return 2;
}

boost::asio::awaitable<int> run_command(core::RunRequest request) {
  // A press is the run's from here on, before anything of it exists: until
  // the execution watches it, each step looks at it before the next.
  const wait::CancelSignal interrupt = entry::process_interrupts().watch();
  const entry::RuntimeHandle runtime = entry::async_runtime();
  auto config = args::normalize_run_args(std::move(request));
  if (!config) {
    const args::CliErrorOutput output = args::cli_error_output(config.error());
    write_standard_error(output.text);
    co_return interrupt.is_cancelled() ? entry::k_interrupted_exit_code : output.exit_code;
  }
  const std::optional<std::string> metrics = config->output.metrics;
  if (interrupt.is_cancelled()) {
    auto ending = end_early(runtime, interrupt, std::string(run::k_interrupted_before_start), metrics);
    co_return co_await std::move(ending);
  }
  log::live_progress_stage("preparing run");
  // Every awaited operation is a named object: GCC 12 destroys temporaries
  // inside a co_await expression twice.
  auto fill = [c = std::move(*config)]() mutable {
    return plan::fill_fingerprint_env(std::move(c), analysis::exception_hierarchy_input_paths);
  };
  auto filling = runtime.spawn_blocking(std::move(fill));
  auto filled = co_await std::move(filling);
  if (!filled || interrupt.is_cancelled()) {
    auto ending = end_early(runtime, interrupt,
                            filled ? std::string(run::k_interrupted_before_start) : std::move(filled.error()), metrics);
    co_return co_await std::move(ending);
  }
  auto preparing = run::await_run_preparation(runtime, *filled, prepare_options(interrupt));
  auto prepared = co_await std::move(preparing);
  if (!prepared) {
    auto ending = end_early(runtime, interrupt, std::move(prepared.error()), metrics);
    co_return co_await std::move(ending);
  }
  // A press during the preparation stops the execution at its start: the
  // roots are removed and the report says so.
  auto executing = run::execute_run(std::move(*prepared), execution_services(runtime, interrupt, {}));
  auto executed = co_await std::move(executing);
  co_return executed ? static_cast<int>(*executed) : 2;
}

boost::asio::awaitable<std::expected<int, std::string>> run_selected_candidates(SelectedRun selected,
                                                                                entry::RuntimeHandle runtime) {
  // From here on a press stops the run, as in `run`.
  const wait::CancelSignal interrupt = entry::process_interrupts().watch();
  auto preparing = run::await_run_preparation(runtime, selected.config, prepare_options(interrupt));
  auto prepared = co_await std::move(preparing);
  if (!prepared && interrupt.is_cancelled()) {
    auto ending = end_early(runtime, interrupt, std::move(prepared.error()), selected.config.output.metrics);
    co_return co_await std::move(ending);
  }
  if (!prepared) {
    co_return std::unexpected(std::move(prepared.error()));
  }
  std::vector<std::string> protected_paths(selected.protected_fingerprint_paths.begin(),
                                           selected.protected_fingerprint_paths.end());
  protected_paths.insert(protected_paths.end(), selected.plan_paths.begin(), selected.plan_paths.end());
  run::ExecutionSelection selection;
  if (auto* set = std::get_if<std::set<std::string>>(&selected.ids)) {
    selection.value = run::ExecutionSelection::Prepared{{set->begin(), set->end()}, std::move(selected.selection)};
  } else {
    selection.value = run::ExecutionSelection::Explicit{std::move(selected.selection),
                                                        std::get<std::vector<std::string>>(selected.ids)};
  }
  auto executing = run::execute_run(
      std::move(*prepared), execution_services(runtime, interrupt, std::move(protected_paths)), std::move(selection));
  auto executed = co_await std::move(executing);
  co_return executed ? static_cast<int>(*executed) : 2;
}

}  // namespace zorbek::cli::commands
