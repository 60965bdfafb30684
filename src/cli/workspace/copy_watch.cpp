#include "cli/workspace/copy_watch.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <map>

#include "cli/workspace/worker_tree.hpp"

namespace zorbek::cli::workspace {
namespace {

using platform::TrackedChange;

// A file is watched under its inventory position, a directory under its
// tree position with this bit set.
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

// One watch per directory and per file.
std::size_t entries_of(const SnapshotTree& tree) { return tree.directories.size() + tree.file_names.size(); }

}  // namespace

CopyWatch::CopyWatch(platform::ChangeTracker tracker, std::shared_ptr<const SnapshotTree> tree,
                     platform::WatchGrant grant)
    : tracker_(std::move(tracker)), grant_(std::move(grant)), tree_(std::move(tree)) {
  const SnapshotTree& snapshot = *tree_;
  parent_of_file_.resize(snapshot.file_names.size());
  names_.resize(snapshot.directories.size());
  for (std::uint32_t index = 0; index < snapshot.directories.size(); ++index) {
    const SnapshotTree::Directory& directory = snapshot.directories[index];
    std::vector<Named>& names = names_[index];
    names.reserve(directory.files.size() + directory.directories.size());
    for (const std::uint32_t file : directory.files) {
      parent_of_file_[file] = index;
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
  auto grant = platform::WatchGrant::take(std::move(budget), entries_of(*tree));
  if (!grant) {
    return nullptr;
  }
  auto tracker = platform::ChangeTracker::open(grant->watches());
  if (!tracker) {
    return nullptr;
  }
  std::unique_ptr<CopyWatch> watch(new CopyWatch(std::move(*tracker), std::move(tree), std::move(*grant)));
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
    if (!tracker_.watch(stack.back().fd, directory_key(index), platform::WatchOpens::yes)) {
      return false;
    }
    for (const std::uint32_t file : directory.files) {
      if (!tracker_.watch_at(stack.back().fd, tree.file_names[file], file, platform::WatchOpens::yes)) {
        return false;
      }
    }
  }
  return true;
}

bool CopyWatch::watch_file(WorkerParentCursor& cursor, std::uint32_t file) {
  const SnapshotTree& tree = *tree_;
  const std::string path = join_relative_path(tree.directories[parent_of_file_[file]].path, tree.file_names[file]);
  auto parent = cursor.resolve(path);
  return parent && tracker_.watch_at(parent->parent, parent->final_name, file, platform::WatchOpens::yes).has_value();
}

bool CopyWatch::watch_directory(const WorkerRootCapability& capability, WorkerParentCursor& cursor,
                                std::uint32_t index) {
  if (index == 0) {
    return tracker_.watch(capability.handle.get(), directory_key(0), platform::WatchOpens::yes).has_value();
  }
  auto parent = cursor.resolve(tree_->directories[index].path);
  if (!parent) {
    return false;
  }
  auto opened = platform::open_directory_at(*capability.sys, parent->parent, parent->final_name);
  return opened && tracker_.watch(opened->get(), directory_key(index), platform::WatchOpens::yes).has_value();
}

const CopyWatch::Named* CopyWatch::find_name(std::uint32_t directory, std::string_view name) const {
  const std::vector<Named>& names = names_[directory];
  const auto found =
      std::lower_bound(names.begin(), names.end(), name, [](const Named& a, std::string_view b) { return a.name < b; });
  return found != names.end() && found->name == name ? &*found : nullptr;
}

std::optional<CopyChanges> CopyWatch::changes() {
  const platform::TrackedLog log = tracker_.read();
  if (!known_ || !log.complete()) {
    return std::nullopt;
  }
  std::map<std::uint32_t, CopyChanges::Directory> by_directory;
  for (const platform::TrackedEvent& event : log.events) {
    if (event.change == TrackedChange::Opened) {
      // An entry's open is reported by its own watch too (with no name);
      // a litter entry's makes no difference, its making was reported.
      if (!event.name.empty()) {
        continue;
      }
      if (is_directory_key(event.key)) {
        by_directory[position_of(event.key)].opened = true;
        continue;
      }
    }
    std::uint32_t file = 0;
    if (!is_directory_key(event.key)) {
      file = position_of(event.key);
    } else {
      const std::uint32_t directory = position_of(event.key);
      // A directory's own mode, owner or times, or a snapshot name made,
      // removed or moved: the reset must see the whole copy.
      if (event.name.empty()) {
        return std::nullopt;
      }
      const Named* named = find_name(directory, event.name);
      if (named == nullptr) {
        by_directory[directory].litter = true;
        continue;
      }
      if (is_directory_key(named->key) || names_change(event.change)) {
        return std::nullopt;
      }
      file = position_of(named->key);
    }
    if (names_change(event.change)) {
      return std::nullopt;
    }
    by_directory[parent_of_file_[file]].files.push_back(file);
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
  std::vector<std::uint32_t> files = touched.files;
  std::vector<std::uint32_t> directories = touched.directories;
  for (const std::uint64_t key : log.ended) {
    (is_directory_key(key) ? directories : files).push_back(position_of(key));
  }
  // In tree order, so that the cursor opens each parent once.
  std::sort(directories.begin(), directories.end());
  directories.erase(std::unique(directories.begin(), directories.end()), directories.end());
  std::sort(files.begin(), files.end());
  files.erase(std::unique(files.begin(), files.end()), files.end());
  WorkerParentCursor cursor(capability, false);
  for (const std::uint32_t index : directories) {
    if (!watch_directory(capability, cursor, index)) {
      known_ = false;
      return false;
    }
  }
  for (const std::uint32_t file : files) {
    if (!watch_file(cursor, file)) {
      known_ = false;
      return false;
    }
  }
  known_ = drain_own_opens();
  return known_;
}

// Watching opens the directories on the way, which their watches report:
// those opens are the tracker's own, not the next test's.
bool CopyWatch::drain_own_opens() { return tracker_.read().complete(); }

}  // namespace zorbek::cli::workspace
