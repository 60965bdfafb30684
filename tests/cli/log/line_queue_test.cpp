/*
 * Checks the bounded queue between the code that logs and the writer. Senders never wait: try_send
 * answers at once with Queued, Full, TooLong or Closed, and lines lost to a full queue are counted
 * for the receiver. The receiver takes lines in order and learns that the queue is closed after
 * the last line and the last sender are gone.
 */
#include "cli/log/line_queue.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace zorbek::cli::log {
namespace {

using namespace std::chrono_literals;

TEST(LineQueueTest, LineLimitIsInclusive) {
  auto [sender, receiver] = make_line_queue();
  // The line feed counts towards the limit: 65,535 letters and the feed make 65,536 bytes, which
  // still fits. One letter more is refused.
  std::string at_limit(k_max_line_bytes - 1, 'a');
  at_limit.push_back('\n');
  std::string over_limit(k_max_line_bytes, 'b');
  over_limit.push_back('\n');
  EXPECT_EQ(sender.try_send(at_limit), SendOutcome::Queued);
  EXPECT_EQ(sender.try_send(over_limit), SendOutcome::TooLong);
  auto first = receiver.try_receive();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->size(), 65'536u);
  EXPECT_FALSE(receiver.try_receive()) << "the long line must be dropped whole, not cut";
}

TEST(LineQueueTest, FullQueueDropsWithoutWaiting) {
  auto [sender, receiver] = make_line_queue();
  for (size_t i = 0; i < k_line_queue_capacity; ++i) {
    ASSERT_EQ(sender.try_send("line " + std::to_string(i) + "\n"), SendOutcome::Queued);
  }
  // Nobody receives: a sender that waited would hang here.
  EXPECT_EQ(sender.try_send("line 128\n"), SendOutcome::Full);
  EXPECT_EQ(sender.try_send("line 129\n"), SendOutcome::Full);
  EXPECT_EQ(sender.try_send(""), SendOutcome::Full) << "a wake-up, not a lost line";
  // The count is held back while lines are queued, so a report of lost lines comes after the lines
  // that were sent before them.
  EXPECT_EQ(receiver.take_dropped_when_drained(), 0u) << "not drained yet";
  size_t received = 0;
  while (auto line = receiver.try_receive()) {
    EXPECT_EQ(*line, "line " + std::to_string(received) + "\n");
    ++received;
  }
  EXPECT_EQ(received, 128u);
  EXPECT_EQ(receiver.take_dropped_when_drained(), 2u);
  EXPECT_EQ(receiver.take_dropped_when_drained(), 0u) << "the count is handed over once";
  EXPECT_EQ(sender.try_send("again\n"), SendOutcome::Queued);
}

TEST(LineQueueTest, ReceiverSeesClosedOnlyAfterQueuedLinesAndLastSender) {
  auto [sender, receiver] = make_line_queue();
  // A copy counts as a sender of its own, and both must be released.
  LineSender second = sender;
  ASSERT_EQ(sender.try_send("x\n"), SendOutcome::Queued);
  sender.release();
  EXPECT_EQ(receiver.receive_for(0s).kind, Received::Kind::Line);
  EXPECT_EQ(receiver.receive_for(0s).kind, Received::Kind::Timeout) << "one sender is still there";
  second.release();
  EXPECT_EQ(receiver.receive_for(10s).kind, Received::Kind::Closed);
}

TEST(LineQueueTest, SendFailsOnceTheReceiverIsGone) {
  auto [sender, receiver] = make_line_queue();
  { LineReceiver gone = std::move(receiver); }
  // The inner block took over the receiver and destroyed it at its end.
  EXPECT_EQ(sender.try_send("late\n"), SendOutcome::Closed);
}

}  // namespace
}  // namespace zorbek::cli::log
