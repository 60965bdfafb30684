/*
 * Checks the coordinator file's slot encoding, the bootstrap that creates or repairs that file,
 * the locking around it, and the choice of workspace parent. The tests work on real temporary
 * directories through the real system layer, and one injects a clock to force a deadline. A cursor
 * goes through a read, write, read cycle: each write takes the cursor read just before it, which
 * decides the next generation and the slot to fill. Bootstrap has to succeed before the cursor and
 * lock calls, since they use the descriptor and lock it returns.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "cli/workspace/roots/coordinator.hpp"
#include "cli/workspace/roots/managed_root.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace zorbek::cli::workspace {
namespace {

using zorbek::testing::read_file;
using zorbek::testing::write_file;

namespace fs = std::filesystem;

const std::string k_run = "run-0b7d6f1e-3c2a-4d5e-8f90-123456789abc";

TEST(CoordinatorSlots, EncodeRefusesWhatDecodeWouldRefuse) {
  auto slot = coordinator_slot_encode(7, k_run);
  ASSERT_TRUE(slot);
  auto decoded = coordinator_slot_decode(*slot);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->text, k_run);
  EXPECT_EQ(decoded->generation, 7U);
  (*slot)[30] ^= 1;
  // One flipped bit in byte 30 has to make the whole slot unreadable, not yield altered text.
  EXPECT_FALSE(coordinator_slot_decode(*slot));
  // The last three names fail on upper-case hex, missing hyphens and a foreign prefix. Refusing
  // them when encoding keeps a writer from storing a slot that no reader would accept.
  for (const std::string& bad : {std::string(481, 'a'), std::string("run-0B7D6F1E-3C2A-4D5E-8F90-123456789ABC"),
                                 std::string("run-0b7d6f1e3c2a4d5e8f90123456789abc"), std::string("tmp-x")}) {
    EXPECT_FALSE(coordinator_slot_encode(1, bad)) << bad;
  }
  EXPECT_TRUE(is_run_root_entry_name(".deleting-0b7d6f1e-3c2a-4d5e-8f90-123456789abc"));
  // The digits 1 to 9 are the customary check input for CRC-32, so this pins the exact polynomial
  // and bit order that stored slots depend on.
  const std::string check = "123456789";
  EXPECT_EQ(crc32_ieee(std::span(reinterpret_cast<const std::uint8_t*>(check.data()), check.size())), 0xCBF43926U);
}

TEST(ManagedRoot, BootstrapCreatesACoordinatorThatCursorWritesAlternate) {
  testing::TempDir parent;
  auto root = bootstrap_managed_root(parent.path().string());
  ASSERT_TRUE(root) << workspace_error_debug(root.error());
  const fs::path managed = parent.path() / "zorbek-workspaces-v1";
  // Equality with owner_all means exactly 0700, so a stray group or other bit fails the test.
  EXPECT_EQ(fs::status(managed).permissions(), fs::perms::owner_all);
  EXPECT_EQ(fs::file_size(managed / ".zorbek-coordinator"), k_coordinator_size);
  EXPECT_TRUE(::fcntl(root->coordinator.get(), F_GETFD) & FD_CLOEXEC);

  platform::Sys& sys = platform::real_sys();
  auto cursor = read_coordinator_cursor(sys, root->coordinator.get(), "c");
  ASSERT_TRUE(cursor);
  EXPECT_EQ(*cursor, (CoordinatorCursor{"", 0, 0}));
  // The write derives its target from the cursor passed in: generation 0 in slot 0 becomes
  // generation 1 in slot 1, and the next write gives generation 2 in slot 0. The newest record is
  // therefore not overwritten while its successor is being written.
  ASSERT_TRUE(write_coordinator_cursor(sys, root->coordinator.get(), "c", *cursor, k_run));
  auto second = read_coordinator_cursor(sys, root->coordinator.get(), "c");
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, (CoordinatorCursor{k_run, 1, 1}));
  ASSERT_TRUE(write_coordinator_cursor(sys, root->coordinator.get(), "c", *second, ""));
  auto third = read_coordinator_cursor(sys, root->coordinator.get(), "c");
  ASSERT_TRUE(third);
  EXPECT_EQ(*third, (CoordinatorCursor{"", 2, 0}));

  // A torn write of the current slot falls back to the previous cursor.
  std::string bytes = read_file(managed / ".zorbek-coordinator");
  // Offset 41 falls in slot 0, which holds generation 2 after the second write. Breaking it leaves
  // generation 1 in slot 1 as the best readable record.
  bytes[1 + 40] ^= 0x55;
  write_file(managed / ".zorbek-coordinator", bytes);
  auto fallback = read_coordinator_cursor(sys, root->coordinator.get(), "c");
  ASSERT_TRUE(fallback);
  EXPECT_EQ(*fallback, (CoordinatorCursor{k_run, 1, 1}));

  // A generation of UINT64_MAX plus one would wrap to 0 and rank below the stored records, so the
  // write must fail instead.
  CoordinatorCursor last{"", UINT64_MAX, 0};
  auto overflow = write_coordinator_cursor(sys, root->coordinator.get(), "c", last, "");
  ASSERT_FALSE(overflow);
  EXPECT_EQ(overflow.error(), "advance coordinator cursor failed for c: generation overflow");
}

TEST(ManagedRoot, TornCoordinatorsAreRepaired) {
  // The reference bytes come from a directory that is gone once the lambda returns. They can be
  // compared with other directories because a fresh coordinator's content does not depend on its
  // location.
  const std::string good = [] {
    testing::TempDir parent;
    (void)bootstrap_managed_root(parent.path().string());
    return read_file(parent.path() / "zorbek-workspaces-v1/.zorbek-coordinator");
  }();
  std::string header_one = good;
  header_one[0] = 1;
  // Covers an empty file, a truncated one, one byte too many, a changed first byte and a run of
  // zero bytes. Bootstrap must succeed on each and leave the same bytes as a fresh file, not
  // merely something readable.
  for (const std::string& torn :
       {std::string(), good.substr(0, 1024), good + "x", header_one, std::string(1025, '\0')}) {
    testing::TempDir parent;
    fs::create_directory(parent.path() / "zorbek-workspaces-v1");
    write_file(parent.path() / "zorbek-workspaces-v1/.zorbek-coordinator", torn);
    auto root = bootstrap_managed_root(parent.path().string());
    ASSERT_TRUE(root) << workspace_error_debug(root.error());
    EXPECT_EQ(read_file(parent.path() / "zorbek-workspaces-v1/.zorbek-coordinator"), good) << torn.size();
  }
}

TEST(ManagedRoot, BootstrapRefusals) {
  testing::TempDir parent;
  auto missing = bootstrap_managed_root((parent.path() / "nope").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(std::get<WorkspaceError::Io>(missing.error().value).operation, "canonicalize managed-root parent");

  // A regular file occupying the managed name is reported as an invalid path; bootstrap does not
  // replace it.
  write_file(parent.path() / "zorbek-workspaces-v1", "file");
  auto file = bootstrap_managed_root(parent.path().string());
  ASSERT_FALSE(file);
  EXPECT_TRUE(std::holds_alternative<WorkspaceError::InvalidPath>(file.error().value));

  // A clock already past every deadline stops bootstrap at its first check.
  testing::TempDir late;
  // The first reading returns the start time and later ones return ten seconds after it, so the
  // deadline is computed from the first and found expired on the next. The second callback stands
  // for sleeping and fails the test if bootstrap waits before noticing.
  const util::RetryClock late_clock{[] {
                                      static auto start = std::chrono::steady_clock::now();
                                      static int calls = 0;
                                      return start + std::chrono::seconds(++calls > 1 ? 10 : 0);
                                    },
                                    [](std::chrono::nanoseconds) { ADD_FAILURE() << "bootstrap paused"; }};
  auto expired = bootstrap_managed_root(late.path().string(), platform::real_sys(), late_clock);
  ASSERT_FALSE(expired);
  EXPECT_EQ(std::get<WorkspaceError::Io>(expired.error().value).message, "managed-root bootstrap deadline exceeded");
}

TEST(ManagedRoot, TwoBootstrapsShareOneCoordinatorLock) {
  testing::TempDir parent;
  // Each thread writes only its own element and the main thread reads them after joining, so the
  // array needs no lock. A failed bootstrap leaves its element empty for the check below.
  std::optional<ManagedRoot> roots[4];
  std::thread threads[4];
  for (int i = 0; i < 4; ++i) {
    threads[i] = std::thread([&, i] {
      auto root = bootstrap_managed_root(parent.path().string());
      if (root) {
        roots[i].emplace(std::move(*root));
      }
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  for (const auto& root : roots) {
    ASSERT_TRUE(root.has_value());
  }
  // Separate bootstraps of one directory must share the same in-process lock object, or threads
  // could enter the coordinator together.
  EXPECT_EQ(roots[0]->lock, roots[3]->lock);

  auto guard = lock_coordinator(*roots[0], std::chrono::steady_clock::now() + std::chrono::seconds(30));
  ASSERT_TRUE(guard);
  bool busy = false;
  // The attempt runs on another thread because the main one already owns the lock. A successful
  // result holding no guard means busy, which is distinct from an error.
  std::thread([&] {
    auto attempt = try_lock_coordinator(*roots[1]);
    busy = attempt && !attempt->has_value();
  }).join();
  EXPECT_TRUE(busy);
  ASSERT_TRUE(unlock_coordinator(std::move(*guard), roots[0]->path));
  auto after = try_lock_coordinator(*roots[1]);
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->has_value());

  // The guard in after is still alive here, so the lock is taken. With a deadline one second in
  // the past, the call must return the error and not block.
  auto past = lock_coordinator(*roots[2], std::chrono::steady_clock::now() - std::chrono::seconds(1));
  ASSERT_FALSE(past);
  EXPECT_EQ(std::get<WorkspaceError::Io>(past.error().value).message, "managed-root bootstrap deadline exceeded");
}

TEST(ManagedRoot, WorkspaceParentIsTmpdirOrAPrivateDirectory) {
  // A given value is returned unchanged, even though nothing here creates that directory.
  EXPECT_EQ(resolve_workspace_parent("/some/where"), "/some/where");
  testing::TempDir shared;
  const std::string expected = (shared.path() / ("zorbek-" + std::to_string(::geteuid()))).string();
  // Without a given value the name is built from the effective user id, so user 1000 gets
  // zorbek-1000 below the shared directory. The later call with an empty string finds this
  // directory already present and must accept it.
  auto own = resolve_workspace_parent(std::nullopt, shared.path().string());
  ASSERT_TRUE(own) << workspace_error_debug(own.error());
  EXPECT_EQ(*own, expected);
  EXPECT_EQ(resolve_workspace_parent("", shared.path().string()), expected);  // an empty TMPDIR counts as unset
  struct stat status {};
  ASSERT_EQ(::stat(own->c_str(), &status), 0);
  // Mask 077 covers all group and other permission bits.
  EXPECT_EQ(status.st_mode & 077, 0U);
  EXPECT_EQ(status.st_uid, ::geteuid());

  // A link planted at the name is refused, not followed.
  testing::TempDir planted;
  fs::create_directory_symlink(planted.path(), fs::path(planted.path()) / ("zorbek-" + std::to_string(::geteuid())));
  EXPECT_FALSE(resolve_workspace_parent(std::nullopt, planted.path().string()));
}

}  // namespace
}  // namespace zorbek::cli::workspace
