#include "cli/run/run_loop_internal.hpp"

#include "cli/analysis/analyzer_error.hpp"
#include "util/fatal.hpp"

namespace zorbek::cli::run {

std::string effect_failure_text(const core::EffectFailed& failure) {
  return fmt::format("effect failed ({}): {}", core::run_error_code(failure.failure),
                     core::run_error_message(failure.failure));
}

namespace loop_detail {

namespace {

// The tasks. Each owns (shares) what it touches, catches everything, and
// sends exactly one completion, so the loop never waits for one that cannot
// come.
// A mutant's task asks the disk guard for a sample when its test has ended
// (not once the run is stopping); a stop that sample finds is published to
// the loop like any other, and its answer goes with the completion.
asio::awaitable<void> process_task(std::shared_ptr<ProcessExecutor> executor, asio::any_io_executor blocking,
                                   std::shared_ptr<DiskMonitor> disk, std::shared_ptr<const wait::Clock> clock,
                                   core::RunEffect effect, CancelSignal run_cancel, CancelSignal spawn_cancel,
                                   ChannelSender<Completion> out) {
  const core::EffectId id = core::run_effect_id(effect);
  std::optional<std::uint32_t> worker;
  if (const auto* mutant = std::get_if<core::RunMutant>(&effect)) {
    worker = mutant->request.worker;
  }
  core::RunEvent event = failed(id, "process.failed", "process task failed");
  try {
    auto run = executor->run(std::move(effect), run_cancel, spawn_cancel);
    event = co_await std::move(run);
  } catch (const std::exception& e) {
    event = failed(id, "process.failed", std::string("process task failed: ") + e.what());
  }
  Completion completion{Source::Process, std::move(event), clock->now(), std::nullopt, std::nullopt};
  if (worker && !run_cancel.is_cancelled()) {
    try {
      const Instant began = clock->now();
      auto answer = disk->start_worker_sample(*worker, DiskMonitor::CopyState::left_by_test, clock);
      completion.sample.emplace(WorkerSample{
          *worker, began,
          answer ? std::move(*answer)
                 : wait::start_blocking_job_on(blocking, clock, [disk = std::move(disk)] { return disk->sample(); })});
    } catch (const std::exception&) {
      completion.sample.reset();  // the loop takes the sample itself
    }
  }
  auto send = out.send(std::move(completion));
  co_await std::move(send);
}

// A mutant's session lookup or write: run by the dispatcher like the
// effects the loop awaits, but as a task of its own, so that only its
// worker waits for the database (the store takes one call at a time).
asio::awaitable<void> session_task(std::shared_ptr<EffectDispatcher> dispatcher,
                                   std::shared_ptr<const wait::Clock> clock, core::RunEffect effect,
                                   CancelSignal run_cancel, ChannelSender<Completion> out) {
  auto dispatching = dispatch_task(std::move(dispatcher), std::move(effect), std::move(run_cancel));
  core::RunEvent event = co_await std::move(dispatching);
  auto send = out.send(Completion{Source::Blocking, std::move(event), clock->now(), std::nullopt});
  co_await std::move(send);
}

asio::awaitable<void> send_when_room(ChannelSender<Completion> out, Completion completion) {
  auto send = out.send(std::move(completion));
  co_await std::move(send);
}

// A workspace job's one completion, sent from the blocking thread the job
// ran on: the loop hears of it at one wake-up, where a task awaiting the
// job on the loop's executor took two (its own, then the loop's). When the
// channel has no room just then, a task on the loop's executor waits for
// room. A job its pool dropped before it ran is answered as such when its
// reply goes.
class WorkspaceReply {
 public:
  WorkspaceReply(asio::any_io_executor executor, std::shared_ptr<const wait::Clock> clock,
                 ChannelSender<Completion> out, core::EffectId id)
      : executor_(std::move(executor)), clock_(std::move(clock)), out_(std::move(out)), id_(id) {}
  WorkspaceReply(const WorkspaceReply&) = delete;
  WorkspaceReply& operator=(const WorkspaceReply&) = delete;
  ~WorkspaceReply() {
    if (!sent_) {
      send(failed(id_, "shell.blocking_io", "blocking I/O task was dropped before it ran"), clock_->now(),
           std::nullopt);
    }
  }

  void send(core::RunEvent event, Instant finished_at, std::optional<Instant> began) {
    sent_ = true;
    if (out_.try_send(Completion{Source::Blocking, event, finished_at, began})) {
      return;
    }
    asio::co_spawn(executor_, send_when_room(out_, Completion{Source::Blocking, std::move(event), finished_at, began}),
                   asio::detached);
  }

  [[nodiscard]] const wait::Clock& clock() const { return *clock_; }

 private:
  asio::any_io_executor executor_;
  std::shared_ptr<const wait::Clock> clock_;
  ChannelSender<Completion> out_;
  core::EffectId id_;
  bool sent_ = false;
};

}  // namespace

void start_workspace_job(const asio::any_io_executor& loop, const asio::any_io_executor& blocking,
                         std::shared_ptr<const wait::Clock> clock, ChannelSender<Completion> out,
                         std::shared_ptr<WorkspaceExecutor> executor, core::RunEffect effect, bool drains_proven) {
  auto reply = std::make_unique<WorkspaceReply>(loop, std::move(clock), std::move(out), core::run_effect_id(effect));
  asio::post(blocking, [reply = std::move(reply), executor = std::move(executor), effect = std::move(effect),
                        drains_proven]() mutable {
    const Instant began = reply->clock().now();
    const core::EffectId id = core::run_effect_id(effect);
    core::RunEvent event = failed(id, "shell.blocking_io", "blocking I/O task failed");
    try {
      event = executor->run(effect, drains_proven);
    } catch (const std::exception& e) {
      event = failed(id, "shell.blocking_io", e.what());
    } catch (...) {
      event = failed(id, "shell.blocking_io", "unknown exception");
    }
    reply->send(std::move(event), reply->clock().now(), began);
  });
}

void start_beside_loop(const asio::any_io_executor& executor, asio::awaitable<void> task) {
  asio::post(executor, [executor, task = std::move(task)]() mutable {
    asio::co_spawn(executor, std::move(task), asio::detached);
  });
}

asio::awaitable<core::RunEvent> dispatch_task(std::shared_ptr<EffectDispatcher> dispatcher, core::RunEffect effect,
                                              CancelSignal run_cancel) {
  const core::EffectId id = core::run_effect_id(effect);
  try {
    auto dispatch = dispatcher->dispatch(std::move(effect), run_cancel);
    co_return co_await std::move(dispatch);
  } catch (const std::exception& e) {
    co_return failed(id, "shell.dispatch", std::string("blocking effect failed: ") + e.what());
  }
}

RunLoop::Failure RunLoop::record_disk(core::DiskLifecycleEvent event, std::string_view rejection) {
  if (core::record_disk_event(end_->lifecycle, std::move(event)) == core::DiskEventAnswer::Rejected) {
    return loop_failure(std::string(rejection));
  }
  return std::nullopt;
}

void RunLoop::record_stop(StopCause cause, Instant base, std::optional<core::RunEvent> event) {
  run_cancel_.cancel();
  stopping_ = true;
  ctx_.report_budget->start(base);
  if (!end_->budget) {
    end_->budget = ShutdownBudget{wait::deadline_after(base, k_shutdown_grace), cause};
  }
  if (reports_->busy() && ctx_.deadline_cap) {
    // The report events still being written keep to the shutdown deadline.
    ctx_.deadline_cap->lower(cleanup_deadline());
  }
  if (event && !stop_slot_) {
    stop_slot_ = std::move(event);
  }
}

void RunLoop::record_disk_stop(core::DiskStopReport report) {
  end_->disk_stop_recorded = true;
  disk_stop_ = report;
  record_stop(StopCause::Failure, now(), core::DiskStopped{std::move(report)});
}

void RunLoop::record_ctrl_c(wait::OneShotReceiver<CtrlCAnswer>::Reply reply) {
  if (!reply) {
    pending_failure_ = plain_failure("install Ctrl+C handler: monitor stopped");
  } else if (reply->has_value()) {
    pending_failure_ = plain_failure(**reply);
  }
  record_stop(pending_failure_ ? StopCause::Failure : StopCause::Cancellation, now(), core::Interrupted{});
}

bool RunLoop::pipelined(const core::RunEffect& effect) const {
  const auto* emit = std::get_if<core::EmitReport>(&effect);
  // A report that cannot keep up (a reader that stalls) holds the workers
  // back at two events each, as it held the whole run back before: what is
  // handed in stays small, and a stop drains it within its budget.
  return emit != nullptr && !stopping_ &&
         (std::holds_alternative<core::report::MutantStarted>(emit->event) ||
          std::holds_alternative<core::report::MutantFinished>(emit->event)) &&
         reports_->backlog() < 2 * std::size_t{std::max<std::uint32_t>(ctx_.jobs, 1)};
}

bool RunLoop::runs_beside_reports(const core::RunEffect& effect) const {
  return pipelined(effect) || core::effect_traits(effect).runs_beside_reports;
}

RunLoop::Failure RunLoop::step(core::RunEvent event) {
  if (!deferred_.empty() || (core::run_event_is_stop(event) && reports_->busy())) {
    deferred_.push_back(std::move(event));
    return std::nullopt;
  }
  return step_now(std::move(event));
}

void RunLoop::report_failed_while_stopping() {
  if (stopping_ && end_->budget) {
    // A stopped run's report that failed (its reader out of its budget, say)
    // ends the report: what follows it, the cleanup and the finalization,
    // keeps a grace from there, as it does after a report that went out.
    end_->budget->deadline = std::max(end_->budget->deadline, wait::deadline_after(now(), k_shutdown_grace));
  }
}

RunLoop::Failure RunLoop::step_report_failure(core::EffectFailed failure) {
  report_failed_while_stopping();
  if (machine_.pending.empty()) {
    return core::RunFailures{{core::run_error_code(failure.failure), core::run_error_message(failure.failure),
                              core::RunFailureKind::Failed}};
  }
  // The effect is retired by the failure: a task running it ends unheard,
  // a queued one is dropped.
  failure.id = machine_.pending.begin()->first;
  return step_now(std::move(failure));
}

RunLoop::Failure RunLoop::replay_deferred() {
  while (!deferred_.empty()) {
    core::RunEvent event = std::move(deferred_.front());
    deferred_.pop_front();
    if (const auto id = core::run_event_completion_id(event); id && !machine_.pending.contains(*id)) {
      continue;  // its effect was retired meanwhile
    }
    if (auto failure = step_now(std::move(event))) {
      return failure;
    }
  }
  return std::nullopt;
}

RunLoop::Failure RunLoop::step_now(core::RunEvent event) {
  const bool effect_failed = std::holds_alternative<core::EffectFailed>(event);
  const bool stop_event = core::run_event_is_stop(event);
  if (effect_failed) {
    const auto& failure = std::get<core::EffectFailed>(event);
    const bool stopped_before = stopping_;
    stopped_effect_failure_ = plain_failure(effect_failure_text(failure));
    if (!stopping_) {
      stop_effect_failure_ = stopped_effect_failure_;
    }
    // The workspaces' cleanup failed: the execution root stays on disk, and
    // the report's record of it (deferred or failed, as the machine counts
    // it) names it, unless a record of the root's own cleanup says more.
    if (const auto pending = machine_.pending.find(failure.id);
        pending != machine_.pending.end() && pending->second.kind == core::RunEventKind::CleanupFinished &&
        !end_->execution_cleanup) {
      if (auto refused = leave_copies(failure, stopped_before)) {
        return refused;
      }
    }
    end_->report_failed = end_->report_failed || core::is_report_failure(failure.failure);
    if (core::is_report_failure(failure.failure) && !report_failure_) {
      report_failure_ = core::RunFailure{core::run_error_code(failure.failure),
                                         core::run_error_message(failure.failure), core::RunFailureKind::Failed};
    }
  }
  const core::RunPhase before = machine_.phase;
  const StepFacts facts = step_facts(event);
  auto effects = core::apply_event_in_place(machine_, std::move(event));
  if (!effects) {
    return loop_failure(core::machine_error_display(effects.error()));
  }
  if (ctx_.metrics) {
    ctx_.metrics->stepped(before, machine_.phase, facts);
    ctx_.metrics->effects_queued(*effects);
  }
  announce_progress(facts.targets_resolved || facts.discovered.has_value());
  // A resumed session reports under its first run's ID: whoever reports
  // after the loop, and every event of the run from now on, uses the one
  // the machine holds now.
  if (end_->run_id != machine_.run_id || !run_id_recorded_) {
    end_->run_id = machine_.run_id;
    ctx_.span = ctx_.span.record({"run_id", machine_.run_id});
    run_id_recorded_ = true;
  }
  for (auto& effect : *effects) {
    if (std::holds_alternative<core::RunMutant>(effect)) {
      mutant_queued_at_[core::run_effect_id(effect)] = now();
    }
    queue_.push_back(std::move(effect));
  }
  if (effect_failed && !stopping_) {
    record_stop(StopCause::Failure, now(), std::nullopt);
  }
  drain_due_ = drain_due_ || stop_event;
  if (stopping_) {
    stepped_while_stopping_at_ = now();
  }
  return std::nullopt;
}

// The copies' release failed: what is left of them stays in the execution
// root, and this failure is that root's cleanup, recorded so where it is met.
// The run then fails once its report is out, of the failure that stopped it
// (when another one did) and of this one.
RunLoop::Failure RunLoop::leave_copies(const core::EffectFailed& failure, bool stopped_before) {
  const bool deferred = core::is_deferred_cleanup(failure.failure);
  end_->execution_cleanup = left_root(core::DiskRoot::Execution,
                                      deferred ? core::DiskCleanupStatus::deferred : core::DiskCleanupStatus::failed,
                                      core::run_error_message(failure.failure));
  std::optional<core::RootEnd> ended = core::fail_copies_release(*end_, *end_->execution_cleanup);
  if (!ended) {
    return std::nullopt;
  }
  if (ended->answer == core::EndAnswer::Rejected) {
    return core::RunFailures{std::move(*ended->refusal)};
  }
  if (ended->warning) {
    warnings_.push_back(std::move(*ended->warning));
  }
  if (!ended->failures.empty() && stopped_before && stop_effect_failure_) {
    messages_.push_back(*stop_effect_failure_);
  }
  core::append_run_failures(messages_, std::move(ended->failures));
  return std::nullopt;
}

// A completion's task has sent its one answer and is ending: it leaves its
// set. A completion without a task in its set is a broken count.
RunLoop::Failure RunLoop::count_in(const Completion& completion) {
  auto& count = completion.source == Source::Process ? process_tasks_ : blocking_tasks_;
  if (count == 0) {
    return loop_failure(completion.source == Source::Process ? "process completion had no task"
                                                             : "blocking I/O completion had no task");
  }
  --count;
  if (const auto id = core::run_event_completion_id(completion.event); id && completion.source == Source::Blocking) {
    blocking_in_flight_.erase(*id);
  }
  return std::nullopt;
}

void RunLoop::drop_retired() {
  std::erase_if(queue_, [&](const core::RunEffect& e) {
    if (machine_.pending.contains(core::run_effect_id(e))) {
      return false;
    }
    if (ctx_.metrics) {
      ctx_.metrics->effect_dropped(e);
    }
    return true;
  });
}

asio::awaitable<RunLoop::Failure> RunLoop::admit(Completion completion) {
  const auto id = core::run_event_completion_id(completion.event);
  const bool retired = id && !machine_.pending.contains(*id);
  const bool handed_on = completion.sample && !stopping_ && !retired;
  if (ctx_.metrics) {
    ctx_.metrics->task_completed(completion.event, completion.job_started, completion.finished_at, handed_on);
    if (completion.source == Source::Process) {
      ctx_.metrics->process_finished(completion.event, !retired);
    }
  }
  if (retired) {
    co_return std::nullopt;  // its effect was retired by a stop
  }
  // A finished test is checked against the disk guard: by the sample its
  // task asked for, which its worker's next test waits for (a stop it finds
  // reaches the loop as a published stop), or else by a sample that began
  // after the test's task ended. One that already found no stop serves
  // every completion that was waiting when it began.
  if (handed_on) {
    const std::uint32_t worker = completion.sample->worker;
    worker_samples_.insert_or_assign(worker, std::move(*completion.sample));
  }
  const bool measured_after = clear_sample_began_ && *clear_sample_began_ > completion.finished_at;
  if (completion.source == Source::Process && !stopping_ && !measured_after && !handed_on) {
    auto sampling = guarded_sample();
    auto sample = co_await std::move(sampling);
    if (!sample) {
      completion.event = failed(*id, std::string(k_measurement_failed), sample.error());
    } else if (*sample && !end_->disk_stop_recorded) {
      // The stop is stepped after this completion: the mutant still counts.
      record_disk_stop(std::move(**sample));
    }
  }
  // The workspaces are released: the execution root goes before the machine
  // hears of it, so the summary it issues next reads the result.
  if (const auto* finished = std::get_if<core::CleanupFinished>(&completion.event)) {
    const core::EffectId cleanup = finished->id;
    EndWalk walk;
    auto walking = walk_end(core::CopiesReleased{end_deadline()}, walk);
    core::EndEffect last = co_await std::move(walking);
    if (auto* failing = std::get_if<core::FailLoop>(&last)) {
      co_return std::move(failing->failures);
    }
    if (auto* answered = std::get_if<core::AnswerCleanupFailed>(&last)) {
      completion.event = core::EffectFailed{cleanup, std::move(answered->failure)};
    }
  }
  co_return step(std::move(completion.event));
}

asio::awaitable<std::expected<std::optional<Completion>, core::RunFailures>> RunLoop::main_wait(bool writing) {
  auto& rx = channel_.second;
  // The report events handed in wake the loop too once they are written:
  // an effect may be waiting for them.
  auto select =
      wait::ordered_select(wait::optional_branch(disk_branch_on(), DiskStopBranch(ctx_.disk->published())),
                           wait::on_cancel(ctx_.interrupt), wait::on_deadline(*ctx_.clock, ctx_.total_deadline),
                           wait::optional_branch(ctrl_c_on(), wait::on_one_shot(*ctx_.ctrl_c)), wait::on_channel(rx),
                           wait::optional_branch(writing, PipelineSettledBranch(*reports_)));
  auto result = co_await std::move(select);
  switch (result.index()) {
    case 0: record_disk_stop(std::move(std::get<0>(result))); break;
    case 1: record_stop(StopCause::Cancellation, now(), core::Interrupted{}); break;
    case 2: record_stop(StopCause::TotalTimeout, ctx_.total_deadline, core::TotalTimeoutExpired{}); break;
    case 3: record_ctrl_c(std::move(std::get<3>(result))); break;
    case 4:
      if (!std::get<4>(result)) {
        co_return std::unexpected(loop_failure("completion channel closed"));
      }
      co_return std::move(std::get<4>(result));
    case 5: break;
    default: co_return std::unexpected(loop_failure("completion channel closed"));
  }
  co_return std::nullopt;
}

asio::awaitable<std::expected<std::optional<Completion>, core::RunFailures>> RunLoop::wait_stopping(bool writing) {
  auto& rx = channel_.second;
  // What the machine still waits for after the stop (the rest of the
  // spool read for the report's not_run list, a session write) is part of
  // writing the report: it keeps to the report's budget, so a read held up
  // on a busy disk does not cut the report short.
  const Instant deadline = writing || reading_for_report() ? report_window() : end_deadline();
  auto select =
      wait::ordered_select(wait::on_channel(rx), wait::optional_branch(writing, PipelineSettledBranch(*reports_)),
                           wait::on_deadline(*ctx_.clock, deadline));
  auto result = co_await std::move(select);
  if (result.index() == 1) {
    co_return std::nullopt;
  }
  if (result.index() != 0 && (writing || reading_for_report()) && report_window() > now()) {
    co_return std::nullopt;  // the report's reader took more: its budget grew
  }
  if (result.index() != 0) {
    auto left = leave_work_past_grace();
    if (!left) {
      co_return std::unexpected(std::move(left.error()));
    }
    if (*left) {
      co_return std::nullopt;  // the machine has its answer: the run goes on to its report
    }
    co_return std::unexpected(core::RunFailures{grace_expired()});
  }
  if (!std::get<0>(result)) {
    co_return std::unexpected(loop_failure("completion channel closed"));
  }
  co_return std::move(std::get<0>(result));
}

bool RunLoop::reading_for_report() const {
  return !blocking_in_flight_.empty() &&
         std::all_of(blocking_in_flight_.begin(), blocking_in_flight_.end(), [](const auto& entry) {
           return std::holds_alternative<core::LoadCandidate>(entry.second) ||
                  std::holds_alternative<core::LoadStoredResult>(entry.second) ||
                  std::holds_alternative<core::PersistResult>(entry.second);
         });
}

// A blocking task the machine waits for outlived the shutdown budget of a
// stopped run (the copies' cleanup walking a very deep tree, say). It is
// left running, as the drain leaves retired work: the machine takes the
// workspaces' cleanup as done, its record saying the root was left, and any
// other such effect as failed, so the run goes on to its whole report, and
// a failed run's failure with the grace after it is its one failure line.
// False when no such task is in flight; an error when the machine refused.
std::expected<bool, core::RunFailures> RunLoop::leave_work_past_grace() {
  if (!end_->budget || reports_->busy()) {
    return false;
  }
  const auto waited = std::find_if(blocking_in_flight_.begin(), blocking_in_flight_.end(),
                                   [&](const auto& entry) { return machine_.pending.contains(entry.first); });
  if (waited == blocking_in_flight_.end()) {
    return false;
  }
  const core::RunEffect effect = std::move(waited->second);
  blocking_in_flight_.erase(waited);
  const core::RunFailure grace = grace_expired();
  if (end_->budget->cause == StopCause::Failure && !stop_failure_) {
    stop_failure_.emplace();
    if (stop_effect_failure_) {
      stop_failure_->push_back(*stop_effect_failure_);
    }
    stop_failure_->push_back(grace);
  }
  abandon_work(grace);
  end_->drains_proven = false;
  const core::EffectId id = core::run_effect_id(effect);
  Failure stepped;
  if (const auto* cleanup = std::get_if<core::Cleanup>(&effect)) {
    end_->execution_cleanup =
        left_root(core::DiskRoot::Execution, core::DiskCleanupStatus::deferred, std::string(k_not_proven));
    stepped = step(core::CleanupFinished{id, cleanup->release});
  } else {
    stepped = step(failed(id, "shell.blocking_io", core::run_failure_text(grace)));
  }
  if (stepped) {
    return std::unexpected(std::move(*stepped));
  }
  return true;
}

// Waits until the report events handed in are written, for a stop or a
// failure that must not be stepped before: the stops that come meanwhile
// are recorded, and a stopping run waits no longer than its budget.
asio::awaitable<RunLoop::Failure> RunLoop::wait_for_reports() {
  if (stopping_) {
    // The report's budget grows with what its reader takes: its end is
    // asked again when it comes.
    while (true) {
      auto waiting = wait::await_before_deadline(PipelineSettledBranch(*reports_), *ctx_.clock, report_window());
      if (auto settled = co_await std::move(waiting)) {
        co_return std::nullopt;
      }
      if (report_window() <= now()) {
        co_return core::RunFailures{grace_expired()};
      }
    }
  }
  auto select = wait::ordered_select(
      wait::optional_branch(disk_branch_on(), DiskStopBranch(ctx_.disk->published())), wait::on_cancel(ctx_.interrupt),
      wait::on_deadline(*ctx_.clock, ctx_.total_deadline),
      wait::optional_branch(ctrl_c_on(), wait::on_one_shot(*ctx_.ctrl_c)), PipelineSettledBranch(*reports_));
  auto result = co_await std::move(select);
  switch (result.index()) {
    case 0: record_disk_stop(std::move(std::get<0>(result))); break;
    case 1: record_stop(StopCause::Cancellation, now(), core::Interrupted{}); break;
    case 2: record_stop(StopCause::TotalTimeout, ctx_.total_deadline, core::TotalTimeoutExpired{}); break;
    case 3: record_ctrl_c(std::move(std::get<3>(result))); break;
    default: break;
  }
  co_return std::nullopt;
}

// A fresh sample, or the answer to one a task asked for already.
asio::awaitable<std::expected<std::optional<core::DiskStopReport>, std::string>> RunLoop::guarded_sample(
    std::optional<WorkerSample> started) {
  const Instant deadline = stopping_ ? cleanup_deadline() : ctx_.total_deadline;
  const Instant began = started ? started->began : now();
  std::optional<std::expected<SampleAnswer, std::string>> sample;
  if (started) {
    auto answering = wait::await_before_deadline(wait::on_one_shot(started->answer), *ctx_.clock, deadline);
    auto reply = co_await std::move(answering);
    if (!reply) {
    } else if (!*reply) {
      sample.emplace(std::unexpect, "the blocking job was dropped before it ran");
    } else if (!(*reply)->result) {
      sample.emplace(std::unexpect, (*reply)->result.error().message);
    } else {
      sample.emplace(std::move(*(*reply)->result));
    }
  } else {
    auto sampling = bounded_blocking([disk = ctx_.disk] { return disk->sample(); }, deadline);
    sample = co_await std::move(sampling);
  }
  if (!sample && !stopping_ && now() >= ctx_.total_deadline) {
    // The sample ran into the total deadline: the run stops on its timeout,
    // not on a failed measurement.
    record_stop(StopCause::TotalTimeout, ctx_.total_deadline, core::TotalTimeoutExpired{});
    co_return std::nullopt;
  }
  if (!sample) {
    co_return std::unexpected(std::string("disk sample did not finish before the deadline"));
  }
  if (!*sample) {
    co_return std::unexpected(sample->error());
  }
  // Only a sample of the whole run vouches for the tests that ended before
  // it began; one of a worker's copy checks that worker alone.
  if (!started && **sample && !***sample && (!clear_sample_began_ || *clear_sample_began_ < began)) {
    clear_sample_began_ = began;
  }
  co_return std::move(**sample);
}

asio::awaitable<RunLoop::Failure> RunLoop::dispatch(core::RunEffect effect) {
  const core::EffectTraits& traits = core::effect_traits(effect);
  if (!stopping_ && (ctx_.interrupt.is_cancelled() || now() >= ctx_.total_deadline)) {
    // A stop that is due is taken before any new work starts (and before a
    // fresh sample could fail on it); the effect waits for the machine's
    // answer to the stop.
    queue_.push_front(std::move(effect));
    if (ctx_.interrupt.is_cancelled()) {
      record_stop(StopCause::Cancellation, now(), core::Interrupted{});
    } else {
      record_stop(StopCause::TotalTimeout, ctx_.total_deadline, core::TotalTimeoutExpired{});
    }
    co_return std::nullopt;
  }
  if (ctx_.metrics) {
    ctx_.metrics->effect_dispatched(effect);
  }
  if (traits.disk_guarded) {
    auto guarding = guard_disk(effect);
    if (std::optional<Failure> ended = co_await std::move(guarding)) {
      co_return std::move(*ended);
    }
  }
  switch (traits.family) {
    case core::EffectFamily::Process: start_process(std::move(effect)); co_return std::nullopt;
    case core::EffectFamily::Budget: co_return step(remaining_budget(core::run_effect_id(effect)));
    case core::EffectFamily::Workspace: {
      auto running = dispatch_workspace(std::move(effect));
      co_return co_await std::move(running);
    }
    case core::EffectFamily::Session: start_session(std::move(effect)); co_return std::nullopt;
    case core::EffectFamily::Dispatcher: {
      auto running = dispatch_awaited(std::move(effect));
      co_return co_await std::move(running);
    }
  }
  co_return loop_failure("effect of no family");
}

asio::awaitable<std::optional<RunLoop::Failure>> RunLoop::guard_disk(core::RunEffect& effect) {
  const core::EffectId id = core::run_effect_id(effect);
  if (!stopping_) {
    // A mutant's test may start on a clear sample that began after the
    // machine asked for it (one that checked a finished test meanwhile).
    // A mutant's test starts on the sample its worker's last test asked for
    // as it ended, when there is one: the copy is back to the snapshot and
    // holds one changed file since.
    // A worker's first test starts on the sample of its copy as it was made.
    std::optional<WorkerSample> handed;
    if (const auto* mutant = std::get_if<core::RunMutant>(&effect); mutant != nullptr && mutant->request.worker) {
      if (auto found = worker_samples_.find(*mutant->request.worker); found != worker_samples_.end()) {
        handed.emplace(std::move(found->second));
        worker_samples_.erase(found);
      } else if (auto answer = ctx_.disk->start_worker_sample(*mutant->request.worker, DiskMonitor::CopyState::as_made,
                                                              ctx_.clock)) {
        handed.emplace(WorkerSample{*mutant->request.worker, now(), std::move(*answer)});
      }
    }
    const auto queued = mutant_queued_at_.find(id);
    const bool measured_after =
        !handed && queued != mutant_queued_at_.end() && clear_sample_began_ && *clear_sample_began_ > queued->second;
    if (!measured_after) {
      auto sampling = guarded_sample(std::move(handed));
      auto sample = co_await std::move(sampling);
      if (!sample) {
        co_return step(failed(id, std::string(k_measurement_failed), sample.error()));
      }
      if (*sample) {
        if (!end_->disk_stop_recorded) {
          record_disk_stop(std::move(**sample));
        }
        queue_.push_front(std::move(effect));
        co_return Failure();
      }
    }
    if (stopping_) {
      queue_.push_front(std::move(effect));  // the stop came during the sample
      co_return Failure();
    }
  }
  mutant_queued_at_.erase(id);
  // Work that grows the roots on disk: admitted before the drains are
  // proven, never after.
  if (auto rejected = record_disk(core::DiskLifecycleEvent::of(core::DiskLifecycleEvent::Kind::GuardedDispatch),
                                  "disk lifecycle rejected guarded effect dispatch")) {
    co_return rejected;
  }
  co_return std::nullopt;
}

void RunLoop::start_process(core::RunEffect effect) {
  if (ctx_.metrics) {
    ctx_.metrics->process_starting(effect);
  }
  ++process_tasks_;
  raise_peaks();
  start_beside_loop(ctx_.executor, process_task(ctx_.processes, ctx_.blocking_executor, ctx_.disk, ctx_.clock,
                                                std::move(effect), run_cancel_, ctx_.interrupt, channel_.first));
}

core::RunEvent RunLoop::remaining_budget(core::EffectId id) const {
  const Instant at = now();
  const auto left = at < ctx_.total_deadline ? ctx_.total_deadline - at : wait::Duration::zero();
  const auto ns = static_cast<std::uint64_t>(left.count());
  return core::RemainingBudgetObserved{
      id, core::Duration{ns / 1'000'000'000u, static_cast<std::uint32_t>(ns % 1'000'000'000u)}};
}

void RunLoop::start_session(core::RunEffect effect) {
  const core::EffectId id = core::run_effect_id(effect);
  ++blocking_tasks_;
  raise_peaks();
  blocking_in_flight_.insert_or_assign(id, effect);
  asio::co_spawn(ctx_.executor,
                 session_task(ctx_.dispatcher, ctx_.clock, std::move(effect), run_cancel_, channel_.first),
                 asio::detached);
}

asio::awaitable<RunLoop::Failure> RunLoop::dispatch_workspace(core::RunEffect effect) {
  const core::EffectId id = core::run_effect_id(effect);
  if (const auto* reset = std::get_if<core::ResetWorker>(&effect); reset != nullptr && stopping_) {
    // No test runs in a worker after a stop: the copy is removed with the
    // others, or left to the janitor, unreset.
    co_return step(core::WorkerReset{id, reset->worker});
  }
  if (std::holds_alternative<core::VerifyOriginals>(effect) && deferrals_warn()) {
    // The originals are still checked after a stop, but only while the
    // budget lasts: the report must not wait for a large project's scan.
    auto verifying = bounded_blocking(
        [executor = ctx_.workspaces, effect, proven = end_->drains_proven] { return executor->run(effect, proven); },
        end_deadline());
    auto verified = co_await std::move(verifying);
    if (verified && *verified) {
      co_return step(std::move(**verified));
    }
    if (verified) {
      co_return step(failed(id, "shell.blocking_io", verified->error()));
    }
    note_unfinished({"workspace.verify.incomplete", "original files were not verified before the shutdown deadline"});
    co_return step(core::OriginalsVerified{id, std::get<core::VerifyOriginals>(effect).mode});
  }
  if (std::holds_alternative<core::Cleanup>(effect)) {
    auto cleaning = dispatch_cleanup(std::move(effect));
    co_return co_await std::move(cleaning);
  }
  // After a stop the copies are not removed one by one: the execution
  // root's own cleanup takes them with it, or leaves them to the janitor.
  start_workspace_task(std::move(effect), end_->drains_proven && !deferrals_warn());
  co_return std::nullopt;
}

// The copies' release: before it, the proofs that nothing still writes
// into them; after a stop, within the budget only. The walk decides; what
// ends it is carried out here.
asio::awaitable<RunLoop::Failure> RunLoop::dispatch_cleanup(core::RunEffect effect) {
  const core::EffectId id = core::run_effect_id(effect);
  EndWalk walk{&effect};
  auto walking = walk_end(core::CleanupBegun{end_deadline()}, walk);
  core::EndEffect last = co_await std::move(walking);
  if (std::holds_alternative<core::RequeueCleanup>(last)) {
    queue_.push_front(std::move(effect));  // taken again once the stop is stepped
    co_return std::nullopt;
  }
  if (const auto* start = std::get_if<core::StartRelease>(&last)) {
    start_workspace_task(std::move(effect), start->remove_copies);
    co_return std::nullopt;
  }
  if (std::holds_alternative<core::AdmitRelease>(last)) {
    auto admitting = admit(Completion{Source::Blocking, std::move(*walk.released)});
    co_return co_await std::move(admitting);
  }
  if (std::holds_alternative<core::AnswerCleanupFinished>(last)) {
    co_return step(core::CleanupFinished{id, std::get<core::Cleanup>(effect).release});
  }
  if (auto* answered = std::get_if<core::AnswerCleanupFailed>(&last)) {
    co_return step(core::EffectFailed{id, std::move(answered->failure)});
  }
  co_return std::move(std::get<core::FailLoop>(last).failures);
}

void RunLoop::start_workspace_task(core::RunEffect effect, bool remove_copies) {
  const core::EffectId id = core::run_effect_id(effect);
  ++blocking_tasks_;
  raise_peaks();
  blocking_in_flight_.insert_or_assign(id, effect);
  start_workspace_job(ctx_.executor, ctx_.blocking_executor, ctx_.clock, channel_.first, ctx_.workspaces,
                      std::move(effect), remove_copies);
}

asio::awaitable<RunLoop::Failure> RunLoop::dispatch_awaited(core::RunEffect effect) {
  const core::EffectId id = core::run_effect_id(effect);
  if (pipelined(effect)) {
    // The worker goes on at once; the writer keeps the report's order.
    reports_->hand_in(std::move(effect));
    co_return step(core::OutputEmitted{id});
  }
  if (!runs_beside_reports(effect) && reports_->busy()) {
    queue_.push_front(std::move(effect));  // after the events handed in before it
    co_return std::nullopt;
  }
  if (const auto* emit = std::get_if<core::EmitReport>(&effect);
      emit != nullptr && std::holds_alternative<core::report::RunFinished>(emit->event)) {
    auto delivering = deliver_final(std::move(effect));
    co_return co_await std::move(delivering);
  }
  auto awaiting = await_dispatched(std::move(effect));
  co_return co_await std::move(awaiting);
}

asio::awaitable<RunLoop::Failure> RunLoop::await_dispatched(core::RunEffect effect) {
  const bool report_event = std::holds_alternative<core::EmitReport>(effect);
  // The session's finish follows the delivered report: it has a budget of
  // its own, as the report had.
  const bool session_finish = std::holds_alternative<core::FinishSession>(effect) && reported_exit_code_.has_value();
  const core::EffectId id = core::run_effect_id(effect);
  auto job =
      wait::start_task_job(ctx_.executor, ctx_.clock, dispatch_task(ctx_.dispatcher, std::move(effect), run_cancel_));
  if (stopping_ && ctx_.deadline_cap) {
    // What a stopping run still writes keeps to its shutdown deadline.
    ctx_.deadline_cap->lower(cleanup_deadline());
  }
  if (!stopping_) {
    auto select = wait::ordered_select(wait::optional_branch(disk_branch_on(), DiskStopBranch(ctx_.disk->published())),
                                       wait::on_one_shot(job), wait::on_cancel(ctx_.interrupt),
                                       wait::on_deadline(*ctx_.clock, ctx_.total_deadline),
                                       wait::optional_branch(ctrl_c_on(), wait::on_one_shot(*ctx_.ctrl_c)));
    auto raced = co_await std::move(select);
    switch (raced.index()) {
      case 0: record_disk_stop(std::move(std::get<0>(raced))); break;
      case 1: co_return step_dispatched(std::move(std::get<1>(raced)));
      case 2: record_stop(StopCause::Cancellation, now(), core::Interrupted{}); break;
      case 3: record_stop(StopCause::TotalTimeout, ctx_.total_deadline, core::TotalTimeoutExpired{}); break;
      case 4: record_ctrl_c(std::move(std::get<4>(raced))); break;
      default: break;
    }
    if (ctx_.deadline_cap) {
      ctx_.deadline_cap->lower(cleanup_deadline());
    }
  }
  // The effect itself still answers its effect: the stop (in the stop slot)
  // is stepped only after it, so no stop lands during a report write.
  Instant deadline = stopping_ ? cleanup_deadline() : Instant::max();
  if (stopping_ && session_finish) {
    deadline = std::max(deadline, wait::deadline_after(now(), k_shutdown_grace));
  }
  std::optional<wait::JobReceiver<core::RunEvent>::Reply> reply;
  if (stopping_ && report_event) {
    auto waiting = await_report_job(job);
    reply = co_await std::move(waiting);
    if (reply && !(*reply && (*reply)->result && !std::holds_alternative<core::EffectFailed>(*(*reply)->result))) {
      report_failed_while_stopping();
    }
  } else {
    auto waiting = wait::await_before_deadline(wait::on_one_shot(job), *ctx_.clock, deadline);
    reply = co_await std::move(waiting);
  }
  if (!reply && session_finish) {
    // The report is out and holds the run's outcome: the session's finish
    // that did not end in its budget is left running, and the run ends with
    // the report's code.
    warnings_.push_back({std::string(k_session_finish_incomplete),
                         "the session's finish did not end before its shutdown budget",
                         core::RunFailureKind::Deferred});
    session_finish_left_ = true;
    co_return step(failed(id, std::string(k_session_finish_incomplete), "session finish left running"));
  }
  if (reply && stop_slot_ && !report_event && cancelled_by_the_stop(*reply)) {
    // The stop taken while the effect ran cancelled it: its word that it was
    // cancelled is the stop's doing, not a failure of the run. The stop,
    // stepped next, retires it.
    co_return std::nullopt;
  }
  if (!reply && deferrals_warn() && !report_event && stop_slot_) {
    // The stop came while the effect ran and the machine never sees its
    // completion: it is left running, and the run goes on to its report.
    abandon_work(grace_expired());
    co_return std::nullopt;
  }
  if (!reply && !report_event && end_->budget) {
    // An effect the machine waits for outlived the budget of a stopped run:
    // it is left running, as the drain leaves retired work, and fails; the
    // run goes on to its whole report, a failed run's failure with the
    // grace after it being its one failure line.
    const core::RunFailure grace = grace_expired();
    if (end_->budget->cause == StopCause::Failure && !stop_failure_) {
      stop_failure_.emplace();
      if (stop_effect_failure_) {
        stop_failure_->push_back(*stop_effect_failure_);
      }
      stop_failure_->push_back(grace);
    }
    abandon_work(grace);
    co_return step(failed(id, "shell.blocking_io", core::run_failure_text(grace)));
  }
  if (!reply) {
    co_return core::RunFailures{grace_expired()};
  }
  co_return step_dispatched(std::move(*reply));
}

bool RunLoop::cancelled_by_the_stop(const wait::JobReceiver<core::RunEvent>::Reply& reply) {
  if (!reply || !reply->result) {
    return false;
  }
  const auto* failed = std::get_if<core::EffectFailed>(&*reply->result);
  return failed != nullptr && core::run_error_code(failed->failure) == analysis::k_code_cancelled;
}

RunLoop::Failure RunLoop::step_dispatched(wait::JobReceiver<core::RunEvent>::Reply reply) {
  if (!reply || !reply->result) {
    return loop_failure("blocking effect task ended without its completion");
  }
  return step(std::move(*reply->result));
}

// Collects every outstanding task's completion until `deadline`. What the
// stop retired is dropped; a completion the machine still waits for is held
// for it: a stop that lands while the copies are being released comes in
// Cleaning, which takes no stop, and the release's answer is still the
// machine's next event.
asio::awaitable<RunLoop::Failure> RunLoop::drain(Instant deadline) {
  while (outstanding() > 0) {
    auto& rx = channel_.second;
    auto select = wait::ordered_select(wait::on_channel(rx), wait::on_deadline(*ctx_.clock, deadline));
    auto result = co_await std::move(select);
    if (result.index() != 0) {
      co_return core::RunFailures{grace_expired()};
    }
    if (!std::get<0>(result)) {
      co_return loop_failure("completion channel closed");
    }
    Completion& completion = *std::get<0>(result);
    if (auto failure = count_in(completion)) {
      co_return failure;
    }
    if (const auto id = core::run_event_completion_id(completion.event); id && machine_.pending.contains(*id)) {
      held_.push_back(std::move(completion));
      continue;
    }
    if (ctx_.metrics && completion.source == Source::Process) {
      ctx_.metrics->process_finished(completion.event, false);
    }
  }
  co_return std::nullopt;
}

// Ends the run with `failures` after cancelling and draining what still
// runs; the drain's own failure follows them.
asio::awaitable<std::expected<RunLoopOutcome, core::RunFailures>> RunLoop::fail(core::RunFailures failures) {
  run_cancel_.cancel();
  reports_->close();
  if (!end_->budget) {
    record_stop(StopCause::Failure, now(), std::nullopt);
  }
  if (core::has_failure_kind(failures, core::RunFailureKind::GraceExpired)) {
    co_return std::unexpected(std::move(failures));  // the grace is spent: nothing more to wait for
  }
  auto draining = drain(cleanup_deadline());
  auto drained = co_await std::move(draining);
  if (drained) {
    core::append_run_failures(failures, std::move(*drained));
  }
  co_return std::unexpected(std::move(failures));
}

// After a stop was stepped every task still running is collected within the
// shutdown budget; the run goes on with the machine's own stop handling
// once none is left, or once what is left has outlived the budget. Any
// other drain failure ends the run, after a failed effect with that
// effect's failure first.
asio::awaitable<RunLoop::Failure> RunLoop::drain_after_stop() {
  drain_due_ = false;
  auto draining = drain(cleanup_deadline());
  auto drained = co_await std::move(draining);
  std::optional<core::RunFailure> effect_failure = std::exchange(stopped_effect_failure_, std::nullopt);
  if (!drained) {
    co_return std::nullopt;
  }
  core::RunFailures failures;
  if (effect_failure) {
    failures.push_back(std::move(*effect_failure));
  }
  core::append_run_failures(failures, *drained);
  if (stopping_ && end_->budget && core::has_failure_kind(*drained, core::RunFailureKind::GraceExpired)) {
    // Work the stop retired (a copy of a large project, say) runs on past
    // the budget: the run still ends with its report, and what that work
    // may still write into is left to the janitor. A failure keeps its
    // failures for the run's failure line.
    if (end_->budget->cause == StopCause::Failure && !stop_failure_) {
      stop_failure_ = std::move(failures);
    }
    abandon_work(*std::find_if(drained->begin(), drained->end(),
                               [](const core::RunFailure& f) { return f.kind == core::RunFailureKind::GraceExpired; }));
    co_return std::nullopt;
  }
  co_return failures;
}

asio::awaitable<std::expected<RunLoopOutcome, core::RunFailures>> RunLoop::run() {
  if (auto failure = step(core::Start{})) {
    co_return std::unexpected(std::move(*failure));
  }
  while (true) {
    if (drain_due_) {
      auto draining = drain_after_stop();
      if (auto failure = co_await std::move(draining)) {
        run_cancel_.cancel();
        co_return std::unexpected(std::move(*failure));
      }
    }
    if (machine_.phase == core::RunPhase::Finished) {
      break;
    }
    if (pending_failure_) {
      auto failing = fail(core::RunFailures{*pending_failure_});
      co_return co_await std::move(failing);
    }
    // A failed write of a handed-in report event comes first, as it would
    // have had the loop waited for it; then what waited for the writes.
    if (!reports_->busy()) {
      if (auto failed = reports_->take_failure()) {
        if (auto failure = step_report_failure(std::move(*failed))) {
          auto failing = fail(std::move(*failure));
          co_return co_await std::move(failing);
        }
        continue;
      }
      if (!deferred_.empty()) {
        if (auto failure = replay_deferred()) {
          auto failing = fail(std::move(*failure));
          co_return co_await std::move(failing);
        }
        continue;
      }
    } else if (!deferred_.empty()) {
      auto waiting = wait_for_reports();
      if (auto failure = co_await std::move(waiting)) {
        auto failing = fail(std::move(*failure));
        co_return co_await std::move(failing);
      }
      continue;
    }
    if (disk_branch_on()) {
      if (auto report = ctx_.disk->published().report()) {
        record_disk_stop(std::move(*report));
      }
    }
    // Tests that finished before or at the wake-up of a stop still count:
    // what is already in the channel is stepped before the stop is.
    if (stop_slot_ && held_.empty() && channel_.second.peek() != nullptr) {
      held_.push_back(std::move(*channel_.second.take()));
      if (auto failure = count_in(held_.back())) {
        auto failing = fail(std::move(*failure));
        co_return co_await std::move(failing);
      }
    }
    if (stop_slot_ && held_.empty()) {
      auto event = std::move(*stop_slot_);
      stop_slot_.reset();
      if (auto failure = step(std::move(event))) {
        auto failing = fail(std::move(*failure));
        co_return co_await std::move(failing);
      }
      continue;
    }
    std::optional<Completion> next;
    if (!held_.empty()) {
      next = std::move(held_.front());
      held_.pop_front();
    } else if (!stopping_ && !ctx_.interrupt.is_cancelled() && now() < ctx_.total_deadline &&
               channel_.second.peek() != nullptr) {
      next = std::move(*channel_.second.take());
      if (auto failure = count_in(*next)) {
        auto failing = fail(std::move(*failure));
        co_return co_await std::move(failing);
      }
    }
    if (!next) {
      drop_retired();
      // The writer ends its writing on a thread of its own: it is asked once
      // here, and every decision of this turn keeps to that answer. Only the
      // loop hands events in, so an answer that it writes nothing holds; one
      // that it still writes may be stale by the wait, whose branch for the
      // writer's settling is then ready at once. Asking again for each
      // decision lost the settling between them: the run stalled with work
      // queued, or waited for a wake-up already gone.
      const bool writing = reports_->busy();
      if (!queue_.empty() && (runs_beside_reports(queue_.front()) || !writing)) {
        core::RunEffect effect = std::move(queue_.front());
        queue_.pop_front();
        auto dispatching = dispatch(std::move(effect));
        if (auto failure = co_await std::move(dispatching)) {
          auto failing = fail(std::move(*failure));
          co_return co_await std::move(failing);
        }
        continue;
      }
      if (outstanding() == 0 && !writing) {
        // Nothing in flight will answer what the machine waits for.
        auto failing = fail(loop_failure(core::run_stall_text(machine_)));
        co_return co_await std::move(failing);
      }
      if (stopping_) {
        auto receiving = wait_stopping(writing);
        auto received = co_await std::move(receiving);
        if (!received) {
          auto failing = fail(std::move(received.error()));
          co_return co_await std::move(failing);
        }
        if (!*received) {
          continue;  // the report events handed in are written
        }
        next = std::move(**received);
      } else {
        auto receiving = main_wait(writing);
        auto received = co_await std::move(receiving);
        if (!received) {
          auto failing = fail(std::move(received.error()));
          co_return co_await std::move(failing);
        }
        if (!*received) {
          continue;  // a stop: stepped at the head
        }
        next = std::move(**received);
      }
      if (auto failure = count_in(*next)) {
        auto failing = fail(std::move(*failure));
        co_return co_await std::move(failing);
      }
    }
    auto admitting = admit(std::move(*next));
    if (auto failure = co_await std::move(admitting)) {
      auto failing = fail(std::move(*failure));
      co_return co_await std::move(failing);
    }
  }
  // Every task must have sent its completion before the run is done, but
  // for the work a stopped run left running.
  if (!end_->abandoned_work) {
    auto draining = drain(cleanup_deadline());
    if (auto failure = co_await std::move(draining)) {
      co_return std::unexpected(std::move(*failure));
    }
  }
  RunLoopOutcome outcome;
  // The lists leave the record with the outcome: the finalization takes
  // them from there.
  outcome.finalization_messages = std::exchange(messages_, {});
  outcome.finalization_warnings = std::exchange(warnings_, {});
  outcome.end_state = *end_;
  outcome.exit_code =
      session_finish_left_ && reported_exit_code_ ? *reported_exit_code_ : core::run_exit_code(machine_);
  outcome.run_id = machine_.run_id;
  outcome.stop_failure = std::move(stop_failure_);
  outcome.report_failure = std::move(report_failure_);
  outcome.reported_exit_code = reported_exit_code_;
  co_return outcome;
}

}  // namespace loop_detail

StepFacts step_facts(const core::RunEvent& event) {
  StepFacts facts;
  facts.targets_resolved = std::holds_alternative<core::TargetsResolved>(event);
  facts.preflight_completed = std::holds_alternative<core::PreflightCompleted>(event);
  facts.cleanup_finished = std::holds_alternative<core::CleanupFinished>(event);
  facts.worker = event_worker(event);
  facts.worker_free =
      std::holds_alternative<core::WorkerReset>(event) || std::holds_alternative<core::CandidateLoaded>(event);
  if (const auto* analysed = std::get_if<core::AnalysisFinished>(&event); analysed && analysed->result.spool) {
    facts.discovered = analysed->result.spool->candidates;
  }
  return facts;
}

std::string_view execution_progress_stage(core::RunPhase phase) {
  using P = core::RunPhase;
  switch (phase) {
    case P::Validate: return "resolving targets";
    case P::Preflight: return "checking workspace";
    case P::Copy:
    case P::MaterializationVerification: return "preparing workers";
    case P::Baseline: return "running baseline";
    case P::BudgetCheck: return "checking execution budget";
    case P::Analyze: return "analyzing sources";
    case P::Mutants: return "testing mutants";
    case P::Finalize: return "writing results";
    case P::Cleaning:
    case P::Finished: return "cleaning up";
  }
  return "cleaning up";
}

std::size_t completion_capacity(std::uint32_t jobs) noexcept {
  const std::size_t n = jobs;
  return n == std::numeric_limits<std::size_t>::max() ? n : n + 1;
}

std::string format_shutdown_grace_expired(StopCause cause, std::size_t process_tasks, std::size_t blocking_tasks) {
  return fmt::format("{}: shutdown grace expired after 2s (process tasks: {}, blocking I/O tasks: {})",
                     loop_detail::cause_text(cause), process_tasks, blocking_tasks);
}

core::RunFailure shutdown_grace_expired(StopCause cause, std::size_t process_tasks, std::size_t blocking_tasks) {
  return plain_failure(format_shutdown_grace_expired(cause, process_tasks, blocking_tasks),
                       core::RunFailureKind::GraceExpired);
}

boost::asio::awaitable<std::expected<RunLoopOutcome, core::RunFailures>> run_effect_loop(RunLoopContext context,
                                                                                         core::RunMachine machine) {
  ZORBEK_ASSERT(context.roots != nullptr);
  // The loop's waits share one wake-up per instant.
  context.clock = std::make_shared<SharedWakeupClock>(std::move(context.clock));
  auto loop = std::make_shared<loop_detail::RunLoop>(std::move(context), std::move(machine));
  auto body = loop->run();
  auto outcome = co_await std::move(body);
  loop->log_peaks();
  co_return outcome;
}

}  // namespace zorbek::cli::run
