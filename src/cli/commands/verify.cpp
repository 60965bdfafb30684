/*
 * Turns a saved plan file back into a run. verify_command gives load_saved_plan the path and the
 * chosen selection; that checks the plan on the blocking pool, analyzes the sources afresh and
 * passes both results to confirm_rediscovery. The validated plan then ends as a printed preview
 * or, after the session, executor and cgroup checks and the notice, as a SelectedRun moved into
 * the executor. Load and execution failures travel back as values, and fail_with prints them and
 * gives exit code 2.
 */
#include "cli/commands/verify.hpp"

#include <unistd.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "cli/analysis/analysis_step.hpp"
#include "cli/analysis/analyzer_error.hpp"
#include "cli/analysis/hierarchy_inputs.hpp"
#include "cli/commands/dispatch.hpp"
#include "cli/commands/output.hpp"
#include "cli/log/log.hpp"
#include "cli/plan/preview.hpp"
#include "cli/run/metrics_file.hpp"
#include "cli/target/git/runner.hpp"
#include "core/config_json.hpp"
#include "json/writer.hpp"
#include "platform/job/job.hpp"
#include "util/overloaded.hpp"

namespace zorbek::cli::commands {
namespace {

using plan::PlanError;
using LoadResult = std::expected<plan::ValidatedSavedPlan, PlanError>;

plan::TopPolicy top_policy(args::SelectionPolicy policy) {
  switch (policy) {
    case args::SelectionPolicy::Strict: return plan::TopPolicy::strict;
    case args::SelectionPolicy::Diverse: return plan::TopPolicy::diverse;
    case args::SelectionPolicy::LineDiverse: return plan::TopPolicy::line_diverse;
  }
  // Reached only by a value outside the enumerators. The switch has no default, so compilers can
  // warn when a new policy lacks a case.
  return plan::TopPolicy::strict;
}

// A failure line; when the run was given a metrics destination, a second
// line says that its metrics are missing, as the run's report would.
int fail_with(std::string_view text, const std::optional<std::string>& metrics = std::nullopt) {
  // Both lines are joined first and handed over in one call, so the notice directly follows the
  // failure it belongs to.
  std::string lines = std::string(text) + "\n";
  if (const auto notice = run::metrics_missing_line(metrics, std::string(text))) {
    lines += *notice + "\n";
  }
  write_standard_error(lines);
  return 2;
}

// A run without hard limits needs the permission for best-effort ones,
// which verify takes from the plan, not from its own command line.
std::string refused_without_cgroup_text() {
  return std::string(platform::k_no_cgroup_reason) +
         "; the plan was made without --allow-best-effort-memory, and verify runs with the plan's settings: make "
         "the plan again with `zorbek plan --allow-best-effort-memory ...` to run it with best-effort limits";
}

}  // namespace

plan::VerificationRequest verification_request(const args::VerifySelection& selection) {
  // Each alternative needs its own lambda: a new selection type without a matching one does not
  // compile.
  return std::visit(util::Overloaded{
                        [](const args::VerifyCandidateIds& s) -> plan::VerificationRequest {
                          return plan::CandidateIdsRequest{s.ids};
                        },
                        [](const args::VerifySample& s) -> plan::VerificationRequest {
                          return plan::SampleRequest{s.seed, s.count};
                        },
                        [](const args::VerifyTop& s) -> plan::VerificationRequest {
                          return plan::TopRequest{s.count, std::nullopt, top_policy(s.policy)};
                        },
                        [](const args::VerifyTopAfterOffset& s) -> plan::VerificationRequest {
                          // The offset is what tells the two top forms apart: count 5 after offset
                          // 10 becomes {5, 10, policy}, while a plain top 5 becomes {5, nullopt,
                          // policy}.
                          return plan::TopRequest{s.count, s.offset, top_policy(s.policy)};
                        },
                    },
                    selection);
}

std::string verify_run_notice(std::string_view root, const core::RunConfig& config) {
  const auto argv = core::unix_argv(config.test_argv).value_or(std::vector<std::string>{});
  return "verify: running the plan's test command in " + plan::terminal_safe(root) + ": " +
         plan::command_line_text(argv) + "\n";
}

boost::asio::awaitable<LoadResult> load_saved_plan(std::string plan_path, plan::VerificationRequest request,
                                                   core::OutputFormat output_format, entry::RuntimeHandle runtime,
                                                   plan::SavedPlanServices services) {
  const log::Span span = log::debug_span(log::k_plan_target, "verify_plan", log::Span());
  log::live_progress_stage("validating saved plan");
  // Every awaited operation is a named object: GCC 12 destroys temporaries
  // inside a co_await expression twice.
  auto check = [plan_path = std::move(plan_path), request = std::move(request), output_format,
                services = std::move(services)] {
    // The job owns the path, request and services it reads here, because it runs on a pool thread
    // and not in this coroutine.
    return plan::check_saved_plan(plan_path, request, output_format, services);
  };
  auto checking = runtime.spawn_blocking(std::move(check));
  auto checked = co_await std::move(checking);
  if (!checked) {
    co_return std::unexpected(std::move(checked).error());
  }

  auto clock = std::make_shared<wait::SteadyClock>(runtime.executor());
  // Starts only after the check succeeded, since its configuration and targets come from the
  // checked plan. That plan stays in this coroutine until the analysis is over and is moved out
  // only at the end.
  auto analysing = analysis::analyze_sources(checked->run_config, checked->analysis_targets, runtime, std::move(clock));
  auto analysed = co_await std::move(analysing);
  if (!analysed) {
    // The analyzer's error is reduced to its code and message, then marked as coming from a saved
    // plan, so callers see a single error type for both stages.
    const plan::AnalysisFailure failure{std::string(analysis::analyzer_failure_code(analysed.error())),
                                        std::string(analysis::analyzer_failure_message(analysed.error()))};
    co_return std::unexpected(plan::plan_error_from_analysis(failure, plan::SavedPlan::yes));
  }
  log::debug(log::k_plan_target, span, "rediscovery completed",
             {{"candidates", core::candidate_count(analysed->candidates)}});
  co_return plan::confirm_rediscovery(std::move(*checked), analysed->candidates);
}

boost::asio::awaitable<int> verify_command(args::VerifyArgs args, SelectedRunExecutor execute) {
  // One sink serves both the Git launcher and the plan services, so skipped inputs from either are
  // reported the same way.
  auto warnings = skipped_input_warnings();
  target::git::GitContext git{std::make_shared<target::git::SystemGitLauncher>(warnings)};
  plan::SavedPlanServices services{std::move(git), analysis::exception_hierarchy_input_paths, std::move(warnings)};
  const entry::RuntimeHandle runtime = entry::async_runtime();
  auto loading = load_saved_plan(std::move(args.manifest), verification_request(args.selection), args.format, runtime,
                                 std::move(services));
  auto loaded = co_await std::move(loading);
  if (!loaded) {
    // A dry run writes no metrics, so its failure never mentions missing ones. args.metrics is
    // still intact here: only the manifest path has been moved out.
    co_return fail_with(loaded.error().display(), args.dry_run ? std::nullopt : args.metrics);
  }
  if (args.dry_run) {
    json::FdSink out(STDOUT_FILENO);
    if (auto written = plan::write_verify_preview(out, loaded->preview, args.format); !written) {
      co_return fail_with(std::string(k_standard_output_failure) + written.error().message());
    }
    co_return 0;
  }
  // Copied for the notice, which is printed after the other parts of the loaded plan have been
  // moved into the run.
  const std::string root = loaded->preview.root;
  SelectedRun run{std::move(loaded->run_config),
                  std::move(loaded->selection.ids),
                  std::move(loaded->selection.selection),
                  std::move(loaded->candidates),
                  std::move(loaded->protected_fingerprint_paths),
                  std::move(loaded->plan_paths)};
  // Replaces the plan's metrics path even when the command line gave none: a plan made with a
  // path, verified without one, runs with no metrics destination.
  run.config.output.metrics = std::move(args.metrics);
  // A copy, because the run is moved into the executor and a failure reported afterwards still
  // needs the path.
  const std::optional<std::string> metrics = run.config.output.metrics;
  if (run.config.session || run.config.resume) {
    co_return fail_with("selected candidate execution does not support sessions or resume", metrics);
  }
  if (!execute) {
    co_return command_not_available("verify");
  }
  // Captures just the flag, so the job holds no reference to the run. Asking before the notice
  // means a refused plan never announces a command that will not start.
  auto probe = [allow = run.config.allow_best_effort_memory] { return platform::run_job_refused(allow); };
  auto probing = runtime.spawn_blocking(std::move(probe));
  const bool refused = co_await std::move(probing);
  if (refused) {
    co_return fail_with(refused_without_cgroup_text(), metrics);
  }
  // Must stay ahead of the executor, which may start the test command as soon as it is awaited.
  write_standard_error(verify_run_notice(root, run.config));
  auto executing = execute(std::move(run), runtime);
  auto executed = co_await std::move(executing);
  if (!executed) {
    co_return fail_with(executed.error(), metrics);
  }
  // Passed on without printing: run_selected_candidates returns an interrupted preparation as the
  // value 130 with its line already written, and only failures nobody has printed arrive as
  // errors.
  co_return *executed;
}

}  // namespace zorbek::cli::commands
