/*
 * Checks waits that race several sources: the ordered select and the waits bounded by a deadline
 * or a cancel. Each test spawns a wait on its own io_context, settles it, changes the sources and
 * settles again before reading the outcome. Since the test thread drives the context, several
 * sources can become ready before the waiting task runs again, which makes ties repeatable. The
 * rules at stake are that a fixed order breaks ties, and that a losing or abandoned wait takes
 * nothing from its source.
 */
#include "cli/wait/select.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string_view>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include "support/virtual_clock.hpp"
#include "wait_fixture.hpp"

namespace zorbek::cli::wait {
namespace {

namespace asio = boost::asio;
using testing::FlagBranch;
using testing::FlagSource;
using testing::settle;
using testing::spawn;

// `winner` is the lowest index whose `ready` flag is true. Each case needs at least one true flag,
// or the select would not finish.
struct TieCase {
  std::string_view name;
  std::array<bool, 4> ready;
  std::size_t winner;
};

// With several branches ready at once, the first in order wins, whether they
// were ready before the select began or became ready at one wake-up.
TEST(OrderedSelectTest, TheFirstReadyBranchInOrderWinsAndTheOthersKeepTheirCompletion) {
  const TieCase cases[] = {
      {"only the last", {false, false, false, true}, 3}, {"all", {true, true, true, true}, 0},
      {"the middle two", {false, true, true, false}, 1}, {"first and last", {true, false, false, true}, 0},
      {"the last two", {false, false, true, true}, 2},
  };
  for (bool before_select : {true, false}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (before_select ? " (ready before)" : " (ready at one wake-up)"));
      asio::io_context io;
      std::array<FlagSource, 4> sources;
      // Sets the flags without running the context in between, so the select sees them together at
      // a single wake-up.
      auto mark_ready = [&] {
        for (std::size_t i = 0; i < 4; ++i) {
          if (c.ready[i]) {
            sources[i].set();
          }
        }
      };
      if (before_select) {
        mark_ready();
      }
      auto outcome = spawn(io, ordered_select(FlagBranch(sources[0], 0), FlagBranch(sources[1], 1),
                                              FlagBranch(sources[2], 2), FlagBranch(sources[3], 3)));
      settle(io);
      if (!before_select) {
        // Proves that the select is really suspended, so the second variant tests a wake-up and
        // not a first look.
        EXPECT_FALSE(outcome->done);
        mark_ready();
        settle(io);
      }
      ASSERT_TRUE(outcome->done);
      EXPECT_EQ(outcome->value->index(), c.winner);
      for (std::size_t i = 0; i < 4; ++i) {
        // Exactly one completion is consumed. In the case with branches 1 and 2 ready, branch 1 is
        // taken once, and branch 2 is still ready with no takes.
        EXPECT_EQ(sources[i].takes, i == c.winner ? 1 : 0) << "branch " << i;
        EXPECT_EQ(sources[i].ready, c.ready[i] && i != c.winner) << "branch " << i;
        // Losers must unsubscribe as well; a leftover subscription would outlast the select it was
        // meant to wake.
        EXPECT_EQ(sources[i].notifier.subscriber_count(), 0u) << "branch " << i;
      }
    }
  }
}

TEST(OrderedSelectTest, ALeftOutBranchIsNeverPolledAndWithNoneLeftTheSelectSaysSo) {
  asio::io_context io;
  FlagSource left_out;
  FlagSource kept;
  // Ready from the start and first in order, so it would win at once if the select looked at it.
  left_out.set();
  auto first = spawn(io, ordered_select(optional_branch(false, FlagBranch(left_out, 0)), FlagBranch(kept, 1)));
  settle(io);
  EXPECT_FALSE(first->done);
  kept.set();
  settle(io);
  ASSERT_TRUE(first->done);
  EXPECT_EQ(first->value->index(), 1u);
  EXPECT_EQ(left_out.polls, 0);
  EXPECT_EQ(left_out.notifier.subscriber_count(), 0u);

  // With both branches left out the select completes instead of waiting for good. Its index is
  // then 2, one past the last of the two branches.
  auto none = spawn(
      io, ordered_select(optional_branch(false, FlagBranch(left_out, 0)), optional_branch(false, FlagBranch(kept, 1))));
  settle(io);
  ASSERT_TRUE(none->done);
  EXPECT_EQ(none->value->index(), 2u);
  EXPECT_EQ(left_out.polls, 0);
}

// The tie-breaks of real sources that become ready at the same wake-up.
TEST(OrderedSelectTest, RealSourcesReadyAtOneWakeUpAreTakenInTheirFixedOrder) {
  // The flags say which sources fire before the next wake-up. `winner` follows the order of the
  // branches below: cancel 0, deadline 1, reply 2, message 3.
  struct Case {
    std::string_view name;
    bool cancel, deadline, reply, message;
    std::size_t winner;
  };
  const Case cases[] = {
      {"cancel before deadline", true, true, false, false, 0},
      {"deadline before a reply", false, true, true, true, 1},
      {"a reply before a message", false, false, true, true, 2},
      {"a message alone", false, false, false, true, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    zorbek::testing::VirtualClock clock;
    CancelSignal signal;
    auto [reply_tx, reply_rx] = make_one_shot<int>();
    auto [message_tx, message_rx] = make_channel<int>(io.get_executor(), 4);
    Instant deadline = deadline_after(clock.now(), std::chrono::seconds(5));
    auto outcome = spawn(io, ordered_select(on_cancel(signal), on_deadline(clock, deadline), on_one_shot(reply_rx),
                                            on_channel(message_rx)));
    settle(io);
    ASSERT_FALSE(outcome->done);
    // The sources fire in the reverse of their priority, message first and cancel last, so a
    // select that went by arrival would pick the wrong winner.
    if (c.message) {
      ASSERT_TRUE(message_tx.try_send(7));
    }
    if (c.reply) {
      reply_tx.send(9);
    }
    if (c.deadline) {
      // Lands exactly on the deadline, which already counts as reached.
      clock.advance(std::chrono::seconds(5));
    }
    if (c.cancel) {
      signal.cancel();
    }
    settle(io);
    ASSERT_TRUE(outcome->done);
    EXPECT_EQ(outcome->value->index(), c.winner);
    // The losers kept what they had.
    EXPECT_EQ(reply_rx.ready(), c.reply && c.winner != 2);
    // peek() looks without taking, so a message that lost must still be in the channel.
    EXPECT_EQ(message_rx.peek() != nullptr, c.message && c.winner != 3);
  }
}

TEST(OrderedSelectTest, ACancelledAwaiterEndsTheWaitAndTakesNothing) {
  asio::io_context io;
  FlagSource source;
  asio::cancellation_signal stop;
  bool aborted = false;
  // The slot ties `stop` to the spawned coroutine, and the handler receives the coroutine's
  // exception, if there was one. It is rethrown only so that its error code can be read.
  asio::co_spawn(io, ordered_select(FlagBranch(source, 0)),
                 asio::bind_cancellation_slot(stop.slot(), [&](std::exception_ptr error, auto) {
                   try {
                     if (error) {
                       std::rethrow_exception(error);
                     }
                   } catch (const boost::system::system_error& e) {
                     aborted = e.code() == asio::error::operation_aborted;
                   }
                 }));
  settle(io);
  // A terminal cancellation makes the pending wait end with operation_aborted.
  stop.emit(asio::cancellation_type::terminal);
  settle(io);
  EXPECT_TRUE(aborted);
  // The source becomes ready after the wait was abandoned, and its completion must stay untaken.
  source.set();
  EXPECT_EQ(source.takes, 0);
  EXPECT_EQ(source.notifier.subscriber_count(), 0u);
}

TEST(DeadlineWaitTest, AnOperationDoneAtTheDeadlineWinsAndALateOneLoses) {
  for (bool done_in_time : {true, false}) {
    SCOPED_TRACE(done_in_time ? "done at the deadline" : "done after");
    asio::io_context io;
    zorbek::testing::VirtualClock clock;
    auto [tx, rx] = make_one_shot<int>();
    Instant deadline = deadline_after(clock.now(), std::chrono::seconds(1));
    auto outcome = spawn(io, await_before_deadline(on_one_shot(rx), clock, deadline));
    settle(io);
    if (done_in_time) {
      // Sent before the clock moves and with no settle between, so the result and the deadline are
      // both ready at one wake-up. The operation wins here, whereas in the select test above the
      // deadline was listed first and beat the reply.
      tx.send(3);
    }
    clock.advance(std::chrono::seconds(1));
    settle(io);
    ASSERT_TRUE(outcome->done);
    // The outer value says the spawned wait returned; the inner one is empty when the deadline
    // won.
    ASSERT_TRUE(outcome->value.has_value());
    if (done_in_time) {
      ASSERT_TRUE(outcome->value->has_value());
      EXPECT_EQ(outcome->value->value(), 3);
    } else {
      EXPECT_FALSE(outcome->value->has_value());
      EXPECT_FALSE(rx.ready());
    }
  }
}

TEST(DeadlineWaitTest, ACancelEndsAWaitUnlessTheOperationIsAlreadyDone) {
  for (bool done_first : {true, false}) {
    SCOPED_TRACE(done_first ? "done first" : "cancelled first");
    asio::io_context io;
    CancelSignal signal;
    auto [tx, rx] = make_one_shot<int>();
    auto outcome = spawn(io, await_unless_cancelled(on_one_shot(rx), signal));
    settle(io);
    if (done_first) {
      // As with the deadline, the result and the cancel are ready together, and the finished
      // operation takes precedence over the cancel.
      tx.send(4);
    }
    signal.cancel();
    settle(io);
    ASSERT_TRUE(outcome->done);
    EXPECT_EQ(outcome->value->has_value(), done_first);
  }
}

TEST(DeadlineWaitTest, TheSteadyClockWakesASleeperAndAPastDeadlineCompletesAtOnce) {
  asio::io_context io;
  SteadyClock clock(io.get_executor());
  // The deadline has already passed, so the wait finishes while settling, with no timer to sit
  // out.
  auto past = spawn(io, wait_until(clock, clock.now() - std::chrono::seconds(1)));
  settle(io);
  EXPECT_TRUE(past->done);
  auto soon = spawn(io, wait_until(clock, deadline_after(clock.now(), std::chrono::milliseconds(20))));
  // An io_context that ran out of work stays stopped, and run() would return at once without this.
  // After the restart, run() blocks until the 20 ms sleeper has finished.
  io.restart();
  io.run();
  EXPECT_TRUE(soon->done);
  EXPECT_FALSE(soon->error);
}

}  // namespace
}  // namespace zorbek::cli::wait
