/*
 * Runs one workspace effect to its end: borrow from the context, do the work, give back, with a
 * throwing operation turned into an outcome too.
 */
#include "cli/run/workspace_executor.hpp"

#include <exception>

#include "cli/run/workspace_ops.hpp"

namespace zorbek::cli::run {

core::RunEvent RunWorkspaceExecutor::run(const core::RunEffect& effect, bool drains_proven) {
  auto prepared = prepare_blocking_request(*context_, effect, drains_proven);
  if (auto* failure = std::get_if<core::EffectFailed>(&prepared)) {
    return core::RunEvent(std::move(*failure));
  }
  BlockingRequest& request = std::get<BlockingRequest>(prepared);
  std::optional<BlockingOutcome> outcome;
  try {
    outcome.emplace(run_blocking_request(request));
  } catch (const std::exception& e) {
    // The request outlives the try block, so what the broken-off work had not yet moved out of it
    // can still go back.
    outcome.emplace(recover_borrowed(request, e.what()));
  }
  return finish_blocking_request(*context_, std::move(*outcome));
}

}  // namespace zorbek::cli::run
