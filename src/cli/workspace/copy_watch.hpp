#pragma once
// The change tracker of one worker copy: every directory and file of the
// snapshot's tree in the copy is watched, so that a reset can visit only
// what a test may have changed instead of every entry.
//
// The tracker is only as good as two promises its user keeps: the copy
// equals the snapshot whenever `start` or `settle` returns, and every
// process of a test is gone before `changes` is asked (a process left
// running could change the copy after the read). Whatever the kernel's
// events cannot pin to a file's content or attributes, or to a name that is
// not the snapshot's, is "unknown": the reset then checks the whole copy.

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
// there (litter), whether it was opened (its inode flags may have changed,
// which nothing else reports), and which of its files (inventory positions) were
// written, opened (for reading or writing: a write through a descriptor or
// mapping that is still open is not reported otherwise, so such a file is
// checked on its stamp) or given new attributes. Every other entry is as
// the last reset left it.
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

// What a reset wrote, made or found replaced, to be watched again: a file
// restored or compared (it may be another file now), a directory made or
// listed.
struct ResetTouches {
  std::vector<std::uint32_t> files;
  std::vector<std::uint32_t> directories;
};

class CopyWatch {
 public:
  // Watches every entry of `tree` in the copy under `capability`, which
  // must equal the snapshot, with watches taken from `budget` (given back
  // when the tracker goes). None when the budget cannot give one watch per
  // entry, when a watch is refused or fails, or when a directory's recorded
  // mode denies its owner something (a reset then opens directories the
  // tracker would have to follow): that copy keeps the whole pass.
  [[nodiscard]] static std::unique_ptr<CopyWatch> start(const WorkerRootCapability& capability,
                                                        std::shared_ptr<const SnapshotTree> tree,
                                                        std::shared_ptr<platform::WatchBudget> budget);

  // What changed since the copy was last settled; none when the tracker
  // cannot tell. Reads the queue: a second call reports only what came
  // after the first.
  [[nodiscard]] std::optional<CopyChanges> changes();

  // After a reset that left the copy equal to the snapshot: drops the
  // events the reset caused and watches again what it touched and every
  // entry whose watch ended. Watches the whole copy afresh when events were
  // lost. False when a watch could not be set: the copy then has no
  // tracker.
  [[nodiscard]] bool settle(const WorkerRootCapability& capability, const ResetTouches& touched);

  [[nodiscard]] std::size_t watches() const { return tracker_.watches(); }

 private:
  struct Named {
    std::string_view name;
    std::uint64_t key;
  };

  CopyWatch(platform::ChangeTracker tracker, std::shared_ptr<const SnapshotTree> tree, platform::WatchGrant grant);
  [[nodiscard]] bool watch_all(const WorkerRootCapability& capability);
  [[nodiscard]] bool watch_file(WorkerParentCursor& cursor, std::uint32_t file);
  [[nodiscard]] bool watch_directory(const WorkerRootCapability& capability, WorkerParentCursor& cursor,
                                     std::uint32_t index);
  [[nodiscard]] bool drain_own_opens();
  [[nodiscard]] const Named* find_name(std::uint32_t directory, std::string_view name) const;

  platform::ChangeTracker tracker_;
  platform::WatchGrant grant_;  // as many watches as the tree has entries
  std::shared_ptr<const SnapshotTree> tree_;
  std::vector<std::uint32_t> parent_of_file_;
  std::vector<std::vector<Named>> names_;  // by directory, sorted by name
  bool known_ = false;
};

}  // namespace zorbek::cli::workspace
