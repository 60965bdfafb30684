#include "cli/run/run_loop.hpp"

#include "cli/run/cleanup_thread.hpp"
#include "cli/run/managed_root_cleanup.hpp"
#include "cli/run/run_metrics.hpp"

#include <algorithm>
#include <deque>
#include <exception>
#include <limits>
#include <map>
#include <utility>
#include <variant>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "cli/log/log.hpp"
#include "cli/main/blocking_job.hpp"
#include "cli/main/channel.hpp"
#include "cli/main/select.hpp"
#include "cli/run/shared_wakeups.hpp"
#include "cli/workspace/disk_summary.hpp"

namespace zorbek::cli::run {
namespace {

namespace asio = boost::asio;
using main::CancelSignal;
using main::ChannelReceiver;
using main::ChannelSender;
using main::Instant;

constexpr std::string_view k_loop_target = "zorbek_cli::shell";

enum class Source : std::uint8_t { Process, Blocking };

// What a task sends back: its effect's completion and which set it came from,
// with when the task ended and, for a blocking job, when the job began: the
// worker's time line splits at these instants.
using SampleAnswer = std::expected<std::optional<core::DiskStopReport>, std::string>;

// The disk sample a test's task asked for as soon as its test ended: the
// worker's next test starts on it, so the loop need not take one of its own
// and the measurement runs while the report is written and the copy reset.
struct WorkerSample {
  std::uint32_t worker = 0;
  Instant began{};
  main::JobReceiver<SampleAnswer> answer;
};

struct Completion {
  Source source = Source::Process;
  core::RunEvent event;
  Instant finished_at{};
  std::optional<Instant> job_started;
  std::optional<WorkerSample> sample;
};

core::RunEvent failed(core::EffectId id, std::string code, std::string message) {
  return core::EffectFailed{id, core::RunError{core::RunError::Other{std::move(code), std::move(message)}}};
}

// Why a cleanup that waits for proofs was not attempted.
constexpr std::string_view k_not_proven =
    "process/output drain, disk monitor join, or final disk measurement join was not proven";

std::string join_texts(const std::vector<std::string>& texts) {
  std::string out;
  for (const auto& text : texts) {
    out += out.empty() ? "" : "; ";
    out += text;
  }
  return out;
}

core::DiskCleanupReport cleanup_report(core::DiskRoot root, core::DiskCleanupStatus status,
                                       std::vector<std::string> details) {
  core::DiskCleanupReport report;
  report.root_id = root == core::DiskRoot::Execution ? "execution" : "delivery";
  report.owner = "zorbek";
  report.status = status;
  report.details = std::move(details);
  return report;
}

core::DiskCleanupOutcome lifecycle_outcome(const RootCleanupResult& result) {
  using K = core::DiskCleanupOutcome::Kind;
  switch (result.kind) {
    case RootCleanupResult::Kind::Clean: return {K::Clean, {}};
    case RootCleanupResult::Kind::Failed: return {K::Failed, result.message};
    case RootCleanupResult::Kind::Deferred: return {K::Deferred, result.message};
  }
  return {K::Deferred, result.message};
}

// A finalization message "code: text" as a secondary finding of the stop.
core::DiskSecondary finalization_finding(const std::string& message) {
  const auto colon = message.find(": ");
  if (colon == std::string::npos) {
    return core::DiskSecondary{core::DiskSecondary::Error{"run.finalization.failed", message}};
  }
  return core::DiskSecondary{core::DiskSecondary::Error{message.substr(0, colon), message.substr(colon + 2)}};
}

}  // namespace

std::string effect_failure_text(const core::EffectFailed& failure) {
  return fmt::format("effect failed ({}): {}", core::run_error_code(failure.failure),
                     core::run_error_message(failure.failure));
}

namespace {

std::string_view cause_text(StopCause cause) {
  switch (cause) {
    case StopCause::TotalTimeout: return "total timeout";
    case StopCause::Cancellation: return "cancellation";
    case StopCause::Failure: return "failure";
  }
  return "failure";
}

// A published disk stop as a select branch.
class DiskStopBranch {
 public:
  using result_type = core::DiskStopReport;
  explicit DiskStopBranch(const DiskStopLatch& latch) : latch_(&latch) {}
  [[nodiscard]] bool enabled() const { return true; }
  [[nodiscard]] bool ready() const { return latch_->report().has_value(); }
  [[nodiscard]] core::DiskStopReport take() const { return *latch_->report(); }
  [[nodiscard]] main::Subscription subscribe(std::function<void()> wake) const {
    return latch_->subscribe_wakeup(std::move(wake));
  }

 private:
  const DiskStopLatch* latch_;
};

// The tasks. Each owns (shares) what it touches, catches everything, and
// sends exactly one completion, so the loop never waits for one that cannot
// come.
// A mutant's task asks the disk guard for a sample when its test has ended
// (not once the run is stopping); a stop that sample finds is published to
// the loop like any other, and its answer goes with the completion.
asio::awaitable<void> process_task(std::shared_ptr<ProcessExecutor> executor, asio::any_io_executor blocking,
                                   std::shared_ptr<DiskMonitor> disk, std::shared_ptr<const main::Clock> clock,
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
      completion.sample.emplace(WorkerSample{
          *worker, clock->now(),
          main::start_blocking_job_on(blocking, clock, [disk = std::move(disk)] { return disk->sample(); })});
    } catch (const std::exception&) {
      completion.sample.reset();  // the loop takes the sample itself
    }
  }
  auto send = out.send(std::move(completion));
  co_await std::move(send);
}

asio::awaitable<void> workspace_task(asio::any_io_executor blocking, std::shared_ptr<const main::Clock> clock,
                                     std::shared_ptr<WorkspaceExecutor> executor, core::RunEffect effect,
                                     bool drains_proven, ChannelSender<Completion> out) {
  const core::EffectId id = core::run_effect_id(effect);
  auto began = std::make_shared<std::optional<Instant>>();
  auto job =
      main::start_blocking_job_on(blocking, clock, [executor, effect = std::move(effect), drains_proven, clock, began] {
        *began = clock->now();
        return executor->run(effect, drains_proven);
      });
  auto wait = main::receive(job);
  auto reply = co_await std::move(wait);
  core::RunEvent event = failed(id, "shell.blocking_io", "blocking I/O task was dropped before it ran");
  Instant finished_at = clock->now();
  if (reply && reply->result) {
    event = std::move(*reply->result);
  } else if (reply) {
    event = failed(id, "shell.blocking_io", reply->result.error().message);
  }
  if (reply) {
    finished_at = reply->finished_at;
  }
  // The job wrote `began` before it sent its reply, which this task received.
  auto send = out.send(Completion{Source::Blocking, std::move(event), finished_at, *began});
  co_await std::move(send);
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

class RunLoop {
 public:
  RunLoop(RunLoopContext context, core::RunMachine machine)
      : ctx_(std::move(context)),
        machine_(std::move(machine)),
        channel_(main::make_channel<Completion>(ctx_.executor, completion_capacity(ctx_.jobs))),
        end_(ctx_.end_state) {
    if (!end_) {
      end_ = std::make_shared<RunEndState>();
      end_->lifecycle = *core::disk_lifecycle_new({core::DiskRoot::Execution, core::DiskRoot::Delivery});
    }
    if (!ctx_.ctrl_c) {
      // No monitor: a one-shot that never answers (its sender is kept).
      auto [sender, receiver] = main::make_one_shot<CtrlCAnswer>();
      silent_ctrl_c_.emplace(std::move(sender));
      ctx_.ctrl_c = std::make_shared<main::OneShotReceiver<CtrlCAnswer>>(std::move(receiver));
    }
  }

  asio::awaitable<std::expected<RunLoopOutcome, std::string>> run();

  // How many tasks ran at once at most: the figures that show whether the
  // run kept to its jobs.
  void log_peaks() const {
    log::debug(k_loop_target, ctx_.span, "run loop task peaks",
               {{"peak_process_tasks", peak_process_tasks_}, {"peak_outstanding_tasks", peak_outstanding_}});
  }

 private:
  void raise_peaks() {
    peak_process_tasks_ = std::max(peak_process_tasks_, process_tasks_);
    peak_outstanding_ = std::max(peak_outstanding_, outstanding());
  }

  using Failure = std::optional<std::string>;

  Instant now() const { return ctx_.clock->now(); }
  Instant cleanup_deadline() const {
    const Instant budget = budget_ ? budget_->deadline : main::deadline_after(ctx_.total_deadline, k_shutdown_grace);
    return abandoned_at_ ? std::max(budget, *abandoned_at_) : budget;
  }
  // Work that outlived the budget of a stopped run is left running; what the
  // report still needs (the candidates left to list) gets one more grace.
  void abandon_work(std::string text) {
    if (!abandoned_work_) {
      warnings_.push_back("workspace.cleanup.deferred: " + text);
      abandoned_at_ = main::deadline_after(now(), k_shutdown_grace);
      if (ctx_.grant_report_grace) {
        ctx_.grant_report_grace();
      }
    }
    abandoned_work_ = true;
  }
  StopCause cleanup_cause() const { return budget_ ? budget_->cause : StopCause::TotalTimeout; }
  std::size_t outstanding() const { return process_tasks_ + blocking_tasks_; }
  bool disk_branch_on() const { return !disk_stop_recorded_ && !disk_monitor_stopped_; }
  bool ctrl_c_on() const { return !ctx_.ctrl_c->taken(); }
  std::string grace_expired() const {
    return format_shutdown_grace_expired(cleanup_cause(), process_tasks_, blocking_tasks_);
  }

  void record_stop(StopCause cause, Instant base, std::optional<core::RunEvent> event);
  void record_disk_stop(core::DiskStopReport report);
  void record_ctrl_c(main::OneShotReceiver<CtrlCAnswer>::Reply reply);
  Failure step(core::RunEvent event);
  [[nodiscard]] Failure count_in(const Completion& completion);
  void drop_retired();

  asio::awaitable<Failure> admit(Completion completion);
  asio::awaitable<std::expected<std::optional<Completion>, std::string>> main_wait();
  asio::awaitable<std::expected<Completion, std::string>> wait_stopping();
  asio::awaitable<Failure> dispatch(core::RunEffect effect);
  asio::awaitable<Failure> await_dispatched(core::RunEffect effect);
  asio::awaitable<Failure> deliver_final(core::RunEffect effect);
  Failure step_dispatched(main::JobReceiver<core::RunEvent>::Reply reply);
  // What the preparation of the execution-root cleanup decided.
  enum class Prepared : std::uint8_t { Proceed, Deferred, Stopped };
  asio::awaitable<std::expected<Prepared, std::string>> prepare_cleanup();
  Failure record_disk(core::DiskLifecycleEvent event, std::string_view rejection);
  // A cleanup or a measurement that could not finish: a warning once the
  // run is stopping (its report must still go out whole), else a message
  // that fails the run.
  void note_unfinished(std::string text) { (deferrals_warn() ? warnings_ : messages_).push_back(std::move(text)); }
  // A run stopped by its total timeout or by Ctrl+C still owes a whole
  // report and its own exit code, and so does a failed run whose retired
  // work outlived the grace: what it cannot finish is left behind.
  [[nodiscard]] bool deferrals_warn() const {
    return stopping_ && budget_ && (budget_->cause != StopCause::Failure || abandoned_work_);
  }
  asio::awaitable<RootCleanupResult> clean_root(core::DiskRoot root);
  asio::awaitable<std::expected<core::RunEvent, std::string>> clean_execution_root(core::RunEvent event);
  void complete_summary(core::report::RunSummary& summary);
  asio::awaitable<std::expected<std::optional<core::DiskStopReport>, std::string>> guarded_sample(
      std::optional<WorkerSample> started = std::nullopt);
  asio::awaitable<Failure> drain(Instant deadline);
  asio::awaitable<Failure> drain_after_stop();
  asio::awaitable<std::expected<RunLoopOutcome, std::string>> fail(std::string text);

  // Runs `work` on the blocking executor until `deadline`; nothing when the
  // deadline came first (the job still runs to its end), else its outcome.
  template <typename F>
  asio::awaitable<std::optional<std::expected<std::invoke_result_t<F&>, std::string>>> bounded_blocking(
      F work, Instant deadline) {
    auto job = main::start_blocking_job_on(ctx_.blocking_executor, ctx_.clock, std::move(work));
    auto wait = main::await_before_deadline(main::on_one_shot(job), *ctx_.clock, deadline);
    auto reply = co_await std::move(wait);
    using Result = std::expected<std::invoke_result_t<F&>, std::string>;
    if (!reply) {
      co_return std::nullopt;
    }
    if (!*reply) {
      co_return Result(std::unexpect, "the blocking job was dropped before it ran");
    }
    if (!(*reply)->result) {
      co_return Result(std::unexpect, (*reply)->result.error().message);
    }
    if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
      co_return Result();
    } else {
      co_return Result(std::move(*(*reply)->result));
    }
  }

  // Tells the live progress where the run is, whenever that changed; the
  // resolved targets and a discovered count are news of their own.
  void announce_progress(bool forced = false) {
    const core::MutationSummary& c = machine_.summary;
    const std::uint64_t completed = c.killed + c.survived + c.timeout + c.out_of_memory + c.process_limit + c.error;
    const std::string_view stage = execution_progress_stage(machine_.phase);
    if (!forced && announced_ && announced_->first == stage && announced_->second == completed) {
      return;
    }
    announced_.emplace(stage, completed);
    log::live_progress_update(stage, completed, ctx_.span);
  }

  RunLoopContext ctx_;
  core::RunMachine machine_;
  std::optional<std::pair<std::string_view, std::uint64_t>> announced_;
  std::pair<ChannelSender<Completion>, ChannelReceiver<Completion>> channel_;
  std::optional<main::OneShotSender<CtrlCAnswer>> silent_ctrl_c_;
  CancelSignal run_cancel_;
  std::deque<core::RunEffect> queue_;
  std::deque<Completion> held_;  // received while preparing the cleanup
  std::optional<core::RunEvent> stop_slot_;
  std::optional<std::string> pending_failure_;
  std::optional<ShutdownBudget> budget_;
  std::optional<core::DiskStopReport> disk_stop_;
  std::vector<std::string> messages_;
  // Cleanups and measurements a stopped run left for the janitor.
  std::vector<std::string> warnings_;
  std::size_t process_tasks_ = 0;
  std::size_t blocking_tasks_ = 0;
  std::size_t peak_process_tasks_ = 0;  // never lowered
  std::size_t peak_outstanding_ = 0;
  bool stopping_ = false;
  bool disk_stop_recorded_ = false;
  std::optional<std::uint64_t> final_measurement_;
  std::optional<Instant> clear_sample_began_;             // of the last guard sample that found no stop
  std::map<core::EffectId, Instant> mutant_queued_at_;    // of the queued mutant tests
  std::map<std::uint32_t, WorkerSample> worker_samples_;  // asked for by each worker's last test
  bool disk_monitor_stopped_ = false;
  bool drains_proven_ = false;
  bool interrupted_at_delivery_ = false;
  std::optional<std::uint32_t> reported_exit_code_;
  std::shared_ptr<RunEndState> end_;
  bool drain_due_ = false;                             // a stop was stepped
  std::optional<std::string> report_failure_;          // the first failed report write
  bool abandoned_work_ = false;                        // retired tasks outlived the budget
  std::optional<Instant> abandoned_at_;                // and the grace given after it
  std::optional<std::string> stopped_effect_failure_;  // of the last failed effect stepped
  std::optional<std::string> stop_failure_;            // of a failed run that left work running
  bool run_id_recorded_ = false;                       // in the run's span
};

RunLoop::Failure RunLoop::record_disk(core::DiskLifecycleEvent event, std::string_view rejection) {
  if (core::record_disk_event(end_->lifecycle, std::move(event)) == core::DiskEventAnswer::Rejected) {
    return std::string(rejection);
  }
  return std::nullopt;
}

void RunLoop::record_stop(StopCause cause, Instant base, std::optional<core::RunEvent> event) {
  run_cancel_.cancel();
  stopping_ = true;
  if (!budget_) {
    budget_ = ShutdownBudget{main::deadline_after(base, k_shutdown_grace), cause};
    end_->budget = budget_;
  }
  if (event && !stop_slot_) {
    stop_slot_ = std::move(event);
  }
}

void RunLoop::record_disk_stop(core::DiskStopReport report) {
  disk_stop_recorded_ = true;
  disk_stop_ = report;
  record_stop(StopCause::Failure, now(), core::DiskStopped{std::move(report)});
}

void RunLoop::record_ctrl_c(main::OneShotReceiver<CtrlCAnswer>::Reply reply) {
  if (!reply) {
    pending_failure_ = "install Ctrl+C handler: monitor stopped";
  } else if (reply->has_value()) {
    pending_failure_ = **reply;
  }
  record_stop(pending_failure_ ? StopCause::Failure : StopCause::Cancellation, now(), core::Interrupted{});
}

RunLoop::Failure RunLoop::step(core::RunEvent event) {
  const bool effect_failed = std::holds_alternative<core::EffectFailed>(event);
  const bool stop_event = effect_failed || std::holds_alternative<core::DiskStopped>(event) ||
                          std::holds_alternative<core::TotalTimeoutExpired>(event) ||
                          std::holds_alternative<core::Interrupted>(event);
  if (effect_failed) {
    const auto& failure = std::get<core::EffectFailed>(event);
    stopped_effect_failure_ = effect_failure_text(failure);
    end_->report_failed = end_->report_failed || core::is_report_failure(failure.failure);
    if (core::is_report_failure(failure.failure) && !report_failure_) {
      report_failure_ =
          fmt::format("{}: {}", core::run_error_code(failure.failure), core::run_error_message(failure.failure));
    }
  }
  const core::RunPhase before = machine_.phase;
  const StepFacts facts = step_facts(event);
  auto effects = core::apply_event_in_place(machine_, std::move(event));
  if (!effects) {
    return core::machine_error_display(effects.error());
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
  return std::nullopt;
}

// A completion's task has sent its one answer and is ending: it leaves its
// set. A completion without a task in its set is a broken count.
RunLoop::Failure RunLoop::count_in(const Completion& completion) {
  auto& count = completion.source == Source::Process ? process_tasks_ : blocking_tasks_;
  if (count == 0) {
    return std::string(completion.source == Source::Process ? "process completion had no task"
                                                            : "blocking I/O completion had no task");
  }
  --count;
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
    auto awaited_1 = guarded_sample();
    auto sample = co_await std::move(awaited_1);
    if (!sample) {
      completion.event = failed(*id, "disk.measurement.failed", sample.error());
    } else if (*sample && !disk_stop_recorded_) {
      // The stop is stepped after this completion: the mutant still counts.
      record_disk_stop(std::move(**sample));
    }
  }
  // The workspaces are released: the execution root goes before the machine
  // hears of it, so the summary it issues next reads the result.
  if (std::holds_alternative<core::CleanupFinished>(completion.event) && drains_proven_ &&
      end_->execution_cleanup_state != 2) {
    auto awaited_2 = clean_execution_root(std::move(completion.event));
    auto cleaned = co_await std::move(awaited_2);
    if (!cleaned) {
      co_return std::move(cleaned.error());
    }
    completion.event = std::move(*cleaned);
  }
  co_return step(std::move(completion.event));
}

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
    result.message = "workspace.cleanup.failed: " + *thrown;
    result.report = cleanup_report(root, core::DiskCleanupStatus::failed, {*thrown});
    co_return result;
  }
  auto awaited = bounded_blocking(
      [f = ctx_.finalizer, root] {
        return root == core::DiskRoot::Execution ? f->clean_execution_root() : f->clean_delivery_root();
      },
      deadline);
  auto cleaned = co_await std::move(awaited);
  RootCleanupResult result;
  if (!cleaned) {
    result.kind = RootCleanupResult::Kind::Deferred;
    result.message = "workspace.cleanup.deferred: managed-root cleanup budget expired";
    result.report = cleanup_report(root, core::DiskCleanupStatus::deferred, {"managed-root cleanup budget expired"});
  } else if (!*cleaned || **cleaned) {
    std::string text = !*cleaned ? cleaned->error() : ***cleaned;
    result.kind = RootCleanupResult::Kind::Failed;
    result.message = "workspace.cleanup.failed: " + text;
    result.report = cleanup_report(root, core::DiskCleanupStatus::failed, {std::move(text)});
  } else {
    result.kind = RootCleanupResult::Kind::Clean;
    result.report = cleanup_report(root, core::DiskCleanupStatus::clean, {});
  }
  co_return result;
}

asio::awaitable<std::expected<core::RunEvent, std::string>> RunLoop::clean_execution_root(core::RunEvent event) {
  const core::EffectId id = std::get<core::CleanupFinished>(event).id;
  end_->execution_cleanup_state = 1;
  if (auto rejected = record_disk(core::DiskLifecycleEvent::cleanup_requested(core::DiskRoot::Execution),
                                  "disk lifecycle rejected execution cleanup request")) {
    co_return std::unexpected(std::move(*rejected));
  }
  auto awaited = clean_root(core::DiskRoot::Execution);
  RootCleanupResult result = co_await std::move(awaited);
  const auto outcome = lifecycle_outcome(result);
  switch (result.kind) {
    case RootCleanupResult::Kind::Clean:
      if (auto rejected = record_disk(core::DiskLifecycleEvent::cleanup_finished(outcome, core::DiskRoot::Execution),
                                      "disk lifecycle rejected clean execution cleanup")) {
        co_return std::unexpected(std::move(*rejected));
      }
      end_->execution_cleanup_state = 2;
      end_->execution_cleanup = std::move(result.report);
      co_return event;
    case RootCleanupResult::Kind::Failed:
      end_->execution_cleanup = std::move(result.report);
      if (auto rejected = record_disk(core::DiskLifecycleEvent::cleanup_finished(outcome, core::DiskRoot::Execution),
                                      "disk lifecycle rejected failed execution cleanup")) {
        co_return std::unexpected(std::move(*rejected));
      }
      co_return failed(id, "workspace.cleanup.failed", std::move(result.message));
    case RootCleanupResult::Kind::Deferred: break;
  }
  end_->execution_cleanup = std::move(result.report);
  if (auto rejected = record_disk(core::DiskLifecycleEvent::cleanup_finished(outcome, core::DiskRoot::Execution),
                                  "disk lifecycle rejected deferred execution cleanup")) {
    co_return std::unexpected(std::move(*rejected));
  }
  note_unfinished(result.message);
  if (deferrals_warn()) {
    co_return event;  // the record says deferred; the run keeps its exit code
  }
  co_return failed(id, "workspace.cleanup.deferred", std::move(result.message));
}

asio::awaitable<std::expected<std::optional<Completion>, std::string>> RunLoop::main_wait() {
  auto& rx = channel_.second;
  auto select =
      main::ordered_select(main::optional_branch(disk_branch_on(), DiskStopBranch(ctx_.disk->published())),
                           main::on_cancel(ctx_.interrupt), main::on_deadline(*ctx_.clock, ctx_.total_deadline),
                           main::optional_branch(ctrl_c_on(), main::on_one_shot(*ctx_.ctrl_c)), main::on_channel(rx));
  auto result = co_await std::move(select);
  switch (result.index()) {
    case 0: record_disk_stop(std::move(std::get<0>(result))); break;
    case 1: record_stop(StopCause::Cancellation, now(), core::Interrupted{}); break;
    case 2: record_stop(StopCause::TotalTimeout, ctx_.total_deadline, core::TotalTimeoutExpired{}); break;
    case 3: record_ctrl_c(std::move(std::get<3>(result))); break;
    case 4:
      if (!std::get<4>(result)) {
        co_return std::unexpected(std::string("completion channel closed"));
      }
      co_return std::move(std::get<4>(result));
    default: co_return std::unexpected(std::string("completion channel closed"));
  }
  co_return std::nullopt;
}

asio::awaitable<std::expected<Completion, std::string>> RunLoop::wait_stopping() {
  auto& rx = channel_.second;
  auto select = main::ordered_select(main::on_channel(rx), main::on_deadline(*ctx_.clock, cleanup_deadline()));
  auto result = co_await std::move(select);
  if (result.index() != 0) {
    co_return std::unexpected(grace_expired());
  }
  if (!std::get<0>(result)) {
    co_return std::unexpected(std::string("completion channel closed"));
  }
  co_return std::move(*std::get<0>(result));
}

// A fresh sample, or the answer to one a task asked for already.
asio::awaitable<std::expected<std::optional<core::DiskStopReport>, std::string>> RunLoop::guarded_sample(
    std::optional<WorkerSample> started) {
  const Instant deadline = stopping_ ? cleanup_deadline() : ctx_.total_deadline;
  const Instant began = started ? started->began : now();
  std::optional<std::expected<SampleAnswer, std::string>> sample;
  if (started) {
    auto awaited_w = main::await_before_deadline(main::on_one_shot(started->answer), *ctx_.clock, deadline);
    auto reply = co_await std::move(awaited_w);
    if (!reply) {
    } else if (!*reply) {
      sample.emplace(std::unexpect, "the blocking job was dropped before it ran");
    } else if (!(*reply)->result) {
      sample.emplace(std::unexpect, (*reply)->result.error().message);
    } else {
      sample.emplace(std::move(*(*reply)->result));
    }
  } else {
    auto awaited_3 = bounded_blocking([disk = ctx_.disk] { return disk->sample(); }, deadline);
    sample = co_await std::move(awaited_3);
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
  if (**sample && !***sample && (!clear_sample_began_ || *clear_sample_began_ < began)) {
    clear_sample_began_ = began;
  }
  co_return std::move(**sample);
}

asio::awaitable<RunLoop::Failure> RunLoop::dispatch(core::RunEffect effect) {
  const core::EffectId id = core::run_effect_id(effect);
  const bool needs_sample = std::holds_alternative<core::RunBaseline>(effect) ||
                            std::holds_alternative<core::RunMutant>(effect) ||
                            std::holds_alternative<core::AnalyzeTarget>(effect);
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
  if (needs_sample && !stopping_) {
    // A mutant's test may start on a clear sample that began after the
    // machine asked for it (one that checked a finished test meanwhile).
    // A mutant's test starts on the sample its worker's last test asked for
    // as it ended, when there is one: the copy is back to the snapshot and
    // holds one changed file since.
    std::optional<WorkerSample> handed;
    if (const auto* mutant = std::get_if<core::RunMutant>(&effect); mutant != nullptr && mutant->request.worker) {
      if (auto found = worker_samples_.find(*mutant->request.worker); found != worker_samples_.end()) {
        handed.emplace(std::move(found->second));
        worker_samples_.erase(found);
      }
    }
    const auto queued = mutant_queued_at_.find(id);
    const bool measured_after =
        !handed && queued != mutant_queued_at_.end() && clear_sample_began_ && *clear_sample_began_ > queued->second;
    if (!measured_after) {
      auto awaited_4 = guarded_sample(std::move(handed));
      auto sample = co_await std::move(awaited_4);
      if (!sample) {
        co_return step(failed(id, "disk.measurement.failed", sample.error()));
      }
      if (*sample) {
        if (!disk_stop_recorded_) {
          record_disk_stop(std::move(**sample));
        }
        queue_.push_front(std::move(effect));
        co_return std::nullopt;
      }
    }
    if (stopping_) {
      queue_.push_front(std::move(effect));  // the stop came during the sample
      co_return std::nullopt;
    }
  }
  mutant_queued_at_.erase(id);
  if (needs_sample) {
    // Work that grows the roots on disk: admitted before the drains are
    // proven, never after.
    if (auto rejected = record_disk(core::DiskLifecycleEvent::of(core::DiskLifecycleEvent::Kind::GuardedDispatch),
                                    "disk lifecycle rejected guarded effect dispatch")) {
      co_return rejected;
    }
  }
  if (std::holds_alternative<core::RunBaseline>(effect) || std::holds_alternative<core::RunMutant>(effect)) {
    if (ctx_.metrics) {
      ctx_.metrics->process_starting(effect);
    }
    ++process_tasks_;
    raise_peaks();
    asio::co_spawn(ctx_.executor,
                   process_task(ctx_.processes, ctx_.blocking_executor, ctx_.disk, ctx_.clock, std::move(effect),
                                run_cancel_, ctx_.interrupt, channel_.first),
                   asio::detached);
    co_return std::nullopt;
  }
  if (std::holds_alternative<core::ObserveRemainingBudget>(effect)) {
    const Instant at = now();
    const auto left = at < ctx_.total_deadline ? ctx_.total_deadline - at : main::Duration::zero();
    const auto ns = static_cast<std::uint64_t>(left.count());
    co_return step(core::RemainingBudgetObserved{
        id, core::Duration{ns / 1'000'000'000u, static_cast<std::uint32_t>(ns % 1'000'000'000u)}});
  }
  const bool workspace =
      std::holds_alternative<core::Preflight>(effect) || std::holds_alternative<core::CreateWorker>(effect) ||
      std::holds_alternative<core::LoadCandidate>(effect) || std::holds_alternative<core::ApplyMutation>(effect) ||
      std::holds_alternative<core::ResetWorker>(effect) || std::holds_alternative<core::VerifyOriginals>(effect) ||
      std::holds_alternative<core::Cleanup>(effect);
  if (const auto* reset = std::get_if<core::ResetWorker>(&effect); reset != nullptr && stopping_) {
    // No test runs in a worker after a stop: the copy is removed with the
    // others, or left to the janitor, unreset.
    co_return step(core::WorkerReset{id, reset->worker});
  }
  if (std::holds_alternative<core::VerifyOriginals>(effect) && deferrals_warn()) {
    // The originals are still checked after a stop, but only while the
    // budget lasts: the report must not wait for a large project's scan.
    auto verifying = bounded_blocking(
        [executor = ctx_.workspaces, effect, proven = drains_proven_] { return executor->run(effect, proven); },
        cleanup_deadline());
    auto verified = co_await std::move(verifying);
    if (verified && *verified) {
      co_return step(std::move(**verified));
    }
    if (verified) {
      co_return step(failed(id, "shell.blocking_io", verified->error()));
    }
    note_unfinished("workspace.verify.incomplete: original files were not verified before the shutdown deadline");
    co_return step(core::OriginalsVerified{id, std::get<core::VerifyOriginals>(effect).mode});
  }
  if (auto* cleanup = std::get_if<core::Cleanup>(&effect); cleanup != nullptr && abandoned_work_) {
    // Retired work still holds the copies: the proofs are taken (and
    // fail), nothing is removed, and the execution root waits for the
    // janitor; its record says so.
    if (!drains_proven_ && !disk_monitor_stopped_) {
      auto preparing = prepare_cleanup();
      auto prepared = co_await std::move(preparing);
      if (!prepared) {
        co_return std::move(prepared.error());
      }
    }
    drains_proven_ = false;
    end_->drains_proven = false;
    end_->execution_cleanup =
        cleanup_report(core::DiskRoot::Execution, core::DiskCleanupStatus::deferred, {std::string(k_not_proven)});
    co_return step(core::CleanupFinished{id, std::move(cleanup->release)});
  }
  if (workspace) {
    if (std::holds_alternative<core::Cleanup>(effect) && !drains_proven_) {
      auto awaited_5 = prepare_cleanup();
      auto prepared = co_await std::move(awaited_5);
      if (!prepared) {
        co_return std::move(prepared.error());
      }
      if (*prepared == Prepared::Stopped) {
        queue_.push_front(std::move(effect));  // taken again once the stop is stepped
        co_return std::nullopt;
      }
      if (*prepared == Prepared::Deferred && !deferrals_warn()) {
        co_return step(failed(id, "workspace.cleanup.deferred", std::string(k_not_proven)));
      }
      if (*prepared == Prepared::Deferred) {
        // A stopped run keeps its exit code and its report: the root is the
        // janitor's, its record says deferred, and the copies stay in it.
        note_unfinished("workspace.cleanup.deferred: " + std::string(k_not_proven));
      }
    }
    if (std::holds_alternative<core::Cleanup>(effect) && deferrals_warn()) {
      // The copies are not removed one by one after a stop: the run-wide
      // group ends and they are left where they are, for the execution
      // root's own cleanup or the janitor. Awaited here, within the budget:
      // work that outlives it is left running, the root deferred.
      auto releasing = bounded_blocking([executor = ctx_.workspaces, effect] { return executor->run(effect, false); },
                                        cleanup_deadline());
      auto released = co_await std::move(releasing);
      if (released && *released) {
        auto admitting = admit(Completion{Source::Blocking, std::move(**released)});
        co_return co_await std::move(admitting);
      }
      if (released) {
        co_return step(failed(id, "shell.blocking_io", released->error()));
      }
      abandoned_work_ = true;
      drains_proven_ = false;
      end_->drains_proven = false;
      note_unfinished("workspace.cleanup.deferred: the copies' release did not finish before the shutdown deadline");
      end_->execution_cleanup =
          cleanup_report(core::DiskRoot::Execution, core::DiskCleanupStatus::deferred, {std::string(k_not_proven)});
      co_return step(core::CleanupFinished{id, std::get<core::Cleanup>(effect).release});
    }
    ++blocking_tasks_;
    raise_peaks();
    // After a stop the copies are not removed one by one: the execution
    // root's own cleanup takes them with it, or leaves them to the janitor.
    const bool remove_copies = drains_proven_ && !deferrals_warn();
    asio::co_spawn(ctx_.executor,
                   workspace_task(ctx_.blocking_executor, ctx_.clock, ctx_.workspaces, std::move(effect), remove_copies,
                                  channel_.first),
                   asio::detached);
    co_return std::nullopt;
  }
  if (const auto* emit = std::get_if<core::EmitReport>(&effect);
      emit != nullptr && std::holds_alternative<core::report::RunFinished>(emit->event)) {
    auto awaited_6 = deliver_final(std::move(effect));
    co_return co_await std::move(awaited_6);
  }
  auto awaited_7 = await_dispatched(std::move(effect));
  co_return co_await std::move(awaited_7);
}

asio::awaitable<RunLoop::Failure> RunLoop::await_dispatched(core::RunEffect effect) {
  const bool report_event = std::holds_alternative<core::EmitReport>(effect);
  auto job =
      main::start_task_job(ctx_.executor, ctx_.clock, dispatch_task(ctx_.dispatcher, std::move(effect), run_cancel_));
  if (stopping_ && ctx_.deadline_cap) {
    // What a stopping run still writes keeps to its shutdown deadline.
    ctx_.deadline_cap->lower(cleanup_deadline());
  }
  if (!stopping_) {
    auto select = main::ordered_select(main::optional_branch(disk_branch_on(), DiskStopBranch(ctx_.disk->published())),
                                       main::on_one_shot(job), main::on_cancel(ctx_.interrupt),
                                       main::on_deadline(*ctx_.clock, ctx_.total_deadline),
                                       main::optional_branch(ctrl_c_on(), main::on_one_shot(*ctx_.ctrl_c)));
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
  auto wait =
      main::await_before_deadline(main::on_one_shot(job), *ctx_.clock, stopping_ ? cleanup_deadline() : Instant::max());
  auto reply = co_await std::move(wait);
  if (!reply && deferrals_warn() && !report_event && stop_slot_) {
    // The stop came while the effect ran and the machine never sees its
    // completion: it is left running, and the run goes on to its report.
    abandon_work(grace_expired());
    co_return std::nullopt;
  }
  if (!reply) {
    co_return grace_expired();
  }
  co_return step_dispatched(std::move(*reply));
}

RunLoop::Failure RunLoop::step_dispatched(main::JobReceiver<core::RunEvent>::Reply reply) {
  if (!reply || !reply->result) {
    return std::string("blocking effect task ended without its completion");
  }
  return step(std::move(*reply->result));
}

// The loop's part of the summary: what only the loop knows at the end.
void RunLoop::complete_summary(core::report::RunSummary& summary) {
  auto& disk = summary.disk;
  DiskFigures figures = ctx_.disk->final_figures();
  if (figures.end_capacity_error) {
    messages_.push_back("disk.measurement.failed: end free-space query failed: " + *figures.end_capacity_error);
  }
  disk.minimum_available_bytes = figures.minimum_available_bytes;
  disk.peak_owned_bytes = figures.peak_owned_bytes;
  disk.sample_count = figures.sample_count;
  disk.maximum_measurement_ms = figures.maximum_measurement_ms;
  disk.filesystems = std::move(figures.filesystems);
  disk.stale_roots_reclaimed = figures.stale_roots_reclaimed;
  disk.removed_logical_bytes = end_->execution_cleanup_state == 2 ? final_measurement_ : std::nullopt;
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
        workspace::build_disk_stop_report(*disk.stop, *first);
      }
      workspace::append_disk_stop_findings(*disk.stop, std::move(latched->secondary));
    }
  }
  if (const auto& stop = end_->lifecycle.stop) {
    workspace::disk_stop_report_entry(disk.stop, *stop);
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
      workspace::append_disk_stop_findings(*disk.stop, std::move(findings));
    }
  }
  if (disk.enforcement.empty()) {
    disk.enforcement.push_back(core::DiskEnforcement{core::DiskEnforcement::PortableGuard{}});
  }
  const auto execution = std::find_if(disk.cleanup.begin(), disk.cleanup.end(),
                                      [](const core::DiskCleanupReport& r) { return r.root_id == "execution"; });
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
    workspace::refresh_execution_cleanup_report(*execution, std::nullopt, ctx_.janitor);
  }
  if (std::none_of(disk.cleanup.begin(), disk.cleanup.end(),
                   [](const core::DiskCleanupReport& r) { return r.root_id == "delivery"; })) {
    disk.cleanup.push_back(
        cleanup_report(core::DiskRoot::Delivery, core::DiskCleanupStatus::cleanup_after_delivery, {}));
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
      main::start_task_job(ctx_.executor, ctx_.clock, dispatch_task(ctx_.dispatcher, std::move(effect), run_cancel_));
  // The report has a grace of its own: what the stop spent before it cannot
  // shorten its write.
  const Instant own_grace = main::deadline_after(now(), k_shutdown_grace);
  auto delivery_deadline = [&] { return std::max(cleanup_deadline(), stopping_ ? own_grace : Instant::min()); };
  std::optional<main::JobReceiver<core::RunEvent>::Reply> reply;
  while (!reply) {
    const Instant deadline = delivery_deadline();
    if (ctx_.deadline_cap) {
      ctx_.deadline_cap->lower(deadline);
    }
    // The deadline comes first: a blocked standard output never holds the
    // run. Until the run stops, a stop is watched too; it only shortens the
    // wait and makes no event.
    const bool watch = !stopping_;
    auto select = main::ordered_select(
        main::on_deadline(*ctx_.clock, deadline), main::optional_branch(watch, main::on_cancel(ctx_.interrupt)),
        main::optional_branch(watch && ctrl_c_on(), main::on_one_shot(*ctx_.ctrl_c)),
        main::optional_branch(watch, main::on_deadline(*ctx_.clock, ctx_.total_deadline)), main::on_one_shot(job));
    auto result = co_await std::move(select);
    switch (result.index()) {
      case 0:
        // The delivery itself still counts as blocking work in flight.
        co_return format_shutdown_grace_expired(cleanup_cause(), process_tasks_, blocking_tasks_ + 1);
      case 1:
        interrupted_at_delivery_ = true;
        record_stop(StopCause::Cancellation, now(), std::nullopt);
        break;
      case 2:
        if (auto& answer = std::get<2>(result); !answer || answer->has_value()) {
          run_cancel_.cancel();
          stopping_ = true;
          co_return answer ? **answer : std::string("install Ctrl+C handler: monitor stopped");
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
  std::vector<std::string> diagnostics;
  end_->delivery_cleanup_state = 1;
  if (auto rejected = record_disk(core::DiskLifecycleEvent::cleanup_requested(core::DiskRoot::Delivery),
                                  "disk lifecycle rejected delivery cleanup request")) {
    co_return rejected;
  }
  if (!drains_proven_) {
    // A test tree or capture may still write into the root: leave it.
    if (auto rejected = record_disk(
            core::DiskLifecycleEvent::cleanup_finished(
                {core::DiskCleanupOutcome::Kind::Deferred, std::string(k_not_proven)}, core::DiskRoot::Delivery),
            "disk lifecycle rejected deferred delivery cleanup")) {
      co_return rejected;
    }
    std::string text = "workspace.cleanup.deferred: " + std::string(k_not_proven);
    (deferrals_warn() ? warnings_ : diagnostics).push_back(std::move(text));
  } else {
    auto awaited = clean_root(core::DiskRoot::Delivery);
    RootCleanupResult cleaned = co_await std::move(awaited);
    const bool clean = cleaned.kind == RootCleanupResult::Kind::Clean;
    if (auto rejected = record_disk(
            core::DiskLifecycleEvent::cleanup_finished(lifecycle_outcome(cleaned), core::DiskRoot::Delivery),
            clean ? "disk lifecycle rejected clean delivery cleanup"
                  : "disk lifecycle rejected incomplete delivery cleanup")) {
      co_return rejected;
    }
    if (clean) {
      diagnostics.insert(diagnostics.end(), cleaned.cleanup_ready_failures.begin(),
                         cleaned.cleanup_ready_failures.end());
      end_->delivery_cleanup_state = 2;
    } else if (deferrals_warn() && cleaned.kind == RootCleanupResult::Kind::Deferred) {
      warnings_.push_back(std::move(cleaned.message));
    } else {
      diagnostics.push_back(std::move(cleaned.message));
    }
  }
  std::vector<std::string> completion = messages_;
  if (!acknowledged) {
    completion.push_back("report.finalization.failed: " + core::run_event_debug(delivered));
  }
  completion.insert(completion.end(), diagnostics.begin(), diagnostics.end());
  if (!completion.empty()) {
    messages_.clear();  // their texts now live in the failure
    co_return join_texts(completion);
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
asio::awaitable<std::expected<RunLoop::Prepared, std::string>> RunLoop::prepare_cleanup() {
  const Instant deadline = cleanup_deadline();
  // A stopped run takes no sample no later step needs: its stop is known,
  // and the time left belongs to the report.
  using Sampled = std::expected<std::optional<core::DiskStopReport>, std::string>;
  std::optional<std::optional<std::expected<Sampled, std::string>>> sample;
  if (!deferrals_warn()) {
    auto awaited_s = bounded_blocking([disk = ctx_.disk] { return disk->sample(); }, deadline);
    sample.emplace(co_await std::move(awaited_s));
  }
  if (!sample) {
  } else if (!*sample) {
    messages_.push_back("disk.measurement.failed: final pre-clean sample exceeded the shutdown budget");
  } else {
    auto& taken = *sample;
    std::optional<core::DiskStopReport> stop;
    if (!*taken) {
      stop =
          core::DiskStopReport{core::DiskStopCode::measurement_failed, std::nullopt, std::nullopt, taken->error(), {}};
    } else if (!**taken) {
      stop = core::DiskStopReport{
          core::DiskStopCode::measurement_failed, std::nullopt, std::nullopt, (**taken).error(), {}};
    } else if (***taken) {
      stop = std::move(****taken);
    }
    if (stop && !disk_stop_recorded_) {
      record_disk_stop(std::move(*stop));
      co_return Prepared::Stopped;
    }
  }
  // Retired test processes may still be ending: wait for them (keeping any
  // other completion for the intake).
  while (process_tasks_ > 0) {
    auto& rx = channel_.second;
    auto select = main::ordered_select(main::on_channel(rx), main::on_deadline(*ctx_.clock, deadline));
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
  auto awaited_9 = bounded_blocking([f = ctx_.finalizer] { return f->close_backend(); }, deadline);
  auto closed = co_await std::move(awaited_9);
  if (!closed) {
    note_unfinished("process.resource.close: process resource close exceeded shutdown budget");
    process_proven = output_proven = false;
  } else if (!*closed) {
    messages_.push_back("process.resource.close: process resource close task failed: " + closed->error());
    process_proven = output_proven = false;
  } else {
    if ((*closed)->message) {
      messages_.push_back(*(*closed)->message);
    }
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
      failure = cleanup_failure_display(measured.error());
    } else if (!*measured) {
      failure = measured->error();
    } else {
      final_measurement_ = **measured;
    }
    if (failure && deferrals_warn() && !disk_stop_recorded_) {
      // The run's stop is already known: the root waits for the janitor.
      note_unfinished("disk.measurement.failed: final execution measurement failed: " + *failure);
    } else if (failure) {
      if (!disk_stop_recorded_) {
        record_disk_stop(
            core::DiskStopReport{core::DiskStopCode::measurement_failed, std::nullopt, std::nullopt, *failure, {}});
        co_return Prepared::Stopped;
      }
      messages_.push_back("disk.measurement.failed: final execution measurement failed: " + *failure);
    }
  }
  // The join is the monitor's own answer: a monitor that did not end in
  // time leaves both roots to the janitor, never removed under it.
  const Instant stop_at = now();
  const main::Duration left = stop_at < deadline ? deadline - stop_at : main::Duration::zero();
  auto awaited_10 = bounded_blocking([disk = ctx_.disk, left] { return disk->stop(left); }, deadline);
  auto stopped = co_await std::move(awaited_10);
  const bool joined = stopped && *stopped && **stopped;
  if (!joined) {
    note_unfinished("disk.measurement.failed: disk monitor join exceeded shutdown budget");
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
    drains_proven_ = true;
    end_->drains_proven = true;
    co_return Prepared::Proceed;
  }
  end_->execution_cleanup =
      cleanup_report(core::DiskRoot::Execution, core::DiskCleanupStatus::deferred, {std::string(k_not_proven)});
  co_return Prepared::Deferred;
}

// Collects every outstanding task's completion until `deadline`; the
// completions are dropped (their effects are retired or the run is ending).
asio::awaitable<RunLoop::Failure> RunLoop::drain(Instant deadline) {
  while (outstanding() > 0) {
    auto& rx = channel_.second;
    auto select = main::ordered_select(main::on_channel(rx), main::on_deadline(*ctx_.clock, deadline));
    auto result = co_await std::move(select);
    if (result.index() != 0) {
      co_return grace_expired();
    }
    if (!std::get<0>(result)) {
      co_return std::string("completion channel closed");
    }
    const Completion& completion = *std::get<0>(result);
    if (auto failure = count_in(completion)) {
      co_return failure;
    }
    if (ctx_.metrics && completion.source == Source::Process) {
      ctx_.metrics->process_finished(completion.event, false);
    }
  }
  co_return std::nullopt;
}

// Ends the run with `text` after cancelling and draining what still runs;
// the drain's own failure follows the text.
asio::awaitable<std::expected<RunLoopOutcome, std::string>> RunLoop::fail(std::string text) {
  run_cancel_.cancel();
  if (!budget_) {
    record_stop(StopCause::Failure, now(), std::nullopt);
  }
  if (text.find("shutdown grace expired") != std::string::npos) {
    co_return std::unexpected(std::move(text));  // the grace is spent: nothing more to wait for
  }
  auto awaited_11 = drain(cleanup_deadline());
  auto drained = co_await std::move(awaited_11);
  if (drained) {
    text += "; " + *drained;
  }
  co_return std::unexpected(std::move(text));
}

// After a stop was stepped every task still running is collected within the
// shutdown budget; the run goes on with the machine's own stop handling
// once none is left, or once what is left has outlived the budget. Any
// other drain failure ends the run, after a failed effect with that
// effect's failure first.
asio::awaitable<RunLoop::Failure> RunLoop::drain_after_stop() {
  drain_due_ = false;
  auto awaited = drain(cleanup_deadline());
  auto drained = co_await std::move(awaited);
  std::optional<std::string> effect_failure = std::exchange(stopped_effect_failure_, std::nullopt);
  if (!drained) {
    co_return std::nullopt;
  }
  std::string text = effect_failure ? *effect_failure + "; " + *drained : *drained;
  if (stopping_ && budget_ && drained->find("shutdown grace expired") != std::string::npos) {
    // Work the stop retired (a copy of a large project, say) runs on past
    // the budget: the run still ends with its report, and what that work
    // may still write into is left to the janitor. A failure keeps its
    // text for the run's failure line.
    if (budget_->cause == StopCause::Failure && !stop_failure_) {
      stop_failure_ = std::move(text);
    }
    abandon_work(std::move(*drained));
    co_return std::nullopt;
  }
  co_return text;
}

asio::awaitable<std::expected<RunLoopOutcome, std::string>> RunLoop::run() {
  if (auto failure = step(core::Start{})) {
    co_return std::unexpected(std::move(*failure));
  }
  while (true) {
    if (drain_due_) {
      auto awaited_d = drain_after_stop();
      if (auto failure = co_await std::move(awaited_d)) {
        run_cancel_.cancel();
        co_return std::unexpected(std::move(*failure));
      }
    }
    if (machine_.phase == core::RunPhase::Finished) {
      break;
    }
    if (pending_failure_) {
      auto awaited_12 = fail(*pending_failure_);
      co_return co_await std::move(awaited_12);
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
        auto awaited_r = fail(std::move(*failure));
        co_return co_await std::move(awaited_r);
      }
    }
    if (stop_slot_ && held_.empty()) {
      auto event = std::move(*stop_slot_);
      stop_slot_.reset();
      if (auto failure = step(std::move(event))) {
        auto awaited_13 = fail(std::move(*failure));
        co_return co_await std::move(awaited_13);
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
        auto awaited_r = fail(std::move(*failure));
        co_return co_await std::move(awaited_r);
      }
    }
    if (!next) {
      drop_retired();
      if (!queue_.empty()) {
        core::RunEffect effect = std::move(queue_.front());
        queue_.pop_front();
        auto awaited_14 = dispatch(std::move(effect));
        if (auto failure = co_await std::move(awaited_14)) {
          auto awaited_15 = fail(std::move(*failure));
          co_return co_await std::move(awaited_15);
        }
        continue;
      }
      if (outstanding() == 0) {
        auto awaited_16 = fail(fmt::format("run stalled in {}", core::run_phase_name(machine_.phase)));
        co_return co_await std::move(awaited_16);
      }
      if (stopping_) {
        auto awaited_17 = wait_stopping();
        auto received = co_await std::move(awaited_17);
        if (!received) {
          auto awaited_18 = fail(std::move(received.error()));
          co_return co_await std::move(awaited_18);
        }
        next = std::move(*received);
      } else {
        auto awaited_19 = main_wait();
        auto received = co_await std::move(awaited_19);
        if (!received) {
          auto awaited_20 = fail(std::move(received.error()));
          co_return co_await std::move(awaited_20);
        }
        if (!*received) {
          continue;  // a stop: stepped at the head
        }
        next = std::move(**received);
      }
      if (auto failure = count_in(*next)) {
        auto awaited_r = fail(std::move(*failure));
        co_return co_await std::move(awaited_r);
      }
    }
    auto awaited_21 = admit(std::move(*next));
    if (auto failure = co_await std::move(awaited_21)) {
      auto awaited_22 = fail(std::move(*failure));
      co_return co_await std::move(awaited_22);
    }
  }
  // Every task must have sent its completion before the run is done, but
  // for the work a stopped run left running.
  if (!abandoned_work_) {
    auto awaited_23 = drain(cleanup_deadline());
    if (auto failure = co_await std::move(awaited_23)) {
      co_return std::unexpected(std::move(*failure));
    }
  }
  RunLoopOutcome outcome;
  outcome.end_state = *end_;
  outcome.exit_code = interrupted_at_delivery_ ? 130u : core::run_exit_code(machine_);
  outcome.run_id = machine_.run_id;
  outcome.finalization_messages = std::move(messages_);
  outcome.finalization_warnings = std::move(warnings_);
  outcome.abandoned_work = abandoned_work_;
  outcome.stop_failure = std::move(stop_failure_);
  outcome.report_failure = std::move(report_failure_);
  outcome.budget = budget_;
  outcome.reported_exit_code = reported_exit_code_;
  co_return outcome;
}

}  // namespace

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
                     cause_text(cause), process_tasks, blocking_tasks);
}

asio::awaitable<std::expected<RunLoopOutcome, std::string>> run_effect_loop(RunLoopContext context,
                                                                            core::RunMachine machine) {
  // The loop's waits share one wake-up per instant.
  context.clock = std::make_shared<SharedWakeupClock>(std::move(context.clock));
  auto loop = std::make_shared<RunLoop>(std::move(context), std::move(machine));
  auto body = loop->run();
  auto outcome = co_await std::move(body);
  loop->log_peaks();
  co_return outcome;
}

}  // namespace zorbek::cli::run
