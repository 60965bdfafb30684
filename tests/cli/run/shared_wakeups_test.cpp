#include "cli/run/shared_wakeups.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "support/virtual_clock.hpp"

namespace zorbek::cli::run {
namespace {

using namespace std::chrono_literals;

// Waits at one instant share one wake-up beneath; each waiter still wakes
// once, at its instant, unless it left first.
TEST(SharedWakeupClockTest, WaitsAtOneInstantShareOneWakeup) {
  auto inner = std::make_shared<zorbek::testing::VirtualClock>();
  SharedWakeupClock clock(inner);
  const wait::Instant start = inner->now();
  std::vector<int> woke;
  auto first = clock.subscribe_at(start + 5s, [&] { woke.push_back(1); });
  auto second = clock.subscribe_at(start + 5s, [&] { woke.push_back(2); });
  auto left = clock.subscribe_at(start + 5s, [&] { woke.push_back(3); });
  auto later = clock.subscribe_at(start + 9s, [&] { woke.push_back(4); });
  EXPECT_EQ(clock.armed_instants(), 2u);
  left.reset();
  EXPECT_EQ(clock.now(), start);

  inner->advance_to(start + 4s);
  EXPECT_TRUE(woke.empty());
  inner->advance_to(start + 5s);
  EXPECT_EQ(woke, (std::vector{1, 2}));
  EXPECT_EQ(clock.armed_instants(), 1u);

  // Every waiter of an instant left: its wake-up stays armed, fires for
  // nobody, and is then gone.
  later.reset();
  EXPECT_EQ(clock.armed_instants(), 1u);
  EXPECT_EQ(inner->next_wakeup(), start + 9s);
  inner->advance_to(start + 9s);
  EXPECT_EQ(woke, (std::vector{1, 2}));
  EXPECT_EQ(clock.armed_instants(), 0u);
  EXPECT_FALSE(inner->next_wakeup().has_value());

  // An instant already passed wakes at the next move of the clock.
  auto past = clock.subscribe_at(start, [&] { woke.push_back(5); });
  inner->advance(0s);
  EXPECT_EQ(woke, (std::vector{1, 2, 5}));
}

// The clock may go while a wake-up beneath it is still armed.
TEST(SharedWakeupClockTest, AWakeupAfterTheClockIsGoneDoesNothing) {
  auto inner = std::make_shared<zorbek::testing::VirtualClock>();
  bool woke = false;
  wait::Subscription kept;
  {
    SharedWakeupClock clock(inner);
    kept = clock.subscribe_at(inner->now() + 1s, [&] { woke = true; });
  }
  inner->advance(1s);
  EXPECT_FALSE(woke);
  kept.reset();
}

}  // namespace
}  // namespace zorbek::cli::run
