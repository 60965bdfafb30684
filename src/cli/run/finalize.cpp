/*
 * Brings a run from the loop's return to its exit code or its ordered failures. `finalize_run`
 * builds a `Finalization`, which fixes the shutdown budget and then passes itself to
 * `carry_out_end`; each effect the end names comes back to `awaited`, which carries it out and
 * answers with an event. The free functions turn the end record's answers into failures of the
 * result or pending warnings. The result is moved through the steps, so each must hand it on,
 * while `ExecutionState` is updated in place. The workspace plan is shared with the context and is
 * only touched under its mutex.
 */
#include "cli/run/finalize.hpp"

#include <algorithm>
#include <mutex>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "cli/process/backend_close.hpp"
#include "cli/process/finalization_cleanup.hpp"
#include "cli/run/deadline_wait.hpp"
#include "cli/run/end_executor.hpp"
#include "cli/run/metrics_write.hpp"
#include "cli/run/report_events.hpp"
#include "cli/run/workspace_ops.hpp"
#include "cli/wait/blocking_job.hpp"
#include "cli/wait/select.hpp"
#include "util/fatal.hpp"

namespace zorbek::cli::run {

namespace {

namespace asio = boost::asio;
using Event = core::DiskLifecycleEvent;
using core::DiskRoot;
using core::Settlement;

using core::k_cleanup_deferred;

// A cleanup or measurement that could not finish: a warning of a stopped
// run (under its own code, or the deferred cleanup's), else a failure.
RunResult note_deferral(ExecutionState& state, RunResult result, core::RunFailure failure) {
  // With `warn_deferrals` set the result passes through untouched, so a deferral alone does not
  // turn exit code 0 into a failure. Without it, the same deferral is appended and the exit code
  // is lost.
  if (state.end.warn_deferrals) {
    state.pending_diagnostics.push_back(
        {std::string(core::run_failure_code_or(failure, k_cleanup_deferred)), std::move(failure.message)});
    return result;
  }
  return append_failure(std::move(result), std::move(failure));
}

RunResult append_text(RunResult result, std::string text) {
  return append_failure(std::move(result), plain_failure(std::move(text)));
}

// Keeps each warning once, where it was first met: the loop and the
// finalization may both note the same thing left undone (the monitor not
// joined, a root deferred for want of proof).
void drop_repeated(PendingDiagnostics& diagnostics) {
  // Searching the kept entries, rather than sorting, preserves the order: A, B, A becomes A, B.
  // Entries are moved out of the old list, which the last assignment then replaces.
  PendingDiagnostics unique;
  unique.reserve(diagnostics.size());
  for (PendingDiagnostic& diagnostic : diagnostics) {
    if (std::find(unique.begin(), unique.end(), diagnostic) == unique.end()) {
      unique.push_back(std::move(diagnostic));
    }
  }
  diagnostics = std::move(unique);
}

// Records the event and says whether the lifecycle took it. The call has its effect even when the
// answer is ignored, as in `defer_delivery_root`.
bool accepted(ExecutionState& state, Event event) {
  return core::record_disk_event(state.end.lifecycle, std::move(event)) == core::DiskEventAnswer::Accepted;
}

// A root's end as the run takes it: its refusal and failures in the result,
// its warning among the pending ones.
RunResult take_root_end(ExecutionState& state, RunResult result, core::RootEnd root_end) {
  // The refusal goes in before the failures, and that order is the one the final text shows. A
  // warning never touches the result, so a root that ends with a warning alone leaves the exit
  // code standing.
  if (root_end.refusal) {
    result = append_failure(std::move(result), std::move(*root_end.refusal));
  }
  for (core::RunFailure& failure : root_end.failures) {
    result = append_failure(std::move(result), std::move(failure));
  }
  if (root_end.warning) {
    state.pending_diagnostics.push_back({std::string(k_cleanup_deferred), std::move(root_end.warning->message)});
  }
  return result;
}

}  // namespace

ShutdownBudget establish_shutdown_budget(ExecutionState& state, bool loop_failed, wait::Instant now) {
  const ShutdownBudget budget =
      core::fix_shutdown_budget(state.end, loop_failed, now, state.run_deadline, state.shutdown_grace);
  // Report writes running under this cap must end with the budget. `lower` ignores a later
  // instant: a cap already at 10 s stays there when the budget ends at 12 s.
  if (state.delivery_deadline) {
    state.delivery_deadline->lower(budget.deadline);
  }
  return budget;
}

void note_refused_drains(ExecutionState& state, const std::vector<core::DrainSettlement>& refusals) {
  // The refusals go to `failure_messages` and not straight into a result;
  // `collect_finalization_failures` appends them later, behind the failures that were noted before
  // them.
  for (const core::DrainSettlement refused : refusals) {
    switch (refused) {
      case core::DrainSettlement::Process:
        state.failure_messages.push_back(plain_failure("disk lifecycle rejected outer process drain completion"));
        break;
      case core::DrainSettlement::Output:
        state.failure_messages.push_back(plain_failure("disk lifecycle rejected outer output drain completion"));
        break;
      case core::DrainSettlement::Monitor:
        state.failure_messages.push_back(plain_failure("disk lifecycle rejected outer monitor join completion"));
        break;
    }
  }
}

// Folds what went wrong while stopping into the result in a fixed order: monitor join, cleanup
// timeout, noted failures, context failures, backend close. For a loop failure L, a noted failure
// A and a context failure B the list reads L, A, B.
RunResult collect_finalization_failures(RunResult result, ExecutionState& state, const DrainProofs& proofs,
                                        std::optional<core::RunFailure> cleanup_timeout,
                                        std::vector<std::string>& context_failures,
                                        const core::RunFailures& backend_close_errors) {
  if (!proofs.monitor_join) {
    result = note_deferral(
        state, std::move(result),
        {"disk.measurement.failed", "disk monitor join exceeded shutdown budget", core::RunFailureKind::Deferred});
  }
  if (cleanup_timeout) {
    result = note_deferral(state, std::move(result), std::move(*cleanup_timeout));
  }
  for (std::string& text : context_failures) {
    state.failure_messages.push_back(plain_failure(std::move(text)));
  }
  // Both lists are emptied once they are taken over, so that a later pass over them cannot add the
  // same failure twice.
  context_failures.clear();
  for (core::RunFailure& failure : state.failure_messages) {
    result = append_failure(std::move(result), std::move(failure));
  }
  state.failure_messages.clear();
  for (const core::RunFailure& failure : backend_close_errors) {
    // A close the budget cut short leaves the group to the teardown at exit.
    result = failure.kind == core::RunFailureKind::Deferred ? note_deferral(state, std::move(result), failure)
                                                            : append_failure(std::move(result), failure);
  }
  return result;
}

RunResult defer_execution_root(ExecutionState& state, RunResult result) {
  // A root that was already cleaned, requested or deferred keeps its outcome; deferring is only
  // for one that nobody has tried yet.
  if (state.end.execution_cleanup_state != core::RootCleanupState::NotAttempted) {
    return result;
  }
  // What happened to the copies was reported by the final cleanup: only a
  // refusal is the run's to hear here.
  core::RootEnd deferred = core::defer_root_cleanup(state.end, DiskRoot::Execution, std::string(k_deferral_reason),
                                                    core::EndSide::Outer, state.end.warn_deferrals);
  deferred.failures.clear();
  deferred.warning.reset();
  return take_root_end(state, std::move(result), std::move(deferred));
}

RunResult defer_delivery_root(ExecutionState& state, RunResult result) {
  // A report still pending is settled as failed before the deferral is asked for. The answer is
  // dropped here, so only what the deferral itself returns reaches the result.
  if (state.end.lifecycle.report == Settlement::Pending) {
    (void)accepted(state, Event::of(Event::Kind::ReportFailed));
  }
  return take_root_end(state, std::move(result),
                       core::defer_root_cleanup(state.end, DiskRoot::Delivery, std::string(k_deferral_reason),
                                                core::EndSide::Outer, state.end.warn_deferrals));
}

// True obliges the caller to clean the root and then call `record_root_cleanup`. False means there
// is nothing to clean: the root was handled before, or the request was refused, in which case
// `result` already holds the refusal.
bool request_root_cleanup(ExecutionState& state, DiskRoot root, RunResult& result) {
  if (core::root_cleanup_state(state.end, root) != core::RootCleanupState::NotAttempted) {
    return false;
  }
  // The event is recorded inside the condition, so the order of the operands matters: only a
  // delivery root with a pending report may send `ReportFailed`.
  if (root == DiskRoot::Delivery && state.end.lifecycle.report == Settlement::Pending &&
      !accepted(state, Event::of(Event::Kind::ReportFailed))) {
    result = append_text(std::move(result), "disk lifecycle rejected outer report failure");
  }
  core::RootEnd requested = core::request_root_cleanup(state.end, root, core::EndSide::Outer);
  // Read before the next line moves `requested` away.
  const bool taken = requested.answer == core::EndAnswer::Accepted;
  result = take_root_end(state, std::move(result), std::move(requested));
  return taken;
}

RunResult record_root_cleanup(ExecutionState& state, DiskRoot root, const core::RootCleanupOutcome& cleanup,
                              RunResult result) {
  // Second half of the pair that `request_root_cleanup` opens. Whether a deferred outcome becomes
  // a warning or a failure again depends on `warn_deferrals`.
  return take_root_end(
      state, std::move(result),
      core::finish_root_cleanup(state.end, root, cleanup, core::EndSide::Outer, state.end.warn_deferrals));
}

RunResult finalization_result(const RunResult& result, std::optional<std::string> cleanup_error,
                              std::optional<std::string> backend_error) {
  // The result is only read, so its failures are copied. Exit code 0 with a backend error gives a
  // list of one failure. When no list results, the result must have been a success, which is what
  // makes the final dereference valid.
  std::optional<core::RunFailures> run_failure;
  if (!result) {
    run_failure = result.error();
  }
  std::optional<core::RunFailures> failures =
      combine_finalization_failures(std::move(run_failure), std::move(cleanup_error), std::move(backend_error));
  if (failures) {
    return std::unexpected(std::move(*failures));
  }
  return *result;
}

// Runs on a blocking thread and owns the plan meanwhile. The plan travels back in the result even
// when the removal failed, so that the waiting side can restore ownership. Without a plan
// `removal` stays empty and no worker copy is removed here.
FinalCleanupResult final_cleanup_task(const process::ProcessRuntime& runtime, std::optional<WorkspacePlan> plan) {
  FinalCleanupResult result;
  process::WorkerRemoval removal;
  if (plan) {
    // Refers to the local `plan`, so the plan may be moved into the result only after
    // `finalization_cleanup_task` has returned.
    removal = [&plan]() -> std::optional<std::string> {
      if (auto removed = remove_all_workers(*plan); !removed) {
        return workspace::workspace_error_message(removed.error());
      }
      return std::nullopt;
    };
  }
  process::FinalizationCleanupOutcome outcome = process::finalization_cleanup_task(runtime, removal);
  result.plan = std::move(plan);
  result.cleanup_error = std::move(outcome.cleanup_error);
  result.backend_error = std::move(outcome.backend_error);
  return result;
}

namespace {

// The report's close, on a task of its own so that it may outlive the wait.
asio::awaitable<std::expected<void, std::string>> close_report(std::shared_ptr<RunContext> context) {
  // The coroutine's own `shared_ptr` keeps the context alive when the waiter gives up at its
  // deadline and the close goes on.
  auto closing = report::finish_report_delivery(context->report);
  auto closed = co_await std::move(closing);
  co_return closed;
}

// The finalization's walk through its phases; one per `finalize_run`.
class Finalization final : public EndHands {
 public:
  // `context_` and `clock_` are initialized from the `services_` member, not from the moved-from
  // parameter, so `services_` must stay declared before them. `state_` is a plain reference: the
  // caller keeps the record alive until `run` has completed.
  Finalization(ExecutionState& state, FinalizeServices services)
      : state_(state), services_(std::move(services)), context_(*services_.context), clock_(services_.clock) {}

  // The end's executor carries the finalization's phases out through this
  // object's hands, until the end is complete.
  asio::awaitable<RunResult> run(RunResult loop_result) {
    result_ = std::move(loop_result);
    // Comes before the end begins, because the phases read `budget_.cause` for their timeouts and
    // for the root cleanup.
    establish_budget(!result_);
    auto carrying = carry_out_end(state_.end,
                                  core::EndBegun{!result_, state_.run_deadline, state_.shutdown_grace,
                                                 context_.report.gate() != nullptr, state_.metrics_enabled},
                                  *this, *clock_, log::Span());
    const core::EndEffect last = co_await std::move(carrying);
    // Any other last effect would mean that the end stopped short of completion and that `result_`
    // is not yet the run's answer.
    ZORBEK_ASSERT(std::holds_alternative<core::EndComplete>(last));
    co_return std::move(result_);
  }

 private:
  // The finalization's phases name nothing to carry out at once.
  void at_once(const core::EndEffect&) override { ZORBEK_ASSERT(false); }

  // The deadline instant itself counts as expired, in agreement with `remaining`, which gives zero
  // there.
  [[nodiscard]] bool expired(wait::Instant deadline) const { return clock_->now() >= deadline; }
  // The events that follow the report carry the ID it was written under (a
  // resumed session's first run), not the one drawn for this execution.
  [[nodiscard]] const std::string& report_run_id() const { return run::report_run_id(state_); }
  // Never negative: at 7 s with a deadline of 5 s it gives zero, so the steps that take a time
  // budget are still called, with no time to spend.
  [[nodiscard]] wait::Duration remaining(wait::Instant deadline) const {
    const wait::Instant now = clock_->now();
    return now >= deadline ? wait::Duration::zero() : deadline - now;
  }
  // No report operation of ours is still running, and the handler can take
  // another one.
  [[nodiscard]] bool report_usable() const { return !report_lost_ && context_.report.usable(); }

  // Each effect of the finalization's phases, within the deadline it carries.
  asio::awaitable<core::EndEvent> awaited(const core::EndEffect& effect) override {
    // The drains, the flush and the final cleanup answer with events of their own, since the end
    // needs their findings. The other effects leave their outcome in `result_` or `state_` and
    // answer `StepDone`.
    if (const auto* prove = std::get_if<core::ProveDrains>(&effect)) {
      auto draining = drain(prove->deadline);
      co_return core::DrainsProved{co_await std::move(draining)};
    }
    if (const auto* noted = std::get_if<core::NoteRefusedDrains>(&effect)) {
      note_refused_drains(state_, noted->refused);
    } else if (const auto* flush = std::get_if<core::FlushReport>(&effect)) {
      auto flushing = flush_report(flush->deadline);
      co_return core::ReportFlushed{co_await std::move(flushing)};
    } else if (const auto* cleanup = std::get_if<core::RunFinalCleanup>(&effect)) {
      auto cleaning = final_cleanup(*cleanup);
      co_return co_await std::move(cleaning);
    } else if (const auto* gather = std::get_if<core::GatherFailures>(&effect)) {
      std::vector<std::string> context_failures = context_.take_failures();
      // The cleanup timeout is copied, not moved, so it stays set in `texts_`. The cleanup and
      // backend error texts are not gathered here; `finish` adds them last.
      result_ = collect_finalization_failures(std::move(result_), state_, gather->proofs, texts_.cleanup_timeout,
                                              context_failures, backend_close_errors_);
    } else if (const auto* clean = std::get_if<core::CleanRoot>(&effect)) {
      auto cleaning = clean_root(clean->root, clean->deadline);
      co_await std::move(cleaning);
    } else if (const auto* defer = std::get_if<core::DeferRoot>(&effect)) {
      result_ = defer->root == core::DiskRoot::Execution ? defer_execution_root(state_, std::move(result_))
                                                         : defer_delivery_root(state_, std::move(result_));
    } else if (const auto* metrics = std::get_if<core::WriteMetrics>(&effect)) {
      auto writing = write_metrics(std::move(result_), metrics->cleanup_unattended, metrics->deadline);
      result_ = co_await std::move(writing);
    } else if (const auto* warnings = std::get_if<core::ReportWarnings>(&effect)) {
      auto warning = report_warnings(warnings->own_grace, warnings->deadline);
      co_await std::move(warning);
    } else if (const auto* finishing = std::get_if<core::FinishEnd>(&effect)) {
      // Warnings that the report did not take by now are dropped. The metrics notice is kept apart
      // in `state_.metrics_notice` and so survives this.
      state_.pending_diagnostics.clear();
      auto finished = finish(std::move(result_), finishing->report_flushed, finishing->deadline);
      result_ = co_await std::move(finished);
    }
    co_return core::StepDone{};
  }

  void establish_budget(bool loop_failed) {
    budget_ = establish_shutdown_budget(state_, loop_failed, clock_->now());
    // The run's end is a stop for the report's reader: what is still
    // written keeps to the report's budget, which a stop started already.
    if (const auto& gate = context_.report.gate(); gate && gate->budget) {
      gate->budget->start(clock_->now());
    }
    // The hook is optional; when given, it receives the same deadline that the rest of the
    // shutdown keeps to.
    if (services_.lower_report_deadline) {
      services_.lower_report_deadline(budget_.deadline);
    }
  }

  // The backend closed and the monitor joined.
  asio::awaitable<DrainProofs> drain(wait::Instant deadline) {
    DrainProofs proofs;
    // The backend closes first and the monitor gets what time is left: of a budget of 10 s, a
    // close that took 4 s leaves 6 s for the join.
    auto closing = process::close_resource_backend(services_.runtime, remaining(deadline));
    process::BackendCloseOutcome closed = co_await std::move(closing);
    backend_close_errors_ = std::move(closed.messages);
    proofs.process_drain = closed.process_drain_proven;
    proofs.output_drain = closed.output_drain_proven;
    // Without a monitor there is nothing to join, which counts as proven.
    proofs.monitor_join = true;
    if (services_.disk) {
      // The job holds its own `shared_ptr` to the monitor, so the monitor outlives a wait that
      // ends early. The time left is computed here, when the job is created, not when a pool
      // thread picks it up.
      auto job = wait::start_blocking_job_on(
          services_.blocking, clock_, [disk = services_.disk, left = remaining(deadline)] { return disk->stop(left); });
      auto waiting = shell_await_deadline(wait::on_one_shot(job), *clock_, deadline);
      auto stopped = co_await std::move(waiting);
      // Joined only when the monitor itself says so.
      proofs.monitor_join = stopped && *stopped && (*stopped)->result.has_value() && *(*stopped)->result;
    }
    co_return proofs;
  }

  // The report's close before the delivery root may go; true when it
  // closed and the report stays usable.
  asio::awaitable<bool> flush_report(wait::Instant deadline) {
    auto executor = co_await asio::this_coro::executor;
    auto waiting = shell_await_deadline(close_report(services_.context), executor, clock_, deadline);
    auto flushed = co_await std::move(waiting);
    // The close is still running on its own task and holds the report handler. Marking the report
    // lost keeps every later step from starting a second operation on it.
    if (!flushed) {
      state_.failure_messages.push_back(shutdown_grace_expired(budget_.cause, 0, 1));
      report_lost_ = true;
      co_return false;
    }
    // The close task failed instead of answering, so the report is given up as well.
    if (!*flushed) {
      state_.failure_messages.push_back(
          plain_failure("report flush before delivery cleanup failed: " + flushed->error().message));
      report_lost_ = true;
      co_return false;
    }
    // Here the close did answer, with an error text. The handler is free again, so the failure is
    // noted and `report_usable` decides whether later events may still be written.
    if (!**flushed) {
      state_.failure_messages.push_back(
          plain_failure("report flush before delivery cleanup failed: " + (**flushed).error()));
    }
    co_return report_usable();
  }

  // Moves ownership out under the lock and releases the lock on return, so the slow removal never
  // runs with the mutex held. An empty answer means the context had no plan to give.
  std::optional<WorkspacePlan> take_plan() {
    const std::lock_guard lock(context_.mutex);
    return context_.workspace.take();
  }

  // Started and not awaited: it owns what it was given and may outlive the
  // command.
  void start_unattended(bool allowed) {
    // When removal is not allowed the plan stays with the context and the job does only the
    // process side. The job captures copies and moved values, nothing of this object, because it
    // may still run after the object is gone. Its result is discarded, so a plan taken here is not
    // given back.
    std::optional<WorkspacePlan> plan;
    if (allowed) {
      plan = take_plan();
    }
    (void)wait::start_blocking_job_on(services_.blocking, clock_,
                                      [runtime = services_.runtime, plan = std::move(plan)]() mutable {
                                        (void)final_cleanup_task(runtime, std::move(plan));
                                      });
  }

  // The final cleanup as the end named it, and what it left.
  asio::awaitable<core::EndEvent> final_cleanup(core::RunFinalCleanup cleanup) {
    auto running = run_final_cleanup(cleanup.remove_copies, cleanup.mode, cleanup.deadline);
    co_await std::move(running);
    bool ownership_back = false;
    {
      // Read after the cleanup: it tells whether the plan stayed in the context or came back to
      // it. A timed-out cleanup still has the plan in its job.
      const std::lock_guard lock(context_.mutex);
      ownership_back = context_.workspace.holds();
    }
    // A timeout outranks an error. Plain `Unattended` sets neither text and so counts as
    // `Finished`, although its job may still run. A backend error does not show here either; it
    // joins the failures in `finish`.
    const core::FinalCleanupEnd end = texts_.cleanup_timeout ? core::FinalCleanupEnd::TimedOut
                                      : texts_.cleanup_error ? core::FinalCleanupEnd::Failed
                                                             : core::FinalCleanupEnd::Finished;
    co_return core::FinalCleanupDone{end, ownership_back, report_usable()};
  }

  asio::awaitable<void> run_final_cleanup(bool allowed, core::FinalCleanupMode mode, wait::Instant deadline) {
    if (!allowed) {
      // The copies stay on disk for the janitor: releasing them later must
      // not remove what something may still write into.
      const std::lock_guard lock(context_.mutex);
      // The plan is disarmed in place and stays in the context, so this must happen before any
      // branch below returns.
      if (context_.workspace.holds()) {
        disarm_worker_cleanup(context_.workspace.plan());
      }
    }
    // Starts the cleanup without noting a timeout, unlike the expired mode below, which leaves the
    // same job behind but reports it.
    if (mode == core::FinalCleanupMode::Unattended) {
      start_unattended(allowed);
      co_return;
    }
    if (mode == core::FinalCleanupMode::UnattendedExpired) {
      // The cleanup is left running on the blocking pool: the one task the
      // budget ran out on.
      texts_.cleanup_timeout = shutdown_grace_expired(budget_.cause, 0, 1);
      start_unattended(allowed);
      co_return;
    }
    std::optional<WorkspacePlan> plan;
    if (allowed) {
      plan = take_plan();
      // Removal was asked for but nobody can vouch for the copies, so the job is not started at
      // all and the error text stands for it.
      if (!plan) {
        texts_.cleanup_error = "workspace ownership is unavailable during final cleanup";
        co_return;
      }
    }
    auto job = wait::start_blocking_job_on(services_.blocking, clock_,
                                           [runtime = services_.runtime, plan = std::move(plan)]() mutable {
                                             return final_cleanup_task(runtime, std::move(plan));
                                           });
    auto waiting = shell_await_deadline(wait::on_one_shot(job), *clock_, deadline);
    auto done = co_await std::move(waiting);
    // The job keeps running with the plan it was given. Nothing is restored to the context, and
    // whatever the job still finds out is lost.
    if (!done) {
      texts_.cleanup_timeout = shutdown_grace_expired(budget_.cause, 0, 1);
      co_return;
    }
    if (!*done) {
      texts_.cleanup_error = "blocking I/O task failed: the blocking job was dropped before it ran";
      co_return;
    }
    if (!(*done)->result) {
      texts_.cleanup_error = "blocking I/O task failed: " + (*done)->result.error().message;
      co_return;
    }
    FinalCleanupResult& cleaned = *(*done)->result;
    // Ownership returns even when the removal failed; `final_cleanup` reads it back as
    // `ownership_back`. No plan comes back when removal was not allowed, as none was handed out.
    if (cleaned.plan) {
      const std::lock_guard lock(context_.mutex);
      (void)context_.workspace.give_back(std::move(*cleaned.plan));
    }
    texts_.cleanup_error = std::move(cleaned.cleanup_error);
    texts_.backend_error = std::move(cleaned.backend_error);
  }

  asio::awaitable<void> clean_root(core::DiskRoot root, wait::Instant deadline) {
    // Nothing to clean, or refused; a refusal is already in `result_`.
    if (!request_root_cleanup(state_, root, result_)) {
      co_return;
    }
    // Awaited without a deadline wrapper, since a cleaner keeps to the deadline by itself and
    // answers deferred when time runs out.
    auto cleaning = services_.roots->clean(root, deadline, budget_.cause);
    const core::RootCleanupOutcome cleaned = co_await std::move(cleaning);
    result_ = record_root_cleanup(state_, root, cleaned, std::move(result_));
  }

  // The one form of a notice: `write_metrics` stores it and `report_warnings` compares against it,
  // so both must build it here or the match fails.
  static std::string notice_text(const PendingDiagnostic& diagnostic) {
    return diagnostic.code + ": " + diagnostic.message;
  }

  // Writes the metrics file, or notes why not; the note is kept as the
  // run's metrics notice until the report carries it.
  asio::awaitable<RunResult> write_metrics(RunResult result, bool cleanup_unattended, wait::Instant deadline) {
    auto writing = write_metrics_or_note(std::move(result), cleanup_unattended, deadline);
    RunResult written = co_await std::move(writing);
    // Runs after the writer's diagnostics have come back, so it sees those too. The first entry
    // with one of the two metrics codes becomes the notice.
    for (const PendingDiagnostic& diagnostic : state_.pending_diagnostics) {
      if (diagnostic.code == "metrics.incomplete" || diagnostic.code == "metrics.write") {
        state_.metrics_notice = notice_text(diagnostic);
        break;
      }
    }
    co_return written;
  }

  asio::awaitable<RunResult> write_metrics_or_note(RunResult result, bool cleanup_unattended, wait::Instant deadline) {
    // Emptying the slot makes the destination good for one attempt. It holds a refusal text, an
    // unchecked path, a resolved destination or nothing, and only a resolved one can lead to a
    // file.
    MetricsDestinationSlot destination = std::exchange(services_.metrics_destination, std::monostate{});
    if (const auto* refused = std::get_if<std::string>(&destination)) {
      state_.pending_diagnostics.push_back({"metrics.write", *refused});
      co_return result;
    }
    auto* resolved = std::get_if<MetricsDestination>(&destination);
    if (!resolved) {
      if (std::holds_alternative<MetricsUnchecked>(destination)) {
        // The figures are discarded, as an unchecked destination is never written to; a diagnostic
        // is left in their place.
        state_.metrics.reset();
        metrics_unchecked_diagnostic(result ? std::nullopt : std::optional(core::run_failures_text(result.error())),
                                     state_.pending_diagnostics);
      }
      co_return result;
    }
    std::optional<std::string> failure;
    if (!result) {
      failure = core::run_failures_text(result.error());
    }
    // No file is written while the cleanup runs unattended. The figures go into a diagnostic
    // instead, and the slot is left empty.
    if (cleanup_unattended) {
      metrics_incomplete_diagnostic(std::exchange(state_.metrics, std::nullopt), failure, state_.pending_diagnostics);
      co_return result;
    }
    if (!state_.metrics) {
      co_return result;
    }
    // The writer receives the pending warnings with the figures, so repeats must go before the
    // list is handed over.
    drop_repeated(state_.pending_diagnostics);
    MetricsWriteInput input{std::move(*resolved),       std::exchange(state_.pending_diagnostics, {}),
                            std::move(*state_.metrics), std::move(failure),
                            state_.discovered,          state_.executed};
    // Moving the value out leaves the optional engaged with a moved-from object; the reset makes
    // the slot really empty.
    state_.metrics.reset();
    auto writing =
        write_metrics_file(services_.blocking, clock_, std::move(input), ShutdownBudget{deadline, budget_.cause});
    MetricsWriteOutcome written = co_await std::move(writing);
    // The pending list was moved into the input, so this assignment brings it back as the writer
    // left it. A warning the writer does not return is gone.
    state_.pending_diagnostics = std::move(written.diagnostics);
    // Only `error` costs the run its exit code; the diagnostics above remain warnings.
    if (written.error) {
      result = append_text(std::move(result), std::move(*written.error));
    }
    co_return result;
  }

  // Each pending warning as a report event, while the budget lasts. The
  // warnings of a stopped run (what it left for the janitor) have a grace of
  // their own, as its report had: the stop may have spent the budget.
  asio::awaitable<void> report_warnings(bool own_grace, wait::Instant deadline) {
    // Needed again although the metrics step does the same, because that step returns early on
    // several paths and the writer may add entries.
    drop_repeated(state_.pending_diagnostics);
    if (own_grace && !state_.pending_diagnostics.empty()) {
      if (const auto& gate = context_.report.gate()) {
        report::grant_final_report_grace(*gate, state_.shutdown_grace);
      }
    }
    for (const PendingDiagnostic& diagnostic : state_.pending_diagnostics) {
      // Checked before each warning: the first that finds no time or no usable report ends the
      // loop, and the rest stay undelivered.
      if (clock_->now() >= deadline || !report_usable()) {
        break;
      }
      auto warning = deliver_warning_before(services_.context, clock_, deadline, report_run_id(), diagnostic.code,
                                            diagnostic.message);
      // Set before the wait, so that `finish` closes the report again even when this delivery did
      // not succeed.
      report_touched_ = true;
      const WarningDelivery delivered = co_await std::move(warning);
      if (delivered == WarningDelivery::still_writing) {
        report_lost_ = true;  // still being written: the handler is not ours now
      } else if (delivered == WarningDelivery::written && state_.metrics_notice &&
                 *state_.metrics_notice == notice_text(diagnostic)) {
        state_.metrics_notice.reset();  // the report carries it
      }
    }
  }

  asio::awaitable<RunResult> finish(RunResult result, bool report_flushed, wait::Instant deadline) {
    std::optional<core::RunFailures> run_failure;
    std::uint32_t exit_code = 0;
    if (result) {
      exit_code = *result;
    } else {
      run_failure = std::move(result.error());
    }
    // The last place where failures are added: those of the result come first, then the cleanup
    // error, then the backend error. Any one of them replaces the exit code.
    std::optional<core::RunFailures> final_failures = combine_finalization_failures(
        std::move(run_failure), std::move(texts_.cleanup_error), std::move(texts_.backend_error));
    // The diagnostic is tried only when the report can still take it: it has not failed, its gate
    // exists, no earlier operation holds the handler and time is left. Otherwise the failures
    // still reach the caller through the result.
    if (final_failures && !state_.end.report_failed && context_.report.gate() && report_usable() &&
        !expired(deadline)) {
      report_touched_ = true;
      auto delivery = report_diagnostic_before(
          services_.context, clock_, deadline,
          shell_error(report_run_id(), "run.finalization.failed", core::run_failures_text(*final_failures)));
      // A true answer means the handler is not ours any more, which also rules out the close
      // below.
      if (co_await std::move(delivery)) {
        report_lost_ = true;
      }
    }
    // The report ends flushed and closed: after the last events, or here
    // when no step of the run closed it yet.
    if ((report_touched_ || !report_flushed) && report_usable() && !expired(deadline)) {
      auto executor = co_await asio::this_coro::executor;
      auto waiting = shell_await_deadline(close_report(services_.context), executor, clock_, deadline);
      (void)co_await std::move(waiting);
    }
    if (final_failures) {
      co_return std::unexpected(std::move(*final_failures));
    }
    co_return exit_code;
  }

  ExecutionState& state_;
  FinalizeServices services_;
  RunContext& context_;
  std::shared_ptr<wait::Clock> clock_;
  ShutdownBudget budget_;
  // Placeholder until `run` stores the loop's result; it must not be read before that.
  RunResult result_ = 0u;
  core::RunFailures backend_close_errors_;
  // Filled by `run_final_cleanup`. The timeout is read when failures are gathered, and the two
  // error texts are moved out in `finish`.
  FinalCleanupTexts texts_;
  // Goes from false to true only: once an operation was left running on the report or its close
  // task failed, no later step uses the report.
  bool report_lost_ = false;
  // An event was attempted after the flush, so the report needs another close.
  bool report_touched_ = false;
};

}  // namespace

asio::awaitable<RunResult> finalize_run(RunResult loop_result, ExecutionState& state, FinalizeServices services) {
  // The coroutine frame holds this pointer across the wait, so the object lives until its walk has
  // ended.
  auto finalization = std::make_shared<Finalization>(state, std::move(services));
  auto running = finalization->run(std::move(loop_result));
  co_return co_await std::move(running);
}

}  // namespace zorbek::cli::run
