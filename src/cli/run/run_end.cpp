#include "cli/run/run_loop_internal.hpp"

#include "util/fatal.hpp"

namespace zorbek::cli::run::loop_detail {

asio::awaitable<RootCleanupOutcome> RunLoop::clean_root(core::DiskRoot root, Instant deadline) {
  std::optional<std::string> thrown;
  try {
    auto clean = ctx_.roots->clean(root, deadline, cleanup_cause());
    co_return co_await std::move(clean);
  } catch (const std::exception& e) {
    thrown = e.what();
  }
  co_return left_root(root, core::DiskCleanupStatus::failed, *thrown);
}

// The loop's part of the summary: what only the loop knows at the end.
void RunLoop::complete_summary(core::report::RunSummary& summary) {
  auto& disk = summary.disk;
  DiskFigures figures = ctx_.disk->final_figures();
  if (figures.end_capacity_error) {
    messages_.push_back({std::string(k_measurement_failed),
                         "end free-space query failed: " + *figures.end_capacity_error, core::RunFailureKind::Failed});
  }
  disk.minimum_available_bytes = figures.minimum_available_bytes;
  disk.peak_owned_bytes = figures.peak_owned_bytes;
  disk.sample_count = figures.sample_count;
  disk.maximum_measurement_ms = figures.maximum_measurement_ms;
  disk.filesystems = std::move(figures.filesystems);
  disk.stale_roots_reclaimed = figures.stale_roots_reclaimed;
  disk.removed_logical_bytes =
      end_->execution_cleanup_state == core::RootCleanupState::Completed ? final_measurement_ : std::nullopt;
  // A disk stop the machine ignored (it came in Cleaning) still belongs in
  // the final report.
  if (disk_stop_ && !disk.stop) {
    disk.stop = disk_stop_;
  }
  // The machine saw the first published stop only; every later one the
  // monitor published joins the report as a secondary finding.
  const DiskStopLatch& latch = ctx_.disk->published();
  if (auto latched = latch.report()) {
    if (!disk.stop) {
      disk.stop = std::move(latched);
    } else {
      if (auto first = latch.first_stop()) {
        core::merge_disk_stop(*disk.stop, *first);
      }
      core::append_disk_stop_findings(*disk.stop, std::move(latched->secondary));
    }
  }
  if (const auto& stop = end_->lifecycle.stop) {
    core::record_disk_stop(disk.stop, *stop);
  }
  if (!messages_.empty()) {
    summary.complete = false;
    if (summary.exit_code == 0) {
      summary.exit_code = 2;
    }
    if (disk.stop) {
      std::vector<core::DiskSecondary> findings;
      findings.reserve(messages_.size());
      for (const auto& message : messages_) {
        findings.push_back(finalization_finding(message));
      }
      core::append_disk_stop_findings(*disk.stop, std::move(findings));
    }
  }
  if (disk.enforcement.empty()) {
    disk.enforcement.push_back(core::DiskEnforcement{core::DiskEnforcement::PortableGuard{}});
  }
  const auto execution = std::find_if(disk.cleanup.begin(), disk.cleanup.end(), [](const core::RootCleanupOutcome& r) {
    return r.root_id == core::disk_root_id(core::DiskRoot::Execution);
  });
  if (execution != disk.cleanup.end()) {
    if (end_->execution_cleanup) {
      auto root_id = std::move(execution->root_id);
      auto owner = std::move(execution->owner);
      *execution = *end_->execution_cleanup;
      execution->root_id = std::move(root_id);
      execution->owner = std::move(owner);
    }
    // Once per summary, on every path: the recorded cleanup (or the report
    // as it stands) with the start-up janitor's notes after it.
    workspace::disk_cleanup_report_absorb(ctx_.janitor, *execution);
  }
  if (std::none_of(disk.cleanup.begin(), disk.cleanup.end(), [](const core::RootCleanupOutcome& r) {
        return r.root_id == core::disk_root_id(core::DiskRoot::Delivery);
      })) {
    disk.cleanup.push_back(
        core::root_cleanup_outcome(core::DiskRoot::Delivery, core::DiskCleanupStatus::cleanup_after_delivery));
  }
}

// The run's end: deliver run_finished within its deadline; the end's walk
// then records the report's end, has the delivery root cleaned (or left),
// and completes the run or fails it with every message met while finishing.
asio::awaitable<RunLoop::Failure> RunLoop::deliver_final(core::RunEffect effect) {
  const core::EffectId id = core::run_effect_id(effect);
  auto& summary = std::get<core::report::RunFinished>(std::get<core::EmitReport>(effect).event).summary;
  // A session lost while the run ran fails the run whatever its mutants
  // said: what the run recorded cannot be resumed.
  bool session_lost = false;
  if (ctx_.session_end_check) {
    auto checking = bounded_blocking(ctx_.session_end_check, cleanup_deadline());
    auto checked = co_await std::move(checking);
    if (checked && *checked && **checked) {
      messages_.push_back(std::move(***checked));
      session_lost = true;
    }
  }
  complete_summary(summary);
  if (session_lost) {
    summary.exit_code = std::max<std::uint32_t>(summary.exit_code, 2);
  }
  const std::uint32_t summary_exit_code = summary.exit_code;
  auto job =
      wait::start_task_job(ctx_.executor, ctx_.clock, dispatch_task(ctx_.dispatcher, std::move(effect), run_cancel_));
  // Once run_finished is on its way the run's outcome is the report's: a
  // press or the total deadline now makes no stop for the machine and leaves
  // the exit code alone. It starts the report's budget as any stop does, so
  // that a reader that keeps up still gets the whole report and one that
  // does not cannot hold the run; a stop that came before has started it
  // already, and a press after it changes nothing here (a second press ends
  // the process at once as ever).
  bool stopped_here = false;
  std::optional<wait::JobReceiver<core::RunEvent>::Reply> reply;
  while (!reply && !stopping_ && !stopped_here) {
    if (ctx_.deadline_cap) {
      ctx_.deadline_cap->lower(cleanup_deadline());
    }
    auto select = wait::ordered_select(wait::on_cancel(ctx_.interrupt),
                                       wait::optional_branch(ctrl_c_on(), wait::on_one_shot(*ctx_.ctrl_c)),
                                       wait::on_deadline(*ctx_.clock, ctx_.total_deadline), wait::on_one_shot(job));
    auto result = co_await std::move(select);
    switch (result.index()) {
      case 0:
      case 1: stop_report(StopCause::Cancellation, now()); break;
      case 2: stop_report(StopCause::TotalTimeout, ctx_.total_deadline); break;
      default: reply.emplace(std::move(std::get<3>(result))); break;
    }
    stopped_here = !reply;
  }
  if (!reply) {
    auto waiting = await_report_job(job);
    reply = co_await std::move(waiting);
    if (!reply) {
      // The finalization keeps to the budget the delivery ran out of.
      if (!end_->budget) {
        end_->budget = ShutdownBudget{now(), StopCause::TotalTimeout};
      }
      // The delivery itself still counts as blocking work in flight.
      co_return core::RunFailures{shutdown_grace_expired(cleanup_cause(), process_tasks_, blocking_tasks_ + 1)};
    }
  }
  core::RunEvent delivered = failed(id, "shell.dispatch", "final report delivery ended without its completion");
  if (*reply && (*reply)->result) {
    delivered = std::move(*(*reply)->result);
  }
  // What follows the report (its end recorded, the delivery root's cleanup)
  // has a grace from the report's end once the run is stopping, as the
  // steps after one of the machine's have: a report that took its own
  // budget leaves its root the time to go.
  const Instant after_report = stopping_ || stopped_here
                                   ? std::max(end_deadline(), wait::deadline_after(now(), k_shutdown_grace))
                                   : end_deadline();
  EndWalk walk;
  walk.summary_exit_code = summary_exit_code;
  auto walking = walk_end(core::FinalDelivered{delivered, after_report}, walk);
  const core::EndEffect last = co_await std::move(walking);
  if (const auto* failing = std::get_if<core::FailLoop>(&last)) {
    co_return failing->failures;
  }
  ZORBEK_ASSERT(std::holds_alternative<core::AnswerDelivery>(last));
  co_return step(std::move(delivered));
}

// A report write of a stopped run, awaited while the report's budget
// lasts: the budget grows with what the reader takes, so its end is asked
// again when it comes. Nothing when the budget ran out first, even when the
// write ended at that same instant.
asio::awaitable<std::optional<wait::JobReceiver<core::RunEvent>::Reply>> RunLoop::await_report_job(
    wait::JobReceiver<core::RunEvent>& job) {
  while (true) {
    const Instant until = report_window();
    if (ctx_.deadline_cap) {
      ctx_.deadline_cap->lower(cleanup_deadline());
    }
    // The deadline comes first: a blocked standard output never holds the
    // run.
    auto select = wait::ordered_select(wait::on_deadline(*ctx_.clock, until), wait::on_one_shot(job));
    auto result = co_await std::move(select);
    if (result.index() == 1) {
      co_return std::move(std::get<1>(result));
    }
    if (report_window() <= now()) {
      co_return std::nullopt;
    }
  }
}

// A stop that only the report sees: it starts the report's budget and the
// shutdown budget of what follows the report, and makes no event for the
// machine.
void RunLoop::stop_report(StopCause cause, Instant base) {
  ctx_.report_budget->start(base);
  if (!end_->budget) {
    end_->budget = ShutdownBudget{wait::deadline_after(base, k_shutdown_grace), cause};
  }
}

asio::awaitable<core::EndEffect> RunLoop::walk_end(core::EndEvent event, EndWalk& walk) {
  WalkHands hands(*this, walk);
  auto carrying = carry_out_end(*end_, std::move(event), hands, *ctx_.clock, ctx_.span);
  co_return co_await std::move(carrying);
}

void RunLoop::carry_out_at_once(const core::EndEffect& effect, const EndWalk& walk) {
  if (const auto* note = std::get_if<core::Note>(&effect)) {
    (note->to == core::NoteTo::Warnings ? warnings_ : messages_).push_back(note->failure);
  } else if (const auto* stop = std::get_if<core::RecordDiskStop>(&effect)) {
    record_disk_stop(stop->report);
  } else if (std::holds_alternative<core::LeaveExecutionRoot>(effect)) {
    end_->execution_cleanup =
        left_root(core::DiskRoot::Execution, core::DiskCleanupStatus::deferred, std::string(k_not_proven));
  } else if (std::holds_alternative<core::KeepReportedExitCode>(effect)) {
    reported_exit_code_ = walk.summary_exit_code;
  }
}

asio::awaitable<core::EndEvent> RunLoop::answer(const core::EndEffect& effect, EndWalk& walk) {
  std::optional<asio::awaitable<core::EndEvent>> answering;
  if (const auto* sample = std::get_if<core::TakeSample>(&effect)) {
    answering.emplace(pre_clean_sample(sample->deadline));
  } else if (const auto* processes = std::get_if<core::AwaitProcesses>(&effect)) {
    answering.emplace(await_processes(processes->deadline));
  } else if (const auto* close = std::get_if<core::CloseBackend>(&effect)) {
    answering.emplace(close_backend(close->deadline));
  } else if (const auto* measure = std::get_if<core::MeasureExecution>(&effect)) {
    answering.emplace(measure_execution(measure->deadline));
  } else if (const auto* join = std::get_if<core::JoinMonitor>(&effect)) {
    answering.emplace(join_monitor(join->deadline));
  } else if (const auto* release = std::get_if<core::AwaitRelease>(&effect)) {
    answering.emplace(await_release(walk, release->deadline));
  } else if (const auto* remove = std::get_if<core::RemoveRoot>(&effect)) {
    auto cleaning = clean_root(remove->root, remove->deadline);
    RootCleanupOutcome cleaned = co_await std::move(cleaning);
    co_return core::RootRemoved{std::move(cleaned)};
  }
  // Every effect a walk awaits has its answerer above.
  ZORBEK_ASSERT(answering.has_value());
  co_return co_await std::move(*answering);
}

// The last disk sample before the copies go, as `bounded_blocking` answers
// it: nothing when the deadline came first, the job's own failure, or the
// sample's answer.
asio::awaitable<core::EndEvent> RunLoop::pre_clean_sample(Instant deadline) {
  using Kind = core::PreCleanSampled::Kind;
  auto sampling = bounded_blocking([disk = ctx_.disk] { return disk->sample(); }, deadline);
  std::optional<std::expected<SampleAnswer, std::string>> answer = co_await std::move(sampling);
  if (!answer) {
    co_return core::PreCleanSampled{Kind::Late};
  }
  if (!*answer) {
    co_return core::PreCleanSampled{Kind::Failed, std::nullopt, std::move(answer->error())};
  }
  SampleAnswer& sampled = **answer;
  if (!sampled) {
    co_return core::PreCleanSampled{Kind::Failed, std::nullopt, std::move(sampled.error())};
  }
  if (!*sampled) {
    co_return core::PreCleanSampled{Kind::Clear};
  }
  co_return core::PreCleanSampled{Kind::Found, std::move(*sampled)};
}

// Retired test processes may still be ending: wait for them (keeping any
// other completion for the intake).
asio::awaitable<core::EndEvent> RunLoop::await_processes(Instant deadline) {
  while (process_tasks_ > 0) {
    auto& rx = channel_.second;
    auto select = wait::ordered_select(wait::on_channel(rx), wait::on_deadline(*ctx_.clock, deadline));
    auto result = co_await std::move(select);
    if (result.index() != 0 || !std::get<0>(result)) {
      break;
    }
    Completion completion = std::move(*std::get<0>(result));
    if (auto failure = count_in(completion)) {
      co_return core::ShellFailed{std::move(*failure)};
    }
    held_.push_back(std::move(completion));
  }
  co_return core::ProcessesAwaited{process_tasks_ == 0};
}

asio::awaitable<core::EndEvent> RunLoop::close_backend(Instant deadline) {
  using Kind = core::BackendClosed::Kind;
  auto closing = bounded_blocking([f = ctx_.finalizer] { return f->close_backend(); }, deadline);
  auto closed = co_await std::move(closing);
  if (!closed) {
    co_return core::BackendClosed{Kind::Late};
  }
  if (!*closed) {
    co_return core::BackendClosed{Kind::Failed, {}, std::move(closed->error())};
  }
  co_return core::BackendClosed{Kind::Closed, std::move(**closed)};
}

// The execution root's last measurement, on a cleanup thread of its own:
// what a clean cleanup then removed.
asio::awaitable<core::EndEvent> RunLoop::measure_execution(Instant deadline) {
  auto measuring = run_cleanup_job<std::expected<std::uint64_t, std::string>>(
      [disk = ctx_.disk] { return disk->measure_execution_root(); },
      ctx_.spawn_cleanup ? ctx_.spawn_cleanup : spawn_cleanup_thread, *ctx_.clock, deadline);
  auto measured = co_await std::move(measuring);
  if (!measured) {
    co_return core::ExecutionMeasured{false, workspace::cleanup_failure_display(measured.error())};
  }
  if (!*measured) {
    co_return core::ExecutionMeasured{true, std::move(measured->error())};
  }
  final_measurement_ = **measured;
  co_return core::ExecutionMeasured{true, std::nullopt};
}

asio::awaitable<core::EndEvent> RunLoop::join_monitor(Instant deadline) {
  const Instant stop_at = now();
  const wait::Duration left = stop_at < deadline ? deadline - stop_at : wait::Duration::zero();
  auto joining = bounded_blocking([disk = ctx_.disk, left] { return disk->stop(left); }, deadline);
  auto stopped = co_await std::move(joining);
  co_return core::MonitorJoined{stopped && *stopped && **stopped};
}

// The copies' release awaited within the budget; its completion is kept for
// the intake.
asio::awaitable<core::EndEvent> RunLoop::await_release(EndWalk& walk, Instant deadline) {
  using Kind = core::ReleaseAnswered::Kind;
  auto releasing = bounded_blocking(
      [executor = ctx_.workspaces, effect = *walk.cleanup] { return executor->run(effect, false); }, deadline);
  auto released = co_await std::move(releasing);
  if (released && *released) {
    walk.released = std::move(**released);
    co_return core::ReleaseAnswered{Kind::Done};
  }
  if (released) {
    co_return core::ReleaseAnswered{Kind::Failed, std::move(released->error())};
  }
  co_return core::ReleaseAnswered{Kind::Late};
}

}  // namespace zorbek::cli::run::loop_detail
