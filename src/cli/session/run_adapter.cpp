/*
 * Serves a run's session effects from the session database and turns each outcome into a run
 * event. The five effect methods pass a lambda to `dispatch`, which runs it under the mutex with
 * the open store; the lambda calls one session operation and builds either its success event or
 * the failure it returned. A returned failure leaves the store usable, while a thrown exception
 * poisons it for later calls. Apart from the store, the path check lists the files and lock
 * directories a configured database involves, and the opener turns an open failure into text.
 */
#include "cli/session/run_adapter.hpp"

#include <exception>
#include <utility>

#include "cli/session/operations.hpp"
#include "util/utf8.hpp"

namespace zorbek::cli::session {

namespace {

// Maps an operation's outcome to one event: a failure passes through unchanged, and a value is
// moved into `to_event`. It dereferences the outcome to get that argument, so it suits only
// operations that return a value.
template <class T, class F>
core::RunEvent answer(std::expected<T, core::EffectFailed> outcome, F&& to_event) {
  if (!outcome) {
    return core::RunEvent(std::move(outcome).error());
  }
  return core::RunEvent(std::forward<F>(to_event)(std::move(*outcome)));
}

}  // namespace

core::RunEvent DatabaseSessionStore::dispatch(core::EffectId id,
                                              const std::function<core::RunEvent(session::SessionStore&)>& operation) {
  // Held until the event is built. The mutex is not recursive, so an operation must not call back
  // into `dispatch` or `check_at_end`.
  const std::lock_guard lock(mutex_);
  if (poisoned_) {
    return core::RunEvent(core::effect_failed_other(id, "session.dispatch", "session lock poisoned"));
  }
  try {
    // The lambda also builds the event, so an exception thrown there poisons the store just as one
    // from the database work does.
    return operation(store_);
  } catch (const std::exception& error) {
    poisoned_ = true;
    return core::RunEvent(
        core::effect_failed_other_owned(id, "session.dispatch", std::string("session task failed: ") + error.what()));
  } catch (...) {
    poisoned_ = true;
    return core::RunEvent(core::effect_failed_other(id, "session.dispatch", "session task failed: unknown exception"));
  }
}

core::RunEvent DatabaseSessionStore::resume_lookup(const core::LoadSession& request) {
  return dispatch(request.id, [&](session::SessionStore& store) {
    return answer(session_find_resume_run(store, request.fingerprint, request.max_mutants, request.id),
                  [&](ResumeAnswer found) {
                    // Both fields are handed on as found: a resumed run ID, or the reason why a
                    // new run must start.
                    return core::SessionLoaded{request.id, std::move(found.resumed_run_id), found.fresh_reason};
                  });
  });
}

core::RunEvent DatabaseSessionStore::lookup_run(const core::LoadStoredResult& request) {
  return dispatch(request.id, [&](session::SessionStore& store) {
    return answer(session_lookup_run(store, request.session_run_id, request.mutant_id, request.id),
                  [&](std::optional<core::StoredResult> stored) {
                    // An empty `stored` is still a successful load; it says that the mutant has no
                    // result yet.
                    return core::StoredResultLoaded{request.id, std::move(stored), request.worker};
                  });
  });
}

core::RunEvent DatabaseSessionStore::claim_run(const core::StartSession& request) {
  return dispatch(request.id, [&](session::SessionStore& store) {
    // A claim yields no value to pass on, so the outcome is unwrapped here instead of through
    // `answer`.
    auto claimed = session_claim_run(store, request.run_id, request.max_mutants, request.fingerprint, request.id);
    if (!claimed) {
      return core::RunEvent(std::move(claimed).error());
    }
    return core::RunEvent(core::SessionStarted{request.id, request.run_id});
  });
}

core::RunEvent DatabaseSessionStore::persist_result(const core::PersistResult& request) {
  return dispatch(request.id, [&](session::SessionStore& store) {
    auto persisted = session_persist_result(store, request.result, request.id);
    if (!persisted) {
      return core::RunEvent(std::move(persisted).error());
    }
    return core::RunEvent(
        core::ResultPersisted{request.id, request.result.run_id, request.result.mutant_id, request.worker});
  });
}

core::RunEvent DatabaseSessionStore::finish_run(const core::FinishSession& request) {
  return dispatch(request.id, [&](session::SessionStore& store) {
    auto finished = session_finish_run(store, request.session_run_id, request.complete, request.id);
    if (!finished) {
      return core::RunEvent(std::move(finished).error());
    }
    return core::RunEvent(core::SessionFinished{request.id});
  });
}

std::optional<core::RunFailure> DatabaseSessionStore::check_at_end() {
  const std::lock_guard lock(mutex_);
  // The exception that poisoned the store was already reported when it happened, so the end check
  // adds no second failure.
  if (poisoned_) {
    return std::nullopt;
  }
  try {
    auto problem = session_check_held(store_);
    if (!problem) {
      return std::nullopt;
    }
    return core::RunFailure{std::move(problem->code), std::move(problem->message), core::RunFailureKind::Failed};
  } catch (const std::exception& error) {
    poisoned_ = true;
    return core::RunFailure{"session.dispatch", std::string("session task failed: ") + error.what(),
                            core::RunFailureKind::Failed};
  }
}

std::expected<std::shared_ptr<run::SessionStore>, std::string> open_run_session_store(const std::string& path) {
  // The open runs as the blocking job of the first session effect; what it
  // throws becomes that effect's failure instead of leaving the job.
  try {
    auto opened = open_session_database(path);
    if (!opened) {
      return std::unexpected(std::move(opened.error().text));
    }
    return std::make_shared<DatabaseSessionStore>(std::move(*opened));
  } catch (const std::exception& error) {
    return std::unexpected(std::string("SQLite session blocking task failed: ") + error.what());
  }
}

std::expected<run::SessionArtifacts, std::string> check_run_session_path(const std::string& configured) {
  auto resolved = check_session_database_path(configured);
  if (!resolved) {
    return std::unexpected(resolved.error().text());
  }
  // Tested before the lock directory is looked at, so a database path that cannot be shown as text
  // fails under its own message.
  if (!util::is_valid_utf8(*resolved)) {
    return std::unexpected("session database path is not UTF-8");
  }
  auto lock_directories = session_lock_dir_paths(*resolved);
  if (!lock_directories) {
    return std::unexpected(lock_directories.error().text());
  }
  run::SessionArtifacts artifacts{*resolved, session_companion_paths(*resolved), std::move(*lock_directories)};
  // The lists are visited through pointers, which avoids copying them. The canonical lock
  // directory comes from the file system and can hold bytes that the database path did not.
  for (const auto* list : {&artifacts.companions, &artifacts.lock_directories}) {
    for (const std::string& path : *list) {
      if (!util::is_valid_utf8(path)) {
        return std::unexpected("session artifact path is not UTF-8");
      }
    }
  }
  return artifacts;
}

}  // namespace zorbek::cli::session
