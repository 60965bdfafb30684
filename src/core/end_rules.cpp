// The rules every phase of the end applies: the budget, the deferral rule,
// how a root's end fails or warns, and the drains' settlement.

#include "core/end_machine.hpp"

#include <string>

#include "util/fatal.hpp"

namespace zorbek::core {
namespace {

// Any answer other than Accepted counts as a refusal, which leaves the callers a single yes or no
// to handle.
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

// The sum could overflow the clock's range, so the test subtracts the grace from the maximum
// instead. When the sum would not fit, base comes back with no grace added.
EndInstant end_instant_after(EndInstant base, std::chrono::nanoseconds grace) {
  if (base > EndInstant::max() - grace) {
    return base;
  }
  return base + grace;
}

// The first call decides; later calls return the same budget whatever they pass, so the deadline
// cannot move once it is set. With a grace of 30 s, a loop that failed at 100 s gets a deadline of
// 130 s, and a second call at 120 s still answers 130 s. Without a failure the grace counts from
// the run's deadline, not from now.
ShutdownBudget fix_shutdown_budget(RunEnd& end, bool loop_failed, EndInstant now, EndInstant run_deadline,
                                   std::chrono::nanoseconds grace) {
  if (!end.budget) {
    end.budget = loop_failed ? ShutdownBudget{end_instant_after(now, grace), StopCause::Failure}
                             : ShutdownBudget{end_instant_after(run_deadline, grace), StopCause::TotalTimeout};
  }
  return *end.budget;
}

// Without a budget the answer is false, so a deferral counts as a failure. A budget with a cause
// other than Failure turns it into a warning; one with Failure does so only if work was abandoned.
bool deferrals_warn(const std::optional<ShutdownBudget>& budget, bool abandoned_work) {
  return budget && (budget->cause != StopCause::Failure || abandoned_work);
}

bool loop_deferrals_warn(const RunEnd& end) { return end.stopping && deferrals_warn(end.budget, end.abandoned_work); }

// The result is a reference into the RunEnd, so an assignment through it changes the root's
// recorded state.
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
  // When the loop finishes the execution root as failed, the text is "disk lifecycle rejected
  // failed ", the root's id, then " cleanup". On the outer side the same finish has "outer
  // incomplete " in place of "failed ".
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
      // Only failed has a word of its own here; retained and cleanup_after_delivery also read as
      // "deferred".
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
      // Only the delivery root passes on its cleanup_ready_failures; a clean execution root adds
      // nothing to out.
      if (root == DiskRoot::Delivery) {
        out.failures = outcome.cleanup_ready_failures;
      }
      return;
    case DiskCleanupStatus::failed:
    // These two are failures whatever warn says; the flag decides only for deferred and retained.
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
  // Only a clean end moves the state to Completed. After another status a root taken by take_root
  // stays Requested, so it cannot be taken a second time.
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
  // The state changes before the lifecycle is asked, so a rejected request also uses up the root's
  // one attempt and the next call answers AlreadyTaken.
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
  // refused_end sets Rejected, so the real answer is put back to let callers tell AlreadyTaken
  // from a refusal by the lifecycle.
  out.answer = answer;
  return out;
}

RootEnd finish_root_cleanup(RunEnd& end, DiskRoot root, const RootCleanupOutcome& outcome, EndSide side, bool warn) {
  const bool clean = outcome.status == DiskCleanupStatus::clean;
  RootEnd out;
  if (!record_root_end(end, root, outcome.status,
                       clean ? std::string() : run_failure_text(root_cleanup_failure(outcome)))) {
    // This replaces out as a whole, so it must come before apply_root_rule, whose warning or
    // failures it would otherwise wipe. A refused end thus still carries what the cleanup itself
    // met.
    out = refused_end(RootStep::Finish, root, side, outcome.status);
  }
  apply_root_rule(out, root, outcome, warn);
  return out;
}

// Ends a root that was already requested, without removing it; defer_root_cleanup is the variant
// that also takes the root.
RootEnd leave_root_cleanup(RunEnd& end, DiskRoot root, std::string reason, EndSide side, bool warn) {
  RootEnd out;
  // Built first because the next call moves the reason away.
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
  // The deferral is reported even when the root could not be taken: AlreadyTaken carries no
  // refusal text, yet still yields the warning or failure for this reason.
  apply_root_rule(out, root, root_cleanup_outcome(root, DiskCleanupStatus::deferred, std::move(reason)), warn);
  return out;
}

// Applies only while the copies' removal has started and the execution root is untouched;
// otherwise nullopt tells the caller that nothing was changed. If the request is not accepted,
// that answer is returned and copies_removal stays Started.
std::optional<RootEnd> fail_copies_release(RunEnd& end, const RootCleanupOutcome& left) {
  if (end.copies_removal != RunEnd::CopiesRemoval::Started ||
      end.execution_cleanup_state != RootCleanupState::NotAttempted) {
    return std::nullopt;
  }
  RootEnd requested = request_root_cleanup(end, DiskRoot::Execution, EndSide::Loop);
  if (requested.answer != EndAnswer::Accepted) {
    return requested;
  }
  // Removing them again in the final cleanup would meet the same failure,
  // and would leave the delivery root, removed by then, looking unready.
  end.copies_removal = RunEnd::CopiesRemoval::Failed;
  return finish_root_cleanup(end, DiskRoot::Execution, left, EndSide::Loop, loop_deferrals_warn(end));
}

// Records each drain still pending as proven or failed and returns those the lifecycle refused. If
// the process drain is proven, the output drain is not, and the monitor join is already settled,
// it sends ProcessDrainProven and OutputDrainFailed and nothing for the monitor.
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
      // A refusal is collected rather than ending the loop, so the remaining drains are still
      // settled.
      refused.push_back(completion.which);
    }
  }
  return refused;
}

// The caller's proofs and the lifecycle's own record must agree: three true proofs are not enough
// if the lifecycle does not hold the drains as proven.
bool drains_allow_cleanup(const RunEnd& end, const DrainProofs& proofs) {
  return proofs.process_drain && proofs.output_drain && proofs.monitor_join && disk_drains_proven(end.lifecycle);
}

void end_loop_returned(RunEnd& end) {
  // Unlike loop_deferrals_warn, this does not look at end.stopping; the budget and the abandoned
  // work alone decide.
  end.warn_deferrals = deferrals_warn(end.budget, end.abandoned_work);
  // Once set, the flag stays set, so an earlier end_loop_outlived is not undone here.
  end.cleanup_unattended = end.cleanup_unattended || end.abandoned_work;
}

void end_loop_outlived(RunEnd& end) { end.cleanup_unattended = true; }

}  // namespace zorbek::core
