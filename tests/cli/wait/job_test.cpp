/*
 * Checks that work started as a job hands back its value, or the text of its exception, through a
 * receiver, along with the instant it ended. The blocking-job tests use a real runtime with its
 * own threads, so the test thread meets them through promises and long timeouts. The task-job test
 * drives an io_context itself and can look at the receivers directly. The clock is virtual in each
 * test, which lets the finish instant be compared exactly.
 */
#include "cli/wait/blocking_job.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>

#include <boost/asio/post.hpp>

#include "cli/entry/runtime_fixture.hpp"
#include "cli/wait/select.hpp"
#include "support/virtual_clock.hpp"
#include "wait_fixture.hpp"

namespace zorbek::cli::wait {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using entry::testing::make_runtime;

// Waits (generously) for a job's outcome on the test thread.
template <typename T>
JobOutcome<T> wait_outcome(entry::Runtime& runtime, JobReceiver<T>& receiver) {
  std::promise<JobOutcome<T>> promise;
  auto future = promise.get_future();
  // The coroutine takes its inputs as parameters, not captures: the lambda object is gone once
  // this statement ends, while the coroutine frame lives on. The references stay valid because
  // this function does not return before the promise is fulfilled.
  asio::co_spawn(
      runtime.handle().executor(),
      [](JobReceiver<T>& rx, std::promise<JobOutcome<T>>& out) -> asio::awaitable<void> {
        auto awaited_1 = receive(rx);
        auto reply = co_await std::move(awaited_1);
        out.set_value(std::move(reply.value()));
      }(receiver, promise),
      asio::detached);
  // ASSERT macros need a void function, so a timeout is only recorded here, and get() then goes on
  // waiting.
  EXPECT_EQ(future.wait_for(60s), std::future_status::ready);
  return future.get();
}

TEST(BlockingJobTest, AJobDeliversItsResultOrItsFailureWithTheInstantItEnded) {
  auto runtime = make_runtime(2, 2);
  auto clock = std::make_shared<zorbek::testing::VirtualClock>();
  // Moves the clock off its starting value, so a finish instant that was never filled in would not
  // pass by chance. Nothing advances it afterwards, so `at` is exact.
  clock->advance(5s);
  const Instant at = clock->now();
  auto good = start_blocking_job_on(runtime->handle().blocking_executor(), clock, [] { return std::string("ok"); });
  // The return type is spelled out because a body that only throws would be deduced as void.
  auto bad = start_blocking_job_on(runtime->handle().blocking_executor(), clock,
                                   []() -> int { throw std::runtime_error("disk gone"); });
  auto done = start_blocking_job_on(runtime->handle().blocking_executor(), clock, [] {});
  auto good_outcome = wait_outcome(*runtime, good);
  EXPECT_EQ(good_outcome.result.value(), "ok");
  EXPECT_EQ(good_outcome.finished_at, at);
  EXPECT_EQ(wait_outcome(*runtime, bad).result, std::unexpected(JobFailure{"disk gone"}));
  EXPECT_TRUE(wait_outcome(*runtime, done).result.has_value());
}

// The awaiting task gives up (a cancel wins); the job still runs to its end
// and owns what it touches.
TEST(BlockingJobTest, AJobRunsToItsEndWhenItsAwaiterIsGone) {
  auto runtime = make_runtime(2, 2);
  auto clock = std::make_shared<zorbek::testing::VirtualClock>();
  auto gate = std::make_shared<std::promise<void>>();
  auto released = gate->get_future().share();
  auto finished = std::make_shared<std::promise<int>>();
  auto finished_future = finished->get_future();
  CancelSignal signal;
  // Cancelled before the task even starts, so its wait gives up while the job is still held at the
  // gate.
  signal.cancel();
  std::promise<bool> gave_up;
  asio::co_spawn(
      runtime->handle().executor(),
      [](entry::RuntimeHandle rt, std::shared_ptr<const Clock> clk, std::shared_future<void> wait_for,
         std::shared_ptr<std::promise<int>> done, CancelSignal cancel,
         std::promise<bool>& out) -> asio::awaitable<void> {
        // The job holds the future and the promise by value, since it outlives the coroutine that
        // started it.
        auto job = start_blocking_job_on(rt.blocking_executor(), clk, [wait_for, done] {
          wait_for.wait();
          done->set_value(42);
          return 42;
        });
        auto awaited_2 = await_unless_cancelled(on_one_shot(job), cancel);
        auto result = co_await std::move(awaited_2);
        out.set_value(!result.has_value());
      }(runtime->handle(), clock, released, finished, signal, gave_up),
      asio::detached);
  auto gave_up_future = gave_up.get_future();
  ASSERT_EQ(gave_up_future.wait_for(60s), std::future_status::ready);
  EXPECT_TRUE(gave_up_future.get());
  // The gate opens only after the awaiter is known to have given up. Opened earlier, the job might
  // finish first and the test would no longer show it running on alone.
  gate->set_value();
  ASSERT_EQ(finished_future.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(finished_future.get(), 42);
}

TEST(TaskJobTest, ATaskJobDeliversItsResultOrItsFailure) {
  asio::io_context io;
  auto clock = std::make_shared<zorbek::testing::VirtualClock>();
  auto good = start_task_job(io.get_executor(), clock, []() -> asio::awaitable<int> { co_return 7; }());
  // The co_return after the throw is never reached, but it makes the lambda a coroutine. Without
  // it the exception would fly at the call, before start_task_job received anything.
  auto bad = start_task_job(io.get_executor(), clock, []() -> asio::awaitable<void> {
    throw std::runtime_error("broken");
    co_return;
  }());
  testing::settle(io);
  ASSERT_TRUE(good.ready());
  // The outer value() unwraps the delivered reply, the inner one the job's own result, which could
  // instead hold a JobFailure.
  EXPECT_EQ(good.take().value().result.value(), 7);
  ASSERT_TRUE(bad.ready());
  EXPECT_EQ(bad.take().value().result, std::unexpected(JobFailure{"broken"}));
}

}  // namespace
}  // namespace zorbek::cli::wait
