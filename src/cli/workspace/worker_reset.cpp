// The reset of a worker copy after each mutant: one pass over the copy in
// the snapshot tree's order, each directory opened once, with the stamps
// that spare the pass every read of an unchanged file and every listing of
// a directory whose names are unchanged; or, when the copy's change tracker
// can tell what the test changed, the same checks on those entries alone.

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "cli/workspace/worker_files.hpp"
#include "cli/workspace/worker_reset.hpp"
#include "cli/workspace/worker_tree.hpp"
#include "platform/fd/added_attributes.hpp"
#include "util/fatal.hpp"
#include "util/utf8.hpp"

namespace zorbek::cli::workspace {

using platform::IoError;
using platform::UniqueFd;

namespace {

WorkerFileStamp stamp_of(const struct stat& status) {
  return WorkerFileStamp{status.st_dev,  status.st_ino,  status.st_mode, status.st_nlink,
                         status.st_size, status.st_mtim, status.st_ctim};
}

bool earlier(const timespec& a, const timespec& b) {
  return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

// The present of the file system that holds the worker: the change time a
// mode change gives the root directory. Every later change of any entry
// there gets this time or a later one. None when it cannot be read; the
// pass then takes no stamp. (The root's own status therefore changes with
// every pass: its listing is never trusted.)
std::optional<timespec> worker_clock(const WorkerRootCapability& capability, mode_t mode) {
  platform::Sys& sys = *capability.sys;
  const int fd = capability.handle.get();
  if (sys.fchmod(fd, mode) != 0) {
    return std::nullopt;
  }
  auto after = platform::stat_fd(sys, fd);
  if (!after) {
    return std::nullopt;
  }
  return after->st_ctim;
}

// Gives the root the mode it was made with, before anything in it is
// opened or listed (a test may have closed its working directory even to
// its owner), and reads the clock from that change.
WorkspaceResult<std::optional<timespec>> put_root_mode_back(const WorkerWorkspace& worker) {
  const WorkerRootCapability& capability = worker.capability();
  platform::Sys& sys = *capability.sys;
  const int fd = capability.handle.get();
  // An immutable root (a privileged test) refuses the mode until its flags
  // are the snapshot root's again.
  if (sys.fchmod(fd, worker.root_mode) != 0 &&
      (errno != EPERM || !platform::put_flags_back(sys, fd, worker.snapshot_root->root.handle.get()) ||
       sys.fchmod(fd, worker.root_mode) != 0)) {
    const int error = errno;
    // A root already in its mode needs no change: the pass runs without a
    // clock (and takes no stamp).
    auto status = platform::stat_fd(sys, fd);
    if (status && (status->st_mode & 07777) == worker.root_mode) {
      return std::optional<timespec>();
    }
    return std::unexpected(
        workspace_io_error("restore worker directory mode", capability.root_path, IoError::os(error)));
  }
  auto after = platform::stat_fd(sys, fd);
  return after ? std::optional<timespec>(after->st_ctim) : std::nullopt;
}

// A stamp for an entry proven to be as the snapshot has it, when its last
// change lies before `clock` (read before the entry was inspected).
std::optional<WorkerFileStamp> stamp_if_settled(const struct stat& status, const std::optional<timespec>& clock) {
  if (clock && earlier(status.st_ctim, *clock)) {
    return stamp_of(status);
  }
  return std::nullopt;
}

bool matches(const std::optional<WorkerFileStamp>& stamp, const struct stat& status) {
  return stamp && same_stamp(*stamp, stamp_of(status));
}

// Gives each of the tree's directories at `indexes` (in tree order) the
// mode its project directory has, deepest first; one without a recorded mode
// keeps its own.
WorkspaceResult<void> apply_directory_modes(const WorkerRootCapability& worker, const SnapshotTree& tree,
                                            const std::vector<std::uint32_t>& indexes) {
  WorkerParentCursor cursor(worker, false);
  for (auto it = indexes.rbegin(); it != indexes.rend(); ++it) {
    const SnapshotTree::Directory& directory = tree.directories[*it];
    if (!directory.mode) {
      continue;
    }
    auto parent = cursor.resolve(directory.path);
    if (!parent) {
      return std::unexpected(parent.error());
    }
    if (auto set = platform::set_directory_mode_at(*worker.sys, parent->parent, parent->final_name, *directory.mode);
        !set) {
      return std::unexpected(workspace_io_error("restore worker directory mode", directory.path, set.error()));
    }
  }
  return {};
}

WorkspaceError as_restore_failure(const WorkerWorkspace& worker, WorkspaceError error) {
  if (std::holds_alternative<WorkspaceError::WorkspaceRestore>(error.value) ||
      std::holds_alternative<WorkspaceError::TreeDepthExceeded>(error.value)) {
    return error;
  }
  return WorkspaceError{
      WorkspaceError::WorkspaceRestore{worker.capability().root_path, workspace_error_message(error)}};
}

WorkspaceError inspect_error(std::string_view path, const IoError& error) {
  return is_stopped_on_link(error) ? invalid_path(path) : workspace_io_error("inspect worker entry", path, error);
}

// One directory of the pass, open. The root's descriptor is the
// capability's own.
struct Frame {
  std::uint32_t index = 0;
  UniqueFd owned;
  int fd = -1;
  bool fresh = false;               // made by this pass: nothing of the snapshot's is in it yet
  std::optional<struct stat> seen;  // its status when the pass reached it
};

// One reset: the walk, what it found, and the stamps it renews.
class ResetPass {
 public:
  ResetPass(WorkerWorkspace& worker, WorkerStamps& stamps, std::optional<timespec> clock)
      : worker_(worker),
        tree_(*worker.tree),
        files_(worker.expected_inventory.files),
        stamps_(stamps),
        clock_(clock),
        sys_(*worker.capability().sys),
        snapshot_(worker.snapshot_root->root, false),
        target_(worker.capability(), true),
        found_modes_(tree_.directories.size()) {}

  WorkspaceResult<void> run();
  // Visits only what `changes` names: counts everything else as the copy
  // held it after the last reset. False when what it met says the test
  // may have changed more (litter with a second link: a file of the copy
  // may have been written through it): the whole pass must decide.
  WorkspaceResult<bool> run_tracked(const CopyChanges& changes);
  // What the test had left in the copy: every entry the pass found, before
  // it changed anything.
  [[nodiscard]] const CopyFootprint& left() const { return left_; }
  // What a tracked pass took away, and counts it in this pass (one that
  // runs after it).
  [[nodiscard]] const CopyFootprint& taken() const { return taken_; }
  void carry(const CopyFootprint& taken) { left_.add(taken); }
  // What the pass wrote, compared or listed.
  [[nodiscard]] const ResetTouches& touched() const { return touched_; }

 private:
  WorkspaceResult<Frame> enter(std::uint32_t index, const Frame& parent);
  WorkspaceResult<Frame> make(std::uint32_t index, const Frame& parent);
  WorkspaceResult<void> visit(Frame& frame);
  WorkspaceResult<void> clear_litter(Frame& frame);
  WorkspaceResult<void> put_attributes_back(const Frame& frame);
  WorkspaceResult<void> check_files(const Frame& frame);
  WorkspaceResult<void> check_file(const Frame& frame, std::uint32_t file);
  WorkspaceResult<void> restore(std::uint32_t file, std::optional<UniqueFd> source);
  WorkspaceResult<void> take_away(int parent, const std::string& name, std::optional<std::string_view> path,
                                  std::string_view display, std::uint64_t depth);
  WorkspaceResult<void> put_modes_back();

  WorkerWorkspace& worker_;
  const SnapshotTree& tree_;
  const CopyManifest& files_;
  WorkerStamps& stamps_;
  std::optional<timespec> clock_;
  platform::Sys& sys_;
  WorkerParentCursor snapshot_;
  WorkerParentCursor target_;
  // The mode each snapshot directory was found with; none when it was made.
  std::vector<std::optional<mode_t>> found_modes_;
  CopyFootprint left_;
  // What a tracked pass took away (added to `left_` at its end); a whole
  // pass counts straight into `left_`.
  CopyFootprint taken_;
  CopyFootprint* counted_ = &left_;
  ResetTouches touched_;
  bool linked_litter_ = false;  // an entry it took away had another link
};

WorkspaceResult<void> ResetPass::run() {
  stamps_.files.resize(files_.size());
  stamps_.directories.resize(tree_.directories.size());
  std::vector<Frame> stack;
  stack.push_back(Frame{0, UniqueFd(), worker_.capability().handle.get(), false, std::nullopt});
  if (auto visited = visit(stack.back()); !visited) {
    return visited;
  }
  for (std::uint32_t index = 1; index < tree_.directories.size(); ++index) {
    const std::uint32_t parent = tree_.directories[index].parent;
    while (stack.back().index != parent) {
      stack.pop_back();
    }
    auto entered = enter(index, stack.back());
    if (!entered) {
      return std::unexpected(entered.error());
    }
    stack.push_back(std::move(*entered));
    if (auto visited = visit(stack.back()); !visited) {
      return visited;
    }
  }
  stack.clear();
  return put_modes_back();
}

// With no snapshot name made, removed or moved, every snapshot entry is in
// its place, so the copy holds what the last reset left but for the
// changed files (each counted again as found) and the litter (counted as
// it is removed). No directory mode changed, and no directory is closed to
// its owner (a tracked copy has none), so no mode needs putting back.
WorkspaceResult<bool> ResetPass::run_tracked(const CopyChanges& changes) {
  stamps_.files.resize(files_.size());
  stamps_.directories.resize(tree_.directories.size());
  left_ = tree_.footprint;
  counted_ = &taken_;
  for (const CopyChanges::Directory& changed : changes.directories) {
    const SnapshotTree::Directory& directory = tree_.directories[changed.index];
    Frame frame{changed.index, UniqueFd(), worker_.capability().handle.get(), false, std::nullopt};
    if (changed.index != 0) {
      auto parent = target_.resolve(directory.path);
      if (!parent) {
        return std::unexpected(parent.error());
      }
      auto opened = open_worker_directory(sys_, parent->parent, parent->final_name, directory.path);
      if (!opened) {
        return std::unexpected(opened.error());
      }
      frame.owned = std::move(*opened);
      frame.fd = frame.owned.get();
    }
    // Opened where flag changes go unreported: its flags may have changed.
    // Every other change of its own status was reported, and the tracker
    // then had no account to give.
    if (changed.opened) {
      if (auto put = put_attributes_back(frame); !put) {
        return std::unexpected(put.error());
      }
    }
    if (changed.litter) {
      stamps_.directories[changed.index].reset();
      touched_.directories.push_back(changed.index);
      if (auto cleared = clear_litter(frame); !cleared) {
        return std::unexpected(cleared.error());
      }
      if (linked_litter_) {
        return false;
      }
    }
    for (const std::uint32_t file : changed.files) {
      // Counted again as the check finds it.
      left_.entries -= 1;
      left_.bytes -= left_.bytes == UINT64_MAX ? 0 : files_[file].size;
      if (auto checked = check_file(frame, file); !checked) {
        return std::unexpected(checked.error());
      }
    }
  }
  left_.add(taken_);
  return true;
}

// Reaches the snapshot directory `index` in its parent: opens it, or makes
// it when it is missing or something else stands at its name (which is
// counted and removed).
WorkspaceResult<Frame> ResetPass::enter(std::uint32_t index, const Frame& parent) {
  const SnapshotTree::Directory& directory = tree_.directories[index];
  if (parent.fresh) {
    return make(index, parent);
  }
  auto status = platform::stat_at(sys_, parent.fd, directory.name);
  if (!status) {
    if (status.error().is_os(ENOENT)) {
      return make(index, parent);
    }
    return std::unexpected(inspect_error(directory.path, status.error()));
  }
  if (!S_ISDIR(status->st_mode)) {
    if (auto removed = take_away(parent.fd, directory.name, directory.path, directory.path, directory.depth);
        !removed) {
      return std::unexpected(removed.error());
    }
    return make(index, parent);
  }
  left_.add_directory(directory.depth, directory.path);
  found_modes_[index] = status->st_mode & 07777;
  auto opened = open_walked_directory(sys_, parent.fd, directory.name, *status, directory.path);
  if (!opened) {
    return std::unexpected(opened.error());
  }
  Frame frame{index, std::move(*opened), -1, false, *status};
  frame.fd = frame.owned.get();
  return frame;
}

WorkspaceResult<Frame> ResetPass::make(std::uint32_t index, const Frame& parent) {
  const SnapshotTree::Directory& directory = tree_.directories[index];
  target_.forget();
  if (auto made = ensure_worker_directory(worker_.capability(), directory.path); !made) {
    return std::unexpected(made.error());
  }
  auto opened = open_worker_directory(sys_, parent.fd, directory.name, directory.path);
  if (!opened) {
    return std::unexpected(opened.error());
  }
  Frame frame{index, std::move(*opened), -1, true, std::nullopt};
  frame.fd = frame.owned.get();
  return frame;
}

// The entries of one directory of the snapshot, as the pass found it.
//
// Its stamp is taken from the status the pass found it with. It is only
// ever wrong when the directory did not hold the snapshot's names then, and
// then this pass changes its names (removes what is not the snapshot's,
// makes what is missing), which moves its change time past the stamp's:
// the stamp can never match again. So no stamp outlives a change.
WorkspaceResult<void> ResetPass::visit(Frame& frame) {
  std::optional<WorkerFileStamp>& stamp = stamps_.directories[frame.index];
  if (frame.fresh) {
    touched_.directories.push_back(frame.index);
    stamp.reset();
    for (const std::uint32_t file : tree_.directories[frame.index].files) {
      if (auto restored = restore(file, std::nullopt); !restored) {
        return restored;
      }
    }
    return {};
  }
  // The root's status moves with every pass (the clock): it is always listed.
  const bool trusted = frame.seen && matches(stamp, *frame.seen);
  stamp = frame.seen ? stamp_if_settled(*frame.seen, clock_) : std::nullopt;
  if (!trusted) {
    touched_.directories.push_back(frame.index);
    // First: an immutable directory refuses the removal of its litter, and
    // a file restored here takes some of its flags.
    if (auto put = put_attributes_back(frame); !put) {
      return put;
    }
    if (auto cleared = clear_litter(frame); !cleared) {
      return cleared;
    }
  }
  return check_files(frame);
}

// Lists the directory and takes away every entry the snapshot does not
// have there (counted first).
WorkspaceResult<void> ResetPass::clear_litter(Frame& frame) {
  const SnapshotTree::Directory& directory = tree_.directories[frame.index];
  std::vector<std::string_view> names;
  names.reserve(directory.files.size() + directory.directories.size());
  for (const std::uint32_t file : directory.files) {
    names.emplace_back(tree_.file_names[file]);
  }
  for (const std::uint32_t child : directory.directories) {
    names.emplace_back(tree_.directories[child].name);
  }
  std::sort(names.begin(), names.end());
  const std::string_view shown =
      directory.path.empty() ? std::string_view(worker_.capability().root_path) : std::string_view(directory.path);
  // The root is listed through a description of its own; any other
  // directory through the one the pass just opened, which it gets back.
  auto listing = frame.index == 0 ? platform::DirectoryEnumeration::open(sys_, frame.fd)
                                  : platform::IoResult<platform::DirectoryEnumeration>(
                                        platform::DirectoryEnumeration::adopt(sys_, std::move(frame.owned)));
  if (!listing) {
    return std::unexpected(workspace_io_error("enumerate worker directory", shown, listing.error()));
  }
  const int fd = frame.index == 0 ? frame.fd : listing->fd();
  WorkspaceResult<void> outcome;
  for (;;) {
    auto next = listing->next();
    if (!next) {
      outcome = std::unexpected(workspace_io_error("enumerate worker directory", shown, next.error()));
      break;
    }
    if (!*next) {
      break;
    }
    const std::string& name = (*next)->name;
    if (std::binary_search(names.begin(), names.end(), std::string_view(name))) {
      continue;
    }
    // A name that is not UTF-8 has no root-relative text: it goes by its
    // listed name, descriptor-relative like every other removal, and
    // messages show the directory above it.
    const bool named = util::is_valid_utf8(name);
    const std::string path = named ? join_relative_path(directory.path, name) : std::string();
    const std::string_view display = named ? std::string_view(path) : shown;
    if (auto removed = take_away(fd, name, named ? std::optional<std::string_view>(path) : std::nullopt, display,
                                 directory.depth + 1);
        !removed) {
      outcome = std::unexpected(removed.error());
      break;
    }
  }
  if (frame.index != 0) {
    frame.owned = std::move(*listing).take_fd();
    frame.fd = frame.owned.get();
  }
  return outcome;
}

// What a test may have added to a directory besides names (a `user.*`
// attribute, an inode flag such as no-dump) is taken away, against the
// snapshot's own directory.
WorkspaceResult<void> ResetPass::put_attributes_back(const Frame& frame) {
  const SnapshotTree::Directory& directory = tree_.directories[frame.index];
  const std::string_view shown =
      directory.path.empty() ? std::string_view(worker_.capability().root_path) : std::string_view(directory.path);
  UniqueFd owned;
  int model = worker_.snapshot_root->root.handle.get();
  if (frame.index != 0) {
    auto parent = snapshot_.resolve(directory.path);
    if (!parent) {
      return std::unexpected(parent.error());
    }
    auto opened = open_worker_directory(sys_, parent->parent, parent->final_name, directory.path);
    if (!opened) {
      return std::unexpected(opened.error());
    }
    owned = std::move(*opened);
    model = owned.get();
  }
  auto added = platform::carries_added_attributes(sys_, frame.fd, model);
  if (!added) {
    return std::unexpected(workspace_io_error("inspect worker attributes", shown, added.error()));
  }
  if (!*added) {
    return {};
  }
  auto removed = platform::remove_added_attributes(sys_, frame.fd, model);
  if (!removed && removed.error().is_os(EACCES)) {
    // Removing an attribute takes write permission on the directory: it
    // is granted for the removal and taken back.
    auto status = platform::stat_fd(sys_, frame.fd);
    if (status && sys_.fchmod(frame.fd, (status->st_mode & 07777) | S_IRWXU) == 0) {
      removed = platform::remove_added_attributes(sys_, frame.fd, model);
      if (sys_.fchmod(frame.fd, status->st_mode & 07777) != 0 && removed) {
        removed = std::unexpected(IoError::os(errno));
      }
    }
  }
  if (!removed) {
    return std::unexpected(workspace_io_error("restore worker attributes", shown, removed.error()));
  }
  return {};
}

WorkspaceResult<void> ResetPass::check_files(const Frame& frame) {
  for (const std::uint32_t file : tree_.directories[frame.index].files) {
    if (auto checked = check_file(frame, file); !checked) {
      return checked;
    }
  }
  return {};
}

// One snapshot file in its open directory: counted, trusted on its stamp,
// else compared byte for byte and restored when it differs.
WorkspaceResult<void> ResetPass::check_file(const Frame& frame, std::uint32_t file) {
  const int directory = frame.fd;
  const std::string& name = tree_.file_names[file];
  const std::string& path = files_[file].path;
  std::optional<WorkerFileStamp>& stamp = stamps_.files[file];
  auto status = platform::stat_at(sys_, directory, name);
  if (!status) {
    if (status.error().is_os(ENOENT)) {
      return restore(file, std::nullopt);
    }
    return std::unexpected(inspect_error(path, status.error()));
  }
  if (!S_ISREG(status->st_mode)) {
    if (auto removed = take_away(directory, name, path, path, tree_.directories[frame.index].depth + 1); !removed) {
      return removed;
    }
    return restore(file, std::nullopt);
  }
  left_.add_entry();
  left_.add_bytes(static_cast<std::uint64_t>(status->st_size));
  if (matches(stamp, *status)) {
    return {};  // untouched since a pass proved it equal: nothing to read
  }
  stamp.reset();
  auto source = open_snapshot_file(snapshot_, path);
  if (!source) {
    return std::unexpected(source.error());
  }
  auto same = verify_restored_file(target_, path, source->get(), files_[file], tree_.file_modes[file]);
  if (!same) {
    return std::unexpected(same.error());
  }
  if (*same) {
    stamp = stamp_if_settled(*status, clock_);
    return {};
  }
  return restore(file, std::move(*source));
}

// Writes the snapshot file back, and proves it wrote the project's bytes
// as the run copied them (the manifest's hash): a snapshot that a process
// wrote since (a test that could reach it) is never handed on. Where the
// snapshot file no longer holds them, the project's file is copied instead
// if it still does; otherwise the copy cannot be made the project again,
// and the run stops. A file just written has no stamp: it changed after
// the pass's clock.
WorkspaceResult<void> ResetPass::restore(std::uint32_t file, std::optional<UniqueFd> source) {
  const ManifestEntry& entry = files_[file];
  const std::string& path = entry.path;
  stamps_.files[file].reset();
  if (!source) {
    auto opened = open_snapshot_file(snapshot_, path);
    if (!opened) {
      return std::unexpected(opened.error());
    }
    source.emplace(std::move(*opened));
  }
  if (auto restored = restore_worker_entry(target_, path, source->get(), entry.size, tree_.file_modes[file]);
      !restored) {
    return restored;
  }
  auto proven = worker_file_as_recorded(target_, path, entry, tree_.file_modes[file], source->get());
  if (!proven || *proven) {
    return proven ? WorkspaceResult<void>() : std::unexpected(proven.error());
  }
  auto project = open_worker_root(worker_.project_root);
  if (project) {
    auto original = open_worker_file_for_read(*project, path);
    if (original) {
      if (auto restored = restore_worker_entry(target_, path, original->get(), entry.size, tree_.file_modes[file]);
          !restored) {
        return restored;
      }
      proven = worker_file_as_recorded(target_, path, entry, tree_.file_modes[file], original->get());
      if (!proven) {
        return std::unexpected(proven.error());
      }
      if (*proven) {
        return {};
      }
    }
  }
  return std::unexpected(WorkspaceError{WorkspaceError::WorkspaceRestore{
      worker_.capability().root_path,
      "neither the run's snapshot nor the project still holds " + path + " as the run copied it"}});
}

WorkspaceResult<void> ResetPass::take_away(int parent, const std::string& name, std::optional<std::string_view> path,
                                           std::string_view display, std::uint64_t depth) {
  target_.forget();
  return remove_worker_entry_tree(sys_, parent, name, path, display, depth, counted_, &linked_litter_);
}

// A directory's mode is part of the tree: put back every mode a test
// changed, every directory made again, and every directory whose project
// mode denies its owner something (the walk or a restore inside it may
// have opened it).
WorkspaceResult<void> ResetPass::put_modes_back() {
  if (!worker_.directory_modes) {
    return {};
  }
  std::vector<std::uint32_t> remode;
  for (std::uint32_t index = 1; index < tree_.directories.size(); ++index) {
    const std::optional<mode_t>& recorded = tree_.directories[index].mode;
    if (!recorded) {
      continue;
    }
    const std::optional<mode_t>& found = found_modes_[index];
    if (!found || *found != *recorded || (*recorded & S_IRWXU) != S_IRWXU) {
      remode.push_back(index);
    }
  }
  return apply_directory_modes(worker_.capability(), tree_, remode);
}

}  // namespace

SnapshotTree build_snapshot_tree(const ProjectInventory& inventory,
                                 const std::map<std::string, mode_t, ManifestPathLess>& file_modes,
                                 const DirectoryModes* directory_modes) {
  SnapshotTree tree;
  tree.directories.reserve(inventory.directories.size() + 1);
  tree.directories.emplace_back();
  std::unordered_map<std::string_view, std::uint32_t> index_of;
  index_of.reserve(inventory.directories.size() + 1);
  index_of.emplace(std::string_view(), 0);
  const auto parent_of = [&](std::string_view path) -> std::pair<std::uint32_t, std::string_view> {
    const auto slash = path.rfind('/');
    const std::string_view parent = slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
    const auto found = index_of.find(parent);
    if (found == index_of.end()) {
      util::fatal_internal("every inventory entry's directory is in the inventory");
    }
    return {found->second, slash == std::string_view::npos ? path : path.substr(slash + 1)};
  };
  for (const std::string& path : inventory.directories) {
    const auto [parent, name] = parent_of(path);
    const auto index = static_cast<std::uint32_t>(tree.directories.size());
    SnapshotTree::Directory directory;
    directory.path = path;
    directory.name = std::string(name);
    directory.parent = parent;
    directory.depth = tree.directories[parent].depth + 1;
    if (directory_modes != nullptr) {
      if (const auto mode = directory_modes->find(path); mode != directory_modes->end()) {
        directory.mode = mode->second;
      }
    }
    tree.footprint.add_directory(directory.depth, path);
    tree.directories.push_back(std::move(directory));
    tree.directories[parent].directories.push_back(index);
    // The inventory's strings outlive the map, which is local.
    index_of.emplace(std::string_view(path), index);
  }
  tree.file_names.reserve(inventory.files.size());
  tree.file_modes.reserve(inventory.files.size());
  for (std::uint32_t index = 0; index < inventory.files.size(); ++index) {
    const ManifestEntry& entry = inventory.files[index];
    const auto [parent, name] = parent_of(entry.path);
    const auto mode = file_modes.find(entry.path);
    if (mode == file_modes.end()) {
      util::fatal_internal("every snapshot file has a recorded mode");
    }
    tree.directories[parent].files.push_back(index);
    tree.file_names.emplace_back(name);
    tree.file_modes.push_back(mode->second & 07777);
    tree.footprint.add_entry();
    tree.footprint.add_bytes(entry.size);
  }
  return tree;
}

bool same_stamp(const WorkerFileStamp& a, const WorkerFileStamp& b) {
  const auto same_time = [](const timespec& x, const timespec& y) {
    return x.tv_sec == y.tv_sec && x.tv_nsec == y.tv_nsec;
  };
  return a.device == b.device && a.inode == b.inode && a.mode == b.mode && a.links == b.links && a.size == b.size &&
         same_time(a.modified, b.modified) && same_time(a.changed, b.changed);
}

bool WorkerWorkspace::stamped(const std::string& path) const {
  if (!stamps) {
    return false;
  }
  const ManifestEntry* entry = manifest_lookup(expected_inventory.files, path);
  if (entry == nullptr) {
    return false;
  }
  const auto index = static_cast<std::size_t>(entry - expected_inventory.files.data());
  return index < stamps->files.size() && stamps->files[index].has_value();
}

void stamp_new_worker(WorkerWorkspace& worker) {
  const auto clock = worker_clock(worker.capability(), worker.root_mode);
  if (!clock || !worker.tree) {
    return;
  }
  const SnapshotTree& tree = *worker.tree;
  const CopyManifest& files = worker.expected_inventory.files;
  platform::Sys& sys = *worker.capability().sys;
  WorkerStamps stamps;
  stamps.files.resize(files.size());
  stamps.directories.resize(tree.directories.size());
  std::vector<Frame> stack;
  stack.push_back(Frame{0, UniqueFd(), worker.capability().handle.get(), false, std::nullopt});
  for (std::uint32_t index = 0; index < tree.directories.size(); ++index) {
    const SnapshotTree::Directory& directory = tree.directories[index];
    if (index != 0) {
      while (stack.back().index != directory.parent) {
        stack.pop_back();
      }
      auto status = platform::stat_at(sys, stack.back().fd, directory.name);
      if (!status || !S_ISDIR(status->st_mode)) {
        return;
      }
      auto opened = platform::open_directory_at(sys, stack.back().fd, directory.name);
      if (!opened) {
        return;
      }
      // Just made from the snapshot's lists: it holds the snapshot's names.
      stamps.directories[index] = stamp_if_settled(*status, clock);
      Frame frame{index, std::move(*opened), -1, false, std::nullopt};
      frame.fd = frame.owned.get();
      stack.push_back(std::move(frame));
    }
    for (const std::uint32_t file : directory.files) {
      auto status = platform::stat_at(sys, stack.back().fd, tree.file_names[file]);
      if (!status) {
        return;
      }
      if (S_ISREG(status->st_mode) && status->st_nlink == 1 &&
          static_cast<std::uint64_t>(status->st_size) == files[file].size &&
          (status->st_mode & 07777) == tree.file_modes[file]) {
        stamps.files[file] = stamp_if_settled(*status, clock);
      }
    }
  }
  *worker.stamps = std::move(stamps);
}

WorkspaceResult<void> apply_all_directory_modes(const WorkerWorkspace& worker) {
  if (!worker.directory_modes || !worker.tree) {
    return {};
  }
  std::vector<std::uint32_t> all;
  all.reserve(worker.tree->directories.size());
  for (std::uint32_t index = 1; index < worker.tree->directories.size(); ++index) {
    all.push_back(index);
  }
  return apply_directory_modes(worker.capability(), *worker.tree, all);
}

WorkspaceResult<void> reset_worker_workspace(WorkerWorkspace& worker, bool copy_released) {
  if (!worker.tree) {
    util::fatal_internal("a worker copy knows its snapshot's tree");
  }
  const auto began = std::chrono::steady_clock::now();
  // Only what this pass proves is kept: a failed reset leaves no stamp.
  std::unique_ptr<WorkerStamps> stamps = std::exchange(worker.stamps, std::make_unique<WorkerStamps>());
  if (!stamps) {
    stamps = std::make_unique<WorkerStamps>();
  }
  const std::optional<CopyChanges> changes = worker.watch ? worker.watch->changes(copy_released) : std::nullopt;
  // Read before any entry is inspected, so a stamp taken in this pass
  // predates every change made after its inspection.
  auto root = put_root_mode_back(worker);
  if (!root) {
    worker.watch.reset();
    return std::unexpected(as_restore_failure(worker, root.error()));
  }
  const std::optional<timespec> clock = *root;
  std::optional<ResetPass> pass(std::in_place, worker, *stamps, clock);
  WorkspaceResult<void> reset;
  bool accounted = false;
  if (changes) {
    auto tracked = pass->run_tracked(*changes);
    accounted = tracked && *tracked;
  }
  if (!accounted) {
    // No tracker, or its account did not hold (an entry it called
    // unchanged was not there, or litter was a second link to a file): the
    // whole pass decides, on stamps proven before.
    const CopyFootprint taken = pass->taken();
    pass.emplace(worker, *stamps, clock);
    reset = pass->run();
    pass->carry(taken);
  }
  if (!reset) {
    worker.watch.reset();
    return std::unexpected(as_restore_failure(worker, reset.error()));
  }
  worker.stamps = std::move(stamps);
  if (worker.watch && !worker.watch->settle(worker.capability(), pass->touched())) {
    worker.watch.reset();
  }
  if (worker.footprints) {
    // The copy is the project again, and no test runs in it before the
    // next one: its figure is the tree's.
    worker.footprints->settle(worker.root_id, worker.tree->footprint);
    worker.footprints->report(CopyReport{worker.worker, worker.root_id, pass->left(), worker.tree->footprint, began,
                                         std::chrono::steady_clock::now() - began});
  }
  return {};
}

}  // namespace zorbek::cli::workspace
