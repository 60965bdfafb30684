#pragma once
// The owner's release of one run root: under the coordinator (both levels
// tried once, never waited for) the root's entry is claimed by renaming
// "run-<id>" to ".deleting-<id>", after proving that the entry, its lease and
// the lease's content are still the ones this run created; then the tree is
// removed within what is left of the budget. Every failure becomes a note
// and a status of the outcome; a release that did not finish can be called
// again and resumes from the state it reached.
//
// Unlike a system that cannot rename a directory holding an open file, Linux
// keeps the lease open and locked across the claim's rename: a root being
// claimed never shows an unlocked lease to a janitor.

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "cli/workspace/disk_cleanup.hpp"
#include "cli/workspace/roots/managed_child.hpp"
#include "cli/workspace/roots/run_root.hpp"
#include "cli/workspace/workspace_error.hpp"

namespace zorbek::cli::workspace {

// The release's deadline, checked before each step of a claim.
struct OwnerClaimDeadline {
  std::chrono::steady_clock::time_point start;
  std::chrono::nanoseconds budget{0};
  util::MonotonicClock clock = &std::chrono::steady_clock::now;
  std::string root_path;  // for messages
  bool exceeded = false;  // set once a check found the budget spent
};

// `Io` {"claim managed workspace", root path, "owner cleanup deadline
// exceeded before claim"} once the elapsed time reaches the budget.
[[nodiscard]] std::expected<void, WorkspaceError> check_owner_claim_deadline(OwnerClaimDeadline& deadline);

enum class OwnerClaim : std::uint8_t { Claimed, Gone };

// Takes the root's lease, deletion capability and heartbeat out of their
// slots, claims the entry `name_in_use` of the managed root under
// `target_name` and gives the lease back. Refused while a managed child
// shares the lease. A failed claim of a still published root reopens its
// heartbeat.
[[nodiscard]] std::expected<OwnerClaim, WorkspaceError> claim_managed_workspace(ManagedRunRoot& root,
                                                                                const std::string& name_in_use,
                                                                                const std::string& target_name,
                                                                                OwnerClaimDeadline& deadline);

// Ends the owner's use of the root and removes it within `budget`; the
// record's `coordinator_busy` is the caller's leave to retry later.
[[nodiscard]] core::RootCleanupOutcome release_run_root(ManagedRunRoot& root, std::chrono::nanoseconds budget);

// The root's cleanup-ready marker (once per root).
[[nodiscard]] inline std::expected<void, WorkspaceError> mark_run_root_cleanup_ready(ManagedRunRoot& root) {
  return mark_workspace_cleanup_ready(root);
}

// What a way out of the process that skips the finalization (a second
// Ctrl+C, a fatal error) still does for the run's roots: marks the execution
// root and then the delivery root (either may be null) cleanup-ready, so the
// next run's janitor reclaims them at once instead of a day later. Nothing
// is released or removed: the process is ending now, and a later janitor
// does that within its own budget. Never waits for a lock: a root that a
// release holds is marked without it.
void release_run_roots_on_drop(ManagedRunRoot* execution, ManagedRunRoot* delivery) noexcept;

// Reports where an interrupted release left the root; removes nothing.
// Status failed when `failed` and an entry was found, else deferred.
[[nodiscard]] core::RootCleanupOutcome cleanup_run_root_namespace(ManagedRunRoot& root, bool failed,
                                                                  std::string first_detail);

// True unless `name` can be looked up under `dir` (any lookup error counts
// as absent only when it is "not found").
[[nodiscard]] bool entry_is_absent(platform::Sys& sys, int dir, const std::string& name);

}  // namespace zorbek::cli::workspace
