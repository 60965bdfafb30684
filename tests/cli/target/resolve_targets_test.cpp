/*
 * Exercises target resolution through its entry points, with files written under the fixture's
 * root and either the fixture's git context or a scripted launcher. The first tests call
 * resolve_targets directly; later ones go through resolve_targets_for_run, which tags the outcome
 * with the caller's effect ID. The last test runs the resolution as a blocking job inside
 * program_main and judges the exit code. Throughout, a git failure must come back as a value,
 * while another exception must pass through untouched.
 */
#include <gtest/gtest.h>

#include <new>
#include <string>
#include <tuple>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "cli/entry/entry.hpp"
#include "cli/entry/runtime.hpp"
#include "cli/log/dispatcher.hpp"
#include "cli/target/resolve_targets.hpp"
#include "git/fake_launcher.hpp"
#include "git/git_fixture.hpp"

namespace zorbek::cli::target {
namespace {

using git::testing::FakeLauncher;
using Strings = std::vector<std::string>;

// selection() gives a selection with nothing but the root set, and resolve() runs it on the
// inherited context_. Tests that need a scripted git bypass resolve() and pass their own context
// to resolve_targets.
class ResolveEntryTest : public git::testing::GitFixture {
 protected:
  Selection selection() {
    Selection s;
    s.root = root_.string();
    return s;
  }
  TargetResult<std::vector<ResolvedTarget>> resolve(const Selection& s) { return resolve_targets(context_, s); }
};

TEST_F(ResolveEntryTest, WithoutChangedGitNeverRuns) {
  write("src/a.py", "a = 1\n");
  auto fake = std::make_shared<FakeLauncher>([](const std::vector<std::string>&) { return git::testing::ok(""); });
  git::GitContext context{fake};
  Selection s = selection();
  s.sources = {"src"};
  // The base and the context only matter together with `changed`, which is left unset here, so
  // setting them must not cause a git run.
  s.diff_base = "main";
  s.changed_context = 3;
  auto targets = resolve_targets(context, s);
  ASSERT_TRUE(targets.has_value()) << targets.error().display();
  // The fields are path, line ranges and symbols. Both lists stay empty for a file that was picked
  // through a source directory alone.
  EXPECT_EQ(*targets, (std::vector<ResolvedTarget>{{"src/a.py", {}, {}}}));
  EXPECT_TRUE(fake->commands().empty());
}

TEST_F(ResolveEntryTest, ExplicitPathsMustStayInTheRootAndOutOfPolicyDirectories) {
  write("src/.venv/x.py", "x = 1\n");
  struct Case {
    std::string name;
    std::vector<std::string> files;
    std::vector<LineSelection> lines;
    std::string error;
  };
  const std::string policy =
      " is excluded by the built-in workspace policy; choose source outside the excluded "
      "directory (--include cannot override this policy)";
  // Only the .venv file is written by this test, so the other refusals do not depend on the file
  // being there. Messages show the path relative to the root with its letter case kept:
  // `./.GIT/hooks.py` is reported as `.GIT/hooks.py`, although the match against the excluded
  // names ignores case.
  const Case cases[] = {
      {"escaping file", {"../outside.py"}, {}, "target path escapes root: ../outside.py"},
      {"virtual environment", {"src/.venv/x.py"}, {}, "target discovery failed: target src/.venv/x.py" + policy},
      {"cache in any letter case",
       {},
       {{"pkg/__PYCACHE__/m.py", {1, 2}}},
       "target discovery failed: target pkg/__PYCACHE__/m.py" + policy},
      {"git directory", {"./.GIT/hooks.py"}, {}, "target discovery failed: target .GIT/hooks.py" + policy},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Selection s = selection();
    s.files = c.files;
    s.lines = c.lines;
    // This pattern matches the .venv file exactly, which shows that an include cannot lift the
    // policy.
    s.includes = {"src/.venv/*.py"};
    auto targets = resolve(s);
    ASSERT_FALSE(targets.has_value());
    EXPECT_EQ(targets.error().display(), c.error);
  }
}

TEST_F(ResolveEntryTest, AFailingResolutionIsStillAnnounced) {
  auto queue = log::make_line_queue();
  auto status = std::make_shared<log::LiveProgressSlot>();
  // The log filter is "off", yet the current stage must still reach `status`, which the test keeps
  // a share of so it can read it afterwards.
  log::ScopedDispatcher scope(
      std::make_shared<log::Dispatcher>(log::DispatcherConfig{log::log_filter_from_env("off"), log::Layout::Text, true},
                                        queue.first, status, &std::chrono::steady_clock::now));
  Selection s = selection();
  s.sources = {"missing"};
  auto targets = resolve(s);
  ASSERT_FALSE(targets.has_value());
  EXPECT_EQ(targets.error().display(), "target discovery failed: source missing does not exist");
  // The stage has to be published before the missing source is detected, and it must still be in
  // the slot after the error has been returned.
  ASSERT_TRUE(status->snapshot().has_value());
  EXPECT_EQ(status->snapshot()->stage, "resolving targets");
}

TEST_F(ResolveEntryTest, ChangedRestrictsTheTargetsToChangedLines) {
  init_repository();
  write("src/a.py", "a = 1\nb = 2\nc = 3\nd = 4\n");
  write("src/b.py", "x = 1\n");
  write("src/c.py", "y = 1\n");
  write("other/o.py", "o = 1\n");
  commit_all("first");
  write("src/a.py", "a = 1\nb = 20\nc = 3\nd = 40\n");
  // Changed as well, but outside the `src` source, so it must not appear.
  write("other/o.py", "o = 2\n");
  write("src/new.py", "n = 1\nm = 2\n");

  Selection s = selection();
  s.sources = {"src"};
  s.changed = true;
  s.lines = {{"src/a.py", {3, 4}}, {"src/b.py", {1, 1}}};
  auto targets = resolve(s);
  ASSERT_TRUE(targets.has_value()) << targets.error().display();
  EXPECT_EQ(*targets, (std::vector<ResolvedTarget>{{"src/a.py", {{4, 4}}, {}}, {"src/new.py", {{1, 2}}, {}}}));
}

TEST_F(ResolveEntryTest, TheRunOutcomeCarriesTheEffectIdEitherWay) {
  Selection s = selection();
  s.sources = {"src"};
  s.changed = true;
  write("src/a.py", "a = 1\n");
  // No repository was initialised in this test, so asking for changed lines fails. The ID must
  // come back with the failure too, since it is what ties an outcome to its request.
  auto failed = resolve_targets_for_run(context_, {s, core::EffectId{7}});
  EXPECT_EQ(failed.id, core::EffectId{7});
  ASSERT_FALSE(failed.result.has_value());
  EXPECT_EQ(failed.result.error(), (TargetResolutionFailure{"target.resolve", "--changed requires a Git repository"}));

  // The same selection without `changed` needs no repository and resolves to the one file written
  // above.
  s.changed = false;
  auto resolved = resolve_targets_for_run(context_, {s, core::EffectId{8}});
  EXPECT_EQ(resolved.id, core::EffectId{8});
  ASSERT_TRUE(resolved.result.has_value());
  EXPECT_EQ(resolved.result->size(), 1u);
}

std::shared_ptr<FakeLauncher> launcher_that(FakeLauncher::Answer answer) {
  return std::make_shared<FakeLauncher>(std::move(answer));
}

// Stands for a failure that is not git's own: it throws where a launcher would normally return a
// result.
git::GitCommandResult throw_out_of_memory(const Strings&) { throw std::bad_alloc(); }

// Inside a work tree whose HEAD has no commit, and then every command fails.
git::GitCommandResult fail_after_repository_check(const Strings& args) {
  if (git::testing::has(args, "--is-inside-work-tree")) {
    return git::testing::ok("true\n");
  }
  // The fields are exit status, standard output and standard error. The error text built from this
  // shows `fatal: broken` without its newline.
  return git::GitCommandResult{platform::ExitStatus{platform::ExitStatus::Kind::exited, 128}, {}, "fatal: broken\n"};
}

TEST_F(ResolveEntryTest, OnlyGitFailuresBecomeTargetErrors) {
  Selection s = selection();
  s.changed = true;
  git::GitContext failing{launcher_that(fail_after_repository_check)};
  auto failed = resolve_targets(failing, s);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().display(),
            "Git target resolution failed: git ls-files -z exited with exit code: 128: fatal: broken");

  // The exception must leave resolve_targets as it is, not be turned into a target error.
  // Assigning to std::ignore discards the result explicitly.
  git::GitContext throwing{launcher_that(throw_out_of_memory)};
  EXPECT_THROW(std::ignore = resolve_targets(throwing, s), std::bad_alloc);
}

// The command body as the program runs it: the whole resolution is one job on
// the blocking pool. The selection root is the body's only argument.
boost::asio::awaitable<int> resolve_with(std::vector<std::string> args, FakeLauncher::Answer answer) {
  Selection selection;
  // Index 0 is the program name, so the root is at 1; at() throws if it was not passed.
  selection.root = args.at(1);
  selection.changed = true;
  // The job owns its context and request by value, because it runs on a pool thread and should not
  // depend on this coroutine's locals.
  auto job = [context = git::GitContext{launcher_that(std::move(answer))},
              request = TargetResolutionRequest{selection, core::EffectId{1}}] {
    return resolve_targets_for_run(context, request);
  };
  // An exception thrown inside the job comes out of this co_await and leaves the body, which is
  // how it reaches program_main.
  auto outcome = co_await entry::async_runtime().spawn_blocking(std::move(job));
  // 3 is this body's own code for a failed resolution, kept different from the 70 that
  // program_main uses for an internal error.
  co_return outcome.result.has_value() ? 0 : 3;
}

// Not a coroutine itself: it returns the awaitable of resolve_with, whose parameters are taken by
// value and so live in that coroutine's frame.
boost::asio::awaitable<int> resolve_with_throwing_git(std::vector<std::string> args) {
  return resolve_with(std::move(args), throw_out_of_memory);
}

boost::asio::awaitable<int> resolve_with_failing_git(std::vector<std::string> args) {
  return resolve_with(std::move(args), fail_after_repository_check);
}

using ResolveEntryDeathTest = ResolveEntryTest;

// The alias gives the suite a name ending in DeathTest, which GoogleTest runs before other suites.
// That matters because death tests start a child process and mix badly with threads already
// running.
TEST_F(ResolveEntryDeathTest, AnExceptionOutOfAGitJobIsAnInternalErrorNotAGitFailure) {
  std::string program = "zorbek";
  std::string root = root_.string();
  // argv needs writable char pointers, hence the non-const strings above, which must outlive the
  // calls. The closing nullptr is not counted in the argument count of 2.
  std::vector<char*> argv = {program.data(), root.data(), nullptr};
  // program_main runs in a child process, so its exit does not end the test run. The pattern is
  // matched against the child's standard error; the empty pattern further down accepts any output.
  EXPECT_EXIT(entry::program_main(2, argv.data(), resolve_with_throwing_git), ::testing::ExitedWithCode(70),
              "internal error: .*std::bad_alloc");
  // A Git failure on the same path is an ordinary result of the body.
  EXPECT_EXIT(entry::program_main(2, argv.data(), resolve_with_failing_git), ::testing::ExitedWithCode(3), "");
}

}  // namespace
}  // namespace zorbek::cli::target
