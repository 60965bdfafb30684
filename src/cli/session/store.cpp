#include "cli/session/store.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <tuple>
#include <variant>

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

constexpr auto k_holder_wait = std::chrono::milliseconds(k_session_busy_timeout_ms);
constexpr auto k_holder_pause = std::chrono::milliseconds(10);
constexpr std::string_view k_in_use =
    "failed to open SQLite session: the session database is in use by another process "
    "(a zorbek run holds its session until it ends)";

bool is_busy(const sqlite::SqliteError& error) {
  return error.primary_code() == SQLITE_BUSY || error.primary_code() == SQLITE_LOCKED;
}

SessionOpenError schema_error(const SessionSchemaError& error) {
  return SessionOpenError{SessionOpenError::Kind::Schema, session_schema_error_text(error)};
}

// One attempt: nullopt when another process holds the file, for the caller
// to wait and try again.
using Attempt = std::expected<std::optional<Connection>, SessionOpenError>;

// Takes the file for this connection alone, for as long as it stays open.
// The write-ahead log's index is then kept in this process's memory instead
// of a file mapped beside the database: a mapped index that someone else cuts
// short or makes unwritable ends the process with SIGBUS at its next access,
// where a log read or written through plain calls fails as an error. The
// lock is asked for once, without SQLite's own waiting: a connection that
// waited would keep the read lock it already has, and two of them would
// each wait for the other to let go.
std::expected<bool, sqlite::SqliteError> take_exclusively(Connection& connection) {
  ZORBEK_TRY(connection.set_busy_timeout(0));
  ZORBEK_TRY(connection.execute("PRAGMA locking_mode=EXCLUSIVE"));
  auto begun = connection.execute("BEGIN EXCLUSIVE");
  if (!begun) {
    if (is_busy(begun.error())) {
      return false;
    }
    return std::unexpected(std::move(begun).error());
  }
  return true;
}

// Judged before anything could write to it: only a new file or one of ours
// is opened for writing. Once the file is this connection's alone it is
// judged again, now as nobody can change it, in the transaction that took it;
// the first read there plays back a hot journal the first judgement allowed.
Attempt open_once(const std::string& resolved) {
  auto checked = session_check_file(resolved);
  if (!checked) {
    const auto* failure = std::get_if<SessionSchemaError::Sqlite>(&checked.error().value);
    if (failure != nullptr && is_busy(failure->error)) {
      return std::optional<Connection>();
    }
    return std::unexpected(schema_error(checked.error()));
  }
  auto connection = Connection::open(resolved, k_open_flags);
  if (!connection) {
    return std::unexpected(
        SessionOpenError{SessionOpenError::Kind::Open, "failed to open SQLite session: " + connection.error().message});
  }
  auto taken = take_exclusively(*connection);
  if (!taken) {
    return std::unexpected(schema_error(SessionSchemaError{SessionSchemaError::Sqlite{std::move(taken).error()}}));
  }
  if (!*taken) {
    // Closing lets go of the read lock the refused attempt still holds.
    connection->close();
    return std::optional<Connection>();
  }
  if (auto again = session_check_connection(*connection); !again) {
    std::ignore = connection->execute("ROLLBACK");
    connection->close();
    return std::unexpected(schema_error(again.error()));
  }
  if (auto ended = connection->execute("COMMIT"); !ended) {
    connection->close();
    return std::unexpected(schema_error(SessionSchemaError{SessionSchemaError::Sqlite{std::move(ended).error()}}));
  }
  return std::optional<Connection>(std::move(*connection));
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
  // A file another run holds (one that is being created among them) is
  // waited for, a while; the holder keeps it for its whole run.
  const auto deadline = clock.now() + k_holder_wait;
  std::optional<Connection> connection;
  for (;;) {
    auto attempt = open_once(*resolved);
    if (!attempt) {
      return std::unexpected(std::move(attempt).error());
    }
    if (*attempt) {
      connection = std::move(*attempt);
      break;
    }
    if (clock.now() >= deadline) {
      return std::unexpected(SessionOpenError{SessionOpenError::Kind::Open, std::string(k_in_use)});
    }
    clock.sleep_for(k_holder_pause);
  }
  if (auto migrated = session_migrate_schema(*connection, clock); !migrated) {
    connection->close();
    return std::unexpected(
        SessionOpenError{SessionOpenError::Kind::Schema, session_schema_error_text(migrated.error())});
  }
  return SessionStore(session_lock_dir(*resolved), std::move(*connection), sys);
}

}  // namespace zorbek::cli::session
