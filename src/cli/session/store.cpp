#include "cli/session/store.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <random>
#include <tuple>
#include <variant>

#include <fmt/format.h>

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
// Any process that has the file open keeps it from us, a zorbek run as much
// as a shell that only reads it: the text says so and blames neither.
constexpr std::string_view k_in_use =
    "failed to open SQLite session: the session database is in use by another process "
    "(a zorbek run using this session, or any program that has the file open); "
    "run again once that process has closed it";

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
Attempt open_once(const std::string& resolved, platform::Sys& sys) {
  if (auto sides = sqlite::check_side_files(sys, resolved, k_session_side_file_limit); !sides) {
    return std::unexpected(SessionOpenError{
        SessionOpenError::Kind::Open,
        "failed to open SQLite session: " + sides.error().text() + "; remove it or move it away and run again"});
  }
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

std::string identity_statement(std::int32_t identity) { return fmt::format("PRAGMA application_id={}", identity); }

// The file's identity, made now when it has none: a random number other
// than 0, written in a transaction of its own.
std::expected<std::int32_t, SessionSchemaError> give_identity(Connection& connection) {
  auto current = session_read_identity(connection);
  if (!current) {
    return std::unexpected(SessionSchemaError{SessionSchemaError::Sqlite{std::move(current).error()}});
  }
  if (*current != 0) {
    return *current;
  }
  std::random_device source;
  std::int32_t made = 0;
  while (made == 0) {
    made = static_cast<std::int32_t>(static_cast<std::uint32_t>(source()));
  }
  auto written = [&]() -> sqlite::SqlResult<void> {
    ZORBEK_TRY_ASSIGN(sqlite::Transaction transaction,
                      sqlite::Transaction::begin(connection, sqlite::TransactionKind::Immediate));
    ZORBEK_TRY(connection.execute(identity_statement(made)));
    ZORBEK_TRY(transaction.commit());
    return {};
  }();
  if (!written) {
    return std::unexpected(SessionSchemaError{SessionSchemaError::Sqlite{std::move(written).error()}});
  }
  return made;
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
  const std::string lock_directory = session_lock_dir(*resolved);
  if (auto folder = session_check_lock_dir(sys, lock_directory); !folder) {
    return std::unexpected(SessionOpenError{SessionOpenError::Kind::Ownership,
                                            "failed to prepare session ownership: " + folder.error().text()});
  }
  // A file another run holds (one that is being created among them) is
  // waited for, a while; the holder keeps it for its whole run.
  const auto deadline = clock.now() + k_holder_wait;
  std::optional<Connection> connection;
  for (;;) {
    auto attempt = open_once(*resolved, sys);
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
  auto identity = give_identity(*connection);
  if (!identity) {
    connection->close();
    return std::unexpected(
        SessionOpenError{SessionOpenError::Kind::Schema, session_schema_error_text(identity.error())});
  }
  SessionStore store(lock_directory, std::move(*connection), sys, *identity);
  store.path = *resolved;
  struct stat held {};
  if (::lstat(resolved->c_str(), &held) != 0) {
    return std::unexpected(SessionOpenError{SessionOpenError::Kind::Open,
                                            "failed to open SQLite session: " + platform::IoError::os(errno).text()});
  }
  store.file = platform::identity_of(held);
  return store;
}

std::optional<SessionHeldProblem> session_check_held(SessionStore& store) {
  struct stat now {};
  const bool there = ::lstat(store.path.c_str(), &now) == 0;
  if (!there || !S_ISREG(now.st_mode) || platform::identity_of(now) != store.file) {
    return SessionHeldProblem{
        "session.replaced",
        fmt::format("the session database {} is no longer the file this run recorded into: it was {} while the run "
                    "ran, so what this run recorded is not there and a later --resume cannot take it up",
                    store.path, there ? "replaced" : "removed or moved")};
  }
  // Pages kept in memory would answer for a file changed beneath them: they
  // are let go first, so every page is read again from the file and its log.
  std::ignore = store.connection.execute("PRAGMA shrink_memory");
  std::string verdict;
  auto statement = store.connection.prepare("PRAGMA quick_check");
  if (!statement) {
    verdict = statement.error().message;
  } else if (auto stepped = statement->step(); !stepped) {
    verdict = stepped.error().message;
  } else if (*stepped == sqlite::StepResult::Row) {
    verdict = std::string(statement->column_text(0).value_or(""));
  }
  if (verdict == "ok") {
    return std::nullopt;
  }
  // The check's report is one line per damaged page: the first few say
  // enough, on one line.
  std::string summary;
  std::size_t lines = 0;
  for (std::size_t start = 0; start < verdict.size() && lines < 3;) {
    const std::size_t end = std::min(verdict.find('\n', start), verdict.size());
    const std::string_view line = std::string_view(verdict).substr(start, end - start);
    if (!line.empty() && !line.starts_with("***")) {
      summary += (summary.empty() ? "" : "; ") + std::string(line);
      ++lines;
    }
    start = end + 1;
  }
  verdict = summary.empty() ? verdict : summary;
  return SessionHeldProblem{
      "session.damaged",
      fmt::format("the session database {} was damaged while the run ran ({}), so a later --resume cannot take it up",
                  store.path, verdict)};
}

sqlite::SqlResult<sqlite::Transaction> begin_session_write(SessionStore& store) {
  ZORBEK_TRY_ASSIGN(sqlite::Transaction transaction,
                    sqlite::Transaction::begin(store.connection, sqlite::TransactionKind::Immediate));
  if (auto stamped = store.connection.execute(identity_statement(store.identity)); !stamped) {
    std::ignore = transaction.rollback();
    return std::unexpected(std::move(stamped).error());
  }
  return transaction;
}

}  // namespace zorbek::cli::session
