#include "cli/run/run_loop.hpp"

#include <deque>
#include <exception>
#include <limits>
#include <utility>
#include <variant>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "cli/main/blocking_job.hpp"
#include "cli/main/channel.hpp"
#include "cli/main/select.hpp"

namespace zorbek::cli::run {
namespace {

namespace asio = boost::asio;
using main::CancelSignal;
using main::ChannelReceiver;
using main::ChannelSender;
using main::Instant;

enum class Source : std::uint8_t { Process, Blocking };

// What a task sends back: its effect's completion and which set it came from.
struct Completion {
  Source source = Source::Process;
  core::RunEvent event;
};

core::RunEvent failed(core::EffectId id, std::string code, std::string message) {
  return core::EffectFailed{id, core::RunError{core::RunError::Other{std::move(code), std::move(message)}}};
}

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
asio::awaitable<void> process_task(std::shared_ptr<ProcessExecutor> executor, core::RunEffect effect,
                                   CancelSignal run_cancel, CancelSignal spawn_cancel, ChannelSender<Completion> out) {
  const core::EffectId id = core::run_effect_id(effect);
  core::RunEvent event = failed(id, "process.failed", "process task failed");
  try {
    auto run = executor->run(std::move(effect), run_cancel, spawn_cancel);
    event = co_await std::move(run);
  } catch (const std::exception& e) {
    event = failed(id, "process.failed", std::string("process task failed: ") + e.what());
  }
  auto send = out.send(Completion{Source::Process, std::move(event)});
  co_await std::move(send);
}

asio::awaitable<void> workspace_task(asio::any_io_executor blocking, std::shared_ptr<const main::Clock> clock,
                                     std::shared_ptr<WorkspaceExecutor> executor, core::RunEffect effect,
                                     bool drains_proven, ChannelSender<Completion> out) {
  const core::EffectId id = core::run_effect_id(effect);
  auto job = main::start_blocking_job_on(blocking, clock, [executor, effect = std::move(effect), drains_proven] {
    return executor->run(effect, drains_proven);
  });
  auto wait = main::receive(job);
  auto reply = co_await std::move(wait);
  core::RunEvent event = failed(id, "shell.blocking_io", "blocking I/O task was dropped before it ran");
  if (reply && reply->result) {
    event = std::move(*reply->result);
  } else if (reply) {
    event = failed(id, "shell.blocking_io", reply->result.error().message);
  }
  auto send = out.send(Completion{Source::Blocking, std::move(event)});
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
        channel_(main::make_channel<Completion>(ctx_.executor, completion_capacity(ctx_.jobs))) {
    if (!ctx_.ctrl_c) {
      // No monitor: a one-shot that never answers (its sender is kept).
      auto [sender, receiver] = main::make_one_shot<CtrlCAnswer>();
      silent_ctrl_c_.emplace(std::move(sender));
      ctx_.ctrl_c = std::make_shared<main::OneShotReceiver<CtrlCAnswer>>(std::move(receiver));
    }
  }

  asio::awaitable<std::expected<RunLoopOutcome, std::string>> run();

 private:
  using Failure = std::optional<std::string>;

  Instant now() const { return ctx_.clock->now(); }
  Instant cleanup_deadline() const {
    return budget_ ? budget_->deadline : main::deadline_after(ctx_.total_deadline, k_shutdown_grace);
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
  void count_in(const Completion& completion);
  void drop_retired();

  asio::awaitable<Failure> admit(Completion completion);
  asio::awaitable<std::expected<std::optional<Completion>, std::string>> main_wait();
  asio::awaitable<std::expected<Completion, std::string>> wait_stopping();
  asio::awaitable<Failure> dispatch(core::RunEffect effect);
  asio::awaitable<Failure> await_dispatched(core::RunEffect effect);
  asio::awaitable<Failure> deliver_final(core::RunEffect effect);
  Failure step_dispatched(main::JobReceiver<core::RunEvent>::Reply reply);
  asio::awaitable<void> prepare_cleanup();
  asio::awaitable<std::expected<std::optional<core::DiskStopReport>, std::string>> guarded_sample();
  asio::awaitable<Failure> drain(Instant deadline);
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

  RunLoopContext ctx_;
  core::RunMachine machine_;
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
  std::size_t process_tasks_ = 0;
  std::size_t blocking_tasks_ = 0;
  bool stopping_ = false;
  bool disk_stop_recorded_ = false;
  bool disk_monitor_stopped_ = false;
  bool drains_proven_ = false;
  bool interrupted_at_delivery_ = false;
};

void RunLoop::record_stop(StopCause cause, Instant base, std::optional<core::RunEvent> event) {
  run_cancel_.cancel();
  stopping_ = true;
  if (!budget_) {
    budget_ = ShutdownBudget{main::deadline_after(base, k_shutdown_grace), cause};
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
  auto effects = core::apply_event_in_place(machine_, std::move(event));
  if (!effects) {
    return core::machine_error_display(effects.error());
  }
  for (auto& effect : *effects) {
    queue_.push_back(std::move(effect));
  }
  if (effect_failed && !stopping_) {
    record_stop(StopCause::Failure, now(), std::nullopt);
  }
  return std::nullopt;
}

void RunLoop::count_in(const Completion& completion) {
  auto& count = completion.source == Source::Process ? process_tasks_ : blocking_tasks_;
  ZORBEK_ASSERT(count > 0);
  --count;
}

void RunLoop::drop_retired() {
  std::erase_if(queue_, [&](const core::RunEffect& e) { return !machine_.pending.contains(core::run_effect_id(e)); });
}

asio::awaitable<RunLoop::Failure> RunLoop::admit(Completion completion) {
  const auto id = core::run_event_completion_id(completion.event);
  if (id && !machine_.pending.contains(*id)) {
    co_return std::nullopt;  // its effect was retired by a stop
  }
  if (completion.source == Source::Process && !stopping_) {
    // A finished test is checked against the disk guard before it counts.
    auto awaited_1 = guarded_sample();
    auto sample = co_await std::move(awaited_1);
    if (!sample) {
      completion.event = failed(*id, "disk.measurement.failed", sample.error());
    } else if (*sample && !disk_stop_recorded_) {
      // The stop is stepped after this completion: the mutant still counts.
      record_disk_stop(std::move(**sample));
    }
  }
  if (std::holds_alternative<core::CleanupFinished>(completion.event)) {
    if (drains_proven_) {
      auto awaited_2 = bounded_blocking([f = ctx_.finalizer] { return f->clean_execution_root(); }, cleanup_deadline());
      auto cleaned = co_await std::move(awaited_2);
      if (!cleaned) {
        messages_.push_back("execution root cleanup did not finish before the deadline");
      } else if (!*cleaned) {
        messages_.push_back(cleaned->error());
      } else if (**cleaned) {
        messages_.push_back(***cleaned);
      }
    } else {
      messages_.push_back("execution root cleanup deferred: the process drains were not proven");
    }
  }
  co_return step(std::move(completion.event));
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

asio::awaitable<std::expected<std::optional<core::DiskStopReport>, std::string>> RunLoop::guarded_sample() {
  const Instant deadline = stopping_ ? cleanup_deadline() : ctx_.total_deadline;
  auto awaited_3 = bounded_blocking([disk = ctx_.disk] { return disk->sample(); }, deadline);
  auto sample = co_await std::move(awaited_3);
  if (!sample) {
    co_return std::unexpected(std::string("disk sample did not finish before the deadline"));
  }
  if (!*sample) {
    co_return std::unexpected(sample->error());
  }
  co_return std::move(**sample);
}

asio::awaitable<RunLoop::Failure> RunLoop::dispatch(core::RunEffect effect) {
  const core::EffectId id = core::run_effect_id(effect);
  const bool needs_sample = std::holds_alternative<core::RunBaseline>(effect) ||
                            std::holds_alternative<core::RunMutant>(effect) ||
                            std::holds_alternative<core::AnalyzeTarget>(effect);
  if (needs_sample && !stopping_) {
    // A stop that is due is taken before a fresh sample could fail on it.
    if (ctx_.interrupt.is_cancelled() || now() >= ctx_.total_deadline) {
      queue_.push_front(std::move(effect));
      if (ctx_.interrupt.is_cancelled()) {
        record_stop(StopCause::Cancellation, now(), core::Interrupted{});
      } else {
        record_stop(StopCause::TotalTimeout, ctx_.total_deadline, core::TotalTimeoutExpired{});
      }
      co_return std::nullopt;
    }
    auto awaited_4 = guarded_sample();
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
  if (std::holds_alternative<core::RunBaseline>(effect) || std::holds_alternative<core::RunMutant>(effect)) {
    ++process_tasks_;
    asio::co_spawn(ctx_.executor,
                   process_task(ctx_.processes, std::move(effect), run_cancel_, ctx_.interrupt, channel_.first),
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
  if (workspace) {
    if (std::holds_alternative<core::Cleanup>(effect) && !disk_monitor_stopped_) {
      auto awaited_5 = prepare_cleanup();
      co_await std::move(awaited_5);
    }
    ++blocking_tasks_;
    asio::co_spawn(ctx_.executor,
                   workspace_task(ctx_.blocking_executor, ctx_.clock, ctx_.workspaces, std::move(effect),
                                  drains_proven_, channel_.first),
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
  auto job =
      main::start_task_job(ctx_.executor, ctx_.clock, dispatch_task(ctx_.dispatcher, std::move(effect), run_cancel_));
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
  }
  // The effect itself still answers its effect: the stop (in the stop slot)
  // is stepped only after it, so no stop lands during a report write.
  auto wait =
      main::await_before_deadline(main::on_one_shot(job), *ctx_.clock, stopping_ ? cleanup_deadline() : Instant::max());
  auto reply = co_await std::move(wait);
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

asio::awaitable<RunLoop::Failure> RunLoop::deliver_final(core::RunEffect effect) {
  auto& finished = std::get<core::report::RunFinished>(std::get<core::EmitReport>(effect).event);
  // A disk stop the machine ignored (it came in Cleaning) still belongs in
  // the final report.
  if (disk_stop_ && !finished.summary.disk.stop) {
    finished.summary.disk.stop = disk_stop_;
  }
  if (!messages_.empty()) {
    finished.summary.complete = false;
  }
  auto job =
      main::start_task_job(ctx_.executor, ctx_.clock, dispatch_task(ctx_.dispatcher, std::move(effect), run_cancel_));
  // The deadline comes first: a blocked standard output never holds the run.
  auto select =
      main::ordered_select(main::on_deadline(*ctx_.clock, main::deadline_after(ctx_.total_deadline, k_shutdown_grace)),
                           main::on_one_shot(job));
  auto result = co_await std::move(select);
  if (ctx_.interrupt.is_cancelled()) {
    interrupted_at_delivery_ = true;
  }
  if (result.index() != 1) {
    co_return std::string("final report delivery did not finish before the deadline");
  }
  auto& reply = std::get<1>(result);
  if (!reply || !reply->result) {
    co_return std::string("final report delivery ended without its completion");
  }
  auto awaited_8 = bounded_blocking([f = ctx_.finalizer] { return f->clean_delivery_root(); }, cleanup_deadline());
  auto cleaned = co_await std::move(awaited_8);
  if (!cleaned) {
    messages_.push_back("delivery root cleanup did not finish before the deadline");
  } else if (!*cleaned) {
    messages_.push_back(cleaned->error());
  } else if (**cleaned) {
    messages_.push_back(***cleaned);
  }
  co_return step(std::move(*reply->result));
}

asio::awaitable<void> RunLoop::prepare_cleanup() {
  const Instant deadline = cleanup_deadline();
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
    count_in(completion);
    held_.push_back(std::move(completion));
  }
  bool proven = process_tasks_ == 0;
  auto awaited_9 = bounded_blocking([f = ctx_.finalizer] { return f->close_backend(); }, deadline);
  auto closed = co_await std::move(awaited_9);
  if (!closed) {
    messages_.push_back("process backend close did not finish before the deadline");
    proven = false;
  } else if (!*closed) {
    messages_.push_back(closed->error());
    proven = false;
  } else {
    if ((*closed)->message) {
      messages_.push_back(*(*closed)->message);
    }
    proven = proven && (*closed)->trees_proven && (*closed)->output_proven;
  }
  auto awaited_10 = bounded_blocking([disk = ctx_.disk] { disk->stop(); }, deadline);
  auto stopped = co_await std::move(awaited_10);
  if (!stopped || !*stopped) {
    messages_.push_back("disk monitor did not stop before the deadline");
    proven = false;
  }
  disk_monitor_stopped_ = true;
  drains_proven_ = proven;
}

asio::awaitable<RunLoop::Failure> RunLoop::drain(Instant deadline) {
  while (outstanding() > 0) {
    auto& rx = channel_.second;
    auto select = main::ordered_select(main::on_channel(rx), main::on_deadline(*ctx_.clock, deadline));
    auto result = co_await std::move(select);
    if (result.index() != 0 || !std::get<0>(result)) {
      co_return grace_expired();
    }
    count_in(*std::get<0>(result));
  }
  co_return std::nullopt;
}

asio::awaitable<std::expected<RunLoopOutcome, std::string>> RunLoop::fail(std::string text) {
  run_cancel_.cancel();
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

asio::awaitable<std::expected<RunLoopOutcome, std::string>> RunLoop::run() {
  if (auto failure = step(core::Start{})) {
    co_return std::unexpected(std::move(*failure));
  }
  while (true) {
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
      count_in(held_.back());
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
      count_in(*next);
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
        auto awaited_16 = fail(
            fmt::format("run loop stalled in phase {} with nothing outstanding", core::run_phase_name(machine_.phase)));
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
      count_in(*next);
    }
    auto awaited_21 = admit(std::move(*next));
    if (auto failure = co_await std::move(awaited_21)) {
      auto awaited_22 = fail(std::move(*failure));
      co_return co_await std::move(awaited_22);
    }
  }
  // Every task must have sent its completion before the run is done.
  auto awaited_23 = drain(cleanup_deadline());
  if (auto failure = co_await std::move(awaited_23)) {
    co_return std::unexpected(std::move(*failure));
  }
  RunLoopOutcome outcome;
  outcome.exit_code = interrupted_at_delivery_ ? 130u : core::run_exit_code(machine_);
  outcome.run_id = machine_.run_id;
  outcome.finalization_messages = std::move(messages_);
  outcome.budget = budget_;
  co_return outcome;
}

}  // namespace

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
  auto loop = std::make_shared<RunLoop>(std::move(context), std::move(machine));
  auto body = loop->run();
  co_return co_await std::move(body);
}

}  // namespace zorbek::cli::run
