/*
 * Checks that a tracker reports what happens to watched files and directories under the keys they
 * were given, and that its log says when it is not the whole story. WatchedCopy builds a small
 * tree and watches its four entries; a test then changes the tree through ordinary system calls
 * and reads the log. read() empties the queue, so tests that need a clean start read once before
 * they act. An event about the watched entry itself has an empty name, while a directory's event
 * about one of its entries carries that entry's name.
 */
#include "platform/watch/change_tracker.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string_view>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace zorbek::platform {
namespace {

namespace fs = std::filesystem;

// Keys of the watched entries: two files, their two directories.
constexpr std::uint64_t k_top_file = 1;
constexpr std::uint64_t k_sub_file = 2;
constexpr std::uint64_t k_top = 100;
constexpr std::uint64_t k_sub = 101;

// With empty bytes the file is only opened and closed, which is itself a case under test. A failed
// ASSERT returns from this helper alone; the calling test goes on, marked as failed.
void write_through(const fs::path& path, std::string_view bytes, int flags = O_WRONLY) {
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
  ASSERT_GE(fd, 0) << path;
  if (!bytes.empty()) {
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  ::close(fd);
}

void write_mapped(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  void* map = ::mmap(nullptr, 4, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  ASSERT_NE(map, MAP_FAILED);
  // The descriptor goes first: only the mapping is left to write through.
  ::close(fd);
  // The mapping keeps the open file alive after the close. Inotify reports no stores through a
  // mapping, so the release at the unmap is what brings the event.
  static_cast<char*>(map)[0] = 'Z';
  ::munmap(map, 4);
}

// A copy with "a.txt" and "sub/b.txt", every entry watched, and a place
// outside it.
struct WatchedCopy {
  // Files come first and watches last, so that building the tree queues no events. ASSERT cannot
  // be used in a constructor, hence the recorded failure and the plain return, which leaves
  // tracker empty.
  WatchedCopy() {
    dir.write("copy/a.txt", "alpha");
    dir.write("copy/sub/b.txt", "bravo");
    dir.write("outside/keep", "");
    auto opened = ChangeTracker::open();
    if (!opened) {
      ADD_FAILURE() << opened.error().text();
      return;
    }
    tracker.emplace(std::move(*opened));
    top = UniqueFd(::open(copy().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    sub = UniqueFd(::open((copy() / "sub").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    EXPECT_TRUE(tracker->watch(top.get(), k_top));
    EXPECT_TRUE(tracker->watch(sub.get(), k_sub));
    EXPECT_TRUE(tracker->watch_at(top.get(), "a.txt", k_top_file));
    EXPECT_TRUE(tracker->watch_at(sub.get(), "b.txt", k_sub_file));
    EXPECT_EQ(tracker->watches(), 4u);
  }

  [[nodiscard]] fs::path copy() const { return dir.path() / "copy"; }
  [[nodiscard]] fs::path outside() const { return dir.path() / "outside"; }

  // Declared first and so destroyed last, after the tracker and the descriptors that refer to it.
  testing::TempDir dir;
  std::optional<ChangeTracker> tracker;
  UniqueFd top;
  UniqueFd sub;
};

// Gives each TEST_F its own WatchedCopy. The table test builds that struct itself, once per row,
// which a fixture could not do. The references bind into watched_, so it stays declared ahead of
// them.
class TrackedTree : public ::testing::Test {
 protected:
  [[nodiscard]] fs::path copy() const { return watched_.copy(); }
  [[nodiscard]] fs::path outside() const { return watched_.outside(); }

  WatchedCopy watched_;
  testing::TempDir& dir_ = watched_.dir;
  std::optional<ChangeTracker>& tracker_ = watched_.tracker;
  UniqueFd& top_ = watched_.top;
  UniqueFd& sub_ = watched_.sub;
};

// Looks for one event that matches in key, change and name; other events in the log are ignored,
// since one act may queue several.
bool has_event(const TrackedLog& log, std::uint64_t key, TrackedChange change, std::string_view name) {
  return std::any_of(log.events.begin(), log.events.end(), [&](const TrackedEvent& event) {
    return event.key == key && event.change == change && event.name == name;
  });
}

TEST(ChangeTracker, EachWayATestChangesTheTreeIsReportedOrMakesTheReadIncomplete) {
  struct Case {
    std::string_view name;
    std::function<void(const fs::path& copy, const fs::path& outside)> act;
    std::uint64_t key;
    TrackedChange change;
    std::string_view event_name;
    bool complete;
  };
  // complete is false in the rows where a watched file or directory loses its place in the tree,
  // by a rename, a removal or a replacement. A new name beside the watched ones leaves the read
  // complete.
  const Case cases[] = {
      {"write in place", [](auto& c, auto&) { write_through(c / "a.txt", "x"); }, k_top_file, TrackedChange::Written,
       "", true},
      {"truncate", [](auto& c, auto&) { fs::resize_file(c / "sub/b.txt", 0); }, k_sub_file, TrackedChange::Written, "",
       true},
      {"opened for writing, nothing written", [](auto& c, auto&) { write_through(c / "a.txt", "", O_WRONLY); },
       k_top_file, TrackedChange::Written, "", true},
      {"mapped write after the close", [](auto& c, auto&) { write_mapped(c / "a.txt"); }, k_top_file,
       TrackedChange::Written, "", true},
      {"chmod", [](auto& c, auto&) { ::chmod((c / "a.txt").c_str(), 0600); }, k_top_file, TrackedChange::Attributes, "",
       true},
      {"times only",
       [](auto& c, auto&) {
         // Access and modification time both become one second past the epoch; the contents stay
         // as they are.
         const timespec times[2] = {{1, 0}, {1, 0}};
         ::utimensat(AT_FDCWD, (c / "a.txt").c_str(), times, 0);
       },
       k_top_file, TrackedChange::Attributes, "", true},
      {"hard link from outside, then a write through it",
       [](auto& c, auto& o) {
         // Both names lead to the same inode, and the watch is on the inode, so a write through
         // the outside name is still reported under k_sub_file.
         fs::create_hard_link(c / "sub/b.txt", o / "b-link");
         write_through(o / "b-link", "y");
       },
       k_sub_file, TrackedChange::Written, "", true},
      {"a new file", [](auto& c, auto&) { write_through(c / "sub/new", "", O_WRONLY | O_CREAT); }, k_sub,
       TrackedChange::NameAdded, "new", true},
      {"a new directory", [](auto& c, auto&) { fs::create_directory(c / "litter"); }, k_top, TrackedChange::NameAdded,
       "litter", true},
      {"a file renamed away", [](auto& c, auto& o) { fs::rename(c / "a.txt", o / "a.txt"); }, k_top,
       TrackedChange::NameRemoved, "a.txt", false},
      {"a file deleted", [](auto& c, auto&) { fs::remove(c / "sub/b.txt"); }, k_sub, TrackedChange::NameRemoved,
       "b.txt", false},
      {"a directory renamed away", [](auto& c, auto& o) { fs::rename(c / "sub", o / "sub"); }, k_top,
       TrackedChange::NameRemoved, "sub", false},
      {"a file replaced by a link",
       [](auto& c, auto&) {
         fs::remove(c / "a.txt");
         fs::create_symlink("sub/b.txt", c / "a.txt");
       },
       k_top, TrackedChange::NameAdded, "a.txt", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WatchedCopy watched;
    ChangeTracker& tracker = *watched.tracker;
    // Setup must have queued nothing, or a leftover event could pass for the one the row expects.
    ASSERT_TRUE(tracker.read().events.empty());
    c.act(watched.copy(), watched.outside());
    const TrackedLog log = tracker.read();
    EXPECT_TRUE(has_event(log, c.key, c.change, c.event_name));
    EXPECT_EQ(log.complete(), c.complete);
    // What was read is gone from the queue.
    const TrackedLog again = tracker.read();
    EXPECT_TRUE(again.events.empty());
    EXPECT_TRUE(again.complete());
  }
}

// A write through a mapping whose descriptor is still open (parked where
// no process holds it) gives no event of its own: the open, reported where
// asked, is the only word of it.
TEST(ChangeTracker, AWatchWithItsOpensReportsEveryOpenWhateverTheModeAndOneWithoutReportsNone) {
  WatchedCopy watched;
  ChangeTracker& tracker = *watched.tracker;
  // These keys are already watched without opens; watching them again turns opens on.
  ASSERT_TRUE(tracker.watch_at(watched.top.get(), "a.txt", k_top_file, WatchOpens::yes));
  ASSERT_TRUE(tracker.watch(watched.sub.get(), k_sub, WatchOpens::yes));
  ASSERT_TRUE(tracker.read().events.empty());

  const UniqueFd reading(::open((watched.copy() / "a.txt").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(reading.valid());
  TrackedLog log = tracker.read();
  EXPECT_TRUE(has_event(log, k_top_file, TrackedChange::Opened, ""));
  // k_top is still watched without opens, so only the file's own watch tells of this one.
  EXPECT_EQ(log.events.size(), 1u);

  // The directory reports its own open and those of its entries.
  const UniqueFd listing(::open((watched.copy() / "sub").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  write_through(watched.copy() / "sub/b.txt", "", O_RDONLY);
  log = tracker.read();
  EXPECT_TRUE(has_event(log, k_sub, TrackedChange::Opened, ""));
  EXPECT_TRUE(has_event(log, k_sub, TrackedChange::Opened, "b.txt"));
  // b.txt itself is watched without its opens.
  EXPECT_FALSE(has_event(log, k_sub_file, TrackedChange::Opened, ""));

  // Stays open past the read below. In write_mapped the last release gave the Written event; here
  // the descriptor holds it back, even after the unmap.
  const UniqueFd held(::open((watched.copy() / "a.txt").c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_TRUE(held.valid());
  void* map = ::mmap(nullptr, 4, PROT_READ | PROT_WRITE, MAP_SHARED, held.get(), 0);
  ASSERT_NE(map, MAP_FAILED);
  static_cast<char*>(map)[0] = 'Z';
  ::munmap(map, 4);
  log = tracker.read();
  EXPECT_TRUE(has_event(log, k_top_file, TrackedChange::Opened, ""));
  EXPECT_FALSE(has_event(log, k_top_file, TrackedChange::Written, ""));
  EXPECT_TRUE(log.complete());
}

// The probe says what a watch on a directory reports when an entry's
// no-dump flag is set, measured here the same way, and leaves nothing in
// the directory it measured in.
TEST(ChangeTracker, TheFlagProbeAgreesWithWhatAWatchReportsAndLeavesNothingBehind) {
  testing::TempDir dir;
  dir.write("entry", "e");
  const int directory = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(directory, 0);
  const UniqueFd held(directory);
  const auto probed = ChangeTracker::reports_flag_changes(directory);
  ASSERT_TRUE(probed.has_value()) << probed.error().text();
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);

  // Opened after the probe, so none of the probe's own work lands in this log.
  auto tracker = ChangeTracker::open();
  ASSERT_TRUE(tracker.has_value());
  ASSERT_TRUE(tracker->watch(directory, 7).has_value());
  const UniqueFd entry(::open((dir.path() / "entry").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(entry.valid());
  int flags = 0;
  bool seen = true;  // a file system without flags has none to change
  if (::ioctl(entry.get(), FS_IOC_GETFLAGS, &flags) == 0) {
    // The call sets the whole flag word, so the bit is added to the flags just read.
    flags |= FS_NODUMP_FL;
    ASSERT_EQ(::ioctl(entry.get(), FS_IOC_SETFLAGS, &flags), 0);
    const TrackedLog log = tracker->read();
    seen = std::count(log.events.begin(), log.events.end(), TrackedEvent{7, TrackedChange::Attributes, "entry"}) > 0;
  }
  EXPECT_EQ(*probed, seen);
}

TEST_F(TrackedTree, AnEndedWatchIsNamedAndAReplacedEntryIsWatchedAgainUnderItsKey) {
  // Replaced by a new file: the old one's watch ends with it.
  dir_.write("outside/fresh", "alpha");
  // The rename takes the old file's last name and nothing holds it open, so the inode goes and its
  // watch with it.
  fs::rename(outside() / "fresh", copy() / "a.txt");
  const TrackedLog replaced = tracker_->read();
  EXPECT_FALSE(replaced.lost);
  EXPECT_EQ(replaced.ended, std::vector<std::uint64_t>{k_top_file});
  EXPECT_TRUE(has_event(replaced, k_top, TrackedChange::NameAdded, "a.txt"));
  EXPECT_EQ(tracker_->watches(), 3u);

  ASSERT_TRUE(tracker_->watch_at(top_.get(), "a.txt", k_top_file));
  write_through(outside() / "keep", "not watched");
  // Written through an outside link, so only a watch on the new file itself can report it under
  // k_top_file.
  fs::create_hard_link(copy() / "a.txt", outside() / "a-link");
  write_through(outside() / "a-link", "z");
  const TrackedLog written = tracker_->read();
  EXPECT_TRUE(written.complete());
  EXPECT_TRUE(has_event(written, k_top_file, TrackedChange::Written, ""));
}

TEST_F(TrackedTree, AKeyWatchingANewEntryDropsTheOldOneWithoutReportingItsEnd) {
  // The old "a.txt" lives on outside: its writes are no longer this key's.
  fs::create_hard_link(copy() / "a.txt", outside() / "old");
  dir_.write("outside/fresh", "alpha");
  fs::rename(outside() / "fresh", copy() / "a.txt");
  // Clears the events of the link and the rename. The old inode keeps its outside name, so its
  // watch has not ended yet.
  std::ignore = tracker_->read();
  ASSERT_TRUE(tracker_->watch_at(top_.get(), "a.txt", k_top_file));
  // The old watch made room for the new one: still four, not five.
  EXPECT_EQ(tracker_->watches(), 4u);
  write_through(outside() / "old", "stale");
  const TrackedLog log = tracker_->read();
  EXPECT_TRUE(log.complete());
  EXPECT_TRUE(log.events.empty());
  // Inotify sends a notice for a watch removed on request too; it must not show up as an ended
  // key.
  EXPECT_TRUE(log.ended.empty());

  tracker_->forget(k_sub_file);
  write_through(copy() / "sub/b.txt", "x");
  const TrackedLog forgotten = tracker_->read();
  EXPECT_TRUE(forgotten.complete());
  EXPECT_FALSE(has_event(forgotten, k_sub_file, TrackedChange::Written, ""));
  // Its directory still names it.
  EXPECT_TRUE(has_event(forgotten, k_sub, TrackedChange::Written, "b.txt"));
}

TEST_F(TrackedTree, AWatchPastTheLimitIsRefusedAndAKnownKeyMayStillMove) {
  auto small = ChangeTracker::open(2);
  ASSERT_TRUE(small);
  ASSERT_TRUE(small->watch(top_.get(), k_top));
  ASSERT_TRUE(small->watch_at(top_.get(), "a.txt", k_top_file));
  // Two keys fill the limit of 2, so a third is refused.
  auto refused = small->watch(sub_.get(), k_sub);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is_os(ENOSPC));
  // k_top is known, so it moves from the copy to "sub" without taking another place.
  EXPECT_TRUE(small->watch(sub_.get(), k_top));
  EXPECT_EQ(small->watches(), 2u);
}

TEST_F(TrackedTree, AnOverflowingQueueMakesTheReadIncomplete) {
  long queued = 0;
  if (std::FILE* limit = std::fopen("/proc/sys/fs/inotify/max_queued_events", "r")) {
    if (std::fscanf(limit, "%ld", &queued) != 1) {
      queued = 0;
    }
    std::fclose(limit);
  }
  // Unknown limits and very large ones are skipped; filling the latter would take too many writes.
  if (queued <= 0 || queued > 200'000) {
    GTEST_SKIP() << "queue limit " << queued;
  }
  // Each write queues two events, the file's and its directory's: the
  // kernel folds an event only into an equal one queued just before it.
  const UniqueFd file(::open((copy() / "a.txt").c_str(), O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(file.valid());
  // Runs queued / 2 + 1 times, enough to pass the limit: with 16384 that is 8193 writes and 16386
  // events.
  for (long at = 0; at <= queued / 2; ++at) {
    ASSERT_EQ(::pwrite(file.get(), "x", 1, 0), 1);
  }
  const TrackedLog log = tracker_->read();
  EXPECT_TRUE(log.lost);
  EXPECT_LE(log.events.size(), static_cast<std::size_t>(queued));
}

}  // namespace
}  // namespace zorbek::platform
