#pragma once
// The seven workspace effects of a run (preflight, worker creation,
// candidate loading, mutation, worker reset, original verification,
// cleanup) in three steps:
// - `prepare_blocking_request` lends what the effect needs out of the run
//   context (the plan itself for the preflight and the cleanup, one worker
//   copy for a mutation or reset) or fails the effect at once;
// - `run_blocking_request` does the file work on a blocking-pool thread,
//   touching only what the request owns;
// - `finish_blocking_request` puts everything the request borrowed back and
//   yields the effect's completion.
// A request always brings back what it borrowed, also when its work failed;
// only what the work itself removed (a copy replaced or discarded) is gone.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "cli/run/run_context.hpp"
#include "cli/run/workspace_plan.hpp"
#include "cli/workspace/workspace_error.hpp"
#include "core/run_effects.hpp"

namespace zorbek::cli::run {

struct CreateWorkerOp {
  core::CreateWorker effect;
  std::shared_ptr<const workspace::SharedSnapshot> snapshot;
  std::vector<std::string> import_roots;
  std::optional<workspace::WorkerWorkspace> pending;  // the failed copy of that number, to be removed first
};
struct ApplyMutationOp {
  core::ApplyMutation effect;
  workspace::WorkerWorkspace copy;
  // What a copy found replaced at its path is made again from.
  std::shared_ptr<const workspace::SharedSnapshot> snapshot;
  std::vector<std::string> import_roots;
};
struct ResetWorkerOp {
  core::ResetWorker effect;
  workspace::WorkerWorkspace copy;
  std::optional<std::string> finished_spool;  // the output spool of the worker's last test
  bool copy_released = false;                 // that test's init released the copy
};
struct VerifyOriginalsOp {
  core::VerifyOriginals effect;
  std::shared_ptr<const workspace::SharedSnapshot> snapshot;
};
struct CandidateReplayOp {
  core::LoadCandidate effect;
};
struct PreflightOp {
  core::EffectId id;
  WorkspacePlan plan;
  core::RunConfig config;
  std::vector<target::ResolvedTarget> targets;
  std::vector<std::string> extra_artifact_paths;
  bool portable_backend = false;
  SessionPathCheck session_paths;
  MetricsPreflightCheck metrics_check;
  target::HierarchyInputLister hierarchy_inputs;
};
struct CleanupOp {
  core::Cleanup effect;
  WorkspacePlan plan;
  std::function<std::optional<std::string>()> terminate_run_wide_job;
  // Without proof that every process tree and output capture is gone, the
  // copies are left on disk (disarmed) for the root cleanup to defer.
  bool drains_proven = false;
};

using BlockingRequest = std::variant<CreateWorkerOp, ApplyMutationOp, ResetWorkerOp, VerifyOriginalsOp,
                                     CandidateReplayOp, PreflightOp, CleanupOp>;

// What a worker-level request brings back: the copy returned as usable, or
// as pending when its creation or reset failed.
struct WorkerResult {
  core::RunEvent completion;
  std::optional<std::pair<std::uint32_t, workspace::WorkerWorkspace>> active;
  std::optional<std::pair<std::uint32_t, workspace::WorkerWorkspace>> pending;
};
struct CandidateResult {
  core::RunEvent completion;
};
// The preflight's and the cleanup's answer: the plan itself, with what the
// run context takes over (failure texts, checked paths).
struct ReturnedPlan {
  core::RunEvent completion;
  WorkspacePlan plan;
  std::vector<std::string> failures;
  std::optional<std::string> session_path;
  std::optional<std::string> metrics_destination;
  core::EffectId id;
};
using BlockingOutcome = std::variant<WorkerResult, CandidateResult, ReturnedPlan>;

// The run's failure for a workspace error.
[[nodiscard]] core::EffectFailed workspace_effect_failure(const workspace::WorkspaceError& error, core::EffectId id);

// Lends out what `effect` needs, or fails it at once. Takes `context.mutex`.
// Effects other than the seven are a fatal internal error.
[[nodiscard]] std::variant<BlockingRequest, core::EffectFailed> prepare_blocking_request(RunContext& context,
                                                                                         core::RunEffect effect,
                                                                                         bool drains_proven);

// The work of one request; never fails otherwise. May throw only what the
// allocator throws; `request` is left whole then, for `recover_borrowed`.
[[nodiscard]] BlockingOutcome run_blocking_request(BlockingRequest& request);

// The outcome of a request whose work ended abnormally: what it still holds
// comes back with "shell.blocking_io" and `message`.
[[nodiscard]] BlockingOutcome recover_borrowed(BlockingRequest& request, const std::string& message);

// Puts back what the outcome carries and yields the effect's completion.
// Takes `context.mutex`.
[[nodiscard]] core::RunEvent finish_blocking_request(RunContext& context, BlockingOutcome outcome);

// Removes every worker copy (active, then pending, each in number order);
// the first error is kept while every copy is still tried. Without error
// the maps are emptied and the snapshot released.
[[nodiscard]] workspace::WorkspaceResult<void> remove_all_workers(WorkspacePlan& plan);

// The cleanup's removal: the grants must be the snapshot's one bound
// reservation; then `remove_all_workers`. Yields the grants.
[[nodiscard]] std::expected<std::vector<core::ReservationId>, core::EffectFailed> remove_all_workers_checked(
    WorkspacePlan& plan, std::vector<core::ReservationId> grants, core::EffectId id);

// The original project is still what the snapshot copied: its inventory
// taken again equals the stored one, else `OriginalChanged` at the first
// difference.
[[nodiscard]] workspace::WorkspaceResult<void> verify_originals(const workspace::SharedSnapshot& snapshot);

}  // namespace zorbek::cli::run
