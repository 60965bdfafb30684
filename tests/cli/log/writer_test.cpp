/*
 * Runs the writer loop and the heartbeat against a recording output and a clock moved by hand.
 * Lines are put in the queue first and the senders released, so the loop runs on the test's own
 * thread and ends by itself once the queue is drained. The progress slot supplies the status
 * lines, the stop flag ends the loop early, and the options choose status lines and the layout of
 * the writer's own notices. Each test then compares everything written, in order.
 */
#include "cli/log/writer.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include "fakes.hpp"

namespace zorbek::cli::log {
namespace {

using namespace std::chrono_literals;
using testing::ManualClock;
using testing::RecordingOutput;
using Lines = std::vector<std::string>;

// The first member says whether the output is a terminal, and so whether status lines are written;
// the layout applies to notices the writer makes itself.
constexpr WriterOptions k_terminal{true, Layout::Text};
constexpr WriterOptions k_redirected{false, Layout::Json};

// The lines with each timestamp written as "<time>".
Lines without_timestamps(const Lines& lines) {
  // Static, so the pattern is compiled once. Drop notices carry a timestamp that does not come
  // from the manual clock, so their text can't be compared as it is.
  static const std::regex timestamp(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z)");
  Lines out;
  for (const auto& line : lines) {
    out.push_back(std::regex_replace(line, timestamp, "<time>"));
  }
  return out;
}

// The slot and the stop flag are shared by all loops run within one test, so a second run starts
// with what the first left there.
struct WriterFixture : ::testing::Test {
  // Queues `lines` and lets go of every sender, so the loop never waits.
  LineReceiver queued(const Lines& lines, size_t capacity = k_line_queue_capacity) {
    // The sender is destroyed when this function returns, which closes the queue behind the lines.
    // The capacity must be at least the number of lines, or a send reports Full and the test
    // fails.
    auto [sender, receiver] = make_line_queue(capacity);
    for (const auto& line : lines) {
      EXPECT_EQ(sender.try_send(line), SendOutcome::Queued);
    }
    // The move has to be spelled out: a structured binding is not moved from implicitly on return.
    return std::move(receiver);
  }
  void start_status(std::string_view stage, std::uint64_t completed) {
    ProgressUpdate update{stage, completed, false};
    // The first stage fixes the start, so elapsed time counts from the manual clock's present
    // reading.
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
  ASSERT_TRUE(diagnostics_writer_loop(out, lines, stop, slot, k_terminal, clock.reading()));
  // Each log line takes 400 ms. After "c" the clock is at 1.2 s, a second has passed and a status
  // is due. After "e" it is at 2.0 s, only 0.8 s later, so the last status is the one written at
  // the end. The empty line writes nothing and takes no time.
  EXPECT_EQ(out.writes, (Lines{"a\n", "b\n", "c\n", "zorbek: testing mutants | 2 completed | elapsed 1s\n", "d\n",
                               "e\n", "zorbek: testing mutants | 2 completed | elapsed 2s\n"}));
  EXPECT_GE(out.flushes, 1u);
}

TEST_F(WriterFixture, NoStatusLineOffTerminalOrWithoutStatus) {
  // Three lines at 700 ms take 2.1 s, long enough for a status line to fall due if one were
  // allowed.
  RecordingOutput out(&clock, 700ms);
  LineReceiver lines = queued({"a\n", "b\n", "c\n"});
  ASSERT_TRUE(diagnostics_writer_loop(out, lines, stop, slot, k_terminal, clock.reading()));
  EXPECT_EQ(out.writes, (Lines{"a\n", "b\n", "c\n"})) << "no stage announced: no status line";

  start_status("reading sources", 0);
  RecordingOutput redirected(&clock, 700ms);
  LineReceiver more = queued({"d\n", "e\n", "f\n"});
  ASSERT_TRUE(diagnostics_writer_loop(redirected, more, stop, slot, k_redirected, clock.reading()));
  EXPECT_EQ(redirected.writes, (Lines{"d\n", "e\n", "f\n"}));
}

TEST_F(WriterFixture, StopFlagDrainsAtMost128QueuedLines) {
  Lines many;
  for (int i = 0; i < 200; ++i) {
    many.push_back(std::to_string(i) + "\n");
  }
  RecordingOutput out;
  // The queue is made large enough for all 200 lines, so the cut at 128 comes from the loop and
  // not from the queue.
  LineReceiver lines = queued(many, many.size());
  stop = true;
  // Leaving 72 lines unwritten after a stop still counts as success.
  ASSERT_TRUE(diagnostics_writer_loop(out, lines, stop, slot, k_redirected, clock.reading()));
  ASSERT_EQ(out.writes.size(), 128u);
  EXPECT_EQ(out.writes.front(), "0\n");
  EXPECT_EQ(out.writes.back(), "127\n");
}

TEST_F(WriterFixture, LinesDroppedOnAFullQueueAreCountedInOneLineOnceItHasDrained) {
  struct Case {
    std::string_view name;
    WriterOptions options;
    bool stopped;
    Lines expected;
  };
  const Case cases[] = {
      {"text on a terminal",
       k_terminal,
       false,
       {"a\n", "b\n", "<time>  WARN zorbek_cli::log: 3 diagnostic lines dropped: the log queue was full\n"}},
      {"json lines when redirected",
       k_redirected,
       false,
       {"a\n", "b\n",
        R"({"timestamp":"<time>","level":"WARN","fields":{"message":"3 diagnostic lines dropped: the log queue was full"},"target":"zorbek_cli::log"})"
        "\n"}},
      {"after the stop flag",
       k_redirected,
       true,
       {"a\n", "b\n",
        R"({"timestamp":"<time>","level":"WARN","fields":{"message":"3 diagnostic lines dropped: the log queue was full"},"target":"zorbek_cli::log"})"
        "\n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // With room for two, "a" and "b" are queued while "c", "d" and "e" are refused and counted,
    // which gives the 3 in the notice.
    auto [sender, lines] = make_line_queue(2);
    for (std::string_view line : {"a\n", "b\n", "c\n", "d\n", "e\n"}) {
      std::ignore = sender.try_send(std::string(line));
    }
    sender.release();
    // Set in every round, since the flag would otherwise keep its value from the case before.
    stop = c.stopped;
    RecordingOutput out;
    ASSERT_TRUE(diagnostics_writer_loop(out, lines, stop, slot, c.options, clock.reading()));
    EXPECT_EQ(without_timestamps(out.writes), c.expected);
  }
}

TEST_F(WriterFixture, EachDrainReportsOnlyWhatWasDroppedSinceTheLastReport) {
  auto queue = make_line_queue(2);
  LineSender& sender = queue.first;
  auto send = [&sender](std::initializer_list<std::string_view> burst) {
    for (std::string_view line : burst) {
      std::ignore = sender.try_send(std::string(line));
    }
  };
  // "c" is the first lost line. It is not reported by itself, because more lines arrive before the
  // writer finds the queue empty.
  send({"a\n", "b\n", "c\n"});
  // More lines come while the writer runs: a burst that overflows again before
  // the queue has drained, then one after the first report. The stop flag set
  // at "e" ends the loop even when no report comes.
  RecordingOutput out;
  // Keeps the second notice from sending another burst after the sender has been released.
  bool reported = false;
  out.after_write = [&](std::string_view written) {
    if (written == "b\n") {
      // The queue is empty at this point, so "d" and "e" fit while "f" and "g" are lost. With "c"
      // that makes three.
      send({"d\n", "e\n", "f\n", "g\n"});
    } else if (written == "e\n") {
      stop = true;
    } else if (!reported && written.find("dropped") != std::string_view::npos) {
      reported = true;
      // "h" and "i" fit and "j" is lost, so the next notice counts 1 and uses the singular. Both
      // lines are still written although the stop flag is already set.
      send({"h\n", "i\n", "j\n"});
      sender.release();
    }
  };
  ASSERT_TRUE(diagnostics_writer_loop(out, queue.second, stop, slot, k_terminal, clock.reading()));
  EXPECT_EQ(without_timestamps(out.writes),
            (Lines{"a\n", "b\n", "d\n", "e\n",
                   "<time>  WARN zorbek_cli::log: 3 diagnostic lines dropped: the log queue was full\n", "h\n", "i\n",
                   "<time>  WARN zorbek_cli::log: 1 diagnostic line dropped: the log queue was full\n"}));
}

TEST_F(WriterFixture, FirstWriteErrorEndsTheLoop) {
  start_status("testing mutants", 0);
  RecordingOutput out;
  // Writes are counted from 0: "a" succeeds and "b" fails. A stage is set and the output is a
  // terminal, so a closing status would show if the loop went on.
  out.fail_at_write(1);
  LineReceiver lines = queued({"a\n", "b\n", "c\n"});
  auto result = diagnostics_writer_loop(out, lines, stop, slot, k_terminal, clock.reading());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), std::make_error_code(std::errc::broken_pipe));
  EXPECT_EQ(out.writes, (Lines{"a\n"})) << "nothing is written after the failed write, not even a status";
}

TEST_F(WriterFixture, HeartbeatWritesNothingWithoutStatus) {
  RecordingOutput out;
  ASSERT_TRUE(diagnostics_heartbeat(out, slot, clock.reading()));
  EXPECT_TRUE(out.writes.empty());
  start_status("analyzing sources", 5);
  // Elapsed time stays in seconds above a minute: 61s, not 1m 1s.
  clock.advance(61s);
  ASSERT_TRUE(diagnostics_heartbeat(out, slot, clock.reading()));
  EXPECT_EQ(out.writes, (Lines{"zorbek: analyzing sources | 5 completed | elapsed 61s\n"}));
}

}  // namespace
}  // namespace zorbek::cli::log
