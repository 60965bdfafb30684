#include "cli/run/failure_text.hpp"

#include <gtest/gtest.h>

#include "cli/run/run_loop.hpp"
#include "core/run_error.hpp"

namespace zorbek::cli::run {
namespace {

core::RunEvent failed(core::RunError error) { return core::EffectFailed{core::EffectId{7}, std::move(error)}; }

TEST(EffectFailureText, NamesTheCodeAndTheMessage) {
  using E = core::RunError;
  struct Case {
    core::RunEvent completion;
    std::optional<std::string> expected;
  };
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
    EXPECT_EQ(effect_failure_text(c.completion), c.expected);
  }
  const auto report = effect_failure_text(failed(E{E::ReportState{"output acknowledgement was missing"}}));
  ASSERT_TRUE(report.has_value());
  EXPECT_TRUE(report->starts_with("effect failed (report.state): ")) << *report;
}

TEST(JoinErrorMessages, JoinsWithSemicolonOnlyWhenASecondTextIsGiven) {
  EXPECT_EQ(join_error_messages("a", std::nullopt), "a");
  EXPECT_EQ(join_error_messages("a", "b"), "a; b");
  EXPECT_EQ(join_error_messages("a", ""), "a; ");
}

TEST(AppendFailureMessage, TurnsEveryResultIntoAFailureKeepingTheOrder) {
  RunResult result = 0u;
  result = append_failure_message(result, "A");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "A");
  result = append_failure_message(result, "B");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "A; B");
  EXPECT_EQ(append_failure_message(RunResult(3u), "C"), RunResult(std::unexpected(std::string("C"))));
}

TEST(CombineFinalizationFailures, OrdersRunCleanupThenBackend) {
  struct Case {
    std::optional<std::string> run, cleanup, backend, expected;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"run", std::nullopt, std::nullopt, "run"},
      {std::nullopt, std::nullopt, "b", "process backend close failed: b"},
      {std::nullopt, "c", "b", "workspace cleanup failed: c; process backend close failed: b"},
      {"run", "c", "b", "run; workspace cleanup failed: c; process backend close failed: b"},
      {"run", "c", std::nullopt, "run; workspace cleanup failed: c"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(combine_finalization_failures(c.run, c.cleanup, c.backend), c.expected);
  }
}

TEST(ExitCodeMismatchText, SpeaksOnlyWhenTheReportSaysOtherwise) {
  EXPECT_EQ(exit_code_mismatch_text(1, 1), std::nullopt);
  EXPECT_EQ(exit_code_mismatch_text(2, std::nullopt), std::nullopt);
  EXPECT_EQ(exit_code_mismatch_text(2, 0), "exit code 2 differs from the report's exit_code 0");
  EXPECT_EQ(exit_code_mismatch_text(130, 1), "exit code 130 differs from the report's exit_code 1");
}

TEST(MentionsShutdownGraceExpired, FindsThePhraseAnywhere) {
  for (const StopCause cause : {StopCause::TotalTimeout, StopCause::Cancellation, StopCause::Failure}) {
    EXPECT_TRUE(mentions_shutdown_grace_expired(format_shutdown_grace_expired(cause, 3, 1)));
  }
  EXPECT_TRUE(mentions_shutdown_grace_expired("shutdown grace expired"));
  EXPECT_TRUE(mentions_shutdown_grace_expired("a; b: shutdown grace expired after"));
  EXPECT_FALSE(mentions_shutdown_grace_expired(""));
  EXPECT_FALSE(mentions_shutdown_grace_expired("shutdown grace"));
  EXPECT_FALSE(mentions_shutdown_grace_expired("shutdown grace  expired"));
}

}  // namespace
}  // namespace zorbek::cli::run
