/*
 * Exercises directory-relative file operations on real temporary directories, and the
 * fault-injecting system layer the first test wraps around them. Each test opens a directory by
 * path, then passes its descriptor with single-component names to the calls under test. Identities
 * taken from an earlier stat tie a rename or removal to one particular file, so the order of stat,
 * rename and remove matters.
 */
#include "platform/fd/handle_ops.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <set>

#include <gtest/gtest.h>

#include "support/faulty_sys.hpp"
#include "support/temp_dir.hpp"

namespace zorbek::platform {
namespace {

namespace fs = std::filesystem;

TEST(FaultySys, FailsExactlyTheNthCallOfAKind) {
  testing::TempDir dir;
  testing::FaultySys sys;
  auto root = open_directory_path(sys, dir.path().string());
  ASSERT_TRUE(root);
  sys.fail_nth(SysCall::Mkdir, 2, ENOSPC);
  EXPECT_EQ(sys.mkdirat(root->get(), "a", 0700), 0);
  EXPECT_EQ(sys.mkdirat(root->get(), "b", 0700), -1);
  EXPECT_EQ(errno, ENOSPC);
  // Succeeds only because the injected failure created nothing; a leftover "b" would give EEXIST.
  // The failed call still counts, hence 3 below.
  EXPECT_EQ(sys.mkdirat(root->get(), "b", 0700), 0);
  EXPECT_EQ(sys.calls(SysCall::Mkdir), 3U);
}

TEST(HandleOps, RenameAndRemoveCheckIdentityAndNeverReplace) {
  testing::TempDir dir;
  dir.write("a", "1");
  dir.write("b", "2");
  Sys& sys = real_sys();
  auto root = open_directory_path(sys, dir.path().string());
  ASSERT_TRUE(root);
  auto a = stat_at(sys, root->get(), "a");
  ASSERT_TRUE(a);
  // The identity matches "a", so the existing "b" is the sole obstacle; a plain rename would
  // overwrite it.
  auto clash = rename_by_identity(sys, root->get(), "a", root->get(), "b", identity_of(*a));
  ASSERT_FALSE(clash);
  EXPECT_TRUE(clash.error().is_os(EEXIST));
  EXPECT_EQ(dir.read("b"), "2");

  auto b = stat_at(sys, root->get(), "b");
  ASSERT_TRUE(b);
  auto wrong = remove_child_by_identity(sys, root->get(), "a", identity_of(*b));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().text(), "remove target identity changed");
  EXPECT_TRUE(fs::exists(dir.path() / "a"));
  // Renaming keeps the file's identity, so the stat taken under "a" still matches "c" in the
  // removal below.
  EXPECT_TRUE(rename_by_identity(sys, root->get(), "a", root->get(), "c", identity_of(*a)));
  EXPECT_TRUE(remove_child_by_identity(sys, root->get(), "c", identity_of(*a)));
  for (const char* bad : {"", ".", "..", "x/y", "x\\y", "x:y"}) {
    EXPECT_EQ(remove_child_by_identity(sys, root->get(), bad, identity_of(*b)).error().text(),
              "invalid final path component")
        << bad;
  }
}

TEST(HandleOps, EnumerationRefillsAndLockedDirectoriesOpenForRemoval) {
  testing::TempDir dir;
  fs::create_directory(dir.path() / "many");
  std::set<std::string> expected;
  // The names alone come to 79,890 bytes, so one batch cannot hold them.
  for (int i = 0; i < 3000; ++i) {  // well over one 64 KiB batch
    const std::string name = "entry-with-a-long-name-" + std::to_string(i);
    dir.write("many/" + name, "");
    expected.insert(name);
  }
  Sys& sys = real_sys();
  auto many = open_directory_path(sys, (dir.path() / "many").string());
  ASSERT_TRUE(many);
  auto listing = DirectoryEnumeration::open(sys, many->get());
  ASSERT_TRUE(listing);
  std::set<std::string> seen;
  for (;;) {
    auto next = listing->next();
    ASSERT_TRUE(next);
    // An empty optional marks the end, while a failed read is caught by the assertion above.
    if (!*next) {
      break;
    }
    seen.insert((*next)->name);
  }
  // Equality also proves that "." and ".." are not reported.
  EXPECT_EQ(seen, expected);

  fs::create_directory(dir.path() / "closed");
  ::chmod((dir.path() / "closed").c_str(), 0000);
  auto root = open_directory_path(sys, dir.path().string());
  ASSERT_TRUE(root);
  auto opened = open_directory_for_removal(sys, root->get(), "closed");
  ASSERT_TRUE(opened) << opened.error().text();
  auto status = stat_fd(sys, opened->get());
  ASSERT_TRUE(status);
  // The mode was 0000, so these owner bits were added by the open itself.
  EXPECT_EQ(status->st_mode & S_IRWXU, static_cast<mode_t>(S_IRWXU));
  EXPECT_TRUE(::fcntl(opened->get(), F_GETFD) & FD_CLOEXEC);
}

}  // namespace
}  // namespace zorbek::platform
