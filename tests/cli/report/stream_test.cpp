// The report's streams over real pipes: a reader that is slow, gone quiet,
// or a descriptor made non-blocking by another holder; the report's budget
// after a stop.

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "cli/log/paced_write.hpp"
#include "cli/report/report_budget.hpp"
#include "cli/report/stream.hpp"
#include "support/virtual_clock.hpp"

namespace zorbek::cli::report {
namespace {

using namespace std::chrono_literals;

constexpr int k_set_pipe_size = 1031;  // F_SETPIPE_SZ

// A pipe of one page, full: a write to it finds no room until it is read.
struct FullPipe {
  int read_end = -1;
  int write_end = -1;
  explicit FullPipe(bool non_blocking) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    read_end = fds[0];
    write_end = fds[1];
    (void)::fcntl(write_end, k_set_pipe_size, 4096);
    const int flags = ::fcntl(write_end, F_GETFL);
    ::fcntl(write_end, F_SETFL, flags | O_NONBLOCK);
    const std::string page(4096, 'x');
    while (::write(write_end, page.data(), page.size()) > 0) {
    }
    if (!non_blocking) {
      ::fcntl(write_end, F_SETFL, flags);
    }
  }
  ~FullPipe() {
    ::close(read_end);
    ::close(write_end);
  }
  // Everything in the pipe, read until the write end is closed or `want`
  // bytes past the filler came.
  std::string drain(std::size_t filler, std::size_t want) const {
    std::string got;
    char buffer[4096];
    while (got.size() < filler + want) {
      const ssize_t n = ::read(read_end, buffer, sizeof buffer);
      if (n <= 0) {
        break;
      }
      got.append(buffer, static_cast<std::size_t>(n));
    }
    return got.substr(std::min(filler, got.size()));
  }
};

std::size_t filled(const FullPipe& pipe) {
  int queued = 0;
  EXPECT_EQ(::ioctl(pipe.read_end, FIONREAD, &queued), 0);
  return static_cast<std::size_t>(queued);
}

// A standard output that another holder made non-blocking is waited for as
// a blocking one is: the write takes all the bytes once the reader comes
// back, in pieces, never failing on a full pipe.
TEST(FdReportStreamTest, AFullPipeIsWaitedForWhetherOrNotItIsNonBlocking) {
  for (const bool non_blocking : {false, true}) {
    SCOPED_TRACE(non_blocking ? "non-blocking" : "blocking");
    FullPipe pipe(non_blocking);
    const std::size_t filler = filled(pipe);
    std::string payload;
    for (int i = 0; payload.size() < 40000; ++i) {
      payload += std::to_string(i) + ",";
    }
    std::string got;
    std::thread reader([&] {
      std::this_thread::sleep_for(100ms);
      got = pipe.drain(filler, payload.size());
    });
    FdReportStream stream(pipe.write_end);
    const auto written = stream.write(payload);
    reader.join();
    ASSERT_TRUE(written.has_value()) << written.error().message();
    EXPECT_EQ(got, payload);
  }
}

// Once the run has stopped, a write whose reader takes nothing is given up
// at the end of the report's budget, with an error that says so.
TEST(FdReportStreamTest, AWriteThatOutlivesTheReportsBudgetTimesOut) {
  auto clock = std::make_shared<zorbek::testing::VirtualClock>();
  auto budget = std::make_shared<ReportBudget>(clock);
  FullPipe pipe(false);
  FdReportStream stream(pipe.write_end, budget);
  budget->start(clock->now());
  clock->advance(10s);
  const auto written = stream.write("{\"kind\":\"run_finished\"}\n");
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error(), reader_out_of_budget());
  EXPECT_EQ(written.error().message(), "the reader took too little of the report within its budget after the stop");
}

TEST(ReportBudgetTest, TheBudgetRunsFromTheStopAndGrowsWithWhatTheReaderTookSince) {
  auto clock = std::make_shared<zorbek::testing::VirtualClock>();
  ReportBudget budget(clock);
  budget.count(5 * k_reader_rate);  // before the stop: earns nothing
  EXPECT_FALSE(budget.deadline().has_value());
  EXPECT_FALSE(budget.left().has_value()) << "no limit before the stop";
  const wait::Instant stop = clock->now();
  budget.start(stop);
  budget.start(stop + 1h);  // a later stop changes nothing
  EXPECT_EQ(budget.deadline(), stop + k_report_stop_budget);
  budget.count(k_reader_rate / 2);
  budget.count(k_reader_rate / 2);
  EXPECT_EQ(budget.deadline(), stop + k_report_stop_budget + 1s);
  clock->advance(12s);
  EXPECT_EQ(budget.left(), std::optional<wait::Duration>(-1s));
}

// A standard error nobody reads never holds the run: a write it does not
// take is dropped and counted, the next ones as well without waiting, and
// once the reader is back the lines go out again.
TEST(DiagnosticsReportStreamTest, AStandardErrorNobodyReadsDropsAndCountsInsteadOfHolding) {
  FullPipe pipe(false);
  const std::size_t filler = filled(pipe);
  DiagnosticsReportStream stream(pipe.write_end);
  for (const char* line : {"warning one\n", "warning two\n"}) {
    const auto written = stream.write(line);
    ASSERT_TRUE(written.has_value()) << written.error().message();
  }
  EXPECT_EQ(stream.dropped(), 2u);
  EXPECT_EQ(filled(pipe), filler) << "nothing of the dropped lines went out";
  std::string drained = pipe.drain(0, filler);
  ASSERT_EQ(drained.size(), filler);
  const auto written = stream.write("warning three\n");
  ASSERT_TRUE(written.has_value());
  EXPECT_EQ(stream.dropped(), 2u);
  EXPECT_EQ(pipe.drain(0, 14), "warning three\n");
  EXPECT_TRUE(stream.flush().has_value());
}

// A regular file takes everything at once, whatever limit the caller has.
TEST(PacedWriteTest, ARegularFileIsWrittenWholeEvenWithNoWaitLeft) {
  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  const std::string payload(100000, 'r');
  const log::PacedWrite written =
      log::write_paced(::fileno(file), payload, [] { return std::optional<std::chrono::nanoseconds>(0ns); });
  EXPECT_FALSE(written.error);
  EXPECT_EQ(written.written, payload.size());
  std::fclose(file);
}

}  // namespace
}  // namespace zorbek::cli::report
