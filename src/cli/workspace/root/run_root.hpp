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

#include <memory>
#include <string>

#include "cli/workspace/root/managed_root.hpp"
#include "cli/workspace/root/markers.hpp"

namespace zorbek::cli::workspace {

enum class RunRootNamespaceState : std::uint8_t { Published, Deleting, Removed };

struct ManagedRunRoot {
  std::string path;  // the managed root's path joined with "run-" + run id
  std::string run_id;
  LeaseRecord lease;
  std::shared_ptr<CoordinatorLock> coordinator;
  platform::UniqueFd root;          // the run root directory (the descriptor it was created through)
  platform::UniqueFd managed_root;  // a fresh description of the managed root
  platform::UniqueFd lease_handle;  // open and flock-ed for the life of the root
  platform::UniqueFd heartbeat;
  platform::UniqueFd barrier;  // the mutation barrier, held for the life of the root
  WorkspaceOwner owner = WorkspaceOwner::public_execution;
  RunRootNamespaceState state = RunRootNamespaceState::Published;
  platform::Sys* sys = &platform::real_sys();
};

// Creates and publishes one run root. Waits up to 5 s for the coordinator.
[[nodiscard]] std::expected<ManagedRunRoot, WorkspaceError> create_run_root(const ManagedRoot& managed,
                                                                            WorkspaceOwner owner);

// Sets the heartbeat's modification time to now (its content never changes).
[[nodiscard]] std::expected<void, WorkspaceError> refresh_workspace_heartbeat(const ManagedRunRoot& root);

}  // namespace zorbek::cli::workspace
