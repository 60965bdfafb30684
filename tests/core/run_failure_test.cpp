/*
 * Checks how a list of run failures is turned into text, searched by kind and extended, and which
 * code is reported for a single failure. An empty code means that the failure has none of its own.
 */
#include "core/run_failure.hpp"

#include <gtest/gtest.h>

namespace zorbek::core {
namespace {

// Entries are joined with "; ", and the code with its colon is written only when it is not empty.
// An entry with neither code nor message still takes its place, hence the trailing separator in
// the last row.
TEST(RunFailureText, ShowsTheCodeOnlyWhenThereIsOne) {
  struct Case {
    const char* name;
    RunFailures failures;
    std::string expected;
  };
  const Case cases[] = {
      {"none", {}, ""},
      {"coded",
       {{"disk.measurement.failed", "join exceeded", RunFailureKind::Deferred}},
       "disk.measurement.failed: join exceeded"},
      {"standing alone", {{"", "run stalled in Copy", RunFailureKind::Failed}}, "run stalled in Copy"},
      {"in the order met",
       {{"", "a", RunFailureKind::Failed},
        {"x.y", "b", RunFailureKind::GraceExpired},
        {"", "", RunFailureKind::Failed}},
       "a; x.y: b; "},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(run_failures_text(c.failures), c.expected) << c.name;
  }
}

// The fallback depends on the code alone; the kind of failure plays no part.
TEST(RunFailureCode, FallsBackOnlyWithoutACodeOfItsOwn) {
  EXPECT_EQ(
      run_failure_code_or({"process.resource.close", "m", RunFailureKind::Deferred}, "workspace.cleanup.deferred"),
      "process.resource.close");
  EXPECT_EQ(run_failure_code_or({"", "total timeout: shutdown grace expired", RunFailureKind::GraceExpired},
                                "workspace.cleanup.deferred"),
            "workspace.cleanup.deferred");
}

// The kind searched for sits last, so looking only at the first entry would fail.
TEST(RunFailureKinds, AreFoundAnywhereInTheListAndAppendKeepsTheOrder) {
  RunFailures failures{{"", "a", RunFailureKind::Failed}};
  EXPECT_FALSE(has_failure_kind(failures, RunFailureKind::GraceExpired));
  append_run_failures(failures, {{"", "b", RunFailureKind::Deferred}, {"", "c", RunFailureKind::GraceExpired}});
  EXPECT_TRUE(has_failure_kind(failures, RunFailureKind::GraceExpired));
  EXPECT_TRUE(has_failure_kind(failures, RunFailureKind::Deferred));
  EXPECT_EQ(run_failures_text(failures), "a; b; c");
  EXPECT_FALSE(has_failure_kind({}, RunFailureKind::Failed));
}

}  // namespace
}  // namespace zorbek::core
