#pragma once
// The run loop's own state and steps, shared by the files that define them:
// run_loop.cpp (intake, dispatch, waits, stops) and run_end.cpp (the loop's
// hands for the end's executor through the walks of core/end_machine.hpp:
// the proofs before the execution root goes, the root cleanups, the final
// summary and its delivery).

#include "cli/run/run_loop.hpp"

#include "cli/run/cleanup_thread.hpp"
#include "cli/run/end_executor.hpp"
#include "cli/run/failure_text.hpp"
#include "cli/run/managed_root_cleanup.hpp"
#include "cli/run/report_pipeline.hpp"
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
#include <boost/asio/post.hpp>

#include "cli/log/log.hpp"
#include "cli/run/shared_wakeups.hpp"
#include "cli/wait/blocking_job.hpp"
#include "cli/wait/channel.hpp"
#include "cli/wait/select.hpp"
#include "cli/workspace/disk_summary.hpp"
#include "core/effect_traits.hpp"

namespace zorbek::cli::run::loop_detail {

namespace asio = boost::asio;
using wait::CancelSignal;
using wait::ChannelReceiver;
using wait::ChannelSender;
using wait::Instant;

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
  wait::JobReceiver<SampleAnswer> answer;
};

struct Completion {
  Source source = Source::Process;
  core::RunEvent event;
  Instant finished_at{};
  std::optional<Instant> job_started;
  std::optional<WorkerSample> sample;
};

using core::k_cleanup_deferred;
using core::k_cleanup_failed;
using core::k_measurement_failed;
using core::k_not_proven;
// A session's finish that outlived its budget after the report went out.
constexpr std::string_view k_session_finish_incomplete = "session.finish.incomplete";

inline core::RunEvent failed(core::EffectId id, std::string code, std::string message) {
  return core::EffectFailed{id, core::RunError{core::RunError::Other{std::move(code), std::move(message)}}};
}

// One failure of the loop, standing alone.
inline core::RunFailures loop_failure(std::string message) { return {plain_failure(std::move(message))}; }

// A failure met while finishing as a secondary finding of the stop.
inline core::DiskSecondary finalization_finding(const core::RunFailure& failure) {
  return core::DiskSecondary{core::DiskSecondary::Error{
      std::string(core::run_failure_code_or(failure, "run.finalization.failed")), failure.message}};
}

inline std::string_view cause_text(StopCause cause) {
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
  [[nodiscard]] wait::Subscription subscribe(std::function<void()> wake) const {
    return latch_->subscribe_wakeup(std::move(wake));
  }

 private:
  const DiskStopLatch* latch_;
};

// Starts `task` on `executor` in a turn of its own, never in the caller's:
// a task spawned in place runs in the loop's turn up to its first wait, and
// so does whatever the strand it enters runs meanwhile (a test process's
// spawn), while every other worker's completion waits for the loop.
void start_beside_loop(const asio::any_io_executor& executor, asio::awaitable<void> task);

// Runs a workspace effect on `blocking` and sends its one completion from
// there (on `loop`, by a task, when the channel has no room just then); a
// job its pool drops unrun is answered as dropped. What the job touches is
// shared with it, so the loop may end first.
void start_workspace_job(const asio::any_io_executor& loop, const asio::any_io_executor& blocking,
                         std::shared_ptr<const wait::Clock> clock, ChannelSender<Completion> out,
                         std::shared_ptr<WorkspaceExecutor> executor, core::RunEffect effect, bool drains_proven);

// Runs one dispatcher effect; an exception becomes its failure.
boost::asio::awaitable<core::RunEvent> dispatch_task(std::shared_ptr<EffectDispatcher> dispatcher,
                                                     core::RunEffect effect, wait::CancelSignal run_cancel);

class RunLoop {
 public:
  RunLoop(RunLoopContext context, core::RunMachine machine)
      : ctx_(std::move(context)),
        machine_(std::move(machine)),
        channel_(wait::make_channel<Completion>(ctx_.executor, completion_capacity(ctx_.jobs))),
        end_(ctx_.end_state ? ctx_.end_state : std::make_shared<RunEndState>(core::run_end_new())),
        stopping_(end_->stopping),
        messages_(end_->loop_failures),
        warnings_(end_->loop_warnings) {
    if (!ctx_.ctrl_c) {
      // No monitor: a one-shot that never answers (its sender is kept).
      auto [sender, receiver] = wait::make_one_shot<CtrlCAnswer>();
      silent_ctrl_c_.emplace(std::move(sender));
      ctx_.ctrl_c = std::make_shared<wait::OneShotReceiver<CtrlCAnswer>>(std::move(receiver));
    }
    reports_ = std::make_shared<ReportPipeline>(ctx_.executor, ctx_.dispatcher, run_cancel_);
    if (!ctx_.report_budget) {
      ctx_.report_budget = std::make_shared<report::ReportBudget>(ctx_.clock);
    }
  }

  asio::awaitable<std::expected<RunLoopOutcome, core::RunFailures>> run();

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

  // The failures that end the run, in the order met.
  using Failure = std::optional<core::RunFailures>;

  Instant now() const { return ctx_.clock->now(); }
  Instant cleanup_deadline() const {
    const Instant budget =
        end_->budget ? end_->budget->deadline : wait::deadline_after(ctx_.total_deadline, k_shutdown_grace);
    return abandoned_at_ ? std::max(budget, *abandoned_at_) : budget;
  }
  // Work that outlived the budget of a stopped run is left running; what the
  // report still needs (the candidates left to list) gets one more grace.
  void abandon_work(const core::RunFailure& grace) {
    if (!end_->abandoned_work) {
      warnings_.push_back(
          {std::string(k_cleanup_deferred), core::run_failure_text(grace), core::RunFailureKind::Deferred});
      abandoned_at_ = wait::deadline_after(now(), k_shutdown_grace);
      grant_report_window(*abandoned_at_);
    }
    end_->abandoned_work = true;
  }
  // The report's own budget once the run is stopping (report_budget.hpp):
  // one for the whole report from the stop, which grows with what the
  // reader takes, so a report that keeps being read is never cut off by the
  // cleanup deadline, and one whose reader pauses or trickles is given up.
  // The report's writes give up at the budget's end themselves; the loop
  // waits a grace past it for their answer, so that the run ends on the
  // failed write rather than on work left running. The report's gate is
  // opened as far.
  Instant report_window() {
    const std::optional<Instant> budget = ctx_.report_budget->deadline();
    if (!budget) {
      return cleanup_deadline();
    }
    const Instant window = wait::deadline_after(*budget, k_shutdown_grace);
    if (window > cleanup_deadline()) {
      grant_report_window(window);
    }
    return std::max(cleanup_deadline(), window);
  }
  // The deadline of the run's end once it is stopping: its steps (the
  // proofs, the roots, the originals' check) keep to the cleanup deadline,
  // or to a grace from the machine's last step when the report's writing
  // took the run past it.
  Instant end_deadline() const {
    const Instant budget = cleanup_deadline();
    if (!stopping_ || !stepped_while_stopping_at_) {
      return budget;
    }
    return std::max(budget, wait::deadline_after(*stepped_while_stopping_at_, k_shutdown_grace));
  }
  void grant_report_window(Instant until) const {
    if (ctx_.grant_report_grace) {
      ctx_.grant_report_grace(until);
    }
  }
  StopCause cleanup_cause() const { return end_->budget ? end_->budget->cause : StopCause::TotalTimeout; }
  // The record of a root whose cleanup could not run or finish, so that it
  // stays on disk: `status` (deferred or failed), `detail` its first note
  // and its reason, and the root named when its path is known.
  core::RootCleanupOutcome left_root(core::DiskRoot root, core::DiskCleanupStatus status, std::string detail) const {
    const std::string& path = root == core::DiskRoot::Execution ? ctx_.execution_root_path : ctx_.delivery_root_path;
    core::RootCleanupOutcome report = workspace::disk_cleanup_report_start(path, root, std::move(detail));
    report.status = status;
    if (path.empty()) {
      report.remaining_root.reset();
    }
    return report;
  }
  std::size_t outstanding() const { return process_tasks_ + blocking_tasks_; }
  bool disk_branch_on() const { return !end_->disk_stop_recorded && !end_->monitor_stopped; }
  bool ctrl_c_on() const { return !ctx_.ctrl_c->taken(); }
  core::RunFailure grace_expired() const {
    return shutdown_grace_expired(cleanup_cause(), process_tasks_, blocking_tasks_);
  }

  // A mutant's report event, while no stop is recorded: handed to the
  // ordered writer and acknowledged at once.
  [[nodiscard]] bool pipelined(const core::RunEffect& effect) const;
  // An effect that may start while handed-in report events are still being
  // written: a pipelined one, or the work of a mutant in its worker. Every
  // other effect waits for them (the report's order, and a write failure
  // met where the machine expects it).
  [[nodiscard]] bool runs_beside_reports(const core::RunEffect& effect) const;
  void record_stop(StopCause cause, Instant base, std::optional<core::RunEvent> event);
  void record_disk_stop(core::DiskStopReport report);
  void record_ctrl_c(wait::OneShotReceiver<CtrlCAnswer>::Reply reply);
  // Steps `event`, unless it must wait for the report events handed in
  // before it: a stop or a failure is never stepped while they are being
  // written (the machine would take it for a report write in flight), and
  // nothing is stepped before a waiting one.
  Failure step(core::RunEvent event);
  Failure step_now(core::RunEvent event);
  // The machine's `Cleanup` failed: the copies stay, as the execution root's
  // cleanup; a lifecycle refusal ends the loop.
  Failure leave_copies(const core::EffectFailed& failure, bool stopped_before);
  // The failed write of a handed-in event, as the failure of the effect the
  // machine waits on first: the machine already took the event as written.
  Failure step_report_failure(core::EffectFailed failure);
  // A report write of a stopped run failed: what follows the report gets a
  // grace from now.
  void report_failed_while_stopping();
  Failure replay_deferred();
  asio::awaitable<Failure> wait_for_reports();
  [[nodiscard]] std::expected<bool, core::RunFailures> leave_work_past_grace();
  // Whether every blocking task in flight reads or stores what the report
  // lists (a candidate for the not_run list, a result in the session).
  [[nodiscard]] bool reading_for_report() const;
  [[nodiscard]] Failure count_in(const Completion& completion);
  void drop_retired();

  asio::awaitable<Failure> admit(Completion completion);
  // `writing`: the writer was still writing when the loop last asked; its
  // settling then wakes the wait too.
  asio::awaitable<std::expected<std::optional<Completion>, core::RunFailures>> main_wait(bool writing);
  asio::awaitable<std::expected<std::optional<Completion>, core::RunFailures>> wait_stopping(bool writing);
  // Starts or answers one effect, as its row of the effect table says.
  asio::awaitable<Failure> dispatch(core::RunEffect effect);
  // The disk guard before work that grows the roots: nothing when the
  // effect may start, else how its dispatch ends (requeued behind a stop,
  // or failed).
  asio::awaitable<std::optional<Failure>> guard_disk(core::RunEffect& effect);
  void start_process(core::RunEffect effect);
  [[nodiscard]] core::RunEvent remaining_budget(core::EffectId id) const;
  void start_session(core::RunEffect effect);
  asio::awaitable<Failure> dispatch_workspace(core::RunEffect effect);
  asio::awaitable<Failure> dispatch_cleanup(core::RunEffect effect);
  // With `remove_copies` clear, a cleanup leaves the copies on disk.
  void start_workspace_task(core::RunEffect effect, bool remove_copies);
  // The dispatcher's effects: a pipelined report event, the final report's
  // delivery, or an effect awaited in the loop.
  asio::awaitable<Failure> dispatch_awaited(core::RunEffect effect);
  asio::awaitable<Failure> await_dispatched(core::RunEffect effect);
  asio::awaitable<Failure> deliver_final(core::RunEffect effect);
  asio::awaitable<std::optional<wait::JobReceiver<core::RunEvent>::Reply>> await_report_job(
      wait::JobReceiver<core::RunEvent>& job);
  void stop_report(StopCause cause, Instant base);
  Failure step_dispatched(wait::JobReceiver<core::RunEvent>::Reply reply);
  // Whether an effect's answer says only that the run's cancel ended it.
  static bool cancelled_by_the_stop(const wait::JobReceiver<core::RunEvent>::Reply& reply);

  // One walk of the loop's part of the end (core/end_machine.hpp), carried
  // out here: what its effects need from the loop besides their deadlines.
  struct EndWalk {
    const core::RunEffect* cleanup = nullptr;  // the copies' release being dispatched
    std::optional<core::RunEvent> released;    // its completion, awaited by the walk
    std::uint32_t summary_exit_code = 0;       // of the run_finished delivered
  };
  // The loop's hands for the end's executor through one walk.
  class WalkHands final : public EndHands {
   public:
    WalkHands(RunLoop& loop, EndWalk& walk) : loop_(loop), walk_(walk) {}
    void at_once(const core::EndEffect& effect) override { loop_.carry_out_at_once(effect, walk_); }
    asio::awaitable<core::EndEvent> awaited(const core::EndEffect& effect) override {
      return loop_.answer(effect, walk_);
    }

   private:
    RunLoop& loop_;
    EndWalk& walk_;
  };
  // One walk from `event` on, carried out by the end's executor; the effect
  // that ends the walk is the caller's to act on.
  asio::awaitable<core::EndEffect> walk_end(core::EndEvent event, EndWalk& walk);
  void carry_out_at_once(const core::EndEffect& effect, const EndWalk& walk);
  // The awaited effect's result.
  asio::awaitable<core::EndEvent> answer(const core::EndEffect& effect, EndWalk& walk);
  asio::awaitable<core::EndEvent> pre_clean_sample(Instant deadline);
  asio::awaitable<core::EndEvent> await_processes(Instant deadline);
  asio::awaitable<core::EndEvent> close_backend(Instant deadline);
  asio::awaitable<core::EndEvent> measure_execution(Instant deadline);
  asio::awaitable<core::EndEvent> join_monitor(Instant deadline);
  asio::awaitable<core::EndEvent> await_release(EndWalk& walk, Instant deadline);
  Failure record_disk(core::DiskLifecycleEvent event, std::string_view rejection);
  // A cleanup or a measurement that could not finish: a warning once the
  // run is stopping (its report must still go out whole), else a message
  // that fails the run.
  void note_unfinished(core::RunFailure failure) {
    failure.kind = core::RunFailureKind::Deferred;
    (deferrals_warn() ? warnings_ : messages_).push_back(std::move(failure));
  }
  // A run stopped by its total timeout or by Ctrl+C still owes a whole
  // report and its own exit code, and so does a failed run whose retired
  // work outlived the grace: what it cannot finish is left behind.
  [[nodiscard]] bool deferrals_warn() const { return core::loop_deferrals_warn(*end_); }
  asio::awaitable<RootCleanupOutcome> clean_root(core::DiskRoot root, Instant deadline);
  void complete_summary(core::report::RunSummary& summary);
  asio::awaitable<std::expected<std::optional<core::DiskStopReport>, std::string>> guarded_sample(
      std::optional<WorkerSample> started = std::nullopt);
  asio::awaitable<Failure> drain(Instant deadline);
  asio::awaitable<Failure> drain_after_stop();
  asio::awaitable<std::expected<RunLoopOutcome, core::RunFailures>> fail(core::RunFailures failures);

  // Runs `work` on the blocking executor until `deadline`; nothing when the
  // deadline came first (the job still runs to its end), else its outcome.
  template <typename F>
  asio::awaitable<std::optional<std::expected<std::invoke_result_t<F&>, std::string>>> bounded_blocking(
      F work, Instant deadline) {
    auto job = wait::start_blocking_job_on(ctx_.blocking_executor, ctx_.clock, std::move(work));
    auto wait = wait::await_before_deadline(wait::on_one_shot(job), *ctx_.clock, deadline);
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
  std::optional<wait::OneShotSender<CtrlCAnswer>> silent_ctrl_c_;
  CancelSignal run_cancel_;
  std::deque<core::RunEffect> queue_;
  std::deque<Completion> held_;  // received while preparing the cleanup
  std::shared_ptr<ReportPipeline> reports_;
  std::deque<core::RunEvent> deferred_;  // stepped once the handed-in report events are written
  std::optional<core::RunEvent> stop_slot_;
  std::optional<core::RunFailure> pending_failure_;
  std::optional<core::DiskStopReport> disk_stop_;
  std::size_t process_tasks_ = 0;
  std::size_t blocking_tasks_ = 0;
  std::size_t peak_process_tasks_ = 0;  // never lowered
  std::size_t peak_outstanding_ = 0;
  std::optional<std::uint64_t> final_measurement_;
  std::optional<Instant> clear_sample_began_;             // of the last guard sample that found no stop
  std::map<core::EffectId, Instant> mutant_queued_at_;    // of the queued mutant tests
  std::map<std::uint32_t, WorkerSample> worker_samples_;  // asked for by each worker's last test
  // The session's finish, awaited after the report on a budget of its own,
  // outlived it: the run ends with the report's exit code.
  bool session_finish_left_ = false;
  // When the machine last took a step after the stop.
  std::optional<Instant> stepped_while_stopping_at_;
  std::optional<std::uint32_t> reported_exit_code_;
  // The run's end: the stop as the loop records it, the budget the first
  // stop fixed, the proofs, the roots' cleanup states; the finalization
  // carries on from it.
  std::shared_ptr<RunEndState> end_;
  // The record's stop flag, and what the loop met while finishing (failures,
  // and the cleanups and measurements a stopped run left for the janitor),
  // under the names the loop reads them by.
  bool& stopping_;
  core::RunFailures& messages_;
  core::RunFailures& warnings_;
  bool drain_due_ = false;                                  // a stop was stepped
  std::optional<core::RunFailure> report_failure_;          // the first failed report write
  std::optional<Instant> abandoned_at_;                     // the grace given after work was left running
  std::optional<core::RunFailure> stopped_effect_failure_;  // of the last failed effect stepped
  std::optional<core::RunFailure> stop_effect_failure_;     // of the failed effect that stopped the run
  // The effects of the blocking tasks still running, by identity.
  std::map<core::EffectId, core::RunEffect> blocking_in_flight_;
  std::optional<core::RunFailures> stop_failure_;  // of a failed run that left work running
  bool run_id_recorded_ = false;                   // in the run's span
};

}  // namespace zorbek::cli::run::loop_detail
