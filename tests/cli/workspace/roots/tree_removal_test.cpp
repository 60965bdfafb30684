/*
 * Drives the removal of claimed directory trees through single slices, whole budgets, the
 * janitor's slice and the managed-child call. The tests build a tree in a temporary directory and
 * hand the removal its parent's descriptor, its name and, in many cases, the identity it must
 * have; then they check the outcome, the count of removed entries and what remains on disk. Time
 * comes from a fake clock in shared globals where a test depends on it, and substitute Sys objects
 * inject faults, a pretended mount or a call counter. A DeletionCapability carries already opened
 * descriptors from one slice to the next.
 */
#include "cli/workspace/roots/tree_removal.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "cli/workspace/roots/markers.hpp"
#include "support/faulty_sys.hpp"
#include "support/temp_dir.hpp"

namespace zorbek::cli::workspace {
namespace {

namespace fs = std::filesystem;
using platform::UniqueFd;

platform::Sys& sys() { return platform::real_sys(); }

void write_file(const fs::path& path) { std::ofstream(path) << "x"; }

// A failed open is recorded as a test failure and yields an empty descriptor, so the caller goes
// on without dereferencing a missing result.
UniqueFd open_dir(const fs::path& path) {
  auto dir = platform::open_directory_path(sys(), path.string());
  EXPECT_TRUE(dir);
  return dir ? std::move(*dir) : UniqueFd();
}

// Uses lstat, so a symbolic link is identified as itself and not as its target.
platform::ManagedObjectIdentity identity(const fs::path& path) {
  struct stat status {};
  EXPECT_EQ(::lstat(path.c_str(), &status), 0);
  return platform::identity_of(status);
}

void write_markers(const fs::path& root) {
  for (const auto name : {k_retain_name, k_heartbeat_name, k_cleanup_ready_name, k_lease_name}) {
    write_file(root / std::string(name));
  }
}

// A fake monotonic clock: every reading moves it on by `step`.
std::chrono::steady_clock::time_point fake_now;
// Zero freezes the clock, so a budget measured with it cannot run out however slow the machine is.
// A larger step makes time pass per reading, independent of real time.
std::chrono::nanoseconds fake_step{0};
std::chrono::steady_clock::time_point fake_clock() {
  fake_now += fake_step;
  return fake_now;
}

class TreeRemoval : public ::testing::Test {
 protected:
  // The clock variables are globals that outlive a test, so they are reset here; otherwise a step
  // set by one test would use up the budgets of the next.
  void SetUp() override {
    fake_now = {};
    fake_step = std::chrono::nanoseconds(0);
    parent_fd = open_dir(temp.path());
  }
  testing::TempDir temp;
  UniqueFd parent_fd;
};

TEST_F(TreeRemoval, MarkersOnlyRootIsRemovedMarkerByMarkerThenItself) {
  const fs::path root = temp.path() / ".deleting-a";
  fs::create_directory(root);
  write_markers(root);
  DeletionCapability unused;
  SliceResult slice =
      remove_tree_slice(sys(), parent_fd.get(), ".deleting-a", identity(root), std::chrono::seconds(5), unused);
  ASSERT_TRUE(slice.outcome) << slice.outcome.error().text();
  EXPECT_EQ(*slice.outcome, SliceOutcome::Complete);
  // Four markers plus the root directory itself make 5.
  EXPECT_EQ(slice.progress.removed, 5U);
  EXPECT_FALSE(fs::exists(root));
}

TEST_F(TreeRemoval, CapabilityRemovesLockedDownTreeWithoutFollowingLinks) {
  const fs::path outside = temp.path() / "outside";
  fs::create_directories(outside / "keep");
  write_file(outside / "keep" / "file");
  const fs::path root = temp.path() / ".deleting-b";
  fs::create_directories(root / "a" / "b" / "c");
  write_file(root / "a" / "b" / "c" / "leaf");
  write_file(root / "a" / "top");
  fs::create_directories(root / "ro" / "inner");
  write_file(root / "ro" / "inner" / "f");
  fs::create_directories(root / "closed");
  write_file(root / "closed" / "f");
  fs::create_directory_symlink(outside, root / "a" / "link");
  fs::create_symlink(outside / "keep" / "file", root / "file-link");
  write_markers(root);
  // Modes change after the files are written, since an unprivileged user could not create them
  // afterwards. Entries under 0555 cannot be unlinked and a 0000 directory cannot even be listed,
  // so the removal has to restore permissions as it goes.
  ASSERT_EQ(::chmod((root / "ro" / "inner").c_str(), 0555), 0);
  ASSERT_EQ(::chmod((root / "ro").c_str(), 0555), 0);
  ASSERT_EQ(::chmod((root / "closed").c_str(), 0000), 0);

  // Built by hand as a claim would leave it: the root and lease are already open, and the presence
  // flags say that both still exist on disk.
  DeletionCapability capability;
  capability.used = true;
  capability.root = open_dir(root);
  capability.root_present = true;
  auto lease = platform::open_file_at(sys(), capability.root.get(), std::string(k_lease_name), O_RDONLY);
  ASSERT_TRUE(lease);
  capability.lease = std::move(*lease);
  capability.lease_present = true;

  TreeRemovalResult result = remove_tree_within_budget(sys(), parent_fd.get(), ".deleting-b", identity(root),
                                                       std::chrono::seconds(60), capability);
  ASSERT_EQ(result.state, TreeRemovalState::Complete) << (result.error ? result.error->text() : "");
  // Checks the status of the name itself, so a dangling link left in its place would count as
  // existing.
  EXPECT_FALSE(fs::exists(fs::symlink_status(root)));
  EXPECT_TRUE(fs::exists(outside / "keep" / "file"));
  // Completion uses the capability up: both presence flags are cleared and the root descriptor is
  // given up.
  EXPECT_FALSE(capability.root_present);
  EXPECT_FALSE(capability.lease_present);
  EXPECT_FALSE(capability.root.valid());
}

TEST_F(TreeRemoval, SlicesStopCooperativelyAndResume) {
  const fs::path root = temp.path() / ".deleting-c";
  fs::create_directories(root / "d");
  for (int i = 0; i < 60; ++i) {
    write_file(root / ("f" + std::to_string(i)));
    write_file(root / "d" / ("g" + std::to_string(i)));
  }
  write_markers(root);
  fake_step = std::chrono::milliseconds(200);  // about 25 readings per slice
  DeletionCapability unused;
  SliceResult first = remove_tree_slice(sys(), parent_fd.get(), ".deleting-c", std::nullopt, std::chrono::hours(1),
                                        unused, &fake_clock);
  ASSERT_TRUE(first.outcome) << first.outcome.error().text();
  EXPECT_EQ(*first.outcome, SliceOutcome::MoreWork);  // an hour is cut to 5 s
  EXPECT_GT(first.progress.removed, 0U);
  // At 200 ms a reading, the full hour allows about 18,000 readings, so this call can run slice
  // after slice where the single slice above was cut short.
  TreeRemovalResult rest = remove_tree_within_budget(sys(), parent_fd.get(), ".deleting-c", std::nullopt,
                                                     std::chrono::hours(1), unused, &fake_clock);
  ASSERT_EQ(rest.state, TreeRemovalState::Complete) << (rest.error ? rest.error->text() : "");
  // 60 files in the root, 60 in `d`, `d` itself, 4 markers and the root give 126. The exact sum
  // shows that nothing is counted twice or lost between the two calls.
  EXPECT_EQ(first.progress.removed + rest.progress.removed, 60U + 60U + 1U + 4U + 1U);
  EXPECT_FALSE(fs::exists(root));
}

TEST_F(TreeRemoval, RefusalsLeaveTheTreeInPlace) {
  const fs::path root = temp.path() / ".deleting-d";
  fs::create_directories(root / "sub");
  write_file(root / "sub" / "f");
  const fs::path other = temp.path() / "other";
  fs::create_directory(other);
  struct Case {
    const char* label;
    std::chrono::nanoseconds budget;
    bool use_capability;
    // An empty value means that no particular identity is demanded; identity(other) belongs to a
    // real directory, but not to the one being removed.
    std::optional<platform::ManagedObjectIdentity> expected;
    std::string_view text;
  };
  const Case cases[] = {
      {"no budget", std::chrono::nanoseconds(0), false, std::nullopt, "cleanup slice budget exhausted before progress"},
      {"replaced root", std::chrono::seconds(5), false, identity(other),
       "cleanup directory identity changed while opening"},
      {"replaced claimed root", std::chrono::seconds(5), true, identity(other),
       "claimed cleanup root capability changed identity"},
  };
  for (const Case& c : cases) {
    DeletionCapability capability;
    // With a capability the root is already open, so the identity is compared on that descriptor
    // and the refusal has its own message, unlike the case that opens the root by name.
    if (c.use_capability) {
      capability.used = true;
      capability.root = open_dir(root);
      capability.root_present = true;
    }
    SliceResult slice = remove_tree_slice(sys(), parent_fd.get(), ".deleting-d", c.expected, c.budget, capability);
    ASSERT_FALSE(slice.outcome) << c.label;
    EXPECT_EQ(slice.outcome.error().message, c.text) << c.label;
    EXPECT_EQ(slice.progress.removed, 0U) << c.label;
    EXPECT_TRUE(fs::exists(root / "sub" / "f")) << c.label;
  }
  // `used` without `root_present` says the root was already removed through its capability. A
  // directory still standing under that name is refused instead of being opened again by name.
  DeletionCapability consumed;
  consumed.used = true;
  SliceResult slice =
      remove_tree_slice(sys(), parent_fd.get(), ".deleting-d", std::nullopt, std::chrono::seconds(5), consumed);
  ASSERT_FALSE(slice.outcome);
  EXPECT_EQ(slice.outcome.error().message,
            "claimed cleanup root remains after its exact deletion capability was consumed");
}

TEST_F(TreeRemoval, FailedRootUnlinkGivesTheCapabilityBack) {
  const fs::path root = temp.path() / ".deleting-e";
  fs::create_directory(root);
  zorbek::testing::FaultySys faulty;
  // The root is empty, so the first unlink is the one for the root itself. The fault fires once,
  // which lets the second slice succeed with the same objects.
  faulty.fail_nth(platform::SysCall::Unlink, 1, EBUSY);
  DeletionCapability capability;
  capability.used = true;
  capability.root = open_dir(root);
  capability.root_present = true;
  SliceResult slice =
      remove_tree_slice(faulty, parent_fd.get(), ".deleting-e", identity(root), std::chrono::seconds(5), capability);
  ASSERT_FALSE(slice.outcome);
  EXPECT_TRUE(slice.outcome.error().is_os(EBUSY));
  // Had the flag stayed cleared, the retry would be refused as a consumed capability, as
  // RefusalsLeaveTheTreeInPlace shows.
  EXPECT_TRUE(capability.root_present);
  slice =
      remove_tree_slice(faulty, parent_fd.get(), ".deleting-e", identity(root), std::chrono::seconds(5), capability);
  ASSERT_TRUE(slice.outcome) << slice.outcome.error().text();
  EXPECT_FALSE(fs::exists(root));
}

// Reports another device for one name, as a mount point would.
class MountedSys final : public platform::Sys {
 public:
  // The real call fills in the status first and then only the device number is shifted, so the
  // boundary can be tested without mounting anything. A failed call is passed on untouched.
  int fstatat(int dir, const char* name, struct stat* out, int flags) override {
    const int result = platform::real_sys().fstatat(dir, name, out, flags);
    if (result == 0 && std::string_view(name) == "mnt") {
      out->st_dev += 1;
    }
    return result;
  }
};

TEST_F(TreeRemoval, NeverCrossesAFileSystemBoundary) {
  const fs::path root = temp.path() / ".deleting-f";
  fs::create_directories(root / "mnt");
  write_file(root / "mnt" / "f");
  MountedSys mounted;
  DeletionCapability unused;
  SliceResult slice =
      remove_tree_slice(mounted, parent_fd.get(), ".deleting-f", std::nullopt, std::chrono::seconds(5), unused);
  ASSERT_FALSE(slice.outcome);
  EXPECT_EQ(slice.outcome.error().message, "cleanup refuses to cross a filesystem boundary");
  EXPECT_TRUE(fs::exists(root / "mnt" / "f"));
}

// Nests `levels` directories named `name` below `root`; returns the
// descriptor of the next-to-last one.
UniqueFd nest(const fs::path& root, const std::string& name, int levels) {
  // Both start at the root, so with one level the result is the root itself; with three levels it
  // is the second directory down.
  UniqueFd above = open_dir(root);
  UniqueFd current = open_dir(root);
  for (int i = 0; i < levels; ++i) {
    // Works relative to descriptors because the full path would be too long for one call: 4100
    // levels named "d" already take about 8,200 bytes, above the usual Linux path limit of 4096.
    EXPECT_EQ(::mkdirat(current.get(), name.c_str(), 0700), 0);
    UniqueFd next(::openat(current.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    above = std::move(current);
    current = std::move(next);
  }
  return above;
}

// A test may leave a chain deeper than the walk's cursor holds (4096
// levels, or 65,536 bytes of names): the part below the limit moves up to
// the root under a fresh name, descriptor-relative and by identity, and is
// removed from there. Links are removed as links; directories left at 0555
// are given write permission back on the way.
TEST_F(TreeRemoval, ChainsPastTheDepthAndCursorLimitsAreRemoved) {
  const fs::path outside = temp.path() / "outside";
  fs::create_directories(outside / "keep");
  write_file(outside / "keep" / "file");
  struct Case {
    const char* label;
    std::string name;
    int levels;
  };
  // 4100 levels pass the limit of 4096 with one-letter names, while 129 levels stay far below it,
  // so the second case depends on the length of its names alone.
  const Case cases[] = {
      {"deeper than 4096 levels", "d", 4100},
      {"longer than the cursor", std::string(255, 'n'), 129},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const fs::path root = temp.path() / ".deleting-g";
    fs::create_directory(root);
    UniqueFd last_parent = nest(root, c.name, c.levels);
    UniqueFd bottom(::openat(last_parent.get(), c.name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(bottom.valid());
    ASSERT_EQ(::symlinkat(outside.c_str(), bottom.get(), "link"), 0);
    ASSERT_EQ(::symlinkat((outside / "keep" / "file").c_str(), bottom.get(), "file-link"), 0);
    // Mode 0400 does not affect the descriptor being created, and unlinking depends on the
    // directory's permissions, not on the file's.
    const int leaf = ::openat(bottom.get(), "leaf", O_CREAT | O_WRONLY | O_CLOEXEC, 0400);
    ASSERT_GE(leaf, 0);
    ::close(leaf);
    // The deepest two directories read-only, as a test may leave them; in
    // the second case that is the one that has to move.
    ASSERT_EQ(::fchmod(bottom.get(), 0555), 0);
    ASSERT_EQ(::fchmod(last_parent.get(), 0555), 0);
    DeletionCapability unused;
    TreeRemovalResult result = remove_tree_within_budget(sys(), parent_fd.get(), ".deleting-g", std::nullopt,
                                                         std::chrono::seconds(60), unused, &fake_clock);
    ASSERT_EQ(result.state, TreeRemovalState::Complete) << (result.error ? result.error->text() : "");
    EXPECT_FALSE(fs::exists(fs::symlink_status(root)));
    // The levels, then two links and the leaf, then the root: 4104 for the first case and 133 for
    // the second. Moving a part up to the root does not add to the count.
    EXPECT_EQ(result.progress.removed, static_cast<std::uint64_t>(c.levels) + 3 + 1);
    EXPECT_TRUE(fs::exists(outside / "keep" / "file"));
  }
}

// Counts the directories the removal opens.
class CountingSys final : public platform::Sys {
 public:
  // Counts calls made through this object; nest() calls the system directly, so building the chain
  // adds nothing.
  int openat(int dir, const char* name, int flags, mode_t mode) override {
    ++opens;
    return platform::real_sys().openat(dir, name, flags, mode);
  }
  std::size_t opens = 0;
};

TEST_F(TreeRemoval, ADeepChainCostsOpensInProportionToItsDepth) {
  // A test that leaves a chain hundreds of levels deep must not make the
  // removal walk back down from the root after every level it removes.
  constexpr int k_depth = 600;
  const fs::path root = temp.path() / ".deleting-h";
  fs::create_directories(root);
  UniqueFd last_parent = nest(root, "d", k_depth);
  CountingSys counting;
  DeletionCapability unused;
  TreeRemovalResult result = remove_tree_within_budget(counting, parent_fd.get(), ".deleting-h", std::nullopt,
                                                       std::chrono::seconds(60), unused, &fake_clock);
  ASSERT_EQ(result.state, TreeRemovalState::Complete) << (result.error ? result.error->text() : "");
  EXPECT_FALSE(fs::exists(root));
  EXPECT_EQ(result.progress.removed, static_cast<std::uint64_t>(k_depth) + 1);
  // The bound is 12,000 opens. Walking down from the root again for each of 600 levels would take
  // about 600 * 601 / 2 = 180,300, so that approach fails clearly while a constant number per
  // level passes.
  EXPECT_LT(counting.opens, 20U * k_depth);
}

TEST_F(TreeRemoval, JanitorSliceAndManagedChild) {
  const fs::path claimed = temp.path() / ".deleting-h";
  fs::create_directories(claimed / "x");
  write_markers(claimed);
  fake_now = std::chrono::steady_clock::time_point(std::chrono::seconds(100));
  DeletionCapability unused;
  // The clock stands still at 100 s, so the two contexts differ just in their time point: 31 s in
  // the past leaves the tree untouched, and the current reading lets the same tree be finished.
  JanitorRemovalContext late{parent_fd.get(), fake_now - std::chrono::seconds(31), &fake_clock};
  auto outcome = janitor_removal_slice(sys(), late, ".deleting-h", identity(claimed), unused);
  ASSERT_TRUE(std::holds_alternative<JanitorRemovalNotFinished>(outcome));
  EXPECT_EQ(std::get<JanitorRemovalNotFinished>(outcome).removed, 0U);
  JanitorRemovalContext in_time{parent_fd.get(), fake_now, &fake_clock};
  outcome = janitor_removal_slice(sys(), in_time, ".deleting-h", identity(claimed), unused);
  EXPECT_TRUE(std::holds_alternative<JanitorRemovalFinished>(outcome));
  EXPECT_FALSE(fs::exists(claimed));

  const fs::path worker = temp.path() / "worker-1";
  fs::create_directories(worker / "pkg");
  write_file(worker / "pkg" / "m.py");
  // The child's own descriptor is handed over to the call, while the parent's stays with the
  // fixture for the next one.
  EXPECT_TRUE(remove_managed_child(sys(), open_dir(worker), parent_fd.get(), "worker-1", "w/worker-1"));
  EXPECT_FALSE(fs::exists(worker));

  fs::create_directories(worker / "pkg");
  // Time now jumps 61 s with each reading, so the budget is gone before any work is done.
  fake_step = std::chrono::seconds(61);
  auto late_child =
      remove_managed_child(sys(), open_dir(worker), parent_fd.get(), "worker-1", "w/worker-1", &fake_clock);
  ASSERT_FALSE(late_child);
  EXPECT_NE(workspace_error_message(late_child.error()).find("cleanup budget exhausted"), std::string::npos)
      << workspace_error_message(late_child.error());
  // `pkg` would have to go before its parent, so its survival shows that nothing was removed.
  EXPECT_TRUE(fs::exists(worker / "pkg"));
}

}  // namespace
}  // namespace zorbek::cli::workspace
