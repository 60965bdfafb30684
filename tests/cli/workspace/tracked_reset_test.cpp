// Resets of copies with a change tracker: whatever a test does to its
// copy, the reset leaves it as the project is (modes and litter included)
// and counts what the test left exactly, whether the tracker can tell what
// changed, cannot, or is not there; and the tracker still sees every later
// change, through any name.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "cli/workspace/disk_measure.hpp"
#include "cli/workspace/worker_copy.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace zorbek::cli::workspace {
namespace {

using zorbek::testing::read_file;

namespace fs = std::filesystem;

// The flags a test may set with chattr and the `user.*` attributes of the
// entry at `path`, as text.
std::string marks_of(const fs::path& path) {
  std::string marks;
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) {
    int flags = 0;
    if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
      marks += " flags " + std::to_string(flags & (FS_NODUMP_FL | FS_NOATIME_FL | FS_SYNC_FL));
    }
    ::close(fd);
  }
  char names[4096];
  const ssize_t size = ::llistxattr(path.c_str(), names, sizeof names);
  std::set<std::string> listed;  // in the order of their names, not of their making
  for (ssize_t at = 0; at < size;) {
    const std::string name(names + at);
    if (name.starts_with("user.") || name.starts_with("system.posix_acl_")) {
      listed.insert(name);
    }
    at += static_cast<ssize_t>(name.size()) + 1;
  }
  for (const std::string& name : listed) {
    char value[512];
    const ssize_t length = ::lgetxattr(path.c_str(), name.c_str(), value, sizeof value);
    marks += " " + name + "=" + std::string(value, length > 0 ? static_cast<std::size_t>(length) : 0);
  }
  return marks;
}

// A POSIX ACL as the kernel stores it: the owner, one more user, the
// group, the mask and everyone else; `user_perm` is the extra user's.
std::string posix_acl(std::uint16_t user_perm) {
  struct Entry {
    std::uint16_t tag;
    std::uint16_t perm;
    std::uint32_t id;
  };
  const Entry entries[] = {{0x01, 6, 0xffffffff},
                           {0x02, user_perm, 4242},
                           {0x04, 4, 0xffffffff},
                           {0x10, 6, 0xffffffff},
                           {0x20, 4, 0xffffffff}};
  std::string bytes(4, '\0');
  const std::uint32_t version = 2;
  std::memcpy(bytes.data(), &version, 4);
  for (const Entry& entry : entries) {
    bytes.append(reinterpret_cast<const char*>(&entry), sizeof entry);
  }
  return bytes;
}

void set_acl(const fs::path& path, const char* name, std::uint16_t user_perm) {
  const std::string acl = posix_acl(user_perm);
  ASSERT_EQ(::setxattr(path.c_str(), name, acl.data(), acl.size(), 0), 0) << path << " " << std::strerror(errno);
}

// Every entry under `root` with its kind, mode and content.
std::map<std::string, std::string> entries_of(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    struct stat status {};
    EXPECT_EQ(::lstat(it->path().c_str(), &status), 0);
    const std::string relative = fs::relative(it->path(), root).string();
    std::string& entry = out[relative];
    entry = std::to_string(status.st_mode & 07777) + " ";
    if (S_ISLNK(status.st_mode)) {
      entry += "-> " + fs::read_symlink(it->path()).string();
    } else if (S_ISDIR(status.st_mode)) {
      entry += "/";
    } else {
      entry += std::to_string(status.st_nlink) + " " + read_file(it->path());
    }
    if (!S_ISLNK(status.st_mode)) {
      entry += marks_of(it->path());
    }
  }
  return out;
}

// Sets `flags` on the entry at `path` besides those it has.
void add_flags(const fs::path& path, int flags) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(fd, 0) << path;
  int had = 0;
  ASSERT_EQ(::ioctl(fd, FS_IOC_GETFLAGS, &had), 0) << path;
  had |= flags;
  ASSERT_EQ(::ioctl(fd, FS_IOC_SETFLAGS, &had), 0) << path;
  ::close(fd);
}

// Records the names whose status is read through it.
class StatRecorder : public platform::Sys {
 public:
  int fstatat(int dir, const char* name, struct stat* out, int flags) override {
    seen.insert(name);
    return Sys::fstatat(dir, name, out, flags);
  }
  std::set<std::string> seen;
};

enum class Tracking : std::uint8_t { Tracked, Unknown, Absent };

// A project of two packages and a data file, one worker copy of it made
// with a tracker, and a place outside the copy.
struct TrackedFixture {
  testing::TempDir project;
  testing::TempDir parent;
  testing::TempDir outside;
  PreflightContext context;
  std::optional<SharedSnapshot> snapshot;
  std::optional<WorkerWorkspace> worker;
  std::vector<CopyReport> reports;
  // Descriptors a test left open (parked where no process holds them).
  mutable std::vector<platform::UniqueFd> held;
  mode_t root_mode = 0;

  // `inherited_acl`: the folder the run's roots are made in hands a
  // default ACL down to every entry made below it.
  explicit TrackedFixture(bool track = true, std::optional<std::size_t> budget = std::nullopt,
                          bool inherited_acl = false) {
    if (inherited_acl) {
      set_acl(parent.path(), "system.posix_acl_default", 5);
    }
    project.write("pkg/mod.py", "x = 1\n");
    project.write("pkg/other.py", "y = 2\n");
    project.write("pkg/sub/deep.py", "z = 3\n");
    project.write("data.txt", "0123456789");
    fs::permissions(project.path() / "data.txt", fs::perms(0640));
    context.config.root = project.path().string();
    context.config.selection.root = context.config.root;
    auto made = create_shared_snapshot(project.path().string(), core::EffectId{1}, 1, {}, parent.path().string(),
                                       std::nullopt, context);
    set_up_or_stop(made, "the shared snapshot");
    snapshot.emplace(std::move(*made));
    snapshot->track_changes = track;
    if (budget) {
      snapshot->watch_budget = std::make_shared<platform::WatchBudget>(*budget);
    }
    auto footprints = std::make_shared<CopyFootprints>();
    footprints->listen([this](const CopyReport& report) { reports.push_back(report); });
    snapshot->footprints = footprints;
    auto copy = create_worker_workspace(
        *snapshot, {snapshot->preflight, core::ReservationId{1}, snapshot->aggregate_allowance, 0});
    set_up_or_stop(copy, "the worker copy");
    worker.emplace(std::move(*copy));
    EXPECT_EQ(worker->watch != nullptr, track && !budget);
    struct stat root_status {};
    EXPECT_EQ(::stat(root().c_str(), &root_status), 0);
    root_mode = root_status.st_mode & 07777;
  }

  // A copy that could not be made (a full disk, say) ends the test as a
  // failure; the fixture cannot go on without it.
  template <typename Made>
  static void set_up_or_stop(const Made& made, const char* what) {
    if (!made) {
      throw std::runtime_error(std::string("fixture set-up failed: ") + what);
    }
  }

  [[nodiscard]] fs::path root() const { return worker->capability().root_path; }

  // The copy holds the project's entries, its root the mode it was made
  // with, and neither carries a mark the project does not.
  void check_as_project() const {
    EXPECT_EQ(entries_of(root()), entries_of(project.path()));
    struct stat now {};
    ASSERT_EQ(::stat(root().c_str(), &now), 0);
    EXPECT_EQ(now.st_mode & 07777, root_mode);
    EXPECT_EQ(marks_of(root()), marks_of(project.path()));
  }

  // The copy's footprint as a measurement finds it now.
  CopyFootprint measured() const {
    std::vector<ScanRoot> roots;
    roots.push_back(ScanRoot{parent.path().string(),
                             platform::UniqueFd(::open(parent.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC))});
    const auto measure = measure_owned_workspace(roots, &std::chrono::steady_clock::now, {worker->root_id});
    EXPECT_TRUE(measure.has_value());
    return measure && !measure->copies.empty() ? measure->copies.begin()->second.held : CopyFootprint{};
  }

  // Whether `reset_and_check` reads the copy back at once. Reading opens
  // every file, which the tracker reports to the next reset like a test's
  // opens: a check of what a quiet reset looks at reads the copy after it.
  enum class Readback : std::uint8_t { Now, Later };

  // Resets as `tracking` says and checks the copy is the project again and
  // the reset counted what the test left. `released`: as a test's init says
  // once nothing of the copy is open any more.
  void reset_and_check(Tracking tracking, Readback readback = Readback::Now, bool released = true) {
    if (tracking == Tracking::Absent) {
      worker->watch.reset();
    } else if (tracking == Tracking::Unknown) {
      // A directory's own status changed: the tracker cannot tell more.
      ASSERT_EQ(::chmod(root().c_str(), 0700), 0);
    }
    const CopyFootprint before = measured();
    const std::size_t reported = reports.size();
    auto reset = reset_worker_workspace(*worker, released);
    ASSERT_TRUE(reset.has_value()) << workspace_error_message(reset.error());
    if (readback == Readback::Now) {
      check_as_project();
    }
    ASSERT_EQ(reports.size(), reported + 1);
    EXPECT_EQ(reports.back().left, before);
    EXPECT_EQ(reports.back().reset, snapshot->tree->footprint);
    EXPECT_EQ(worker->watch != nullptr, tracking != Tracking::Absent);
  }
};

void write_at(const fs::path& path, const std::string& bytes, int flags = O_WRONLY) {
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
  ::close(fd);
}

void write_mapped(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  void* map = ::mmap(nullptr, 4, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  ASSERT_NE(map, MAP_FAILED);
  ::close(fd);
  std::memcpy(map, "q = ", 4);
  ::munmap(map, 4);
}

// A write to every file after a reset, through the copy's own names (a
// directory the reset made again must be watched again), or, for a copy
// without a tracker, through a name outside the copy made anew for each
// file. A tracked copy's test reaches its files through the copy's names
// alone: in its view the copy is a mount of its own, and a link out of it
// fails.
void write_every_file(const TrackedFixture& f, Tracking tracking) {
  int at = 0;
  for (const char* path : {"pkg/mod.py", "pkg/other.py", "pkg/sub/deep.py", "data.txt"}) {
    if (tracking != Tracking::Absent) {
      write_at(f.root() / path, "!");
      continue;
    }
    const fs::path link = f.outside.path() / ("link" + std::to_string(at++));
    fs::remove(link);
    fs::create_hard_link(f.root() / path, link);
    write_at(link, "!");
  }
}

// Links a file of the copy under `name` (which may be in a new folder) and
// writes through that name.
void write_through_link(const TrackedFixture& f, const char* path, const fs::path& name) {
  fs::create_directories((f.root() / name).parent_path());
  fs::create_hard_link(f.root() / path, f.root() / name);
  write_at(f.root() / name, "linked = 1\n");
}

struct ResetCase {
  const char* name;
  std::function<void(const TrackedFixture&)> act;
  // Reaches the copy through a name outside it, which only a copy without
  // a tracker promises to see.
  bool from_outside = false;
  // Leaves a file of the copy open, which no test's init releases.
  bool leaves_open = false;
};

const std::vector<ResetCase>& reset_cases() {
  static const std::vector<ResetCase> cases = {
      {"write in place", [](auto& f) { write_at(f.root() / "pkg/mod.py", "x = 9\n"); }},
      {"truncate", [](auto& f) { fs::resize_file(f.root() / "pkg/sub/deep.py", 2); }},
      {"grow", [](auto& f) { std::ofstream(f.root() / "data.txt", std::ios::app) << std::string(5000, 'g'); }},
      {"chmod", [](auto& f) { fs::permissions(f.root() / "pkg/other.py", fs::perms(0755)); }},
      {"same size, times put back",
       [](auto& f) {
         struct stat was {};
         ASSERT_EQ(::stat((f.root() / "data.txt").c_str(), &was), 0);
         write_at(f.root() / "data.txt", "9876543210");
         const timespec times[2] = {was.st_atim, was.st_mtim};
         ASSERT_EQ(::utimensat(AT_FDCWD, (f.root() / "data.txt").c_str(), times, 0), 0);
       }},
      {"times only",
       [](auto& f) {
         const timespec times[2] = {{1, 0}, {1, 0}};
         ASSERT_EQ(::utimensat(AT_FDCWD, (f.root() / "pkg/mod.py").c_str(), times, 0), 0);
       }},
      {"mapped write", [](auto& f) { write_mapped(f.root() / "pkg/other.py"); }},
      {"hard link from outside, then a write",
       [](auto& f) {
         fs::create_hard_link(f.root() / "pkg/mod.py", f.outside.path() / "held");
         write_at(f.outside.path() / "held", "held = 1\n");
       },
       true},
      {"hard link in a snapshot folder, written through and left",
       [](auto& f) { write_through_link(f, "data.txt", "pkg/sub/linked"); }},
      {"hard link in a new folder, written through and left",
       [](auto& f) { write_through_link(f, "pkg/other.py", "pkg/made/deeper/linked"); }},
      {"hard link in the copy, written through and removed",
       [](auto& f) {
         write_through_link(f, "pkg/mod.py", "pkg/linked");
         fs::remove(f.root() / "pkg/linked");
       }},
      {"hard link in a new folder, written through, and the folder removed",
       [](auto& f) {
         write_through_link(f, "pkg/sub/deep.py", "made/linked");
         fs::remove_all(f.root() / "made");
       }},
      {"litter files and directories",
       [](auto& f) {
         write_at(f.root() / "top.log", "log", O_WRONLY | O_CREAT);
         fs::create_directories(f.root() / "pkg/__pycache__/deeper/still");
         write_at(f.root() / "pkg/__pycache__/deeper/still/mod.pyc", "pyc", O_WRONLY | O_CREAT);
         fs::create_directories(f.root() / "pkg/sub/.cache");
       }},
      {"a file renamed away", [](auto& f) { fs::rename(f.root() / "pkg/mod.py", f.root() / "pkg/mod.bak"); }},
      {"a directory renamed away", [](auto& f) { fs::rename(f.root() / "pkg/sub", f.root() / "moved"); }},
      {"a file replaced by a link",
       [](auto& f) {
         fs::remove(f.root() / "pkg/other.py");
         fs::create_symlink("mod.py", f.root() / "pkg/other.py");
       }},
      {"a file replaced atomically with the same bytes",
       [](auto& f) {
         write_at(f.root() / "pkg/tmp", "y = 2\n", O_WRONLY | O_CREAT);
         fs::rename(f.root() / "pkg/tmp", f.root() / "pkg/other.py");
       }},
      {"files and a directory deleted",
       [](auto& f) {
         fs::remove(f.root() / "data.txt");
         fs::remove_all(f.root() / "pkg/sub");
       }},
      {"a directory made unreadable", [](auto& f) { fs::permissions(f.root() / "pkg", fs::perms(0)); }},
      {"the root made read-only", [](auto& f) { fs::permissions(f.root(), fs::perms(0500)); }},
      {"the root closed to its owner", [](auto& f) { fs::permissions(f.root(), fs::perms(0)); }},
      {"a mapped write whose descriptor stays open",
       [](auto& f) {
         platform::UniqueFd fd(::open((f.root() / "pkg/other.py").c_str(), O_RDWR | O_CLOEXEC));
         ASSERT_TRUE(fd.valid());
         void* map = ::mmap(nullptr, 4, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
         ASSERT_NE(map, MAP_FAILED);
         std::memcpy(map, "q = ", 4);
         ::munmap(map, 4);
         f.held.push_back(std::move(fd));
       },
       false, true},
      {"user attributes on a file, a directory and the root",
       [](auto& f) {
         for (const fs::path& path : {f.root() / "pkg/mod.py", f.root() / "pkg", f.root()}) {
           ASSERT_EQ(::setxattr(path.c_str(), "user.left", "1", 1, 0), 0) << path;
         }
       }},
      {"an attribute on a file then closed to writes",
       [](auto& f) {
         ASSERT_EQ(::setxattr((f.root() / "data.txt").c_str(), "user.left", "1", 1, 0), 0);
         fs::permissions(f.root() / "data.txt", fs::perms(0400));
       }},
      {"access ACLs on a file, a directory and the root",
       [](auto& f) {
         for (const fs::path& path : {f.root() / "pkg/mod.py", f.root() / "pkg/sub", f.root()}) {
           set_acl(path, "system.posix_acl_access", 6);
         }
       }},
      {"default ACLs on a directory and the root",
       [](auto& f) {
         set_acl(f.root() / "pkg", "system.posix_acl_default", 7);
         set_acl(f.root(), "system.posix_acl_default", 7);
       }},
      {"file flags on a file, a directory and the root",
       [](auto& f) {
         add_flags(f.root() / "pkg/sub/deep.py", FS_NODUMP_FL | FS_NOATIME_FL);
         add_flags(f.root() / "pkg/sub", FS_NODUMP_FL | FS_SYNC_FL);
         add_flags(f.root(), FS_NOATIME_FL);
       }},
  };
  return cases;
}

TEST(TrackedReset, EveryWayATestChangesACopyIsUndoneAndCountedWithOrWithoutTheTracker) {
  for (const Tracking tracking : {Tracking::Tracked, Tracking::Unknown, Tracking::Absent}) {
    for (const ResetCase& c : reset_cases()) {
      if (c.from_outside && tracking == Tracking::Tracked) {
        continue;
      }
      SCOPED_TRACE(std::string(c.name) + (tracking == Tracking::Tracked   ? " (tracked)"
                                          : tracking == Tracking::Unknown ? " (unknown)"
                                                                          : " (no tracker)"));
      TrackedFixture f;
      c.act(f);
      f.reset_and_check(tracking, TrackedFixture::Readback::Now, !c.leaves_open);
      // Whatever the reset replaced is watched again: every later change
      // is still found.
      write_every_file(f, tracking);
      f.reset_and_check(tracking == Tracking::Unknown ? Tracking::Tracked : tracking);
    }
  }
}

TEST(TrackedReset, AnACLTheCopyInheritedIsPutBackAsTheSnapshotHasIt) {
  for (const Tracking tracking : {Tracking::Tracked, Tracking::Unknown, Tracking::Absent}) {
    SCOPED_TRACE(static_cast<int>(tracking));
    TrackedFixture f(true, std::nullopt, true);
    const fs::path snapshot = f.snapshot->snapshot_root->root.root_path;
    const auto as_snapshot = entries_of(snapshot);
    // The copy as a whole pass leaves it (its directories in the
    // project's modes, the ACLs following them).
    ASSERT_EQ(::chmod(f.root().c_str(), 0700), 0);
    ASSERT_TRUE(reset_worker_workspace(*f.worker).has_value());
    const auto as_made = entries_of(f.root());
    ASSERT_NE(marks_of(f.root() / "pkg/mod.py").find("system.posix_acl_access"), std::string::npos);
    ASSERT_NE(marks_of(f.root() / "pkg").find("system.posix_acl_default"), std::string::npos);
    set_acl(f.root() / "pkg/mod.py", "system.posix_acl_access", 7);
    set_acl(f.root() / "pkg", "system.posix_acl_default", 7);
    ASSERT_EQ(::removexattr((f.root() / "pkg/sub").c_str(), "system.posix_acl_default"), 0);
    if (tracking == Tracking::Absent) {
      f.worker->watch.reset();
    } else if (tracking == Tracking::Unknown) {
      ASSERT_EQ(::chmod(f.root().c_str(), 0700), 0);
    }
    auto reset = reset_worker_workspace(*f.worker);
    ASSERT_TRUE(reset.has_value()) << workspace_error_message(reset.error());
    EXPECT_EQ(entries_of(f.root()), as_made);
    EXPECT_EQ(entries_of(snapshot), as_snapshot);
  }
}

// Writes `bytes` over the snapshot's file at `path`, the way a process
// that reaches the snapshot (a test of another run) would.
void poison_snapshot(const TrackedFixture& f, const char* path, const std::string& bytes) {
  const fs::path file = fs::path(f.snapshot->snapshot_root->root.root_path) / path;
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::add);
  write_at(file, bytes, O_WRONLY | O_TRUNC);
}

TEST(TrackedReset, ARestoreWritesOnlyTheProjectsBytesWhateverTheSnapshotHolds) {
  struct Case {
    const char* name;
    const char* test_writes;       // into the copy's pkg/mod.py
    bool project_changed = false;  // after the run copied it
  };
  const Case cases[] = {
      {"the test changes the file", "x = 9\n"},
      {"the test writes the snapshot's new bytes itself", "poisoned = 1\n"},
      {"the project changed too", "x = 9\n", true},
  };
  for (const Tracking tracking : {Tracking::Tracked, Tracking::Unknown, Tracking::Absent}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " " + std::to_string(static_cast<int>(tracking)));
      TrackedFixture f;
      poison_snapshot(f, "pkg/mod.py", "poisoned = 1\n");
      if (c.project_changed) {
        f.project.write("pkg/mod.py", "x = 2\n");
      }
      write_at(f.root() / "pkg/mod.py", c.test_writes, O_WRONLY | O_TRUNC);
      if (tracking == Tracking::Absent) {
        f.worker->watch.reset();
      } else if (tracking == Tracking::Unknown) {
        ASSERT_EQ(::chmod(f.root().c_str(), 0700), 0);
      }
      auto reset = reset_worker_workspace(*f.worker);
      if (c.project_changed) {
        ASSERT_FALSE(reset.has_value());
        EXPECT_EQ(workspace_error_code(reset.error()), "workspace.restore");
        EXPECT_NE(workspace_error_message(reset.error()).find("pkg/mod.py"), std::string::npos)
            << workspace_error_message(reset.error());
        EXPECT_NE(read_file(f.root() / "pkg/mod.py"), "poisoned = 1\n");
        continue;
      }
      ASSERT_TRUE(reset.has_value()) << workspace_error_message(reset.error());
      EXPECT_EQ(read_file(f.root() / "pkg/mod.py"), "x = 1\n");
      f.check_as_project();
    }
  }
}

TEST(TrackedReset, ACopyMadeAgainHoldsTheProjectsBytesWhateverTheSnapshotHolds) {
  TrackedFixture f;
  // Of the recorded size: a copy charges what it copies to the run's
  // allowance, which a longer file would overdraw.
  poison_snapshot(f, "pkg/sub/deep.py", "q = 9\n");
  auto again = create_worker_workspace_effect(*f.snapshot, f.worker->request, {}, std::move(f.worker));
  ASSERT_TRUE(again.has_value()) << workspace_error_message(again.error().error);
  f.worker.emplace(std::move(*again));
  EXPECT_EQ(read_file(f.root() / "pkg/sub/deep.py"), "z = 3\n");
  f.check_as_project();
}

TEST(TrackedReset, ATrackedResetLooksOnlyAtWhatTheTestChanged) {
  TrackedFixture f;
  write_at(f.root() / "pkg/mod.py", "x = 9\n");
  write_at(f.root() / "pkg/sub/litter", "l", O_WRONLY | O_CREAT);
  // Only read, and closed before the test's end: no change.
  EXPECT_EQ(read_file(f.root() / "pkg/other.py"), "y = 2\n");
  StatRecorder recorder;
  platform::Sys* const real = f.worker->directory->root.sys;
  f.worker->directory->root.sys = &recorder;
  const bool reset = reset_worker_workspace(*f.worker, true).has_value();
  f.worker->directory->root.sys = real;
  ASSERT_TRUE(reset);
  EXPECT_TRUE(recorder.seen.contains("mod.py"));
  EXPECT_FALSE(recorder.seen.contains("other.py"));
  EXPECT_FALSE(recorder.seen.contains("deep.py"));
  EXPECT_FALSE(recorder.seen.contains("data.txt"));

  // Nothing changed: nothing is looked at, and the count is the copy's.
  recorder.seen.clear();
  f.worker->directory->root.sys = &recorder;
  const bool quiet = reset_worker_workspace(*f.worker, true).has_value();
  f.worker->directory->root.sys = real;
  ASSERT_TRUE(quiet);
  EXPECT_TRUE(recorder.seen.empty()) << *recorder.seen.begin();
  EXPECT_EQ(f.reports.back().left, f.snapshot->tree->footprint);
  // Read back last: reading opens every file, which the next reset sees.
  f.check_as_project();
}

TEST(TrackedReset, WhatAResetChangesItselfIsNotTakenForTheNextTestsChanges) {
  TrackedFixture f;
  // The whole pass puts back a file, a directory and their names.
  fs::rename(f.root() / "pkg/sub", f.root() / "moved");
  write_at(f.root() / "pkg/tmp", "y = 2\n", O_WRONLY | O_CREAT);
  fs::rename(f.root() / "pkg/tmp", f.root() / "pkg/other.py");
  fs::permissions(f.root() / "pkg", fs::perms(0500));
  f.reset_and_check(Tracking::Tracked, TrackedFixture::Readback::Later);
  StatRecorder recorder;
  platform::Sys* const real = f.worker->directory->root.sys;
  f.worker->directory->root.sys = &recorder;
  const bool quiet = reset_worker_workspace(*f.worker, true).has_value();
  f.worker->directory->root.sys = real;
  ASSERT_TRUE(quiet);
  EXPECT_TRUE(recorder.seen.empty()) << *recorder.seen.begin();
  f.check_as_project();
  ASSERT_NE(f.worker->watch, nullptr);
  EXPECT_EQ(f.worker->watch->watches(), f.snapshot->tree->directories.size());
}

// Records the names opened and inspected through it.
class ComparedFileRecorder : public StatRecorder {
 public:
  int openat(int dir, const char* name, int flags, mode_t mode) override {
    opened.insert(name);
    return Sys::openat(dir, name, flags, mode);
  }
  std::set<std::string> opened;
};

TEST(TrackedReset, AFileOpenedDuringTheTestIsComparedByItsStampsAndReadOnlyWhenTheyDiffer) {
  TrackedFixture f;
  // Whole passes prove every file equal and stamp it, once the file
  // system's clock has moved past the copy's making (one tick; the
  // deadline only guards against a clock that never moves).
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!f.worker->stamped("pkg/other.py") || !f.worker->stamped("data.txt")) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    f.reset_and_check(Tracking::Unknown);
  }
  const auto reset_recording = [&f](ComparedFileRecorder& recorder) {
    platform::Sys* const real = f.worker->directory->root.sys;
    f.worker->directory->root.sys = &recorder;
    const bool reset = reset_worker_workspace(*f.worker).has_value();
    f.worker->directory->root.sys = real;
    return reset;
  };
  // Read and written through descriptors that are still open when the
  // reset runs: neither close is seen, and no init would release the copy,
  // so the whole pass looks.
  platform::UniqueFd reading(::open((f.root() / "pkg/other.py").c_str(), O_RDONLY | O_CLOEXEC));
  platform::UniqueFd writing(::open((f.root() / "data.txt").c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_TRUE(reading.valid() && writing.valid());
  void* map = ::mmap(nullptr, 4, PROT_READ | PROT_WRITE, MAP_SHARED, writing.get(), 0);
  ASSERT_NE(map, MAP_FAILED);
  std::memcpy(map, "mapp", 4);
  ::munmap(map, 4);
  ComparedFileRecorder recorder;
  ASSERT_TRUE(reset_recording(recorder));
  EXPECT_EQ(entries_of(f.root()), entries_of(f.project.path()));
  EXPECT_TRUE(recorder.seen.contains("other.py"));
  EXPECT_FALSE(recorder.opened.contains("other.py"));  // its stamp still holds
  EXPECT_TRUE(recorder.seen.contains("data.txt"));
  EXPECT_TRUE(recorder.opened.contains("data.txt"));  // its times moved: read and put back
  EXPECT_EQ(read_file(f.root() / "data.txt"), "0123456789");
}

TEST(TrackedReset, TheRunsCopiesShareOneWatchBudgetAndACopyPastItKeepsTheWholePass) {
  TrackedFixture f;
  const std::size_t entries = f.snapshot->tree->directories.size();
  ASSERT_EQ(f.worker->watch->watches(), entries);
  auto budget = std::make_shared<platform::WatchBudget>(entries + entries / 2);
  std::unique_ptr<CopyWatch> first = CopyWatch::start(f.worker->capability(), f.snapshot->tree, budget);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(budget->left(), entries / 2);
  // A second copy does not fit in what is left: it gets no tracker.
  EXPECT_EQ(CopyWatch::start(f.worker->capability(), f.snapshot->tree, budget), nullptr);
  EXPECT_EQ(budget->left(), entries / 2);
  first.reset();
  EXPECT_EQ(budget->left(), entries + entries / 2);
  EXPECT_NE(CopyWatch::start(f.worker->capability(), f.snapshot->tree, budget), nullptr);

  // A copy made past the budget is reset whole, and right.
  TrackedFixture past(true, entries - 1);
  EXPECT_EQ(past.worker->watch, nullptr);
  write_mapped(past.root() / "pkg/other.py");
  write_at(past.root() / "litter", "l", O_WRONLY | O_CREAT);
  past.reset_and_check(Tracking::Absent);
}

TEST(TrackedReset, ACopyWithoutTrustOrWithADirectoryClosedToItsOwnerHasNoTracker) {
  {
    const TrackedFixture untrusted(false);
    EXPECT_EQ(untrusted.worker->watch, nullptr);
  }
  SnapshotTree tree;
  tree.directories.resize(2);
  tree.directories[0].directories.push_back(1);
  tree.directories[1].name = "closed";
  tree.directories[1].path = "closed";
  tree.directories[1].mode = 0500;
  TrackedFixture f;
  EXPECT_EQ(CopyWatch::start(f.worker->capability(), std::make_shared<const SnapshotTree>(std::move(tree)),
                             f.snapshot->watch_budget),
            nullptr);
}

}  // namespace
}  // namespace zorbek::cli::workspace
