#include "cli/session/schema.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "platform/fd/unique_fd.hpp"
#include "util/expected.hpp"
#include "util/fatal.hpp"
#include "util/overloaded.hpp"

namespace zorbek::cli::session {

using sqlite::CompanionFreeRead;
using sqlite::Connection;
using sqlite::is_hot_journal_refusal;
using sqlite::SqliteError;
using sqlite::SqlResult;
using sqlite::Statement;
using sqlite::StepResult;
using sqlite::Transaction;
using sqlite::TransactionKind;

namespace {

// The migration batches, exactly as the file's schema keeps them.
constexpr std::string_view k_step1 = R"sql(CREATE TABLE fingerprints (
             digest BLOB PRIMARY KEY NOT NULL CHECK(length(digest) = 32),
             schema_version INTEGER NOT NULL
         );
         CREATE TABLE runs (
             id INTEGER PRIMARY KEY AUTOINCREMENT,
             run_id TEXT NOT NULL UNIQUE,
             fingerprint BLOB NOT NULL REFERENCES fingerprints(digest),
             finished INTEGER NOT NULL DEFAULT 0 CHECK(finished IN (0, 1)),
             complete INTEGER NOT NULL DEFAULT 0 CHECK(complete IN (0, 1))
         );
         CREATE INDEX runs_resume ON runs(fingerprint, complete, id DESC);
         CREATE TABLE candidates (
             run_id TEXT NOT NULL,
             mutant_id TEXT NOT NULL,
             sequence INTEGER NOT NULL,
             path TEXT NOT NULL,
             span_start INTEGER NOT NULL,
             span_length INTEGER NOT NULL,
             original TEXT NOT NULL,
             replacement TEXT NOT NULL,
             operator TEXT NOT NULL,
             line INTEGER NOT NULL,
             column_number INTEGER NOT NULL,
             symbol TEXT,
             file_hash TEXT NOT NULL,
             PRIMARY KEY(run_id, mutant_id),
             FOREIGN KEY(run_id) REFERENCES runs(run_id) DEFERRABLE INITIALLY DEFERRED
         );
         CREATE TABLE results (
             run_id TEXT NOT NULL,
             mutant_id TEXT NOT NULL,
             status TEXT NOT NULL,
             elapsed_secs INTEGER NOT NULL,
             elapsed_nanos INTEGER NOT NULL,
             resource_mode TEXT NOT NULL,
             output_token TEXT,
             output_retained INTEGER,
             output_observed INTEGER,
             PRIMARY KEY(run_id, mutant_id),
             FOREIGN KEY(run_id, mutant_id) REFERENCES candidates(run_id, mutant_id)
                 DEFERRABLE INITIALLY DEFERRED
         );
         CREATE TABLE diagnostics (
             id INTEGER PRIMARY KEY AUTOINCREMENT,
             run_id TEXT NOT NULL,
             mutant_id TEXT NOT NULL,
             level TEXT NOT NULL,
             code TEXT NOT NULL,
             message TEXT NOT NULL,
             FOREIGN KEY(run_id, mutant_id) REFERENCES candidates(run_id, mutant_id)
                 DEFERRABLE INITIALLY DEFERRED
         );
         PRAGMA user_version=1;)sql";

constexpr std::string_view k_step2 = R"sql(CREATE INDEX diagnostics_result ON diagnostics(run_id, mutant_id, id);
         PRAGMA user_version=2;)sql";

constexpr std::string_view k_step3 = R"sql(CREATE TABLE results_v3 (
             run_id TEXT NOT NULL,
             mutant_id TEXT NOT NULL,
             status TEXT NOT NULL,
             elapsed_secs INTEGER NOT NULL,
             elapsed_nanos INTEGER NOT NULL,
             resource_mode TEXT NOT NULL,
             output_token TEXT,
             output_retained INTEGER,
             output_observed INTEGER,
             termination_kind TEXT,
             termination_exit_code INTEGER,
             PRIMARY KEY(run_id, mutant_id),
             FOREIGN KEY(run_id, mutant_id) REFERENCES candidates(run_id, mutant_id)
                 DEFERRABLE INITIALLY DEFERRED,
             CHECK(CASE
                 WHEN termination_kind IS NULL THEN termination_exit_code IS NULL
                 WHEN termination_kind = 'exit' THEN
                     termination_exit_code IS NOT NULL
                     AND typeof(termination_exit_code) = 'integer'
                     AND termination_exit_code BETWEEN -2147483648 AND 2147483647
                 WHEN termination_kind IN (
                     'timeout', 'out_of_memory', 'process_limit', 'cancelled'
                 ) THEN termination_exit_code IS NULL
                 ELSE 0
             END)
         );
         INSERT INTO results_v3(
             run_id,mutant_id,status,elapsed_secs,elapsed_nanos,resource_mode,
             output_token,output_retained,output_observed
         ) SELECT
             run_id,mutant_id,status,elapsed_secs,elapsed_nanos,resource_mode,
             output_token,output_retained,output_observed
         FROM results;
         DROP TABLE results;
         ALTER TABLE results_v3 RENAME TO results;
         PRAGMA user_version=3;)sql";

constexpr std::string_view k_step4 = R"sql(ALTER TABLE runs ADD COLUMN max_mutants BLOB
         CHECK(max_mutants IS NULL OR
               (typeof(max_mutants)='blob' AND length(max_mutants)=8
                AND max_mutants > zeroblob(8)));
         PRAGMA user_version=4;)sql";

constexpr auto k_wal_retry_window = std::chrono::seconds(5);
constexpr auto k_wal_retry_pause = std::chrono::milliseconds(5);

SessionSchemaError sqlite_failure(SqliteError error) { return {SessionSchemaError::Sqlite{std::move(error)}}; }

bool is_busy_or_locked(const SqliteError& error) {
  return error.primary_code() == SQLITE_BUSY || error.primary_code() == SQLITE_LOCKED;
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

// One attempt at the switch: the mode SQLite answered.
SqlResult<std::string> switch_to_wal(Connection& connection) {
  ZORBEK_TRY_ASSIGN(Statement statement, connection.prepare("PRAGMA journal_mode=WAL"));
  ZORBEK_TRY_ASSIGN(StepResult stepped, statement.step());
  if (stepped != StepResult::Row) {
    return std::unexpected(SqliteError{SQLITE_ERROR, "journal_mode returned no row"});
  }
  return std::string(statement.column_text(0).value_or(""));
}

std::expected<std::string, SessionSchemaError> switch_to_wal_within_window(Connection& connection,
                                                                           const util::RetryClock& clock) {
  const auto deadline = clock.now() + k_wal_retry_window;
  for (;;) {
    auto mode = switch_to_wal(connection);
    if (mode) {
      return std::move(*mode);
    }
    const auto now = clock.now();
    if (!is_busy_or_locked(mode.error()) || now >= deadline) {
      return std::unexpected(sqlite_failure(std::move(mode).error()));
    }
    clock.sleep_for(std::min<std::chrono::nanoseconds>(deadline - now, k_wal_retry_pause));
  }
}

std::expected<void, SessionSchemaError> run_migration(Connection& connection, std::int64_t version) {
  if (version > k_session_schema_version) {
    return std::unexpected(SessionSchemaError{SessionSchemaError::NewerSchema{version}});
  }
  const std::pair<bool, std::string_view> steps[] = {
      {version == 0, k_step1},
      {version < 2, k_step2},
      {version < 3, k_step3},
      {version < 4, k_step4},
  };
  for (const auto& [due, batch] : steps) {
    if (due) {
      if (auto done = connection.execute(batch); !done) {
        return std::unexpected(sqlite_failure(std::move(done).error()));
      }
    }
  }
  return {};
}

SessionSchemaError foreign(std::string reason) { return {SessionSchemaError::Foreign{std::move(reason)}}; }

// One row of sqlite_schema: type, name, table and SQL text (empty for none).
using SchemaRow = std::array<std::string, 4>;

SqlResult<std::vector<SchemaRow>> read_schema_rows(Connection& connection) {
  ZORBEK_TRY_ASSIGN(Statement rows, connection.prepare("SELECT type, name, tbl_name, sql FROM sqlite_schema "
                                                       "ORDER BY type, name"));
  std::vector<SchemaRow> out;
  for (;;) {
    ZORBEK_TRY_ASSIGN(StepResult stepped, rows.step());
    if (stepped == StepResult::Done) {
      return out;
    }
    SchemaRow row;
    for (std::size_t i = 0; i < row.size(); ++i) {
      row[i] = std::string(rows.column_text(static_cast<int>(i)).value_or(""));
    }
    out.push_back(std::move(row));
  }
}

// Our schema at `version` (0 to 4), as SQLite itself records it: the
// migration steps run on an in-memory database.
SqlResult<std::vector<SchemaRow>> reference_schema(std::int64_t version) {
  ZORBEK_TRY_ASSIGN(Connection memory, Connection::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX));
  const std::string_view steps[] = {k_step1, k_step2, k_step3, k_step4};
  for (std::int64_t step = 0; step < version; ++step) {
    ZORBEK_TRY(memory.execute(steps[step]));
  }
  return read_schema_rows(memory);
}

// The size of the file at `path`; 0 when it does not exist.
std::expected<std::uint64_t, SessionSchemaError> file_size_or_zero(const std::string& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) {
    if (errno == ENOENT) {
      return 0;
    }
    return std::unexpected(sqlite_failure(SqliteError{SQLITE_CANTOPEN, std::strerror(errno)}));
  }
  return static_cast<std::uint64_t>(status.st_size);
}

// Whether the file begins as every SQLite database does. A file too short
// to, or one that cannot be read, does not.
bool has_database_header(const std::string& path) {
  constexpr std::string_view magic{"SQLite format 3\0", 16};
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    return false;
  }
  std::array<char, magic.size()> head{};
  std::size_t got = 0;
  while (got < head.size()) {
    const ssize_t n = ::read(fd, head.data() + got, head.size() - got);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      break;
    }
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return got == head.size() && std::string_view(head.data(), head.size()) == magic;
}

// Whether another process holds the database's write lock, as SQLite's own
// locking keeps it on a Unix file: a write lock on the range of bytes from
// 2^30 + 2 that readers lock for reading. Only asked, never taken. A file
// that cannot be opened is left for the reading to judge.
bool held_by_another_process(const std::string& path) {
  constexpr off_t k_shared_first = 0x40000000 + 2;
  constexpr off_t k_shared_size = 510;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    return false;
  }
  struct flock probe {};
  probe.l_type = F_RDLCK;
  probe.l_whence = SEEK_SET;
  probe.l_start = k_shared_first;
  probe.l_len = k_shared_size;
  const bool held = ::fcntl(fd, F_GETLK, &probe) == 0 && probe.l_type != F_UNLCK;
  ::close(fd);
  return held;
}

SqlResult<std::string> read_single_text(Connection& connection, std::string_view query) {
  ZORBEK_TRY_ASSIGN(Statement statement, connection.prepare(query));
  ZORBEK_TRY_ASSIGN(StepResult stepped, statement.step());
  if (stepped != StepResult::Row) {
    return std::unexpected(SqliteError{SQLITE_ERROR, std::string(query) + " returned no row"});
  }
  return std::string(statement.column_text(0).value_or(""));
}

// Judges what one snapshot of the file holds: a known version, an intact
// file and exactly our schema at that version.
std::expected<void, SessionSchemaError> check_snapshot(Connection& connection) {
  auto version = session_read_user_version(connection);
  if (!version) {
    return std::unexpected(sqlite_failure(std::move(version).error()));
  }
  if (*version > k_session_schema_version) {
    return std::unexpected(SessionSchemaError{SessionSchemaError::NewerSchema{*version}});
  }
  if (*version < 0) {
    return std::unexpected(foreign(fmt::format("unknown schema version {}", *version)));
  }
  auto integrity = read_single_text(connection, "PRAGMA quick_check");
  if (!integrity) {
    return std::unexpected(sqlite_failure(std::move(integrity).error()));
  }
  if (*integrity != "ok") {
    // Damage a later read would meet, named as SQLite names it there.
    return std::unexpected(sqlite_failure(SqliteError{SQLITE_CORRUPT, "database disk image is malformed"}));
  }
  auto found = read_schema_rows(connection);
  if (!found) {
    return std::unexpected(sqlite_failure(std::move(found).error()));
  }
  auto expected = reference_schema(*version);
  if (!expected) {
    return std::unexpected(sqlite_failure(std::move(expected).error()));
  }
  if (*found != *expected) {
    return std::unexpected(foreign(fmt::format("unknown schema at version {}", *version)));
  }
  return {};
}

// Judges an open read-only connection. The version, the integrity check and
// the schema are read in one read transaction: read one by one, a creator's
// commit between them would pair the empty file's version with the new
// file's tables.
std::expected<void, SessionSchemaError> check_opened_file(Connection& connection) {
  if (auto set = connection.set_busy_timeout(k_session_busy_timeout_ms); !set) {
    return std::unexpected(sqlite_failure(std::move(set).error()));
  }
  return session_check_connection(connection);
}

// The same, on a read-only connection to `path`, which never writes.
std::expected<void, SessionSchemaError> check_file_at(const std::string& path) {
  auto opened = Connection::open(path, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW);
  if (!opened) {
    return std::unexpected(sqlite_failure(std::move(opened).error()));
  }
  return check_opened_file(*opened);
}

// The identity the file's header carries (bytes 68 to 71, the
// application_id, most significant first); nullopt when the file is too
// short to hold it or cannot be read.
std::optional<std::int32_t> header_identity(const std::string& path) {
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  if (!fd.valid()) {
    return std::nullopt;
  }
  std::array<unsigned char, 4> bytes{};
  ssize_t got = 0;
  do {
    got = ::pread(fd.get(), bytes.data(), bytes.size(), 68);
  } while (got < 0 && errno == EINTR);
  if (got != static_cast<ssize_t>(bytes.size())) {
    return std::nullopt;
  }
  const std::uint32_t value = (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) |
                              (std::uint32_t{bytes[2]} << 8) | std::uint32_t{bytes[3]};
  return static_cast<std::int32_t>(value);
}

// Whether the journal and the log beside a file with an identity are its
// own. They are played into a private copy whose header carries another
// identity than the file's: only a log whose committed transactions include
// the first page brings the file's identity back, and every write of ours
// includes it. A journal restores the first page only when its transaction
// had changed it; one that leaves it alone proves nothing either way.
std::expected<void, SessionSchemaError> check_side_files_are_its_own(const std::string& path) {
  const std::optional<std::int32_t> identity = header_identity(path);
  if (!identity || *identity == 0) {
    return {};
  }
  const auto flipped = static_cast<std::int32_t>(~static_cast<std::uint32_t>(*identity));
  CompanionFreeRead::Overwrite overwrite{68, {}};
  for (int shift = 24; shift >= 0; shift -= 8) {
    overwrite.bytes.push_back(static_cast<char>((static_cast<std::uint32_t>(flipped) >> shift) & 0xff));
  }
  auto probe = CompanionFreeRead::prepare_probe(path, overwrite);
  if (!probe) {
    return std::unexpected(sqlite_failure(std::move(probe).error()));
  }
  const auto& [copy, played] = *probe;
  if (!played.journal && !played.log) {
    return {};
  }
  const std::string side = path + (played.journal ? "-journal" : "-wal");
  auto reader = Connection::open(copy.path(), SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW);
  if (!reader) {
    return std::unexpected(sqlite_failure(std::move(reader).error()));
  }
  // A copy the side file leaves unreadable was not this file's either.
  auto found = session_read_identity(*reader);
  if (found && (*found == *identity || (played.journal && *found == flipped))) {
    return {};
  }
  return std::unexpected(SessionSchemaError{SessionSchemaError::ForeignSideFile{side}});
}

}  // namespace

std::expected<void, SessionSchemaError> session_check_connection(Connection& connection) {
  if (connection.in_transaction()) {
    return check_snapshot(connection);
  }
  auto transaction = Transaction::begin(connection, TransactionKind::Deferred);
  if (!transaction) {
    return std::unexpected(sqlite_failure(std::move(transaction).error()));
  }
  auto checked = check_snapshot(connection);
  if (!checked) {
    std::ignore = transaction->rollback();
    return checked;
  }
  if (auto ended = transaction->commit(); !ended) {
    std::ignore = transaction->rollback();
    return std::unexpected(sqlite_failure(std::move(ended).error()));
  }
  return {};
}

std::expected<SessionFileVerdict, SessionSchemaError> session_check_file(const std::string& path) {
  ZORBEK_TRY_ASSIGN(const std::uint64_t size, file_size_or_zero(path));
  ZORBEK_TRY_ASSIGN(const std::uint64_t log_size, file_size_or_zero(path + "-wal"));
  if (size == 0 && log_size == 0) {
    return SessionFileVerdict::Ours;
  }
  // A run holds its session exclusively while it writes through it, so
  // what the file and its log hold at any moment belongs to that run alone;
  // a copy of them could pair an old file with a newer log. The holder is
  // waited for instead.
  if (held_by_another_process(path)) {
    return std::unexpected(sqlite_failure(SqliteError{SQLITE_BUSY, "database is locked"}));
  }
  // SQLite itself takes a file shorter than its header for an empty
  // database.
  if (!has_database_header(path)) {
    return std::unexpected(sqlite_failure(SqliteError{SQLITE_NOTADB, "file is not a database"}));
  }
  ZORBEK_TRY_ASSIGN(const std::uint64_t journal_size, file_size_or_zero(path + "-journal"));
  const bool logged = log_size > 0 || std::filesystem::exists(path + "-wal");
  if (log_size > 0 || journal_size > 0) {
    ZORBEK_TRY(check_side_files_are_its_own(path));
  }
  // Without a write-ahead log or a journal the file is the whole database,
  // and reading it as immutable creates no companion file. A journal is
  // never ignored, as immutable reading would: it may be the hot journal of
  // a writer killed inside its transaction, part of which is then already in
  // the file. Otherwise the file is read the way SQLite reads it, without
  // ever writing to it or its companions, and from a private copy when
  // reading it in place would leave a file beside it.
  if (!logged && journal_size == 0) {
    auto opened = Connection::open(sqlite::immutable_uri(path),
                                   SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW | SQLITE_OPEN_URI);
    if (!opened) {
      return std::unexpected(sqlite_failure(std::move(opened).error()));
    }
    ZORBEK_TRY(check_opened_file(*opened));
    return SessionFileVerdict::Ours;
  }
  {
    auto source = CompanionFreeRead::prepare(path);
    if (!source) {
      return std::unexpected(sqlite_failure(std::move(source).error()));
    }
    auto checked = check_file_at(source->path());
    if (checked) {
      return SessionFileVerdict::Ours;
    }
    const auto* failure = std::get_if<SessionSchemaError::Sqlite>(&checked.error().value);
    if (failure == nullptr || !is_hot_journal_refusal(failure->error)) {
      return std::unexpected(std::move(checked).error());
    }
  }
  // Judged as the playback of the journal leaves it, on a private copy.
  auto played = CompanionFreeRead::prepare_played_back(path);
  if (!played) {
    return std::unexpected(sqlite_failure(std::move(played).error()));
  }
  ZORBEK_TRY(check_file_at(played->path()));
  return SessionFileVerdict::OursOncePlayedBack;
}

std::string session_schema_error_text(const SessionSchemaError& error) {
  return std::visit(util::Overloaded{
                        [](const SessionSchemaError::Sqlite& e) {
                          return "failed to configure or migrate SQLite session: " + e.error.message;
                        },
                        [](const SessionSchemaError::NewerSchema& e) {
                          return fmt::format("SQLite schema version {} is newer than this zorbek build", e.version);
                        },
                        [](const SessionSchemaError::JournalModeRefused& e) {
                          return "SQLite refused WAL journal mode and remained in " + e.mode + " mode";
                        },
                        [](const SessionSchemaError::Foreign& e) {
                          return "SQLite file is not a zorbek session database: " + e.reason;
                        },
                        [](const SessionSchemaError::ForeignSideFile& e) {
                          return e.path +
                                 " was written for another database than this session: playing it in would replace "
                                 "the session's content with another's; move that file away and run again, and the "
                                 "session opens with what its own file holds";
                        },
                    },
                    error.value);
}

SqlResult<std::int32_t> session_read_identity(Connection& connection) {
  ZORBEK_TRY_ASSIGN(Statement statement, connection.prepare("PRAGMA application_id"));
  ZORBEK_TRY_ASSIGN(StepResult stepped, statement.step());
  if (stepped != StepResult::Row) {
    return std::unexpected(SqliteError{SQLITE_ERROR, "application_id returned no row"});
  }
  return static_cast<std::int32_t>(statement.column_int64(0));
}

SqlResult<std::int64_t> session_read_user_version(Connection& connection) {
  ZORBEK_TRY_ASSIGN(Statement statement, connection.prepare("PRAGMA user_version"));
  ZORBEK_TRY_ASSIGN(StepResult stepped, statement.step());
  if (stepped != StepResult::Row) {
    return std::unexpected(SqliteError{SQLITE_ERROR, "user_version returned no row"});
  }
  return statement.column_int64(0);
}

std::expected<void, SessionSchemaError> session_migrate_schema(Connection& connection, const util::RetryClock& clock) {
  if (auto set = connection.set_busy_timeout(k_session_busy_timeout_ms); !set) {
    return std::unexpected(sqlite_failure(std::move(set).error()));
  }
  if (auto keys = connection.execute("PRAGMA foreign_keys=ON"); !keys) {
    return std::unexpected(sqlite_failure(std::move(keys).error()));
  }
  // A file of a newer build must stay byte for byte as it is, and the switch
  // to the write-ahead log rewrites the header: the version comes first.
  auto first_version = session_read_user_version(connection);
  if (!first_version) {
    return std::unexpected(sqlite_failure(std::move(first_version).error()));
  }
  if (*first_version > k_session_schema_version) {
    return std::unexpected(SessionSchemaError{SessionSchemaError::NewerSchema{*first_version}});
  }
  ZORBEK_TRY_ASSIGN(const std::string mode, switch_to_wal_within_window(connection, clock));
  if (!equals_ignoring_ascii_case(mode, "wal") && !equals_ignoring_ascii_case(mode, "memory")) {
    return std::unexpected(SessionSchemaError{SessionSchemaError::JournalModeRefused{mode}});
  }
  // In the write-ahead log, NORMAL syncs at checkpoints rather than at every
  // commit. A commit is still atomic and survives the process being killed at
  // any point; only a power loss or a kernel crash can undo the last commits,
  // and a resume then simply runs those mutants again. Syncing every commit
  // would cap a run at a few hundred results per second on a busy disk.
  if (auto synchronous = connection.execute("PRAGMA synchronous=NORMAL"); !synchronous) {
    return std::unexpected(sqlite_failure(std::move(synchronous).error()));
  }
  auto version = session_read_user_version(connection);
  if (!version) {
    return std::unexpected(sqlite_failure(std::move(version).error()));
  }
  if (*version == k_session_schema_version) {
    return {};
  }

  auto transaction = Transaction::begin(connection, TransactionKind::Immediate);
  if (!transaction) {
    return std::unexpected(sqlite_failure(std::move(transaction).error()));
  }
  // Read again under the write lock: another process may have migrated.
  auto locked_version = session_read_user_version(connection);
  if (!locked_version) {
    std::ignore = transaction->rollback();
    return std::unexpected(sqlite_failure(std::move(locked_version).error()));
  }
  if (auto migrated = run_migration(connection, *locked_version); !migrated) {
    std::ignore = transaction->rollback();
    return migrated;
  }
  if (auto committed = transaction->commit(); !committed) {
    std::ignore = transaction->rollback();
    return std::unexpected(sqlite_failure(std::move(committed).error()));
  }
  return {};
}

std::string_view session_migration_step(int step) {
  switch (step) {
    case 1: return k_step1;
    case 2: return k_step2;
    case 3: return k_step3;
    case 4: return k_step4;
    default: util::fatal_internal("migration step out of range");
  }
}

}  // namespace zorbek::cli::session
