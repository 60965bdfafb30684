#include "core/end_machine.hpp"

#include <algorithm>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "util/fatal.hpp"

namespace zorbek::core {
namespace {

using Phase = RunEnd::Phase;
using LoopEffects = std::vector<EndEffect>;

template <class Event>
const Event& expect_event(const EndEvent& event) {
  const Event* wanted = std::get_if<Event>(&event);
  ZORBEK_ASSERT(wanted != nullptr);
  return *wanted;
}

template <class Event>
Event take_event(EndEvent& event) {
  Event* wanted = std::get_if<Event>(&event);
  ZORBEK_ASSERT(wanted != nullptr);
  return std::move(*wanted);
}

bool in_loop_walk(const RunEnd& end) { return end.phase > Phase::Idle && end.phase < Phase::Draining; }

// ==== the loop's walks ==========================================================

// `effects`, then `last`, awaited in `phase`.
LoopEffects awaiting(RunEnd& end, Phase phase, LoopEffects effects, EndEffect last) {
  end.phase = phase;
  effects.push_back(std::move(last));
  return effects;
}

// `effects`, then `last`, which ends the walk.
LoopEffects ended(RunEnd& end, LoopEffects effects, EndEffect last) {
  return awaiting(end, Phase::Idle, std::move(effects), std::move(last));
}

// The loop ends with one failure that stands alone: a refused lifecycle step.
LoopEffects refused(RunEnd& end, LoopEffects effects, std::string_view text) {
  return ended(end, std::move(effects), FailLoop{{RunFailure{{}, std::string(text), RunFailureKind::Failed}}});
}

LoopEffects refused(RunEnd& end, LoopEffects effects, RootEnd root_end) {
  ZORBEK_ASSERT(root_end.refusal.has_value());
  return ended(end, std::move(effects), FailLoop{{std::move(*root_end.refusal)}});
}

Note failed_note(std::string_view code, std::string message) {
  return Note{{std::string(code), std::move(message), RunFailureKind::Failed}, NoteTo::Failures};
}

// A cleanup or a measurement that could not finish: a warning once the run
// is stopping (its report must still go out whole), else a failure.
Note unfinished(const RunEnd& end, RunFailure failure) {
  failure.kind = RunFailureKind::Deferred;
  return Note{std::move(failure), loop_deferrals_warn(end) ? NoteTo::Warnings : NoteTo::Failures};
}

// A walk begins with a fresh progress of its own and the deadline of its
// waits; the stop it reads is the record's as it stands.
LoopWalk& begin_walk(RunEnd& end, EndInstant deadline) {
  ZORBEK_ASSERT(end.phase == Phase::Idle);
  end.loop_walk = LoopWalk{};
  end.loop_walk.deadline = deadline;
  return end.loop_walk;
}

// ---- the copies' release --------------------------------------------------

// After a stop the copies are not removed one by one: the run-wide group
// ends and they are left where they are, for the execution root's own
// cleanup or the janitor. Awaited by the loop within the budget: work that
// outlives it is left running, the root deferred.
LoopEffects release(RunEnd& end, LoopEffects effects) {
  if (loop_deferrals_warn(end)) {
    return awaiting(end, Phase::Releasing, std::move(effects), AwaitRelease{end.loop_walk.deadline});
  }
  if (end.drains_proven) {
    end.copies_removal = RunEnd::CopiesRemoval::Started;
  }
  return ended(end, std::move(effects), StartRelease{end.drains_proven});
}

// Retired work still holds the copies: nothing is removed, and the
// execution root waits for the janitor; its record says so.
LoopEffects leave_copies(RunEnd& end, LoopEffects effects) {
  end.drains_proven = false;
  effects.push_back(LeaveExecutionRoot{});
  return ended(end, std::move(effects), AnswerCleanupFinished{});
}

bool abandoned(const RunEnd& end) { return end.loop_walk.purpose == LoopWalk::Purpose::Abandoned; }

// A stop was found and recorded: the machine steps it before the release.
LoopEffects proofs_stopped(RunEnd& end, LoopEffects effects) {
  if (abandoned(end)) {
    return leave_copies(end, std::move(effects));
  }
  return ended(end, std::move(effects), RequeueCleanup{});
}

LoopEffects proofs_missing(RunEnd& end, LoopEffects effects) {
  if (abandoned(end)) {
    return leave_copies(end, std::move(effects));
  }
  effects.push_back(LeaveExecutionRoot{});
  if (!loop_deferrals_warn(end)) {
    return ended(end, std::move(effects),
                 AnswerCleanupFailed{RunError{RunError::WorkspaceCleanup{true, std::string(k_not_proven)}}});
  }
  // A stopped run keeps its exit code and its report: the root is the
  // janitor's, its record says deferred, and the copies stay in it.
  effects.push_back(unfinished(end, {std::string(k_cleanup_deferred), std::string(k_not_proven)}));
  return release(end, std::move(effects));
}

LoopEffects proofs_made(RunEnd& end, LoopEffects effects) {
  end.drains_proven = true;
  if (abandoned(end)) {
    return leave_copies(end, std::move(effects));
  }
  return release(end, std::move(effects));
}

// The proofs, each wait keeping to one deadline the loop holds. A stopped
// run takes no sample no later step needs: its stop is known, and the time
// left belongs to the report.
LoopEffects begin_proofs(RunEnd& end, LoopWalk::Purpose purpose) {
  end.loop_walk.purpose = purpose;
  end.proofs = DrainProofs{};
  if (!loop_deferrals_warn(end)) {
    return awaiting(end, Phase::Sampling, {}, TakeSample{end.loop_walk.deadline});
  }
  return awaiting(end, Phase::AwaitingProcesses, {}, AwaitProcesses{end.loop_walk.deadline});
}

LoopEffects begin_cleanup(RunEnd& end, const CleanupBegun& begun) {
  (void)begin_walk(end, begun.deadline);
  if (end.abandoned_work) {
    // The proofs are still taken (and fail) unless the monitor is gone.
    if (!end.drains_proven && !end.monitor_stopped) {
      return begin_proofs(end, LoopWalk::Purpose::Abandoned);
    }
    return leave_copies(end, {});
  }
  if (!end.drains_proven) {
    return begin_proofs(end, LoopWalk::Purpose::Release);
  }
  return release(end, {});
}

DiskStopReport measurement_stop(std::string text) {
  return DiskStopReport{DiskStopCode::measurement_failed, std::nullopt, std::nullopt, std::move(text), {}};
}

LoopEffects after_sample(RunEnd& end, PreCleanSampled sampled) {
  LoopEffects effects;
  switch (sampled.kind) {
    case PreCleanSampled::Kind::Clear: break;
    case PreCleanSampled::Kind::Late:
      effects.push_back(failed_note(k_measurement_failed, "final pre-clean sample exceeded the shutdown budget"));
      break;
    case PreCleanSampled::Kind::Found:
    case PreCleanSampled::Kind::Failed:
      // A stop found after the run's disk stop adds nothing to it.
      if (!end.disk_stop_recorded) {
        ZORBEK_ASSERT(sampled.kind == PreCleanSampled::Kind::Failed || sampled.stop.has_value());
        effects.push_back(RecordDiskStop{sampled.kind == PreCleanSampled::Kind::Found
                                             ? std::move(*sampled.stop)
                                             : measurement_stop(std::move(sampled.failure))});
        return proofs_stopped(end, std::move(effects));
      }
      break;
  }
  return awaiting(end, Phase::AwaitingProcesses, std::move(effects), AwaitProcesses{end.loop_walk.deadline});
}

LoopEffects after_processes(RunEnd& end, const ProcessesAwaited& awaited) {
  end.proofs.process_drain = awaited.all_ended;
  return awaiting(end, Phase::ClosingBackend, {}, CloseBackend{end.loop_walk.deadline});
}

LoopEffects after_close(RunEnd& end, BackendClosed closed) {
  LoopEffects effects;
  DrainProofs& proofs = end.proofs;
  switch (closed.kind) {
    case BackendClosed::Kind::Late:
      effects.push_back(unfinished(end, {"process.resource.close", "process resource close exceeded shutdown budget"}));
      proofs.process_drain = proofs.output_drain = false;
      break;
    case BackendClosed::Kind::Failed:
      effects.push_back(failed_note("process.resource.close", "process resource close task failed: " + closed.failure));
      proofs.process_drain = proofs.output_drain = false;
      break;
    case BackendClosed::Kind::Closed:
      for (RunFailure& message : closed.close.messages) {
        effects.push_back(Note{std::move(message), NoteTo::Failures});
      }
      proofs.process_drain = proofs.process_drain && closed.close.trees_proven;
      proofs.output_drain = closed.close.output_proven;
      break;
  }
  if (end.abandoned_work) {
    proofs.output_drain = false;  // retired work may still write into the roots
  }
  return awaiting(end, Phase::Measuring, std::move(effects), MeasureExecution{end.loop_walk.deadline});
}

LoopEffects after_measurement(RunEnd& end, ExecutionMeasured measured) {
  end.loop_walk.measurement_joined = measured.joined;
  LoopEffects effects;
  if (measured.failure) {
    std::string text = "final execution measurement failed: " + *measured.failure;
    if (loop_deferrals_warn(end) && !end.disk_stop_recorded) {
      // The run's stop is already known: the root waits for the janitor.
      effects.push_back(unfinished(end, {std::string(k_measurement_failed), std::move(text)}));
    } else if (!end.disk_stop_recorded) {
      effects.push_back(RecordDiskStop{measurement_stop(std::move(*measured.failure))});
      return proofs_stopped(end, std::move(effects));
    } else {
      effects.push_back(failed_note(k_measurement_failed, std::move(text)));
    }
  }
  return awaiting(end, Phase::JoiningMonitor, std::move(effects), JoinMonitor{end.loop_walk.deadline});
}

// The join is the monitor's own answer: a monitor that did not end in time
// leaves both roots to the janitor, never removed under it. Each proof is
// recorded as the loop made it; one the lifecycle refuses ends the loop.
LoopEffects after_join(RunEnd& end, const MonitorJoined& joined) {
  end.monitor_stopped = true;
  DrainProofs& proofs = end.proofs;
  proofs.monitor_join = joined.joined;
  LoopEffects effects;
  if (!joined.joined) {
    effects.push_back(
        unfinished(end, {std::string(k_measurement_failed), "disk monitor join exceeded shutdown budget"}));
  }
  using Kind = DiskLifecycleEvent::Kind;
  const struct {
    bool proven;
    Kind on_proven;
    Kind on_failed;
    std::string_view rejection;
  } completions[] = {
      {proofs.process_drain, Kind::ProcessDrainProven, Kind::ProcessDrainFailed,
       "disk lifecycle rejected process drain completion"},
      {proofs.output_drain, Kind::OutputDrainProven, Kind::OutputDrainFailed,
       "disk lifecycle rejected output drain completion"},
      {proofs.monitor_join, Kind::MonitorJoinProven, Kind::MonitorJoinFailed,
       "disk lifecycle rejected monitor join completion"},
  };
  for (const auto& completion : completions) {
    const Kind kind = completion.proven ? completion.on_proven : completion.on_failed;
    if (record_disk_event(end.lifecycle, DiskLifecycleEvent::of(kind)) == DiskEventAnswer::Rejected) {
      return refused(end, std::move(effects), completion.rejection);
    }
  }
  if (proofs.process_drain && proofs.output_drain && proofs.monitor_join && end.loop_walk.measurement_joined) {
    return proofs_made(end, std::move(effects));
  }
  return proofs_missing(end, std::move(effects));
}

LoopEffects after_release(RunEnd& end, ReleaseAnswered answered) {
  switch (answered.kind) {
    case ReleaseAnswered::Kind::Done: return ended(end, {}, AdmitRelease{});
    case ReleaseAnswered::Kind::Failed:
      return ended(end, {},
                   AnswerCleanupFailed{RunError{RunError::Other{"shell.blocking_io", std::move(answered.failure)}}});
    case ReleaseAnswered::Kind::Late: break;
  }
  // The release runs on past the budget: retired work is left running.
  end.abandoned_work = true;
  end.drains_proven = false;
  LoopEffects effects{unfinished(
      end, {std::string(k_cleanup_deferred), "the copies' release did not finish before the shutdown deadline"})};
  effects.push_back(LeaveExecutionRoot{});
  return ended(end, std::move(effects), AnswerCleanupFinished{});
}

// ---- the execution root ---------------------------------------------------

// The workspaces are released: the execution root goes before the machine
// hears of it, so the summary it issues next reads the result. Only with the
// drains proven, and once.
LoopEffects begin_execution_root(RunEnd& end, const CopiesReleased& released) {
  (void)begin_walk(end, released.deadline);
  if (!end.drains_proven || end.execution_cleanup_state == RootCleanupState::Completed) {
    return ended(end, {}, AnswerCleanupFinished{});
  }
  RootEnd requested = request_root_cleanup(end, DiskRoot::Execution, EndSide::Loop);
  if (requested.answer != EndAnswer::Accepted) {
    return refused(end, {}, std::move(requested));
  }
  return awaiting(end, Phase::CleaningExecution, {}, RemoveRoot{DiskRoot::Execution, end.loop_walk.deadline});
}

// The machine hears how the root ended: a failure of the root fails its
// effect, and one left for the janitor is also among the failures met while
// finishing; a warning leaves the exit code alone.
LoopEffects after_execution_root(RunEnd& end, RootCleanupOutcome cleaned) {
  RootEnd ended_root = finish_root_cleanup(end, DiskRoot::Execution, cleaned, EndSide::Loop, loop_deferrals_warn(end));
  end.execution_cleanup = std::move(cleaned);
  if (ended_root.answer == EndAnswer::Rejected) {
    return refused(end, {}, std::move(ended_root));
  }
  LoopEffects effects;
  if (ended_root.warning) {
    effects.push_back(Note{std::move(*ended_root.warning), NoteTo::Warnings});
  }
  if (ended_root.failures.empty()) {
    return ended(end, std::move(effects), AnswerCleanupFinished{});
  }
  RunFailure failure = std::move(ended_root.failures.front());
  const bool deferred = failure.kind == RunFailureKind::Deferred;
  if (deferred) {
    effects.push_back(Note{failure, NoteTo::Failures});
  }
  return ended(end, std::move(effects),
               AnswerCleanupFailed{RunError{RunError::WorkspaceCleanup{deferred, run_failure_text(failure)}}});
}

// ---- the delivery root and the run's completion ---------------------------

// With every failure met while finishing the run fails once its report is
// out; otherwise it is recorded completed, unless a root was left for the
// janitor: that keeps the disk lifecycle open, and the report already tells
// why.
LoopEffects complete_run(RunEnd& end, LoopEffects effects) {
  LoopWalk& walk = end.loop_walk;
  if (!walk.completion.empty()) {
    return ended(end, std::move(effects), FailLoop{std::move(walk.completion)});
  }
  if (!walk.warned &&
      record_disk_event(end.lifecycle, DiskLifecycleEvent::of(DiskLifecycleEvent::Kind::RunCompleted)) ==
          DiskEventAnswer::Rejected) {
    return refused(end, std::move(effects), "disk lifecycle rejected run completion");
  }
  return ended(end, std::move(effects), AnswerDelivery{});
}

LoopEffects warning(LoopWalk& walk, LoopEffects effects, RunFailure failure) {
  walk.warned = true;
  effects.push_back(Note{std::move(failure), NoteTo::Warnings});
  return effects;
}

// The delivery root's end joins what the run met while finishing.
LoopEffects after_root_end(RunEnd& end, LoopEffects effects, RootEnd root_end) {
  if (root_end.answer == EndAnswer::Rejected) {
    return refused(end, std::move(effects), std::move(root_end));
  }
  LoopWalk& walk = end.loop_walk;
  if (root_end.warning) {
    effects = warning(walk, std::move(effects), std::move(*root_end.warning));
  }
  append_run_failures(walk.completion, std::move(root_end.failures));
  return complete_run(end, std::move(effects));
}

LoopEffects begin_delivery_root(RunEnd& end, FinalDelivered delivered) {
  LoopWalk& walk = begin_walk(end, delivered.deadline);
  walk.warned = !end.loop_warnings.empty();
  walk.completion = end.loop_failures;
  LoopEffects effects;
  constexpr std::string_view k_report_failed = "report.finalization.failed";
  const bool acknowledged = std::holds_alternative<OutputEmitted>(delivered.answer);
  if (acknowledged) {
    effects.push_back(KeepReportedExitCode{});
  } else if (const auto* failed = std::get_if<EffectFailed>(&delivered.answer)) {
    end.report_failed = end.report_failed || is_report_failure(failed->failure);
    walk.completion.push_back(
        {std::string(k_report_failed),
         fmt::format("{}: {}", run_error_code(failed->failure), run_error_message(failed->failure)),
         RunFailureKind::Failed});
  } else {
    walk.completion.push_back(
        {std::string(k_report_failed), run_event_debug(delivered.answer), RunFailureKind::Failed});
  }
  using Kind = DiskLifecycleEvent::Kind;
  if (record_disk_event(end.lifecycle,
                        DiskLifecycleEvent::of(acknowledged ? Kind::ReportCompleted : Kind::ReportFailed)) ==
      DiskEventAnswer::Rejected) {
    return refused(end, std::move(effects), "disk lifecycle rejected report completion");
  }
  RootEnd requested = request_root_cleanup(end, DiskRoot::Delivery, EndSide::Loop);
  if (requested.answer != EndAnswer::Accepted) {
    return refused(end, std::move(effects), std::move(requested));
  }
  if (end.drains_proven) {
    return awaiting(end, Phase::CleaningDelivery, std::move(effects),
                    RemoveRoot{DiskRoot::Delivery, end.loop_walk.deadline});
  }
  // A test tree or capture may still write into the root: leave it.
  return after_root_end(
      end, std::move(effects),
      leave_root_cleanup(end, DiskRoot::Delivery, std::string(k_not_proven), EndSide::Loop, loop_deferrals_warn(end)));
}

LoopEffects after_delivery_root(RunEnd& end, const RootCleanupOutcome& cleaned) {
  return after_root_end(end, {},
                        finish_root_cleanup(end, DiskRoot::Delivery, cleaned, EndSide::Loop, loop_deferrals_warn(end)));
}

// ==== the finalization: drains, report flush, final cleanup, failures, the two
// roots, metrics, warnings, finish; one effect a step ===========================

bool end_expired(const RunEnd& end, EndInstant now) { return end.budget && now >= end.budget->deadline; }

EndEffect enter(RunEnd& end, Phase phase, EndEffect effect) {
  end.phase = phase;
  return effect;
}

// Every wait of the finalization keeps to the budget, fixed as it began.
EndInstant budget_deadline(const RunEnd& end) { return end.budget->deadline; }

EndEffect after_roots(RunEnd& end, EndInstant now) {
  const EndInstant deadline = budget_deadline(end);
  if (end.phase < Phase::Metrics && end.metrics_enabled) {
    return enter(end, Phase::Metrics, WriteMetrics{end.cleanup_unattended, deadline});
  }
  if (end.phase < Phase::Warnings && (end.metrics_enabled || end.warn_deferrals)) {
    const bool own_grace = end.warn_deferrals;
    return enter(
        end, Phase::Warnings,
        ReportWarnings{own_grace, own_grace ? std::max(deadline, end_instant_after(now, end.grace)) : deadline});
  }
  return enter(end, Phase::Finishing, FinishEnd{end.report_flushed, deadline});
}

// A root the loop took in hand is left as it is; an unready execution root
// is deferred only when nobody took it, while an unready delivery root is
// always noted as deferred (the run cannot claim it removed).
EndEffect next_root(RunEnd& end, EndInstant now) {
  if (end.phase < Phase::ExecutionRoot) {
    end.phase = Phase::ExecutionRoot;
    if (end.execution_cleanup_state == RootCleanupState::NotAttempted) {
      return end.execution_ready ? EndEffect{CleanRoot{DiskRoot::Execution, budget_deadline(end)}}
                                 : EndEffect{DeferRoot{DiskRoot::Execution}};
    }
  }
  if (end.phase < Phase::DeliveryRoot) {
    end.phase = Phase::DeliveryRoot;
    if (!end.delivery_ready) {
      return DeferRoot{DiskRoot::Delivery};
    }
    if (end.delivery_cleanup_state == RootCleanupState::NotAttempted) {
      return CleanRoot{DiskRoot::Delivery, budget_deadline(end)};
    }
  }
  return after_roots(end, now);
}

EndEffect to_final_cleanup(RunEnd& end, EndInstant now) {
  if (end.cleanup_unattended) {
    end.cleanup_mode = FinalCleanupMode::Unattended;
  } else if (end_expired(end, now)) {
    end.cleanup_mode = FinalCleanupMode::UnattendedExpired;
    end.cleanup_unattended = true;
  } else {
    end.cleanup_mode = FinalCleanupMode::Awaited;
  }
  return enter(end, Phase::Cleaning,
               RunFinalCleanup{end.cleanup_allowed && end.copies_removal != RunEnd::CopiesRemoval::Failed,
                               end.cleanup_mode, budget_deadline(end)});
}

// The report is closed before the delivery root may go, unless the loop
// reached its own delivery cleanup, or a gated report has no time left.
EndEffect to_flush(RunEnd& end, EndInstant now) {
  end.report_settled = end.delivery_cleanup_state != RootCleanupState::NotAttempted;
  if (end.report_settled || (end.report_gated && end_expired(end, now))) {
    return to_final_cleanup(end, now);
  }
  end.report_flushed = true;
  return enter(end, Phase::Flushing, FlushReport{budget_deadline(end)});
}

EndEffect after_drains(RunEnd& end, const DrainProofs& proofs, EndInstant now) {
  end.proofs = proofs;
  std::vector<DrainSettlement> refused = settle_drains(end, proofs);
  end.cleanup_allowed = drains_allow_cleanup(end, proofs);
  if (!refused.empty()) {
    return enter(end, Phase::NotingDrains, NoteRefusedDrains{std::move(refused)});
  }
  return to_flush(end, now);
}

EndEffect after_final_cleanup(RunEnd& end, const FinalCleanupDone& done) {
  if (done.end == FinalCleanupEnd::TimedOut) {
    end.cleanup_unattended = true;
  }
  const bool finished =
      done.end == FinalCleanupEnd::Finished && end.cleanup_mode != FinalCleanupMode::UnattendedExpired;
  end.execution_ready = end.cleanup_allowed && done.ownership_back && finished;
  end.delivery_ready = end.execution_ready && end.report_settled && done.report_usable;
  return enter(end, Phase::Gathering, GatherFailures{end.proofs});
}

EndEffect begin_finalization(RunEnd& end, const EndBegun& begun, EndInstant now) {
  (void)fix_shutdown_budget(end, begun.loop_failed, now, begun.run_deadline, begun.grace);
  end.grace = begun.grace;
  end.report_gated = begun.report_gated;
  end.metrics_enabled = begun.metrics_enabled;
  if (end.drains_proven) {
    return after_drains(end, DrainProofs{true, true, true}, now);
  }
  return enter(end, Phase::Draining, ProveDrains{budget_deadline(end)});
}

// The end is idle: a walk of the loop begins, or the finalization.
LoopEffects begin(RunEnd& end, EndEvent event, EndInstant now) {
  if (const auto* begun = std::get_if<EndBegun>(&event)) {
    return {begin_finalization(end, *begun, now)};
  }
  if (const auto* begun = std::get_if<CleanupBegun>(&event)) {
    return begin_cleanup(end, *begun);
  }
  if (const auto* released = std::get_if<CopiesReleased>(&event)) {
    return begin_execution_root(end, *released);
  }
  return begin_delivery_root(end, take_event<FinalDelivered>(event));
}

std::vector<EndEffect> step(RunEnd& end, EndEvent event, EndInstant now) {
  if (auto* failed = std::get_if<ShellFailed>(&event)) {
    ZORBEK_ASSERT(in_loop_walk(end));
    return ended(end, {}, FailLoop{std::move(failed->failures)});
  }
  if (std::holds_alternative<EndBegun>(event) && in_loop_walk(end)) {
    // A loop that ended in the middle of a walk hands its end over as it
    // stands: the finalization carries on from there.
    end.phase = Phase::Idle;
  }
  switch (end.phase) {
    case Phase::Idle: return begin(end, std::move(event), now);
    case Phase::Sampling: return after_sample(end, take_event<PreCleanSampled>(event));
    case Phase::AwaitingProcesses: return after_processes(end, take_event<ProcessesAwaited>(event));
    case Phase::ClosingBackend: return after_close(end, take_event<BackendClosed>(event));
    case Phase::Measuring: return after_measurement(end, take_event<ExecutionMeasured>(event));
    case Phase::JoiningMonitor: return after_join(end, take_event<MonitorJoined>(event));
    case Phase::Releasing: return after_release(end, take_event<ReleaseAnswered>(event));
    case Phase::CleaningExecution: return after_execution_root(end, take_event<RootRemoved>(event).result);
    case Phase::CleaningDelivery: return after_delivery_root(end, take_event<RootRemoved>(event).result);
    case Phase::Draining: return {after_drains(end, expect_event<DrainsProved>(event).proofs, now)};
    case Phase::NotingDrains: (void)expect_event<StepDone>(event); return {to_flush(end, now)};
    case Phase::Flushing:
      end.report_settled = expect_event<ReportFlushed>(event).settled;
      return {to_final_cleanup(end, now)};
    case Phase::Cleaning: return {after_final_cleanup(end, expect_event<FinalCleanupDone>(event))};
    case Phase::Gathering:
    case Phase::ExecutionRoot:
    case Phase::DeliveryRoot: (void)expect_event<StepDone>(event); return {next_root(end, now)};
    case Phase::Metrics:
    case Phase::Warnings: (void)expect_event<StepDone>(event); return {after_roots(end, now)};
    case Phase::Finishing: (void)expect_event<StepDone>(event); return {enter(end, Phase::Complete, EndComplete{})};
    case Phase::Complete: break;
  }
  ZORBEK_ASSERT(false);
  return {EndComplete{}};
}

std::optional<EndInstant> effect_deadline(const EndEffect& effect) {
  return std::visit(
      [](const auto& e) -> std::optional<EndInstant> {
        if constexpr (requires { e.deadline; }) {
          return e.deadline;
        } else {
          return std::nullopt;
        }
      },
      effect);
}

}  // namespace

std::vector<EndEffect> end_step(RunEnd& end, EndEvent event, EndInstant now) {
  std::vector<EndEffect> effects = step(end, std::move(event), now);
  end.waiting.reset();
  if (end_awaits(end)) {
    if (const auto deadline = effect_deadline(effects.back())) {
      end.waiting = RunEnd::Wait{end_effect_debug(effects.back()), *deadline};
    }
  }
  return effects;
}

bool end_awaits(const RunEnd& end) { return end.phase != Phase::Idle && end.phase != Phase::Complete; }

bool end_effect_at_once(const EndEffect& effect) {
  return std::holds_alternative<Note>(effect) || std::holds_alternative<RecordDiskStop>(effect) ||
         std::holds_alternative<LeaveExecutionRoot>(effect) || std::holds_alternative<KeepReportedExitCode>(effect);
}

std::string end_effect_debug(const EndEffect& effect) {
  const auto root_name = [](DiskRoot root) { return root == DiskRoot::Execution ? "execution" : "delivery"; };
  return std::visit(
      [&](const auto& e) -> std::string {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, Note>) {
          return std::string(e.to == NoteTo::Warnings ? "Note:warning:" : "Note:failure:") +
                 run_failure_text(e.failure);
        } else if constexpr (std::is_same_v<T, RecordDiskStop>) {
          return "RecordDiskStop:" + std::string(disk_stop_code_name(e.report.code));
        } else if constexpr (std::is_same_v<T, LeaveExecutionRoot>) {
          return "LeaveExecutionRoot";
        } else if constexpr (std::is_same_v<T, KeepReportedExitCode>) {
          return "KeepReportedExitCode";
        } else if constexpr (std::is_same_v<T, TakeSample>) {
          return "TakeSample";
        } else if constexpr (std::is_same_v<T, AwaitProcesses>) {
          return "AwaitProcesses";
        } else if constexpr (std::is_same_v<T, CloseBackend>) {
          return "CloseBackend";
        } else if constexpr (std::is_same_v<T, MeasureExecution>) {
          return "MeasureExecution";
        } else if constexpr (std::is_same_v<T, JoinMonitor>) {
          return "JoinMonitor";
        } else if constexpr (std::is_same_v<T, AwaitRelease>) {
          return "AwaitRelease";
        } else if constexpr (std::is_same_v<T, RemoveRoot>) {
          return std::string("RemoveRoot:") + root_name(e.root);
        } else if constexpr (std::is_same_v<T, RequeueCleanup>) {
          return "RequeueCleanup";
        } else if constexpr (std::is_same_v<T, StartRelease>) {
          return std::string("StartRelease:") + (e.remove_copies ? "remove" : "keep");
        } else if constexpr (std::is_same_v<T, AdmitRelease>) {
          return "AdmitRelease";
        } else if constexpr (std::is_same_v<T, AnswerCleanupFinished>) {
          return "AnswerCleanupFinished";
        } else if constexpr (std::is_same_v<T, AnswerCleanupFailed>) {
          return "AnswerCleanupFailed:" + run_error_code(e.failure) + ": " + run_error_message(e.failure);
        } else if constexpr (std::is_same_v<T, AnswerDelivery>) {
          return "AnswerDelivery";
        } else if constexpr (std::is_same_v<T, FailLoop>) {
          return "FailLoop:" + run_failures_text(e.failures);
        } else if constexpr (std::is_same_v<T, ProveDrains>) {
          return "ProveDrains";
        } else if constexpr (std::is_same_v<T, NoteRefusedDrains>) {
          return "NoteRefusedDrains:" + std::to_string(e.refused.size());
        } else if constexpr (std::is_same_v<T, FlushReport>) {
          return "FlushReport";
        } else if constexpr (std::is_same_v<T, RunFinalCleanup>) {
          static constexpr const char* k_modes[] = {"awaited", "unattended", "expired"};
          return std::string("RunFinalCleanup:") + (e.remove_copies ? "remove," : "keep,") +
                 k_modes[static_cast<int>(e.mode)];
        } else if constexpr (std::is_same_v<T, GatherFailures>) {
          return "GatherFailures";
        } else if constexpr (std::is_same_v<T, CleanRoot>) {
          return std::string("CleanRoot:") + root_name(e.root);
        } else if constexpr (std::is_same_v<T, DeferRoot>) {
          return std::string("DeferRoot:") + root_name(e.root);
        } else if constexpr (std::is_same_v<T, WriteMetrics>) {
          return std::string("WriteMetrics") + (e.cleanup_unattended ? ":incomplete" : "");
        } else if constexpr (std::is_same_v<T, ReportWarnings>) {
          return std::string("ReportWarnings") + (e.own_grace ? ":own-grace" : "");
        } else if constexpr (std::is_same_v<T, FinishEnd>) {
          return "FinishEnd";
        } else {
          return "EndComplete";
        }
      },
      effect);
}

}  // namespace zorbek::core
