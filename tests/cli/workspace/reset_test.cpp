// Resets that trust a file's recorded status: whatever a test does to a
// file, keeping its size and putting its timestamps back, is still undone,
// and a file the reset has not proven equal is never trusted.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>

#include "cli/workspace/disk_measure.hpp"
#include "cli/workspace/worker_copy.hpp"
#include "file_mode.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace zorbek::cli::workspace {
namespace {

using zorbek::testing::mode_of;
using zorbek::testing::read_file;

namespace fs = std::filesystem;

struct Times {
  timespec access{}, modified{};
};

Times times_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return {st.st_atim, st.st_mtim};
}

// Puts the access and modification times back, as a test that covers its
// tracks would.
void set_times(const fs::path& path, const Times& times) {
  const timespec both[2] = {times.access, times.modified};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), both, AT_SYMLINK_NOFOLLOW), 0) << path;
}

struct Fixture {
  testing::TempDir project;
  testing::TempDir parent;
  PreflightContext context;
  std::optional<SharedSnapshot> snapshot;
  std::optional<WorkerWorkspace> worker;

  Fixture() {
    project.write("pkg/mod.py", "x = 1\n");
    project.write("pkg/other.py", "y = 2\n");
    project.write("data.txt", "0123456789");
    fs::permissions(project.path() / "data.txt", fs::perms(0640));
    context.config.root = project.path().string();
    context.config.selection.root = context.config.root;
    auto made = create_shared_snapshot(project.path().string(), core::EffectId{1}, 1, {}, parent.path().string(),
                                       std::nullopt, context);
    EXPECT_TRUE(made.has_value());
    snapshot.emplace(std::move(*made));
    auto copy = create_worker_workspace(
        *snapshot, {snapshot->preflight, core::ReservationId{1}, snapshot->aggregate_allowance, 0});
    EXPECT_TRUE(copy.has_value());
    worker.emplace(std::move(*copy));
  }

  fs::path root() const { return worker->capability().root_path; }

  // Resets until every listed file carries a stamp. A stamp needs the file
  // system's clock to have moved past the file's last change, which takes
  // one clock tick; the deadline is only a guard against a clock that never
  // moves.
  bool wait_for_stamps(const std::set<std::string>& paths) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
      if (!reset_worker_workspace(*worker)) {
        ADD_FAILURE() << "reset failed";
        return false;
      }
      bool all = true;
      for (const auto& path : paths) {
        all = all && worker->stamped(path);
      }
      if (all) {
        return true;
      }
      if (std::chrono::steady_clock::now() > deadline) {
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
};

void rewrite_in_place(const fs::path& path, const std::string& bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
  ::close(fd);
}

void rewrite_through_mapping(const fs::path& path, const std::string& bytes) {
  const int fd = ::open(path.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  void* map = ::mmap(nullptr, bytes.size(), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  ASSERT_NE(map, MAP_FAILED);
  std::memcpy(map, bytes.data(), bytes.size());
  ASSERT_EQ(::msync(map, bytes.size(), MS_SYNC), 0);
  ::munmap(map, bytes.size());
  ::close(fd);
}

void recreate(const fs::path& path, const std::string& bytes) {
  const auto mode = fs::status(path).permissions();
  fs::remove(path);
  std::ofstream(path, std::ios::binary) << bytes;
  fs::permissions(path, mode);
}

void rename_over(const fs::path& path, const std::string& bytes) {
  const fs::path other = path.string() + ".new";
  std::ofstream(other, std::ios::binary) << bytes;
  fs::permissions(other, fs::status(path).permissions());
  fs::rename(other, path);
}

void chmod_and_back(const fs::path& path, const std::string&) {
  const auto mode = fs::status(path).permissions();
  fs::permissions(path, fs::perms(0600));
  fs::permissions(path, mode);
}

TEST(WorkerResetStamps, SameSizeChangesWithTimesPutBackAreUndone) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&, const std::string&)> change;
  };
  const Case cases[] = {
      {"written in place", rewrite_in_place},        {"written through a shared mapping", rewrite_through_mapping},
      {"deleted and created again", recreate},       {"replaced by a rename", rename_over},
      {"mode changed and put back", chmod_and_back},
  };
  Fixture f;
  const std::string path = "data.txt";
  const fs::path file = f.root() / path;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!f.wait_for_stamps({path})) {
      GTEST_SKIP() << "the file system clock did not move";
    }
    const Times before = times_of(file);
    c.change(file, "abcdefghij");
    set_times(file, before);
    ASSERT_TRUE(reset_worker_workspace(*f.worker).has_value());
    EXPECT_EQ(read_file(file), "0123456789");
    EXPECT_EQ(fs::status(file).permissions(), fs::perms(0640));
  }
}

TEST(WorkerResetStamps, OnlyFilesProvenEqualCarryStamps) {
  Fixture f;
  const fs::path mod = f.root() / "pkg/mod.py";
  // Changed right after the copy, before any stamp could have been proven:
  // the first reset reads it and puts it back.
  const Times before = times_of(mod);
  rewrite_in_place(mod, "x = 9\n");
  set_times(mod, before);
  ASSERT_TRUE(reset_worker_workspace(*f.worker).has_value());
  EXPECT_EQ(read_file(mod), "x = 1\n");
  // A file the reset has just written changed after the reset's clock was
  // read, so it is compared again next time.
  EXPECT_FALSE(f.worker->stamped("pkg/mod.py"));

  if (!f.wait_for_stamps({"pkg/mod.py", "pkg/other.py", "data.txt"})) {
    GTEST_SKIP() << "the file system clock did not move";
  }
  std::ofstream(mod, std::ios::binary) << "x = 22\n";
  ASSERT_TRUE(reset_worker_workspace(*f.worker).has_value());
  EXPECT_EQ(read_file(mod), "x = 1\n");
  EXPECT_FALSE(f.worker->stamped("pkg/mod.py"));
  EXPECT_TRUE(f.worker->stamped("pkg/other.py"));
  EXPECT_TRUE(f.worker->stamped("data.txt"));

  // A removed file comes back, and its stamp does not outlive it.
  if (!f.wait_for_stamps({"pkg/other.py"})) {
    GTEST_SKIP() << "the file system clock did not move";
  }
  fs::remove(f.root() / "pkg/other.py");
  ASSERT_TRUE(reset_worker_workspace(*f.worker).has_value());
  EXPECT_EQ(read_file(f.root() / "pkg/other.py"), "y = 2\n");
  EXPECT_FALSE(f.worker->stamped("pkg/other.py"));
}

// Records the names opened through it.
class OpenRecorder : public platform::Sys {
 public:
  int openat(int dir, const char* name, int flags, mode_t mode) override {
    opened.insert(name);
    return Sys::openat(dir, name, flags, mode);
  }
  std::set<std::string> opened;
};

TEST(WorkerResetStamps, UntouchedFilesAreNotReadFromTheSnapshot) {
  Fixture f;
  if (!f.wait_for_stamps({"pkg/mod.py", "pkg/other.py", "data.txt"})) {
    GTEST_SKIP() << "the file system clock did not move";
  }
  std::ofstream(f.root() / "pkg/mod.py", std::ios::binary) << "x = 3\n";
  OpenRecorder recorder;
  platform::Sys* const real = f.snapshot->snapshot_root->root.sys;
  f.snapshot->snapshot_root->root.sys = &recorder;
  const bool reset = reset_worker_workspace(*f.worker).has_value();
  f.snapshot->snapshot_root->root.sys = real;
  ASSERT_TRUE(reset);
  EXPECT_EQ(read_file(f.root() / "pkg/mod.py"), "x = 1\n");
  EXPECT_TRUE(recorder.opened.contains("mod.py"));
  EXPECT_FALSE(recorder.opened.contains("other.py"));
  EXPECT_FALSE(recorder.opened.contains("data.txt"));
}

// Serves the worker root's clock as a file system could: the mode change
// that reads it fails, or the clock reads a time before the files' changes.
class RootClock : public platform::Sys {
 public:
  enum class Mode : std::uint8_t { ChmodFails, ReadsThePast };
  RootClock(Mode mode, int root) : mode_(mode), root_(root) {}
  int fchmod(int fd, mode_t mode) override {
    if (fd == root_ && mode_ == Mode::ChmodFails) {
      errno = EPERM;
      return -1;
    }
    return Sys::fchmod(fd, mode);
  }
  int fstat(int fd, struct stat* out) override {
    const int result = Sys::fstat(fd, out);
    if (result == 0 && fd == root_ && mode_ == Mode::ReadsThePast) {
      out->st_ctim = timespec{1, 0};
    }
    return result;
  }

 private:
  Mode mode_;
  int root_;
};

TEST(WorkerResetStamps, WithoutAClockAheadOfTheFilesNothingIsTrusted) {
  for (const auto mode : {RootClock::Mode::ChmodFails, RootClock::Mode::ReadsThePast}) {
    SCOPED_TRACE(static_cast<int>(mode));
    Fixture f;
    auto& root = f.worker->directory->root;
    RootClock clock(mode, root.handle.get());
    platform::Sys* const real = root.sys;
    root.sys = &clock;
    bool reset = true;
    // Files written with their own bytes again are proven equal by every
    // reset, and one changed for good is restored, yet none is stamped.
    for (int i = 0; i < 3 && reset; ++i) {
      rewrite_in_place(f.root() / "pkg/mod.py", "x = 1\n");
      rewrite_in_place(f.root() / "pkg/other.py", "y = 2\n");
      const Times before = times_of(f.root() / "data.txt");
      rewrite_in_place(f.root() / "data.txt", "abcdefghij");
      set_times(f.root() / "data.txt", before);
      reset = reset_worker_workspace(*f.worker).has_value();
      EXPECT_EQ(read_file(f.root() / "data.txt"), "0123456789");
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    root.sys = real;
    ASSERT_TRUE(reset);
    for (const char* path : {"pkg/mod.py", "pkg/other.py", "data.txt"}) {
      EXPECT_FALSE(f.worker->stamped(path)) << path;
    }
  }
}

// Records the directories listed through it, by the path their descriptor
// names.
class ListingRecorder : public platform::Sys {
 public:
  long getdents64(int fd, void* buffer, std::size_t size) override {
    std::error_code error;
    listed.insert(fs::read_symlink("/proc/self/fd/" + std::to_string(fd), error).string());
    return Sys::getdents64(fd, buffer, size);
  }
  std::set<std::string> listed;
};

// A project of nested directories, and one worker copy of it.
struct TreeFixture {
  testing::TempDir project;
  testing::TempDir parent;
  PreflightContext context;
  std::optional<SharedSnapshot> snapshot;
  std::optional<WorkerWorkspace> worker;

  TreeFixture() {
    project.write("pkg/mod.py", "x = 1\n");
    project.write("pkg/sub/leaf.py", "y = 2\n");
    project.write("pkg/sub/more.py", "z = 3\n");
    project.write("data/table.txt", "0123456789");
    context.config.root = project.path().string();
    context.config.selection.root = context.config.root;
    auto made = create_shared_snapshot(project.path().string(), core::EffectId{1}, 1, {}, parent.path().string(),
                                       std::nullopt, context);
    EXPECT_TRUE(made.has_value());
    snapshot.emplace(std::move(*made));
    auto copy = create_worker_workspace(
        *snapshot, {snapshot->preflight, core::ReservationId{1}, snapshot->aggregate_allowance, 0});
    EXPECT_TRUE(copy.has_value());
    worker.emplace(std::move(*copy));
  }

  fs::path root() const { return worker->capability().root_path; }

  // The directories a reset lists.
  std::set<std::string> reset_listing() {
    ListingRecorder recorder;
    platform::Sys* const real = worker->directory->root.sys;
    worker->directory->root.sys = &recorder;
    const bool reset = reset_worker_workspace(*worker).has_value();
    worker->directory->root.sys = real;
    EXPECT_TRUE(reset);
    return recorder.listed;
  }

  // Resets until every file carries a stamp (false when the file system
  // clock never moves), then until a reset lists none but the root, which
  // it always lists: a directory's names are trusted, as a file's bytes,
  // once a reset has seen them settled for one clock tick.
  bool wait_for_trusted_names() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (bool stamped = false; !stamped;) {
      if (!reset_worker_workspace(*worker) || std::chrono::steady_clock::now() > deadline) {
        return false;
      }
      stamped = true;
      for (const auto& entry : snapshot->inventory.files) {
        stamped = stamped && worker->stamped(entry.path);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    for (int round = 0; round < 50; ++round) {
      if (reset_listing() == std::set<std::string>{root().string()}) {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ADD_FAILURE() << "a reset still lists the directories whose names it proved unchanged";
    return true;
  }
};

// Every entry under `root` with its content ("/" for a directory, "->" and
// the target for a link).
std::map<std::string, std::string> tree_of(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const std::string relative = fs::relative(it->path(), root).string();
    if (it->is_symlink()) {
      out[relative] = "-> " + fs::read_symlink(it->path()).string();
    } else if (it->is_directory()) {
      out[relative] = "/";
    } else {
      out[relative] = read_file(it->path());
    }
  }
  return out;
}

TEST(WorkerResetListing, ADirectoryWhoseNamesAreUnchangedIsNotListedAgain) {
  TreeFixture f;
  if (!f.wait_for_trusted_names()) {
    GTEST_SKIP() << "the file system clock did not move";
  }
  // A file changed in place leaves its directory's names alone: the file
  // is restored, and still no directory but the root is listed.
  rewrite_in_place(f.root() / "pkg/sub/leaf.py", "y = 7\n");
  EXPECT_EQ(f.reset_listing(), std::set<std::string>{f.root().string()});
  EXPECT_EQ(read_file(f.root() / "pkg/sub/leaf.py"), "y = 2\n");
}

TEST(WorkerResetListing, NamesChangedInADirectoryAreFoundWhateverItsTimesSay) {
  struct Case {
    const char* name;
    const char* directory;  // whose times are put back afterwards
    std::function<void(const fs::path&)> change;
  };
  const Case cases[] = {
      {"a file created", "pkg/sub", [](const fs::path& root) { std::ofstream(root / "pkg/sub/new.py") << "n\n"; }},
      {"a directory created", "pkg", [](const fs::path& root) { fs::create_directories(root / "pkg/cache/x"); }},
      {"a symbolic link created", "data",
       [](const fs::path& root) { fs::create_symlink("table.txt", root / "data/alias"); }},
      {"a hard link created", "data",
       [](const fs::path& root) { fs::create_hard_link(root / "data/table.txt", root / "data/second"); }},
      {"a file renamed", "pkg/sub",
       [](const fs::path& root) { fs::rename(root / "pkg/sub/more.py", root / "pkg/sub/moved.py"); }},
      {"a file removed", "pkg/sub", [](const fs::path& root) { fs::remove(root / "pkg/sub/more.py"); }},
      {"a directory removed and made again", "pkg",
       [](const fs::path& root) {
         fs::remove_all(root / "pkg/sub");
         fs::create_directory(root / "pkg/sub");
         std::ofstream(root / "pkg/sub/other.py") << "o\n";
       }},
      {"a directory replaced by a file", "pkg",
       [](const fs::path& root) {
         fs::remove_all(root / "pkg/sub");
         std::ofstream(root / "pkg/sub") << "not a directory\n";
       }},
  };
  TreeFixture f;
  const auto expected = tree_of(f.project.path());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!f.wait_for_trusted_names()) {
      GTEST_SKIP() << "the file system clock did not move";
    }
    const fs::path directory = f.root() / c.directory;
    const Times before = times_of(directory);
    c.change(f.root());
    set_times(directory, before);
    ASSERT_TRUE(reset_worker_workspace(*f.worker).has_value());
    EXPECT_EQ(tree_of(f.root()), expected);
  }
}

TEST(WorkerResetFootprint, AResetReportsWhatTheTestLeftAndTheCopyHoldsAgain) {
  testing::TempDir project;
  testing::TempDir parent;
  project.write("pkg/mod.py", "x = 1\n");
  project.write("pkg/sub/leaf.py", "y = 2\n");
  PreflightContext context;
  context.config.root = project.path().string();
  context.config.selection.root = context.config.root;
  auto snapshot = create_shared_snapshot(project.path().string(), core::EffectId{1}, 1, {}, parent.path().string(),
                                         std::nullopt, context);
  ASSERT_TRUE(snapshot.has_value());
  auto footprints = std::make_shared<CopyFootprints>();
  std::vector<CopyReport> reports;
  footprints->listen([&reports](const CopyReport& report) { reports.push_back(report); });
  snapshot->footprints = footprints;
  // What a copy of the snapshot holds: pkg, pkg/mod.py, pkg/sub, pkg/sub/leaf.py.
  const CopyFootprint held{4, 12, 2, "pkg/sub"};
  EXPECT_EQ(snapshot->tree->footprint, held);
  std::string root;
  {
    auto worker = create_worker_workspace(
        *snapshot, {snapshot->preflight, core::ReservationId{1}, snapshot->aggregate_allowance, 0});
    ASSERT_TRUE(worker.has_value());
    root = worker->capability().root_path;
    struct stat status {};
    ASSERT_EQ(::stat(root.c_str(), &status), 0);
    const CopyRootId id{status.st_dev, status.st_ino};
    const auto copies = footprints->copies();
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(copies.begin()->first, id);
    EXPECT_EQ(copies.begin()->second.worker, 0u);
    EXPECT_EQ(copies.begin()->second.root_path, root);
    EXPECT_EQ(copies.begin()->second.made, held);

    // What a test leaves: a tree of its own two levels below a snapshot
    // directory, a link, and three more bytes in a snapshot file.
    fs::create_directories(fs::path(root) / "pkg/sub/out/deep");
    std::ofstream(fs::path(root) / "pkg/sub/out/a.bin") << std::string(100, 'a');
    std::ofstream(fs::path(root) / "pkg/sub/out/deep/b.bin") << std::string(50, 'b');
    fs::create_symlink("/nowhere", fs::path(root) / "link");
    std::ofstream(fs::path(root) / "pkg/mod.py") << "x = 100\n";
    const auto before = std::chrono::steady_clock::now();
    ASSERT_TRUE(reset_worker_workspace(*worker).has_value());
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].worker, 0u);
    EXPECT_EQ(reports[0].root, id);
    EXPECT_EQ(reports[0].left, (CopyFootprint{4 + 5, 12 + 150 + 2, 4, "pkg/sub/out/deep"}));
    EXPECT_EQ(reports[0].reset, held);
    EXPECT_GE(reports[0].began, before);
    EXPECT_EQ(tree_of(root), tree_of(project.path()));
  }
  // The copy is gone: so is its registration.
  EXPECT_TRUE(footprints->copies().empty());
}

TEST(WorkerResetFootprint, WhatAResetReportsIsWhatAMeasurementOfTheCopyFinds) {
  TreeFixture f;
  auto footprints = std::make_shared<CopyFootprints>();
  std::vector<CopyReport> reports;
  footprints->listen([&reports](const CopyReport& report) { reports.push_back(report); });
  f.worker->footprints = footprints;
  struct stat root {};
  ASSERT_EQ(::stat(f.root().c_str(), &root), 0);
  f.worker->root_id = CopyRootId{root.st_dev, root.st_ino};
  // A test's litter of every kind, a snapshot file grown, one removed, and
  // a snapshot directory replaced by a file.
  fs::create_directories(f.root() / "pkg/sub/cache/a/b");
  std::ofstream(f.root() / "pkg/sub/cache/a/b/entry") << std::string(300, 'c');
  std::ofstream(f.root() / "top.log") << "log\n";
  fs::create_symlink("/nowhere", f.root() / "data/link");
  ASSERT_EQ(::mkfifo((f.root() / "pkg/fifo").c_str(), 0600), 0);
  std::ofstream(f.root() / "pkg/mod.py", std::ios::app) << "# more\n";
  fs::remove(f.root() / "pkg/sub/more.py");
  fs::remove_all(f.root() / "data");
  std::ofstream(f.root() / "data") << "a file now\n";
  std::vector<ScanRoot> roots;
  roots.push_back(ScanRoot{f.parent.path().string(),
                           platform::UniqueFd(::open(f.parent.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC))});
  const auto measured = measure_owned_workspace(roots, &std::chrono::steady_clock::now, {f.worker->root_id});
  ASSERT_TRUE(measured.has_value()) << measured.error().display();
  ASSERT_EQ(measured->copies.size(), 1u);
  ASSERT_TRUE(reset_worker_workspace(*f.worker).has_value());
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].left, measured->copies.begin()->second.held);
  EXPECT_EQ(reports[0].reset, f.snapshot->tree->footprint);
  const auto again = measure_owned_workspace(roots, &std::chrono::steady_clock::now, {f.worker->root_id});
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->copies.begin()->second.held, f.snapshot->tree->footprint);
}

// A project whose directories carry modes of their own, and one worker copy
// of it in a plain parent directory.
struct ModeFixture {
  testing::TempDir project;
  testing::TempDir parent;
  PreflightContext context;
  std::optional<SharedSnapshot> snapshot;
  std::optional<WorkerWorkspace> worker;

  ModeFixture() {
    project.write("pkg/mod.py", "x = 1\n");
    project.write("shut/inside.txt", "kept\n");
    project.write("open/deeper/leaf.txt", "leaf\n");
    fs::permissions(project.path() / "pkg", fs::perms(0750));
    fs::permissions(project.path() / "open", fs::perms(0777));
    fs::permissions(project.path() / "open/deeper", fs::perms(0711));
    fs::permissions(project.path() / "shut", fs::perms(0555));
    context.config.root = project.path().string();
    context.config.selection.root = context.config.root;
    auto made = create_shared_snapshot(project.path().string(), core::EffectId{1}, 1, {}, parent.path().string(),
                                       std::nullopt, context);
    EXPECT_TRUE(made.has_value()) << (made ? std::string() : "snapshot failed");
    snapshot.emplace(std::move(*made));
    auto copy = create_worker_workspace(
        *snapshot, {snapshot->preflight, core::ReservationId{1}, snapshot->aggregate_allowance, 0});
    EXPECT_TRUE(copy.has_value()) << (copy ? std::string() : workspace_error_message(copy.error()));
    worker.emplace(std::move(*copy));
  }
  ~ModeFixture() {
    // Whatever a case left closed, the temporary directories go.
    for (const char* name : {"pkg", "shut", "open", "open/deeper"}) {
      std::error_code ignored;
      fs::permissions(project.path() / name, fs::perms::owner_all, fs::perm_options::add, ignored);
    }
  }

  fs::path root() const { return worker->capability().root_path; }
};

TEST(WorkerResetTree, CopiesKeepTheProjectsDirectoryModesAndResetsPutThemBack) {
  ModeFixture f;
  const std::vector<std::pair<std::string, mode_t>> expected = {
      {"pkg", 0750}, {"shut", 0555}, {"open", 0777}, {"open/deeper", 0711}};
  for (const auto& [name, mode] : expected) {
    EXPECT_EQ(mode_of(f.root() / name), mode) << name << " in a new copy";
  }
  // What tests do to directories: close one, open another, take a
  // protected one's file away (it needs the write bit for that) and leave
  // the directory wide open, close one to its owner entirely.
  fs::permissions(f.root() / "pkg", fs::perms(0500));
  fs::permissions(f.root() / "open", fs::perms(0700));
  fs::permissions(f.root() / "shut", fs::perms(0755));
  fs::remove(f.root() / "shut/inside.txt");
  fs::permissions(f.root() / "open/deeper", fs::perms(0000));
  ASSERT_TRUE(reset_worker_workspace(*f.worker)) << "reset";
  for (const auto& [name, mode] : expected) {
    EXPECT_EQ(mode_of(f.root() / name), mode) << name << " after a reset";
  }
  EXPECT_EQ(read_file(f.root() / "shut/inside.txt"), "kept\n");
  EXPECT_EQ(read_file(f.root() / "open/deeper/leaf.txt"), "leaf\n");
  // A directory the reset made again gets its mode too.
  fs::permissions(f.root() / "pkg", fs::perms(0700));
  fs::remove_all(f.root() / "pkg");
  ASSERT_TRUE(reset_worker_workspace(*f.worker)) << "reset";
  EXPECT_EQ(mode_of(f.root() / "pkg"), 0750u);
  EXPECT_EQ(read_file(f.root() / "pkg/mod.py"), "x = 1\n");
}

// Records the names unlinked through it.
class UnlinkRecorder : public platform::Sys {
 public:
  int unlinkat(int dir, const char* name, int flags) override {
    unlinked.insert(name);
    return Sys::unlinkat(dir, name, flags);
  }
  std::set<std::string> unlinked;
};

TEST(WorkerResetTree, EntriesWithNamesThatAreNotUtf8GoDescriptorRelative) {
  ModeFixture f;
  const std::string bad = "caf\xe9";
  std::ofstream(f.root() / bad) << "latin-1 name\n";
  fs::create_directories(f.root() / "pkg" / bad / "below");
  std::ofstream(f.root() / "pkg" / bad / "below" / (bad + ".txt")) << "x\n";
  fs::permissions(f.root() / "pkg" / bad / "below", fs::perms(0000));
  // Through the worker's own descriptors (and system-call table), never by a
  // path that could by now lead elsewhere.
  UnlinkRecorder recorder;
  platform::Sys* const real = f.worker->directory->root.sys;
  f.worker->directory->root.sys = &recorder;
  const bool reset = reset_worker_workspace(*f.worker).has_value();
  f.worker->directory->root.sys = real;
  ASSERT_TRUE(reset);
  EXPECT_EQ(recorder.unlinked, (std::set<std::string>{bad, bad + ".txt", "below"}));
  EXPECT_FALSE(fs::exists(fs::symlink_status(f.root() / bad)));
  EXPECT_FALSE(fs::exists(fs::symlink_status(f.root() / "pkg" / bad)));
  EXPECT_EQ(read_file(f.root() / "pkg/mod.py"), "x = 1\n");
}

TEST(WorkerResetTree, APackageDirectoryReplacedByALinkComesBackAndTheTargetIsUntouched) {
  ModeFixture f;
  testing::TempDir elsewhere;
  elsewhere.write("mod.py", "outside = True\n");
  fs::remove_all(f.root() / "pkg");
  fs::create_directory_symlink(elsewhere.path(), f.root() / "pkg");
  auto reset = reset_worker_workspace(*f.worker);
  ASSERT_TRUE(reset) << workspace_error_message(reset.error());
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(f.root() / "pkg")));
  EXPECT_EQ(mode_of(f.root() / "pkg"), 0750u);
  EXPECT_EQ(read_file(f.root() / "pkg/mod.py"), "x = 1\n");
  EXPECT_EQ(elsewhere.read("mod.py"), "outside = True\n");
}

TEST(WorkerResetTree, AWorkerHoldingATreeDeeperThanTheResetWalksIsStillRemoved) {
  ModeFixture f;
  fs::path deep = f.root() / "deep";
  for (int level = 0; level < 200; ++level) {
    deep /= "d";
  }
  fs::create_directories(deep);
  std::ofstream(deep / "leaf.txt") << "bottom\n";
  fs::permissions(f.root() / "deep/d/d", fs::perms(0000));
  auto reset = reset_worker_workspace(*f.worker);
  ASSERT_FALSE(reset);
  EXPECT_TRUE(std::holds_alternative<WorkspaceError::TreeDepthExceeded>(reset.error().value));
  const std::string directory = f.worker->directory->directory;
  ASSERT_TRUE(remove_worker_workspace(*f.worker)) << "removal";
  EXPECT_FALSE(fs::exists(fs::symlink_status(directory)));
}

}  // namespace
}  // namespace zorbek::cli::workspace
