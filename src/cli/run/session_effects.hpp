#pragma once
// The five session effects of a run: the store is opened on first use and
// kept in the run context; each effect's operation then runs on the blocking
// pool. The two failures that belong to the run rather than to the store:
// "session.missing" (a session effect in a run without `--session`) and
// "session.open" (the database could not be opened; the next session effect
// tries again).

#include <expected>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "cli/entry/runtime.hpp"
#include "cli/run/run_context.hpp"

namespace zorbek::cli::run {

// The run's store, opened when the context holds none yet. Dispatcher only.
[[nodiscard]] boost::asio::awaitable<std::expected<std::shared_ptr<SessionStore>, core::EffectFailed>>
run_session_effect(core::EffectId id, RunContext& context, entry::RuntimeHandle runtime);

// True for the five session effects.
[[nodiscard]] bool is_session_effect(const core::RunEffect& effect) noexcept;

// Serves one session effect: the store, then its operation.
[[nodiscard]] boost::asio::awaitable<core::RunEvent> dispatch_session_effect(core::RunEffect effect,
                                                                             RunContext& context,
                                                                             entry::RuntimeHandle runtime);

}  // namespace zorbek::cli::run
