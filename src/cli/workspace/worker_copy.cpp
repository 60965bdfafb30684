// Worker copies made from the shared snapshot, and their reset after each
// mutant.

#include <sys/stat.h>

#include <algorithm>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "cli/workspace/copy.hpp"
#include "cli/workspace/worker_files.hpp"
#include "cli/workspace/worker_tree.hpp"
#include "util/fatal.hpp"
#include "util/utf8.hpp"

namespace zorbek::cli::workspace {
namespace {

// The request must name this snapshot's preflight, one of its workers, its
// allowance, and the reservation the registry is bound to; the caller holds
// the registry mutex.
WorkspaceResult<void> check_request(const SharedSnapshot& snapshot, const WorkerRegistry& registry,
                                    const WorkerCopyRequest& request) {
  if (request.preflight != snapshot.preflight) {
    return std::unexpected(WorkspaceError{WorkspaceError::PreflightMismatch{snapshot.preflight, request.preflight}});
  }
  if (request.worker >= snapshot.jobs) {
    return std::unexpected(WorkspaceError{WorkspaceError::WorkerOutOfRange{request.worker, snapshot.jobs}});
  }
  if (request.allowance != snapshot.aggregate_allowance) {
    return std::unexpected(
        WorkspaceError{WorkspaceError::AllowanceMismatch{snapshot.aggregate_allowance, request.allowance}});
  }
  if (registry.binding) {
    if (registry.binding->first != request.reservation) {
      return std::unexpected(
          WorkspaceError{WorkspaceError::ReservationMismatch{registry.binding->first, request.reservation}});
    }
    if (registry.binding->second != snapshot.aggregate_allowance) {
      return std::unexpected(
          WorkspaceError{WorkspaceError::AllowanceMismatch{registry.binding->second, snapshot.aggregate_allowance}});
    }
  }
  return {};
}

WorkspaceResult<void> copy_snapshot_into_worker(const SharedSnapshot& snapshot, const WorkerRootCapability& worker,
                                                std::uint64_t& counter) {
  for (const auto& directory : snapshot.inventory.directories) {
    if (auto made = ensure_worker_directory(worker, directory); !made) {
      return std::unexpected(made.error());
    }
  }
  WorkerParentCursor source(snapshot.snapshot_root->root, false);
  WorkerParentCursor target(worker, true);
  for (const auto& entry : snapshot.inventory.files) {
    const auto mode = snapshot.mode_by_path->find(entry.path);
    if (mode == snapshot.mode_by_path->end()) {
      return std::unexpected(
          WorkspaceError{WorkspaceError::WorkspaceRestore{entry.path, "shared snapshot is missing a manifest entry"}});
    }
    if (auto copied = copy_snapshot_file_into_worker(source, target, entry, mode->second, *snapshot.allowance, counter);
        !copied) {
      return std::unexpected(copied.error());
    }
  }
  return {};
}

// Gives each of `directories` the mode its project directory has, deepest
// first. A directory a test may have changed, or that the copy or reset
// opened for its owner, is listed; one without a recorded mode keeps its own.
WorkspaceResult<void> apply_directory_modes(const WorkerRootCapability& worker, const DirectoryModes& modes,
                                            const std::vector<std::string_view>& directories) {
  WorkerParentCursor cursor(worker, false);
  for (auto it = directories.rbegin(); it != directories.rend(); ++it) {
    const auto mode = modes.find(*it);
    if (mode == modes.end()) {
      continue;
    }
    auto parent = cursor.resolve(*it);
    if (!parent) {
      return std::unexpected(parent.error());
    }
    if (auto set = platform::set_directory_mode_at(*worker.sys, parent->parent, parent->final_name, mode->second);
        !set) {
      return std::unexpected(workspace_io_error("restore worker directory mode", *it, set.error()));
    }
  }
  return {};
}

WorkspaceResult<void> apply_all_directory_modes(const WorkerWorkspace& worker) {
  if (!worker.directory_modes) {
    return {};
  }
  std::vector<std::string_view> all;
  all.reserve(worker.expected_inventory.directories.size());
  for (const auto& directory : worker.expected_inventory.directories) {
    all.emplace_back(directory);
  }
  return apply_directory_modes(worker.capability(), *worker.directory_modes, all);
}

WorkspaceResult<void> check_worker_import_roots(const WorkerWorkspace& worker,
                                                const std::vector<std::string>& import_roots) {
  for (const auto& import_root : import_roots) {
    struct stat status {};
    const std::string path = worker.capability().root_path + "/" + import_root;
    if (::stat(path.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) {
      return std::unexpected(WorkspaceError{WorkspaceError::ImportRootUnavailable{import_root}});
    }
  }
  return {};
}

WorkerFileStamp stamp_of(const struct stat& status) {
  return WorkerFileStamp{status.st_dev,  status.st_ino,  status.st_mode, status.st_nlink,
                         status.st_size, status.st_mtim, status.st_ctim};
}

bool earlier(const timespec& a, const timespec& b) {
  return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

// The present of the file system that holds the worker: the change time a
// mode change to the mode it already has gives the root directory. Every
// later change of any file there gets this time or a later one. None when
// it cannot be read; the pass then takes no stamp.
std::optional<timespec> worker_clock(const WorkerRootCapability& capability) {
  platform::Sys& sys = *capability.sys;
  const int fd = capability.handle.get();
  auto before = platform::stat_fd(sys, fd);
  if (!before || sys.fchmod(fd, before->st_mode & 07777) != 0) {
    return std::nullopt;
  }
  auto after = platform::stat_fd(sys, fd);
  if (!after) {
    return std::nullopt;
  }
  return after->st_ctim;
}

// A stamp for a file just proven equal to its snapshot file, when its last
// change lies before `clock` (read before the file was inspected).
void keep_stamp(WorkerFileStamps& stamps, const std::string& path, const struct stat& status,
                const std::optional<timespec>& clock) {
  if (clock && earlier(status.st_ctim, *clock)) {
    stamps.insert_or_assign(path, stamp_of(status));
  }
}

// Stamps the files of a worker copy just made: each is the snapshot file's
// copy as long as it is still a file of its own with the recorded size and
// mode. Stamps are only a shortcut, so a failed walk leaves none.
void stamp_new_worker(WorkerWorkspace& worker) {
  const auto clock = worker_clock(worker.capability());
  if (!clock) {
    return;
  }
  auto entries = enumerate_worker_tree_with_status(worker.capability());
  if (!entries) {
    return;
  }
  for (const auto& [entry, status] : *entries) {
    if (entry.kind != WorkerEntryKind::File || !entry.relative_path) {
      continue;
    }
    const auto mode = worker.mode_by_path->find(*entry.relative_path);
    const ManifestEntry* recorded = manifest_lookup(worker.expected_inventory.files, *entry.relative_path);
    if (mode == worker.mode_by_path->end() || recorded == nullptr || status.st_nlink != 1 ||
        static_cast<std::uint64_t>(status.st_size) != recorded->size ||
        (status.st_mode & 07777) != (mode->second & 07777)) {
      continue;
    }
    keep_stamp(*worker.stamps, *entry.relative_path, status, clock);
  }
}

// The names of a listed entry below the root, as bytes.
std::string_view listed_below_root(const WorkerRootCapability& capability, const WorkerTreeEntry& entry) {
  std::string_view path(entry.path);
  path.remove_prefix(std::min(path.size(), capability.root_path.size() + 1));
  return path;
}

// Messages about an entry without a text name show the directory above it.
std::string unnamed_display(const WorkerRootCapability& capability, const WorkerTreeEntry& entry) {
  std::string_view below = listed_below_root(capability, entry);
  while (!below.empty()) {
    const auto slash = below.rfind('/');
    below = slash == std::string_view::npos ? std::string_view() : below.substr(0, slash);
    if (util::is_valid_utf8(below)) {
      break;
    }
  }
  return below.empty() ? capability.root_path : std::string(below);
}

WorkspaceError as_restore_failure(const WorkerWorkspace& worker, WorkspaceError error) {
  if (std::holds_alternative<WorkspaceError::WorkspaceRestore>(error.value) ||
      std::holds_alternative<WorkspaceError::TreeDepthExceeded>(error.value)) {
    return error;
  }
  return WorkspaceError{
      WorkspaceError::WorkspaceRestore{worker.capability().root_path, workspace_error_message(error)}};
}

}  // namespace

bool same_stamp(const WorkerFileStamp& a, const WorkerFileStamp& b) {
  const auto same_time = [](const timespec& x, const timespec& y) {
    return x.tv_sec == y.tv_sec && x.tv_nsec == y.tv_nsec;
  };
  return a.device == b.device && a.inode == b.inode && a.mode == b.mode && a.links == b.links && a.size == b.size &&
         same_time(a.modified, b.modified) && same_time(a.changed, b.changed);
}

WorkerWorkspace& WorkerWorkspace::operator=(WorkerWorkspace&& other) noexcept {
  if (this != &other) {
    release();
    directory = std::move(other.directory);
    expected_inventory = std::move(other.expected_inventory);
    snapshot_root = std::move(other.snapshot_root);
    mode_by_path = std::move(other.mode_by_path);
    directory_modes = std::move(other.directory_modes);
    stamps = std::move(other.stamps);
    allowance = std::move(other.allowance);
    registry = std::move(other.registry);
    reserved_bytes = other.reserved_bytes;
    worker = other.worker;
    removed = other.removed;
  }
  return *this;
}

WorkspaceResult<void> remove_worker_workspace(WorkerWorkspace& worker) {
  if (worker.removed || !worker.directory || worker.directory->directory.empty()) {
    worker.removed = true;
    return {};
  }
  if (auto removed = remove_temporary_workspace(*worker.directory); !removed) {
    WorkspaceError error = removed.error();
    if (auto* io = std::get_if<WorkspaceError::Io>(&error.value)) {
      io->operation = "remove worker workspace";
    }
    return std::unexpected(std::move(error));
  }
  worker.removed = true;
  return {};
}

void WorkerWorkspace::release() noexcept {
  const std::string path = directory ? directory->directory : std::string();
  if (directory && directory.use_count() == 1) {
    std::ignore = remove_worker_workspace(*this);
  }
  directory.reset();  // the last holder removes the worker directory
  struct stat status {};
  if (!path.empty() && ::lstat(path.c_str(), &status) == 0) {
    // Still on disk: its bytes stay counted and its number taken.
    allowance.reset();
    registry.reset();
    return;
  }
  if (allowance) {
    allowance->used.fetch_sub(std::min(reserved_bytes, allowance->used.load()));
  }
  if (registry) {
    const std::lock_guard lock(registry->mutex);
    registry->workers.erase(worker);
  }
  allowance.reset();
  registry.reset();
}

WorkspaceResult<void> validate_worker_request(const SharedSnapshot& snapshot, const WorkerCopyRequest& request) {
  const std::lock_guard lock(snapshot.registry->mutex);
  return check_request(snapshot, *snapshot.registry, request);
}

WorkspaceResult<WorkerWorkspace> create_worker_workspace(const SharedSnapshot& snapshot,
                                                         const WorkerCopyRequest& request) {
  {
    const std::lock_guard lock(snapshot.registry->mutex);
    if (auto checked = check_request(snapshot, *snapshot.registry, request); !checked) {
      return std::unexpected(checked.error());
    }
    if (snapshot.registry->workers.contains(request.worker)) {
      return std::unexpected(WorkspaceError{WorkspaceError::WorkerAlreadyExists{request.worker}});
    }
    snapshot.registry->workers.insert(request.worker);
    if (!snapshot.registry->binding) {
      snapshot.registry->binding.emplace(request.reservation, snapshot.aggregate_allowance);
      snapshot.allowance->allowance.store(snapshot.aggregate_allowance);
    }
  }
  // From here the record owns the number, the bytes and the directory, and
  // gives all three back if the copy fails.
  WorkerWorkspace worker;
  worker.worker = request.worker;
  worker.registry = snapshot.registry;
  worker.allowance = snapshot.allowance;
  worker.snapshot_root = snapshot.snapshot_root;
  worker.mode_by_path = snapshot.mode_by_path;
  worker.directory_modes = snapshot.directory_modes;
  worker.expected_inventory = snapshot.inventory;
  auto directory =
      make_temporary_workspace(snapshot.workspace_parent, WorkspaceKind::Worker, "create worker", snapshot.root);
  if (!directory) {
    return std::unexpected(directory.error());
  }
  worker.directory = std::move(*directory);
  if (auto copied = copy_snapshot_into_worker(snapshot, worker.directory->root, worker.reserved_bytes); !copied) {
    return std::unexpected(copied.error());
  }
  stamp_new_worker(worker);
  // Last, so that no later file of the copy needs a directory its project
  // mode would close.
  if (auto modes = apply_all_directory_modes(worker); !modes) {
    return std::unexpected(modes.error());
  }
  return worker;
}

std::expected<WorkerWorkspace, WorkerEffectFailure> create_worker_workspace_effect(
    const SharedSnapshot& snapshot, const WorkerCopyRequest& request, const std::vector<std::string>& import_roots,
    std::optional<WorkerWorkspace> existing) {
  if (existing) {
    if (auto valid = validate_worker_request(snapshot, request); !valid) {
      return std::unexpected(WorkerEffectFailure{valid.error(), std::move(existing)});
    }
    if (existing->directory) {
      if (auto removed = remove_temporary_workspace(*existing->directory); !removed) {
        return std::unexpected(WorkerEffectFailure{removed.error(), std::move(existing)});
      }
    }
    existing.reset();
  }
  auto worker = create_worker_workspace(snapshot, request);
  if (!worker) {
    return std::unexpected(WorkerEffectFailure{worker.error(), std::nullopt});
  }
  if (auto roots = check_worker_import_roots(*worker, import_roots); !roots) {
    return std::unexpected(WorkerEffectFailure{roots.error(), std::move(*worker)});
  }
  return std::move(*worker);
}

WorkspaceResult<void> reset_worker_workspace(WorkerWorkspace& worker) {
  const WorkerRootCapability& capability = worker.capability();
  // Only what this pass proves is kept: a failed reset leaves no stamp.
  const auto taken = std::exchange(worker.stamps, std::make_unique<WorkerFileStamps>());
  const WorkerFileStamps none;
  const WorkerFileStamps& previous = taken ? *taken : none;
  // Read before any entry is inspected, so a stamp taken in this pass
  // predates every change made after its inspection.
  const auto clock = worker_clock(capability);
  auto entries = enumerate_worker_tree_with_status(capability);
  if (!entries) {
    return std::unexpected(as_restore_failure(worker, entries.error()));
  }
  const std::set<std::string, ManifestPathLess> directories(worker.expected_inventory.directories.begin(),
                                                            worker.expected_inventory.directories.end());
  std::unordered_map<std::string_view, const struct stat*> files_seen;
  std::unordered_map<std::string_view, mode_t> directories_kept;  // with the mode found
  files_seen.reserve(entries->size());
  for (const auto& [entry, status] : *entries) {
    if (entry.kind == WorkerEntryKind::File && entry.relative_path) {
      files_seen.emplace(*entry.relative_path, &status);
    } else if (entry.kind == WorkerEntryKind::Directory && entry.relative_path &&
               directories.contains(*entry.relative_path)) {
      directories_kept.emplace(*entry.relative_path, status.st_mode & 07777);
    }
  }
  // From the last entry to the first, so children go before their directory.
  for (auto it = entries->rbegin(); it != entries->rend(); ++it) {
    const WorkerTreeEntry& entry = it->entry;
    const bool keep = entry.relative_path &&
                      ((entry.kind == WorkerEntryKind::File && worker.mode_by_path->contains(*entry.relative_path)) ||
                       (entry.kind == WorkerEntryKind::Directory && directories.contains(*entry.relative_path)));
    if (keep) {
      continue;
    }
    if (!entry.relative_path) {
      // A name that is not UTF-8 has no root-relative text: it goes by its
      // listed names, descriptor-relative like every other removal.
      if (auto removed = remove_worker_listed_path(capability, listed_below_root(capability, entry),
                                                   unnamed_display(capability, entry));
          !removed) {
        return std::unexpected(as_restore_failure(worker, removed.error()));
      }
      continue;
    }
    if (auto removed = remove_worker_path(capability, *entry.relative_path, *entry.relative_path); !removed) {
      return std::unexpected(as_restore_failure(worker, removed.error()));
    }
  }
  // A snapshot directory the walk went through is kept, and so are the
  // directories above it: only the missing ones are made.
  for (const auto& directory : worker.expected_inventory.directories) {
    if (directories_kept.contains(directory)) {
      continue;
    }
    if (auto made = ensure_worker_directory(capability, directory); !made) {
      return std::unexpected(as_restore_failure(worker, made.error()));
    }
  }
  auto renewed = std::make_unique<WorkerFileStamps>();
  renewed->reserve(previous.size());
  WorkerParentCursor snapshot(worker.snapshot_root->root, false);
  WorkerParentCursor target(capability, true);
  for (const auto& [path, mode] : *worker.mode_by_path) {
    const auto seen = files_seen.find(path);
    if (seen != files_seen.end()) {
      // Untouched since a pass proved it equal: nothing to read.
      if (const auto old = previous.find(path);
          old != previous.end() && same_stamp(old->second, stamp_of(*seen->second))) {
        renewed->insert(*old);
        continue;
      }
    }
    auto source = open_snapshot_file(snapshot, path);
    if (!source) {
      return std::unexpected(as_restore_failure(worker, source.error()));
    }
    const ManifestEntry* entry = manifest_lookup(worker.expected_inventory.files, path);
    if (entry == nullptr) {
      util::fatal_internal("snapshot is in manifest");
    }
    if (seen != files_seen.end()) {
      auto same = verify_restored_file(target, path, source->get(), entry->size, mode);
      if (!same) {
        return std::unexpected(as_restore_failure(worker, same.error()));
      }
      if (*same) {
        keep_stamp(*renewed, path, *seen->second, clock);
        continue;
      }
    }
    // A file just written has no stamp: it changed after `clock`.
    if (auto restored = restore_worker_entry(target, path, source->get(), entry->size, mode); !restored) {
      return std::unexpected(as_restore_failure(worker, restored.error()));
    }
  }
  // A directory's mode is part of the tree: put back every mode a test
  // changed, every directory made again, and every directory whose project
  // mode denies its owner something (the walk or a restore inside it may
  // have opened it).
  static const DirectoryModes k_no_modes;
  const DirectoryModes& modes = worker.directory_modes ? *worker.directory_modes : k_no_modes;
  std::vector<std::string_view> remode;
  for (const auto& directory : worker.expected_inventory.directories) {
    const auto recorded = modes.find(directory);
    if (recorded == modes.end()) {
      continue;
    }
    const auto kept = directories_kept.find(directory);
    if (kept == directories_kept.end() || kept->second != recorded->second || (recorded->second & S_IRWXU) != S_IRWXU) {
      remode.emplace_back(directory);
    }
  }
  if (auto remoded = apply_directory_modes(capability, modes, remode); !remoded) {
    return std::unexpected(as_restore_failure(worker, remoded.error()));
  }
  worker.stamps = std::move(renewed);
  return {};
}

std::expected<WorkerWorkspace, WorkerEffectFailure> reset_worker_workspace_effect(WorkerWorkspace worker) {
  auto reset = reset_worker_workspace(worker);
  if (reset) {
    return worker;
  }
  WorkspaceError first = std::move(reset).error();
  const std::string directory = worker.directory->directory;
  auto removed = remove_temporary_workspace(*worker.directory);
  if (removed) {
    return std::unexpected(WorkerEffectFailure{std::move(first), std::nullopt});
  }
  if (std::holds_alternative<WorkspaceError::TreeDepthExceeded>(first.value)) {
    return std::unexpected(WorkerEffectFailure{std::move(first), std::move(worker)});
  }
  WorkspaceError joined{WorkspaceError::WorkspaceRestore{
      directory + "/workspace",
      workspace_error_message(first) + "; discard cleanup failed: " + workspace_error_message(removed.error())}};
  return std::unexpected(WorkerEffectFailure{std::move(joined), std::move(worker)});
}

}  // namespace zorbek::cli::workspace
