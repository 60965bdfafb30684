#pragma once
// The managed root "zorbek-workspaces-v1": created or opened under the
// workspace parent within five seconds, secured (ours, 0700, no ACL), its
// coordinator file made sure of, and the two-level coordinator lock: an
// in-process lock shared by every `ManagedRoot` of the same directory, then
// the coordinator's whole-file flock that excludes other processes.
//
// The managed root must be on a local file system (flock semantics).

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "cli/workspace/roots/coordinator.hpp"
#include "cli/workspace/workspace_error.hpp"
#include "platform/fd/sys.hpp"
#include "platform/fd/unique_fd.hpp"

namespace zorbek::cli::workspace {

inline constexpr std::string_view k_managed_root_name = "zorbek-workspaces-v1";

// The in-process level of the coordinator lock.
struct CoordinatorLock {
  std::timed_mutex mutex;
};

struct ManagedRoot {
  std::string path;  // canonical parent joined with "zorbek-workspaces-v1"
  std::shared_ptr<CoordinatorLock> lock;
  platform::UniqueFd handle;
  platform::UniqueFd coordinator;
  platform::Sys* sys = &platform::real_sys();
  // Reads time for the root's deadlines and paces the waits for its locks.
  util::RetryClock clock = util::real_retry_clock();
};

// Holds both levels until `unlock_coordinator` or destruction.
class CoordinatorGuard {
 public:
  CoordinatorGuard(CoordinatorGuard&& other) noexcept;
  CoordinatorGuard& operator=(CoordinatorGuard&&) = delete;
  CoordinatorGuard(const CoordinatorGuard&) = delete;
  ~CoordinatorGuard();

 private:
  friend std::expected<std::optional<CoordinatorGuard>, WorkspaceError> try_lock_coordinator(const ManagedRoot&);
  friend std::expected<CoordinatorGuard, WorkspaceError> lock_coordinator(const ManagedRoot&, Deadline);
  friend std::expected<void, WorkspaceError> unlock_coordinator(CoordinatorGuard, std::string_view);
  CoordinatorGuard(const ManagedRoot& root, std::unique_lock<std::timed_mutex> held)
      : root_(&root), held_(std::move(held)) {}
  void release();

  const ManagedRoot* root_;
  std::unique_lock<std::timed_mutex> held_;
  bool file_locked_ = true;
};

// The workspace parent: $TMPDIR when set and not empty, else
// <shared_tmp>/zorbek-<uid> (shared_tmp is "/tmp" outside tests), created with
// mode 0700, never followed through a link, refused unless it is ours, and
// left with no group or other access. `tmpdir` is the value of TMPDIR (none
// when unset).
// The path `resolve_workspace_parent` gives, computed without the disk, so a
// caller can judge it before anything is made there.
[[nodiscard]] std::string workspace_parent_path(std::optional<std::string_view> tmpdir,
                                                std::string_view shared_tmp = "/tmp");
[[nodiscard]] std::expected<std::string, WorkspaceError> resolve_workspace_parent(
    std::optional<std::string_view> tmpdir, std::string_view shared_tmp = "/tmp",
    platform::Sys& sys = platform::real_sys());

// Creates or opens the managed root under `parent` (canonicalized first).
[[nodiscard]] std::expected<ManagedRoot, WorkspaceError> bootstrap_managed_root(
    std::string_view parent, platform::Sys& sys = platform::real_sys(),
    util::RetryClock clock = util::real_retry_clock());

// Acquired, or none (Busy) when this process or another holds the lock.
[[nodiscard]] std::expected<std::optional<CoordinatorGuard>, WorkspaceError> try_lock_coordinator(
    const ManagedRoot& root);
// Waits (polling every 5 ms on the root's clock) until the caller's deadline.
[[nodiscard]] std::expected<CoordinatorGuard, WorkspaceError> lock_coordinator(const ManagedRoot& root,
                                                                               Deadline deadline);
[[nodiscard]] std::expected<void, WorkspaceError> unlock_coordinator(CoordinatorGuard guard, std::string_view path);

}  // namespace zorbek::cli::workspace
