/*
 * Exercises interrupt handling at two levels. Most cases call press() directly on a watch whose
 * actions only record into a Recorded, so the test alone sets the order of presses, decision and
 * monitors. A watch keeps its presses until watch(), take_default_action() or exit_on_press()
 * decides what they mean; after watch(), the first press cancels a shared signal and a later one
 * ends the process. The death tests start the real signal thread in a child process, send it real
 * signals and judge it by its exit status and stderr.
 */
#include "cli/entry/interrupt.hpp"

#include <pthread.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cli/entry/runtime.hpp"
#include "cli/entry/teardown.hpp"
#include "runtime_fixture.hpp"

namespace zorbek::cli::entry {
namespace {

using testing::make_runtime;

// A watch whose exits are only counted: what a press would have done.
struct Recorded {
  // Counts runs of the second_press action. After exit_on_press() a first press runs it too, so
  // this is the number of process ends, not of second presses.
  int exits = 0;
  // Kept in the order of the calls, so a test can tell which press was handed on and not just how
  // many.
  std::vector<int> default_actions;
};

// Both actions hold a reference to `seen`, so it must outlive the watch. The tests declare it
// first, and locals are destroyed in reverse order.
std::unique_ptr<InterruptWatch> recorded_watch(Recorded& seen) {
  return std::make_unique<InterruptWatch>(InterruptWatch::Actions{
      .second_press = [&seen] { ++seen.exits; },
      .default_action = [&seen](int signal) { seen.default_actions.push_back(signal); },
  });
}

TEST(InterruptWatch, PressesKeptBeforeTheCommandDecidesAreHandledAsItDecides) {
  struct Case {
    const char* name;
    std::vector<int> kept;
    // True decides by watch(), false by take_default_action().
    bool watches;
    // Read from the signal that watch() returns, so it stays false in the rows that do not watch.
    bool cancelled;
    int exits;
    std::vector<int> default_actions;
  };
  // The same number of kept presses ends differently by decision. {SIGINT, SIGHUP} with watch()
  // cancels for the first and counts one exit for the second; {SIGINT, SIGTERM} with
  // take_default_action() records SIGINT alone, because outside a test that one would already have
  // killed the process.
  const Case cases[] = {
      {"nothing kept, watched", {}, true, false, 0, {}},
      {"one press, watched: the run stops at its start", {SIGTERM}, true, true, 0, {}},
      {"two presses, watched: the second ends the process", {SIGINT, SIGHUP}, true, true, 1, {}},
      {"one press, not watched: its default action", {SIGHUP}, false, false, 0, {SIGHUP}},
      {"two presses, not watched: the first one's", {SIGINT, SIGTERM}, false, false, 0, {SIGINT}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Recorded seen;
    auto watch = recorded_watch(seen);
    for (int signal : c.kept) {
      watch->press(signal);
    }
    EXPECT_EQ(seen.exits, 0) << "nothing happens before the command decides";
    EXPECT_TRUE(seen.default_actions.empty());
    bool cancelled = false;
    if (c.watches) {
      // The kept presses must be applied by the time watch() returns: the signal is read at once,
      // with no wait.
      cancelled = watch->watch().is_cancelled();
    } else {
      watch->take_default_action();
    }
    EXPECT_EQ(cancelled, c.cancelled);
    EXPECT_EQ(seen.exits, c.exits);
    EXPECT_EQ(seen.default_actions, c.default_actions);
  }
}

// The position of a press matters here, not which signal it is: SIGINT cancels and leaves exits at
// 0, SIGTERM raises it to 1, SIGHUP leaves it at 1.
TEST(InterruptWatch, AWatchedFirstPressCancelsAndOnlyOneLaterPressEndsTheProcess) {
  Recorded seen;
  auto watch = recorded_watch(seen);
  // Taken before the first press, so the test also shows that a signal already handed out sees a
  // later cancellation.
  const wait::CancelSignal interrupt = watch->watch();
  EXPECT_FALSE(interrupt.is_cancelled());
  watch->press(SIGINT);
  EXPECT_TRUE(interrupt.is_cancelled());
  EXPECT_EQ(seen.exits, 0);
  watch->press(SIGTERM);
  EXPECT_EQ(seen.exits, 1);
  watch->press(SIGHUP);
  EXPECT_EQ(seen.exits, 1) << "the process is already ending";
  EXPECT_TRUE(seen.default_actions.empty()) << "a watched press never meets the default action";
  EXPECT_TRUE(watch->watch().is_cancelled()) << "the same signal for every call";
}

// After take_default_action() both presses are handed on, while of two kept presses only the first
// is. The recorded action returns, so the second press can be seen at all.
TEST(InterruptWatch, ACommandThatDoesNotWatchEndsByTheDefaultActionOfEachPress) {
  Recorded seen;
  auto watch = recorded_watch(seen);
  watch->take_default_action();
  watch->press(SIGTERM);
  watch->press(SIGINT);
  EXPECT_EQ(seen.default_actions, (std::vector<int>{SIGTERM, SIGINT}));
  EXPECT_EQ(seen.exits, 0);
  // `verify` watches once it runs candidates: from then on a press stops it.
  const wait::CancelSignal interrupt = watch->watch();
  EXPECT_FALSE(interrupt.is_cancelled()) << "the presses before ended the process, they are not the run's";
  watch->press(SIGHUP);
  EXPECT_TRUE(interrupt.is_cancelled());
  // Still SIGTERM and SIGINT from before: after watch() the SIGHUP went to the cancellation
  // instead.
  EXPECT_EQ(seen.default_actions.size(), 2u);
}

// `plan`, and `verify` while it validates its plan: a press, kept before the
// command decided or taken after, ends the process once with the
// interrupted exit, never by the signal's default action; once `verify`
// runs its candidates it watches as `run` does.
TEST(InterruptWatch, ACommandThatEndsOnAPressExitsOnceNeverByTheSignal) {
  struct Case {
    const char* name;
    std::vector<int> kept;
    // Pressed after exit_on_press(), so a row can cover both sides of the decision.
    std::vector<int> later;
    int exits;
  };
  // The last row makes three presses, SIGHUP before the decision and SIGINT and SIGTERM after it,
  // and still expects one exit: the kept press uses it up.
  const Case cases[] = {
      {"no press", {}, {}, 0},
      {"a press kept before the decision", {SIGTERM}, {}, 1},
      {"a press after it", {}, {SIGINT}, 1},
      {"presses before and after", {SIGHUP}, {SIGINT, SIGTERM}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Recorded seen;
    auto watch = recorded_watch(seen);
    for (int signal : c.kept) {
      watch->press(signal);
    }
    watch->exit_on_press();
    for (int signal : c.later) {
      watch->press(signal);
    }
    EXPECT_EQ(seen.exits, c.exits);
    EXPECT_TRUE(seen.default_actions.empty());
  }
  // A later watch() replaces the decision made by exit_on_press(). The one press then cancels and
  // leaves exits at 0, where without watch() it would have counted an exit.
  Recorded seen;
  auto watch = recorded_watch(seen);
  watch->exit_on_press();
  const wait::CancelSignal interrupt = watch->watch();
  watch->press(SIGINT);
  EXPECT_TRUE(interrupt.is_cancelled()) << "a watching command stops on its first press";
  EXPECT_EQ(seen.exits, 0);
}

// A second press under a hold is remembered, and its exit runs inside the release that drops the
// last hold. Here two holds delay it: releasing `first` leaves one, the move passes that one to
// `moved`, and assigning an empty hold over `moved` drops it, so exits goes from 0 to 1 there.
TEST(InterruptWatch, ASecondPressWaitsForTheLastExitHoldAndEndsTheProcessThen) {
  Recorded seen;
  auto watch = recorded_watch(seen);
  (void)watch->watch();
  ExitHold first = watch->hold_exit();
  ExitHold second = watch->hold_exit();
  watch->press(SIGINT);
  watch->press(SIGINT);
  // One press more than needed, while the exit is already pending: it must not lead to a second
  // exit later.
  watch->press(SIGINT);
  EXPECT_EQ(seen.exits, 0) << "a root being created could not be marked yet";
  first.release();
  // If the repeat were counted, it would stand in for the release of `second` and the exit would
  // come too early.
  first.release();  // a second release of the same hold changes nothing
  EXPECT_EQ(seen.exits, 0);
  ExitHold moved = std::move(second);
  second.release();  // moved from: holds nothing
  EXPECT_EQ(seen.exits, 0);
  moved = ExitHold();  // assigning over a hold releases it
  EXPECT_EQ(seen.exits, 1);
  // The number of live holds falls to zero once more, which must not run the exit again.
  watch->hold_exit().release();
  EXPECT_EQ(seen.exits, 1) << "one exit only";
}

// A released hold may end the process only if a second press is pending. The first hold goes with
// no press made, the second after one press that merely cancelled, so both leave exits at 0.
TEST(InterruptWatch, HoldsWithoutASecondPressEndNothing) {
  Recorded seen;
  auto watch = recorded_watch(seen);
  (void)watch->watch();
  { ExitHold held = watch->hold_exit(); }
  watch->press(SIGTERM);
  { ExitHold held = watch->hold_exit(); }
  EXPECT_EQ(seen.exits, 0);
  watch->press(SIGTERM);
  EXPECT_EQ(seen.exits, 1) << "no hold left: at once";
}

TEST(InterruptMonitor, TheFirstPressReachesTheMonitorWhetherItCameBeforeOrWhileItWatches) {
  for (bool before : {true, false}) {
    SCOPED_TRACE(before ? "pressed before the monitor" : "pressed while it watches");
    Recorded seen;
    auto watch = recorded_watch(seen);
    (void)watch->watch();
    if (before) {
      watch->press(SIGINT);
    }
    // A press made before this call must make the outcome ready at once; otherwise a run that
    // starts after the press would wait for another one.
    auto monitor = watch->monitor();
    EXPECT_EQ(monitor->outcome()->ready(), before);
    if (!before) {
      watch->press(SIGINT);
    }
    ASSERT_TRUE(monitor->outcome()->ready());
    // Two levels of optional: the outer one says whether anything was sent, the inner one is empty
    // for an interruption and holds the message for a failure.
    auto outcome = monitor->outcome()->take();
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(*outcome, std::nullopt) << "interrupted, not a failure";
    EXPECT_EQ(seen.exits, 0);
  }
}

// fail() has to reach a monitor that already exists and also be kept for one made later, so both
// orders must give the same outcome.
TEST(InterruptMonitor, AFailureToTakeTheSignalsIsTheRunsOutcome) {
  for (bool failed_first : {true, false}) {
    Recorded seen;
    auto watch = recorded_watch(seen);
    (void)watch->watch();
    std::unique_ptr<InterruptMonitor> monitor;
    if (!failed_first) {
      monitor = watch->monitor();
    }
    watch->fail("install Ctrl+C handler: Resource temporarily unavailable");
    if (failed_first) {
      monitor = watch->monitor();
    }
    ASSERT_TRUE(monitor->outcome()->ready());
    auto outcome = monitor->outcome()->take();
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(*outcome, InterruptOutcome("install Ctrl+C handler: Resource temporarily unavailable"));
  }
}

// The run's monitor goes before the process ends; the handling does not:
// a press in those last milliseconds still never meets the default action.
TEST(InterruptMonitor, ADroppedMonitorSendsNothingAndThePressesAfterItAreStillHandled) {
  Recorded seen;
  auto watch = recorded_watch(seen);
  const wait::CancelSignal interrupt = watch->watch();
  auto monitor = watch->monitor();
  // Shares the receiving end, so that it can still be read after the monitor is gone.
  std::shared_ptr<wait::OneShotReceiver<InterruptOutcome>> outcome = monitor->outcome();
  monitor.reset();
  ASSERT_TRUE(outcome->ready());
  EXPECT_FALSE(outcome->take().has_value()) << "the run reads this as a stopped monitor";
  // The watch itself still counts presses without a monitor: this one cancels and the next one
  // exits.
  watch->press(SIGINT);
  EXPECT_TRUE(interrupt.is_cancelled());
  watch->press(SIGINT);
  EXPECT_EQ(seen.exits, 1);
  EXPECT_TRUE(seen.default_actions.empty());
}

TEST(InterruptMonitor, ANewerMonitorRetiresTheOlderOne) {
  Recorded seen;
  auto watch = recorded_watch(seen);
  (void)watch->watch();
  auto older = watch->monitor();
  auto newer = watch->monitor();
  // Making `newer` closes the older outcome without a value right away, so whoever waits on it is
  // woken and not left hanging.
  ASSERT_TRUE(older->outcome()->ready());
  EXPECT_FALSE(older->outcome()->take().has_value());
  older.reset();  // dropping the retired one leaves the newer one watching
  watch->press(SIGTERM);
  ASSERT_TRUE(newer->outcome()->ready());
  auto outcome = newer->outcome()->take();
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(*outcome, std::nullopt);
}

// The real signal thread, each case in a process of its own: the signals
// must be blocked before any thread exists there.

bool blocked_in_this_thread(int signal) {
  // With a null set pthread_sigmask changes nothing and only reads the mask, which belongs to the
  // calling thread alone.
  sigset_t mask;
  ::pthread_sigmask(SIG_BLOCK, nullptr, &mask);
  return sigismember(&mask, signal) == 1;
}

// Waits (generously: the machine may be loaded) until `done` holds.
template <typename Done>
bool eventually(Done done) {
  // Up to 3000 sleeps of 10 ms, about 30 seconds. The check after the loop gives the result, so a
  // condition that comes true during the last sleep still counts.
  for (int i = 0; i < 3000 && !done(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

// A thread inherits the signal mask of the thread that creates it, so start_interrupt_watch()
// comes before the runtime and the extra thread. The child exits with 0 either way; only the text
// on stderr shows that both checks held.
TEST(InterruptWatchDeathTest, EveryThreadStartedAfterwardsLeavesTheSignalsToTheWatch) {
  // The threadsafe style runs the test binary anew for the child, so no thread of an earlier test
  // exists when the signals are blocked.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        InterruptWatch watch;
        start_interrupt_watch(watch);
        auto runtime = make_runtime(2, 2);
        bool all_blocked = true;
        std::thread([&] {
          // Writes `all_blocked` from the new thread without a lock; the join() that follows makes
          // the result visible to the main thread.
          for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
            all_blocked = all_blocked && blocked_in_this_thread(signal);
          }
        }).join();
        const wait::CancelSignal interrupt = watch.watch();
        // Sent to the process: any thread could have taken it.
        ::kill(::getpid(), SIGTERM);
        if (all_blocked && eventually([&] { return interrupt.is_cancelled(); })) {
          std::ignore = ::write(STDERR_FILENO, "interrupted\n", 12);
        }
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "interrupted\n");
}

// The first signal must be seen as a cancellation before the second is sent, so the two cannot be
// pending together and be taken in either order.
TEST(InterruptWatchDeathTest, TheDefaultSecondPressKillsTheRunsProcessesAndExitsWith130) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child has to leave through the second press: if that does nothing, the 30 second sleep
  // ends in _Exit(0), which does not match the expected code.
  EXPECT_EXIT(
      {
        InterruptWatch watch;
        start_interrupt_watch(watch);
        auto runtime = make_runtime(2, 1);
        const wait::CancelSignal interrupt = watch.watch();
        auto monitor = watch.monitor();
        TeardownRegistration kill = register_teardown([] { std::ignore = ::write(STDERR_FILENO, "killed\n", 7); });
        ::kill(::getpid(), SIGINT);
        if (eventually([&] { return interrupt.is_cancelled(); })) {
          monitor.reset();  // the run's end does not change the second press
          ::kill(::getpid(), SIGHUP);
        }
        std::this_thread::sleep_for(std::chrono::seconds(30));
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(k_interrupted_exit_code), "killed\n");
}

TEST(InterruptWatchDeathTest, ACommandThatDoesNotWatchIsKilledByThePress) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
    // KilledBySignal looks at how the child ended, so a normal exit with any code fails the check.
    // The empty pattern accepts whatever is on stderr.
    EXPECT_EXIT(
        {
          InterruptWatch watch;
          start_interrupt_watch(watch);
          auto runtime = make_runtime(2, 1);
          // Kept until the command decides (or taken after): its default
          // action either way.
          ::kill(::getpid(), signal);
          watch.take_default_action();
          std::this_thread::sleep_for(std::chrono::seconds(30));
          std::_Exit(0);
        },
        ::testing::KilledBySignal(signal), "");
  }
}

// SIGHUP is ignored before the watch starts, as under nohup. The child reports 0 only if SIGHUP is
// still ignored and unblocked while SIGINT and SIGTERM are blocked, which shows that the other two
// were taken over.
TEST(InterruptWatchDeathTest, ASignalThatTheProcessWasStartedWithIgnoredStaysIgnored) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ::signal(SIGHUP, SIG_IGN);
        InterruptWatch watch;
        start_interrupt_watch(watch);
        struct sigaction current {};
        ::sigaction(SIGHUP, nullptr, &current);
        const bool kept = current.sa_handler == SIG_IGN && !blocked_in_this_thread(SIGHUP) &&
                          blocked_in_this_thread(SIGINT) && blocked_in_this_thread(SIGTERM);
        std::_Exit(kept ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace zorbek::cli::entry
