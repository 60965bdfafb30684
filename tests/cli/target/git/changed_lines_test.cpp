/*
 * Sets up repositories with known edits and compares the line ranges that `collect_changed_lines`
 * reports for each path. The first three tests share one set of changes and vary the targets and
 * the context, so an edit to that set shifts what they all expect. The others build their own
 * history or failure, one with a scripted launcher in place of `git`. Line numbers are 1-based and
 * both ends of a range count.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <unistd.h>

#include "cli/target/git/git_changes.hpp"
#include "failure_print.hpp"
#include "fake_launcher.hpp"
#include "git_fixture.hpp"

namespace zorbek::cli::target::git {
namespace {

using namespace std::string_literals;

std::string numbered(int lines) {
  std::string text;
  for (int i = 1; i <= lines; ++i) {
    text += "x" + std::to_string(i) + " = " + std::to_string(i) + "\n";
  }
  return text;
}

std::string replace_line(std::string text, int line, std::string_view with) {
  std::size_t start = 0;
  for (int i = 1; i < line; ++i) {
    start = text.find('\n', start) + 1;
  }
  return text.replace(start, text.find('\n', start) - start, with);
}

std::vector<ResolvedTarget> whole_files(std::initializer_list<std::string> paths) {
  std::vector<ResolvedTarget> targets;
  for (const auto& path : paths) {
    targets.push_back(ResolvedTarget{path, {}, {}});
  }
  return targets;
}

// A space and a letter outside ASCII (UTF-8 bytes C3 A4): by default Git quotes and escapes such a
// letter when it prints a path.
const std::string k_spaced = "src/with space \xC3\xA4.py";

class ChangedLinesTest : public testing::GitFixture {
 protected:
  // A committed project, then working-tree changes of every kind.
  void make_changes() {
    init_repository();
    write(".gitignore", "ignored.py\n");
    write("src/a.py", numbered(10));
    write("src/b.py", numbered(6));
    // The NUL bytes make Git treat the file as binary, so it has no changed lines to report. The
    // `s` suffix keeps the bytes after the first NUL.
    write("src/bin.py", "\0\1\2binary"s);
    write("src/del.py", numbered(2));
    write(k_spaced, numbered(3));
    write("src/cr.py", "a = 1\rb = 2\nc = 3\n");
    write("README.md", "read me\n");
    commit_all("first");
    write("src/a.py", replace_line(numbered(10), 3, "x3 = 33") + "x11 = 11\n");
    git({"mv", "src/b.py", "src/c.py"});
    write("src/c.py", replace_line(numbered(6), 6, "x6 = 66"));
    write("src/bin.py", "\0\3\4other"s);
    std::filesystem::remove(root_ / "src/del.py");
    write(k_spaced, replace_line(numbered(3), 2, "x2 = 22"));
    write("src/cr.py", "a = 1\rb = 2\nc = 4\n");
    write("README.md", "changed\n");
    // No final line feed, yet the last line must count: three lines, not two.
    write("src/new.py", "n = 1\nm = 2\nk = 3");
    write("src/ignored.py", "i = 1\n");
  }
  TargetResult<ChangedLineMap> collect(const std::vector<ResolvedTarget>* targets,
                                       std::optional<std::string> base = std::nullopt, std::uint32_t context = 0) {
    return collect_changed_lines(context_, root_.string(), base, context, targets);
  }
};

TEST_F(ChangedLinesTest, TargetsGetTheirChangedLinesAndUntrackedFilesInFull) {
  make_changes();
  auto targets = whole_files(
      {"src/a.py", "src/bin.py", "src/c.py", "src/cr.py", "src/del.py", "src/ignored.py", "src/new.py", k_spaced});
  auto changed = collect(&targets);
  ASSERT_TRUE(changed.has_value()) << changed.error().display();
  // The binary, the deleted and the ignored file were asked for too, but have no entry at all, not
  // an empty one.
  ChangedLineMap expected = {
      {"src/a.py", {{3, 3}, {11, 11}}},
      {"src/c.py", {{6, 6}}},   // renamed and edited: the whole tree was diffed with rename detection
      {"src/cr.py", {{3, 3}}},  // Git's line 2 is the third line here: a lone CR ends one
      {"src/new.py", {{1, 3}}},
      {k_spaced, {{2, 2}}},
  };
  EXPECT_EQ(*changed, expected);
}

TEST_F(ChangedLinesTest, WithoutTargetsEveryChangedPythonFileCounts) {
  make_changes();
  auto changed = collect(nullptr, std::nullopt, 1);
  ASSERT_TRUE(changed.has_value()) << changed.error().display();
  ChangedLineMap expected = {
      {"src/a.py", {{2, 4}, {10, 11}}}, {"src/c.py", {{5, 6}}}, {"src/cr.py", {{1, 3}}},
      {"src/new.py", {{1, 3}}},         {k_spaced, {{1, 3}}},
  };
  EXPECT_EQ(*changed, expected);
}

TEST_F(ChangedLinesTest, OnlyTargetsAreDiffedAndAPlainEditUsesTheBatchedDiff) {
  make_changes();
  auto targets = whole_files({"src/a.py", k_spaced});
  auto changed = collect(&targets);
  ASSERT_TRUE(changed.has_value()) << changed.error().display();
  EXPECT_EQ(*changed, (ChangedLineMap{{"src/a.py", {{3, 3}, {11, 11}}}, {k_spaced, {{2, 2}}}}));

  // An empty list selects nothing, unlike a null pointer, which selects every changed Python file.
  std::vector<ResolvedTarget> none;
  auto nothing = collect(&none);
  ASSERT_TRUE(nothing.has_value());
  EXPECT_TRUE(nothing->empty());
}

TEST_F(ChangedLinesTest, ADiffBaseComparesWithTheMergeBase) {
  init_repository();
  write("a.py", numbered(8));
  write("b.py", numbered(8));
  commit_all("base");
  git({"checkout", "-q", "-b", "feature"});
  write("a.py", replace_line(numbered(8), 5, "x5 = 55"));
  commit_all("feature work");
  git({"checkout", "-q", "main"});
  write("b.py", replace_line(numbered(8), 2, "x2 = 22"));
  commit_all("main moves on");
  git({"checkout", "-q", "feature"});
  write("a.py", replace_line(replace_line(numbered(8), 5, "x5 = 55"), 8, "x8 = 88"));

  auto targets = whole_files({"a.py", "b.py"});
  auto against_main = collect(&targets, "main");
  ASSERT_TRUE(against_main.has_value()) << against_main.error().display();
  EXPECT_EQ(*against_main, (ChangedLineMap{{"a.py", {{5, 5}, {8, 8}}}}));

  auto against_head = collect(&targets);
  ASSERT_TRUE(against_head.has_value());
  EXPECT_EQ(*against_head, (ChangedLineMap{{"a.py", {{8, 8}}}}));
}

TEST_F(ChangedLinesTest, WithoutACommitEveryTrackedAndUntrackedFileCountsInFull) {
  init_repository();
  write("a.py", numbered(4));
  write("b.py", "one line");
  write("c.txt", "text\n");
  git({"add", "a.py", "c.txt"});
  auto targets = whole_files({"a.py", "b.py"});
  auto changed = collect(&targets);
  ASSERT_TRUE(changed.has_value()) << changed.error().display();
  EXPECT_EQ(*changed, (ChangedLineMap{{"a.py", {{1, 4}}}, {"b.py", {{1, 1}}}}));
}

TEST_F(ChangedLinesTest, FailuresOutsideARepositoryAndForAnUnknownBase) {
  // Even with no targets to diff, a missing repository and an unknown base must be reported.
  std::vector<ResolvedTarget> targets;
  auto outside = collect(&targets);
  ASSERT_FALSE(outside.has_value());
  EXPECT_EQ(outside.error().kind, TargetError::Kind::NoGitRepository);

  init_repository();
  write("a.py", numbered(2));
  commit_all("first");
  auto unknown = collect(&targets, "no-such-branch");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().kind, TargetError::Kind::Git);
  EXPECT_TRUE(unknown.error().text.starts_with(
      "git rev-parse --verify --end-of-options no-such-branch^{commit} exited with exit code: 128: "))
      << unknown.error().text;
}

TEST_F(ChangedLinesTest, GitsOwnRefusalOfARepositoryInSightIsShown) {
  const std::string refusal = "fatal: detected dubious ownership in repository at '/r'";
  auto refusing = std::make_shared<testing::FakeLauncher>([&](const std::vector<std::string>&) {
    return GitCommandResult{platform::ExitStatus{platform::ExitStatus::Kind::exited, 128}, "", refusal + "\n"};
  });
  const GitContext context{refusing};
  std::vector<ResolvedTarget> targets;
  auto outside = collect_changed_lines(context, root_.string(), std::nullopt, 0, &targets);
  ASSERT_FALSE(outside.has_value());
  EXPECT_EQ(outside.error().kind, TargetError::Kind::NoGitRepository);

  std::filesystem::create_directories(root_ / ".git");
  std::filesystem::create_directories(root_ / "pkg");
  // The same answer from `git` now gives another kind of error: a `.git` directory exists one
  // level above the directory asked about, so Git's own message is passed on instead of "no
  // repository".
  auto refused = collect_changed_lines(context, (root_ / "pkg").string(), std::nullopt, 0, &targets);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, TargetError::Kind::Git);
  EXPECT_EQ(refused.error().text, "git rev-parse --is-inside-work-tree exited with exit code: 128: " + refusal);
}

TEST_F(ChangedLinesTest, TheRealGitsOwnershipRefusalIsShownToRoot) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "only root can give the checkout to another user";
  }
  init_repository();
  write("a.py", numbered(2));
  commit_all("first");
  // Only after the commit, since Git refuses to work here from now on. The fixture's environment
  // hides system and user configuration, where a `safe.directory` entry could lift the refusal.
  ASSERT_EQ(::chown(root_.c_str(), 4242, 4242), 0);
  ASSERT_EQ(::chown((root_ / ".git").c_str(), 4242, 4242), 0);
  std::vector<ResolvedTarget> targets;
  auto refused = collect(&targets);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, TargetError::Kind::Git);
  EXPECT_NE(refused.error().text.find("dubious ownership"), std::string::npos) << refused.error().text;
}

TEST_F(ChangedLinesTest, ListedFilesAppendAfterExistingRanges) {
  init_repository();
  write("u.py", "a\nb\n");
  ChangedLineMap changed = {{"u.py", {{7, 7}}}};
  // `gone.py` was listed but does not exist, so it adds nothing. The new range goes behind the
  // existing one without sorting: 7 to 7, then 1 to 2.
  auto added = add_listed_files(nullptr, root_.string(), "u.py\0gone.py\0"s, changed);
  ASSERT_TRUE(added.has_value()) << added.error();
  EXPECT_EQ(changed, (ChangedLineMap{{"u.py", {{7, 7}, {1, 2}}}}));

  std::vector<ResolvedTarget> none;
  // The name is checked before the selection matters: an empty list does not excuse it, and the
  // map stays as it was.
  auto refused = add_listed_files(&none, root_.string(), "\xff.py\0"s, changed);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), (GitFailure{GitFailure::Code::Output, "Git path is not valid UTF-8"}));
  EXPECT_EQ(changed, (ChangedLineMap{{"u.py", {{7, 7}, {1, 2}}}}));
}

}  // namespace
}  // namespace zorbek::cli::target::git
