#include "cli/workspace/roots/janitor.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "cli/workspace/roots/release.hpp"
#include "cli/workspace/roots/run_root.hpp"
#include "support/temp_dir.hpp"
#include "util/uuid.hpp"

namespace zorbek::cli::workspace {
namespace {

namespace fs = std::filesystem;

constexpr std::int64_t k_hour = 36'000'000'000;  // in 100 ns units

std::size_t count_run_roots(const fs::path& managed) {
  std::size_t count = 0;
  for (const auto& entry : fs::directory_iterator(managed)) {
    count += is_run_root_entry_name(entry.path().filename().string()) ? 1u : 0u;
  }
  return count;
}

std::string joined(const JanitorReport& report) {
  std::string text;
  for (const auto& detail : report.details) {
    text += detail + "\n";
  }
  return text;
}

// A run killed with SIGKILL leaves its root published; the kernel drops its
// lease lock and its mutation barrier, and the next run's janitor reclaims
// the root once its heartbeat is old.
TEST(Janitor, ReclaimsTheRootOfAKilledRun) {
  testing::TempDir parent;
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    auto managed = bootstrap_managed_root(parent.path().string());
    auto root = managed ? create_run_root(*managed, WorkspaceOwner::public_execution)
                        : std::expected<ManagedRunRoot, WorkspaceError>(std::unexpected(managed.error()));
    const char status = root ? 'y' : 'n';
    (void)!::write(ready[1], &status, 1);
    for (;;) {
      ::pause();
    }
  }
  ::close(ready[1]);
  char status = 0;
  ASSERT_EQ(::read(ready[0], &status, 1), 1);
  ::close(ready[0]);
  const fs::path managed_dir = parent.path() / "zorbek-workspaces-v1";

  auto managed = bootstrap_managed_root(parent.path().string());
  ASSERT_TRUE(managed);
  if (status == 'y') {
    // While its owner lives, the root is left alone, silently.
    auto live = select_abandoned_workspaces(*managed, current_filetime() + 25 * k_hour);
    EXPECT_EQ(live.reclaimed, 0u);
    EXPECT_EQ(live.preserved, 1u);
    EXPECT_TRUE(live.details.empty()) << joined(live);
  }
  ::kill(child, SIGKILL);
  int wait_status = 0;
  ASSERT_EQ(::waitpid(child, &wait_status, 0), child);
  ASSERT_EQ(status, 'y');
  ASSERT_EQ(count_run_roots(managed_dir), 1u);

  auto young = select_abandoned_workspaces(*managed, current_filetime() + 23 * k_hour);
  EXPECT_EQ(young.reclaimed, 0u);
  ASSERT_EQ(young.details.size(), 1u);
  EXPECT_TRUE(young.details[0].starts_with("managed root is not yet reclaimable: run-")) << joined(young);

  auto report = select_abandoned_workspaces(*managed, current_filetime() + 25 * k_hour);
  EXPECT_EQ(report.reclaimed, 1u) << joined(report);
  EXPECT_EQ(report.preserved, 0u);
  EXPECT_EQ(count_run_roots(managed_dir), 0u);
}

TEST(Janitor, CleanupReadyRetainAndEmptyStagingRoots) {
  testing::TempDir parent;
  auto managed = bootstrap_managed_root(parent.path().string());
  ASSERT_TRUE(managed);
  const fs::path managed_dir = parent.path() / "zorbek-workspaces-v1";

  auto empty = select_abandoned_workspaces(*managed, current_filetime());
  EXPECT_EQ(empty, JanitorReport{});

  std::string marked_name;
  std::string retained_name;
  for (int i = 0; i < 2; ++i) {
    auto root = create_run_root(*managed, WorkspaceOwner::public_delivery);
    ASSERT_TRUE(root);
    ASSERT_TRUE(mark_run_root_cleanup_ready(*root));
    (i == 0 ? marked_name : retained_name) = "run-" + root->run_id;
    // Dropping the root without its release: the owner ended.
  }
  const int retain =
      ::open((managed_dir / retained_name / std::string(k_retain_name)).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
  ASSERT_GE(retain, 0);
  ::close(retain);
  const std::string staging = ".staging-" + *util::random_uuid_v4();
  ASSERT_EQ(::mkdir((managed_dir / staging).c_str(), 0700), 0);

  // An hour-old empty staging root is left silently; the cleanup-ready root
  // goes at once; the retained one stays with a note.
  auto first = select_abandoned_workspaces(*managed, current_filetime() + k_hour);
  EXPECT_EQ(first.reclaimed, 1u) << joined(first);
  EXPECT_EQ(first.preserved, 2u);
  EXPECT_EQ(first.details, std::vector<std::string>{"managed root is not yet reclaimable: " + retained_name});
  EXPECT_FALSE(fs::exists(managed_dir / marked_name));
  EXPECT_TRUE(fs::exists(managed_dir / retained_name));
  EXPECT_TRUE(fs::exists(managed_dir / staging));

  auto later = select_abandoned_workspaces(*managed, current_filetime() + 25 * k_hour);
  EXPECT_EQ(later.reclaimed, 1u) << joined(later);
  EXPECT_FALSE(fs::exists(managed_dir / staging));
  EXPECT_TRUE(fs::exists(managed_dir / retained_name));
}

TEST(Janitor, BusyCoordinatorGivesOneNote) {
  testing::TempDir parent;
  auto managed = bootstrap_managed_root(parent.path().string());
  ASSERT_TRUE(managed);
  std::string name;
  {
    auto root = create_run_root(*managed, WorkspaceOwner::public_execution);
    ASSERT_TRUE(root);
    ASSERT_TRUE(mark_run_root_cleanup_ready(*root));
    name = "run-" + root->run_id;
  }
  const fs::path coordinator = parent.path() / "zorbek-workspaces-v1" / std::string(k_coordinator_name);
  const int other = ::open(coordinator.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(other, 0);
  ASSERT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);
  auto report = select_abandoned_workspaces(*managed, current_filetime());
  ::close(other);
  ASSERT_EQ(report.details.size(), 1u);
  EXPECT_TRUE(report.details[0].ends_with("coordinator is busy in this process or another process"))
      << report.details[0];
  EXPECT_EQ(report.reclaimed + report.preserved, 0u);
  EXPECT_TRUE(fs::exists(parent.path() / "zorbek-workspaces-v1" / name));
}

}  // namespace
}  // namespace zorbek::cli::workspace
