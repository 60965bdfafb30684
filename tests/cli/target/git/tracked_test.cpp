/*
 * Runs the tracked-change collection against a scripted git and checks both the parsed result and
 * the command lines that were issued. The fixture's collect() hands back the result together with
 * the launcher's recorded commands, so a test can judge the number, order and arguments of the git
 * runs. The filter passed in decides whether an inventory of changed paths comes first, and that
 * inventory in turn decides between batched, whole-tree or no diffs. The last test enters one
 * level higher, through collect_changed_lines, and scripts the work-tree check and the commit
 * lookup.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/target/git/git_changes.hpp"
#include "cli/target/git/tracked.hpp"
#include "failure_print.hpp"
#include "fake_launcher.hpp"
#include "git_fixture.hpp"

namespace zorbek::cli::target::git {
namespace {

using namespace std::string_literals;
using testing::FakeLauncher;
using testing::has;
using testing::ok;
using Strings = std::vector<std::string>;

class TrackedTest : public testing::GitFixture {
 protected:
  // Runs the collection against a scripted git that prints `inventory` for the
  // name-status command and one hunk per diffed path.
  std::pair<GitResult<TrackedChanges>, std::vector<Strings>> collect(std::string inventory, GitPathFilter filter) {
    // The reply is picked by flag, so a command that carries neither `--name-status` nor
    // `--numstat` is answered as a hunk diff. The inventory is captured by copy because the
    // launcher holds the callback.
    auto fake = std::make_shared<FakeLauncher>([inventory](const Strings& args) {
      if (has(args, "--name-status")) {
        return ok(inventory);
      }
      if (has(args, "--numstat")) {
        return ok("");
      }
      std::string diff;
      auto dash = std::find(args.begin(), args.end(), "--");
      // Without a `--` the loop starts at end() and the diff stays empty, which is what a
      // whole-tree diff gets here; adding 1 to end() would be undefined. The header `@@ -1 +1 @@`
      // leaves out the counts, which means one line on each side.
      for (auto it = dash == args.end() ? dash : dash + 1; it != args.end(); ++it) {
        diff += "diff --git a/" + *it + " b/" + *it + "\n--- a/" + *it + "\n+++ b/" + *it + "\n@@ -1 +1 @@\n";
      }
      return ok(diff);
    });
    GitContext context{fake};
    // The 0 shows up in the command as `--unified=0`. The revision has to be pushed after the
    // options, since pathspecs follow it behind `--`.
    Strings hunk = hunk_diff_arguments(0);
    hunk.push_back("HEAD");
    Strings numstat = numstat_diff_arguments();
    numstat.push_back("HEAD");
    // A filter is what makes the inventory worth running first; with nullopt the name-status
    // command is skipped altogether.
    bool inventory_first = filter.has_value();
    auto result = collect_tracked_changes(context, root_.string(), hunk, numstat, filter, inventory_first);
    return {std::move(result), fake->commands()};
  }
};

TEST_F(TrackedTest, TargetPathsAreDiffedInBatchesOfLiteralPathspecs) {
  std::string inventory;
  std::set<std::string> keys;
  // 129 is one more than the 128 paths that go into a batch, so a second batch must hold a single
  // path. Starting the names at 1000 keeps them equally long, so the set's string order matches
  // the numeric order and m1128.py comes last.
  for (int i = 0; i < 129; ++i) {
    std::string path = "m" + std::to_string(1000 + i) + ".py";
    // With `-z` a record is status, NUL, path, NUL. Building it from std::string pieces and chars
    // keeps the NULs, which a plain C string would end at.
    inventory += "M"s + '\0' + path + '\0';
    keys.insert(path);
  }
  // Modified, but not in the filter: it must reach neither the 129 results nor the batches.
  inventory += "M"s + '\0' + "other.py" + '\0';
  auto [result, commands] = collect(inventory, keys);
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(result->changed.size(), 129u);
  // One inventory, then a hunk diff and a numstat for the first 128 paths, then the same pair for
  // the remaining one: 1 + 2 + 2.
  ASSERT_EQ(commands.size(), 5u);
  EXPECT_EQ(commands[0], (Strings{"diff", "--name-status", "-z", "--no-color", "--no-ext-diff", "--no-textconv",
                                  "--src-prefix=a/", "--dst-prefix=b/", "--find-renames", "--inter-hunk-context=0",
                                  "--diff-algorithm=myers", "--no-indent-heuristic", "-l0", "--relative", "HEAD"}));
  Strings first_hunk = {"--literal-pathspecs",
                        "diff",
                        "--unified=0",
                        "--no-color",
                        "--no-ext-diff",
                        "--no-textconv",
                        "--src-prefix=a/",
                        "--dst-prefix=b/",
                        "--no-renames",
                        "--inter-hunk-context=0",
                        "--diff-algorithm=myers",
                        "--no-indent-heuristic",
                        "-l0",
                        "--relative",
                        "HEAD",
                        "--"};
  // Only the fixed prefix is compared, as the paths follow it. This form of std::equal needs the
  // second range to be at least as long as the first.
  EXPECT_TRUE(std::equal(first_hunk.begin(), first_hunk.end(), commands[1].begin()));
  // 16 fixed arguments plus 128 paths make 144.
  EXPECT_EQ(commands[1].size(), first_hunk.size() + 128);
  EXPECT_EQ(commands[1][first_hunk.size()], "m1000.py");
  Strings first_numstat = {
      "--literal-pathspecs", "diff", "--numstat", "-z", "--no-ext-diff", "--no-textconv", "--no-renames", "-l0",
      "--relative",          "HEAD", "--"};
  EXPECT_TRUE(std::equal(first_numstat.begin(), first_numstat.end(), commands[2].begin()));
  // commands[3] is the hunk diff of the second batch, whose only path is number 1000 + 128.
  EXPECT_EQ(commands[3].back(), "m1128.py");
  EXPECT_TRUE(has(commands[4], "--numstat"));
}

TEST_F(TrackedTest, ARenameAmongTheTargetsDiffsTheWholeTree) {
  // A rename record has three fields: status, old path, new path. The `s` suffix is needed so the
  // string keeps its embedded NULs. Only the new name is in the filter, and a diff limited to that
  // path could not pair it with old.py, so the collection falls back to the whole tree with rename
  // detection on.
  auto [result, commands] = collect("R090\0old.py\0new.py\0"s, std::set<std::string>{"new.py"});
  ASSERT_TRUE(result.has_value());
  ASSERT_EQ(commands.size(), 3u);
  // With no pathspecs to protect, the command starts at `diff` instead of `--literal-pathspecs`.
  EXPECT_EQ(commands[1].front(), "diff");
  EXPECT_TRUE(has(commands[1], "--find-renames"));
  EXPECT_FALSE(has(commands[1], "--"));
  EXPECT_TRUE(has(commands[2], "--numstat"));
}

TEST_F(TrackedTest, NothingToDiffRunsNoDiffAndNoFilterRunsNoInventory) {
  // The inventory names only a path outside the filter, so the run ends after that one command
  // with an empty, successful result.
  auto [skipped, skipped_commands] = collect("M\0other.py\0"s, std::set<std::string>{"a.py"});
  ASSERT_TRUE(skipped.has_value());
  EXPECT_EQ(skipped_commands.size(), 1u);
  EXPECT_TRUE(skipped->changed.empty());

  // No filter means no inventory: the two commands left are the hunk diff and the numstat, both
  // over the whole tree.
  auto [whole, whole_commands] = collect("", std::nullopt);
  ASSERT_TRUE(whole.has_value());
  ASSERT_EQ(whole_commands.size(), 2u);
  EXPECT_FALSE(has(whole_commands[0], "--name-status"));
}

// The repository and base checks, judged on what a scripted git prints.
TEST_F(TrackedTest, RepositoryAndCommitChecks) {
  // `inside` and `inside_code` are the output and exit code of the work-tree check, and
  // `rev_parse` is the output of the commit lookup. An empty `error` marks a case that must
  // succeed.
  struct Case {
    std::string name;
    std::string inside;
    int inside_code;
    std::optional<std::string> base;
    std::string rev_parse;
    std::string error;
  };
  // An ID needs 40 or 64 hex digits: 39 is too short, and 39 plus `g` has the right length but a
  // wrong digit. The byte 0xff cannot occur in UTF-8 and gets its own message. The good cases also
  // cover a CRLF after `true`, uppercase digits and a missing final newline.
  const Case cases[] = {
      {"not inside a work tree", "false\n", 0, std::nullopt, "", "--changed requires a Git repository"},
      {"check fails", "", 128, std::nullopt, "", "--changed requires a Git repository"},
      {"short commit ID", "true\r\n", 0, "main", std::string(39, 'a') + "\n",
       "Git target resolution failed: git rev-parse returned an invalid commit ID"},
      {"commit ID with g", "true\n", 0, "main", std::string(39, 'a') + "g\n",
       "Git target resolution failed: git rev-parse returned an invalid commit ID"},
      {"undecodable commit ID", "true\n", 0, "main", "\xff\n",
       "Git target resolution failed: Git commit ID is not valid UTF-8"},
      {"good SHA-1 ID", "true\r\n", 0, "main", std::string(40, 'A') + "\n", ""},
      {"good SHA-256 ID", "true\n", 0, "main", std::string(64, 'f'), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto fake = std::make_shared<FakeLauncher>([&c](const Strings& args) {
      if (has(args, "--is-inside-work-tree")) {
        return GitCommandResult{platform::ExitStatus{platform::ExitStatus::Kind::exited, c.inside_code}, c.inside, {}};
      }
      // This flag singles out the commit lookup. Later commands get empty successful output, so
      // the good cases end with no changes.
      if (has(args, "--end-of-options")) {
        return ok(c.rev_parse);
      }
      return ok("");
    });
    GitContext context{fake};
    std::vector<ResolvedTarget> targets;
    auto result = collect_changed_lines(context, root_.string(), c.base, 0, &targets);
    if (c.error.empty()) {
      ASSERT_TRUE(result.has_value()) << result.error().display();
      auto commands = fake->commands();
      EXPECT_EQ(commands[1], (Strings{"rev-parse", "--verify", "--end-of-options", "main^{commit}"}));
      // The ID is passed on with its letter case kept and the newline cut. For the SHA-256 case
      // find() returns npos, and substr then yields the whole string.
      EXPECT_EQ(commands[2].back(), c.rev_parse.substr(0, c.rev_parse.find('\n')));
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().display(), c.error);
    }
  }
}

}  // namespace
}  // namespace zorbek::cli::target::git
