#pragma once
// Ownership of session runs between processes, and the names of everything a
// session database keeps on disk beside itself.
//
// Each run has a lock file in the database's lock directory
// (".<database file name>.zorbek-locks" beside the database), named by the
// BLAKE3 digest of the run ID in lowercase hex and ".lock". A run is owned by
// whoever holds the exclusive flock on that file. The lock belongs to the open
// file description, so two stores of one process exclude each other, closing
// an unrelated descriptor never drops it, and the kernel frees it when the
// holder ends however it ends: a crash leaves no stale owner. Lock files and
// the directory are never written to, truncated or deleted.

#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/run_error.hpp"
#include "platform/fd/handle_ops.hpp"
#include "platform/fd/sys.hpp"
#include "platform/fd/unique_fd.hpp"

namespace zorbek::cli::session {

// An open lock file holding the exclusive lock. Releasing it (or dropping it)
// unlocks, ignoring a failed unlock, and closes the descriptor.
class SessionRunLock {
 public:
  SessionRunLock(platform::Sys& sys, platform::UniqueFd fd) : sys_(&sys), fd_(std::move(fd)) {}
  ~SessionRunLock() { release(); }
  SessionRunLock(SessionRunLock&&) noexcept = default;
  SessionRunLock& operator=(SessionRunLock&& other) noexcept;
  SessionRunLock(const SessionRunLock&) = delete;
  SessionRunLock& operator=(const SessionRunLock&) = delete;

  void release() noexcept;
  [[nodiscard]] bool held() const noexcept { return fd_.valid(); }

 private:
  platform::Sys* sys_;
  platform::UniqueFd fd_;
};

// The runs a store owns: run ID to its held lock.
using HeldRunLocks = std::map<std::string, SessionRunLock, std::less<>>;

// What a non-blocking attempt on a lock file gave.
struct LockBusy {};

// ".<name>.zorbek-locks" beside the database. The path must end in a file
// name (a resolved database path always does); otherwise a fatal internal
// error. Touches no file.
[[nodiscard]] std::string session_lock_dir(std::string_view database);

// Nothing when the lock directory is absent or a directory (not a link to
// one) that belongs to this user; otherwise an invalid-input error naming it,
// since lock files made there could be made in, or read from, anyone's
// folder. Touches nothing.
[[nodiscard]] platform::IoResult<void> session_check_lock_dir(platform::Sys& sys, std::string_view directory);

// The lock directory, and then its canonical form when the directory exists
// and that form differs. A directory not made yet gives one entry; one that
// exists but cannot be canonicalized, or that `session_check_lock_dir`
// refuses, is an error.
[[nodiscard]] platform::IoResult<std::vector<std::string>> session_lock_dir_paths(std::string_view database);

// The path with "-wal", "-shm" and "-journal" appended, in this order.
[[nodiscard]] std::vector<std::string> sqlite_sidecar_paths(std::string_view path);
// The database itself and its three sidecars.
[[nodiscard]] std::vector<std::string> session_companion_paths(std::string_view database);

// Creates `directory` (with missing parents), opens or creates the lock file
// of `key` read-write without truncating it, and takes the exclusive lock
// without waiting. The lock, LockBusy when another description holds it, or
// the system error. The directory is opened without following a link and
// must pass `session_check_lock_dir`; the lock file is made through it,
// never through a link, and must be a regular file.
[[nodiscard]] platform::IoResult<std::variant<SessionRunLock, LockBusy>> try_lock_file_exclusive(
    platform::Sys& sys, std::string_view directory, std::string_view key);

// The run's lock as an operation needs it: busy is "session.resume.active" /
// "session run is active in another process", any other failure
// "session.ownership" with the system text; both under `operation`.
[[nodiscard]] std::expected<SessionRunLock, core::EffectFailed> session_acquire_run_lock(
    platform::Sys& sys, std::string_view lock_directory, core::EffectId id, std::string_view run_id,
    std::string_view operation);

}  // namespace zorbek::cli::session
