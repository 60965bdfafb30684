#pragma once
// The dispatcher of the effects the run loop awaits itself: target
// resolution, the analyzer step, the test processes (handed on to the
// process executor), the session effects and report output. It answers each
// with the event that names the effect or an `EffectFailed`; the remaining
// budget is the loop's own to observe, and the workspace effects belong to
// the workspace executor, so reaching here with one of them is a violated
// invariant of the run.
//
// One call at a time, on the loop's task: the dispatcher's parts of the run
// context (report handler, analyzer state, session store) need no lock. The
// exceptions are the mutant phase's: its report events, which the loop's
// ordered writer delivers one at a time on a task of its own, and each
// worker's session lookups and writes, on tasks of their own. They share
// nothing but the session store, which was opened before and takes one call
// at a time; the report handler is the writer's alone until it is idle
// again. A dropped call drops its inner operation; what it already stored
// in the context (the resolved targets, an open session store) stays.

#include <functional>
#include <memory>

#include "cli/entry/runtime.hpp"
#include "cli/run/executors.hpp"
#include "cli/run/run_context.hpp"
#include "cli/target/resolve_targets.hpp"
#include "cli/wait/clock.hpp"

namespace zorbek::cli::run {

// Resolves the targets of a selection (blocking; run on the blocking pool).
// The run's is `target::resolve_targets_for_run` over its Git context.
using TargetResolver = std::function<target::TargetResolutionOutcome(const target::TargetResolutionRequest& request)>;

struct DispatcherServices {
  entry::RuntimeHandle runtime;
  std::shared_ptr<wait::Clock> clock;
  TargetResolver resolve_targets;
  std::shared_ptr<ProcessExecutor> processes;
  wait::CancelSignal interrupt;  // the command's: may only prevent a spawn
};

class RunEffectDispatcher final : public EffectDispatcher {
 public:
  RunEffectDispatcher(std::shared_ptr<RunContext> context, DispatcherServices services)
      : context_(std::move(context)), services_(std::move(services)) {}

  [[nodiscard]] boost::asio::awaitable<core::RunEvent> dispatch(core::RunEffect effect,
                                                                wait::CancelSignal run_cancel) override;

 private:
  boost::asio::awaitable<core::RunEvent> resolve(core::ResolveTargets effect, wait::CancelSignal run_cancel);
  boost::asio::awaitable<core::RunEvent> analyze(core::AnalyzeTarget effect, wait::CancelSignal cancel);
  boost::asio::awaitable<core::RunEvent> emit(core::EmitReport effect);

  std::shared_ptr<RunContext> context_;
  DispatcherServices services_;
};

}  // namespace zorbek::cli::run
