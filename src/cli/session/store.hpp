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
#include <string>
#include <string_view>

#include "cli/session/run_lock.hpp"
#include "cli/session/schema.hpp"
#include "cli/sqlite/sqlite.hpp"
#include "platform/fd/handle_ops.hpp"
#include "platform/fd/sys.hpp"

namespace zorbek::cli::session {

struct SessionStore {
  SessionStore(std::string lock_dir, sqlite::Connection db, platform::Sys& system)
      : lock_directory(std::move(lock_dir)), connection(std::move(db)), sys(&system) {}
  ~SessionStore();
  SessionStore(SessionStore&&) noexcept = default;
  SessionStore& operator=(SessionStore&&) = delete;
  SessionStore(const SessionStore&) = delete;
  SessionStore& operator=(const SessionStore&) = delete;

  std::string lock_directory;
  sqlite::Connection connection;
  HeldRunLocks held_run_locks;
  platform::Sys* sys;  // where lock files are made and locked
};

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
// process's memory, not in a "-shm" file. A file another process holds (a
// run, or a run creating it) is waited for up to 5 seconds on `clock`, then
// refused as in use by another run.
[[nodiscard]] std::expected<SessionStore, SessionOpenError> open_session_database(
    std::string_view configured, platform::Sys& sys = platform::real_sys(),
    const util::RetryClock& clock = util::real_retry_clock());

}  // namespace zorbek::cli::session
