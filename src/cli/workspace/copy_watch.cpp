#include "cli/workspace/copy_watch.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <map>

#include "cli/workspace/worker_tree.hpp"

namespace zorbek::cli::workspace {
namespace {

using platform::TrackedChange;

// Only directories are watched, each under its tree position with this bit
// set; a file is named by its inventory position.
constexpr std::uint64_t k_directory_key = std::uint64_t{1} << 32;

constexpr std::uint64_t directory_key(std::uint32_t index) { return k_directory_key | index; }
constexpr bool is_directory_key(std::uint64_t key) { return (key & k_directory_key) != 0; }
constexpr std::uint32_t position_of(std::uint64_t key) { return static_cast<std::uint32_t>(key); }

bool names_change(TrackedChange change) {
  return change == TrackedChange::NameAdded || change == TrackedChange::NameRemoved;
}

// A directory the reset would open although its owner may not: watching
// would have to follow those opens, so such a tree is not tracked.
bool closed_to_owner(const SnapshotTree& tree) {
  return std::any_of(tree.directories.begin(), tree.directories.end(), [](const SnapshotTree::Directory& directory) {
    return directory.mode && (*directory.mode & S_IRWXU) != S_IRWXU;
  });
}

// Whether a directory the test opened may carry flags nothing reported.
bool flags_unreported(const WorkerRootCapability& capability) {
  const auto reported = platform::ChangeTracker::reports_flag_changes(capability.handle.get());
  return !reported || !*reported;
}

}  // namespace

CopyWatch::CopyWatch(platform::ChangeTracker tracker, std::shared_ptr<const SnapshotTree> tree,
                     platform::WatchGrant grant, bool flags_unreported)
    : tracker_(std::move(tracker)),
      grant_(std::move(grant)),
      tree_(std::move(tree)),
      flags_unreported_(flags_unreported) {
  const SnapshotTree& snapshot = *tree_;
  names_.resize(snapshot.directories.size());
  for (std::uint32_t index = 0; index < snapshot.directories.size(); ++index) {
    const SnapshotTree::Directory& directory = snapshot.directories[index];
    std::vector<Named>& names = names_[index];
    names.reserve(directory.files.size() + directory.directories.size());
    for (const std::uint32_t file : directory.files) {
      names.push_back(Named{snapshot.file_names[file], file});
    }
    for (const std::uint32_t child : directory.directories) {
      names.push_back(Named{snapshot.directories[child].name, directory_key(child)});
    }
    std::sort(names.begin(), names.end(), [](const Named& a, const Named& b) { return a.name < b.name; });
  }
}

std::unique_ptr<CopyWatch> CopyWatch::start(const WorkerRootCapability& capability,
                                            std::shared_ptr<const SnapshotTree> tree,
                                            std::shared_ptr<platform::WatchBudget> budget) {
  if (!tree || closed_to_owner(*tree)) {
    return nullptr;
  }
  auto grant = platform::WatchGrant::take(std::move(budget), tree->directories.size());
  if (!grant) {
    return nullptr;
  }
  auto tracker = platform::ChangeTracker::open(grant->watches());
  if (!tracker) {
    return nullptr;
  }
  std::unique_ptr<CopyWatch> watch(
      new CopyWatch(std::move(*tracker), std::move(tree), std::move(*grant), flags_unreported(capability)));
  if (!watch->watch_all(capability)) {
    return nullptr;
  }
  // The copy is what its first test starts from: it is the baseline.
  if (!watch->drain_own_opens()) {
    return nullptr;
  }
  watch->known_ = true;
  return watch;
}

// One walk in the tree's order, each directory opened once under its
// parent, never through a link.
bool CopyWatch::watch_all(const WorkerRootCapability& capability) {
  const SnapshotTree& tree = *tree_;
  platform::Sys& sys = *capability.sys;
  struct Open {
    std::uint32_t index;
    platform::UniqueFd owned;
    int fd;
  };
  std::vector<Open> stack;
  stack.push_back(Open{0, platform::UniqueFd(), capability.handle.get()});
  for (std::uint32_t index = 0; index < tree.directories.size(); ++index) {
    const SnapshotTree::Directory& directory = tree.directories[index];
    if (index != 0) {
      while (stack.back().index != directory.parent) {
        stack.pop_back();
      }
      auto opened = platform::open_directory_at(sys, stack.back().fd, directory.name);
      if (!opened) {
        return false;
      }
      const int fd = opened->get();
      stack.push_back(Open{index, std::move(*opened), fd});
    }
    if (!tracker_.watch(stack.back().fd, directory_key(index), opens())) {
      return false;
    }
  }
  return true;
}

bool CopyWatch::watch_directory(const WorkerRootCapability& capability, WorkerParentCursor& cursor,
                                std::uint32_t index) {
  if (index == 0) {
    return tracker_.watch(capability.handle.get(), directory_key(0), opens()).has_value();
  }
  auto parent = cursor.resolve(tree_->directories[index].path);
  if (!parent) {
    return false;
  }
  auto opened = platform::open_directory_at(*capability.sys, parent->parent, parent->final_name);
  return opened && tracker_.watch(opened->get(), directory_key(index), opens()).has_value();
}

const CopyWatch::Named* CopyWatch::find_name(std::uint32_t directory, std::string_view name) const {
  const std::vector<Named>& names = names_[directory];
  const auto found =
      std::lower_bound(names.begin(), names.end(), name, [](const Named& a, std::string_view b) { return a.name < b; });
  return found != names.end() && found->name == name ? &*found : nullptr;
}

std::optional<CopyChanges> CopyWatch::changes(bool copy_released) {
  const platform::TrackedLog log = tracker_.read();
  if (!known_ || !log.complete() || !copy_released) {
    return std::nullopt;
  }
  std::map<std::uint32_t, CopyChanges::Directory> by_directory;
  for (const platform::TrackedEvent& event : log.events) {
    if (!is_directory_key(event.key)) {
      return std::nullopt;  // only directories are watched
    }
    const std::uint32_t directory = position_of(event.key);
    if (event.name.empty()) {
      // Opened: its flags may have changed, where the kernel does not say
      // so. Its own mode, owner, times or attributes: the reset must see
      // the whole copy.
      if (event.change != TrackedChange::Opened) {
        return std::nullopt;
      }
      if (flags_unreported_) {
        by_directory[directory].opened = true;
      }
      continue;
    }
    const Named* named = find_name(directory, event.name);
    if (named == nullptr) {
      // A name made and gone again may have been a second link to a file
      // of the copy, written through unseen: what it was is not known.
      if (event.change == TrackedChange::NameRemoved) {
        return std::nullopt;
      }
      if (event.change != TrackedChange::Opened) {
        by_directory[directory].litter = true;
      }
      continue;
    }
    if (is_directory_key(named->key)) {
      // The directory's own watch reports its open; anything else done to
      // a snapshot directory's name or status: the whole copy.
      if (event.change == TrackedChange::Opened) {
        continue;
      }
      return std::nullopt;
    }
    if (names_change(event.change)) {
      return std::nullopt;
    }
    if (event.change == TrackedChange::Opened) {
      continue;  // only read, or written and reported so
    }
    by_directory[directory].files.push_back(position_of(named->key));
  }
  CopyChanges changes;
  changes.directories.reserve(by_directory.size());
  for (auto& [index, directory] : by_directory) {
    directory.index = index;
    std::sort(directory.files.begin(), directory.files.end());
    directory.files.erase(std::unique(directory.files.begin(), directory.files.end()), directory.files.end());
    changes.directories.push_back(std::move(directory));
  }
  return changes;
}

bool CopyWatch::settle(const WorkerRootCapability& capability, const ResetTouches& touched) {
  const platform::TrackedLog log = tracker_.read();
  if (log.lost) {
    // Which watches ended is not known: all are set again on a new queue.
    auto fresh = platform::ChangeTracker::open(grant_.watches());
    if (!fresh) {
      return false;
    }
    tracker_ = std::move(*fresh);
    known_ = watch_all(capability) && drain_own_opens();
    return known_;
  }
  std::vector<std::uint32_t> directories = touched.directories;
  for (const std::uint64_t key : log.ended) {
    directories.push_back(position_of(key));
  }
  // In tree order, so that the cursor opens each parent once.
  std::sort(directories.begin(), directories.end());
  directories.erase(std::unique(directories.begin(), directories.end()), directories.end());
  WorkerParentCursor cursor(capability, false);
  for (const std::uint32_t index : directories) {
    if (!watch_directory(capability, cursor, index)) {
      known_ = false;
      return false;
    }
  }
  known_ = drain_own_opens();
  return known_;
}

// What the tracker's own walk and the reset did (opening directories on the
// way) is not the next test's.
bool CopyWatch::drain_own_opens() { return tracker_.read().complete(); }

}  // namespace zorbek::cli::workspace
