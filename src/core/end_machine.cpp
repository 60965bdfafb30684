#include "core/end_machine.hpp"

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

EndAnswer request_root_cleanup(RunEnd& end, DiskRoot root) {
  RootCleanupState& state = root_cleanup_state(end, root);
  if (state != RootCleanupState::NotAttempted) {
    return EndAnswer::AlreadyTaken;
  }
  state = RootCleanupState::Requested;
  return end_accepts(end, DiskLifecycleEvent::cleanup_requested(root)) ? EndAnswer::Accepted : EndAnswer::Rejected;
}

EndAnswer finish_root_cleanup(RunEnd& end, DiskRoot root, DiskCleanupOutcome outcome) {
  const bool clean = outcome.kind == DiskCleanupOutcome::Kind::Clean;
  const bool accepted = end_accepts(end, DiskLifecycleEvent::cleanup_finished(std::move(outcome), root));
  if (clean) {
    root_cleanup_state(end, root) = RootCleanupState::Completed;
  }
  return accepted ? EndAnswer::Accepted : EndAnswer::Rejected;
}

EndAnswer defer_root_cleanup(RunEnd& end, DiskRoot root, std::string reason) {
  const EndAnswer requested = request_root_cleanup(end, root);
  if (requested != EndAnswer::Accepted) {
    return requested;
  }
  return finish_root_cleanup(end, root, {DiskCleanupOutcome::Kind::Deferred, std::move(reason)});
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
