#include "cli/session/store.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

#include "util/expected.hpp"
#include "util/utf8.hpp"

namespace zorbek::cli::session {

using sqlite::Connection;

namespace {

using platform::IoError;
using platform::IoResult;

constexpr int k_open_flags =
    SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW;

IoResult<std::string> canonical(const std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  if (!resolved) {
    return std::unexpected(IoError::os(errno));
  }
  return std::string(resolved.get());
}

// The final component, as the path spells it; empty when there is none
// ("", "/", "a/..", "a/.", "a/").
std::string_view file_name(std::string_view path) {
  const std::size_t slash = path.find_last_of('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name == "." || name == "..") {
    return {};
  }
  return name;
}

IoError invalid_input(std::string message) { return IoError::custom(IoError::Kind::InvalidInput, std::move(message)); }

// The file was judged ours as the hot journal of a killed writer leaves it
// once played back. The first read of `connection` plays it back into the
// file; the file is then judged again as it now is, before anything else
// writes to it.
std::expected<void, SessionSchemaError> judge_played_back(Connection& connection, const std::string& file) {
  if (auto set = connection.set_busy_timeout(k_session_busy_timeout_ms); !set) {
    return std::unexpected(SessionSchemaError{SessionSchemaError::Sqlite{std::move(set).error()}});
  }
  if (auto read = session_read_user_version(connection); !read) {
    return std::unexpected(SessionSchemaError{SessionSchemaError::Sqlite{std::move(read).error()}});
  }
  ZORBEK_TRY(session_check_file(file));
  return {};
}

}  // namespace

SessionStore::~SessionStore() {
  // The connection goes before the locks: while a lock is held nobody else
  // writes the run, and that must stay true until our last write is closed.
  connection.close();
  held_run_locks.clear();
}

IoResult<std::string> check_session_database_path(std::string_view configured) {
  const std::string path(configured);
  std::string resolved;
  struct stat entry {};
  if (::lstat(path.c_str(), &entry) == 0) {
    ZORBEK_TRY_ASSIGN(resolved, canonical(path));
  } else if (errno == ENOENT) {
    const std::string_view name = file_name(configured);
    if (name.empty()) {
      return std::unexpected(invalid_input("session database path has no file name"));
    }
    std::string parent(configured.substr(0, configured.size() - name.size()));
    if (parent.empty()) {
      parent = ".";
    }
    ZORBEK_TRY_ASSIGN(std::string canonical_parent, canonical(parent));
    resolved = canonical_parent == "/" ? "/" + std::string(name) : canonical_parent + "/" + std::string(name);
  } else {
    return std::unexpected(IoError::os(errno));
  }
  if (file_name(resolved).empty()) {
    return std::unexpected(invalid_input("session database path must name a file"));
  }
  struct stat target {};
  if (::stat(resolved.c_str(), &target) == 0 && S_ISDIR(target.st_mode)) {
    return std::unexpected(invalid_input("session database path must name a file"));
  }
  return resolved;
}

std::expected<SessionStore, SessionOpenError> open_session_database(std::string_view configured, platform::Sys& sys,
                                                                    const util::RetryClock& clock) {
  auto resolved = check_session_database_path(configured);
  if (!resolved) {
    return std::unexpected(SessionOpenError{SessionOpenError::Kind::Ownership,
                                            "failed to prepare session ownership: " + resolved.error().text()});
  }
  if (!util::is_valid_utf8(*resolved) || resolved->find('\0') != std::string::npos) {
    return std::unexpected(
        SessionOpenError{SessionOpenError::Kind::Open, "failed to open SQLite session: path is not valid UTF-8 text"});
  }
  // Judged before anything could write to it: only a new file or one of ours
  // is opened for writing.
  auto checked = session_check_file(*resolved);
  if (!checked) {
    return std::unexpected(
        SessionOpenError{SessionOpenError::Kind::Schema, session_schema_error_text(checked.error())});
  }
  auto connection = Connection::open(*resolved, k_open_flags);
  if (!connection) {
    return std::unexpected(
        SessionOpenError{SessionOpenError::Kind::Open, "failed to open SQLite session: " + connection.error().message});
  }
  if (*checked == SessionFileVerdict::OursOncePlayedBack) {
    if (auto again = judge_played_back(*connection, *resolved); !again) {
      connection->close();
      return std::unexpected(
          SessionOpenError{SessionOpenError::Kind::Schema, session_schema_error_text(again.error())});
    }
  }
  if (auto migrated = session_migrate_schema(*connection, clock); !migrated) {
    connection->close();
    return std::unexpected(
        SessionOpenError{SessionOpenError::Kind::Schema, session_schema_error_text(migrated.error())});
  }
  return SessionStore(session_lock_dir(*resolved), std::move(*connection), sys);
}

}  // namespace zorbek::cli::session
