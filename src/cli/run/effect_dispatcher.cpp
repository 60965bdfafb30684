#include "cli/run/effect_dispatcher.hpp"

#include <mutex>

#include "cli/plan/diagnostics.hpp"
#include "cli/report/baseline_output.hpp"
#include "cli/run/report_events.hpp"
#include "cli/run/session_effects.hpp"
#include "util/fatal.hpp"
#include "util/overloaded.hpp"

namespace zorbek::cli::run {
namespace {

namespace asio = boost::asio;

bool baseline_failed(const core::report::BaselineFinished& event) {
  return !(event.termination == core::ProcessTermination::exit(0));
}

// What the project's copy left out (symbolic links, special files, names
// that are not UTF-8), once the snapshot exists.
std::optional<std::string> skipped_entries_text(RunContext& context) {
  const std::lock_guard lock(context.mutex);
  if (!context.workspace.holds() || !context.workspace.plan().snapshot) {
    return std::nullopt;
  }
  return workspace::skipped_entries_diagnostic(context.workspace.plan().snapshot->inventory);
}

}  // namespace

asio::awaitable<core::RunEvent> RunEffectDispatcher::dispatch(core::RunEffect effect, wait::CancelSignal run_cancel) {
  if (is_session_effect(effect)) {
    auto session = dispatch_session_effect(std::move(effect), *context_, services_.runtime);
    co_return co_await std::move(session);
  }
  switch (effect.index()) {
    case 0: {
      auto resolving = resolve(std::get<core::ResolveTargets>(std::move(effect)), std::move(run_cancel));
      co_return co_await std::move(resolving);
    }
    case 3:
    case 8: {
      if (!services_.processes) {
        util::fatal_internal("test process effect without a process executor");
      }
      auto process = services_.processes->run(std::move(effect), std::move(run_cancel), services_.interrupt);
      co_return co_await std::move(process);
    }
    case 4:
      co_return core::effect_failed_other(core::run_effect_id(effect), "shell.budget.scheduler",
                                          "remaining budget observation must run in the scheduler");
    case 5: {
      auto analyzing = analyze(std::get<core::AnalyzeTarget>(std::move(effect)), std::move(run_cancel));
      co_return co_await std::move(analyzing);
    }
    case 16: {
      auto emitting = emit(std::get<core::EmitReport>(std::move(effect)));
      co_return co_await std::move(emitting);
    }
    case 17: util::fatal_internal("cleanup bypassed owned blocking dispatch");
    default: util::fatal_internal("blocking effect bypassed owned dispatch");
  }
}

asio::awaitable<core::RunEvent> RunEffectDispatcher::resolve(core::ResolveTargets effect,
                                                             wait::CancelSignal run_cancel) {
  if (!services_.resolve_targets) {
    util::fatal_internal("target resolution effect without a target resolver");
  }
  // The run's stop (its total timeout among them) ends a Git query at once.
  target::git::GitStop stop = [run_cancel = std::move(run_cancel)](std::function<void()> on_stop) {
    return run_cancel.subscribe(std::move(on_stop));
  };
  auto job = services_.runtime.spawn_blocking(
      [resolver = services_.resolve_targets,
       request = target::TargetResolutionRequest{effect.selection, effect.id, std::move(stop)}] {
        return resolver(request);
      });
  target::TargetResolutionOutcome outcome = co_await std::move(job);
  if (!outcome.result) {
    co_return core::effect_failed_other_owned(effect.id, outcome.result.error().code,
                                              std::move(outcome.result.error().message));
  }
  core::TargetsResolved resolved{effect.id, {}};
  resolved.targets.reserve(outcome.result->size());
  for (const auto& t : *outcome.result) {
    resolved.targets.push_back(core::AnalysisTarget{t.path, t.line_ranges, t.symbols});
  }
  {
    const std::lock_guard lock(context_->mutex);
    context_->resolved_targets = std::move(*outcome.result);
  }
  co_return resolved;
}

asio::awaitable<core::RunEvent> RunEffectDispatcher::analyze(core::AnalyzeTarget effect, wait::CancelSignal cancel) {
  const core::EffectId id = effect.id;
  auto task = analysis::run_analyzer_task(std::move(effect), context_->analyzer, context_->config.operators,
                                          context_->config.profile == core::MutationProfile::focused, std::move(cancel),
                                          services_.runtime, services_.clock);
  auto outcome = co_await std::move(task);
  if (!outcome) {
    co_return core::RunEvent(std::move(outcome.error()));
  }
  core::AnalysisFinished finished{id, {}};
  for (auto& d : outcome->diagnostics) {
    // A warning has no place for the file, so its message names it.
    std::string message = plan::plan_diagnostic_line(d);
    finished.result.warnings.push_back(core::AnalysisWarning{std::move(d.code), std::move(message)});
  }
  finished.result.spool = std::move(outcome->finished);
  finished.result.truncated = outcome->truncated;
  co_return finished;
}

asio::awaitable<core::RunEvent> RunEffectDispatcher::emit(core::EmitReport effect) {
  if (auto* started = std::get_if<core::report::RunStarted>(&effect.event)) {
    started->versions = core::report::ReportVersions{context_->platform, context_->tool_version};
  }
  if (const auto* baseline = std::get_if<core::report::BaselineFinished>(&effect.event);
      baseline && baseline->output && baseline_failed(*baseline)) {
    // What the failed baseline printed goes first, as warnings, each chunk
    // read on the blocking pool and delivered before the next is read; none
    // of it can fail the effect, and a warning that is not delivered ends it.
    auto reader = std::make_shared<report::BaselineOutputReader>(baseline->header.run_id,
                                                                 context_->process_output_directory, *baseline->output);
    while (true) {
      auto reading = services_.runtime.spawn_blocking([reader] { return reader->next(); });
      std::optional<core::report::Diagnostic> warning = co_await std::move(reading);
      if (!warning) {
        break;
      }
      auto delivery = report::deliver_report_event(context_->report, core::OutputEvent(std::move(*warning)),
                                                   report::k_no_effect_id);
      auto warned = co_await std::move(delivery);
      if (!warned) {
        break;
      }
    }
  }
  const bool last = std::holds_alternative<core::report::RunFinished>(effect.event);
  if (last && context_->report.gate()) {
    // A run stopped by its deadline still ends with a complete report.
    report::grant_final_report_grace(*context_->report.gate());
  }
  std::optional<std::string> started_run_id;
  if (const auto* started = std::get_if<core::report::RunStarted>(&effect.event)) {
    started_run_id = started->header.run_id;
  }
  auto delivery = report::deliver_report_event(context_->report, std::move(effect.event), effect.id);
  auto delivered = co_await std::move(delivery);
  if (!delivered) {
    co_return core::RunEvent(std::move(delivered.error()));
  }
  if (started_run_id) {
    // The copy's skipped entries follow run_started as a warning; a warning
    // that cannot be delivered changes nothing of the run.
    if (std::optional<std::string> skipped = skipped_entries_text(*context_)) {
      auto warning = report::deliver_report_event(
          context_->report, core::OutputEvent(shell_warning(*started_run_id, "workspace.copy.skipped", *skipped)),
          report::k_no_effect_id);
      (void)co_await std::move(warning);
    }
  }
  if (last) {
    // The report is closed before its root may go; the run's own later
    // diagnostics still reach the diagnostics stream. run_finished is out,
    // so a failed close can only fail the run.
    auto closing = report::finish_report_delivery(context_->report);
    auto closed = co_await std::move(closing);
    if (!closed) {
      const std::lock_guard lock(context_->mutex);
      context_->failures.push_back("report.finalization.failed: report flush before delivery cleanup failed: " +
                                   closed.error());
    }
  }
  co_return core::OutputEmitted{*delivered};
}

}  // namespace zorbek::cli::run
