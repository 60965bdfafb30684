#include "cli/run/run_loop_internal.hpp"

namespace zorbek::cli::run::loop_detail {
namespace {

// The last disk sample before the execution root's cleanup: not taken (a
// stopped run needs none), not finished within the budget, or taken, with
// the stop it found; a sample that failed is a measurement stop.
struct PreCleanSample {
  enum class Kind : std::uint8_t { NotTaken, Late, Taken };
  Kind kind = Kind::NotTaken;
  std::optional<core::DiskStopReport> stop;
};

// The sample's blocking job as `bounded_blocking` answers it: nothing when
// the deadline came first, the job's own failure, or the sample's answer.
PreCleanSample pre_clean_sample(std::optional<std::expected<SampleAnswer, std::string>> answer) {
  const auto measurement_failed = [](std::string text) {
    return core::DiskStopReport{
        core::DiskStopCode::measurement_failed, std::nullopt, std::nullopt, std::move(text), {}};
  };
  if (!answer) {
    return {PreCleanSample::Kind::Late, std::nullopt};
  }
  if (!*answer) {
    return {PreCleanSample::Kind::Taken, measurement_failed(std::move(answer->error()))};
  }
  SampleAnswer& sampled = **answer;
  if (!sampled) {
    return {PreCleanSample::Kind::Taken, measurement_failed(std::move(sampled.error()))};
  }
  return {PreCleanSample::Kind::Taken, std::move(*sampled)};
}

}  // namespace

asio::awaitable<RootCleanupResult> RunLoop::clean_root(core::DiskRoot root) {
  const Instant deadline = cleanup_deadline();
  if (ctx_.roots) {
    std::optional<std::string> thrown;
    try {
      auto clean = ctx_.roots->clean(root, deadline, cleanup_cause());
      co_return co_await std::move(clean);
    } catch (const std::exception& e) {
      thrown = e.what();
    }
    RootCleanupResult result;
    result.kind = RootCleanupResult::Kind::Failed;
    result.message = {std::string(k_cleanup_failed), *thrown, core::RunFailureKind::Failed};
    result.report = left_root(root, core::DiskCleanupStatus::failed, *thrown);
    co_return result;
  }
  auto cleaning = bounded_blocking(
      [f = ctx_.finalizer, root] {
        return root == core::DiskRoot::Execution ? f->clean_execution_root() : f->clean_delivery_root();
      },
      deadline);
  auto cleaned = co_await std::move(cleaning);
  RootCleanupResult result;
  if (!cleaned) {
    result.kind = RootCleanupResult::Kind::Deferred;
    result.message = {std::string(k_cleanup_deferred), "managed-root cleanup budget expired",
                      core::RunFailureKind::Deferred};
    result.report = left_root(root, core::DiskCleanupStatus::deferred, "managed-root cleanup budget expired");
  } else if (!*cleaned || **cleaned) {
    std::string text = !*cleaned ? cleaned->error() : ***cleaned;
    result.kind = RootCleanupResult::Kind::Failed;
    result.message = {std::string(k_cleanup_failed), text, core::RunFailureKind::Failed};
    result.report = left_root(root, core::DiskCleanupStatus::failed, std::move(text));
  } else {
    result.kind = RootCleanupResult::Kind::Clean;
    result.report = core::disk_cleanup_report(root, core::DiskCleanupStatus::clean);
  }
  co_return result;
}

asio::awaitable<std::expected<core::RunEvent, core::RunFailures>> RunLoop::clean_execution_root(core::RunEvent event) {
  const core::EffectId id = std::get<core::CleanupFinished>(event).id;
  if (core::request_root_cleanup(*end_, core::DiskRoot::Execution) != core::EndAnswer::Accepted) {
    co_return std::unexpected(loop_failure("disk lifecycle rejected execution cleanup request"));
  }
  auto cleaning = clean_root(core::DiskRoot::Execution);
  RootCleanupResult result = co_await std::move(cleaning);
  end_->execution_cleanup = std::move(result.report);
  const bool finished = core::finish_root_cleanup(*end_, core::DiskRoot::Execution, disk_cleanup_outcome(result)) ==
                        core::EndAnswer::Accepted;
  switch (result.kind) {
    case RootCleanupResult::Kind::Clean:
      if (!finished) {
        co_return std::unexpected(loop_failure("disk lifecycle rejected clean execution cleanup"));
      }
      co_return event;
    case RootCleanupResult::Kind::Failed:
      if (!finished) {
        co_return std::unexpected(loop_failure("disk lifecycle rejected failed execution cleanup"));
      }
      co_return failed(id, std::string(k_cleanup_failed), core::run_failure_text(result.message));
    case RootCleanupResult::Kind::Deferred:
    case RootCleanupResult::Kind::Retained: break;
  }
  if (!finished) {
    co_return std::unexpected(loop_failure("disk lifecycle rejected deferred execution cleanup"));
  }
  note_unfinished(result.message);
  if (deferrals_warn()) {
    co_return event;  // the record says deferred; the run keeps its exit code
  }
  co_return failed(id, std::string(k_cleanup_deferred), core::run_failure_text(result.message));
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
  const auto execution = std::find_if(disk.cleanup.begin(), disk.cleanup.end(), [](const core::DiskCleanupReport& r) {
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
  if (std::none_of(disk.cleanup.begin(), disk.cleanup.end(), [](const core::DiskCleanupReport& r) {
        return r.root_id == core::disk_root_id(core::DiskRoot::Delivery);
      })) {
    disk.cleanup.push_back(
        core::disk_cleanup_report(core::DiskRoot::Delivery, core::DiskCleanupStatus::cleanup_after_delivery));
  }
}

// The run's end: deliver run_finished, record the report's end, clean the
// delivery root, then complete the run, or fail it with every message met
// while finishing.
asio::awaitable<RunLoop::Failure> RunLoop::deliver_final(core::RunEffect effect) {
  const core::EffectId id = core::run_effect_id(effect);
  auto& summary = std::get<core::report::RunFinished>(std::get<core::EmitReport>(effect).event).summary;
  complete_summary(summary);
  const std::uint32_t summary_exit_code = summary.exit_code;
  auto job =
      wait::start_task_job(ctx_.executor, ctx_.clock, dispatch_task(ctx_.dispatcher, std::move(effect), run_cancel_));
  // The report has a grace of its own: what the stop spent before it cannot
  // shorten its write.
  const Instant own_grace = wait::deadline_after(now(), k_shutdown_grace);
  auto delivery_deadline = [&] { return std::max(cleanup_deadline(), stopping_ ? own_grace : Instant::min()); };
  std::optional<wait::JobReceiver<core::RunEvent>::Reply> reply;
  while (!reply) {
    const Instant deadline = delivery_deadline();
    if (ctx_.deadline_cap) {
      ctx_.deadline_cap->lower(deadline);
    }
    // The deadline comes first: a blocked standard output never holds the
    // run. Until the run stops, a stop is watched too; it only shortens the
    // wait and makes no event.
    const bool watch = !stopping_;
    auto select = wait::ordered_select(
        wait::on_deadline(*ctx_.clock, deadline), wait::optional_branch(watch, wait::on_cancel(ctx_.interrupt)),
        wait::optional_branch(watch && ctrl_c_on(), wait::on_one_shot(*ctx_.ctrl_c)),
        wait::optional_branch(watch, wait::on_deadline(*ctx_.clock, ctx_.total_deadline)), wait::on_one_shot(job));
    auto result = co_await std::move(select);
    switch (result.index()) {
      case 0:
        // The delivery itself still counts as blocking work in flight.
        co_return core::RunFailures{shutdown_grace_expired(cleanup_cause(), process_tasks_, blocking_tasks_ + 1)};
      case 1:
        interrupted_at_delivery_ = true;
        record_stop(StopCause::Cancellation, now(), std::nullopt);
        break;
      case 2:
        if (auto& answer = std::get<2>(result); !answer || answer->has_value()) {
          run_cancel_.cancel();
          stopping_ = true;
          co_return loop_failure(answer ? **answer : std::string("install Ctrl+C handler: monitor stopped"));
        }
        interrupted_at_delivery_ = true;
        record_stop(StopCause::Cancellation, now(), std::nullopt);
        break;
      case 3: record_stop(StopCause::TotalTimeout, ctx_.total_deadline, std::nullopt); break;
      default: reply.emplace(std::move(std::get<4>(result))); break;
    }
  }
  core::RunEvent delivered = failed(id, "shell.dispatch", "final report delivery ended without its completion");
  if (*reply && (*reply)->result) {
    delivered = std::move(*(*reply)->result);
  }
  const bool acknowledged = std::holds_alternative<core::OutputEmitted>(delivered);
  if (acknowledged) {
    reported_exit_code_ = summary_exit_code;
  } else if (const auto* refused = std::get_if<core::EffectFailed>(&delivered)) {
    end_->report_failed = end_->report_failed || core::is_report_failure(refused->failure);
  }
  using EK = core::DiskLifecycleEvent::Kind;
  if (auto rejected = record_disk(core::DiskLifecycleEvent::of(acknowledged ? EK::ReportCompleted : EK::ReportFailed),
                                  "disk lifecycle rejected report completion")) {
    co_return rejected;
  }
  core::RunFailures diagnostics;
  if (core::request_root_cleanup(*end_, core::DiskRoot::Delivery) != core::EndAnswer::Accepted) {
    co_return loop_failure("disk lifecycle rejected delivery cleanup request");
  }
  if (!end_->drains_proven) {
    // A test tree or capture may still write into the root: leave it.
    if (core::finish_root_cleanup(*end_, core::DiskRoot::Delivery,
                                  {core::DiskCleanupOutcome::Kind::Deferred, std::string(k_not_proven)}) !=
        core::EndAnswer::Accepted) {
      co_return loop_failure("disk lifecycle rejected deferred delivery cleanup");
    }
    core::RunFailure left{std::string(k_cleanup_deferred), std::string(k_not_proven), core::RunFailureKind::Deferred};
    (deferrals_warn() ? warnings_ : diagnostics).push_back(std::move(left));
  } else {
    auto cleaning = clean_root(core::DiskRoot::Delivery);
    RootCleanupResult cleaned = co_await std::move(cleaning);
    const bool clean = cleaned.kind == RootCleanupResult::Kind::Clean;
    if (core::finish_root_cleanup(*end_, core::DiskRoot::Delivery, disk_cleanup_outcome(cleaned)) !=
        core::EndAnswer::Accepted) {
      co_return loop_failure(clean ? "disk lifecycle rejected clean delivery cleanup"
                                   : "disk lifecycle rejected incomplete delivery cleanup");
    }
    if (clean) {
      diagnostics.insert(diagnostics.end(), cleaned.cleanup_ready_failures.begin(),
                         cleaned.cleanup_ready_failures.end());
    } else if (deferrals_warn() && cleaned.kind == RootCleanupResult::Kind::Deferred) {
      warnings_.push_back(std::move(cleaned.message));
    } else {
      diagnostics.push_back(std::move(cleaned.message));
    }
  }
  core::RunFailures completion = messages_;
  constexpr std::string_view k_report_failed = "report.finalization.failed";
  if (const auto* refused = std::get_if<core::EffectFailed>(&delivered); refused != nullptr && !acknowledged) {
    completion.push_back(
        {std::string(k_report_failed),
         fmt::format("{}: {}", core::run_error_code(refused->failure), core::run_error_message(refused->failure)),
         core::RunFailureKind::Failed});
  } else if (!acknowledged) {
    completion.push_back(
        {std::string(k_report_failed), core::run_event_debug(delivered), core::RunFailureKind::Failed});
  }
  completion.insert(completion.end(), diagnostics.begin(), diagnostics.end());
  if (!completion.empty()) {
    messages_.clear();  // they now are the run's failure
    co_return completion;
  }
  // A root left for the janitor keeps the disk lifecycle open: the run is
  // not recorded as completed, and its report already tells why.
  if (warnings_.empty()) {
    if (auto rejected =
            record_disk(core::DiskLifecycleEvent::of(EK::RunCompleted), "disk lifecycle rejected run completion")) {
      co_return rejected;
    }
  }
  co_return step(std::move(delivered));
}

// Before the execution root may go: a last disk sample, every test process
// and output capture proven gone (the backend close), the disk monitor
// joined. Each wait keeps to one cleanup deadline; a proof that is missing
// defers the root's removal to the outer finalization.
asio::awaitable<std::expected<RunLoop::Prepared, core::RunFailures>> RunLoop::prepare_cleanup() {
  const Instant deadline = cleanup_deadline();
  // A stopped run takes no sample no later step needs: its stop is known,
  // and the time left belongs to the report.
  PreCleanSample sample;
  if (!deferrals_warn()) {
    auto sampling = bounded_blocking([disk = ctx_.disk] { return disk->sample(); }, deadline);
    sample = pre_clean_sample(co_await std::move(sampling));
  }
  if (sample.kind == PreCleanSample::Kind::Late) {
    messages_.push_back({std::string(k_measurement_failed), "final pre-clean sample exceeded the shutdown budget",
                         core::RunFailureKind::Failed});
  } else if (sample.stop && !disk_stop_recorded_) {
    record_disk_stop(std::move(*sample.stop));
    co_return Prepared::Stopped;
  }
  // Retired test processes may still be ending: wait for them (keeping any
  // other completion for the intake).
  while (process_tasks_ > 0) {
    auto& rx = channel_.second;
    auto select = wait::ordered_select(wait::on_channel(rx), wait::on_deadline(*ctx_.clock, deadline));
    auto result = co_await std::move(select);
    if (result.index() != 0 || !std::get<0>(result)) {
      break;
    }
    Completion completion = std::move(*std::get<0>(result));
    if (auto failure = count_in(completion)) {
      co_return std::unexpected(std::move(*failure));
    }
    held_.push_back(std::move(completion));
  }
  bool process_proven = process_tasks_ == 0;
  bool output_proven = true;
  auto closing = bounded_blocking([f = ctx_.finalizer] { return f->close_backend(); }, deadline);
  auto closed = co_await std::move(closing);
  if (!closed) {
    note_unfinished({"process.resource.close", "process resource close exceeded shutdown budget"});
    process_proven = output_proven = false;
  } else if (!*closed) {
    messages_.push_back({"process.resource.close", "process resource close task failed: " + closed->error(),
                         core::RunFailureKind::Failed});
    process_proven = output_proven = false;
  } else {
    core::append_run_failures(messages_, std::move((*closed)->messages));
    process_proven = process_proven && (*closed)->trees_proven;
    output_proven = (*closed)->output_proven;
  }
  if (abandoned_work_) {
    output_proven = false;  // retired work may still write into the roots
  }
  // The execution root's last measurement, on a cleanup thread of its own:
  // what a clean cleanup then removed.
  bool measurement_joined = true;
  {
    auto measuring = run_cleanup_job<std::expected<std::uint64_t, std::string>>(
        [disk = ctx_.disk] { return disk->measure_execution_root(); },
        ctx_.spawn_cleanup ? ctx_.spawn_cleanup : spawn_cleanup_thread, *ctx_.clock, deadline);
    auto measured = co_await std::move(measuring);
    std::optional<std::string> failure;
    if (!measured) {
      measurement_joined = false;
      failure = workspace::cleanup_failure_display(measured.error());
    } else if (!*measured) {
      failure = measured->error();
    } else {
      final_measurement_ = **measured;
    }
    if (failure && deferrals_warn() && !disk_stop_recorded_) {
      // The run's stop is already known: the root waits for the janitor.
      note_unfinished({std::string(k_measurement_failed), "final execution measurement failed: " + *failure});
    } else if (failure) {
      if (!disk_stop_recorded_) {
        record_disk_stop(
            core::DiskStopReport{core::DiskStopCode::measurement_failed, std::nullopt, std::nullopt, *failure, {}});
        co_return Prepared::Stopped;
      }
      messages_.push_back({std::string(k_measurement_failed), "final execution measurement failed: " + *failure,
                           core::RunFailureKind::Failed});
    }
  }
  // The join is the monitor's own answer: a monitor that did not end in
  // time leaves both roots to the janitor, never removed under it.
  const Instant stop_at = now();
  const wait::Duration left = stop_at < deadline ? deadline - stop_at : wait::Duration::zero();
  auto joining = bounded_blocking([disk = ctx_.disk, left] { return disk->stop(left); }, deadline);
  auto stopped = co_await std::move(joining);
  const bool joined = stopped && *stopped && **stopped;
  if (!joined) {
    note_unfinished({std::string(k_measurement_failed), "disk monitor join exceeded shutdown budget"});
  }
  disk_monitor_stopped_ = true;
  using EK = core::DiskLifecycleEvent::Kind;
  const std::pair<core::DiskLifecycleEvent, std::string_view> proofs[] = {
      {core::DiskLifecycleEvent::of(process_proven ? EK::ProcessDrainProven : EK::ProcessDrainFailed),
       "disk lifecycle rejected process drain completion"},
      {core::DiskLifecycleEvent::of(output_proven ? EK::OutputDrainProven : EK::OutputDrainFailed),
       "disk lifecycle rejected output drain completion"},
      {core::DiskLifecycleEvent::of(joined ? EK::MonitorJoinProven : EK::MonitorJoinFailed),
       "disk lifecycle rejected monitor join completion"},
  };
  for (const auto& [event, rejection] : proofs) {
    if (auto rejected = record_disk(event, rejection)) {
      co_return std::unexpected(std::move(*rejected));
    }
  }
  if (process_proven && output_proven && joined && measurement_joined) {
    end_->drains_proven = true;
    co_return Prepared::Proceed;
  }
  end_->execution_cleanup =
      left_root(core::DiskRoot::Execution, core::DiskCleanupStatus::deferred, std::string(k_not_proven));
  co_return Prepared::Deferred;
}

}  // namespace zorbek::cli::run::loop_detail
