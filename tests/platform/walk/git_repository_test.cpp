/*
 * Checks the steps that lead to Git's configuration on disk: whether a path may be read, counts as
 * absent or is refused with a reason, and how a work tree's Git directory and common directory are
 * found. Each test builds its own small tree in a temporary directory, by hand and without running
 * git. FIFOs stand for inputs on which a plain read would wait for ever. Refused inputs are
 * collected in a list that the caller passes in, so one list can gather the results of several
 * lookups.
 */
#include "platform/walk/git_repository.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace zorbek::platform {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using Kind = ConfigFileLook::Kind;

TEST(ConfigFileLook, OnlyRegularFilesAndTheNullDeviceAreReadableAndNothingIsOpened) {
  TempDir dir;
  dir.write("plain", "[core]\n");
  fs::create_directory(dir.path() / "folder");
  // Nobody ever opens this pipe for writing, so a blocking open for reading would hang the test
  // instead of failing it.
  ASSERT_EQ(::mkfifo((dir.path() / "pipe").c_str(), 0600), 0);
  fs::create_symlink(dir.path() / "pipe", dir.path() / "to-pipe");
  fs::create_symlink(dir.path() / "plain", dir.path() / "to-plain");
  // The link exists but its target does not, so the look has to judge the target and report
  // absent.
  fs::create_symlink(dir.path() / "nowhere", dir.path() / "dangling");
  // A regular file in the place of a directory: looking up "file/below" fails with "not a
  // directory" rather than "no such file", and must still count as absent.
  dir.write("file", "x");
  struct Case {
    std::string path;
    ConfigFileLook look;
  };
  const Case cases[] = {
      {(dir.path() / "plain").string(), {Kind::readable, {}}},
      {(dir.path() / "to-plain").string(), {Kind::readable, {}}},
      {"/dev/null", {Kind::readable, {}}},
      {(dir.path() / "missing").string(), {Kind::absent, {}}},
      {(dir.path() / "dangling").string(), {Kind::absent, {}}},
      {(dir.path() / "file/below").string(), {Kind::absent, {}}},
      {"", {Kind::absent, {}}},
      // A FIFO, even behind a link, is never opened: the look would hang.
      {(dir.path() / "pipe").string(), {Kind::unusable, "is a FIFO, not a regular file"}},
      {(dir.path() / "to-pipe").string(), {Kind::unusable, "is a FIFO, not a regular file"}},
      {(dir.path() / "folder").string(), {Kind::unusable, "is a directory, not a regular file"}},
      // A device other than the null device would feed a reader for ever.
      {"/dev/zero", {Kind::unusable, "is a character device, not a regular file"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(look_at_config_file(c.path), c.look);
  }
}

TEST(GitDirectories, ADirectoryAGitlinkAndItsCommonDirectory) {
  TempDir dir;
  // The results are compared as text, so links in the temporary directory's own path are resolved
  // first.
  const std::string root = fs::canonical(dir.path()).string();
  fs::create_directories(dir.path() / "main/.git/worktrees/side");
  // Relative to the directory that holds it: two levels up from main/.git/worktrees/side is
  // main/.git.
  dir.write("main/.git/worktrees/side/commondir", "../..\n");
  dir.write("side/.git", "gitdir: ../main/.git/worktrees/side\n");
  // The target does not exist and so has no commondir file; the common directory is then the Git
  // directory itself.
  dir.write("module/.git", "gitdir: /elsewhere/modules/m\n");
  dir.write("odd/.git", "not a gitlink\n");
  fs::create_directories(dir.path() / "main/pkg/deep");

  EXPECT_EQ(enclosing_work_tree(root + "/main/pkg/deep"), root + "/main");
  EXPECT_EQ(enclosing_work_tree(root + "/side"), root + "/side");

  std::vector<SkippedInput> skipped;
  auto main = git_directories(root + "/main", skipped);
  ASSERT_TRUE(main.has_value());
  EXPECT_EQ(main->git_dir, root + "/main/.git");
  EXPECT_EQ(main->common_dir, root + "/main/.git");
  auto side = git_directories(root + "/side", skipped);
  ASSERT_TRUE(side.has_value());
  EXPECT_EQ(side->git_dir, root + "/side/../main/.git/worktrees/side");
  // Relative parts are joined on and not normalised, so both "../" steps stay in the text.
  EXPECT_EQ(side->common_dir, root + "/side/../main/.git/worktrees/side/../..");
  auto module = git_directories(root + "/module", skipped);
  ASSERT_TRUE(module.has_value());
  EXPECT_EQ(module->git_dir, "/elsewhere/modules/m");
  EXPECT_EQ(module->common_dir, "/elsewhere/modules/m");
  EXPECT_FALSE(git_directories(root + "/odd", skipped).has_value());
  // There is no search upwards here, unlike in enclosing_work_tree: main/pkg has no .git of its
  // own.
  EXPECT_FALSE(git_directories(root + "/main/pkg", skipped).has_value());
  // Missing or malformed files give no entry; only inputs that exist but cannot be used are
  // listed.
  EXPECT_TRUE(skipped.empty());
}

TEST(GitDirectories, AFifoOnTheWayIsSkippedNotWaitedOn) {
  TempDir dir;
  const std::string root = fs::canonical(dir.path()).string();
  fs::create_directories(dir.path() / "main/.git/worktrees/side");
  ASSERT_EQ(::mkfifo((dir.path() / "main/.git/worktrees/side/commondir").c_str(), 0600), 0);
  dir.write("side/.git", "gitdir: " + root + "/main/.git/worktrees/side\n");
  fs::create_directory(dir.path() / "piped");
  ASSERT_EQ(::mkfifo((dir.path() / "piped/.git").c_str(), 0600), 0);

  std::vector<SkippedInput> skipped;
  auto side = git_directories(root + "/side", skipped);
  ASSERT_TRUE(side.has_value());
  // An unusable commondir does not fail the lookup; it falls back as if the file were absent.
  EXPECT_EQ(side->common_dir, side->git_dir);
  EXPECT_FALSE(git_directories(root + "/piped", skipped).has_value());
  // Both calls append to the same list, so the entries stand in call order.
  EXPECT_EQ(skipped, (std::vector<SkippedInput>{
                         {root + "/main/.git/worktrees/side/commondir", "is a FIFO, not a regular file"},
                         {root + "/piped/.git", "is a FIFO, not a regular file"},
                     }));
}

}  // namespace
}  // namespace zorbek::platform
