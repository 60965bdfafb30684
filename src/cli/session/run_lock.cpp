/*
 * Names the files that belong to a session database and takes the per-run locks kept beside it.
 * `session_lock_dir` derives the lock directory from the database path, and the path functions
 * build on it to list what the session may touch. Taking a lock goes from checking and creating
 * the directory to opening it, opening the run's lock file through that descriptor, and then a
 * non-blocking exclusive lock. The open descriptor ends up in a `SessionRunLock`, whose lifetime
 * is the time the run is owned.
 */
#include "cli/session/run_lock.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>

#include <fmt/format.h>

#include "cli/session/failures.hpp"
#include "cli/sqlite/side_files.hpp"
#include "platform/lock/file_lock.hpp"
#include "util/fatal.hpp"
#include "util/hash.hpp"

namespace zorbek::cli::session {

namespace {

constexpr std::string_view k_active_message = "session run is active in another process";

// The components that matter for equality: empty ones (doubled or trailing
// separators) and "." say nothing about which directory is meant.
std::vector<std::string_view> significant_components(std::string_view path) {
  // For example, "/a//b/./" gives "/", "a" and "b". A ".." is kept as a component, since removing
  // it as text could name another directory when a link precedes it.
  std::vector<std::string_view> parts;
  const bool absolute = path.starts_with('/');
  if (absolute) {
    // The root counts as a component, which keeps "/a" and "a" unequal.
    parts.emplace_back("/");
  }
  std::size_t start = 0;
  // The bound includes `path.size()`, where `substr` still gives an empty part. For "a/" the
  // starts are 0 and 2, giving "a" and an empty part that is dropped; the next start, 3, ends the
  // loop.
  while (start <= path.size()) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    const std::string_view part = path.substr(start, end - start);
    if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    start = end + 1;
  }
  return parts;
}

// Compares text only, so two paths that reach one directory through a link count as different.
bool same_path(std::string_view a, std::string_view b) {
  return a == b || significant_components(a) == significant_components(b);
}

platform::IoResult<std::string> canonical_path(const std::string& path) {
  // With a null buffer `realpath` allocates the result with malloc, hence `free` as the deleter.
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  if (!resolved) {
    return std::unexpected(platform::IoError::os(errno));
  }
  return std::string(resolved.get());
}

// mkdir -p through the system seam: an existing directory is fine, an
// existing non-directory is EEXIST.
platform::IoResult<void> create_directories(platform::Sys& sys, const std::string& directory) {
  if (sys.mkdirat(AT_FDCWD, directory.c_str(), 0700) == 0) {
    return {};
  }
  // Saved at once, because later calls can overwrite `errno`.
  int error = errno;
  if (error == ENOENT) {
    const std::size_t slash = directory.find_last_of('/');
    // Stops the recursion at a single name or a child of the root. For "a/b/c" with nothing there,
    // the calls fail down to "a", which is made, and each level then retries its own directory on
    // the way back.
    if (slash != std::string::npos && slash > 0) {
      if (auto parent = create_directories(sys, directory.substr(0, slash)); !parent) {
        return parent;
      }
      if (sys.mkdirat(AT_FDCWD, directory.c_str(), 0700) == 0) {
        return {};
      }
      error = errno;
    }
  }
  // Also reached when another process makes the directory between the two attempts. The status
  // call follows links, so a parent that is a link to a directory is accepted.
  if (error == EEXIST) {
    struct stat status {};
    if (sys.fstatat(AT_FDCWD, directory.c_str(), &status, 0) == 0 && S_ISDIR(status.st_mode)) {
      return {};
    }
  }
  return std::unexpected(platform::IoError::os(error));
}

platform::IoError refused(std::string message) {
  return platform::IoError::custom(platform::IoError::Kind::InvalidInput, std::move(message));
}

// The lock directory as it was opened: a directory, this user's own.
platform::IoResult<void> check_lock_dir_status(std::string_view directory, const struct stat& status) {
  // Can only match a status taken without following links, as `session_check_lock_dir` takes it;
  // the status of an opened directory is never that of a link.
  if (S_ISLNK(status.st_mode)) {
    return std::unexpected(refused(fmt::format(
        "session lock directory {} is a symbolic link; only a directory of this user's own may hold the session's "
        "locks: remove the link and run again",
        directory)));
  }
  if (!S_ISDIR(status.st_mode)) {
    return std::unexpected(refused(fmt::format("session lock directory {} is {}, not a directory", directory,
                                               sqlite::file_kind_text(status.st_mode))));
  }
  if (status.st_uid != ::geteuid()) {
    return std::unexpected(refused(fmt::format(
        "session lock directory {} belongs to another user (uid {}); only a directory of this user's own may hold "
        "the session's locks",
        directory, status.st_uid)));
  }
  return {};
}

}  // namespace

platform::IoResult<void> session_check_lock_dir(platform::Sys& sys, std::string_view directory) {
  const std::string dir(directory);
  struct stat status {};
  if (sys.fstatat(AT_FDCWD, dir.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
    // An absent directory passes because `try_lock_file_exclusive` makes it after this check.
    if (errno == ENOENT) {
      return {};
    }
    return std::unexpected(platform::IoError::os(errno));
  }
  return check_lock_dir_status(directory, status);
}

SessionRunLock& SessionRunLock::operator=(SessionRunLock&& other) noexcept {
  // Without this test a self-move would release the very lock it is meant to keep.
  if (this != &other) {
    release();
    sys_ = other.sys_;
    fd_ = std::move(other.fd_);
  }
  return *this;
}

void SessionRunLock::release() noexcept {
  if (fd_.valid()) {
    // Unlocking comes first because it needs the open descriptor. It also frees the lock when a
    // duplicate of the descriptor is still open elsewhere, which closing alone would not do.
    std::ignore = platform::unlock_file(*sys_, fd_.get());
    std::ignore = fd_.close();
  }
}

std::string session_lock_dir(std::string_view database) {
  const std::size_t slash = database.find_last_of('/');
  const std::string_view name = slash == std::string_view::npos ? database : database.substr(slash + 1);
  // A path ending in a separator, such as "/data/", leaves an empty name and ends here too.
  if (name.empty() || name == "." || name == "..") {
    util::fatal_internal("resolved database has a file name");
  }
  // The parent keeps its separator, so "/data/s.db" gives "/data/.s.db.zorbek-locks" and a bare
  // "s.db" gives ".s.db.zorbek-locks".
  const std::string_view parent = slash == std::string_view::npos ? std::string_view() : database.substr(0, slash + 1);
  return std::string(parent) + "." + std::string(name) + ".zorbek-locks";
}

platform::IoResult<std::vector<std::string>> session_lock_dir_paths(std::string_view database) {
  std::vector<std::string> paths{session_lock_dir(database)};
  // Must precede `canonical_path`, which would follow a link and report its target as if it were
  // the lock directory.
  if (auto checked = session_check_lock_dir(platform::real_sys(), paths.front()); !checked) {
    return std::unexpected(std::move(checked).error());
  }
  auto canonical = canonical_path(paths.front());
  if (!canonical) {
    if (canonical.error().is_os(ENOENT)) {
      return paths;
    }
    return std::unexpected(std::move(canonical).error());
  }
  // A canonical form that differs just by doubled separators or "." adds no second entry.
  if (!same_path(*canonical, paths.front())) {
    paths.push_back(std::move(*canonical));
  }
  return paths;
}

std::vector<std::string> sqlite_sidecar_paths(std::string_view path) {
  const std::string base(path);
  return {base + "-wal", base + "-shm", base + "-journal"};
}

std::vector<std::string> session_companion_paths(std::string_view database) {
  // The database comes first, followed by the sidecars in the order `sqlite_sidecar_paths` gives
  // them.
  std::vector<std::string> paths{std::string(database)};
  for (std::string& sidecar : sqlite_sidecar_paths(database)) {
    paths.push_back(std::move(sidecar));
  }
  return paths;
}

platform::IoResult<std::variant<SessionRunLock, LockBusy>> try_lock_file_exclusive(platform::Sys& sys,
                                                                                   std::string_view directory,
                                                                                   std::string_view key) {
  const std::string dir(directory);
  // Comes before the creation step, which would accept a link to an existing directory as already
  // made.
  if (auto checked = session_check_lock_dir(sys, dir); !checked) {
    return std::unexpected(std::move(checked).error());
  }
  if (auto made = create_directories(sys, dir); !made) {
    return std::unexpected(std::move(made).error());
  }
  // Opened as it is, never through a link, and judged as opened: a link
  // swapped in after a look could otherwise still be followed.
  const int dir_fd = sys.openat(AT_FDCWD, dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
  if (dir_fd < 0) {
    const int error = errno;
    // A link or another kind of file now stands at the path. The check is repeated for its clearer
    // message; if it passes because the path has changed again, the open's own error is reported.
    if (error == ELOOP || error == ENOTDIR) {
      if (auto checked = session_check_lock_dir(sys, dir); !checked) {
        return std::unexpected(std::move(checked).error());
      }
    }
    return std::unexpected(platform::IoError::os(error));
  }
  const platform::UniqueFd folder(dir_fd);
  struct stat status {};
  if (sys.fstat(folder.get(), &status) != 0) {
    return std::unexpected(platform::IoError::os(errno));
  }
  // Judges the directory behind the descriptor, which is the one the lock file is made in even if
  // the path is renamed meanwhile.
  if (auto checked = check_lock_dir_status(dir, status); !checked) {
    return std::unexpected(std::move(checked).error());
  }
  // Hashing turns the key into a plain file name, so a separator or ".." in a run ID cannot lead
  // out of the directory.
  const std::string name = util::blake3_hex(key) + ".lock";
  // Never truncated: the file's bytes are irrelevant, only its lock counts.
  const int fd = sys.openat(folder.get(), name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (fd < 0) {
    const int error = errno;
    if (error == ELOOP) {
      return std::unexpected(refused(fmt::format("session lock file {}/{} is a symbolic link", dir, name)));
    }
    return std::unexpected(platform::IoError::os(error));
  }
  platform::UniqueFd file(fd);
  if (sys.fstat(file.get(), &status) != 0) {
    return std::unexpected(platform::IoError::os(errno));
  }
  // Opening succeeds on some special files as well, so the kind is tested on the descriptor before
  // locking.
  if (!S_ISREG(status.st_mode)) {
    return std::unexpected(refused(fmt::format("session lock file {}/{} is {}, not a regular file", dir, name,
                                               sqlite::file_kind_text(status.st_mode))));
  }
  auto attempt = platform::try_lock_exclusive(sys, file.get());
  if (!attempt) {
    return std::unexpected(std::move(attempt).error());
  }
  // Busy is an answer, not an error. The descriptor closes on return, and the lock file stays in
  // place for its holder.
  if (*attempt == platform::LockAttempt::Busy) {
    return LockBusy{};
  }
  // The lock moves along with the descriptor. The result keeps the address of `sys` for its later
  // unlock, so `sys` must outlive it.
  return SessionRunLock(sys, std::move(file));
}

std::expected<SessionRunLock, core::EffectFailed> session_acquire_run_lock(platform::Sys& sys,
                                                                           std::string_view lock_directory,
                                                                           core::EffectId id, std::string_view run_id,
                                                                           std::string_view operation) {
  auto attempt = try_lock_file_exclusive(sys, lock_directory, run_id);
  if (!attempt) {
    return std::unexpected(session_database_failure(id, "session.ownership", operation, attempt.error().text()));
  }
  // Busy has its own code, which lets a caller tell a run in use from a lock that could not be
  // tried.
  if (std::holds_alternative<LockBusy>(*attempt)) {
    return std::unexpected(
        session_database_failure(id, "session.resume.active", operation, std::string(k_active_message)));
  }
  // The caller must keep the returned object for as long as it owns the run, since destroying it
  // unlocks.
  return std::get<SessionRunLock>(std::move(*attempt));
}

}  // namespace zorbek::cli::session
