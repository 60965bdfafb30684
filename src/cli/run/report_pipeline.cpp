/*
 * Hands queued effects to the dispatcher one at a time from a single writer task, which starts on
 * demand and ends when the queue is empty or a write fails. The mutex guards the queue, flags and
 * counters and is not held while a write is awaited, so hand-ins do not wait for the report.
 */
#include "cli/run/report_pipeline.hpp"

#include <exception>
#include <string>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

namespace zorbek::cli::run {

namespace asio = boost::asio;

void ReportPipeline::hand_in(core::RunEffect effect) {
  bool start = false;
  {
    const std::lock_guard lock(mutex_);
    if (stopped_) {
      ++dropped_;
      return;
    }
    queue_.push_back(std::move(effect));
    // Reading and setting the flag under one lock keeps two hand-ins from both starting a writer.
    start = !std::exchange(writing_, true);
  }
  if (start) {
    asio::co_spawn(executor_, write_in_order(shared_from_this()), asio::detached);
  }
}

bool ReportPipeline::busy() const {
  const std::lock_guard lock(mutex_);
  return writing_;
}

std::size_t ReportPipeline::backlog() const {
  const std::lock_guard lock(mutex_);
  return writing_ ? queue_.size() + 1 : 0;
}

std::optional<core::EffectFailed> ReportPipeline::take_failure() {
  const std::lock_guard lock(mutex_);
  if (writing_) {
    return std::nullopt;  // the writer's task still holds the queue's fate
  }
  return std::exchange(failure_, std::nullopt);
}

void ReportPipeline::close() {
  const std::lock_guard lock(mutex_);
  stopped_ = true;
  // `writing_` is left alone: a running writer finishes its event, finds the queue empty and
  // clears the flag itself.
  dropped_ += queue_.size();
  queue_.clear();
}

std::uint64_t ReportPipeline::written() const {
  const std::lock_guard lock(mutex_);
  return written_;
}

std::uint64_t ReportPipeline::dropped() const {
  const std::lock_guard lock(mutex_);
  return dropped_;
}

asio::awaitable<void> ReportPipeline::write_in_order(std::shared_ptr<ReportPipeline> self) {
  while (true) {
    std::optional<core::RunEffect> next;
    {
      const std::lock_guard lock(self->mutex_);
      if (self->queue_.empty()) {
        self->writing_ = false;
        break;
      }
      next.emplace(std::move(self->queue_.front()));
      self->queue_.pop_front();
    }
    // Read before the dispatch moves the effect away; the failure path needs it.
    const core::EffectId id = core::run_effect_id(*next);
    core::RunEvent answer = core::OutputEmitted{id};
    try {
      auto dispatch = self->dispatcher_->dispatch(std::move(*next), self->run_cancel_);
      answer = co_await std::move(dispatch);
    } catch (const std::exception& e) {
      answer = core::effect_failed_other_owned(id, "shell.dispatch", std::string("report write failed: ") + e.what());
    }
    if (auto* failed = std::get_if<core::EffectFailed>(&answer)) {
      if (!core::is_report_failure(failed->failure)) {
        // The event is lost: the report cannot be used, whatever broke.
        failed->failure = core::RunError{core::RunError::ReportState{core::run_error_message(failed->failure)}};
      }
      const std::lock_guard lock(self->mutex_);
      self->failure_ = std::move(*failed);
      self->stopped_ = true;
      // The failed event counts as neither written nor dropped: if the first of three queued
      // fails, `dropped_` grows by 2.
      self->dropped_ += self->queue_.size();
      self->queue_.clear();
      self->writing_ = false;
      break;
    }
    const std::lock_guard lock(self->mutex_);
    ++self->written_;
  }
  // Runs after the lock is released, so a woken listener can call `busy()` without blocking on
  // this task.
  self->settled_.notify_all();
}

}  // namespace zorbek::cli::run
