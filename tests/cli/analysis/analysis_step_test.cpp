/*
 * Tests the analysis step from its parts to the whole: the deadline sum, the verdict on a finished
 * or overdue pass, then passes over real files. The first two groups work on a fixed start instant
 * and hand-built outcomes, so they need no runtime and no waiting. The AnalyzeSources fixture
 * writes Python files to a temporary directory and runs analyze_sources on a runtime of its own.
 * Failures are compared by message or code.
 */
#include "cli/analysis/analysis_step.hpp"

#include <chrono>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "cli/analysis/analyzer_error.hpp"
#include "run_on.hpp"
#include "support/temp_dir.hpp"

namespace zorbek::cli::analysis {
namespace {

using namespace std::chrono_literals;

// Fixed, so the deadlines below compare exactly and no clock is read.
const wait::Instant k_start = wait::Instant{} + 1h;

std::string message_of(const AnalysisOutcome& outcome) {
  return outcome ? std::string("success") : std::string(analyzer_failure_message(outcome.error()));
}

TEST(AnalyzerDeadline, AddsTheTimeoutAndClampsWhatNoTimerCanTake) {
  EXPECT_EQ(analyzer_deadline(k_start, {0, 0}).value(), k_start);
  EXPECT_EQ(analyzer_deadline(k_start, {90, 5}).value(), k_start + 90s + 5ns);
  // 2^40 seconds, some 35,000 years, is held at k_longest_wait, while the largest 64-bit count
  // below is an error.
  EXPECT_EQ(analyzer_deadline(k_start, {std::uint64_t{1} << 40, 0}).value(), k_start + wait::k_longest_wait);
  const auto out_of_range = analyzer_deadline(k_start, {std::numeric_limits<std::uint64_t>::max(), 999'999'999});
  ASSERT_FALSE(out_of_range);
  EXPECT_EQ(analyzer_failure_code(out_of_range.error()), "analyzer.timeout");
  // rfind from position 0 can match only at the start, so this tests the prefix alone.
  EXPECT_EQ(analyzer_failure_message(out_of_range.error()).rfind("--analyzer-timeout duration ", 0), 0u);
  EXPECT_NE(analyzer_failure_message(out_of_range.error()).find(" is outside the supported deadline range"),
            std::string_view::npos);
}

TEST(SettleAnalysis, TheCompletionInstantDecidesAgainstTheDeadline) {
  const wait::Instant deadline = k_start + 90s;
  const core::Duration timeout{90, 0};
  // truncated is set so that the last check can tell this result was passed through.
  const AnalysisOutcome found = SourceAnalysis{.candidates = {}, .diagnostics = {}, .truncated = true};
  const AnalysisOutcome failed = std::unexpected(analyzer_cancelled(core::EffectId{}));
  struct Case {
    const char* name;
    PassWait wait;
    std::string_view expected;
  };
  const std::string_view expired = "--analyzer-timeout expired after 1m 30s";
  // A finish at the deadline itself is still in time and one nanosecond more is late; lateness
  // replaces the job's own result or error with the timeout.
  const Case cases[] = {
      {"timer first", DeadlinePassed{}, expired},
      {"finished exactly at the deadline", wait::JobOutcome<AnalysisOutcome>{found, deadline}, "success"},
      {"finished before, seen late", wait::JobOutcome<AnalysisOutcome>{found, deadline - 1ns}, "success"},
      {"finished one nanosecond late", wait::JobOutcome<AnalysisOutcome>{found, deadline + 1ns}, expired},
      {"failed late", wait::JobOutcome<AnalysisOutcome>{failed, deadline + 1ns}, expired},
      {"failed in time", wait::JobOutcome<AnalysisOutcome>{failed, deadline}, "analyzer was cancelled"},
      {"threw", wait::JobOutcome<AnalysisOutcome>{std::unexpected(wait::JobFailure{"boom"}), deadline},
       "analysis task ended abnormally: boom"},
      {"lost", wait::JobFailure{"the blocking pool dropped the analysis task"},
       "analysis task ended abnormally: the blocking pool dropped the analysis task"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(message_of(settle_analysis(c.wait, deadline, timeout)), c.expected);
  }
  // message_of drops the contents of a success, so they are checked apart.
  auto kept = settle_analysis(wait::JobOutcome<AnalysisOutcome>{found, deadline}, deadline, timeout);
  EXPECT_TRUE(kept->truncated);
}

class AnalyzeSources : public ::testing::Test {
 protected:
  core::RunConfig config(core::Duration timeout) const {
    core::RunConfig c;
    c.root = dir.path().string();
    c.operators = {core::MutationOperator::compare_eq_ne};
    c.limits.max_candidates = 100;
    c.limits.analyzer_timeout = timeout;
    return c;
  }
  AnalysisOutcome analyze(const core::RunConfig& c, std::vector<TargetFile> files) {
    auto handle = runtime->handle();
    auto clock = std::make_shared<wait::SteadyClock>(handle.executor());
    return testing::run_on(*runtime, analyze_sources(c, files, handle, clock));
  }

  zorbek::testing::TempDir dir;
  // Declared after dir and so destroyed first: the pool is joined while the directory still
  // exists.
  std::unique_ptr<entry::Runtime> runtime = entry::Runtime::create({2, 2}).value();
};

TEST_F(AnalyzeSources, ReturnsThePassResultWithinTheTimeout) {
  dir.write("a.py", "x = a == b\ny = c == d\n");
  auto result = analyze(config({600, 0}), {TargetFile{"a.py", {}, {}}});
  ASSERT_TRUE(result) << message_of(result);
  // Two lines with one == each give two candidates, well under the limit of 100.
  EXPECT_EQ(core::candidate_count(result->candidates), 2u);
  auto none = analyze(config({600, 0}), {});
  EXPECT_EQ(none.value(), SourceAnalysis{});
  // A file that is not there fails the pass instead of giving an empty result.
  auto missing = analyze(config({600, 0}), {TargetFile{"gone.py", {}, {}}});
  EXPECT_EQ(message_of(missing), "root-relative file was not found");
}

TEST_F(AnalyzeSources, AZeroTimeoutExpiresAndTheAbandonedPassStops) {
  // Reading and parsing a file takes longer than no time at all.
  std::string text;
  for (int i = 0; i < 2000; ++i) {
    text += "v" + std::to_string(i) + " = a == " + std::to_string(i) + "\n";
  }
  dir.write("big.py", text);
  // Zero is a real timeout, not a sign for no limit: the deadline is the start itself.
  auto result = analyze(config({0, 0}), {TargetFile{"big.py", {}, {}}});
  EXPECT_EQ(message_of(result), "--analyzer-timeout expired after 0s");
  EXPECT_EQ(analyzer_failure_code(result.error()), "analyzer.timeout");
  // The runtime's end joins the pool: the cancelled pass must end by itself.
  runtime.reset();
}

}  // namespace
}  // namespace zorbek::cli::analysis
