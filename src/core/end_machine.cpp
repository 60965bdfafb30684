#include "core/end_machine.hpp"

#include <string>
#include <type_traits>

#include "util/fatal.hpp"

namespace zorbek::core {
namespace {

bool end_accepts(RunEnd& end, DiskLifecycleEvent event) {
  return record_disk_event(end.lifecycle, std::move(event)) == DiskEventAnswer::Accepted;
}

}  // namespace

RunEnd run_end_new() {
  RunEnd end;
  auto lifecycle = disk_lifecycle_new({DiskRoot::Execution, DiskRoot::Delivery});
  ZORBEK_ASSERT(lifecycle.has_value());
  end.lifecycle = std::move(*lifecycle);
  return end;
}

EndInstant end_instant_after(EndInstant base, std::chrono::nanoseconds grace) {
  if (base > EndInstant::max() - grace) {
    return base;
  }
  return base + grace;
}

ShutdownBudget fix_shutdown_budget(RunEnd& end, bool loop_failed, EndInstant now, EndInstant run_deadline,
                                   std::chrono::nanoseconds grace) {
  if (!end.budget) {
    end.budget = loop_failed ? ShutdownBudget{end_instant_after(now, grace), StopCause::Failure}
                             : ShutdownBudget{end_instant_after(run_deadline, grace), StopCause::TotalTimeout};
  }
  return *end.budget;
}

bool deferrals_warn(const std::optional<ShutdownBudget>& budget, bool abandoned_work) {
  return budget && (budget->cause != StopCause::Failure || abandoned_work);
}

RootCleanupState& root_cleanup_state(RunEnd& end, DiskRoot root) {
  return root == DiskRoot::Execution ? end.execution_cleanup_state : end.delivery_cleanup_state;
}

namespace {

// The step of a root's end that the lifecycle refused.
enum class RootStep : std::uint8_t { Request, Finish, Deferral };

// Every refusal of a root's end, in one form: "disk lifecycle rejected
// [deferred ][outer ][<how it ended> ]<root> cleanup[ request]". The loop
// names how its execution root ended; elsewhere a root ends clean or
// incomplete.
RunFailure root_refusal(RootStep step, DiskRoot root, EndSide side, DiskCleanupStatus status) {
  std::string text = "disk lifecycle rejected ";
  if (step == RootStep::Deferral) {
    text += "deferred ";
  }
  if (side == EndSide::Outer) {
    text += "outer ";
  }
  if (step == RootStep::Finish) {
    if (status == DiskCleanupStatus::clean) {
      text += "clean ";
    } else if (side == EndSide::Loop && root == DiskRoot::Execution) {
      text += status == DiskCleanupStatus::failed ? "failed " : "deferred ";
    } else {
      text += "incomplete ";
    }
  }
  text += disk_root_id(root);
  text += " cleanup";
  if (step == RootStep::Request) {
    text += " request";
  }
  return RunFailure{{}, std::move(text), RunFailureKind::Failed};
}

RootEnd refused_end(RootStep step, DiskRoot root, EndSide side, DiskCleanupStatus status) {
  return RootEnd{EndAnswer::Rejected, root_refusal(step, root, side, status), {}, {}};
}

// The rule itself, applied to how the root's cleanup ended.
void apply_root_rule(RootEnd& out, DiskRoot root, const RootCleanupOutcome& outcome, bool warn) {
  switch (outcome.status) {
    case DiskCleanupStatus::clean:
      if (root == DiskRoot::Delivery) {
        out.failures = outcome.cleanup_ready_failures;
      }
      return;
    case DiskCleanupStatus::failed:
    case DiskCleanupStatus::cleanup_after_delivery: out.failures.push_back(root_cleanup_failure(outcome)); return;
    case DiskCleanupStatus::deferred:
    case DiskCleanupStatus::retained: break;
  }
  if (warn) {
    out.warning = root_cleanup_failure(outcome);
  } else {
    out.failures.push_back(root_cleanup_failure(outcome));
  }
}

// Records the end of a requested root; the finding a root left unclean adds
// is `message`.
bool record_root_end(RunEnd& end, DiskRoot root, DiskCleanupStatus status, std::string message) {
  const bool accepted = end_accepts(end, DiskLifecycleEvent::cleanup_finished(status, std::move(message), root));
  if (status == DiskCleanupStatus::clean) {
    root_cleanup_state(end, root) = RootCleanupState::Completed;
  }
  return accepted;
}

EndAnswer take_root(RunEnd& end, DiskRoot root) {
  RootCleanupState& state = root_cleanup_state(end, root);
  if (state != RootCleanupState::NotAttempted) {
    return EndAnswer::AlreadyTaken;
  }
  state = RootCleanupState::Requested;
  return end_accepts(end, DiskLifecycleEvent::cleanup_requested(root)) ? EndAnswer::Accepted : EndAnswer::Rejected;
}

}  // namespace

RootEnd request_root_cleanup(RunEnd& end, DiskRoot root, EndSide side) {
  const EndAnswer answer = take_root(end, root);
  if (answer == EndAnswer::Accepted) {
    return RootEnd{};
  }
  // A root asked for twice is refused in the same words.
  RootEnd out = refused_end(RootStep::Request, root, side, DiskCleanupStatus::deferred);
  out.answer = answer;
  return out;
}

RootEnd finish_root_cleanup(RunEnd& end, DiskRoot root, const RootCleanupOutcome& outcome, EndSide side, bool warn) {
  const bool clean = outcome.status == DiskCleanupStatus::clean;
  RootEnd out;
  if (!record_root_end(end, root, outcome.status,
                       clean ? std::string() : run_failure_text(root_cleanup_failure(outcome)))) {
    out = refused_end(RootStep::Finish, root, side, outcome.status);
  }
  apply_root_rule(out, root, outcome, warn);
  return out;
}

RootEnd leave_root_cleanup(RunEnd& end, DiskRoot root, std::string reason, EndSide side, bool warn) {
  RootEnd out;
  const RootCleanupOutcome left = root_cleanup_outcome(root, DiskCleanupStatus::deferred, reason);
  if (!record_root_end(end, root, DiskCleanupStatus::deferred, std::move(reason))) {
    out = refused_end(RootStep::Deferral, root, side, DiskCleanupStatus::deferred);
  }
  apply_root_rule(out, root, left, warn);
  return out;
}

RootEnd defer_root_cleanup(RunEnd& end, DiskRoot root, std::string reason, EndSide side, bool warn) {
  const EndAnswer taken = take_root(end, root);
  if (taken == EndAnswer::Accepted) {
    return leave_root_cleanup(end, root, std::move(reason), side, warn);
  }
  RootEnd out = taken == EndAnswer::Rejected ? refused_end(RootStep::Deferral, root, side, DiskCleanupStatus::deferred)
                                             : RootEnd{taken, {}, {}, {}};
  apply_root_rule(out, root, root_cleanup_outcome(root, DiskCleanupStatus::deferred, std::move(reason)), warn);
  return out;
}

std::vector<DrainSettlement> settle_drains(RunEnd& end, const DrainProofs& proofs) {
  using Kind = DiskLifecycleEvent::Kind;
  struct Completion {
    DrainSettlement which;
    Settlement DiskLifecycle::*settlement;
    bool proven;
    Kind on_proven;
    Kind on_failed;
  };
  const Completion completions[] = {
      {DrainSettlement::Process, &DiskLifecycle::process_drain, proofs.process_drain, Kind::ProcessDrainProven,
       Kind::ProcessDrainFailed},
      {DrainSettlement::Output, &DiskLifecycle::output_drain, proofs.output_drain, Kind::OutputDrainProven,
       Kind::OutputDrainFailed},
      {DrainSettlement::Monitor, &DiskLifecycle::monitor_join, proofs.monitor_join, Kind::MonitorJoinProven,
       Kind::MonitorJoinFailed},
  };
  std::vector<DrainSettlement> refused;
  for (const Completion& completion : completions) {
    if (end.lifecycle.*completion.settlement != Settlement::Pending) {
      continue;
    }
    if (!end_accepts(end, DiskLifecycleEvent::of(completion.proven ? completion.on_proven : completion.on_failed))) {
      refused.push_back(completion.which);
    }
  }
  return refused;
}

bool drains_allow_cleanup(const RunEnd& end, const DrainProofs& proofs) {
  return proofs.process_drain && proofs.output_drain && proofs.monitor_join && disk_drains_proven(end.lifecycle);
}

}  // namespace zorbek::core

namespace zorbek::core {

void end_loop_returned(RunEnd& end) {
  end.warn_deferrals = deferrals_warn(end.budget, end.abandoned_work);
  end.cleanup_unattended = end.cleanup_unattended || end.abandoned_work;
}

void end_loop_outlived(RunEnd& end) { end.cleanup_unattended = true; }

namespace {

using Phase = RunEnd::Phase;

bool end_expired(const RunEnd& end, EndInstant now) { return end.budget && now >= end.budget->deadline; }

template <class Event>
const Event& expect_event(const EndEvent& event) {
  const Event* wanted = std::get_if<Event>(&event);
  ZORBEK_ASSERT(wanted != nullptr);
  return *wanted;
}

EndEffect enter(RunEnd& end, Phase phase, EndEffect effect) {
  end.phase = phase;
  return effect;
}

EndEffect after_roots(RunEnd& end) {
  if (end.phase < Phase::Metrics && end.metrics_enabled) {
    return enter(end, Phase::Metrics, WriteMetrics{end.cleanup_unattended});
  }
  if (end.phase < Phase::Warnings && (end.metrics_enabled || end.warn_deferrals)) {
    return enter(end, Phase::Warnings, ReportWarnings{end.warn_deferrals});
  }
  return enter(end, Phase::Finishing, FinishEnd{end.report_flushed});
}

// A root the loop took in hand is left as it is; an unready execution root
// is deferred only when nobody took it, while an unready delivery root is
// always noted as deferred (the run cannot claim it removed).
EndEffect next_root(RunEnd& end) {
  if (end.phase < Phase::ExecutionRoot) {
    end.phase = Phase::ExecutionRoot;
    if (end.execution_cleanup_state == RootCleanupState::NotAttempted) {
      return end.execution_ready ? EndEffect{CleanRoot{DiskRoot::Execution}}
                                 : EndEffect{DeferRoot{DiskRoot::Execution}};
    }
  }
  if (end.phase < Phase::DeliveryRoot) {
    end.phase = Phase::DeliveryRoot;
    if (!end.delivery_ready) {
      return DeferRoot{DiskRoot::Delivery};
    }
    if (end.delivery_cleanup_state == RootCleanupState::NotAttempted) {
      return CleanRoot{DiskRoot::Delivery};
    }
  }
  return after_roots(end);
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
  return enter(end, Phase::Cleaning, RunFinalCleanup{end.cleanup_allowed, end.cleanup_mode});
}

// The report is closed before the delivery root may go, unless the loop
// reached its own delivery cleanup, or a gated report has no time left.
EndEffect to_flush(RunEnd& end, EndInstant now) {
  end.report_settled = end.delivery_cleanup_state != RootCleanupState::NotAttempted;
  if (end.report_settled || (end.report_gated && end_expired(end, now))) {
    return to_final_cleanup(end, now);
  }
  end.report_flushed = true;
  return enter(end, Phase::Flushing, FlushReport{});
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

}  // namespace

EndEffect end_step(RunEnd& end, const EndEvent& event, EndInstant now) {
  switch (end.phase) {
    case Phase::NotBegun: {
      const auto& begun = expect_event<EndBegun>(event);
      (void)fix_shutdown_budget(end, begun.loop_failed, now, begun.run_deadline, begun.grace);
      end.report_gated = begun.report_gated;
      end.metrics_enabled = begun.metrics_enabled;
      if (end.drains_proven) {
        return after_drains(end, DrainProofs{true, true, true}, now);
      }
      return enter(end, Phase::Draining, ProveDrains{});
    }
    case Phase::Draining: return after_drains(end, expect_event<DrainsProved>(event).proofs, now);
    case Phase::NotingDrains: (void)expect_event<StepDone>(event); return to_flush(end, now);
    case Phase::Flushing:
      end.report_settled = expect_event<ReportFlushed>(event).settled;
      return to_final_cleanup(end, now);
    case Phase::Cleaning: return after_final_cleanup(end, expect_event<FinalCleanupDone>(event));
    case Phase::Gathering:
    case Phase::ExecutionRoot:
    case Phase::DeliveryRoot: (void)expect_event<StepDone>(event); return next_root(end);
    case Phase::Metrics:
    case Phase::Warnings: (void)expect_event<StepDone>(event); return after_roots(end);
    case Phase::Finishing: (void)expect_event<StepDone>(event); return enter(end, Phase::Complete, EndComplete{});
    case Phase::Complete: break;
  }
  ZORBEK_ASSERT(false);
  return EndComplete{};
}

std::string end_effect_debug(const EndEffect& effect) {
  const auto root_name = [](DiskRoot root) { return root == DiskRoot::Execution ? "execution" : "delivery"; };
  return std::visit(
      [&](const auto& e) -> std::string {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, ProveDrains>) {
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
