#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "cli/target/git/git_context.hpp"
#include "cli/target/git/runner.hpp"
#include "failure_print.hpp"
#include "git_fixture.hpp"

namespace zorbek::cli::target::git {
namespace {

using platform::ExitStatus;
using Strings = std::vector<std::string>;

TEST(GitEnvironmentTest, LiteralPathspecsFirstDropsThePathspecVariables) {
  Strings environment = {"PATH=/bin", "GIT_GLOB_PATHSPECS=1", "GIT_NOGLOB_PATHSPECS=1", "GIT_ICASE_PATHSPECS=1",
                         "GIT_GLOB_PATHSPECS_EXTRA=1"};
  Strings kept = {"PATH=/bin", "GIT_GLOB_PATHSPECS_EXTRA=1"};
  EXPECT_EQ(git_child_environment(environment, {"--literal-pathspecs", "diff"}), kept);
  EXPECT_EQ(git_child_environment(environment, {"diff", "--literal-pathspecs"}), environment);
  EXPECT_EQ(git_child_environment(environment, {"--LITERAL-PATHSPECS", "diff"}), environment);
  EXPECT_EQ(git_child_environment(environment, {}), environment);
}

TEST(GitMessageTest, ExitStatusAndFailureTexts) {
  EXPECT_EQ(git_exit_status_text(ExitStatus{ExitStatus::Kind::exited, 128}), "exit code: 128");
  EXPECT_EQ(git_exit_status_text(ExitStatus{ExitStatus::Kind::exited, static_cast<int>(3221225477u)}),
            "exit code: 0xc0000005");
  EXPECT_EQ(git_exit_status_text(ExitStatus{ExitStatus::Kind::signaled, 9}), "signal: 9");
  EXPECT_EQ(git_failure_message({"rev-parse", "--verify"}, ExitStatus{ExitStatus::Kind::exited, 128}, "x\n"),
            "git rev-parse --verify exited with exit code: 128: x");
  auto ok = judge_git_result({"diff"}, GitCommandResult{ExitStatus{}, "out\n", "warning: noise\n"});
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, "out\n");
  auto failed = judge_git_result({"diff"}, GitCommandResult{ExitStatus{ExitStatus::Kind::exited, 1}, "out", "no\n"});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), (GitFailure{GitFailure::Code::Exit, "git diff exited with exit code: 1: no"}));
}

// A `git` of our own on a private PATH, for the ways the real one can fail.
class FakeGitTest : public testing::GitFixture {
 protected:
  SystemGitLauncher fake_launcher(const std::string& script) {
    auto bin = home_.path() / "fakebin";
    std::filesystem::create_directories(bin);
    auto program = bin / "git";
    home_.write("fakebin/git", "#!/bin/sh\n" + script);
    ::chmod(program.c_str(), 0755);
    return SystemGitLauncher(std::make_shared<platform::SystemProcessSpawner>(),
                             {"PATH=" + bin.string() + ":/usr/bin:/bin", "GIT_GLOB_PATHSPECS=1", "KEEP=1"});
  }
  GitResult<std::string> run_fake(const std::string& script, Strings args) {
    auto launcher = std::make_shared<SystemGitLauncher>(fake_launcher(script));
    return run_git(GitContext{launcher}, root_.string(), args);
  }
};

TEST_F(FakeGitTest, FailuresNameTheCommandTheStatusAndStandardError) {
  struct Case {
    std::string name;
    std::string script;
    std::string message;
  };
  const Case cases[] = {
      {"exit 1 with nothing on standard error", "exit 1", "git diff --stat exited with exit code: 1: "},
      {"standard error that is not UTF-8", "printf ' bad \\377 bytes\\n' >&2; exit 2",
       "git diff --stat exited with exit code: 2: bad \xEF\xBF\xBD bytes"},
      {"killed by a signal", "kill -KILL $$", "git diff --stat exited with signal: 9: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = run_fake(c.script, {"diff", "--stat"});
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), (GitFailure{GitFailure::Code::Exit, c.message}));
  }
}

TEST_F(FakeGitTest, SuccessReturnsStandardOutputUntouchedAndDropsStandardError) {
  auto result = run_fake("printf 'line\\n\\n'; echo warning >&2; exit 0", {"status"});
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, "line\n\n");
}

TEST_F(FakeGitTest, RunsInTheRootWithItsArgumentsAndTheEnvironmentRule) {
  std::string script = "pwd -P; for a in \"$@\"; do echo \"[$a]\"; done; env | sort";
  auto literal = run_fake(script, {"--literal-pathspecs", "diff", "a b.py"});
  ASSERT_TRUE(literal.has_value());
  std::string root = std::filesystem::canonical(root_).string();
  EXPECT_TRUE(literal->starts_with(root + "\n[--literal-pathspecs]\n[diff]\n[a b.py]\n")) << *literal;
  EXPECT_EQ(literal->find("GIT_GLOB_PATHSPECS"), std::string::npos);
  EXPECT_NE(literal->find("KEEP=1"), std::string::npos);

  auto plain = run_fake(script, {"diff", "--literal-pathspecs"});
  ASSERT_TRUE(plain.has_value());
  EXPECT_NE(plain->find("GIT_GLOB_PATHSPECS=1"), std::string::npos);
}

TEST_F(FakeGitTest, OnlyAbsolutePathEntriesAreSearched) {
  // A `git` in the project itself, reachable only through "." or a relative entry.
  write("git", "#!/bin/sh\necho project git\n");
  ::chmod((root_ / "git").c_str(), 0755);
  for (std::string path : {".", "", "repo", ":.:"}) {
    SCOPED_TRACE(path);
    SystemGitLauncher launcher(std::make_shared<platform::SystemProcessSpawner>(), {"PATH=" + path});
    EXPECT_FALSE(launcher.program().has_value());
    auto result = launcher.launch(root_.string(), {"status"});
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "program not found");
  }
}

TEST_F(FakeGitTest, TheFirstPathVariableDecidesAsTheChildWouldSeeIt) {
  for (const char* dir : {"first", "second"}) {
    home_.write(std::string(dir) + "/git", std::string("#!/bin/sh\necho ") + dir + "\n");
    ::chmod((home_.path() / dir / "git").c_str(), 0755);
  }
  SystemGitLauncher launcher(
      std::make_shared<platform::SystemProcessSpawner>(),
      {"PATH=" + (home_.path() / "first").string(), "PATH=" + (home_.path() / "second").string()});
  ASSERT_TRUE(launcher.program().has_value());
  EXPECT_EQ(*launcher.program(), (home_.path() / "first" / "git").string());
}

TEST_F(FakeGitTest, AMissingWorkingDirectoryIsASystemFailure) {
  auto launcher = std::make_shared<SystemGitLauncher>(fake_launcher("exit 0"));
  auto result = run_git(GitContext{launcher}, (root_ / "missing").string(), {"status"});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), (GitFailure{GitFailure::Code::Launch,
                                        "cannot change to the working directory: No such file or directory"}));
}

class RealGitTest : public testing::GitFixture {};

TEST_F(RealGitTest, TheRealGitReportsItsOwnFailure) {
  auto result = run_git(context_, root_.string(), {"rev-parse", "--verify", "HEAD"});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().code, GitFailure::Code::Exit);
  EXPECT_TRUE(result.error().detail.starts_with("git rev-parse --verify HEAD exited with exit code: 128: fatal:"))
      << result.error();
}

}  // namespace
}  // namespace zorbek::cli::target::git
