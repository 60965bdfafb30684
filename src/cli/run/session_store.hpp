#pragma once
// What the run needs of the session database, as a seam: the store itself,
// its opening, and the checks of the database path at the preflight. The
// session subsystem implements them; a run without `--session` needs none.

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/run_effects.hpp"
#include "core/run_failure.hpp"

namespace zorbek::cli::run {

// One open session database. Each operation blocks (the caller runs it on
// the blocking pool) and answers with the effect's completion: its event, or
// an `EffectFailed` for the effect's id.
class SessionStore {
 public:
  virtual ~SessionStore() = default;
  [[nodiscard]] virtual core::RunEvent resume_lookup(const core::LoadSession& request) = 0;
  [[nodiscard]] virtual core::RunEvent lookup_run(const core::LoadStoredResult& request) = 0;
  [[nodiscard]] virtual core::RunEvent claim_run(const core::StartSession& request) = 0;
  [[nodiscard]] virtual core::RunEvent persist_result(const core::PersistResult& request) = 0;
  [[nodiscard]] virtual core::RunEvent finish_run(const core::FinishSession& request) = 0;
  // Asked once at the run's end: whether the database is still the file this
  // store opened and still sound. Nothing, or the warning that says which
  // session was lost and why (its code a "session." one).
  [[nodiscard]] virtual std::optional<core::RunFailure> check_at_end() = 0;
};

// Opens the database at a path (blocking): the store, or the failure's text.
using SessionOpener = std::function<std::expected<std::shared_ptr<SessionStore>, std::string>(const std::string& path)>;

// The database's files as the copies must leave them out: the checked
// database path, its companions ("-wal", "-shm", "-journal", the database
// itself first) and its lock directory (and the lock directory's canonical
// form when that differs). Absolute paths with their parents' links resolved.
struct SessionArtifacts {
  std::string database;
  std::vector<std::string> companions;
  std::vector<std::string> lock_directories;
};

// Checks the configured database path (blocking): the artifacts, or the
// failure's text.
using SessionPathCheck = std::function<std::expected<SessionArtifacts, std::string>(const std::string& configured)>;

}  // namespace zorbek::cli::run
