/*
 * Checks poll_until on clocks that move only by pauses or by the test's own hand, so the numbers
 * of tries, pauses and clock readings are exact and nothing sleeps. Scripted attempts supply the
 * answers. The cases cover how a poll ends, what uses up its budget, the optional step before a
 * pause, and an end given as an instant instead of a duration.
 */
#include "util/clock.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <expected>
#include <functional>
#include <string>
#include <vector>

#include "support/virtual_retry_clock.hpp"

namespace zorbek::util {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using Poll = std::expected<bool, std::string>;

// A scripted attempt: the answers of its tries in order, the last repeated.
struct Tries {
  std::vector<Poll> answers;
  int count = 0;
  Poll operator()() {
    // The index stops at the last answer: with {false, false, true} the fifth call still reads
    // index 2. `answers` must not be empty, or size() - 1 wraps.
    const Poll& answer = answers[std::min<std::size_t>(static_cast<std::size_t>(count), answers.size() - 1)];
    ++count;
    return answer;
  }
};

TEST(PollUntil, StopsAtTheFirstTryThatIsDoneOrFails) {
  struct Case {
    std::string name;
    std::vector<Poll> answers;
    Poll expected;
    int tries;
  };
  const std::vector<Case> cases = {
      {"done at once", {true}, true, 1},
      {"done at the third try", {false, false, true}, true, 3},
      {"a failure ends the poll", {false, std::unexpected("read failed")}, std::unexpected("read failed"), 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::VirtualRetryClock time;
    Tries tries{c.answers};
    // std::ref keeps the count in this `tries`, where the next check reads it, even if the callee
    // takes its attempt by value.
    EXPECT_EQ(poll_until(time.clock(), milliseconds(250), milliseconds(10), std::ref(tries)), c.expected);
    EXPECT_EQ(tries.count, c.tries);
    // Pauses fall only between tries: three tries leave two pauses of 10 ms, and one try leaves
    // none.
    EXPECT_EQ(time.pauses, std::vector<nanoseconds>(static_cast<std::size_t>(c.tries - 1), milliseconds(10)));
  }
}

TEST(PollUntil, GivesUpOnceTheBudgetHasPassedOnItsClock) {
  testing::VirtualRetryClock time;
  const auto start = time.now;
  Tries never{{false}};
  EXPECT_EQ(poll_until(time.clock(), milliseconds(250), milliseconds(10), std::ref(never)), Poll(false));
  // Tries at 0, 10, ..., 250 ms: the try at the end of the budget still runs.
  EXPECT_EQ(never.count, 26);
  // One fewer than the tries, as no pause follows the last one: 25 pauses of 10 ms make the 250 ms
  // checked next.
  EXPECT_EQ(time.pauses.size(), 25U);
  EXPECT_EQ(time.now - start, milliseconds(250));
}

TEST(PollUntil, TimeATryTakesCountsAgainstTheBudget) {
  testing::VirtualRetryClock time;
  int tries = 0;
  auto slow = [&]() -> Poll {
    ++tries;
    // The try itself moves the clock, so tries end at 100, 210 and 320 ms, and the third is the
    // first to end past 250.
    time.now += milliseconds(100);
    return false;
  };
  EXPECT_EQ(poll_until(time.clock(), milliseconds(250), milliseconds(10), slow), Poll(false));
  EXPECT_EQ(tries, 3);
  EXPECT_EQ(time.pauses.size(), 2U);
}

TEST(PollUntil, TheStepBeforeEachPauseRunsOnlyWhileBudgetRemains) {
  testing::VirtualRetryClock time;
  Tries never{{false}};
  int steps = 0;
  auto step = [&]() -> std::expected<void, std::string> {
    ++steps;
    return {};
  };
  // Tries fall at 0, 1, 2 and 3 ms. The step runs before each of the three pauses but not after
  // the last try, when the budget is spent.
  EXPECT_EQ(poll_until(time.clock(), milliseconds(3), milliseconds(1), std::ref(never), step), Poll(false));
  EXPECT_EQ(never.count, 4);
  EXPECT_EQ(steps, 3);

  // A failing step ends the poll before its pause.
  testing::VirtualRetryClock other;
  Tries again{{false}};
  auto failing = []() -> std::expected<void, std::string> { return std::unexpected("freeze failed"); };
  EXPECT_EQ(poll_until(other.clock(), milliseconds(3), milliseconds(1), std::ref(again), failing),
            Poll(std::unexpected("freeze failed")));
  EXPECT_EQ(again.count, 1);
  EXPECT_TRUE(other.pauses.empty());
}

TEST(PollUntil, ATryDoneAfterAPauseEndsThePoll) {
  testing::VirtualRetryClock time;
  bool emptied = false;
  // True only at the fourth pause, so the first four tries are not done and the fifth, at 40 ms,
  // ends the poll.
  time.after_pause = [&](std::size_t pauses) { emptied = pauses == 4; };
  auto attempt = [&]() -> Poll { return emptied; };
  EXPECT_EQ(poll_until(time.clock(), milliseconds(250), milliseconds(10), attempt), Poll(true));
  EXPECT_EQ(time.pauses.size(), 4U);
}

// A virtual retry clock that counts its readings.
struct CountedTime {
  testing::VirtualRetryClock time;
  int readings = 0;
  // Only the reading is wrapped; the pause function still moves and records in `time`. Both
  // functions point into this object, so it must outlive the clock and stay where it is.
  RetryClock clock() {
    return {[this] {
              ++readings;
              return time.now;
            },
            time.clock().sleep_for};
  }
};

TEST(PollUntil, AnInstantEndIsJudgedAfterEachTryThatWasNotDone) {
  struct Case {
    std::string name;
    milliseconds until;  // from the start
    int tries;
  };
  // Tries at 0, 10, 20, ... ms; the poll ends after the first one at or past
  // the end.
  const std::vector<Case> cases = {
      {"an end already reached still gets its try", milliseconds(0), 1},
      {"an end between two tries", milliseconds(25), 4},
      {"an end on a try", milliseconds(30), 4},
      {"an end just past a try", milliseconds(31), 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CountedTime counted;
    const auto start = counted.time.now;
    Tries never{{false}};
    // Here the end is an instant. For 25 ms the tries at 0, 10 and 20 fall short and the one at 30
    // ends the poll; for 31 ms it takes a fifth, at 40.
    EXPECT_EQ(poll_until(counted.clock(), start + c.until, milliseconds(10), std::ref(never)), Poll(false));
    EXPECT_EQ(never.count, c.tries);
    EXPECT_EQ(counted.readings, c.tries);  // one after each try, none before the first
    EXPECT_EQ(counted.time.pauses.size(), static_cast<std::size_t>(c.tries - 1));
  }
  CountedTime counted;
  Tries at_once{{true}};
  // The end is already reached, yet a try that is done returns before the clock is looked at,
  // hence no readings.
  EXPECT_EQ(poll_until(counted.clock(), counted.time.now, milliseconds(10), std::ref(at_once)), Poll(true));
  EXPECT_EQ(counted.readings, 0);
}

}  // namespace
}  // namespace zorbek::util
