// The sources a select waits on: cancel signal, clocks, one-shots, channels.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <limits>
#include <string_view>
#include <thread>
#include <vector>

#include "cli/wait/cancel_signal.hpp"
#include "cli/wait/channel.hpp"
#include "cli/wait/clock.hpp"
#include "cli/wait/one_shot.hpp"
#include "cli/wait/select.hpp"
#include "support/virtual_clock.hpp"
#include "wait_fixture.hpp"

namespace zorbek::cli::wait {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::settle;
using testing::spawn;

// Covers four ways into the same signal: two waits suspended before the cancel, one made before it
// but first polled afterwards, and one made afterwards. All four end without an error. The three
// cancels, made through both handles, raise the wakeup count to 1 and no further, so the copy
// shares its state with the original.
TEST(CancelSignalTest, WaitsBeforeAndAfterTheCancelAllCompleteAndACancelRepeatsNothing) {
  asio::io_context io;
  CancelSignal signal;
  CancelSignal copy = signal;
  int wakeups = 0;
  // The subscription has to stay in a named variable, because dropping it would unregister the
  // callback and leave the count at 0.
  auto counter = signal.subscribe_wakeup([&] { ++wakeups; });
  auto early_a = spawn(io, signal.wait());
  auto early_b = spawn(io, copy.wait());
  settle(io);
  EXPECT_FALSE(early_a->done);
  auto created_before = copy.wait();  // first polled only after the cancel
  signal.cancel();
  EXPECT_TRUE(copy.is_cancelled());
  signal.cancel();
  copy.cancel();
  EXPECT_EQ(wakeups, 1);
  auto late = spawn(io, copy.wait());
  auto second = spawn(io, std::move(created_before));
  settle(io);
  for (const auto* outcome : {early_a.get(), early_b.get(), late.get(), second.get()}) {
    EXPECT_TRUE(outcome->done);
    EXPECT_FALSE(outcome->error);
  }
}

// Four callbacks, four timings: held during the cancel (runs once although cancel is called
// twice), dropped before it (never runs), attached to a signal nobody cancels (never runs), and
// added after it (runs inside subscribe itself).
TEST(CancelSignalTest, ASubscriptionRunsOnceOnCancelOrAtOnceWhenAlreadyCancelledAndNeverOnceDropped) {
  CancelSignal signal;
  int before = 0;
  int dropped = 0;
  auto kept = signal.subscribe([&] { ++before; });
  {
    // The subscription dies at the end of this block, before the cancel below, so its callback
    // must not run.
    auto gone = signal.subscribe([&] { ++dropped; });
  }
  CancelSignal never;
  int never_runs = 0;
  {
    auto untouched = never.subscribe([&] { ++never_runs; });
  }
  signal.cancel();
  signal.cancel();
  int after = 0;
  auto late = signal.subscribe([&] { ++after; });
  EXPECT_EQ(before, 1);
  EXPECT_EQ(dropped, 0);
  EXPECT_EQ(after, 1);
  EXPECT_EQ(never_runs, 0);
}

TEST(CancelSignalTest, ACancelWaitsForTheGateAndAFlagReadUnderItHolds) {
  CancelSignal signal;
  std::atomic<bool> cancel_returned{false};
  std::thread canceller;
  {
    auto guard = signal.lock();
    canceller = std::thread([&] {
      signal.cancel();
      cancel_returned = true;
    });
    // However long the canceller runs, it cannot set the flag in here.
    for (int i = 0; i < 1000; ++i) {
      ASSERT_FALSE(signal.is_cancelled());
      ASSERT_FALSE(cancel_returned.load());
      std::this_thread::yield();
    }
  }
  // The join has to come after the guard's block: cancel cannot return while the gate is held, so
  // joining inside would deadlock.
  canceller.join();
  EXPECT_TRUE(signal.is_cancelled());
}

// The view is taken before the cancel and still sees it, so it reads the live flag and not a value
// saved when it was made.
TEST(CancelSignalTest, TheAnalysisViewReadsTheSignalsFlag) {
  CancelSignal signal;
  auto view = signal.analysis_view();
  EXPECT_FALSE(view.cancelled());
  signal.cancel();
  EXPECT_TRUE(view.cancelled());
}

TEST(ClockTest, DeadlinesSaturateInsteadOfOverflowing) {
  // Ten seconds past the epoch leaves room for the negative case: a plain sum would give 5s, which
  // differs from the expected 10s.
  const Instant now = Instant{} + 10s;
  struct Case {
    std::string_view name;
    Instant base;
    Duration wait;
    Instant expected;
  };
  const Case cases[] = {
      {"a plain wait", now, 3s, now + 3s},
      {"a negative wait is none", now, -5s, now},
      {"zero", now, Duration::zero(), now},
      {"a huge wait is clamped", now, Duration::max(), now + k_longest_wait},
      {"near the end of the range", Instant::max() - 1s, 1h, Instant::max()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(deadline_after(c.base, c.wait), c.expected);
  }
  EXPECT_EQ(deadline_after_ms(now, 1500), now + 1500ms);
  // This many milliseconds does not fit a signed 64-bit count, so the clamp has to come before any
  // conversion that could wrap to a negative wait.
  EXPECT_EQ(deadline_after_ms(now, std::numeric_limits<std::uint64_t>::max()), now + k_longest_wait);
}

// Time moves in steps of 999ms, 1s and 1h. At 999ms nothing is due, at 1999ms only the 1s entry
// is, and the last step reaches the 2s entry. Each callback records its own number, so the vector
// shows both which ran and in what order.
TEST(ClockTest, AVirtualClockWakesWhatIsDueOnlyAndNothingDropped) {
  zorbek::testing::VirtualClock clock;
  const Instant start = clock.now();
  std::vector<int> woken;
  auto a = clock.subscribe_at(start + 2s, [&] { woken.push_back(2); });
  auto b = clock.subscribe_at(start + 1s, [&] { woken.push_back(1); });
  auto c = clock.subscribe_at(start + 3s, [&] { woken.push_back(3); });
  // Dropping the 3s subscription removes it from the clock: it stays silent even after the
  // one-hour step, and no next wakeup is left at the end.
  c.reset();
  EXPECT_EQ(clock.next_wakeup(), start + 1s);
  clock.advance(999ms);
  EXPECT_TRUE(woken.empty());
  clock.advance(1s);
  EXPECT_EQ(woken, (std::vector<int>{1}));
  clock.advance_to(start);  // never moves back
  EXPECT_EQ(clock.now(), start + 1999ms);
  clock.advance(1h);
  EXPECT_EQ(woken, (std::vector<int>{1, 2}));
  EXPECT_FALSE(clock.next_wakeup().has_value());
}

TEST(OneShotTest, AReplyIsTakenOnceAndADroppedSenderIsSeen) {
  asio::io_context io;
  auto [tx, rx] = make_one_shot<std::string>();
  auto waiting = spawn(io, receive(rx));
  settle(io);
  EXPECT_FALSE(waiting->done);
  EXPECT_TRUE(tx.send("done"));
  settle(io);
  ASSERT_TRUE(waiting->done);
  EXPECT_EQ(waiting->value->value(), "done");
  EXPECT_TRUE(rx.taken());
  EXPECT_FALSE(rx.ready());

  auto dropped = make_one_shot<int>();
  auto waiting_dropped = spawn(io, receive(dropped.second));
  // Lets the receiver suspend first, so the drop has to wake a wait already in progress.
  settle(io);
  { auto gone = std::move(dropped.first); }
  settle(io);
  ASSERT_TRUE(waiting_dropped->done);
  EXPECT_EQ(*waiting_dropped->value, std::unexpected(SenderDropped{}));
}

TEST(OneShotTest, SendingToAGoneReceiverSaysSo) {
  auto [tx, rx] = make_one_shot<int>();
  { auto gone = std::move(rx); }
  EXPECT_TRUE(tx.receiver_gone());
  EXPECT_FALSE(tx.send(1));
}

TEST(ChannelTest, MessagesArriveInOrderAndALookAheadTakesNothing) {
  asio::io_context io;
  auto [tx, rx] = make_channel<int>(io.get_executor(), 4);
  EXPECT_EQ(rx.peek(), nullptr);
  EXPECT_TRUE(tx.try_send(1));
  EXPECT_TRUE(tx.try_send(2));
  // An assertion that stops the test, since the next lines dereference the pointer.
  ASSERT_NE(rx.peek(), nullptr);
  EXPECT_EQ(*rx.peek(), 1);
  EXPECT_EQ(*rx.peek(), 1);
  EXPECT_EQ(rx.take(), 1);
  auto next = spawn(io, rx.receive());
  settle(io);
  EXPECT_EQ(next->value->value(), 2);
}

TEST(ChannelTest, ClosingKeepsEveryMessageSentBeforeAndRefusesLaterOnes) {
  // Both ways of closing must behave alike: an explicit close, and the end of the block below
  // destroying the sender.
  for (bool by_drop : {false, true}) {
    SCOPED_TRACE(by_drop ? "last sender dropped" : "closed");
    asio::io_context io;
    auto channel = make_channel<int>(io.get_executor(), 2);
    auto rx = std::move(channel.second);
    // Declared outside the sender's block so the result of the third send can be read after the
    // sender is gone.
    std::shared_ptr<testing::Outcome<bool>> third;
    {
      auto tx = std::move(channel.first);
      EXPECT_TRUE(tx.try_send(1));
      EXPECT_TRUE(tx.try_send(2));
      // The buffer is full: this send waits for room, entered before the close.
      third = spawn(io, tx.send(3));
      settle(io);
      if (!by_drop) {
        tx.close();
        EXPECT_FALSE(tx.try_send(99));
      }
    }
    std::vector<int> got;
    // The lambda captures nothing and takes references as parameters: the lambda object is a
    // temporary that dies before the coroutine resumes, while parameters live on in the
    // coroutine's frame. The loop ends when receive yields no message, which happens once the
    // channel is closed and drained.
    auto reader = spawn(io, [](ChannelReceiver<int>& in, std::vector<int>& out) -> asio::awaitable<void> {
      while (true) {
        auto next = in.receive();
        auto message = co_await std::move(next);
        if (!message) {
          co_return;
        }
        out.push_back(*message);
      }
    }(rx, got));
    settle(io);
    ASSERT_TRUE(reader->done);
    EXPECT_EQ(got, (std::vector<int>{1, 2, 3}));
    ASSERT_TRUE(third->done);
    EXPECT_TRUE(*third->value);
  }
}

TEST(ChannelTest, ASenderWaitingForRoomFailsOnceTheReceiverIsGone) {
  asio::io_context io;
  auto channel = make_channel<int>(io.get_executor(), 1);
  auto tx = channel.first;
  EXPECT_TRUE(tx.try_send(1));
  auto blocked = spawn(io, tx.send(2));
  settle(io);
  EXPECT_FALSE(blocked->done);
  { auto gone = std::move(channel.second); }
  settle(io);
  ASSERT_TRUE(blocked->done);
  EXPECT_FALSE(*blocked->value);
  EXPECT_FALSE(tx.try_send(3));
}

// With room for one message, the refused 5 is discarded while the 2 waits. Taking the 1 frees the
// slot, and the next message is 2, which shows that the 5 was not queued.
TEST(ChannelTest, AFullChannelLetsTheWaitingSenderInWhenTheReceiverTakes) {
  asio::io_context io;
  auto [tx, rx] = make_channel<int>(io.get_executor(), 1);
  EXPECT_TRUE(tx.try_send(1));
  EXPECT_FALSE(tx.try_send(5));
  auto blocked = spawn(io, tx.send(2));
  settle(io);
  EXPECT_FALSE(blocked->done);
  EXPECT_EQ(rx.take(), 1);
  settle(io);
  ASSERT_TRUE(blocked->done);
  EXPECT_TRUE(*blocked->value);
  ASSERT_TRUE(rx.ready());
  EXPECT_EQ(rx.take(), 2);
}

}  // namespace
}  // namespace zorbek::cli::wait
