/*
 * Runs the metrics write as a coroutine on one io_context while its blocking job waits on another,
 * under a budget measured on a virtual clock. Neither context turns by itself, so the order of the
 * settle calls decides whether the job ends before its deadline. The usual order is io_ to hand
 * the job over, blocking_ to run it, and io_ again to take its answer.
 */
#include "cli/run/metrics_write.hpp"

#include <fcntl.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>

#include <boost/asio/io_context.hpp>

#include "cli/wait/wait_fixture.hpp"
#include "support/temp_dir.hpp"
#include "support/virtual_clock.hpp"

namespace zorbek::cli::run {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using wait::testing::settle;
using wait::testing::spawn;

// A file system whose every open throws, as a job that ends abnormally.
class ThrowingSys final : public platform::Sys {
 public:
  int openat(int /*dir*/, const char* /*name*/, int /*flags*/, mode_t /*mode*/) override {
    throw std::runtime_error("disk vanished");
  }
};

class MetricsWriteTest : public ::testing::Test {
 protected:
  // Carries one diagnostic from before the write, so each test can tell that earlier entries come
  // back unchanged whatever happens to the file.
  MetricsWriteInput input() {
    MetricsWriteInput in;
    in.destination.file_name = "m.json";
    in.destination.path = (dir_.path() / "m.json").string();
    in.destination.directory =
        std::make_shared<const platform::UniqueFd>(::open(dir_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    in.diagnostics = {{"earlier", "kept"}};
    in.state = run_metrics_state_new("run-1", clock_->now());
    return in;
  }
  [[nodiscard]] bool written() const { return std::filesystem::exists(dir_.path() / "m.json"); }

  // Declared first and so destroyed last: the directory outlives both contexts and any handler
  // still queued in them.
  zorbek::testing::TempDir dir_;
  asio::io_context io_;        // the loop's task
  asio::io_context blocking_;  // stands in for the blocking pool
  std::shared_ptr<zorbek::testing::VirtualClock> clock_ = std::make_shared<zorbek::testing::VirtualClock>();
};

TEST_F(MetricsWriteTest, AJobThatRanGivesItsDiagnostics) {
  auto outcome = spawn(io_, write_metrics_file(blocking_.get_executor(), clock_, input(),
                                               ShutdownBudget{clock_->now() + 2s, StopCause::Failure}));
  settle(io_);
  settle(blocking_);
  settle(io_);
  ASSERT_TRUE(outcome->done);
  EXPECT_EQ(outcome->value->diagnostics, (PendingDiagnostics{{"earlier", "kept"}}));
  EXPECT_EQ(outcome->value->error, std::nullopt);
  EXPECT_TRUE(written());
}

TEST_F(MetricsWriteTest, ThePassedDeadlineWritesNothing) {
  // The deadline equals the current time, so the budget is spent before any job is handed over;
  // the message therefore counts 0 process tasks and 0 blocking tasks.
  auto outcome = spawn(io_, write_metrics_file(blocking_.get_executor(), clock_, input(),
                                               ShutdownBudget{clock_->now(), StopCause::Failure}));
  settle(io_);
  settle(blocking_);
  ASSERT_TRUE(outcome->done);
  EXPECT_EQ(outcome->value->diagnostics, (PendingDiagnostics{{"earlier", "kept"}}));
  EXPECT_EQ(outcome->value->error, format_shutdown_grace_expired(StopCause::Failure, 0, 0));
  EXPECT_FALSE(written());
}

TEST_F(MetricsWriteTest, TheDeadlineComingFirstLeavesTheJobBehind) {
  auto outcome = spawn(io_, write_metrics_file(blocking_.get_executor(), clock_, input(),
                                               ShutdownBudget{clock_->now() + 2s, StopCause::Cancellation}));
  settle(io_);
  // Time moves the full 2 s before blocking_ has had a turn, so the job is still queued when the
  // deadline fires. It is the 1 in the (0, 1) counts of the expected message.
  clock_->advance(2s);
  settle(io_);
  ASSERT_TRUE(outcome->done);
  EXPECT_EQ(outcome->value->diagnostics, (PendingDiagnostics{{"earlier", "kept"}}));
  EXPECT_EQ(outcome->value->error, format_shutdown_grace_expired(StopCause::Cancellation, 0, 1));
  settle(blocking_);  // the late job finds its deadline gone and writes nothing
  EXPECT_FALSE(written());
}

TEST_F(MetricsWriteTest, AJobThatThrowsIsAWriteWarning) {
  ThrowingSys sys;
  auto outcome = spawn(io_, write_metrics_file(blocking_.get_executor(), clock_, input(),
                                               ShutdownBudget{clock_->now() + 2s, StopCause::Failure}, sys));
  settle(io_);
  settle(blocking_);
  settle(io_);
  ASSERT_TRUE(outcome->done);
  // The exception's text is appended as a warning after the earlier entry, and error stays empty:
  // a failed write does not count as an expired shutdown.
  EXPECT_EQ(outcome->value->diagnostics,
            (PendingDiagnostics{{"earlier", "kept"}, {"metrics.write", "blocking I/O task failed: disk vanished"}}));
  EXPECT_EQ(outcome->value->error, std::nullopt);
}

}  // namespace
}  // namespace zorbek::cli::run
