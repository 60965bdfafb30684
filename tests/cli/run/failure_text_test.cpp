/*
 * Checks how the failures of a run become text and how they are joined. An effect's completion
 * gives an optional failure, a failure is appended to a run result, and the failures left at the
 * end are put in order with the cleanup and backend errors. The tests call free functions on
 * literal values and share no state, so they can run in any order. Kinds are compared apart from
 * the texts, since the rendered text does not show them.
 */
#include "cli/run/failure_text.hpp"

#include <gtest/gtest.h>

#include "cli/run/run_loop.hpp"
#include "core/run_error.hpp"

namespace zorbek::cli::run {
namespace {

// The id 7 appears in none of the expected texts, so the cases differ by their error alone.
core::RunEvent failed(core::RunError error) { return core::EffectFailed{core::EffectId{7}, std::move(error)}; }

TEST(EffectFailureText, NamesTheCodeAndTheMessage) {
  using E = core::RunError;
  struct Case {
    core::RunEvent completion;
    std::optional<std::string> expected;
  };
  // Other brings its own code and message, while WorkerMissing must supply a code of its own.
  // Where the message is built by run_error_message, the test fixes the code and the prefix but
  // leaves the wording free to change. A timeout is a completion but no effect failure, so it must
  // give an empty optional.
  const Case cases[] = {
      {failed(E{E::Other{"shell.budget.scheduler", "remaining budget observation must run in the scheduler"}}),
       "effect failed (shell.budget.scheduler): remaining budget observation must run in the scheduler"},
      {failed(E{E::Other{"session.missing", "session effect without --session"}}),
       "effect failed (session.missing): session effect without --session"},
      {failed(E{E::WorkerMissing{3}}),
       "effect failed (workspace.worker.missing): " + core::run_error_message(E{E::WorkerMissing{3}})},
      {failed(E{E::Io{"workspace.io", "read", "a.py", "denied"}}),
       "effect failed (workspace.io): " + core::run_error_message(E{E::Io{"workspace.io", "read", "a.py", "denied"}})},
      {core::TotalTimeoutExpired{}, std::nullopt},
  };
  for (const Case& c : cases) {
    const std::optional<core::RunFailure> failure = effect_failure(c.completion);
    // Both sides are optionals, so an unexpected failure or a missing one shows up as a mismatch
    // and an empty optional is never read.
    EXPECT_EQ(failure ? std::optional(core::run_failure_text(*failure)) : std::nullopt, c.expected);
    if (failure) {
      EXPECT_EQ(failure->kind, core::RunFailureKind::Failed);
    }
  }
  const auto report = effect_failure(failed(E{E::ReportState{"output acknowledgement was missing"}}));
  ASSERT_TRUE(report.has_value());
  EXPECT_TRUE(report->message.starts_with("effect failed (report.state): ")) << report->message;
}

TEST(AppendFailure, TurnsEveryResultIntoAFailureKeepingTheOrder) {
  // Starts from a success with exit code 0, so the first append has to replace the code with a
  // list of one failure.
  RunResult result = 0u;
  result = append_failure(result, plain_failure("A"));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(core::run_failures_text(result.error()), "A");
  result = append_failure(result, {"x.y", "B", core::RunFailureKind::Deferred});
  ASSERT_FALSE(result.has_value());
  // A plain failure is rendered bare, one with a code as "code: message", and "; " separates them.
  EXPECT_EQ(core::run_failures_text(result.error()), "A; x.y: B");
  EXPECT_EQ(result.error().back().kind, core::RunFailureKind::Deferred);
  // A result holds either an exit code or failures, so the 3 is gone once a failure is added.
  const RunResult dropped = append_failure(RunResult(3u), plain_failure("C"));
  EXPECT_EQ(dropped, RunResult(std::unexpected(core::RunFailures{plain_failure("C")})));
}

TEST(CombineFinalizationFailures, OrdersRunCleanupThenBackend) {
  struct Case {
    std::optional<std::string> run, cleanup, backend, expected;
  };
  // The run's own failures pass through unchanged, while the cleanup and backend errors gain a
  // prefix naming their step. With nothing to report the answer is an empty optional, not an empty
  // list.
  const Case cases[] = {
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"run", std::nullopt, std::nullopt, "run"},
      {std::nullopt, std::nullopt, "b", "process backend close failed: b"},
      {std::nullopt, "c", "b", "workspace cleanup failed: c; process backend close failed: b"},
      {"run", "c", "b", "run; workspace cleanup failed: c; process backend close failed: b"},
      {"run", "c", std::nullopt, "run; workspace cleanup failed: c"},
  };
  for (const Case& c : cases) {
    std::optional<core::RunFailures> run;
    if (c.run) {
      run = core::RunFailures{plain_failure(*c.run)};
    }
    const std::optional<core::RunFailures> combined = combine_finalization_failures(run, c.cleanup, c.backend);
    EXPECT_EQ(combined ? std::optional(core::run_failures_text(*combined)) : std::nullopt, c.expected);
  }
}

TEST(ExitCodeMismatchText, SpeaksOnlyWhenTheReportSaysOtherwise) {
  EXPECT_EQ(exit_code_mismatch_text(1, 1), std::nullopt);
  // A report without an exit code contradicts nothing. A reported 0, as in the next check, is a
  // real value and does.
  EXPECT_EQ(exit_code_mismatch_text(2, std::nullopt), std::nullopt);
  EXPECT_EQ(exit_code_mismatch_text(2, 0), "exit code 2 differs from the report's exit_code 0");
  EXPECT_EQ(exit_code_mismatch_text(130, 1), "exit code 130 differs from the report's exit_code 1");
}

// The loop's expired grace is known by its kind, whatever its text says;
// a text that only mentions the grace is an ordinary failure.
TEST(ShutdownGraceExpired, IsAFailureOfItsOwnKindWithTheLoopsText) {
  for (const StopCause cause : {StopCause::TotalTimeout, StopCause::Cancellation, StopCause::Failure}) {
    const core::RunFailure grace = shutdown_grace_expired(cause, 3, 1);
    EXPECT_EQ(grace.kind, core::RunFailureKind::GraceExpired);
    EXPECT_EQ(core::run_failure_text(grace), format_shutdown_grace_expired(cause, 3, 1));
    // The grace stands second in the list, so the search has to look past the first failure.
    EXPECT_TRUE(core::has_failure_kind({plain_failure("before"), grace}, core::RunFailureKind::GraceExpired));
  }
  EXPECT_FALSE(core::has_failure_kind({plain_failure("a; b: shutdown grace expired after")},
                                      core::RunFailureKind::GraceExpired));
}

}  // namespace
}  // namespace zorbek::cli::run
