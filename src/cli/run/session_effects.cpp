/*
 * Serves a session effect in two steps: obtain the run's store, then run the effect's operation on
 * the blocking pool. The store is opened from the path that the preflight left in the run context
 * and is then kept there, so later effects go straight to their operation. A failure to get the
 * store becomes the effect's completion event and leaves the context without a store.
 */
#include "cli/run/session_effects.hpp"

#include "util/fatal.hpp"
#include "util/overloaded.hpp"

namespace zorbek::cli::run {

boost::asio::awaitable<std::expected<std::shared_ptr<SessionStore>, core::EffectFailed>> run_session_effect(
    core::EffectId id, RunContext& context, entry::RuntimeHandle runtime) {
  if (context.session_store) {
    co_return context.session_store;
  }
  // Written by finish_blocking_request under the same mutex; the copy lets the lock go before the
  // co_await below.
  std::optional<std::string> path;
  {
    const std::lock_guard lock(context.mutex);
    path = context.session_path;
  }
  if (!path) {
    co_return std::unexpected(core::effect_failed_other(id, "session.missing", "session effect without --session"));
  }
  if (!context.session_opener) {
    co_return std::unexpected(
        core::effect_failed_other(id, "session.open", "session database support is not available in this build"));
  }
  // The task owns copies of the opener and the path, so it reads nothing of the context from the
  // pool's thread.
  auto open = runtime.spawn_blocking([opener = context.session_opener, p = *path] { return opener(p); });
  auto opened = co_await std::move(open);
  if (!opened) {
    co_return std::unexpected(core::effect_failed_other_owned(id, "session.open", std::move(opened.error())));
  }
  context.session_store = std::move(*opened);
  co_return context.session_store;
}

bool is_session_effect(const core::RunEffect& effect) noexcept {
  return std::holds_alternative<core::LoadSession>(effect) || std::holds_alternative<core::LoadStoredResult>(effect) ||
         std::holds_alternative<core::StartSession>(effect) || std::holds_alternative<core::PersistResult>(effect) ||
         std::holds_alternative<core::FinishSession>(effect);
}

boost::asio::awaitable<core::RunEvent> dispatch_session_effect(core::RunEffect effect, RunContext& context,
                                                               entry::RuntimeHandle runtime) {
  // The id is read here because the effect itself is moved into the task below.
  auto opening = run_session_effect(core::run_effect_id(effect), context, runtime);
  auto store = co_await std::move(opening);
  if (!store) {
    co_return core::RunEvent(std::move(store.error()));
  }
  // The task's own shared_ptr keeps the store alive until the operation has returned.
  auto work = runtime.spawn_blocking([s = std::move(*store), e = std::move(effect)]() -> core::RunEvent {
    return std::visit(util::Overloaded{
                          [&](const core::LoadSession& r) { return s->resume_lookup(r); },
                          [&](const core::LoadStoredResult& r) { return s->lookup_run(r); },
                          [&](const core::StartSession& r) { return s->claim_run(r); },
                          [&](const core::PersistResult& r) { return s->persist_result(r); },
                          [&](const core::FinishSession& r) { return s->finish_run(r); },
                          [](const auto&) -> core::RunEvent { util::fatal_internal("not a session effect"); },
                      },
                      e);
  });
  co_return co_await std::move(work);
}

}  // namespace zorbek::cli::run
