#include "cli/log/writer.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "fakes.hpp"

namespace zorbek::cli::log {
namespace {

using namespace std::chrono_literals;
using testing::ManualClock;
using testing::RecordingOutput;
using Lines = std::vector<std::string>;

struct WriterFixture : ::testing::Test {
  // Queues `lines` and lets go of every sender, so the loop never waits.
  LineReceiver queued(const Lines& lines, size_t capacity = k_line_queue_capacity) {
    auto [sender, receiver] = make_line_queue(capacity);
    for (const auto& line : lines) {
      EXPECT_EQ(sender.try_send(line), SendOutcome::Queued);
    }
    return std::move(receiver);
  }
  void start_status(std::string_view stage, std::uint64_t completed) {
    ProgressUpdate update{stage, completed, false};
    slot.apply(update, clock.now());
  }

  ManualClock clock;
  LiveProgressSlot slot;
  std::atomic<bool> stop{false};
};

TEST_F(WriterFixture, StatusLineAboutOnceASecondAndOnceAtTheEnd) {
  start_status("testing mutants", 2);
  RecordingOutput out(&clock, 400ms);
  LineReceiver lines = queued({"a\n", "b\n", "", "c\n", "d\n", "e\n"});
  ASSERT_TRUE(diagnostics_writer_loop(out, lines, stop, slot, true, clock));
  EXPECT_EQ(out.writes, (Lines{"a\n", "b\n", "c\n", "zorbek: testing mutants | 2 completed | elapsed 1s\n", "d\n",
                               "e\n", "zorbek: testing mutants | 2 completed | elapsed 2s\n"}));
  EXPECT_GE(out.flushes, 1u);
}

TEST_F(WriterFixture, NoStatusLineOffTerminalOrWithoutStatus) {
  RecordingOutput out(&clock, 700ms);
  LineReceiver lines = queued({"a\n", "b\n", "c\n"});
  ASSERT_TRUE(diagnostics_writer_loop(out, lines, stop, slot, true, clock));
  EXPECT_EQ(out.writes, (Lines{"a\n", "b\n", "c\n"})) << "no stage announced: no status line";

  start_status("reading sources", 0);
  RecordingOutput redirected(&clock, 700ms);
  LineReceiver more = queued({"d\n", "e\n", "f\n"});
  ASSERT_TRUE(diagnostics_writer_loop(redirected, more, stop, slot, false, clock));
  EXPECT_EQ(redirected.writes, (Lines{"d\n", "e\n", "f\n"}));
}

TEST_F(WriterFixture, StopFlagDrainsAtMost128QueuedLines) {
  Lines many;
  for (int i = 0; i < 200; ++i) {
    many.push_back(std::to_string(i) + "\n");
  }
  RecordingOutput out;
  LineReceiver lines = queued(many, many.size());
  stop = true;
  ASSERT_TRUE(diagnostics_writer_loop(out, lines, stop, slot, false, clock));
  ASSERT_EQ(out.writes.size(), 128u);
  EXPECT_EQ(out.writes.front(), "0\n");
  EXPECT_EQ(out.writes.back(), "127\n");
}

TEST_F(WriterFixture, FirstWriteErrorEndsTheLoop) {
  start_status("testing mutants", 0);
  RecordingOutput out;
  out.fail_at_write(1);
  LineReceiver lines = queued({"a\n", "b\n", "c\n"});
  auto result = diagnostics_writer_loop(out, lines, stop, slot, true, clock);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), std::make_error_code(std::errc::broken_pipe));
  EXPECT_EQ(out.writes, (Lines{"a\n"})) << "nothing is written after the failed write, not even a status";
}

TEST_F(WriterFixture, HeartbeatWritesNothingWithoutStatus) {
  RecordingOutput out;
  ASSERT_TRUE(diagnostics_heartbeat(out, slot, clock));
  EXPECT_TRUE(out.writes.empty());
  start_status("analyzing sources", 5);
  clock.advance(61s);
  ASSERT_TRUE(diagnostics_heartbeat(out, slot, clock));
  EXPECT_EQ(out.writes, (Lines{"zorbek: analyzing sources | 5 completed | elapsed 61s\n"}));
}

}  // namespace
}  // namespace zorbek::cli::log
