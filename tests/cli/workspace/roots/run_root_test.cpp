/*
 * Exercises run roots on the real file system: two created at once, creation that fails midway,
 * and an owner process that is killed. The tests bootstrap a managed root in a fresh temporary
 * directory, call create_run_root on it, then read directory entries, the lease lock and the
 * mutation barrier to see what was left. Bootstrapping comes first because create_run_root works
 * on the managed root it returns.
 */
#include "cli/workspace/roots/run_root.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "platform/lock/file_lock.hpp"
#include "support/faulty_sys.hpp"
#include "support/temp_dir.hpp"

namespace zorbek::cli::workspace {
namespace {

namespace fs = std::filesystem;

// Returns a set because directory iteration has no fixed order; comparing it with an exact set
// catches leftover entries as well as missing ones.
std::set<std::string> entries(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

// Whether another description can take the lease lock: false while a live
// owner holds it.
bool lease_lock_free(const fs::path& run_root) {
  platform::Sys& sys = platform::real_sys();
  auto dir = platform::open_directory_path(sys, run_root.string());
  auto lease = open_cleanup_lease(sys, dir->get(), k_lease_name);
  EXPECT_TRUE(lease);
  return platform::try_lock_exclusive(sys, lease->get()) == platform::LockAttempt::Acquired;
}

TEST(RunRoot, PublishedRootsAreLockedMarkedAndIndependent) {
  testing::TempDir parent;
  auto managed = bootstrap_managed_root(parent.path().string());
  ASSERT_TRUE(managed);
  std::optional<ManagedRunRoot> roots[2];
  std::thread threads[2];
  for (int i = 0; i < 2; ++i) {
    // Each thread fills its own array slot and the main thread reads them after joining, so no
    // lock is needed here. `i` is captured by value because the loop changes it while the threads
    // run.
    threads[i] = std::thread([&, i] {
      auto root =
          create_run_root(*managed, i == 0 ? WorkspaceOwner::public_execution : WorkspaceOwner::public_delivery);
      if (root) {
        roots[i].emplace(std::move(*root));
      }
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  ASSERT_TRUE(roots[0] && roots[1]);
  EXPECT_NE(roots[0]->run_id, roots[1]->run_id);
  const fs::path managed_dir = parent.path() / "zorbek-workspaces-v1";
  EXPECT_EQ(entries(managed_dir),
            (std::set<std::string>{".zorbek-coordinator", "run-" + roots[0]->run_id, "run-" + roots[1]->run_id}));
  for (const auto& root : roots) {
    const fs::path dir = managed_dir / ("run-" + root->run_id);
    EXPECT_EQ(root->path, dir.string());
    EXPECT_EQ(entries(dir), (std::set<std::string>{".zorbek-heartbeat.json", ".zorbek-lease.json"}));
    EXPECT_EQ(fs::status(dir).permissions(), fs::perms::owner_all);
    EXPECT_FALSE(lease_lock_free(dir));
    EXPECT_EQ(platform::mutation_barrier_exists(root->run_id), true);
    EXPECT_TRUE(::fcntl(root->slots->lease->get(), F_GETFD) & FD_CLOEXEC);
    EXPECT_TRUE(refresh_workspace_heartbeat(*root));
  }
}

TEST(RunRoot, FailuresBeforePublicationLeaveNothingBehind) {
  for (const platform::SysCall kind : {platform::SysCall::Rename, platform::SysCall::Link}) {
    testing::TempDir parent;
    zorbek::testing::FaultySys sys;
    auto managed = bootstrap_managed_root(parent.path().string(), sys);
    ASSERT_TRUE(managed);
    // Armed after bootstrapping, so the fault lands in create_run_root. That call reaches `sys`
    // through the managed root, so `sys` is declared first and outlives it.
    sys.fail_nth(kind, 1, EIO);
    auto root = create_run_root(*managed, WorkspaceOwner::public_execution);
    ASSERT_FALSE(root);
    const auto& io = std::get<WorkspaceError::Io>(root.error().value);
    EXPECT_EQ(io.operation, kind == platform::SysCall::Rename ? "publish managed root" : "create lease marker");
    EXPECT_EQ(entries(parent.path() / "zorbek-workspaces-v1"), (std::set<std::string>{".zorbek-coordinator"}));
    // The coordinator was released: the next run root is created.
    EXPECT_TRUE(create_run_root(*managed, WorkspaceOwner::public_execution));
  }
}

TEST(RunRoot, AKilledOwnerLeavesItsRootVisiblyAbandoned) {
  testing::TempDir parent;
  auto ready = platform::make_cloexec_pipe();
  ASSERT_TRUE(ready);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto managed = bootstrap_managed_root(parent.path().string());
    std::optional<ManagedRunRoot> root;
    if (managed) {
      auto created = create_run_root(*managed, WorkspaceOwner::public_execution);
      if (created) {
        root.emplace(std::move(*created));
      }
    }
    // On failure the child sends 36 x characters, the length of a real id, so the parent's read
    // still gets its full size and the comparison after it reports the failure.
    const std::string id = root ? root->run_id : std::string(36, 'x');
    (void)!::write(ready->write.get(), id.data(), id.size());
    // Staying here keeps `root` and its lock alive, and keeps the forked child from returning into
    // the test runner.
    for (;;) {
      ::pause();
    }
  }
  // With the parent's write end closed, a child that dies before writing produces an end of file
  // instead of a read that blocks forever.
  ready->write.close();
  std::string id(36, '\0');
  ASSERT_EQ(::read(ready->read.get(), id.data(), id.size()), 36);
  ASSERT_NE(id, std::string(36, 'x'));
  const fs::path dir = parent.path() / "zorbek-workspaces-v1" / ("run-" + id);
  EXPECT_FALSE(lease_lock_free(dir));
  EXPECT_EQ(platform::mutation_barrier_exists(id), true);
  ::kill(child, SIGKILL);
  int status = 0;
  // kill only sends the signal; waiting ensures the process has ended and its descriptors are
  // closed before the lock is tried.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // Both signs of life died with the process; the root itself stays for a janitor.
  EXPECT_TRUE(lease_lock_free(dir));
  EXPECT_EQ(platform::mutation_barrier_exists(id), false);
  EXPECT_TRUE(fs::exists(dir / ".zorbek-lease.json"));
  // The next bootstrap works on the same managed root.
  auto managed = bootstrap_managed_root(parent.path().string());
  ASSERT_TRUE(managed);
  EXPECT_TRUE(create_run_root(*managed, WorkspaceOwner::public_delivery));
}

}  // namespace
}  // namespace zorbek::cli::workspace
