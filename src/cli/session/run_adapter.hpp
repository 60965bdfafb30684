#pragma once
// The session database behind the run's seam (cli/run/session_store.hpp): the
// opener, the path check of the preflight, and the store whose five
// operations each run under one mutex.
//
// The mutex admits one operation at a time, so the one connection is used by
// one thread at a time and the held run locks need no lock of their own. An
// operation that throws marks the store failed, and every later operation
// then fails with "session.dispatch" / "session lock poisoned" without
// touching the database. (Violated invariants end the process with exit code
// 70 instead of throwing, so in this program only an exception from the
// library, such as an allocation failure, can get there.)

#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "cli/run/session_store.hpp"
#include "cli/session/store.hpp"
#include "core/run_effects.hpp"

namespace zorbek::cli::session {

class DatabaseSessionStore final : public run::SessionStore {
 public:
  explicit DatabaseSessionStore(session::SessionStore store) : store_(std::move(store)) {}

  [[nodiscard]] core::RunEvent resume_lookup(const core::LoadSession& request) override;
  [[nodiscard]] core::RunEvent lookup_run(const core::LoadStoredResult& request) override;
  [[nodiscard]] core::RunEvent claim_run(const core::StartSession& request) override;
  [[nodiscard]] core::RunEvent persist_result(const core::PersistResult& request) override;
  [[nodiscard]] core::RunEvent finish_run(const core::FinishSession& request) override;
  // `session_check_held` under the store's lock; a poisoned store is not
  // looked at again.
  [[nodiscard]] std::optional<core::RunFailure> check_at_end() override;

  // Runs one operation with the store locked: its event, the poisoned
  // failure, or the "session.dispatch" failure of an operation that threw
  // (which poisons the store). Blocking; any thread.
  [[nodiscard]] core::RunEvent dispatch(core::EffectId id,
                                        const std::function<core::RunEvent(session::SessionStore&)>& operation);

 private:
  std::mutex mutex_;
  bool poisoned_ = false;  // guarded by mutex_; never cleared
  session::SessionStore store_;
};

// The seam's opener: the open store, or the text of the `SessionOpenError`
// ("SQLite session blocking task failed: ..." when the open threw).
[[nodiscard]] std::expected<std::shared_ptr<run::SessionStore>, std::string> open_run_session_store(
    const std::string& path);

// The seam's path check: the resolved database, its companions and its lock
// directories; "session database path is not UTF-8" or "session artifact
// path is not UTF-8" when one cannot be shown as text, else the system text.
[[nodiscard]] std::expected<run::SessionArtifacts, std::string> check_run_session_path(const std::string& configured);

}  // namespace zorbek::cli::session
