#pragma once
// The open session database of a run, and how a `--session` path becomes
// one.
//
// A path is resolved before anything is opened: an existing entry to its
// canonical form (links followed, so a link and its target share one lock
// directory), a missing one to its canonical parent joined with its name.
// The store then holds one SQLite connection, configured and migrated before
// any other use, the lock directory beside the resolved file (not created at
// open), and the run locks it takes later. Dropping the store closes the
// connection first and then releases every lock still held.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "cli/session/run_lock.hpp"
#include "cli/session/schema.hpp"
#include "cli/sqlite/side_files.hpp"
#include "cli/sqlite/sqlite.hpp"
#include "platform/fd/handle_ops.hpp"
#include "platform/fd/sys.hpp"

namespace zorbek::cli::session {

struct SessionStore {
  SessionStore(std::string lock_dir, sqlite::Connection db, platform::Sys& system, std::int32_t store_identity = 0)
      : lock_directory(std::move(lock_dir)), connection(std::move(db)), sys(&system), identity(store_identity) {}
  ~SessionStore();
  SessionStore(SessionStore&&) noexcept = default;
  SessionStore& operator=(SessionStore&&) = delete;
  SessionStore(const SessionStore&) = delete;
  SessionStore& operator=(const SessionStore&) = delete;

  std::string lock_directory;
  sqlite::Connection connection;
  HeldRunLocks held_run_locks;
  platform::Sys* sys;  // where lock files are made and locked
  // The file's own identity (its application_id, never 0 once opened here),
  // which every write stamps into the file's first page (see
  // `begin_session_write`).
  std::int32_t identity;
  // The resolved database path and the file found there once it was held:
  // what the end of a run checks it still holds (`session_check_held`).
  std::string path;
  platform::ManagedObjectIdentity file{};
};

// What the end of a run found wrong with the session it held: a code and a
// text that names the database.
struct SessionHeldProblem {
  std::string code;  // "session.replaced" or "session.damaged"
  std::string message;
  bool operator==(const SessionHeldProblem&) const = default;
};

// Whether the store's path still names the file it opened and holds, and
// that file is still sound as its connection reads it from disk (nothing
// answered from memory): nullopt, or the problem. Blocking; reads the whole
// database once.
[[nodiscard]] std::optional<SessionHeldProblem> session_check_held(SessionStore& store);

// The largest "-journal", "-wal" or "-shm" file a session accepts beside it.
inline constexpr sqlite::SideFileLimit k_session_side_file_limit{std::uint64_t{1} << 30};

// Begins a write of the store ("BEGIN IMMEDIATE") and sets the file's
// identity again, which puts the file's first page into every transaction
// the write-ahead log holds: a log is then provably this file's when its
// last first page carries the file's identity (`session_check_file`). Every
// write of an operation goes through here.
[[nodiscard]] sqlite::SqlResult<sqlite::Transaction> begin_session_write(SessionStore& store);

struct SessionOpenError {
  enum class Kind : std::uint8_t { Schema, Open, BlockingTask, Ownership };
  Kind kind = Kind::Open;
  std::string text;  // complete, e.g. "failed to open SQLite session: ..."
  bool operator==(const SessionOpenError&) const = default;
};

// The resolved database path (see the top of this file), or the system
// error; "session database path has no file name" and "session database path
// must name a file" are invalid-input errors. Creates, opens and changes
// nothing. A relative path is taken from the working directory.
[[nodiscard]] platform::IoResult<std::string> check_session_database_path(std::string_view configured);

// Resolves, opens (creating a missing file) and migrates. Blocking. A failed
// open holds nothing; a file SQLite created before a failing migration stays.
// The connection refuses to follow a link at the resolved path, so a link
// planted between resolving and opening is not followed.
//
// The store holds the file exclusively until it is dropped: no other process
// reads or writes it meanwhile, and the write-ahead log's index lives in this
// process's memory, not in a "-shm" file. A file another process has open (a
// run, a run creating it, or any program reading it) is waited for up to 5
// seconds on `clock`, then refused as in use by another process.
//
// Before anything opens the file, its side files must be absent or regular
// files of at most `k_session_side_file_limit` bytes (never a link, a FIFO
// or a device), and its lock directory absent or a directory of this user's
// own: otherwise the open is refused at once, naming the file. A file
// without an identity gets one.
[[nodiscard]] std::expected<SessionStore, SessionOpenError> open_session_database(
    std::string_view configured, platform::Sys& sys = platform::real_sys(),
    const util::RetryClock& clock = util::real_retry_clock());

}  // namespace zorbek::cli::session
