#include "cli/workspace/roots/janitor.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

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

// What a test may leave at one control name of its run root.
enum class Plant : std::uint8_t { FileLink, DirectoryLink, Fifo, Directory, Missing, ForeignContent };

struct PlantCase {
  std::string_view name;
  Plant plant;
  std::string_view label;
};

std::string file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_bytes(const fs::path& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Replaces `name` in `root` by what `plant` says. The links point at a file
// and a directory outside the root that hold a lease and a cleanup-ready
// marker this root would accept: read through the link, they would make it
// reclaimable at once; removed through it, the outside would lose them.
void plant(const fs::path& root, std::string_view name, Plant plant, const fs::path& outside_file,
           const fs::path& outside_dir) {
  const fs::path at = root / std::string(name);
  std::error_code ignored;
  fs::remove(at, ignored);
  switch (plant) {
    case Plant::FileLink: fs::create_symlink(outside_file, at); break;
    case Plant::DirectoryLink: fs::create_directory_symlink(outside_dir, at); break;
    case Plant::Fifo: ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); break;
    case Plant::Directory:
      fs::create_directory(at);
      write_bytes(at / "inside", "x");
      break;
    case Plant::Missing: break;
    case Plant::ForeignContent:
      write_bytes(at, lease_marker_bytes(LeaseMarker{1, *util::random_uuid_v4(), 1, WorkspaceOwner::public_execution}));
      break;
  }
}

std::size_t count_details_naming(const JanitorReport& report, const std::string& root, std::string_view name) {
  std::size_t count = 0;
  for (const auto& detail : report.details) {
    count += detail.find(root) != std::string::npos && detail.find(name) != std::string::npos ? 1u : 0u;
  }
  return count;
}

// A test that replaces a control file of its run root by a link, a FIFO, a
// directory, nothing, or a file of someone else's makes the root damaged:
// nothing at those names is followed or trusted, the janitor says so, and
// it reclaims the root once it has not been written for a day.
TEST(Janitor, ADamagedRootIsReclaimedByAgeNeverFollowedAndNoted) {
  const PlantCase cases[] = {
      {k_lease_name, Plant::FileLink, "a lease linked to a file"},
      {k_lease_name, Plant::DirectoryLink, "a lease linked to a directory"},
      {k_lease_name, Plant::Fifo, "a lease that is a FIFO"},
      {k_lease_name, Plant::Directory, "a lease that is a directory"},
      {k_lease_name, Plant::Missing, "a missing lease"},
      {k_lease_name, Plant::ForeignContent, "another run's lease"},
      {k_heartbeat_name, Plant::FileLink, "a heartbeat linked to a file"},
      {k_heartbeat_name, Plant::DirectoryLink, "a heartbeat linked to a directory"},
      {k_heartbeat_name, Plant::Fifo, "a heartbeat that is a FIFO"},
      {k_heartbeat_name, Plant::Directory, "a heartbeat that is a directory"},
      {k_heartbeat_name, Plant::Missing, "a missing heartbeat"},
      {k_heartbeat_name, Plant::ForeignContent, "another run's heartbeat"},
      {k_cleanup_ready_name, Plant::FileLink, "a cleanup-ready marker linked to a file"},
      {k_cleanup_ready_name, Plant::DirectoryLink, "a cleanup-ready marker linked to a directory"},
      {k_cleanup_ready_name, Plant::Fifo, "a cleanup-ready marker that is a FIFO"},
      {k_cleanup_ready_name, Plant::Directory, "a cleanup-ready marker that is a directory"},
      {k_retain_name, Plant::FileLink, "a retain marker linked to a file"},
      {k_retain_name, Plant::DirectoryLink, "a retain marker linked to a directory"},
      {k_retain_name, Plant::Fifo, "a retain marker that is a FIFO"},
      {k_retain_name, Plant::Directory, "a retain marker that is a directory"},
  };
  for (const PlantCase& c : cases) {
    SCOPED_TRACE(std::string(c.label));
    testing::TempDir parent;
    auto managed = bootstrap_managed_root(parent.path().string());
    ASSERT_TRUE(managed);
    const fs::path managed_dir = parent.path() / "zorbek-workspaces-v1";
    std::string name;
    std::string ready_bytes;
    {
      auto root = create_run_root(*managed, WorkspaceOwner::public_execution);
      ASSERT_TRUE(root);
      name = "run-" + root->run_id;
      ready_bytes = cleanup_ready_marker_bytes(
          CleanupReadyMarker{1, root->run_id, root->owner, root->lease.identity.device, root->lease.identity.inode});
      fs::create_directories(managed_dir / name / "worker-1" / "pkg");
      write_bytes(managed_dir / name / "worker-1" / "pkg" / "m.py", "x = 1\n");
      // The owner ends without its release.
    }
    const fs::path root_dir = managed_dir / name;
    const fs::path outside = parent.path() / "outside";
    fs::create_directories(outside / "dir");
    const std::string lease_bytes = file_bytes(root_dir / std::string(k_lease_name));
    const std::string outside_bytes = c.name == k_cleanup_ready_name ? ready_bytes : lease_bytes;
    write_bytes(outside / "file", outside_bytes);
    write_bytes(outside / "dir" / std::string(c.name), outside_bytes);
    plant(root_dir, c.name, c.plant, outside / "file", outside / "dir");

    auto young = select_abandoned_workspaces(*managed, current_filetime() + k_hour);
    EXPECT_EQ(young.reclaimed, 0u) << joined(young);
    EXPECT_EQ(young.preserved, 1u);
    EXPECT_EQ(count_details_naming(young, name, c.name), 1u) << joined(young);
    EXPECT_TRUE(fs::exists(root_dir / "worker-1" / "pkg" / "m.py"));

    auto aged = select_abandoned_workspaces(*managed, current_filetime() + 72 * k_hour);
    EXPECT_EQ(aged.reclaimed, 1u) << joined(aged);
    EXPECT_EQ(aged.preserved, 0u) << joined(aged);
    EXPECT_EQ(count_details_naming(aged, name, c.name), 1u) << joined(aged);
    EXPECT_EQ(count_run_roots(managed_dir), 0u);
    EXPECT_EQ(file_bytes(outside / "file"), outside_bytes);
    EXPECT_EQ(file_bytes(outside / "dir" / std::string(c.name)), outside_bytes);
  }
}

// The owner's cleanup-ready marker naming its intact lease is leave to go
// at once, whatever else stands at the other names.
TEST(Janitor, ADamagedRootItsOwnerMarkedGoesAtOnce) {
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
  const fs::path managed_dir = parent.path() / "zorbek-workspaces-v1";
  ASSERT_EQ(::mkfifo((managed_dir / name / std::string(k_retain_name)).c_str(), 0600), 0);
  auto report = select_abandoned_workspaces(*managed, current_filetime() + k_hour);
  EXPECT_EQ(report.reclaimed, 1u) << joined(report);
  EXPECT_EQ(report.details, std::vector<std::string>{"reclaiming damaged managed root " + name +
                                                     ": .zorbek-retain.json is not a regular file"});
  EXPECT_EQ(count_run_roots(managed_dir), 0u);
}

// The age rule never stands in for a live owner: a damaged root whose
// owner still holds it is left alone, silently, however old it looks.
TEST(Janitor, ADamagedRootOfALiveOwnerIsLeftAlone) {
  testing::TempDir parent;
  auto managed = bootstrap_managed_root(parent.path().string());
  ASSERT_TRUE(managed);
  auto root = create_run_root(*managed, WorkspaceOwner::public_execution);
  ASSERT_TRUE(root);
  const fs::path root_dir = parent.path() / "zorbek-workspaces-v1" / ("run-" + root->run_id);
  fs::remove(root_dir / std::string(k_lease_name));
  fs::create_symlink(parent.path(), root_dir / std::string(k_lease_name));
  auto report = select_abandoned_workspaces(*managed, current_filetime() + 72 * k_hour);
  EXPECT_EQ(report.reclaimed, 0u);
  EXPECT_EQ(report.preserved, 1u);
  EXPECT_TRUE(report.details.empty()) << joined(report);
  EXPECT_TRUE(fs::exists(fs::symlink_status(root_dir / std::string(k_lease_name))));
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
