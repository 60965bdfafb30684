#pragma once
// Directories made for one user directly inside a published run root: the
// run's spool ("spool-"), its report folder ("report-"), the shared snapshot
// ("snapshot-") and the worker copies ("worker-"), each named by its prefix
// and a fresh UUID. A live child holds a share of the root's lease, so the
// release defers and the claim refuses while any child is open.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "cli/workspace/disk_measure.hpp"
#include "cli/workspace/roots/run_root.hpp"
#include "cli/workspace/workspace_error.hpp"
#include "platform/fd/unique_fd.hpp"

namespace zorbek::cli::workspace {

// A run root holds at most this many entries when a child is added.
inline constexpr std::uint64_t k_run_root_entry_limit = 100'000;

// At least two characters, the last "-", each an ASCII letter, digit or "-".
[[nodiscard]] bool is_managed_child_prefix(std::string_view prefix);

// One managed child. Dropping it closes its handles and gives back its
// shares (`release_managed_child_handles`); the directory stays.
class ManagedChild {
 public:
  ManagedChild(ManagedChild&& other) noexcept = default;
  ManagedChild& operator=(ManagedChild&& other) noexcept;
  ManagedChild(const ManagedChild&) = delete;
  ManagedChild& operator=(const ManagedChild&) = delete;
  ~ManagedChild();

  [[nodiscard]] int working() const { return working_.get(); }  // the child directory
  [[nodiscard]] int parent() const { return parent_.get(); }    // the run root directory
  [[nodiscard]] const std::string& path() const { return path_; }
  [[nodiscard]] const std::string& name() const { return name_; }

  friend void release_managed_child_handles(ManagedChild& child);
  friend std::expected<ManagedChild, WorkspaceError> create_managed_child(ManagedRunRoot& root,
                                                                          std::string_view prefix);

 private:
  ManagedChild() = default;
  platform::UniqueFd working_;
  platform::UniqueFd parent_;
  std::string path_;
  std::string name_;
  std::shared_ptr<RunRootLifecycle> lifecycle_;
  LeaseGuard lease_;
};

// Creates prefix + UUID inside the root. Refused once the release started,
// for a bad prefix (`InvalidPath` of the prefix) and when the root already
// holds 100,000 entries (`OwnedWorkspaceLimit`); a failure after creation
// removes the fresh directory again.
[[nodiscard]] std::expected<ManagedChild, WorkspaceError> create_managed_child(ManagedRunRoot& root,
                                                                               std::string_view prefix);

// Closes the child's handles and gives back its shares. Never fails.
void release_managed_child_handles(ManagedChild& child);

// Writes the root's cleanup-ready marker, at most once per root; a failure
// leaves it unmarked so a later call tries again.
[[nodiscard]] std::expected<void, WorkspaceError> mark_workspace_cleanup_ready(ManagedRunRoot& root);

// The same for a process on its way out (a second Ctrl+C, a fatal error):
// gives up instead of waiting when another thread holds the root's
// lifecycle or lease slot, since that thread may never run again. True when
// the root is marked now or was already.
[[nodiscard]] bool try_mark_workspace_cleanup_ready(ManagedRunRoot& root) noexcept;

// The live child count of the root (for the release and for tests).
[[nodiscard]] std::uint64_t live_managed_children(const ManagedRunRoot& root);

// The disk measurement's own copy of the root: its path and a fresh
// description of its directory, or the system error of the reopening.
[[nodiscard]] platform::IoResult<ScanRoot> clone_run_root_for_scan(const ManagedRunRoot& root);

}  // namespace zorbek::cli::workspace
