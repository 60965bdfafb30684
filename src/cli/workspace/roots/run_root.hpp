#pragma once
// Run roots: staged as ".staging-<uuid>" under the managed root, given their
// lease (locked) and heartbeat there, then published by renaming to
// "run-<uuid>", all under the coordinator lock and through descriptors whose
// identity is proven before the rename. A failure before publication removes
// what this call created; a failure after it leaves the root published with a
// cleanup-ready marker for a later janitor.
//
// Unlike a system with share modes, Linux lets a directory be renamed while
// files inside it are open, so the lease stays open and locked across the
// publication: there is no moment at which a live root's lease is unlocked.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "cli/workspace/roots/managed_root.hpp"
#include "cli/workspace/roots/markers.hpp"

namespace zorbek::cli::workspace {

enum class RunRootNamespaceState : std::uint8_t { Published, Deleting, Removed };

// Shared by a run root and its managed children. Lock order: the lifecycle
// before any slot of `RunRootSlots`.
struct RunRootLifecycle {
  std::mutex mutex;
  std::uint64_t live_children = 0;  // managed children whose handles are open
  bool cleanup_started = false;     // set by the release; no child is created after it
  bool cleanup_ready_marked = false;
};

// The locked lease descriptor, shared by the root and each live child: the
// claim refuses a lease that a child still shares.
using LeaseGuard = std::shared_ptr<platform::UniqueFd>;

// The handles a claim takes out and may give back, each behind its own
// mutex. Lock order: lease, then deletion, then heartbeat.
struct RunRootSlots {
  std::mutex lease_mutex;
  LeaseGuard lease;
  std::mutex deletion_mutex;
  platform::UniqueFd deletion;  // the root directory for its final removal; empty once consumed
  std::mutex heartbeat_mutex;
  platform::UniqueFd heartbeat;
};

struct ManagedRunRoot {
  std::string path;  // the managed root's path joined with "run-" + run id
  std::string run_id;
  LeaseRecord lease;
  std::shared_ptr<CoordinatorLock> coordinator;
  platform::UniqueFd root;              // the run root directory (the descriptor it was created through)
  platform::UniqueFd managed_root;      // a fresh description of the managed root
  platform::UniqueFd coordinator_file;  // the managed root's coordinator, for the release's lock
  platform::UniqueFd barrier;           // the mutation barrier, held for the life of the root
  WorkspaceOwner owner = WorkspaceOwner::public_execution;
  RunRootNamespaceState state = RunRootNamespaceState::Published;
  platform::Sys* sys = &platform::real_sys();
  util::MonotonicClock clock = &std::chrono::steady_clock::now;
  std::shared_ptr<RunRootLifecycle> lifecycle = std::make_shared<RunRootLifecycle>();
  std::unique_ptr<RunRootSlots> slots = std::make_unique<RunRootSlots>();
};

// Removes the fresh directory `name` of `dir` after checking that it still
// is `identity`; a failure of this rollback is appended to `primary`.
[[nodiscard]] WorkspaceError rollback_new_directory(platform::Sys& sys, int dir, const std::string& name,
                                                    const platform::ManagedObjectIdentity& identity,
                                                    const std::string& path, WorkspaceError primary);

// Creates and publishes one run root. Waits up to 5 s for the coordinator.
[[nodiscard]] std::expected<ManagedRunRoot, WorkspaceError> create_run_root(const ManagedRoot& managed,
                                                                            WorkspaceOwner owner);

// Sets the heartbeat's modification time to now (its content never changes).
[[nodiscard]] std::expected<void, WorkspaceError> refresh_workspace_heartbeat(const ManagedRunRoot& root);

}  // namespace zorbek::cli::workspace
