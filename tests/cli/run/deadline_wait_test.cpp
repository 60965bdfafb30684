/*
 * Checks how a wait with a deadline chooses between the operation's result and the passing of
 * time. Each test spawns the wait on an io_context, lets settle run what is ready, and moves a
 * virtual clock by hand, so no real time has to pass. The result has two layers: the outer one
 * says whether the deadline elapsed, the inner one is what the operation itself gave. One form of
 * the wait takes a poll on a receiver, the other a whole coroutine with its executor.
 */
#include "cli/run/deadline_wait.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include <boost/asio/io_context.hpp>

#include "cli/wait/channel.hpp"
#include "cli/wait/one_shot.hpp"
#include "cli/wait/wait_fixture.hpp"
#include "support/virtual_clock.hpp"

namespace zorbek::cli::run {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using wait::testing::settle;
using wait::testing::spawn;

class DeadlineWaitTest : public ::testing::Test {
 protected:
  asio::io_context io_;
  std::shared_ptr<zorbek::testing::VirtualClock> clock_ = std::make_shared<zorbek::testing::VirtualClock>();
};

TEST_F(DeadlineWaitTest, AReadyResultWinsOverAPassedDeadline) {
  auto [sender, receiver] = wait::make_one_shot<int>();
  sender.send(5);
  // The deadline lies one second back before the wait begins, so the value 5 comes out only if the
  // receiver is looked at before the clock.
  const wait::Instant past = clock_->now() - 1s;
  auto outcome = spawn(io_, shell_await_deadline(wait::on_one_shot(receiver), *clock_, past));
  settle(io_);
  ASSERT_TRUE(outcome->done);
  ASSERT_TRUE(outcome->value->has_value());
  EXPECT_EQ(outcome->value->value(), 5);
}

TEST_F(DeadlineWaitTest, APendingOperationElapsesAtTheDeadline) {
  auto [sender, receiver] = wait::make_one_shot<int>();
  auto outcome = spawn(io_, shell_await_deadline(wait::on_one_shot(receiver), *clock_, clock_->now() + 2s));
  // The wait has to start before the clock moves. Advancing by exactly 2s then lands on the
  // deadline itself, which already counts as elapsed.
  settle(io_);
  EXPECT_FALSE(outcome->done);
  clock_->advance(2s);
  settle(io_);
  ASSERT_TRUE(outcome->done);
  EXPECT_EQ(*outcome->value, std::unexpected(Elapsed{}));
}

TEST_F(DeadlineWaitTest, AClosedChannelIsItsOwnResultNotElapsed) {
  // The sender is moved into an inner scope and destroyed there, which closes the channel before
  // the wait begins. The outer result then has a value although the deadline has passed, and the
  // inner nullopt stands for the closed channel.
  auto [sender, receiver] = wait::make_channel<int>(io_.get_executor(), 2);
  { auto gone = std::move(sender); }
  auto outcome = spawn(io_, shell_await_deadline(wait::on_channel(receiver), *clock_, clock_->now() - 1s));
  settle(io_);
  ASSERT_TRUE(outcome->done);
  ASSERT_TRUE(outcome->value->has_value());
  EXPECT_EQ(outcome->value->value(), std::nullopt);
}

// The operation outlives a wait that elapsed, and still finishes its work.
TEST_F(DeadlineWaitTest, AnAwaitedOperationRunsOnAfterElapsed) {
  auto [gate_sender, gate] = wait::make_one_shot<int>();
  auto finished = std::make_shared<int>(0);
  // The receiver and the counter are parameters, not captures: parameters are kept in the
  // coroutine frame, while captures would go away with the temporary lambda before the gate opens.
  auto operation = [](wait::OneShotReceiver<int> wait_for, std::shared_ptr<int> done) -> asio::awaitable<int> {
    auto reply = co_await wait::receive(wait_for);
    *done = reply.value_or(-1);
    co_return *done;
  }(std::move(gate), finished);
  auto outcome = spawn(io_, shell_await_deadline(std::move(operation), io_.get_executor(), clock_, clock_->now() + 1s));
  settle(io_);
  EXPECT_FALSE(outcome->done);
  clock_->advance(1s);
  settle(io_);
  ASSERT_TRUE(outcome->done);
  EXPECT_EQ(*outcome->value, std::unexpected(Elapsed{}));
  // The caller already has its Elapsed answer. The 9 reaches the counter only because the
  // coroutine is still suspended on the gate; a closed gate would have left -1 there.
  gate_sender.send(9);
  settle(io_);
  EXPECT_EQ(*finished, 9);
}

TEST_F(DeadlineWaitTest, AnAwaitedOperationGivesItsValueOrItsFailure) {
  auto good = spawn(io_, shell_await_deadline([]() -> asio::awaitable<int> { co_return 3; }(), io_.get_executor(),
                                              clock_, clock_->now() + 1s));
  auto bad = spawn(io_, shell_await_deadline(
                            []() -> asio::awaitable<int> {
                              // The co_return below is not reached, but it makes the lambda a
                              // coroutine. Without it the exception would leave the call itself,
                              // before there was an operation to wait for.
                              throw std::runtime_error("flush failed");
                              co_return 0;
                            }(),
                            io_.get_executor(), clock_, clock_->now() + 1s));
  settle(io_);
  ASSERT_TRUE(good->done && bad->done);
  ASSERT_TRUE(good->value->has_value());
  EXPECT_EQ(good->value->value(), OperationResult<int>(3));
  ASSERT_TRUE(bad->value->has_value());
  // A throwing operation did finish in time, so the outer result has a value and the inner one
  // carries the exception's text.
  EXPECT_EQ(bad->value->value(), OperationResult<int>(std::unexpected(wait::JobFailure{"flush failed"})));
}

}  // namespace
}  // namespace zorbek::cli::run
