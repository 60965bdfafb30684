/*
 * Runs coroutines on a real runtime and checks what passes between its worker threads and its
 * blocking pool. block_on() runs a coroutine to its result for the test thread; inside it,
 * spawn_blocking() on a handle takes a job to a pool thread and brings the value or the exception
 * back to the awaiter. The coroutine lambdas take their data as parameters, because by-value
 * parameters live in the coroutine's frame while captures stay in the lambda object.
 */
#include "cli/entry/runtime.hpp"

#include <pthread.h>

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "cli/log/dispatcher.hpp"
#include "cli/log/log.hpp"
#include "runtime_fixture.hpp"

namespace zorbek::cli::entry {
namespace {

namespace asio = boost::asio;
using testing::make_runtime;

// Linux allows 15 characters and a terminating zero for a thread name. "zorbek-blocking" has
// exactly 15, so a longer name would not fit.
std::string current_thread_name() {
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

TEST(RuntimeTest, BuildsItsThreadsAndRunsABodyToItsCode) {
  auto runtime = make_runtime(3, 2);
  EXPECT_EQ(runtime->worker_count(), 3u);
  EXPECT_EQ(runtime->blocking_count(), 2u);
  int code = runtime->block_on([]() -> asio::awaitable<int> { co_return 42; }());
  EXPECT_EQ(code, 42);
}

// Checked as lower bounds, so defaults that grow with the machine pass too.
TEST(RuntimeTest, DefaultsAreAtLeastTwoWorkersAndEightBlockingThreads) {
  auto runtime = Runtime::create();
  ASSERT_TRUE(runtime);
  EXPECT_GE((*runtime)->worker_count(), 2u);
  EXPECT_GE((*runtime)->blocking_count(), 8u);
}

TEST(RuntimeTest, BlockingWorkRunsOnThePoolAndResumesOnTheRuntime) {
  auto runtime = make_runtime(3, 2);
  RuntimeHandle handle = runtime->handle();
  // Filled from two kinds of threads without a lock: the coroutine is suspended while the job
  // runs, so the pushes cannot overlap.
  std::vector<std::string> threads;
  int code = runtime->block_on([](RuntimeHandle rt, std::vector<std::string>& seen) -> asio::awaitable<int> {
    seen.push_back(current_thread_name());
    int value = co_await rt.spawn_blocking([&seen] {
      seen.push_back(current_thread_name());
      return 7;
    });
    seen.push_back(current_thread_name());
    co_await rt.spawn_blocking([] {});  // void work too
    co_return value;
  }(handle, threads));
  EXPECT_EQ(code, 7);
  // In order: the body before the await, the job itself, and the body after the await, which must
  // be back on a runtime thread.
  EXPECT_EQ(threads, (std::vector<std::string>{"zorbek-runtime", "zorbek-blocking", "zorbek-runtime"}));
}

TEST(RuntimeTest, ExceptionsOfBlockingWorkReachTheAwaiter) {
  auto runtime = make_runtime(3, 2);
  int code = runtime->block_on([](RuntimeHandle rt) -> asio::awaitable<int> {
    try {
      co_await rt.spawn_blocking([]() -> int { throw std::runtime_error("disk on fire"); });
    } catch (const std::runtime_error& e) {
      // The code tells the outcomes apart: 1 for the expected message, 2 for another one, 0 if
      // nothing was thrown.
      co_return std::string(e.what()) == "disk on fire" ? 1 : 2;
    }
    co_return 0;
  }(runtime->handle()));
  EXPECT_EQ(code, 1);
}

// The awaiting task is cancelled while the job runs: the job still runs to its
// end, with the state it owns still alive, and the process goes on (the pool
// thread that ran it is not brought down).
TEST(RuntimeTest, AStartedJobRunsToItsEndWhenItsAwaiterIsCancelled) {
  auto runtime = make_runtime(3, 2);
  RuntimeHandle handle = runtime->handle();
  std::promise<void> started;
  std::promise<void> release;
  std::promise<std::string> finished;
  std::promise<std::string> result;
  // The job owns its string but only refers to `started` and `finished`, which live in the test.
  // It waits on `released`, so the test decides when it may end.
  auto owned_job = [state = std::make_shared<std::string>("owned"), &started, released = release.get_future().share(),
                    &finished] {
    started.set_value();
    released.wait();
    finished.set_value(*state);
    return *state;
  };
  auto awaiter = [](RuntimeHandle rt, decltype(owned_job) job,
                    std::promise<std::string>& delivered) -> asio::awaitable<void> {
    // The awaiter still receives the job's value after the cancellation; the test waits for
    // `result` to prove it.
    delivered.set_value(co_await rt.spawn_blocking(std::move(job)));
  };
  asio::cancellation_signal cancel;
  asio::co_spawn(handle.executor(), awaiter(handle, std::move(owned_job), result),
                 asio::bind_cancellation_slot(cancel.slot(), asio::detached));
  // Without this wait the cancellation could come before the job has started, which is another
  // case.
  started.get_future().wait();
  // The signal is not thread-safe: emit it on the runtime, as its tasks would.
  std::promise<void> emitted;
  asio::post(handle.executor(), [&cancel, &emitted] {
    cancel.emit(asio::cancellation_type::all);
    emitted.set_value();
  });
  // The job is still held at released.wait() here, so the cancellation surely falls in the middle
  // of it.
  emitted.get_future().wait();
  release.set_value();
  EXPECT_EQ(finished.get_future().get(), "owned");
  EXPECT_EQ(result.get_future().get(), "owned");
  // New work must still be accepted and finished after the cancelled await.
  EXPECT_EQ(runtime->block_on(handle.spawn_blocking([] { return 5; })), 5);
}

// Two coroutines, each in its own span, hop between runtime and pool threads
// many times; every event must name its own coroutine's span.
TEST(RuntimeTest, SpanTravelsWithTheCoroutineAcrossThreads) {
  auto [sender, receiver] = log::make_line_queue(1024);
  // Makes this dispatcher the current one for the test. The lines stay in the queue and are read
  // only after the run.
  log::ScopedDispatcher scope(std::make_shared<log::Dispatcher>(
      log::DispatcherConfig{log::log_filter_from_env("debug"), log::Layout::Json, false}, sender,
      std::make_shared<log::LiveProgressSlot>(), &std::chrono::steady_clock::now));
  auto runtime = make_runtime(3, 2);
  RuntimeHandle handle = runtime->handle();

  auto hop = [](RuntimeHandle rt, std::string run_id) -> asio::awaitable<int> {
    // The span is a local of the coroutine and is passed to each event, so it does not depend on
    // the thread that happens to run it.
    log::Span span = log::debug_span("zorbek_cli::shell", "mutation_run", log::Span(), {{"run_id", run_id}});
    for (int i = 0; i < 20; ++i) {
      // Each pass goes to a pool thread and back and then through the executor once more, so the
      // coroutine may resume on a different worker.
      co_await rt.spawn_blocking([] {});
      co_await asio::post(rt.executor(), asio::use_awaitable);
      log::debug("zorbek_cli::shell", span, "hop", {{"who", run_id}});
    }
    co_return 0;
  };
  int code = runtime->block_on([](RuntimeHandle rt, auto hopper) -> asio::awaitable<int> {
    auto a = asio::co_spawn(rt.executor(), hopper(rt, "a"), asio::use_awaitable);
    auto b = asio::co_spawn(rt.executor(), hopper(rt, "b"), asio::use_awaitable);
    co_await std::move(a);
    co_await std::move(b);
    co_return 0;
  }(handle, hop));
  ASSERT_EQ(code, 0);

  size_t count = 0;
  while (auto line = receiver.try_receive()) {
    ++count;
    // `who` is written by the event and `run_id` by the span, so comparing them reveals an event
    // logged under the wrong span. For "a" the line must contain
    // "span":{"name":"mutation_run","run_id":"a"}.
    bool is_a = line->find(R"("who":"a")") != std::string::npos;
    std::string expected_span = std::string(R"("span":{"name":"mutation_run","run_id":")") + (is_a ? "a" : "b") + "\"}";
    EXPECT_NE(line->find(expected_span), std::string::npos) << *line;
  }
  // Two coroutines with 20 passes each.
  EXPECT_EQ(count, 40u);
}

}  // namespace
}  // namespace zorbek::cli::entry
