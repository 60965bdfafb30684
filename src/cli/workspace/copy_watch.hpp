#pragma once
// The change tracker of one worker copy: every directory of the snapshot's
// tree in the copy is watched (one watch a directory, which reports what
// happens to the files in it by their names), so that a reset can visit
// only what a test may have changed instead of every entry.
//
// The tracker is only as good as three promises its user keeps: the copy
// equals the snapshot whenever `start` or `settle` returns; every process
// of a test is gone before `changes` is asked (a process left running
// could change the copy after the read); and a test reaches the copy's
// files only through the copy's own names (each test in a mount namespace
// where the copy is a mount of its own: a hard link from outside it fails
// with EXDEV). A hard link made inside the copy is a name the snapshot does
// not have: the reset takes the whole pass when one was removed again
// before the reset, or when litter it removes has a second link (see
// `ResetPass`). Whatever the kernel's events cannot pin to a file's content
// or attributes, or to a name that is not the snapshot's, is "unknown": the
// reset then checks the whole copy.
//
// Opens are not watched (but for a directory's flags, below): a write
// through a mapping whose descriptor outlives the test's processes (parked
// in a socket no process holds) is reported only when the kernel collects
// that socket, in the background, often after the reset has read. The
// reset trusts the events only when the test's init could unmount the
// copy's own mount in the test's namespace once every process was gone:
// the kernel refuses while any file of it is open (a parked descriptor, a
// mapping), and a file's close is reported before its hold on the mount
// goes, so every write has been reported by then. Otherwise (the mount was
// busy, or the init could not say) the reset checks the whole copy. Where
// the kernel does not report a change of inode flags (see
// `ChangeTracker::reports_flag_changes`) directories are watched with their
// opens, and one the test opened has its attributes compared.
//
// What the tracker may miss: a write through a second link made in a
// directory the test made itself, when the test removed the link again
// (and kept the directory) before it ended. Only a watch on the file itself
// reports its link count, and one watch a file does not fit the user's
// share of watches for every copy of a large tree. And a write through a
// parked mapping of a file the test opened through another mount of the
// copy's file system (a test run by root that mounts one in its namespace,
// or a second mount of the run roots' folder the cover does not hide): the
// copy's own mount is then not what holds the file.

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/workspace/copy.hpp"
#include "cli/workspace/worker_root.hpp"
#include "platform/watch/change_tracker.hpp"
#include "platform/watch/watch_budget.hpp"

namespace zorbek::cli::workspace {

// What a test may have changed in a copy, by snapshot directory (tree
// position, ascending): whether names that are not the snapshot's appeared
// there (litter), whether it was opened where the kernel does not report
// flag changes (its inode flags may have changed), and which of its files
// (inventory positions) were written or given new attributes. Every other
// entry is as the last reset left it.
struct CopyChanges {
  struct Directory {
    std::uint32_t index = 0;
    bool litter = false;
    bool opened = false;
    std::vector<std::uint32_t> files;
    bool operator==(const Directory&) const = default;
  };
  std::vector<Directory> directories;
  bool operator==(const CopyChanges&) const = default;
};

// The directories a reset made or listed, to be watched again (a directory
// made again is another one).
struct ResetTouches {
  std::vector<std::uint32_t> directories;
};

class CopyWatch {
 public:
  // Watches every directory of `tree` in the copy under `capability`, which
  // must equal the snapshot, with watches taken from `budget` (given back
  // when the tracker goes). None when the budget cannot give one watch per
  // directory, when a watch is refused or fails, or when a directory's
  // recorded mode denies its owner something (a reset then opens
  // directories the tracker would have to follow): that copy keeps the
  // whole pass.
  [[nodiscard]] static std::unique_ptr<CopyWatch> start(const WorkerRootCapability& capability,
                                                        std::shared_ptr<const SnapshotTree> tree,
                                                        std::shared_ptr<platform::WatchBudget> budget);

  // What changed since the copy was last settled; none when the tracker
  // cannot tell. Reads the queue: a second call reports only what came
  // after the first. `copy_released`: nothing of the copy has been open
  // since the test's processes were gone, so every write has been reported
  // and a file only opened is no change.
  [[nodiscard]] std::optional<CopyChanges> changes(bool copy_released);

  // After a reset that left the copy equal to the snapshot: drops the
  // events the reset caused and watches again the directories it touched
  // and every one whose watch ended. Watches the whole copy afresh when
  // events were lost. False when a watch could not be set: the copy then
  // has no tracker.
  [[nodiscard]] bool settle(const WorkerRootCapability& capability, const ResetTouches& touched);

  [[nodiscard]] std::size_t watches() const { return tracker_.watches(); }

 private:
  struct Named {
    std::string_view name;
    std::uint64_t key;
  };

  CopyWatch(platform::ChangeTracker tracker, std::shared_ptr<const SnapshotTree> tree, platform::WatchGrant grant,
            bool flags_unreported);
  [[nodiscard]] bool watch_all(const WorkerRootCapability& capability);
  [[nodiscard]] bool watch_directory(const WorkerRootCapability& capability, WorkerParentCursor& cursor,
                                     std::uint32_t index);
  [[nodiscard]] bool drain_own_opens();
  [[nodiscard]] const Named* find_name(std::uint32_t directory, std::string_view name) const;
  // Opens are watched only for a directory's flags the kernel does not
  // report (the watch then reports its entries' opens too, which say
  // nothing).
  [[nodiscard]] platform::WatchOpens opens() const {
    return flags_unreported_ ? platform::WatchOpens::yes : platform::WatchOpens::no;
  }

  platform::ChangeTracker tracker_;
  platform::WatchGrant grant_;  // as many watches as the tree has directories
  std::shared_ptr<const SnapshotTree> tree_;
  std::vector<std::vector<Named>> names_;  // by directory, sorted by name
  // The kernel does not report a change of inode flags: a directory the
  // test opened has its attributes compared.
  bool flags_unreported_ = true;
  bool known_ = false;
};

}  // namespace zorbek::cli::workspace
