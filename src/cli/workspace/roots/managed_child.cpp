/*
 * Makes uniquely named directories inside a run root, ties each to the root's live count and
 * lease, and records when the root may be cleaned up. Creation checks the prefix, the cleanup
 * state and the entry limit, makes the directory, then proves that the name still leads to it
 * before raising the count. Releasing a child closes its handles and lowers that count again.
 * Children share the lifecycle record with their root, and its mutex guards the count and the
 * flags. Where both locks are needed, the lifecycle mutex comes before the lease mutex, an order
 * new code must keep.
 */
#include "cli/workspace/roots/managed_child.hpp"

#include <fmt/format.h>

#include <mutex>
#include <utility>

#include "platform/fd/handle_ops.hpp"
#include "platform/fd/managed_object.hpp"
#include "util/fatal.hpp"
#include "util/uuid.hpp"

namespace zorbek::cli::workspace {

using platform::UniqueFd;

// The character set keeps "/" and "." out, so prefix plus UUID stays a single path component
// directly under the root. For example "a-" passes, while "-" is too short, "spool" lacks the
// final dash and "a_-" fails on the underscore.
bool is_managed_child_prefix(std::string_view prefix) {
  if (prefix.size() < 2 || prefix.back() != '-') {
    return false;
  }
  for (const char c : prefix) {
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    const bool digit = c >= '0' && c <= '9';
    if (!letter && !digit && c != '-') {
      return false;
    }
  }
  return true;
}

ManagedChild& ManagedChild::operator=(ManagedChild&& other) noexcept {
  if (this != &other) {
    // The old child's share must go back first: overwriting lifecycle_ directly would leave its
    // root's count one too high. The moves then leave the other child's lifecycle_ null, so its
    // destructor does not lower the count a second time.
    release_managed_child_handles(*this);
    working_ = std::move(other.working_);
    parent_ = std::move(other.parent_);
    path_ = std::move(other.path_);
    name_ = std::move(other.name_);
    lifecycle_ = std::move(other.lifecycle_);
    lease_ = std::move(other.lease_);
  }
  return *this;
}

ManagedChild::~ManagedChild() { release_managed_child_handles(*this); }

void release_managed_child_handles(ManagedChild& child) {
  // The descriptors and the lease share go before the count falls, so a reader who sees the lower
  // count under the mutex knows this child's handles are already gone.
  child.working_ = UniqueFd();
  child.parent_ = UniqueFd();
  child.lease_.reset();
  if (child.lifecycle_) {
    std::lock_guard held(child.lifecycle_->mutex);
    // The count is unsigned, so lowering it from 0 would wrap to the largest value.
    if (child.lifecycle_->live_children > 0) {
      --child.lifecycle_->live_children;
    }
    child.lifecycle_.reset();
  }
}

namespace {

// Counts the root's entries, stopping at the limit.
std::expected<void, WorkspaceError> check_entry_limit(platform::Sys& sys, int counting, const std::string& path) {
  auto listing = platform::DirectoryEnumeration::open(sys, counting);
  if (!listing) {
    return std::unexpected(workspace_io_error("count managed children", path, listing.error()));
  }
  std::uint64_t seen = 0;
  for (;;) {
    auto entry = listing->next();
    if (!entry) {
      return std::unexpected(workspace_io_error("count managed children", path, entry.error()));
    }
    if (!*entry) {
      return {};
    }
    // Stops at the 100,000th entry, so 99,999 entries still leave room for one child. The error's
    // first figure, 100,001, is the full root plus the new child, not a complete count.
    if (++seen >= k_run_root_entry_limit) {
      return std::unexpected(
          WorkspaceError{WorkspaceError::OwnedWorkspaceLimit{k_run_root_entry_limit + 1, k_run_root_entry_limit}});
    }
  }
}

// Holds the results of a successful check until the caller commits them. Dropping it closes the
// directory and gives back the lease share without touching the live count, which a ManagedChild
// would lower.
struct Validated {
  UniqueFd working;
  LeaseGuard lease;
  std::uint64_t count = 0;
};

// The caller must hold the lifecycle mutex, because the live count is read here and stored by the
// caller.
std::expected<Validated, WorkspaceError> validate_managed_child(
    ManagedRunRoot& root, int creating, const std::string& name, const std::string& path,
    std::optional<platform::ManagedObjectIdentity>& recorded) {
  platform::Sys& sys = *root.sys;
  auto identity = platform::identity_fd(sys, creating);
  if (!identity) {
    return std::unexpected(workspace_io_error("identify managed child", path, identity.error()));
  }
  // Set before any later check can fail: a filled value tells the caller that it can identify the
  // directory to roll back, an empty one that it cannot.
  recorded = *identity;
  auto status = platform::stat_at(sys, root.root.get(), name);
  if (!status) {
    return std::unexpected(workspace_io_error("inspect managed child", path, status.error()));
  }
  // The name must still lead to the directory behind the creating descriptor; a different object
  // or a non-directory there is refused.
  if (!S_ISDIR(status->st_mode) || platform::identity_of(*status) != *identity) {
    return std::unexpected(invalid_path(path));
  }
  auto again = platform::identity_fd(sys, creating);
  if (!again) {
    return std::unexpected(workspace_io_error("identify managed child", path, again.error()));
  }
  if (*again != *identity) {
    return std::unexpected(invalid_path(path));
  }
  auto working = platform::open_directory_at(sys, root.root.get(), name);
  if (!working) {
    return std::unexpected(workspace_io_error("open managed child working directory", path, working.error()));
  }
  auto working_identity = platform::identity_fd(sys, working->get());
  if (!working_identity) {
    return std::unexpected(
        workspace_io_error("identify managed child working directory", path, working_identity.error()));
  }
  // Opening by name is a second lookup, so the result is compared again in case the name was
  // switched after the earlier check.
  if (*working_identity != *identity) {
    return std::unexpected(invalid_path(path));
  }
  LeaseGuard lease;
  {
    std::lock_guard held(root.slots->lease_mutex);
    if (!root.slots->lease) {
      return std::unexpected(
          workspace_io_error("create managed child", root.path, "managed root lease is unavailable"));
    }
    lease = root.slots->lease;
  }
  // Checked before the addition, since one more than UINT64_MAX would wrap to 0 and make a root in
  // use look empty.
  if (root.lifecycle->live_children == UINT64_MAX) {
    return std::unexpected(WorkspaceError{WorkspaceError::CopySizeOverflow{}});
  }
  return Validated{std::move(*working), std::move(lease), root.lifecycle->live_children + 1};
}

}  // namespace

std::expected<ManagedChild, WorkspaceError> create_managed_child(ManagedRunRoot& root, std::string_view prefix) {
  if (!is_managed_child_prefix(prefix)) {
    return std::unexpected(invalid_path(prefix));
  }
  platform::Sys& sys = *root.sys;
  // Held until return, so the count computed during validation is still current when it is stored.
  std::lock_guard held(root.lifecycle->mutex);
  if (root.lifecycle->cleanup_started) {
    return std::unexpected(workspace_io_error("create managed child", root.path, "managed root cleanup has started"));
  }
  // Done before the directory exists, as is the entry check, so a failure in either leaves nothing
  // to remove.
  auto parent = platform::reopen_directory(sys, root.root.get());
  if (!parent) {
    return std::unexpected(workspace_io_error("clone managed child parent", root.path, parent.error()));
  }
  if (auto limit = check_entry_limit(sys, root.root.get(), root.path); !limit) {
    return std::unexpected(limit.error());
  }
  auto uuid = util::random_uuid_v4();
  if (!uuid) {
    util::fatal_internal("random source for a managed child: " + uuid.error());
  }
  const std::string name = std::string(prefix) + *uuid;
  const std::string path = fmt::format("{}/{}", root.path, name);
  auto creating = platform::create_managed_object(sys, root.root.get(), name, platform::ManagedCreateKind::Directory);
  if (!creating) {
    return std::unexpected(workspace_io_error("create managed child", root.path, creating.error()));
  }
  std::optional<platform::ManagedObjectIdentity> recorded;
  auto validated = validate_managed_child(root, creating->get(), name, path, recorded);
  if (!validated) {
    if (!recorded) {
      // Nothing proves the name is ours: leave it to the run root's removal.
      return std::unexpected(validated.error());
    }
    return std::unexpected(
        rollback_new_directory(sys, root.root.get(), name, *recorded, path, std::move(validated.error())));
  }
  // No error return follows, so a failed creation leaves the count as it was.
  root.lifecycle->live_children = validated->count;
  ManagedChild child;
  child.working_ = std::move(validated->working);
  child.parent_ = std::move(*parent);
  child.path_ = path;
  child.name_ = name;
  child.lifecycle_ = root.lifecycle;
  child.lease_ = std::move(validated->lease);
  // Returning moves the child into the result and empties its lifecycle_, so the local destructor
  // does not try to lock the mutex still held here.
  return child;
}

std::expected<void, WorkspaceError> mark_workspace_cleanup_ready(ManagedRunRoot& root) {
  std::lock_guard held(root.lifecycle->mutex);
  if (root.lifecycle->cleanup_ready_marked) {
    return {};
  }
  // Kept through the write, so the lease slot cannot be changed under this mutex while its
  // descriptor is being identified and named in the marker.
  std::lock_guard lease_held(root.slots->lease_mutex);
  if (!root.slots->lease) {
    return std::unexpected(
        workspace_io_error("mark workspace cleanup ready", root.path, "managed root lease is unavailable"));
  }
  auto identity = platform::identity_fd(*root.sys, root.slots->lease->get());
  if (!identity) {
    return std::unexpected(workspace_io_error("inspect workspace lease", root.path, identity.error()));
  }
  if (auto written =
          write_cleanup_ready_marker(*root.sys, root.root.get(), root.path, root.run_id, root.owner, *identity);
      !written) {
    return std::unexpected(written.error());
  }
  root.lifecycle->cleanup_ready_marked = true;
  return {};
}

bool try_mark_workspace_cleanup_ready(ManagedRunRoot& root) noexcept {
  std::unique_lock held(root.lifecycle->mutex, std::try_to_lock);
  if (!held.owns_lock()) {
    return false;
  }
  if (root.lifecycle->cleanup_ready_marked) {
    return true;
  }
  std::unique_lock lease_held(root.slots->lease_mutex, std::try_to_lock);
  // The slot is read only once its lock is owned; a busy lock and an empty slot both give false.
  if (!lease_held.owns_lock() || !root.slots->lease) {
    return false;
  }
  auto identity = platform::identity_fd(*root.sys, root.slots->lease->get());
  if (!identity ||
      !write_cleanup_ready_marker(*root.sys, root.root.get(), root.path, root.run_id, root.owner, *identity)) {
    return false;
  }
  // Set only after a successful write, so a false result leaves later calls free to try again.
  root.lifecycle->cleanup_ready_marked = true;
  return true;
}

// The value is a snapshot and may be outdated once the lock is released.
std::uint64_t live_managed_children(const ManagedRunRoot& root) {
  std::lock_guard held(root.lifecycle->mutex);
  return root.lifecycle->live_children;
}

platform::IoResult<ScanRoot> clone_run_root_for_scan(const ManagedRunRoot& root) {
  // Reopening gives the scan its own read position; a duplicated descriptor would share one with
  // the root's handle, and two listings would disturb each other.
  auto copy = platform::reopen_directory(*root.sys, root.root.get());
  if (!copy) {
    return std::unexpected(copy.error());
  }
  return ScanRoot{root.path, std::move(*copy)};
}

}  // namespace zorbek::cli::workspace
