/*
 * Sends real signals to the test process to check the interrupt monitor. A first stop signal
 * delivers an outcome through a one-shot receiver, and a second calls the handler given to
 * interrupt_monitor or, without one, ends the process. Destroying the monitor restores the
 * signals' default actions and leaves the receiver ready but empty.
 */
#include "cli/main/interrupt.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <future>
#include <memory>
#include <thread>

#include "cli/main/runtime.hpp"
#include "cli/main/teardown.hpp"
#include "runtime_fixture.hpp"

namespace zorbek::cli::main {
namespace {

using testing::make_runtime;

// Waits (generously: the machine may be loaded) for the first outcome.
bool await_ready(const OneShotReceiver<InterruptOutcome>& receiver) {
  // 3000 waits of 10 ms give up to 30 s, ended as soon as an outcome is ready.
  for (int i = 0; i < 3000 && !receiver.ready(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return receiver.ready();
}

bool has_default_action(int signal) {
  // The word struct is needed because the function sigaction hides the type of the same name.
  // Passing null as the new action below reads the present one without changing it.
  struct sigaction current {};
  ::sigaction(signal, nullptr, &current);
  return current.sa_handler == SIG_DFL;
}

TEST(InterruptMonitor, EachStopSignalInterruptsOnceThenTheSecondEndsTheRun) {
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(strsignal(signal));
    auto runtime = make_runtime(2, 1);
    // Declared before the monitor so that it outlives it, as the handler refers to it.
    std::promise<void> second;
    auto monitor = interrupt_monitor(runtime->handle().executor(), [&] { second.set_value(); });
    std::shared_ptr<OneShotReceiver<InterruptOutcome>> outcome = monitor->outcome();

    // The monitor must exist before this line: a stop signal with its default action would end the
    // test process.
    ASSERT_EQ(::raise(signal), 0);
    ASSERT_TRUE(await_ready(*outcome));
    auto first = outcome->take();
    // There are two levels here: the outer value says an outcome arrived, the inner nullopt that
    // it carries no error.
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(*first, std::nullopt) << "interrupted, not a failure";

    ASSERT_EQ(::raise(signal), 0);
    EXPECT_EQ(second.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  }
}

TEST(InterruptMonitor, ADroppedMonitorGivesTheSignalsBackAndSendsNothing) {
  auto runtime = make_runtime(2, 1);
  auto monitor = interrupt_monitor(runtime->handle().executor(), [] { ADD_FAILURE() << "no second press"; });
  std::shared_ptr<OneShotReceiver<InterruptOutcome>> outcome = monitor->outcome();
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
    EXPECT_FALSE(has_default_action(signal)) << strsignal(signal);
  }
  monitor.reset();
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
    EXPECT_TRUE(has_default_action(signal)) << strsignal(signal);
  }
  ASSERT_TRUE(outcome->ready());
  EXPECT_FALSE(outcome->take().has_value()) << "the run reads this as a stopped monitor";
}

TEST(InterruptMonitorDeathTest, TheDefaultSecondPressKillsTheRunsProcessesAndExitsWith130) {
  // In this style the child runs the test binary afresh instead of going on from a fork, which
  // matters because a runtime with threads is used.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The teardown is registered before the first signal and held in scope, so the second one finds
  // it and "killed" reaches stderr. The sleep gives that second signal time to end the process; if
  // it did not, the child would run past the block and the test would fail.
  EXPECT_EXIT(
      {
        auto runtime = make_runtime(2, 1);
        auto monitor = interrupt_monitor(runtime->handle().executor());
        TeardownRegistration kill = register_teardown([] { std::ignore = ::write(STDERR_FILENO, "killed\n", 7); });
        ::raise(SIGINT);
        if (await_ready(*monitor->outcome())) {
          ::raise(SIGINT);
        }
        std::this_thread::sleep_for(std::chrono::seconds(30));
      },
      ::testing::ExitedWithCode(k_interrupted_exit_code), "killed\n");
}

}  // namespace
}  // namespace zorbek::cli::main
