#pragma once
// The ordered writer of the mutant phase's report events. The run loop hands
// a worker's mutant_started and mutant_finished in and acknowledges them to
// the machine at once: the worker goes on to its test or its reset, and the
// loop to its next effect, while the writer delivers the events one at a
// time, in the order they were handed in, on a task of its own.
//
// The first write that fails ends the writing: what was handed in after it
// is dropped unwritten, later hand-ins are dropped too, and the failure is
// kept until the loop takes it, to feed it to the machine as the failure of
// the report. A failure that is not a report failure (the dispatcher threw)
// is kept as one: an event was lost, so the report cannot be used.
//
// Thread-safe: the loop hands in and asks from its task, the writer's task
// runs on any thread of the runtime. The writer is told of nothing else the
// loop does; it only ever calls the dispatcher with report events, which
// share nothing with the session effects the loop may dispatch meanwhile.

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "cli/run/executors.hpp"
#include "cli/wait/cancel_signal.hpp"
#include "cli/wait/subscription.hpp"
#include "core/run_effects.hpp"

namespace zorbek::cli::run {

class ReportPipeline : public std::enable_shared_from_this<ReportPipeline> {
 public:
  ReportPipeline(boost::asio::any_io_executor executor, std::shared_ptr<EffectDispatcher> dispatcher,
                 wait::CancelSignal run_cancel)
      : executor_(std::move(executor)), dispatcher_(std::move(dispatcher)), run_cancel_(std::move(run_cancel)) {}

  // Queues one `EmitReport` behind the ones handed in before it, and starts
  // the writer's task when none runs. Dropped once a write failed or the
  // pipeline was closed.
  void hand_in(core::RunEffect effect);

  // Whether something handed in is still to be written (queued or being
  // written), and how many events that is.
  [[nodiscard]] bool busy() const;
  [[nodiscard]] std::size_t backlog() const;

  // The failure of the write that failed, once; the pipeline stays failed.
  [[nodiscard]] std::optional<core::EffectFailed> take_failure();

  // No write starts from now on and what is queued is dropped; one being
  // written runs to its end.
  void close();

  // Called whenever the pipeline stops being busy.
  [[nodiscard]] wait::Subscription subscribe_wakeup(std::function<void()> wake) const {
    return settled_.subscribe(std::move(wake));
  }

  // How many events were written, and how many were dropped unwritten.
  [[nodiscard]] std::uint64_t written() const;
  [[nodiscard]] std::uint64_t dropped() const;

 private:
  static boost::asio::awaitable<void> write_in_order(std::shared_ptr<ReportPipeline> self);

  boost::asio::any_io_executor executor_;
  std::shared_ptr<EffectDispatcher> dispatcher_;
  wait::CancelSignal run_cancel_;
  wait::Notifier settled_;
  mutable std::mutex mutex_;
  std::deque<core::RunEffect> queue_;          // guarded by mutex_
  bool writing_ = false;                       // the writer's task runs; guarded by mutex_
  bool stopped_ = false;                       // failed or closed; guarded by mutex_
  std::optional<core::EffectFailed> failure_;  // guarded by mutex_
  std::uint64_t written_ = 0;                  // guarded by mutex_
  std::uint64_t dropped_ = 0;                  // guarded by mutex_
};

// A select branch that is ready once the pipeline is no longer busy.
class PipelineSettledBranch {
 public:
  using result_type = std::monostate;
  explicit PipelineSettledBranch(const ReportPipeline& pipeline) : pipeline_(&pipeline) {}
  [[nodiscard]] bool enabled() const { return true; }
  [[nodiscard]] bool ready() const { return !pipeline_->busy(); }
  [[nodiscard]] std::monostate take() const { return {}; }
  [[nodiscard]] wait::Subscription subscribe(std::function<void()> wake) const {
    return pipeline_->subscribe_wakeup(std::move(wake));
  }

 private:
  const ReportPipeline* pipeline_;
};

}  // namespace zorbek::cli::run
