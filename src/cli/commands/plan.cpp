/*
 * Carries a `plan` request from normalization to one manifest line on standard output. The build
 * resolves fingerprints and targets, reads the sources, analyses them, applies the syntax gate and
 * assembles the plan, each stage using the results of the earlier ones. File work and assembly run
 * on the blocking pool, and the coroutine awaits them in turn. The first failure ends the
 * sequence; the command prints it to standard error and returns exit code 2.
 */
#include "cli/commands/plan.hpp"

#include <unistd.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "cli/analysis/analysis_step.hpp"
#include "cli/analysis/analyzer_error.hpp"
#include "cli/analysis/hierarchy_inputs.hpp"
#include "cli/args/cli_command.hpp"
#include "cli/commands/output.hpp"
#include "cli/entry/piece_runner.hpp"
#include "cli/log/log.hpp"
#include "cli/plan/manifest.hpp"
#include "cli/target/git/runner.hpp"
#include "cli/target/resolve_targets.hpp"
#include "json/writer.hpp"
#include "util/expected.hpp"

namespace zorbek::cli::commands {
namespace {

using plan::PlanError;
using PlanResult = std::expected<plan::BuiltPlan, PlanError>;

// Fingerprints, then targets: both walk the tree and read files.
struct Prepared {
  // The configuration after its fingerprint environment was filled in, which later stages use in
  // place of the original.
  core::RunConfig config;
  std::vector<target::ResolvedTarget> targets;
};

// Runs as one blocking job. The order matters: targets are resolved from the selection of the
// configuration that the fingerprint step returns, and a fingerprint failure is reported before
// any target is looked up.
std::expected<Prepared, PlanError> prepare_and_resolve(core::RunConfig config, const target::git::GitContext& git,
                                                       const target::SkippedInputSink& on_skipped_input) {
  auto prepared = plan::fill_fingerprint_env(std::move(config), analysis::exception_hierarchy_input_paths);
  if (!prepared) {
    return std::unexpected(plan::plan_error(PlanError::Kind::FingerprintInput, std::move(prepared).error()));
  }
  auto targets = target::resolve_targets(git, prepared->selection, on_skipped_input);
  if (!targets) {
    return std::unexpected(plan::plan_error(PlanError::Kind::TargetResolve, targets.error().display()));
  }
  return Prepared{std::move(*prepared), std::move(*targets)};
}

}  // namespace

boost::asio::awaitable<PlanResult> build_plan(core::RunConfig config, entry::RuntimeHandle runtime,
                                              target::git::GitContext git, target::SkippedInputSink on_skipped_input) {
  const log::Span span = log::debug_span(log::k_plan_target, "plan", log::Span());
  log::live_progress_stage("preparing plan");
  // Every awaited operation is a named object, its arguments too: GCC 12
  // destroys temporaries inside a co_await expression twice.
  auto prepare = [config = std::move(config), git = std::move(git),
                  on_skipped_input = std::move(on_skipped_input)]() mutable {
    return prepare_and_resolve(std::move(config), git, on_skipped_input);
  };
  auto preparing = runtime.spawn_blocking(std::move(prepare));
  auto prepared = co_await std::move(preparing);
  ZORBEK_CO_TRY(prepared);

  // Reading, ranking, checking and writing run in pieces side by side on the
  // blocking pool, each with the result of one thread.
  const core::PieceRunner pieces = entry::blocking_piece_runner(runtime);
  log::live_progress_stage("reading sources");
  // Root and targets are copied here because the analysis and the assembly below still need
  // `prepared`.
  auto read = [root = prepared->config.root, targets = prepared->targets, pieces] {
    return plan::read_plan_sources(root, targets, pieces);
  };
  auto reading = runtime.spawn_blocking(std::move(read));
  auto sources = co_await std::move(reading);
  ZORBEK_CO_TRY(sources);

  auto clock = std::make_shared<wait::SteadyClock>(runtime.executor());
  auto analysing = analysis::analyze_sources(prepared->config, prepared->targets, runtime, std::move(clock));
  auto analysed = co_await std::move(analysing);
  if (!analysed) {
    // The analyzer's error is reduced to its code and message, the two strings from which the plan
    // error is made.
    const plan::AnalysisFailure failure{std::string(analysis::analyzer_failure_code(analysed.error())),
                                        std::string(analysis::analyzer_failure_message(analysed.error()))};
    co_return std::unexpected(plan::plan_error_from_analysis(failure, plan::SavedPlan::no));
  }
  // Checked before assembly, so diagnostics that fail the gate end the build without any candidate
  // being ranked.
  ZORBEK_CO_TRY(plan::check_syntax_gate(analysed->diagnostics));

  log::live_progress_stage("ranking candidates");
  // Logged before the next step, which moves the analysis result away.
  log::debug(log::k_plan_target, span, "analysis completed",
             {{"candidates", core::candidate_count(analysed->candidates)}, {"truncated", analysed->truncated}});
  // Last use of all three results, so they are moved into the job; it is mutable because it moves
  // them on again.
  auto assemble = [prepared = std::move(*prepared), analysed = std::move(*analysed), sources = std::move(*sources),
                   pieces]() mutable {
    return plan::assemble_plan(std::move(prepared.config), prepared.targets, std::move(analysed.candidates),
                               std::move(analysed.diagnostics), analysed.truncated, std::move(sources), pieces);
  };
  auto assembling = runtime.spawn_blocking(std::move(assemble));
  co_return co_await std::move(assembling);
}

boost::asio::awaitable<int> plan_command(core::RunRequest request) {
  // Normalization comes first, so a bad option is reported before the Git launcher is created or
  // any work is started.
  auto config = args::normalize_run_args(std::move(request));
  if (!config) {
    write_standard_error(args::cli_error_output(config.error()).text);
    co_return 2;
  }
  // One warning function serves both the Git launcher and target discovery, so a skipped input met
  // by both is reported once.
  auto warnings = skipped_input_warnings();
  // No Git query outlasts the analyzer's own time limit.
  const target::git::GitContext git =
      target::git::capped_by(target::git::GitContext{std::make_shared<target::git::SystemGitLauncher>(warnings)},
                             config->limits.analyzer_timeout);
  const entry::RuntimeHandle runtime = entry::async_runtime();
  auto building = build_plan(std::move(*config), runtime, std::move(git), std::move(warnings));
  auto built = co_await std::move(building);
  if (!built) {
    write_standard_error(built.error().display() + "\n");
    co_return 2;
  }
  // Read now because the plan is moved into the writing job just below.
  const int exit_code = built->exit_code;
  // The job owns the plan until the manifest is written, and writes on the blocking pool so that a
  // slow reader of standard output does not block the coroutine's thread.
  auto write = [built = std::move(*built), pieces = entry::blocking_piece_runner(runtime)] {
    json::FdSink out(STDOUT_FILENO);
    return plan::write_plan_manifest_line(out, built.manifest, pieces);
  };
  auto writing = runtime.spawn_blocking(std::move(write));
  auto written = co_await std::move(writing);
  // The plan's own exit code is returned only when the manifest was written; a failed write
  // replaces it.
  if (!written) {
    write_standard_error(std::string(k_standard_output_failure) + written.error().message() + "\n");
    co_return k_output_failure_exit_code;
  }
  co_return exit_code;
}

}  // namespace zorbek::cli::commands
