#include "cli/workspace/worker_copy.hpp"

// Worker copies made from the shared snapshot, their removal, and the
// effects that make and reset them (the reset itself: worker_reset.cpp).

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <utility>

#include "cli/workspace/worker_files.hpp"
#include "cli/workspace/worker_reset.hpp"
#include "cli/workspace/worker_tree.hpp"

namespace zorbek::cli::workspace {
namespace {

using platform::IoError;
using platform::UniqueFd;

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

// Reaches every directory of `tree` in the worker from its root again,
// each from its parent just reached (no link followed), and requires it to
// be the directory `filled` names; one found replaced is `WorkspaceRestore`.
WorkspaceResult<void> prove_worker_directories(const WorkerRootCapability& worker, const SnapshotTree& tree,
                                               const std::vector<platform::ManagedObjectIdentity>& filled) {
  platform::Sys& sys = *worker.sys;
  std::vector<std::pair<std::uint32_t, UniqueFd>> stack;
  const auto replaced = [](const std::string& path) {
    return WorkspaceError{WorkspaceError::WorkspaceRestore{path, "worker directory was replaced while it was copied"}};
  };
  auto root = platform::reopen_directory(sys, worker.handle.get());
  if (!root) {
    return std::unexpected(workspace_io_error("clone worker root", worker.root_path, root.error()));
  }
  stack.emplace_back(0, std::move(*root));
  for (std::uint32_t index = 1; index < tree.directories.size(); ++index) {
    const SnapshotTree::Directory& directory = tree.directories[index];
    while (stack.back().first != directory.parent) {
      stack.pop_back();
    }
    auto opened = platform::open_directory_at(sys, stack.back().second.get(), directory.name);
    if (!opened) {
      if (is_stopped_on_link(opened.error()) || opened.error().is_os(ENOENT) || opened.error().is_os(ENOTDIR)) {
        return std::unexpected(replaced(directory.path));
      }
      return std::unexpected(map_directory_open_error(directory.path, opened.error()));
    }
    auto identity = platform::identity_fd(sys, opened->get());
    if (!identity) {
      return std::unexpected(workspace_io_error("inspect worker directory", directory.path, identity.error()));
    }
    if (*identity != filled[index]) {
      return std::unexpected(replaced(directory.path));
    }
    stack.emplace_back(index, std::move(*opened));
  }
  return {};
}

// One directory of a copy being made: the snapshot's and the worker's,
// open. The roots' descriptors are the capabilities' own.
struct CopyFrame {
  std::uint32_t index = 0;
  UniqueFd source_owned;
  UniqueFd target_owned;
  int source = -1;
  int target = -1;
};

// Makes the worker directory `name` in the worker directory open at
// `parent` (one that already stands there is taken as it is) and opens it,
// links not followed.
WorkspaceResult<UniqueFd> make_worker_directory(platform::Sys& sys, int parent, const std::string& name,
                                                std::string_view path) {
  if (auto valid = validate_worker_entry_name(name, path); !valid) {
    return std::unexpected(valid.error());
  }
  if (sys.mkdirat(parent, name.c_str(), 0700) != 0 && errno != EEXIST) {
    return std::unexpected(map_parent_open_error(path, IoError::os(errno)));
  }
  return open_worker_directory(sys, parent, name, path);
}

// The copy of the snapshot into a new worker, in one pass over the
// snapshot's tree: each directory is reached once from its parent's open
// descriptor, on both sides, and its files are copied through them. The
// held descriptors would follow a directory that something moved away
// while the copy was made, so at the end every worker directory is reached
// again from the root, one component at a time, and must still be the one
// the pass filled.
WorkspaceResult<void> copy_snapshot_into_worker(const SharedSnapshot& snapshot, const WorkerRootCapability& worker,
                                                std::uint64_t& counter) {
  const SnapshotTree& tree = *snapshot.tree;
  const CopyManifest& files = snapshot.inventory.files;
  const WorkerRootCapability& source_root = snapshot.snapshot_root->root;
  platform::Sys& sys = *worker.sys;
  platform::Sys& source_sys = *source_root.sys;
  std::vector<platform::ManagedObjectIdentity> filled(tree.directories.size());
  std::vector<CopyFrame> stack;
  stack.push_back(CopyFrame{0, UniqueFd(), UniqueFd(), source_root.handle.get(), worker.handle.get()});
  for (std::uint32_t index = 0; index < tree.directories.size(); ++index) {
    const SnapshotTree::Directory& directory = tree.directories[index];
    if (index != 0) {
      while (stack.back().index != directory.parent) {
        stack.pop_back();
      }
      const CopyFrame& parent = stack.back();
      auto source = open_worker_directory(source_sys, parent.source, directory.name, directory.path);
      if (!source) {
        return std::unexpected(source.error());
      }
      auto target = make_worker_directory(sys, parent.target, directory.name, directory.path);
      if (!target) {
        return std::unexpected(target.error());
      }
      CopyFrame frame{index, std::move(*source), std::move(*target), -1, -1};
      frame.source = frame.source_owned.get();
      frame.target = frame.target_owned.get();
      stack.push_back(std::move(frame));
    }
    const CopyFrame& frame = stack.back();
    if (auto cleared = clear_worker_directory_readonly(sys, frame.target, directory.path); !cleared) {
      return std::unexpected(cleared.error());
    }
    auto identity = platform::identity_fd(sys, frame.target);
    if (!identity) {
      return std::unexpected(workspace_io_error("inspect worker directory", directory.path, identity.error()));
    }
    filled[index] = *identity;
    for (const std::uint32_t file : directory.files) {
      if (auto copied = copy_snapshot_file_between(source_sys, frame.source, sys, frame.target, tree.file_names[file],
                                                   files[file], tree.file_modes[file], *snapshot.allowance, counter);
          !copied) {
        return std::unexpected(copied.error());
      }
    }
  }
  stack.clear();
  return prove_worker_directories(worker, tree, filled);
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

}  // namespace

WorkerWorkspace& WorkerWorkspace::operator=(WorkerWorkspace&& other) noexcept {
  if (this != &other) {
    release();
    directory = std::move(other.directory);
    expected_inventory = std::move(other.expected_inventory);
    snapshot_root = std::move(other.snapshot_root);
    project_root = std::move(other.project_root);
    mode_by_path = std::move(other.mode_by_path);
    directory_modes = std::move(other.directory_modes);
    tree = std::move(other.tree);
    footprints = std::move(other.footprints);
    root_id = other.root_id;
    stamps = std::move(other.stamps);
    watch = std::move(other.watch);
    allowance = std::move(other.allowance);
    registry = std::move(other.registry);
    root_mode = other.root_mode;
    reserved_bytes = other.reserved_bytes;
    worker = other.worker;
    removed = other.removed;
    request = other.request;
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
  if (footprints) {
    footprints->forget_copy(root_id);
    footprints.reset();
  }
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
  worker.request = request;
  worker.registry = snapshot.registry;
  worker.allowance = snapshot.allowance;
  worker.snapshot_root = snapshot.snapshot_root;
  worker.project_root = snapshot.root;
  worker.mode_by_path = snapshot.mode_by_path;
  worker.directory_modes = snapshot.directory_modes;
  worker.tree = snapshot.tree;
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
  if (auto root = platform::stat_fd(*worker.capability().sys, worker.capability().handle.get()); root) {
    worker.root_mode = root->st_mode & 07777;
  }
  stamp_new_worker(worker);
  // Last, so that no later file of the copy needs a directory its project
  // mode would close.
  if (auto modes = apply_all_directory_modes(worker); !modes) {
    return std::unexpected(modes.error());
  }
  if (snapshot.track_changes) {
    worker.watch = CopyWatch::start(worker.capability(), worker.tree, snapshot.watch_budget);
  }
  if (snapshot.footprints) {
    struct stat root {};
    if (worker.capability().sys->fstat(worker.capability().handle.get(), &root) == 0) {
      worker.root_id = CopyRootId{root.st_dev, root.st_ino};
      worker.footprints = snapshot.footprints;
      worker.footprints->register_copy(
          worker.root_id, RegisteredCopy{worker.worker, worker.capability().root_path, snapshot.tree->footprint});
    }
  }
  return worker;
}

std::expected<WorkerWorkspace, WorkerEffectFailure> create_worker_workspace_effect(
    const SharedSnapshot& snapshot, const WorkerCopyRequest& request, const std::vector<std::string>& import_roots,
    std::optional<WorkerWorkspace> existing) {
  const bool again = existing.has_value();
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
  if (again) {
    // Made from the snapshot while the run's tests ran, which may have
    // written it: every file is proven against the manifest (a whole pass
    // without stamps), and one that differs is written again from what
    // still holds the project's bytes.
    std::unique_ptr<CopyWatch> watch = std::move(worker->watch);
    worker->stamps = std::make_unique<WorkerStamps>();
    auto proven = reset_worker_workspace(*worker);
    worker->watch = std::move(watch);
    if (!proven) {
      return std::unexpected(WorkerEffectFailure{proven.error(), std::move(*worker)});
    }
  }
  if (auto roots = check_worker_import_roots(*worker, import_roots); !roots) {
    return std::unexpected(WorkerEffectFailure{roots.error(), std::move(*worker)});
  }
  return std::move(*worker);
}

std::expected<WorkerWorkspace, WorkerEffectFailure> reset_worker_workspace_effect(WorkerWorkspace worker,
                                                                                  bool copy_released) {
  auto reset = reset_worker_workspace(worker, copy_released);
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
