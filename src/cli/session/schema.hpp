#pragma once
// The session database's schema (version 4, kept in `PRAGMA user_version`),
// the set-up of a freshly opened connection and the in-place migration of
// older files.
//
// A file only ever moves forward, one whole version per open, inside one
// "BEGIN IMMEDIATE" transaction, so it is always at exactly one version. The
// version is read before anything could rewrite the file: a file above
// version 4 is refused byte for byte unchanged, and a file at version 4 is
// migrated without a write transaction. (The store that opens the file holds
// it exclusively anyway; see cli/session/store.hpp.)
//
// Only a file that is missing or empty, or one of our own schema at a known
// version, is ever opened for writing: `session_check_file` judges an
// existing file through a read-only connection first, so another program's
// database, a damaged file or a review store is refused as it was. A hot
// journal beside a file is played into it only once the result is judged
// ours.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <variant>

#include "cli/sqlite/sqlite.hpp"
#include "util/clock.hpp"

namespace zorbek::cli::session {

inline constexpr std::int64_t k_session_schema_version = 4;
inline constexpr int k_session_busy_timeout_ms = 5000;

struct SessionSchemaError {
  struct Sqlite {
    sqlite::SqliteError error;
    bool operator==(const Sqlite&) const = default;
  };
  struct NewerSchema {
    std::int64_t version = 0;
    bool operator==(const NewerSchema&) const = default;
  };
  struct JournalModeRefused {
    std::string mode;
    bool operator==(const JournalModeRefused&) const = default;
  };
  // An existing file that is not a session database of ours, or is damaged.
  struct Foreign {
    std::string reason;
    bool operator==(const Foreign&) const = default;
  };
  // A journal or write-ahead log beside the file that was not written for
  // it (another database's, moved or copied there): playing it in would
  // replace the file's content with another's.
  struct ForeignSideFile {
    std::string path;
    bool operator==(const ForeignSideFile&) const = default;
  };
  std::variant<Sqlite, NewerSchema, JournalModeRefused, Foreign, ForeignSideFile> value;
  bool operator==(const SessionSchemaError&) const = default;
};

// "failed to configure or migrate SQLite session: ...", "SQLite schema
// version 5 is newer than this zorbek build", "SQLite refused WAL journal
// mode and remained in delete mode", "SQLite file is not a zorbek session
// database: ...", "<path> was written for another database than this
// session: ...".
[[nodiscard]] std::string session_schema_error_text(const SessionSchemaError& error);

// The write-ahead-log switch retries a busy or locked answer for 5 seconds
// with pauses of at most 5 ms, timed by a `util::RetryClock`.

// Configures a freshly opened connection (busy timeout 5000 ms, foreign keys,
// WAL with synchronous NORMAL) and brings its schema to version 4. Called
// once, before anything else uses the connection; a failure inside the
// migration leaves the file at its previous version.
[[nodiscard]] std::expected<void, SessionSchemaError> session_migrate_schema(
    sqlite::Connection& connection, const util::RetryClock& clock = util::real_retry_clock());

// What `session_check_file` accepted.
enum class SessionFileVerdict : std::uint8_t {
  // Missing, empty, or ours as it is.
  Ours,
  // Ours as it is once the hot journal that a writer killed inside its
  // transaction left beside it is played back, which the first read of a
  // connection that may write does; the file and its journal are unchanged
  // until then.
  OursOncePlayedBack,
};

// Reads the file at `path` (absolute) without writing anything: accepted when
// it is missing or empty (a new database, its write-ahead log empty too), or
// when it is an intact SQLite database whose user_version is 0 to 4 and
// whose schema is exactly ours at that version (none at 0). A version above
// 4 is NewerSchema; anything else is Foreign, or the SQLite failure met
// while reading. A file with a hot journal is judged as the journal's
// playback leaves it, on a private copy. A file whose write lock another
// process holds is not read at all: SQLITE_BUSY, for the caller to wait.
//
// A journal or log that would change the file must also be provably the
// file's own, else ForeignSideFile naming it. A file with an identity (its
// application_id, see `begin_session_write`) is tied to its log by the log's
// last committed first page, which must be there and carry the same
// identity; a journal that restores the first page must restore it with the
// same identity. A file without one (written by an earlier build) has its
// side files judged by what their playback leaves, as ever.
[[nodiscard]] std::expected<SessionFileVerdict, SessionSchemaError> session_check_file(const std::string& path);

// Judges the file as `connection` sees it, in one snapshot: the checks of
// `session_check_file` on a connection already open (inside its transaction
// when it is in one, else in a read transaction of its own). Writes nothing.
[[nodiscard]] std::expected<void, SessionSchemaError> session_check_connection(sqlite::Connection& connection);

// "PRAGMA application_id": the file's identity, 0 for none.
[[nodiscard]] sqlite::SqlResult<std::int32_t> session_read_identity(sqlite::Connection& connection);

// "PRAGMA user_version" as a signed 64-bit number.
[[nodiscard]] sqlite::SqlResult<std::int64_t> session_read_user_version(sqlite::Connection& connection);

// The statement batch of migration step 1 to 4 (the exact texts the file's
// schema keeps). Exposed so tests can build files at older versions.
[[nodiscard]] std::string_view session_migration_step(int step);

}  // namespace zorbek::cli::session
