#include "cli/run/metrics_file.hpp"

#include <fcntl.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "json/record.hpp"
#include "metrics_clock.hpp"
#include "support/temp_dir.hpp"

namespace zorbek::cli::run {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using testing::k_start;

class MetricsFileTest : public ::testing::Test {
 protected:
  MetricsFileTest() {
    destination_.file_name = "metrics.json";
    destination_.path = (dir_.path() / "metrics.json").string();
    destination_.directory =
        std::make_shared<const platform::UniqueFd>(::open(dir_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    EXPECT_TRUE(destination_.directory->valid());
    // One worker ran one counted process.
    EXPECT_TRUE(metrics_worker_queued(state_, 0, k_start));
    EXPECT_TRUE(metrics_worker_started(state_, 0, k_start + 1ms));
    EXPECT_TRUE(metrics_worker_finished(state_, 0, true, k_start + 3ms));
  }

  [[nodiscard]] std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(dir_.path())) {
      out.push_back(entry.path().filename().string());
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  zorbek::testing::TempDir dir_;
  MetricsDestination destination_;
  RunMetricsState state_ = run_metrics_state_new("run-1", k_start);
};

TEST_F(MetricsFileTest, AFinishedRunReplacesTheDestinationWhole) {
  dir_.write("metrics.json", "old contents that are longer than the new document ..................................");
  PendingDiagnostics diagnostics;
  finish_run_metrics(platform::real_sys(), destination_, state_, std::nullopt, 4, 1, diagnostics, k_start + 10ms);
  EXPECT_TRUE(diagnostics.empty()) << diagnostics.front().message;
  const auto expected = build_run_metrics(state_, 4, 1, k_start + 10ms);
  ASSERT_TRUE(expected.has_value());
  EXPECT_EQ(dir_.read("metrics.json"), json::to_json(*expected) + "\n");
  EXPECT_EQ(names(), std::vector<std::string>{"metrics.json"}) << "no temporary file is left";
}

TEST_F(MetricsFileTest, NothingIsWrittenWhenTheRunCannotBeDescribed) {
  RunMetricsState outstanding = state_;
  ASSERT_TRUE(metrics_worker_queued(outstanding, 5, k_start));
  struct Case {
    const char* name;
    const RunMetricsState* state;
    std::optional<std::string> failure;
    std::uint64_t discovered, executed;
    std::string code, message_start;
  };
  const Case cases[] = {
      {"failed run", &state_, "baseline failed", 4, 1, "metrics.incomplete",
       "metrics output was not written because the run failed: baseline failed"},
      {"outstanding worker", &outstanding, std::nullopt, 4, 1, "metrics.state",
       "worker 5 still has an outstanding process"},
      {"invalid document", &state_, std::nullopt, 0, 2, "metrics.state", "metrics are invalid: "},
  };
  for (const Case& c : cases) {
    PendingDiagnostics diagnostics;
    finish_run_metrics(platform::real_sys(), destination_, *c.state, c.failure, c.discovered, c.executed, diagnostics,
                       k_start + 10ms);
    ASSERT_EQ(diagnostics.size(), 1u) << c.name;
    EXPECT_EQ(diagnostics[0].code, c.code) << c.name;
    EXPECT_TRUE(diagnostics[0].message.starts_with(c.message_start)) << c.name << ": " << diagnostics[0].message;
    EXPECT_TRUE(names().empty()) << c.name;
  }
}

TEST_F(MetricsFileTest, WriteFailuresAreReportedAndLeaveTheDestinationAlone) {
  const std::string eio = platform::IoError::os(EIO).text();
  struct Case {
    platform::SysCall call;
    std::string message;
  };
  const Case cases[] = {
      {platform::SysCall::Open, "failed to create temporary metrics file in " + dir_.path().string() + ": " + eio},
      {platform::SysCall::Write, "failed to write temporary metrics file: " + eio},
      {platform::SysCall::Sync, "failed to sync temporary metrics file: " + eio},
      {platform::SysCall::Rename, "failed to persist metrics to " + destination_.path + ": " + eio},
  };
  for (const Case& c : cases) {
    platform::FaultySys sys;
    sys.fail_nth(c.call, 1, EIO);
    PendingDiagnostics diagnostics;
    finish_run_metrics(sys, destination_, state_, std::nullopt, 4, 1, diagnostics, k_start + 10ms);
    EXPECT_EQ(diagnostics, (PendingDiagnostics{{"metrics.write", c.message}}));
    EXPECT_FALSE(fs::exists(destination_.path));
  }
}

TEST(MetricsIncompleteDiagnostic, NamesTheReason) {
  PendingDiagnostics diagnostics{{"earlier", "kept"}};
  metrics_incomplete_diagnostic(run_metrics_state_new("r", k_start), std::nullopt, diagnostics);
  metrics_incomplete_diagnostic(std::nullopt, "total timeout", diagnostics);
  EXPECT_EQ(diagnostics,
            (PendingDiagnostics{
                {"earlier", "kept"},
                {"metrics.incomplete", "metrics output was not written because the run failed: shutdown grace expired"},
                {"metrics.incomplete", "metrics output was not written because the run failed: total timeout"}}));
}

}  // namespace
}  // namespace zorbek::cli::run
