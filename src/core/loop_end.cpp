#include "core/loop_end.hpp"

#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "util/fatal.hpp"

namespace zorbek::core {

bool loop_deferrals_warn(const RunEnd& end) { return end.stopping && deferrals_warn(end.budget, end.abandoned_work); }

namespace {

using WalkPhase = LoopWalk::Phase;
using LoopEffects = std::vector<LoopEndEffect>;

template <class Event>
Event take_event(LoopEndEvent& event) {
  Event* wanted = std::get_if<Event>(&event);
  ZORBEK_ASSERT(wanted != nullptr);
  return std::move(*wanted);
}

// `effects`, then `last`, awaited in `phase`.
LoopEffects awaiting(RunEnd& end, WalkPhase phase, LoopEffects effects, LoopEndEffect last) {
  end.loop_walk.phase = phase;
  effects.push_back(std::move(last));
  return effects;
}

// `effects`, then `last`, which ends the walk.
LoopEffects ended(RunEnd& end, LoopEffects effects, LoopEndEffect last) {
  return awaiting(end, WalkPhase::Idle, std::move(effects), std::move(last));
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

// A walk begins with a fresh progress of its own; the stop it reads is the
// record's as it stands.
LoopWalk& begin_walk(RunEnd& end) {
  ZORBEK_ASSERT(end.loop_walk.phase == WalkPhase::Idle);
  end.loop_walk = LoopWalk{};
  return end.loop_walk;
}

// ---- the copies' release --------------------------------------------------

// After a stop the copies are not removed one by one: the run-wide group
// ends and they are left where they are, for the execution root's own
// cleanup or the janitor. Awaited by the loop within the budget: work that
// outlives it is left running, the root deferred.
LoopEffects release(RunEnd& end, LoopEffects effects) {
  if (loop_deferrals_warn(end)) {
    return awaiting(end, WalkPhase::Releasing, std::move(effects), AwaitRelease{});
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
    return awaiting(end, WalkPhase::Sampling, {}, TakeSample{});
  }
  return awaiting(end, WalkPhase::AwaitingProcesses, {}, AwaitProcesses{});
}

LoopEffects begin_cleanup(RunEnd& end) {
  (void)begin_walk(end);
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
  return awaiting(end, WalkPhase::AwaitingProcesses, std::move(effects), AwaitProcesses{});
}

LoopEffects after_processes(RunEnd& end, const ProcessesAwaited& awaited) {
  end.proofs.process_drain = awaited.all_ended;
  return awaiting(end, WalkPhase::ClosingBackend, {}, CloseBackend{});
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
  return awaiting(end, WalkPhase::Measuring, std::move(effects), MeasureExecution{});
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
  return awaiting(end, WalkPhase::JoiningMonitor, std::move(effects), JoinMonitor{});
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
LoopEffects begin_execution_root(RunEnd& end) {
  (void)begin_walk(end);
  if (!end.drains_proven || end.execution_cleanup_state == RootCleanupState::Completed) {
    return ended(end, {}, AnswerCleanupFinished{});
  }
  RootEnd requested = request_root_cleanup(end, DiskRoot::Execution, EndSide::Loop);
  if (requested.answer != EndAnswer::Accepted) {
    return refused(end, {}, std::move(requested));
  }
  return awaiting(end, WalkPhase::CleaningExecution, {}, RemoveRoot{DiskRoot::Execution});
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
  LoopWalk& walk = begin_walk(end);
  walk.warned = delivered.warned;
  walk.completion = std::move(delivered.messages);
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
    return awaiting(end, WalkPhase::CleaningDelivery, std::move(effects), RemoveRoot{DiskRoot::Delivery});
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

LoopEffects first_step(RunEnd& end, LoopEndEvent event) {
  if (std::holds_alternative<CleanupBegun>(event)) {
    return begin_cleanup(end);
  }
  if (std::holds_alternative<CopiesReleased>(event)) {
    return begin_execution_root(end);
  }
  return begin_delivery_root(end, take_event<FinalDelivered>(event));
}

}  // namespace

std::vector<LoopEndEffect> loop_end_step(RunEnd& end, LoopEndEvent event) {
  if (auto* failed = std::get_if<ShellFailed>(&event)) {
    ZORBEK_ASSERT(end.loop_walk.phase != WalkPhase::Idle);
    return ended(end, {}, FailLoop{std::move(failed->failures)});
  }
  switch (end.loop_walk.phase) {
    case WalkPhase::Idle: return first_step(end, std::move(event));
    case WalkPhase::Sampling: return after_sample(end, take_event<PreCleanSampled>(event));
    case WalkPhase::AwaitingProcesses: return after_processes(end, take_event<ProcessesAwaited>(event));
    case WalkPhase::ClosingBackend: return after_close(end, take_event<BackendClosed>(event));
    case WalkPhase::Measuring: return after_measurement(end, take_event<ExecutionMeasured>(event));
    case WalkPhase::JoiningMonitor: return after_join(end, take_event<MonitorJoined>(event));
    case WalkPhase::Releasing: return after_release(end, take_event<ReleaseAnswered>(event));
    case WalkPhase::CleaningExecution: return after_execution_root(end, take_event<RootRemoved>(event).result);
    case WalkPhase::CleaningDelivery: return after_delivery_root(end, take_event<RootRemoved>(event).result);
  }
  ZORBEK_ASSERT(false);
  return {};
}

bool loop_end_effect_at_once(const LoopEndEffect& effect) {
  return std::holds_alternative<Note>(effect) || std::holds_alternative<RecordDiskStop>(effect) ||
         std::holds_alternative<LeaveExecutionRoot>(effect) || std::holds_alternative<KeepReportedExitCode>(effect);
}

std::string loop_end_effect_debug(const LoopEndEffect& effect) {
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
        } else {
          return "FailLoop:" + run_failures_text(e.failures);
        }
      },
      effect);
}

}  // namespace zorbek::core
