#pragma once
// Jobs: work that, once started, runs to its end even when the task that
// awaits it is dropped, and reports through a one-shot.
//
// A blocking job runs on an executor of blocking work (the runtime's
// blocking pool); a task job runs an awaitable on an executor. Each owns its
// work and whatever the work captured, so the work must own (or share)
// everything it touches. Its outcome carries the result, or a `JobFailure`
// when the work threw, and the instant it finished, read from the job's
// clock on the job's own thread. A job that could not run at all (its pool
// stopped) drops its sender, which the receiver sees as `SenderDropped`.

#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include "cli/wait/clock.hpp"
#include "cli/wait/one_shot.hpp"

namespace zorbek::cli::wait {

struct JobFailure {
  std::string message;
  bool operator==(const JobFailure&) const = default;
};

template <typename T>
struct JobOutcome {
  std::expected<T, JobFailure> result;
  Instant finished_at;
};

template <typename T>
using JobReceiver = OneShotReceiver<JobOutcome<T>>;

namespace detail {

inline JobFailure failure_of(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return JobFailure{e.what()};
  } catch (...) {
    return JobFailure{"unknown exception"};
  }
}

template <typename T, typename F>
JobOutcome<T> run_job_work(F& work, const Clock& clock) {
  std::expected<T, JobFailure> result = std::unexpected(JobFailure{});
  try {
    if constexpr (std::is_void_v<T>) {
      std::invoke(work);
      result = {};
    } else {
      result = std::invoke(work);
    }
  } catch (...) {
    result = std::unexpected(failure_of(std::current_exception()));
  }
  return JobOutcome<T>{std::move(result), clock.now()};
}

template <typename T>
boost::asio::awaitable<void> run_task_job(boost::asio::awaitable<T> task, OneShotSender<JobOutcome<T>> sender,
                                          std::shared_ptr<const Clock> clock) {
  std::expected<T, JobFailure> result = std::unexpected(JobFailure{});
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
      result = {};
    } else {
      result = co_await std::move(task);
    }
  } catch (...) {
    result = std::unexpected(failure_of(std::current_exception()));
  }
  sender.send(JobOutcome<T>{std::move(result), clock->now()});
}

}  // namespace detail

// Starts `work` on any executor that runs blocking work (the blocking pool's,
// or a test's own executor).
template <typename F>
[[nodiscard]] JobReceiver<std::invoke_result_t<F&>> start_blocking_job_on(const boost::asio::any_io_executor& executor,
                                                                          std::shared_ptr<const Clock> clock, F work) {
  using T = std::invoke_result_t<F&>;
  auto [sender, receiver] = make_one_shot<JobOutcome<T>>();
  boost::asio::post(executor, [work = std::move(work), sender = std::move(sender), clock = std::move(clock)]() mutable {
    sender.send(detail::run_job_work<T>(work, *clock));
  });
  return std::move(receiver);
}

// Starts `task` on `executor`, detached from the starter's cancellation.
template <typename T>
[[nodiscard]] JobReceiver<T> start_task_job(const boost::asio::any_io_executor& executor,
                                            std::shared_ptr<const Clock> clock, boost::asio::awaitable<T> task) {
  auto [sender, receiver] = make_one_shot<JobOutcome<T>>();
  auto job = detail::run_task_job<T>(std::move(task), std::move(sender), std::move(clock));
  boost::asio::co_spawn(executor, std::move(job), boost::asio::detached);
  return std::move(receiver);
}

}  // namespace zorbek::cli::wait
