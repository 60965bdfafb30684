// Worker copies made from the shared snapshot, and their reset after each
// mutant.

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "cli/workspace/copy.hpp"
#include "cli/workspace/worker_files.hpp"
#include "cli/workspace/worker_tree.hpp"
#include "util/fatal.hpp"

namespace zorbek::cli::workspace {
namespace {

// Request checks 2 to 5; the caller holds the registry mutex.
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

WorkspaceError as_restore_failure(const WorkerWorkspace& worker, WorkspaceError error) {
  if (std::holds_alternative<WorkspaceError::WorkspaceRestore>(error.value) ||
      std::holds_alternative<WorkspaceError::TreeDepthExceeded>(error.value)) {
    return error;
  }
  return WorkspaceError{
      WorkspaceError::WorkspaceRestore{worker.capability().root_path, workspace_error_message(error)}};
}

}  // namespace

WorkerWorkspace& WorkerWorkspace::operator=(WorkerWorkspace&& other) noexcept {
  if (this != &other) {
    release();
    directory = std::move(other.directory);
    expected_inventory = std::move(other.expected_inventory);
    snapshot_root = std::move(other.snapshot_root);
    mode_by_path = std::move(other.mode_by_path);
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
  worker.directory->root.handle = platform::UniqueFd();
  worker.directory->root.open = false;
  if (auto removed = remove_temporary_directory(worker.directory->directory); !removed) {
    WorkspaceError error = removed.error();
    if (auto* io = std::get_if<WorkspaceError::Io>(&error.value)) {
      io->operation = "remove worker workspace";
    }
    return std::unexpected(std::move(error));
  }
  worker.directory->directory.clear();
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
  return worker;
}

std::expected<WorkerWorkspace, WorkerEffectFailure> create_worker_workspace_effect(
    const SharedSnapshot& snapshot, const WorkerCopyRequest& request, const std::vector<std::string>& import_roots,
    std::optional<WorkerWorkspace> existing) {
  if (existing) {
    if (auto valid = validate_worker_request(snapshot, request); !valid) {
      return std::unexpected(WorkerEffectFailure{valid.error(), std::move(existing)});
    }
    const std::string directory = existing->directory ? existing->directory->directory : std::string();
    if (!directory.empty()) {
      existing->directory->root.handle = platform::UniqueFd();
      if (auto removed = remove_temporary_directory(directory); !removed) {
        return std::unexpected(WorkerEffectFailure{removed.error(), std::move(existing)});
      }
      existing->directory->directory.clear();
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

WorkspaceResult<void> reset_worker_workspace(const WorkerWorkspace& worker) {
  const WorkerRootCapability& capability = worker.capability();
  auto entries = enumerate_worker_tree(capability);
  if (!entries) {
    return std::unexpected(as_restore_failure(worker, entries.error()));
  }
  const std::set<std::string, ManifestPathLess> directories(worker.expected_inventory.directories.begin(),
                                                            worker.expected_inventory.directories.end());
  std::set<std::string, ManifestPathLess> files_seen;
  for (const auto& entry : *entries) {
    if (entry.kind == WorkerEntryKind::File && entry.relative_path) {
      files_seen.insert(*entry.relative_path);
    }
  }
  // From the last entry to the first, so children go before their directory.
  for (auto it = entries->rbegin(); it != entries->rend(); ++it) {
    const bool keep = it->relative_path &&
                      ((it->kind == WorkerEntryKind::File && worker.mode_by_path->contains(*it->relative_path)) ||
                       (it->kind == WorkerEntryKind::Directory && directories.contains(*it->relative_path)));
    if (keep) {
      continue;
    }
    if (!it->relative_path) {
      // A name that is not UTF-8 has no root-relative text; it is removed by
      // its full path (remove_all never follows a link).
      std::error_code ec;
      std::filesystem::remove_all(it->path, ec);
      if (ec) {
        return std::unexpected(as_restore_failure(
            worker, workspace_io_error("remove worker entry", it->path, platform::IoError::os(ec.value()))));
      }
      continue;
    }
    if (auto removed = remove_worker_path(capability, *it->relative_path, *it->relative_path); !removed) {
      return std::unexpected(as_restore_failure(worker, removed.error()));
    }
  }
  for (const auto& directory : worker.expected_inventory.directories) {
    if (auto made = ensure_worker_directory(capability, directory); !made) {
      return std::unexpected(as_restore_failure(worker, made.error()));
    }
  }
  WorkerParentCursor snapshot(worker.snapshot_root->root, false);
  WorkerParentCursor target(capability, true);
  for (const auto& [path, mode] : *worker.mode_by_path) {
    auto source = open_snapshot_file(snapshot, path);
    if (!source) {
      return std::unexpected(as_restore_failure(worker, source.error()));
    }
    const ManifestEntry* entry = manifest_lookup(worker.expected_inventory.files, path);
    if (entry == nullptr) {
      util::fatal_internal("snapshot is in manifest");
    }
    if (files_seen.contains(path)) {
      auto same = verify_restored_file(target, path, source->get(), entry->size, mode);
      if (!same) {
        return std::unexpected(as_restore_failure(worker, same.error()));
      }
      if (*same) {
        continue;
      }
    }
    if (auto restored = restore_worker_entry(target, path, source->get(), entry->size, mode); !restored) {
      return std::unexpected(as_restore_failure(worker, restored.error()));
    }
  }
  return {};
}

std::expected<WorkerWorkspace, WorkerEffectFailure> reset_worker_workspace_effect(WorkerWorkspace worker) {
  auto reset = reset_worker_workspace(worker);
  if (reset) {
    return worker;
  }
  WorkspaceError first = std::move(reset).error();
  const std::string directory = worker.directory->directory;
  worker.directory->root.handle = platform::UniqueFd();
  auto removed = remove_temporary_directory(directory);
  if (removed) {
    worker.directory->directory.clear();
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
