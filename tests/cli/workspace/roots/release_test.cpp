/*
 * Follows run roots from creation through child directories to release, including releases that
 * are refused, interrupted or repeated. A release needs the coordinator and a lease that no live
 * child shares; it then moves the run directory to its deleting name and removes the tree from
 * there. Each step can defer, and the root's state and slots must then allow a later release to
 * finish. The fixture supplies a bootstrapped managed root and one delivery root, whose clock is
 * replaced so that budgets run out only when a test wants it.
 */
#include "cli/workspace/roots/release.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>

#include <gtest/gtest.h>

#include "cli/workspace/roots/managed_child.hpp"
#include "support/temp_dir.hpp"

namespace zorbek::cli::workspace {
namespace {

namespace fs = std::filesystem;
using core::DiskCleanupStatus;

constexpr auto k_budget = std::chrono::seconds(60);

// A clock that moves one millisecond on every reading: budgets run out after
// a fixed number of readings however slow the machine is.
std::atomic<std::int64_t> g_ticks{0};
// Reading n returns n milliseconds, so a budget of one second is used up after about a thousand
// readings. The counter is atomic so that readings from several threads stay distinct.
std::chrono::steady_clock::time_point stepping_clock() {
  return std::chrono::steady_clock::time_point(std::chrono::milliseconds(g_ticks.fetch_add(1) + 1));
}
// Time stands still, so a positive budget cannot run out and a zero budget is spent at once.
std::chrono::steady_clock::time_point frozen_clock() {
  return std::chrono::steady_clock::time_point(std::chrono::hours(1));
}

// Members are destroyed in reverse order: the run root and managed root let go of their handles
// before the temporary directory is deleted. A root has the run name while published and the
// deleting name once its removal has begun.
struct Fixture {
  testing::TempDir parent;
  ManagedRoot managed;
  ManagedRunRoot root;
  fs::path managed_dir() const { return parent.path() / "zorbek-workspaces-v1"; }
  fs::path run_dir() const { return managed_dir() / ("run-" + root.run_id); }
  fs::path deleting_dir() const { return managed_dir() / (".deleting-" + root.run_id); }
};

// Uses EXPECT because the ASSERT macros return without a value and cannot be used in a function
// that returns one.
std::unique_ptr<Fixture> make_fixture() {
  auto fixture = std::make_unique<Fixture>();
  auto managed = bootstrap_managed_root(fixture->parent.path().string());
  EXPECT_TRUE(managed);
  fixture->managed = std::move(*managed);
  auto root = create_run_root(fixture->managed, WorkspaceOwner::public_delivery);
  EXPECT_TRUE(root);
  fixture->root = std::move(*root);
  // Set after creation, so the root is created under its default clock and later budget checks see
  // frozen time.
  fixture->root.clock = &frozen_clock;
  return fixture;
}

std::string error_text(const std::expected<ManagedChild, WorkspaceError>& result) {
  return result ? std::string("ok") : workspace_error_message(result.error());
}

// A prefix needs at least one letter or digit and must end in a hyphen. The underscore in a_b- and
// the missing hyphen in worker are both grounds for refusal.
TEST(ManagedChild, PrefixRule) {
  const struct {
    std::string_view prefix;
    bool accepted;
  } cases[] = {{"", false}, {"-", false}, {"a_b-", false}, {"worker", false}, {"spool-", true}, {"Ab9-", true}};
  for (const auto& c : cases) {
    EXPECT_EQ(is_managed_child_prefix(c.prefix), c.accepted) << c.prefix;
  }
  auto fixture = make_fixture();
  auto bad = create_managed_child(fixture->root, "a_b-");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), invalid_path("a_b-"));
  // The two entries are those a new root starts with, so the refused prefix left no directory
  // behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(fixture->run_dir()), fs::directory_iterator()), 2);
}

TEST(ManagedChild, ChildrenAreCountedAndHoldTheLease) {
  auto fixture = make_fixture();
  auto child = create_managed_child(fixture->root, "report-");
  ASSERT_TRUE(child) << error_text(child);
  // The generated part has 36 characters, the length of a hyphenated UUID, so a report- child has
  // a name of 7 + 36 = 43 characters.
  EXPECT_EQ(child->name().size(), std::string("report-").size() + 36);
  EXPECT_EQ(child->path(), fixture->root.path + "/" + child->name());
  struct stat status {};
  ASSERT_EQ(::stat(child->path().c_str(), &status), 0);
  EXPECT_TRUE(S_ISDIR(status.st_mode));
  EXPECT_EQ(status.st_mode & 07777, 0700u);
  EXPECT_TRUE(::fcntl(child->working(), F_GETFD) & FD_CLOEXEC);
  EXPECT_EQ(live_managed_children(fixture->root), 1u);

  // The claim refuses a lease a child shares, and leaves it in the root.
  OwnerClaimDeadline deadline{frozen_clock(), k_budget, &frozen_clock, fixture->root.path};
  auto claim = claim_managed_workspace(fixture->root, "run-" + fixture->root.run_id,
                                       ".deleting-" + fixture->root.run_id, deadline);
  ASSERT_FALSE(claim);
  EXPECT_EQ(workspace_error_message(claim.error()),
            workspace_error_message(workspace_io_error("claim managed workspace", fixture->root.path,
                                                       "managed root still has a shared lease guard")));
  // A claim that fails must put the lease back, or the root could not be released later.
  EXPECT_TRUE(fixture->root.slots->lease);

  release_managed_child_handles(*child);
  // A second release of the same handles must do nothing; counting down twice would take the
  // number of live children below zero.
  release_managed_child_handles(*child);
  EXPECT_EQ(live_managed_children(fixture->root), 0u);
  EXPECT_TRUE(fs::is_directory(child->path()));  // the directory stays
}

TEST(ManagedChild, CleanupReadyIsMarkedOnce) {
  auto fixture = make_fixture();
  ASSERT_TRUE(mark_run_root_cleanup_ready(fixture->root));
  const fs::path marker = fixture->run_dir() / std::string(k_cleanup_ready_name);
  struct stat first {};
  ASSERT_EQ(::stat(marker.c_str(), &first), 0);
  ASSERT_TRUE(mark_run_root_cleanup_ready(fixture->root));
  struct stat second {};
  ASSERT_EQ(::stat(marker.c_str(), &second), 0);
  // The same inode on both readings means that the second call kept the existing marker file.
  EXPECT_EQ(first.st_ino, second.st_ino);
  auto read = read_cleanup_ready_marker(platform::real_sys(), fixture->root.root.get());
  ASSERT_TRUE(read);
  EXPECT_EQ(read->run_id, fixture->root.run_id);
  EXPECT_EQ(read->owner, WorkspaceOwner::public_delivery);
}

// The way out that skips the finalization: both roots are marked for the
// next run's janitor, never waiting for a lock. A root that a release holds
// at that moment (its lifecycle locked, or its lease out of the slot for the
// claim) is marked all the same: the process ends now, and the release with
// it, so nothing else would ever mark it.
TEST(ReleaseRunRoot, OnDropBothRootsAreMarkedWithoutWaitingForALock) {
  // Only the delivery root in the fixture is made busy; the execution root stays free, which shows
  // that one busy root does not keep the other from being marked.
  enum class Busy { no, lifecycle, lease };
  for (Busy busy : {Busy::no, Busy::lifecycle, Busy::lease}) {
    SCOPED_TRACE(static_cast<int>(busy));
    auto fixture = make_fixture();
    auto created = create_run_root(fixture->managed, WorkspaceOwner::public_execution);
    ASSERT_TRUE(created);
    ManagedRunRoot execution = std::move(*created);
    const fs::path execution_marker =
        fixture->managed_dir() / ("run-" + execution.run_id) / std::string(k_cleanup_ready_name);
    const fs::path delivery_marker = fixture->run_dir() / std::string(k_cleanup_ready_name);
    {
      // Both holders are declared outside the branches so that the root stays busy for the whole
      // drop call. The mutex is freed at the end of the block, before the normal releases below
      // need it.
      std::unique_lock<std::mutex> held;
      LeaseGuard taken;
      if (busy == Busy::lifecycle) {
        held = std::unique_lock(fixture->root.lifecycle->mutex);
      } else if (busy == Busy::lease) {
        taken = std::move(fixture->root.slots->lease);
        // The explicit reset makes the slot empty, as it is while a release has taken the lease
        // for its claim.
        fixture->root.slots->lease.reset();
      }
      release_run_roots_on_drop(&execution, &fixture->root);
      if (taken) {
        // The lease goes back into its slot because the ordinary release further down has to claim
        // it.
        fixture->root.slots->lease = std::move(taken);
      }
    }
    EXPECT_TRUE(fs::exists(execution_marker));
    EXPECT_TRUE(fs::exists(delivery_marker));
    auto read = read_cleanup_ready_marker(platform::real_sys(), fixture->root.root.get());
    ASSERT_TRUE(read) << "a marker the janitor accepts: it names the root's lease";
    EXPECT_EQ(read->run_id, fixture->root.run_id);
    // Device and inode tie the marker to this root's own lease file, beyond the run id.
    EXPECT_EQ(read->lease_device, fixture->root.lease.identity.device);
    EXPECT_EQ(read->lease_inode, fixture->root.lease.identity.inode);
    // Marking roots that are already marked is harmless, and null pointers are accepted for either
    // root. A marked root can still be released in the normal way afterwards.
    release_run_roots_on_drop(&execution, &fixture->root);
    release_run_roots_on_drop(nullptr, nullptr);
    EXPECT_EQ(release_run_root(execution, k_budget).status, DiskCleanupStatus::clean);
    EXPECT_EQ(release_run_root(fixture->root, k_budget).status, DiskCleanupStatus::clean);
    // A root already removed has nowhere to take a marker, and nothing is made.
    release_run_roots_on_drop(&execution, &fixture->root);
    EXPECT_FALSE(fs::exists(fixture->run_dir()));
  }
}

TEST(ReleaseRunRoot, RemovesTheRootOnceAndStopsHeartbeats) {
  auto fixture = make_fixture();
  {
    auto child = create_managed_child(fixture->root, "spool-");
    ASSERT_TRUE(child);
    std::ofstream(child->path() + "/log.txt") << "x";
    // Without write permission on the child directory, an ordinary user cannot unlink log.txt in
    // it, so the release has to cope with that before it can empty the tree. The child handle ends
    // with this block and no longer counts as live.
    ASSERT_EQ(::chmod(child->path().c_str(), 0555), 0);
  }
  // A zero budget defers before the rename, so the root keeps its run name and the next call
  // starts afresh.
  auto zero = release_run_root(fixture->root, std::chrono::nanoseconds(0));
  EXPECT_EQ(zero.status, DiskCleanupStatus::deferred);
  EXPECT_EQ(zero.remaining_root, fixture->root.path);
  EXPECT_FALSE(fs::exists(fixture->deleting_dir()));

  auto outcome = release_run_root(fixture->root, k_budget);
  EXPECT_EQ(outcome.status, DiskCleanupStatus::clean) << (outcome.details.empty() ? "" : outcome.details[0]);
  EXPECT_EQ(outcome.remaining_root, std::nullopt);
  EXPECT_EQ(outcome.root_id, "delivery");
  // At least four entries go: the two a new root starts with, the spool directory and log.txt.
  EXPECT_GE(outcome.removed_entries, 4u);
  EXPECT_FALSE(fs::exists(fixture->run_dir()));
  EXPECT_FALSE(fs::exists(fixture->deleting_dir()));
  EXPECT_FALSE(refresh_workspace_heartbeat(fixture->root));

  // Releasing a removed root again reports clean with no details, so callers need not remember
  // whether they have done it.
  auto again = release_run_root(fixture->root, k_budget);
  EXPECT_EQ(again.status, DiskCleanupStatus::clean);
  EXPECT_TRUE(again.details.empty());
  // The managed root itself stays usable for the next run.
  EXPECT_TRUE(create_run_root(fixture->managed, WorkspaceOwner::public_execution));
}

TEST(ReleaseRunRoot, LiveChildDefersAndStopsNewChildren) {
  auto fixture = make_fixture();
  auto child = create_managed_child(fixture->root, "worker-");
  ASSERT_TRUE(child);
  auto outcome = release_run_root(fixture->root, k_budget);
  EXPECT_EQ(outcome.status, DiskCleanupStatus::deferred);
  EXPECT_EQ(outcome.details, std::vector<std::string>{"managed root still has 1 live child handle(s)"});
  // The deferred release has already closed the root to new children. That holds although nothing
  // was removed, so the number of live children can only fall from here.
  EXPECT_EQ(error_text(create_managed_child(fixture->root, "spool-")),
            workspace_error_message(
                workspace_io_error("create managed child", fixture->root.path, "managed root cleanup has started")));
  // Dropping the last child handle is what lets the same release succeed on the next try.
  release_managed_child_handles(*child);
  EXPECT_EQ(release_run_root(fixture->root, k_budget).status, DiskCleanupStatus::clean);
}

TEST(ReleaseRunRoot, BusyCoordinatorDefers) {
  auto fixture = make_fixture();
  {
    // Holding the in-process mutex tests the first of two lock layers; the release must report it
    // as busy and not wait.
    std::unique_lock held(fixture->managed.lock->mutex);
    auto outcome = release_run_root(fixture->root, k_budget);
    EXPECT_EQ(outcome.status, DiskCleanupStatus::deferred);
    EXPECT_TRUE(outcome.coordinator_busy);
    EXPECT_EQ(outcome.details, std::vector<std::string>{"coordinator process lock is busy"});
  }
  // Another process's lock: a description of its own.
  const fs::path coordinator = fixture->managed_dir() / std::string(k_coordinator_name);
  const int other = ::open(coordinator.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(other, 0);
  // An flock lock belongs to the open file description, so this separate open conflicts with the
  // root's own descriptor even within one process. Closing it after the release attempt frees the
  // lock for the final release.
  ASSERT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);
  auto outcome = release_run_root(fixture->root, k_budget);
  ::close(other);
  EXPECT_EQ(outcome.status, DiskCleanupStatus::deferred);
  EXPECT_TRUE(outcome.coordinator_busy);
  ASSERT_EQ(outcome.details.size(), 1u);
  // The different wording shows which layer refused: the file lock here, the process mutex above.
  EXPECT_TRUE(outcome.details[0].starts_with("coordinator lock failed: ")) << outcome.details[0];
  EXPECT_TRUE(fs::exists(fixture->run_dir()));
  // Nothing was taken: the root still lives and is released normally.
  EXPECT_TRUE(refresh_workspace_heartbeat(fixture->root));
  EXPECT_EQ(release_run_root(fixture->root, k_budget).status, DiskCleanupStatus::clean);
}

// How a root's entry was disturbed before its release, and what the
// release must make of it.
TEST(ReleaseRunRoot, DisturbedNamespace) {
  enum class Disturb { SwappedDirectory, ForeignLease, InterruptedRename, Vanished };
  const struct {
    Disturb disturb;
    DiskCleanupStatus status;
    bool invalid_path;
  } cases[] = {{Disturb::SwappedDirectory, DiskCleanupStatus::failed, true},
               {Disturb::ForeignLease, DiskCleanupStatus::failed, true},
               {Disturb::InterruptedRename, DiskCleanupStatus::clean, false},
               {Disturb::Vanished, DiskCleanupStatus::clean, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.disturb));
    auto fixture = make_fixture();
    // The spot lies outside the managed directory but under the same temporary parent, so the
    // renames stay on one filesystem and the moved root is out of the release's sight.
    const fs::path aside = fixture->parent.path() / "aside";
    switch (c.disturb) {
      case Disturb::SwappedDirectory:
        fs::rename(fixture->run_dir(), aside);
        // The replacement has the expected name but is a different directory, so a release that
        // went by name alone would delete something it does not own.
        fs::create_directory(fixture->run_dir());
        break;
      case Disturb::ForeignLease: {
        const fs::path lease = fixture->run_dir() / std::string(k_lease_name);
        LeaseMarker marker = fixture->root.lease.marker;
        marker.owner = WorkspaceOwner::public_execution;
        const std::string bytes = lease_marker_bytes(marker);
        // Truncating and rewriting in place keeps the lease's inode. Identity still matches, and
        // only reading the content reveals the other owner.
        const int fd = ::open(lease.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        ::close(fd);
        break;
      }
      // Leaves the root as if a release had stopped between the rename and the removal. The
      // release must pick up the deleting name and finish.
      case Disturb::InterruptedRename: fs::rename(fixture->run_dir(), fixture->deleting_dir()); break;
      // With the entry gone under both names there is nothing left to remove, which counts as
      // clean and not as a failure.
      case Disturb::Vanished: fs::rename(fixture->run_dir(), aside); break;
    }
    auto outcome = release_run_root(fixture->root, k_budget);
    EXPECT_EQ(outcome.status, c.status);
    if (c.invalid_path) {
      ASSERT_EQ(outcome.details.size(), 1u);
      EXPECT_EQ(outcome.details[0], workspace_error_message(invalid_path("run-" + fixture->root.run_id)));
      // Still published: the heartbeat was given back.
      EXPECT_TRUE(refresh_workspace_heartbeat(fixture->root));
      // A refused claim must leave the state as it was, because the rename did not take place.
      EXPECT_EQ(fixture->root.state, RunRootNamespaceState::Published);
    } else {
      EXPECT_TRUE(outcome.details.empty()) << outcome.details[0];
      EXPECT_FALSE(fs::exists(fixture->deleting_dir()));
    }
    // Only clean outcomes require the run directory to be gone; in the two failed cases it is
    // expected to survive.
    EXPECT_FALSE(fs::exists(fixture->run_dir()) && c.status == DiskCleanupStatus::clean);
  }
}

TEST(ReleaseRunRoot, SpentBudgetDefersAndALaterReleaseFinishes) {
  auto fixture = make_fixture();
  auto child = create_managed_child(fixture->root, "worker-");
  ASSERT_TRUE(child);
  // 2500 files are far more than the thousand or so clock readings the budget below allows, so the
  // release stops partway through the tree.
  for (int i = 0; i < 2500; ++i) {
    std::ofstream(child->path() + "/f" + std::to_string(i));
  }
  // With a live handle the release would defer before the rename, and the partial removal would
  // not be reached.
  release_managed_child_handles(*child);
  fixture->root.clock = &stepping_clock;
  auto first = release_run_root(fixture->root, std::chrono::seconds(1));
  EXPECT_EQ(first.status, DiskCleanupStatus::deferred);
  // The rename comes before the removal, so an interrupted release leaves the root under its
  // deleting name, and that is the path to report.
  EXPECT_EQ(first.remaining_root, fixture->deleting_dir().string());
  EXPECT_GT(first.examined_entries, 0u);
  EXPECT_TRUE(fs::exists(fixture->deleting_dir()));
  EXPECT_EQ(fixture->root.state, RunRootNamespaceState::Deleting);

  // This call only reports: it returns the given detail with the path still on disk and leaves the
  // tree for the release below.
  auto report = cleanup_run_root_namespace(fixture->root, true, "interrupted");
  EXPECT_EQ(report.status, DiskCleanupStatus::failed);
  EXPECT_EQ(report.remaining_root, fixture->deleting_dir().string());
  EXPECT_EQ(report.details, std::vector<std::string>{"interrupted"});

  // A release with no budget left names the root by the name it has on disk.
  auto spent = release_run_root(fixture->root, std::chrono::nanoseconds(0));
  EXPECT_EQ(spent.status, DiskCleanupStatus::deferred);
  EXPECT_EQ(spent.remaining_root, fixture->deleting_dir().string());

  fixture->root.clock = &frozen_clock;
  // Starting from the deleting state, the release resumes the removal without needing the run
  // name.
  auto second = release_run_root(fixture->root, k_budget);
  EXPECT_EQ(second.status, DiskCleanupStatus::clean) << (second.details.empty() ? "" : second.details[0]);
  EXPECT_FALSE(fs::exists(fixture->deleting_dir()));

  // With no entry left under either name the status changes from failed to deferred. The caller's
  // detail stays first and the note about the missing entry follows it.
  auto gone = cleanup_run_root_namespace(fixture->root, true, "workspace.cleanup.failed: cleanup worker panicked");
  EXPECT_EQ(gone.status, DiskCleanupStatus::deferred);
  EXPECT_EQ(gone.details, (std::vector<std::string>{"workspace.cleanup.failed: cleanup worker panicked",
                                                    "cleanup root namespace entry was not found"}));
}

}  // namespace
}  // namespace zorbek::cli::workspace
