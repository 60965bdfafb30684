/*
 * Checks the life of a project copy: a snapshot takes the files the rules keep, and worker copies
 * are made from it, mutated, reset and removed. Project supplies a source tree with one entry for
 * each rule and a separate folder for the workspaces, so a test can count what is left behind.
 * Workers need a live snapshot, since they share its byte allowance, its reservation and its
 * worker numbers. Replacements for the system-call layer make writes fail or change folders in the
 * middle of a copy. Several tests drop a record by assigning an error or an empty value over it,
 * then look at the disk and the counters.
 */
#include "cli/workspace/copy.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "cli/workspace/disk_measure.hpp"
#include "cli/workspace/mutation.hpp"
#include "cli/workspace/roots/managed_root.hpp"
#include "cli/workspace/roots/release.hpp"
#include "cli/workspace/worker_copy.hpp"
#include "core/candidate.hpp"
#include "file_mode.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "util/hex.hpp"

namespace zorbek::cli::workspace {
namespace {

using zorbek::testing::mode_of;
using zorbek::testing::read_file;

namespace fs = std::filesystem;

// A project with the entries a copy must keep, skip or leave out.
struct Project {
  testing::TempDir project;
  testing::TempDir parent;  // where workspaces are made
  // Six files are to be kept: the two under pkg, run.sh, data/frozen.txt and the two dotfiles. The
  // .gitignore shuts out build/out.o and debug.log, while .git, __pycache__ and .VENV stay out
  // without being listed there. The modes 0755 and 0444 give the mode checks something other than
  // a default. The empty folder has to appear among the directories, and the link and the pipe are
  // reported as skipped instead of copied.
  Project() {
    project.write("pkg/mod.py", "x = 1\n");
    project.write("pkg/__init__.py", "");
    project.write("run.sh", "#!/bin/sh\necho hi\n");
    fs::permissions(project.path() / "run.sh", fs::perms(0755));
    project.write("data/frozen.txt", "frozen");
    fs::permissions(project.path() / "data/frozen.txt", fs::perms(0444));
    project.write(".coveragerc", "[run]\n");
    project.write(".gitignore", "build/\n*.log\n");
    project.write("build/out.o", "obj");
    project.write("debug.log", "log");
    project.write(".git/HEAD", "ref");
    project.write("pkg/__pycache__/mod.pyc", "pyc");
    project.write(".VENV/lib.py", "venv");
    fs::create_directories(project.path() / "empty");
    fs::create_symlink("pkg/mod.py", project.path() / "link.py");
    EXPECT_EQ(::mkfifo((project.path() / "pipe").c_str(), 0600), 0);
  }

  // The project root is given twice, to the run and to its selection, and both must name the same
  // tree.
  core::RunConfig config() const {
    core::RunConfig c;
    c.root = project.path().string();
    c.selection.root = c.root;
    return c;
  }

  // Takes the snapshot with the real system calls; tests that need their own layer call
  // create_shared_snapshot directly. The context is both input and output, since a successful
  // snapshot fills in its fingerprint.
  std::expected<SharedSnapshot, SnapshotFailure> snapshot(std::uint32_t jobs, PreflightContext& context,
                                                          CopyPolicy policy = {},
                                                          std::optional<std::uint64_t> limit = std::nullopt) {
    return create_shared_snapshot(project.path().string(), core::EffectId{1}, jobs, policy, parent.path().string(),
                                  limit, context);
  }

  // Counts the direct children of the workspace folder. Zero means that neither a finished nor a
  // half-made copy is left there.
  std::size_t leftovers() const {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(parent.path()), fs::directory_iterator()));
  }
};

// Repeats the snapshot's own preflight and allowance, which a request has to match to be accepted.
// The reservation is the same for every worker because the snapshot is bound to one; tests of
// refusals change a single field of this valid request.
WorkerCopyRequest request_for(const SharedSnapshot& snapshot, std::uint32_t worker) {
  return {snapshot.preflight, core::ReservationId{5}, snapshot.aggregate_allowance, worker};
}

// Keeps the order of the inventory, so comparing the result with a list also checks that the files
// come sorted by path.
std::vector<std::string> file_paths(const ProjectInventory& inventory) {
  std::vector<std::string> paths;
  for (const auto& f : inventory.files) {
    paths.push_back(f.path);
  }
  return paths;
}

// Every file of the inventory has the original's bytes and mode under `root`.
void expect_copy_of(const fs::path& original, const fs::path& root, const ProjectInventory& inventory) {
  for (const auto& f : inventory.files) {
    SCOPED_TRACE(f.path);
    EXPECT_EQ(read_file(root / f.path), read_file(original / f.path));
    EXPECT_EQ(mode_of(root / f.path), mode_of(original / f.path));
    struct stat st {};
    ASSERT_EQ(::lstat((root / f.path).c_str(), &st), 0);
    // A single link shows that the file has its own inode. Had it been hard linked to the snapshot
    // or the project, a mutation written in place would change that file too.
    EXPECT_EQ(st.st_nlink, 1U);
  }
  // Directories are checked by themselves because an empty one has no file that would reveal its
  // absence.
  for (const auto& d : inventory.directories) {
    EXPECT_TRUE(fs::is_directory(root / d)) << d;
  }
}

// Follows the plain case from snapshot to removal: what the inventory lists, what it reports as
// skipped, and how two worker copies use up the shared allowance.
TEST(SharedSnapshot, CopiesWhatTheRulesKeepWithBytesAndModes) {
  Project p;
  PreflightContext context;
  context.config = p.config();
  context.targets = {{"pkg/mod.py", {}, {}}};
  auto snapshot = p.snapshot(2, context);
  ASSERT_TRUE(snapshot.has_value());
  EXPECT_EQ(file_paths(snapshot->inventory), (std::vector<std::string>{".coveragerc", ".gitignore", "data/frozen.txt",
                                                                       "pkg/__init__.py", "pkg/mod.py", "run.sh"}));
  EXPECT_EQ(snapshot->inventory.directories, (std::vector<std::string>{"data", "empty", "pkg"}));
  EXPECT_EQ(snapshot->inventory.links, std::vector<std::string>{"link.py"});
  EXPECT_EQ(snapshot->inventory.specials, std::vector<std::string>{"pipe"});
  EXPECT_EQ(skipped_entries_diagnostic(snapshot->inventory),
            "workspace copy skipped 1 symbolic link and 1 special file");
  EXPECT_TRUE(context.fingerprint.has_value());
  // One full copy for each job: the kept files hold 49 bytes, so two jobs get 98.
  EXPECT_EQ(snapshot->aggregate_allowance, 2 * snapshot->inventory.total_bytes);

  auto w0 = create_worker_workspace(*snapshot, request_for(*snapshot, 0));
  auto w1 = create_worker_workspace(*snapshot, request_for(*snapshot, 1));
  ASSERT_TRUE(w0.has_value());
  ASSERT_TRUE(w1.has_value());
  for (const auto* w : {&*w0, &*w1}) {
    expect_copy_of(p.project.path(), w->capability().root_path, snapshot->inventory);
    // The link's target is present in the copy, so a link that had been copied would resolve and
    // make this check fail.
    EXPECT_FALSE(fs::exists(fs::path(w->capability().root_path) / "link.py"));
  }
  // The allowance is used exactly; a third copy could not fit.
  EXPECT_EQ(snapshot->allowance->used.load(), snapshot->aggregate_allowance);
  // The path is saved first because the next statement replaces the record that holds it.
  const std::string w0_dir = w0->directory->directory;
  *w0 = WorkerWorkspace();
  EXPECT_FALSE(fs::exists(w0_dir));
  // Dropping one of the two workers gives back its 49 bytes, leaving 49 of the 98 in use.
  EXPECT_EQ(snapshot->allowance->used.load(), snapshot->inventory.total_bytes);
}

// Names that are not valid UTF-8 are listed apart and counted in the diagnostic, while the
// snapshot still succeeds with the usual six files.
TEST(SharedSnapshot, NamesThatAreNotUtf8StayOutOfTheCopyWithoutRefusingIt) {
  Project p;
  // In UTF-8 the byte 0xE9 opens a three-byte sequence, and neither a dot nor the end of the name
  // can continue it.
  const std::string bad = "caf\xe9";
  p.project.write("pkg/" + bad + ".dat", "bytes");
  p.project.write(bad + "/inside.py", "x = 2\n");
  PreflightContext context;
  context.config = p.config();
  auto snapshot = p.snapshot(1, context);
  ASSERT_TRUE(snapshot.has_value());
  // The folder is listed once and its inside.py not at all: the walk does not report what lies
  // below a folder it cannot name. That gives the two entries in the message below.
  EXPECT_EQ(snapshot->inventory.unnamed, (std::vector<std::string>{bad, "pkg/" + bad + ".dat"}));
  EXPECT_EQ(file_paths(snapshot->inventory), (std::vector<std::string>{".coveragerc", ".gitignore", "data/frozen.txt",
                                                                       "pkg/__init__.py", "pkg/mod.py", "run.sh"}));
  EXPECT_EQ(skipped_entries_diagnostic(snapshot->inventory),
            "workspace copy skipped 1 symbolic link, 1 special file and 2 entries whose names are not UTF-8");
  auto worker = create_worker_workspace(*snapshot, request_for(*snapshot, 0));
  ASSERT_TRUE(worker.has_value());
  // Looks at the name itself without following links, so a dangling link left under it would be
  // noticed too.
  EXPECT_FALSE(fs::exists(fs::symlink_status(fs::path(worker->capability().root_path) / bad)));
}

// Goes through the refusals in turn: no jobs, a disk limit that is too small, and a target outside
// the manifest. The count at the end covers all of them.
TEST(SharedSnapshot, RefusesBeforeCopyingAndLeavesNothingOnFailure) {
  Project p;
  PreflightContext context;
  context.config = p.config();
  EXPECT_TRUE(std::holds_alternative<WorkspaceError>(p.snapshot(0, context).error()));

  // Summed from the files on disk and not taken from an inventory, so the limit is checked against
  // an independent figure.
  std::uint64_t total = 0;  // the kept files
  for (const char* kept : {".coveragerc", ".gitignore", "data/frozen.txt", "pkg/__init__.py", "pkg/mod.py", "run.sh"}) {
    total += fs::file_size(p.project.path() / kept);
  }
  // Three workers and the snapshot make four copies, 4 * 49 = 196 bytes. A limit of exactly 196 is
  // refused and 197 is accepted, so the need must stay strictly below the limit.
  auto exact = p.snapshot(3, context, {}, total * 4);
  ASSERT_FALSE(exact.has_value());
  EXPECT_EQ(std::get<WorkspaceError>(exact.error()),
            (WorkspaceError{WorkspaceError::OwnedWorkspaceLimit{total * 4, total * 4}}));
  // The accepted snapshot is a temporary that is destroyed at the end of this statement, which is
  // why the final count can still be zero.
  EXPECT_TRUE(p.snapshot(3, context, {}, total * 4 + 1).has_value());

  // The .gitignore keeps debug.log out of the copy, so a target naming it has no manifest entry to
  // fingerprint. This failure arrives as an EffectFailed, not as a WorkspaceError.
  context.targets = {{"debug.log", {}, {}}};
  auto missing = p.snapshot(1, context);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(std::get<core::EffectFailed>(missing.error()).failure,
            (core::RunError{core::RunError::Other{"fingerprint.source.manifest_missing",
                                                  "fingerprint source is not in the workspace manifest: debug.log"}}));
  EXPECT_EQ(p.leftovers(), 0U);
}

// Every write fails as on a full disk.
class FullDisk final : public platform::Sys {
 public:
  // Follows the contract of pwrite, -1 with the reason in errno, so the caller turns it into a
  // message as it would a real failure.
  long pwrite(int, const void*, std::size_t, off_t) override {
    errno = ENOSPC;
    return -1;
  }
};

TEST(SharedSnapshot, ADiskFullWhileCopyingNamesTheFileAndLeavesNothing) {
  Project p;
  PreflightContext context;
  context.config = p.config();
  FullDisk full;
  auto result = create_shared_snapshot(p.project.path().string(), core::EffectId{1}, 1, {}, p.parent.path().string(),
                                       std::nullopt, context, full);
  ASSERT_FALSE(result.has_value());
  const auto* io = std::get_if<WorkspaceError::Io>(&std::get<WorkspaceError>(result.error()).value);
  ASSERT_NE(io, nullptr);
  EXPECT_EQ(io->operation, "write shared snapshot");
  EXPECT_EQ(io->message, "No space left on device (os error 28)");
  // The empty pkg/__init__.py is absent because it has no bytes to write and so cannot be the file
  // that fails. Any of the others is accepted, so the test does not depend on the order of
  // copying.
  const std::vector<std::string> files = {".coveragerc", ".gitignore", "data/frozen.txt", "pkg/mod.py", "run.sh"};
  EXPECT_NE(std::find(files.begin(), files.end(), io->path), files.end()) << io->path;
  EXPECT_EQ(p.leftovers(), 0U);
}

// Sets the rules against each other: an include brings back what .gitignore shut out, an exclude
// wins over an include, and artifact paths stay out although no ignore rule names them.
TEST(SharedSnapshot, AppliesIncludesExcludesAndArtifacts) {
  Project p;
  p.project.write("out/report.json", "{}");
  p.project.write("state.db", "db");
  PreflightContext context;
  context.config = p.config();
  CopyPolicy policy;
  // debug.log is in both lists on purpose, to show which one wins.
  policy.includes = {"build/**", "debug.log"};
  policy.excludes = {"debug.log"};
  policy.artifact_paths = {{ArtifactPath::Kind::Directory, "out"}, {ArtifactPath::Kind::File, "state.db"}};
  auto snapshot = p.snapshot(1, context, policy);
  ASSERT_TRUE(snapshot.has_value());
  const auto paths = file_paths(snapshot->inventory);
  EXPECT_NE(std::find(paths.begin(), paths.end(), "build/out.o"), paths.end());
  for (const char* left_out : {"debug.log", "out/report.json", "state.db"}) {
    EXPECT_EQ(std::find(paths.begin(), paths.end(), left_out), paths.end()) << left_out;
  }
  CopyPolicy bad;
  // A path that climbs out of the project is refused as invalid, even though it was only meant to
  // leave something out.
  bad.artifact_paths = {{ArtifactPath::Kind::File, "../x"}};
  EXPECT_EQ(std::get<WorkspaceError>(p.snapshot(1, context, bad).error()), invalid_path("../x"));
}

// In a run the copies are children of the execution root: the root's
// release waits while any copy lives, and succeeds once the last is gone.
TEST(WorkerCopies, InARunRootTheCopiesAreChildrenThatHoldTheRootUntilRemoved) {
  Project p;
  auto managed = bootstrap_managed_root(p.parent.path().string());
  ASSERT_TRUE(managed);
  auto created = create_run_root(*managed, WorkspaceOwner::public_execution);
  ASSERT_TRUE(created);
  // Shared ownership lets the test keep using the root while the copies are registered as its
  // children.
  auto root = std::make_shared<ManagedRunRoot>(std::move(*created));
  PreflightContext context;
  context.config = p.config();
  auto snapshot = create_shared_snapshot(p.project.path().string(), core::EffectId{1}, 1, {}, WorkspaceParent(root),
                                         std::nullopt, context);
  ASSERT_TRUE(snapshot.has_value());
  auto worker = create_worker_workspace(*snapshot, request_for(*snapshot, 0));
  ASSERT_TRUE(worker.has_value());

  const fs::path snapshot_dir = snapshot->snapshot_root->directory;
  const fs::path worker_dir = worker->directory->directory;
  // Inside a run root the copies lie directly below it, with names starting with snapshot- and
  // worker-.
  EXPECT_EQ(snapshot_dir.parent_path(), fs::path(root->path));
  EXPECT_EQ(worker_dir.parent_path(), fs::path(root->path));
  EXPECT_TRUE(snapshot_dir.filename().string().starts_with("snapshot-")) << snapshot_dir;
  EXPECT_TRUE(worker_dir.filename().string().starts_with("worker-")) << worker_dir;
  expect_copy_of(p.project.path(), worker_dir / "workspace", snapshot->inventory);

  // Both the snapshot and the worker are still alive here, so the release is put off and must not
  // touch their folders.
  auto early = release_run_root(*root, std::chrono::seconds(60));
  EXPECT_EQ(early.status, core::DiskCleanupStatus::deferred);
  EXPECT_TRUE(fs::exists(worker_dir));

  auto removed = remove_worker_workspace(*worker);
  ASSERT_TRUE(removed.has_value());
  // The error chosen does not matter. Assigning it destroys the record held in the expected value,
  // and for the snapshot that is what removes its folder.
  worker = std::unexpected(WorkspaceError{WorkspaceError::ZeroWorkers{}});
  snapshot = std::unexpected(SnapshotFailure(WorkspaceError{WorkspaceError::ZeroWorkers{}}));
  EXPECT_FALSE(fs::exists(worker_dir));
  EXPECT_FALSE(fs::exists(snapshot_dir));
  EXPECT_EQ(release_run_root(*root, std::chrono::seconds(60)).status, core::DiskCleanupStatus::clean);
  EXPECT_FALSE(fs::exists(root->path));
}

// Sets or clears the immutable flag of the file at `path`; false when this
// process may not (it needs CAP_LINUX_IMMUTABLE and a file system that has
// the flag).
bool set_immutable(const fs::path& path, bool on) {
  // O_NOFOLLOW makes the open fail on a symbolic link, so the flag is not set on some other file
  // that a link leads to.
  const platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  int flags = 0;
  if (!fd.valid() || ::ioctl(fd.get(), FS_IOC_GETFLAGS, &flags) != 0) {
    return false;
  }
  // Starts from the flags just read, so the file's other attributes are kept and only the
  // immutable bit changes.
  flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
  return ::ioctl(fd.get(), FS_IOC_SETFLAGS, &flags) == 0;
}

// A copy the removal engine cannot take (a file nobody may unlink, as a
// test that ran `chattr +i` leaves it) is left to the run root's release
// and a later janitor: the copy no longer holds the root, the root carries
// its cleanup-ready marker, and the release names what remains.
TEST(WorkerCopies, ACopyThatCannotBeRemovedIsLeftToTheJanitorWithTheRootMarked) {
  Project p;
  auto managed = bootstrap_managed_root(p.parent.path().string());
  ASSERT_TRUE(managed);
  auto created = create_run_root(*managed, WorkspaceOwner::public_execution);
  ASSERT_TRUE(created);
  auto root = std::make_shared<ManagedRunRoot>(std::move(*created));
  PreflightContext context;
  context.config = p.config();
  auto snapshot = create_shared_snapshot(p.project.path().string(), core::EffectId{1}, 1, {}, WorkspaceParent(root),
                                         std::nullopt, context);
  ASSERT_TRUE(snapshot.has_value());
  auto worker = create_worker_workspace(*snapshot, request_for(*snapshot, 0));
  ASSERT_TRUE(worker.has_value());
  const fs::path workspace = worker->capability().root_path;
  const fs::path blocked = workspace / "blocked";
  // The stream is a temporary, closed at the end of this statement. The write has to be complete
  // before the flag is set, since an immutable file takes no more writes.
  std::ofstream(blocked) << "x";
  if (!set_immutable(blocked, true)) {
    GTEST_SKIP() << "this process cannot make a file immutable here";
  }
  // The two children are the snapshot and the worker copy.
  EXPECT_EQ(live_managed_children(*root), 2U);

  auto removed = remove_worker_workspace(*worker);
  ASSERT_FALSE(removed.has_value());
  EXPECT_NE(workspace_error_message(removed.error()).find("Operation not permitted"), std::string::npos)
      << workspace_error_message(removed.error());
  // The failed removal still takes the worker off the count, leaving only the snapshot. Otherwise
  // a copy that cannot be deleted would hold up the root's release for good.
  EXPECT_EQ(live_managed_children(*root), 1U);
  EXPECT_TRUE(fs::exists(fs::path(root->path) / ".zorbek-cleanup-ready.json"));

  // Dropping the records leaves the directory (its bytes stay counted).
  worker = std::unexpected(WorkspaceError{WorkspaceError::ZeroWorkers{}});
  snapshot = std::unexpected(SnapshotFailure(WorkspaceError{WorkspaceError::ZeroWorkers{}}));
  EXPECT_EQ(live_managed_children(*root), 0U);
  EXPECT_TRUE(fs::exists(workspace));
  // No child is alive any more, so the release is not deferred; it fails on the immutable file and
  // reports where the rest lies.
  auto refused = release_run_root(*root, std::chrono::seconds(60));
  EXPECT_NE(refused.status, core::DiskCleanupStatus::clean);
  ASSERT_TRUE(refused.remaining_root.has_value());
  EXPECT_TRUE(fs::exists(*refused.remaining_root));
  // The path is rebuilt from the root that the release reported instead of reusing the earlier
  // one, so it holds even if the root was moved. The flag must be cleared before the second
  // release, which could not unlink the file either.
  ASSERT_TRUE(set_immutable(
      fs::path(*refused.remaining_root) / workspace.parent_path().filename() / "workspace" / "blocked", false));
  auto finished = release_run_root(*root, std::chrono::seconds(60));
  EXPECT_EQ(finished.status, core::DiskCleanupStatus::clean) << (finished.details.empty() ? "" : finished.details[0]);
}

// Swaps the worker copy's "pkg" folder the first time the copy opens the
// snapshot's "mod.py": the folder moves to "pkg-moved" and a link to it, or
// another folder, takes its name, as a process of the same user could.
class FolderSwapper final : public platform::Sys {
 public:
  enum class Put : std::uint8_t { Link, Folder };
  FolderSwapper(fs::path parent, Put put) : parent_(std::move(parent)), put_(put) {}
  // Off while the snapshot is made, because that step opens mod.py through the same layer and
  // would otherwise trigger the swap too early.
  bool armed = false;
  // Limits the swap to one, and lets the test confirm that it took place.
  bool swapped = false;

  // The swap is made before the real open, at a moment when the worker's pkg folder already exists
  // and its file is about to be filled. Afterwards the call goes on unchanged, so the copy meets
  // no error from the system and has to notice the replacement by itself.
  int openat(int dir, const char* name, int flags, mode_t mode) override {
    if (armed && !swapped && std::string_view(name) == "mod.py") {
      swapped = true;
      for (const auto& copy : fs::directory_iterator(parent_)) {
        const fs::path pkg = copy.path() / "workspace" / "pkg";
        // The prefix restricts the swap to worker copies, leaving the snapshot's folder under the
        // same parent alone.
        if (copy.path().filename().string().starts_with("zorbek-worker-") && fs::is_directory(pkg)) {
          fs::rename(pkg, copy.path() / "workspace" / "pkg-moved");
          if (put_ == Put::Link) {
            // The relative target is resolved beside the link, so names below pkg still reach the
            // moved folder. A check that merely opened the files by path would find nothing wrong.
            fs::create_directory_symlink("pkg-moved", pkg);
          } else {
            fs::create_directory(pkg);
          }
        }
      }
    }
    return platform::real_sys().openat(dir, name, flags, mode);
  }

 private:
  fs::path parent_;
  Put put_;
};

// A copy keeps each folder open while it fills it: a folder moved away and
// replaced meanwhile (by a link or another folder) must not leave a copy
// whose names lead elsewhere. The copy is refused and nothing is left.
TEST(WorkerCopies, AFolderSwappedWhileTheCopyIsMadeIsRefused) {
  for (const auto put : {FolderSwapper::Put::Link, FolderSwapper::Put::Folder}) {
    SCOPED_TRACE(put == FolderSwapper::Put::Link ? "link" : "folder");
    Project p;
    PreflightContext context;
    context.config = p.config();
    FolderSwapper swapper(p.parent.path(), put);
    // The snapshot keeps this system-call layer and its workers use it too, which is how the
    // swapper sees the calls made below without being passed again. It therefore has to outlive
    // the snapshot.
    auto snapshot = create_shared_snapshot(p.project.path().string(), core::EffectId{1}, 1, {},
                                           p.parent.path().string(), std::nullopt, context, swapper);
    ASSERT_TRUE(snapshot.has_value());
    swapper.armed = true;
    auto worker = create_worker_workspace(*snapshot, request_for(*snapshot, 0));
    // Checked first, because a refusal would prove nothing about the swap if the swap had not
    // happened.
    ASSERT_TRUE(swapper.swapped);
    ASSERT_FALSE(worker.has_value());
    EXPECT_EQ(
        worker.error(),
        (WorkspaceError{WorkspaceError::WorkspaceRestore{"pkg", "worker directory was replaced while it was copied"}}))
        << workspace_error_message(worker.error());
    // The records are dropped before counting, since the live snapshot still has a folder under
    // the parent.
    worker = std::unexpected(WorkspaceError{WorkspaceError::ZeroWorkers{}});
    snapshot = std::unexpected(SnapshotFailure(WorkspaceError{WorkspaceError::ZeroWorkers{}}));
    EXPECT_EQ(p.leftovers(), 0U);
  }
}

// Each request differs from a valid one in a single point, so the error returned can be traced to
// that point. The second half covers creation that takes over an existing worker or checks import
// roots.
TEST(WorkerCopies, RequestsAreCheckedAgainstTheSnapshotAndTheBinding) {
  Project p;
  PreflightContext context;
  context.config = p.config();
  auto snapshot = p.snapshot(2, context);
  ASSERT_TRUE(snapshot.has_value());
  // With two jobs the valid numbers are 0 and 1, so 2 is the first one out of range.
  auto out_of_range = create_worker_workspace(*snapshot, request_for(*snapshot, 2));
  EXPECT_EQ(out_of_range.error(), (WorkspaceError{WorkspaceError::WorkerOutOfRange{2, 2}}));
  auto short_allowance = request_for(*snapshot, 0);
  // One byte less than the snapshot's figure is enough: the allowance must match exactly, not
  // merely fit.
  --short_allowance.allowance;
  EXPECT_TRUE(std::holds_alternative<WorkspaceError::AllowanceMismatch>(
      create_worker_workspace(*snapshot, short_allowance).error().value));
  auto first = create_worker_workspace(*snapshot, request_for(*snapshot, 0));
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(create_worker_workspace(*snapshot, request_for(*snapshot, 0)).error(),
            (WorkspaceError{WorkspaceError::WorkerAlreadyExists{0}}));
  // The first worker bound the snapshot to reservation 5, so a request under 6 is refused even
  // though worker number 1 is still free.
  auto other_grant = request_for(*snapshot, 1);
  other_grant.reservation = core::ReservationId{6};
  EXPECT_TRUE(std::holds_alternative<WorkspaceError::ReservationMismatch>(
      create_worker_workspace(*snapshot, other_grant).error().value));

  // Handing over the old worker lets number 0 be made again, where the plain request above was
  // told that it already exists.
  auto recreated = create_worker_workspace_effect(*snapshot, request_for(*snapshot, 0), {"pkg"}, std::move(*first));
  ASSERT_TRUE(recreated.has_value());
  // The .gitignore keeps build out of the snapshot, so this import root is missing from the
  // finished copy. The error carries the worker along, which leaves the caller holding a copy that
  // it still has to remove.
  auto missing_import = create_worker_workspace_effect(*snapshot, request_for(*snapshot, 1), {"build"}, std::nullopt);
  ASSERT_FALSE(missing_import.has_value());
  EXPECT_EQ(missing_import.error().error, (WorkspaceError{WorkspaceError::ImportRootUnavailable{"build"}}));
  EXPECT_TRUE(missing_import.error().worker.has_value());
}

// Builds a candidate that passes validation for the given source. The span counts bytes: in "x =
// 1\n", start 4 and length 1 select the "1". The tests spoil single fields of the result to
// provoke a particular refusal.
core::MutationCandidate candidate_for(std::string_view source, std::uint64_t start, std::uint64_t length,
                                      std::string replacement, std::uint32_t column) {
  core::MutationCandidate c;
  c.path = "pkg/mod.py";
  c.span = {start, length};
  c.original = std::string(source.substr(start, length));
  c.replacement = std::move(replacement);
  c.operator_name = "number_replace";
  c.line = 1;
  c.column = column;
  // The hash covers the whole source and not just the span, so a change anywhere in the file makes
  // the candidate stale.
  c.file_hash = util::blake3_hex(source);
  auto prepared = core::prepare_candidate_source(source);
  EXPECT_TRUE(prepared.has_value());
  auto id = core::validate_candidate(*prepared, core::candidate_descriptor_of(c));
  EXPECT_TRUE(id.has_value());
  // The identifier is derived from the other fields, so it has to be set last. If validation fails
  // it stays empty and the expectation above reports why; a fatal assertion cannot be used in a
  // function that returns a value.
  c.id = id ? *id : "";
  return c;
}

TEST(WorkerCopies, ApplyThenResetRestoresTheSnapshot) {
  Project p;
  PreflightContext context;
  context.config = p.config();
  auto snapshot = p.snapshot(1, context);
  ASSERT_TRUE(snapshot.has_value());
  auto worker = create_worker_workspace(*snapshot, request_for(*snapshot, 0));
  ASSERT_TRUE(worker.has_value());
  const fs::path root = worker->capability().root_path;
  const auto& manifest = snapshot->inventory.files;

  // A span ending at the end of the file, replaced by a longer text.
  const auto at_end = candidate_for("x = 1\n", 4, 2, "100\n", 4);
  // The span covers "1\n", the last two of the six bytes, so the newline has to come from the
  // replacement.
  ASSERT_TRUE(apply_mutation_to_worker(worker->capability(), manifest, at_end).has_value());
  EXPECT_EQ(read_file(root / "pkg/mod.py"), "x = 100\n");
  ASSERT_TRUE(reset_worker_workspace(*worker).has_value());
  EXPECT_EQ(read_file(root / "pkg/mod.py"), "x = 1\n");

  // What a test may do to its worker; the reset undoes all of it.
  testing::TempDir outside;
  outside.write("kept", "outside");
  // The frozen file is made writable and then overwritten, so the reset has to restore both its
  // bytes and its mode 0444.
  fs::permissions(root / "data/frozen.txt", fs::perms(0644));
  std::ofstream(root / "data/frozen.txt") << "thawed";
  fs::remove(root / "run.sh");
  fs::remove(root / "empty");
  fs::remove(root / "pkg/__init__.py");
  // A directory now stands where the manifest has a file, and it is not empty, so the reset has to
  // clear the tree before it can write the file.
  fs::create_directories(root / "pkg/__init__.py/inner");
  std::ofstream(root / "new.txt") << "new";
  fs::create_directories(root / "tree/a/b");
  std::ofstream(root / "tree/a/b/c") << "c";
  fs::create_directories(root / "pkg/__pycache__");
  // The link leads out of the copy. The reset must delete the link itself and leave its target
  // alone.
  fs::create_symlink(outside.path() / "kept", root / "pkg/escape");
  fs::remove(root / ".coveragerc");
  // This name now shares an inode with the outside file. Restoring it by writing in place would
  // overwrite that file, so the reset has to put a new file there.
  fs::create_hard_link(outside.path() / "kept", root / ".coveragerc");
  std::ofstream(root / std::string("bad\xff"
                                   "name"))
      << "x";
  ASSERT_TRUE(reset_worker_workspace(*worker).has_value());
  // This also checks the link count, so it fails if .coveragerc is still the hard link made above.
  expect_copy_of(p.project.path(), root, snapshot->inventory);
  for (const char* gone : {"new.txt", "tree", "pkg/__pycache__", "pkg/escape"}) {
    EXPECT_FALSE(fs::exists(fs::symlink_status(root / gone))) << gone;
  }
  EXPECT_EQ(read_file(outside.path() / "kept"), "outside");
  // The odd name is searched for byte by byte in a listing of the root, since the manifest cannot
  // mention it. The byte 0xFF occurs in no valid UTF-8 name.
  std::size_t top = 0;
  for (const auto& entry : fs::directory_iterator(root)) {
    top += entry.path().filename().string().find('\xff') != std::string::npos ? 1U : 0U;
  }
  EXPECT_EQ(top, 0U);
}

// Compares the figures kept while the copy is changed with those of a fresh walk over the disk.
// Each successful mutation and each reset must report exactly once, and what it reports must agree
// with the walk.
TEST(WorkerCopies, TheMutationAndTheResetSettleTheCopyAtWhatAMeasurementFinds) {
  Project p;
  PreflightContext context;
  context.config = p.config();
  auto snapshot = p.snapshot(1, context);
  ASSERT_TRUE(snapshot.has_value());
  auto footprints = std::make_shared<CopyFootprints>();
  std::vector<std::pair<CopyRootId, CopyFootprint>> settled;
  footprints->listen_settles(
      [&settled](CopyRootId root, const CopyFootprint& held) { settled.emplace_back(root, held); });
  // Set before the worker is created, so that the copy is tracked from its start.
  snapshot->footprints = footprints;
  auto worker = create_worker_workspace(*snapshot, request_for(*snapshot, 0));
  ASSERT_TRUE(worker.has_value());
  const fs::path root = worker->capability().root_path;
  std::vector<ScanRoot> roots;
  roots.push_back(ScanRoot{p.parent.path().string(),
                           platform::UniqueFd(::open(p.parent.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC))});
  // The figure, but which of the deepest folders it names: the walk names
  // the first it meets.
  auto measured = [&] {
    // Passing the worker's root id asks the walk for figures of that copy apart from the total,
    // which also covers the snapshot beside it.
    const auto walked = measure_owned_workspace(roots, &std::chrono::steady_clock::now, {worker->root_id});
    EXPECT_TRUE(walked.has_value());
    return walked ? walked->copies.at(worker->root_id).held : CopyFootprint{};
  };
  auto same = [&](const CopyFootprint& held, const CopyFootprint& walked) {
    EXPECT_EQ(held.entries, walked.entries);
    EXPECT_EQ(held.bytes, walked.bytes);
    EXPECT_EQ(held.deepest, walked.deepest);
    // Several folders may be equally deep, so the path is only required to name an existing folder
    // inside the copy.
    EXPECT_TRUE(fs::is_directory(root / held.deepest_path)) << held.deepest_path;
  };
  // A longer text, a shorter one, one of the same length.
  for (const auto& candidate : {candidate_for("x = 1\n", 4, 1, "1000", 4), candidate_for("x = 1\n", 0, 6, "", 0),
                                candidate_for("x = 1\n", 4, 1, "2", 4)}) {
    // Forgets what the creation or the previous round reported, so the sizes 1 and 2 below count
    // this round alone.
    settled.clear();
    ASSERT_TRUE(apply_mutation_to_copy(*worker, candidate).has_value());
    ASSERT_EQ(settled.size(), 1u);
    EXPECT_EQ(settled[0].first, worker->root_id);
    same(settled[0].second, measured());
    // Adds an entry and some bytes that no mutation accounts for; the reset has to remove them and
    // report the snapshot's own footprint again.
    std::ofstream(root / "pkg/left.log") << "what the test left";
    ASSERT_TRUE(reset_worker_workspace(*worker).has_value());
    ASSERT_EQ(settled.size(), 2u);
    same(settled[1].second, measured());
    EXPECT_EQ(settled[1].second, snapshot->tree->footprint);
  }
  // A mutation that is not written settles nothing.
  settled.clear();
  // The file no longer matches the candidate's hash, so the mutation is refused before anything is
  // written and no report may follow.
  std::ofstream(root / "pkg/mod.py") << "x = 9\n";
  EXPECT_FALSE(apply_mutation_to_copy(*worker, candidate_for("x = 1\n", 4, 1, "2", 4)).has_value());
  EXPECT_TRUE(settled.empty());
}

// Every refused candidate has to leave the file as it was, so the contents are read again after
// each case.
TEST(WorkerCopies, ApplyRefusesTargetsThatAreNotThePlannedFile) {
  Project p;
  PreflightContext context;
  context.config = p.config();
  auto snapshot = p.snapshot(1, context);
  ASSERT_TRUE(snapshot.has_value());
  auto worker = create_worker_workspace(*snapshot, request_for(*snapshot, 0));
  ASSERT_TRUE(worker.has_value());
  const fs::path root = worker->capability().root_path;
  const auto& manifest = snapshot->inventory.files;
  const auto good = candidate_for("x = 1\n", 4, 1, "2", 4);
  const std::string path = "pkg/mod.py";

  auto upper = good;
  for (char& c : upper.file_hash) {
    // The cast to unsigned char is needed because toupper is undefined for negative values other
    // than EOF, and char may be signed.
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  auto past_end = good;
  // Start 4 plus length 3 ends at 7, one past the six bytes of the file.
  past_end.span.length = 3;
  auto other_id = good;
  // Replaces one character with a different one whatever it was, so the identifier is sure to be
  // wrong while its length stays valid.
  other_id.id[5] = other_id.id[5] == 'a' ? 'b' : 'a';
  auto unknown = good;
  unknown.path = "pkg/other.py";
  struct Case {
    const char* name;
    const core::MutationCandidate* candidate;
    WorkspaceError expected;
  };
  const Case cases[] = {
      {"uppercase hash", &upper, WorkspaceError{WorkspaceError::MutationHashMismatch{path}}},
      {"span past the end", &past_end, WorkspaceError{WorkspaceError::MutationSpanInvalid{path}}},
      {"another identifier", &other_id, WorkspaceError{WorkspaceError::MutationSpanInvalid{path}}},
      {"not in the manifest", &unknown, WorkspaceError{WorkspaceError::MutationTargetMissing{"pkg/other.py"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = apply_mutation_to_worker(worker->capability(), manifest, *c.candidate);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.expected);
    EXPECT_EQ(read_file(root / path), "x = 1\n");
  }
  std::ofstream(root / path) << "x = 9\n";
  // The candidate itself is good, but the file on disk has changed. The hash is therefore compared
  // with the bytes present now, and the foreign content is left in place.
  EXPECT_EQ(apply_mutation_to_worker(worker->capability(), manifest, good).error(),
            (WorkspaceError{WorkspaceError::MutationHashMismatch{path}}));
  EXPECT_EQ(read_file(root / path), "x = 9\n");
  // A read-only target is written all the same.
  ASSERT_TRUE(reset_worker_workspace(*worker).has_value());
  fs::permissions(root / path, fs::perms(0444));
  // This reset meets a read-only target whose bytes are right and whose mode is not. The mode is
  // then taken away again, so that the mutation below meets a read-only file too.
  ASSERT_TRUE(reset_worker_workspace(*worker).has_value());
  fs::permissions(root / path, fs::perms(0444));
  EXPECT_TRUE(apply_mutation_to_worker(worker->capability(), manifest, good).has_value());
  EXPECT_EQ(read_file(root / path), "x = 2\n");
}

TEST(WorkerCopies, RemovalHappensOnceAndToleratesWhatOthersDid) {
  Project p;
  PreflightContext context;
  context.config = p.config();
  context.targets = {{"pkg/mod.py", {}, {}}};
  auto snapshot = p.snapshot(2, context);
  ASSERT_TRUE(snapshot.has_value());
  auto w0 = create_worker_workspace(*snapshot, request_for(*snapshot, 0));
  auto w1 = create_worker_workspace(*snapshot, request_for(*snapshot, 1));
  ASSERT_TRUE(w0 && w1);
  const fs::path d0 = w0->directory->directory;
  const fs::path d1 = w1->directory->directory;
  // A read-only worker root and a read-only folder inside it still go.
  const fs::path root0 = w0->capability().root_path;
  // Without write permission on a folder an ordinary user cannot unlink its entries, so the
  // removal has to restore access at both levels before it can empty them.
  fs::permissions(root0 / "pkg", fs::perms::owner_read | fs::perms::owner_exec);
  fs::permissions(root0, fs::perms::owner_read | fs::perms::owner_exec);
  ASSERT_TRUE(remove_worker_workspace(*w0));
  EXPECT_FALSE(fs::exists(d0));
  EXPECT_TRUE(w0->removed);
  // The first removal marked the record, so a second call succeeds although the folder is gone.
  ASSERT_TRUE(remove_worker_workspace(*w0));
  // Removed by someone else: still a success.
  fs::remove_all(d1);
  ASSERT_TRUE(remove_worker_workspace(*w1));
  *w0 = WorkerWorkspace();
  *w1 = WorkerWorkspace();
  // Both shares are back once the records are dropped. The snapshot's own bytes are not counted
  // here, or the figure could not reach zero while it lives.
  EXPECT_EQ(snapshot->allowance->used.load(), 0u);
  // The numbers are free again.
  EXPECT_TRUE(create_worker_workspace(*snapshot, request_for(*snapshot, 0)));
}

}  // namespace
}  // namespace zorbek::cli::workspace
