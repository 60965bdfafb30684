#include "cli/run/finalize.hpp"

#include <utility>

namespace zorbek::cli::run {

namespace {

using Event = core::DiskLifecycleEvent;
using core::DiskRoot;
using core::Settlement;

main::Instant add_or_base(main::Instant base, main::Duration grace) {
  if (base > main::Instant::max() - grace) {
    return base;
  }
  return base + grace;
}

bool accepted(ExecutionState& state, Event event) {
  return core::record_disk_event(state.lifecycle, std::move(event)) == core::DiskEventAnswer::Accepted;
}

std::uint8_t& cleanup_state(ExecutionState& state, DiskRoot root) {
  return root == DiskRoot::Execution ? state.execution_cleanup_state : state.delivery_cleanup_state;
}

core::DiskCleanupOutcome::Kind outcome_kind(RootCleanupResult::Kind kind) {
  switch (kind) {
    case RootCleanupResult::Kind::Clean: return core::DiskCleanupOutcome::Kind::Clean;
    case RootCleanupResult::Kind::Failed: return core::DiskCleanupOutcome::Kind::Failed;
    case RootCleanupResult::Kind::Deferred: break;
  }
  return core::DiskCleanupOutcome::Kind::Deferred;
}

// Requested, then finished as deferred; false when either is refused.
bool record_deferral(ExecutionState& state, DiskRoot root) {
  cleanup_state(state, root) = k_cleanup_requested;
  if (!accepted(state, Event::cleanup_requested(root))) {
    return false;
  }
  core::DiskCleanupOutcome outcome{core::DiskCleanupOutcome::Kind::Deferred, std::string(k_deferral_reason)};
  return accepted(state, Event::cleanup_finished(std::move(outcome), root));
}

}  // namespace

ShutdownBudget establish_shutdown_budget(ExecutionState& state, bool loop_failed, main::Instant now) {
  if (!state.budget) {
    state.budget = loop_failed
                       ? ShutdownBudget{add_or_base(now, state.shutdown_grace), StopCause::Failure}
                       : ShutdownBudget{add_or_base(state.run_deadline, state.shutdown_grace), StopCause::TotalTimeout};
  }
  if (state.delivery_deadline) {
    state.delivery_deadline->lower(state.budget->deadline);
  }
  return *state.budget;
}

void record_drain_completions(ExecutionState& state, const DrainProofs& proofs) {
  struct Completion {
    Settlement core::DiskLifecycle::*settlement;
    bool proven;
    Event::Kind on_proven;
    Event::Kind on_failed;
    const char* rejected;
  };
  const Completion completions[] = {
      {&core::DiskLifecycle::process_drain, proofs.process_drain, Event::Kind::ProcessDrainProven,
       Event::Kind::ProcessDrainFailed, "disk lifecycle rejected outer process drain completion"},
      {&core::DiskLifecycle::output_drain, proofs.output_drain, Event::Kind::OutputDrainProven,
       Event::Kind::OutputDrainFailed, "disk lifecycle rejected outer output drain completion"},
      {&core::DiskLifecycle::monitor_join, proofs.monitor_join, Event::Kind::MonitorJoinProven,
       Event::Kind::MonitorJoinFailed, "disk lifecycle rejected outer monitor join completion"},
  };
  for (const Completion& completion : completions) {
    if (state.lifecycle.*completion.settlement != Settlement::Pending) {
      continue;
    }
    if (!accepted(state, Event::of(completion.proven ? completion.on_proven : completion.on_failed))) {
      state.failure_messages.emplace_back(completion.rejected);
    }
  }
}

bool final_cleanup_allowed(const ExecutionState& state, const DrainProofs& proofs) {
  return state.proofs_valid && proofs.process_drain && proofs.output_drain && proofs.monitor_join &&
         core::disk_drains_proven(state.lifecycle);
}

bool execution_cleanup_ready(bool cleanup_allowed, bool ownership_back, const FinalCleanupTexts& texts) {
  return cleanup_allowed && ownership_back && !texts.cleanup_error && !texts.cleanup_timeout;
}

RunResult collect_finalization_failures(RunResult result, ExecutionState& state, const DrainProofs& proofs,
                                        std::optional<std::string> cleanup_timeout,
                                        std::vector<std::string>& context_failures,
                                        const std::vector<std::string>& backend_close_errors) {
  if (!proofs.monitor_join) {
    result = append_failure_message(std::move(result),
                                    "disk.measurement.failed: disk monitor join exceeded shutdown budget");
  }
  if (cleanup_timeout) {
    result = append_failure_message(std::move(result), std::move(*cleanup_timeout));
  }
  for (std::string& text : context_failures) {
    state.failure_messages.push_back(std::move(text));
  }
  context_failures.clear();
  for (std::string& text : state.failure_messages) {
    result = append_failure_message(std::move(result), std::move(text));
  }
  state.failure_messages.clear();
  for (const std::string& text : backend_close_errors) {
    result = append_failure_message(std::move(result), text);
  }
  return result;
}

RunResult defer_execution_root(ExecutionState& state, RunResult result) {
  if (state.execution_cleanup_state != k_cleanup_not_attempted) {
    return result;
  }
  if (!record_deferral(state, DiskRoot::Execution)) {
    result = append_failure_message(std::move(result), "disk lifecycle rejected deferred outer execution cleanup");
  }
  return result;
}

RunResult defer_delivery_root(ExecutionState& state, RunResult result) {
  if (state.lifecycle.report == Settlement::Pending) {
    (void)accepted(state, Event::of(Event::Kind::ReportFailed));
  }
  if (state.delivery_cleanup_state == k_cleanup_not_attempted && !record_deferral(state, DiskRoot::Delivery)) {
    result = append_failure_message(std::move(result), "disk lifecycle rejected deferred outer delivery cleanup");
  }
  return append_failure_message(std::move(result),
                                std::string("workspace.cleanup.deferred: ").append(k_deferral_reason));
}

bool request_root_cleanup(ExecutionState& state, DiskRoot root, RunResult& result) {
  std::uint8_t& root_state = cleanup_state(state, root);
  if (root_state != k_cleanup_not_attempted) {
    return false;
  }
  const bool execution = root == DiskRoot::Execution;
  if (!execution && state.lifecycle.report == Settlement::Pending &&
      !accepted(state, Event::of(Event::Kind::ReportFailed))) {
    result = append_failure_message(std::move(result), "disk lifecycle rejected outer report failure");
  }
  root_state = k_cleanup_requested;
  if (!accepted(state, Event::cleanup_requested(root))) {
    result =
        append_failure_message(std::move(result), execution ? "disk lifecycle rejected outer execution cleanup request"
                                                            : "disk lifecycle rejected outer delivery cleanup request");
    return false;
  }
  return true;
}

RunResult record_root_cleanup(ExecutionState& state, DiskRoot root, const RootCleanupResult& cleanup,
                              RunResult result) {
  const bool execution = root == DiskRoot::Execution;
  const bool clean = cleanup.kind == RootCleanupResult::Kind::Clean;
  core::DiskCleanupOutcome outcome{outcome_kind(cleanup.kind), clean ? std::string() : cleanup.message};
  if (!accepted(state, Event::cleanup_finished(std::move(outcome), root))) {
    const char* text = execution ? (clean ? "disk lifecycle rejected outer clean execution cleanup"
                                          : "disk lifecycle rejected outer incomplete execution cleanup")
                                 : (clean ? "disk lifecycle rejected outer clean delivery cleanup"
                                          : "disk lifecycle rejected outer incomplete delivery cleanup");
    result = append_failure_message(std::move(result), text);
  }
  if (!clean) {
    return append_failure_message(std::move(result), cleanup.message);
  }
  cleanup_state(state, root) = k_cleanup_completed;
  if (!execution) {
    for (const std::string& text : cleanup.cleanup_ready_failures) {
      result = append_failure_message(std::move(result), text);
    }
  }
  return result;
}

RunResult finalization_result(const RunResult& result, std::optional<std::string> cleanup_error,
                              std::optional<std::string> backend_error) {
  std::optional<std::string> run_failure;
  if (!result) {
    run_failure = result.error();
  }
  std::optional<std::string> text =
      combine_finalization_failures(std::move(run_failure), std::move(cleanup_error), std::move(backend_error));
  if (text) {
    return std::unexpected(std::move(*text));
  }
  return *result;
}

}  // namespace zorbek::cli::run
