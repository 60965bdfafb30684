#include "cli/process/process_runtime.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <future>
#include <thread>
#include <tuple>

#include <boost/asio/post.hpp>

#include "support/thread_cap.hpp"

namespace zorbek::cli::process {
namespace {

using namespace std::chrono_literals;

// The process pool under a used-up process budget: with no thread to be had
// the call fails (the process task that asked fails with it) and a later
// one tries again; with a few, the pool serves with those. (The pool is made
// once a process: this runs in a process of its own, as every test here.)
TEST(ReservedProcessExecutor, FailsWithoutAThreadAndServesWithTheFewThatStart) {
  std::promise<void> go;
  std::promise<bool> served;
  // Asks from a thread started before the cap, so that a call that never
  // returns fails the test instead of holding it.
  std::thread asker([ready = go.get_future(), &served]() mutable {
    ready.wait();
    try {
      auto executor = reserved_process_executor();
      boost::asio::post(executor, [&served] { served.set_value(true); });
    } catch (const std::exception&) {
      served.set_value(false);
    }
  });
  auto cap = testing::thread_cap_now();
  if (!cap) {
    go.set_value();
    asker.join();
    GTEST_SKIP() << cap.error();
  }
  EXPECT_THROW(std::ignore = reserved_process_executor(), std::exception);
  cap->allow(2);
  auto answer = served.get_future();
  go.set_value();
  const bool answered = answer.wait_for(60s) == std::future_status::ready;
  EXPECT_TRUE(answered) << "the pool was never made";
  if (!answered) {
    asker.detach();
    return;
  }
  EXPECT_TRUE(answer.get());
  asker.join();
}

}  // namespace
}  // namespace zorbek::cli::process
