/*
 * Picks the workspace parent directory, sets up the managed root inside it, and hands out the
 * coordinator lock that guards that root. `bootstrap_managed_root` yields a `ManagedRoot`, which
 * the lock functions turn into a `CoordinatorGuard`; `unlock_coordinator` or the guard's
 * destructor gives the lock back. Roots of the same directory share one in-process mutex, found
 * through a process-wide registry. The mutex is taken before the file lock and released after it.
 * A guard keeps a pointer to its `ManagedRoot`, so the root must stay in place and outlive the
 * guard.
 */
#include "cli/workspace/roots/managed_root.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>

#include <fmt/format.h>

#include "platform/fd/handle_ops.hpp"
#include "platform/fd/managed_object.hpp"
#include "platform/lock/file_lock.hpp"
#include "util/utf8.hpp"

namespace zorbek::cli::workspace {

using platform::IoError;
using platform::UniqueFd;

namespace {

// One allowance for the whole bootstrap, both in-process lock waits included: if the early steps
// use 3 seconds, 2 are left for the rest.
constexpr auto k_bootstrap_budget = std::chrono::seconds(5);

// One lock object per managed-root directory in this process, alive while
// some `ManagedRoot` holds it.
struct CoordinatorRegistry {
  // Guards `locks` and is held just for a lookup or insert, not while a `CoordinatorLock` is
  // waited for.
  std::mutex mutex;
  // Keyed by device and inode, so two spellings of one directory's path meet at the same lock. The
  // pointers are weak so that the registry does not keep a lock alive; an expired entry stays
  // until the same key is registered again and refills it.
  std::map<std::pair<std::uint64_t, std::uint64_t>, std::weak_ptr<CoordinatorLock>> locks;
};

CoordinatorRegistry& registry() {
  static CoordinatorRegistry* instance = new CoordinatorRegistry();  // never destroyed: threads may outlive statics
  return *instance;
}

// Finds or makes the lock object shared by the roots of this directory. The registry mutex is
// polled rather than blocked on, so that this wait also ends at the bootstrap deadline.
std::expected<std::shared_ptr<CoordinatorLock>, WorkspaceError> register_coordinator_lock(
    platform::Sys& sys, int handle, std::string_view path, Deadline deadline, const util::RetryClock& clock) {
  auto identity = platform::identity_fd(sys, handle);
  if (!identity) {
    return std::unexpected(workspace_io_error("identify managed root", path, identity.error()));
  }
  CoordinatorRegistry& reg = registry();
  std::shared_ptr<CoordinatorLock> lock;
  auto registered = wait_for_coordinator_lock(
      clock, deadline, "lock coordinator registry", path, "coordinator registry lock deadline exceeded",
      [&]() -> std::expected<bool, WorkspaceError> {
        std::unique_lock held(reg.mutex, std::try_to_lock);
        if (!held) {
          return false;
        }
        // A key seen for the first time gets an empty weak pointer here. Locking it gives null,
        // just as for an expired one, so both cases make a new lock below.
        std::weak_ptr<CoordinatorLock>& slot = reg.locks[{identity->device, identity->inode}];
        lock = slot.lock();
        if (!lock) {
          lock = std::make_shared<CoordinatorLock>();
          slot = lock;
        }
        return true;
      });
  if (!registered) {
    return std::unexpected(std::move(registered).error());
  }
  return lock;
}

}  // namespace

// An empty TMPDIR counts as unset. With "/tmp" and effective user id 1000 the fallback is
// "/tmp/zorbek-1000".
std::string workspace_parent_path(std::optional<std::string_view> tmpdir, std::string_view shared_tmp) {
  if (tmpdir && !tmpdir->empty()) {
    return std::string(*tmpdir);
  }
  return fmt::format("{}/zorbek-{}", shared_tmp, ::geteuid());
}

std::expected<std::string, WorkspaceError> resolve_workspace_parent(std::optional<std::string_view> tmpdir,
                                                                    std::string_view shared_tmp, platform::Sys& sys) {
  const std::string path = workspace_parent_path(tmpdir, shared_tmp);
  // A TMPDIR value is returned as it stands: it is neither created nor checked for owner or mode
  // here.
  if (tmpdir && !tmpdir->empty()) {
    return path;
  }
  // An existing name is no error, since an earlier run may have made it; the checks below decide
  // whether it can be used.
  if (sys.mkdirat(AT_FDCWD, path.c_str(), 0700) != 0 && errno != EEXIST) {
    return std::unexpected(workspace_io_error("create managed root", path, IoError::os(errno)));
  }
  // Opened without following a link: a name planted by someone else in the
  // shared /tmp is refused, never used.
  auto opened = platform::open_directory_at(sys, AT_FDCWD, path);
  if (!opened) {
    return std::unexpected(workspace_io_error("open managed-root parent", path, opened.error()));
  }
  // Owner and mode are read from the open descriptor, so they belong to the very directory that
  // `fchmod` changes, even if the name is moved meanwhile.
  auto status = platform::stat_fd(sys, opened->get());
  if (!status) {
    return std::unexpected(workspace_io_error("inspect managed root", path, status.error()));
  }
  // The mode alone proves nothing: another user's directory with mode 0700 would pass the next
  // test and still be open to that user.
  if (status->st_uid != ::geteuid()) {
    return std::unexpected(
        workspace_io_error("secure managed root", path, "managed object is not owned by the current user"));
  }
  // The mask picks the group and other bits: 0755 & 077 is 055, so the mode is reset to 0700,
  // while 0700 gives 0 and needs no call.
  if ((status->st_mode & 077) != 0 && sys.fchmod(opened->get(), 0700) != 0) {
    return std::unexpected(workspace_io_error("secure managed root", path, IoError::os(errno)));
  }
  return path;
}

// The deadline is tested between steps, because a system call under way is not cut short by it. A
// failure part way leaves a directory already made on disk, and the next call accepts it through
// EEXIST.
std::expected<ManagedRoot, WorkspaceError> bootstrap_managed_root(std::string_view parent, platform::Sys& sys,
                                                                  util::RetryClock clock) {
  const Deadline deadline = clock.now() + k_bootstrap_budget;
  const std::string given(parent);
  // With a null buffer `realpath` allocates the result itself, which is why it is copied and then
  // freed.
  char* resolved = ::realpath(given.c_str(), nullptr);
  if (resolved == nullptr) {
    return std::unexpected(workspace_io_error("canonicalize managed-root parent", given, IoError::os(errno)));
  }
  const std::string canonical(resolved);
  ::free(resolved);
  if (auto ok = check_bootstrap_deadline(deadline, clock.now, "canonicalize managed-root parent", given); !ok) {
    return std::unexpected(ok.error());
  }
  // The resolved path is tested rather than the given one, since a link with a plain name can lead
  // to a directory whose name is not UTF-8.
  if (!util::is_valid_utf8(canonical)) {
    return std::unexpected(WorkspaceError{WorkspaceError::NonUtf8Path{}});
  }
  // Joining "/" the usual way would give two leading slashes.
  const std::string path =
      canonical == "/" ? fmt::format("/{}", k_managed_root_name) : fmt::format("{}/{}", canonical, k_managed_root_name);
  auto check = [&](std::string_view operation) {
    return check_bootstrap_deadline(deadline, clock.now, operation, path);
  };
  if (auto ok = check("open managed-root parent"); !ok) {
    return std::unexpected(ok.error());
  }
  auto parent_fd = platform::open_directory_path(sys, canonical);
  if (!parent_fd) {
    return std::unexpected(workspace_io_error("open managed-root parent", canonical, parent_fd.error()));
  }
  if (auto ok = check("create managed root"); !ok) {
    return std::unexpected(ok.error());
  }
  const std::string name(k_managed_root_name);
  // Works relative to the open parent, so renaming the parent's path from here on cannot redirect
  // the creation.
  if (sys.mkdirat(parent_fd->get(), name.c_str(), platform::managed_mode(true)) != 0 && errno != EEXIST) {
    return std::unexpected(workspace_io_error("create managed root", path, IoError::os(errno)));
  }
  auto status = platform::stat_at(sys, parent_fd->get(), name);
  if (!status) {
    return std::unexpected(workspace_io_error("inspect managed root", path, status.error()));
  }
  if (auto ok = check("inspect managed root"); !ok) {
    return std::unexpected(ok.error());
  }
  // EEXIST says just that the name is taken, perhaps by a file, so the type has to be checked.
  if (!S_ISDIR(status->st_mode)) {
    return std::unexpected(invalid_path(path));
  }
  auto handle = platform::open_directory_at(sys, parent_fd->get(), name);
  if (!handle) {
    return std::unexpected(workspace_io_error("open managed root", path, handle.error()));
  }
  if (auto ok = check("open managed root"); !ok) {
    return std::unexpected(ok.error());
  }
  // Must come before `initialize_coordinator`, so that the coordinator is set up in a directory
  // already secured.
  if (auto secured = platform::secure_managed_object(sys, handle->get(), true); !secured) {
    return std::unexpected(workspace_io_error("secure managed root", path, secured.error()));
  }
  if (auto ok = check("secure managed root"); !ok) {
    return std::unexpected(ok.error());
  }
  auto lock = register_coordinator_lock(sys, handle->get(), path, deadline, clock);
  if (!lock) {
    return std::unexpected(lock.error());
  }
  if (auto ok = check("register coordinator lock"); !ok) {
    return std::unexpected(ok.error());
  }
  // Keeps two threads of this process from initializing the same coordinator at once. Declared
  // after `lock`, so on an early return it unlocks before the mutex can be destroyed.
  std::unique_lock<std::timed_mutex> held((*lock)->mutex, std::defer_lock);
  if (auto taken = wait_for_coordinator_lock(clock, deadline, "lock coordinator bootstrap", k_coordinator_name,
                                             "coordinator bootstrap lock deadline exceeded",
                                             [&]() -> std::expected<bool, WorkspaceError> { return held.try_lock(); });
      !taken) {
    return std::unexpected(std::move(taken).error());
  }
  if (auto ok = check("initialize coordinator"); !ok) {
    return std::unexpected(ok.error());
  }
  auto coordinator = initialize_coordinator(sys, handle->get(), path, deadline, clock);
  if (!coordinator) {
    return std::unexpected(coordinator.error());
  }
  // The deadline counts after the work too: an initialization that succeeds too late is still
  // reported as an error.
  if (auto ok = check("initialize coordinator"); !ok) {
    return std::unexpected(ok.error());
  }
  // `held` still refers to the mutex while it unlocks on return; the shared pointer moved into the
  // result keeps that mutex alive. The root stores the address of `sys`, which must outlive it.
  return ManagedRoot{path, std::move(*lock), std::move(*handle), std::move(*coordinator), &sys, clock};
}

// Clearing the source's flag leaves its destructor nothing to do; otherwise it would unlock the
// file under the new guard.
CoordinatorGuard::CoordinatorGuard(CoordinatorGuard&& other) noexcept
    : root_(other.root_), held_(std::move(other.held_)), file_locked_(std::exchange(other.file_locked_, false)) {}

CoordinatorGuard::~CoordinatorGuard() { release(); }

// The file lock goes first. Were the mutex freed first, another thread could lock the file through
// the same descriptor, and the late unlock here would drop that thread's lock. A second call does
// nothing.
void CoordinatorGuard::release() {
  if (file_locked_) {
    (void)platform::unlock_file(*root_->sys, root_->coordinator.get());
    file_locked_ = false;
  }
  if (held_.owns_lock()) {
    held_.unlock();
  }
}

std::expected<std::optional<CoordinatorGuard>, WorkspaceError> try_lock_coordinator(const ManagedRoot& root) {
  // The in-process level is needed because a flock belongs to the open file, so threads sharing
  // one descriptor would not exclude each other.
  std::unique_lock<std::timed_mutex> held(root.lock->mutex, std::try_to_lock);
  if (!held) {
    return std::optional<CoordinatorGuard>();
  }
  auto attempt = platform::try_lock_exclusive(*root.sys, root.coordinator.get());
  if (!attempt) {
    return std::unexpected(workspace_io_error("lock coordinator", root.path, attempt.error()));
  }
  // Returning here destroys `held`, which frees the mutex again.
  if (*attempt == platform::LockAttempt::Busy) {
    return std::optional<CoordinatorGuard>();
  }
  // A new guard assumes the file is locked, so it may be built just after the file lock was
  // acquired.
  return std::optional<CoordinatorGuard>(CoordinatorGuard(root, std::move(held)));
}

std::expected<CoordinatorGuard, WorkspaceError> lock_coordinator(const ManagedRoot& root, Deadline deadline) {
  // A try that takes the in-process level but finds the file busy keeps that
  // level through the pause, and gives it up as the next try begins.
  std::unique_lock<std::timed_mutex> held(root.lock->mutex, std::defer_lock);
  auto taken = wait_for_coordinator_lock(
      root.clock, deadline, "lock coordinator", root.path, "coordinator lock deadline exceeded",
      [&]() -> std::expected<bool, WorkspaceError> {
        // Calling `try_lock` on a `unique_lock` that already owns its mutex throws, so the level
        // kept from the last try is dropped first.
        if (held.owns_lock()) {
          held.unlock();
        }
        if (!held.try_lock()) {
          return false;
        }
        auto attempt = platform::try_lock_exclusive(*root.sys, root.coordinator.get());
        if (!attempt) {
          return std::unexpected(workspace_io_error("lock coordinator", root.path, attempt.error()));
        }
        return *attempt == platform::LockAttempt::Acquired;
      });
  if (!taken) {
    return std::unexpected(std::move(taken).error());
  }
  // Built before the last deadline check, so that a late success releases both levels through the
  // guard's destructor.
  CoordinatorGuard guard(root, std::move(held));
  if (auto ok = check_bootstrap_deadline(deadline, root.clock.now, "lock coordinator", root.path); !ok) {
    return std::unexpected(std::move(ok).error());
  }
  return guard;
}

// Takes the guard by value, so the in-process level is free on return even when unlocking the file
// fails.
std::expected<void, WorkspaceError> unlock_coordinator(CoordinatorGuard guard, std::string_view path) {
  std::expected<void, WorkspaceError> result;
  if (guard.file_locked_) {
    // The first failure is the one reported; a second try follows whose outcome is ignored.
    // Clearing the flag then keeps `release` from trying a third time.
    if (auto unlocked = platform::unlock_file(*guard.root_->sys, guard.root_->coordinator.get()); !unlocked) {
      result = std::unexpected(workspace_io_error("unlock coordinator", path, unlocked.error()));
      (void)platform::unlock_file(*guard.root_->sys, guard.root_->coordinator.get());
    }
    guard.file_locked_ = false;
  }
  guard.release();
  return result;
}

}  // namespace zorbek::cli::workspace
