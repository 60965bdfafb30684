/*
 * Carries out the blocking workspace effects in three phases. prepare_blocking_request moves what
 * an effect needs out of the run context under its mutex, run_blocking_request does the file work
 * on that request alone, and finish_blocking_request takes the mutex again and puts the outcome
 * back; recover_borrowed makes the outcome when the work threw. Worker effects borrow a single
 * copy and leave the plan in place, while preflight and cleanup take the whole plan. A copy is
 * moved between the plan's active map, its pending map and a request, so its place tells whether
 * it can be used, has to be made again or is being worked on.
 */
#include "cli/run/workspace_ops.hpp"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <system_error>
#include <thread>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "cli/analysis/spool.hpp"
#include "cli/process/output_spool.hpp"
#include "cli/workspace/mutation.hpp"
#include "util/fatal.hpp"
#include "util/overloaded.hpp"
#include "util/utf8.hpp"

namespace zorbek::cli::run {
namespace {

using workspace::WorkerWorkspace;
using workspace::WorkspaceError;
namespace fs = std::filesystem;

core::EffectFailed failed(core::EffectId id, std::string_view code, std::string message) {
  return core::effect_failed_other_owned(id, code, std::move(message));
}

core::RunEvent as_event(core::EffectFailed failure) { return core::RunEvent(std::move(failure)); }

// `path` relative to `root`, both absolute, components compared exactly; none
// when it lies outside (or is the root itself).
std::optional<std::string> relative_inside(const fs::path& root, const fs::path& path) {
  // Whole components are compared, not characters: for root /a/b the path /a/b/c/d.db gives
  // "c/d.db", while /a/bc lies outside because "bc" is not "b". A root written /a/b/ ends in an
  // empty component, which stops the loop so that the trailing slash does not count as a mismatch.
  auto r = root.begin();
  auto p = path.begin();
  for (; r != root.end() && !r->empty(); ++r, ++p) {
    if (p == path.end() || *r != *p) {
      return std::nullopt;
    }
  }
  fs::path rest;
  for (; p != path.end(); ++p) {
    if (!p->empty()) {
      rest /= *p;
    }
  }
  if (rest.empty()) {
    return std::nullopt;
  }
  return rest.generic_string();
}

// Lists the session's files that lie inside the project, relative to its root, so that the copies
// leave them out. On success it also replaces the configured session path with the checked one,
// which run_preflight then hands to the context. Without a session the list is empty and nothing
// is checked.
std::expected<std::vector<workspace::ArtifactPath>, core::EffectFailed> session_exclusions(PreflightOp& op) {
  std::vector<workspace::ArtifactPath> out;
  if (!op.config.session) {
    return out;
  }
  const auto session_failure = [&](std::string message) {
    return std::unexpected(failed(op.id, "session.path", std::move(message)));
  };
  if (!op.session_paths) {
    return session_failure("session database support is not available in this build");
  }
  auto artifacts = op.session_paths(op.config.session->path);
  if (!artifacts) {
    return session_failure(artifacts.error());
  }
  std::error_code ec;
  // The artifact paths come with their parents' links resolved, so the root needs the same
  // treatment; otherwise a project reached through a link would seem to hold none of them.
  const fs::path root = fs::canonical(op.config.root, ec);
  if (ec) {
    return session_failure(fmt::format("cannot canonicalize project root {}: {}", op.config.root, ec.message()));
  }
  const auto add = [&](const std::vector<std::string>& paths,
                       workspace::ArtifactPath::Kind kind) -> std::expected<void, core::EffectFailed> {
    for (const auto& path : paths) {
      auto relative = relative_inside(root, fs::path(path));
      if (!relative) {
        // A file outside the project is not reached by the copy and needs no exclusion.
        continue;
      }
      if (!util::is_valid_utf8(*relative)) {
        return session_failure("session artifact path is not UTF-8");
      }
      out.push_back(workspace::ArtifactPath{kind, std::move(*relative)});
    }
    return {};
  };
  if (auto added = add(artifacts->companions, workspace::ArtifactPath::Kind::File); !added) {
    return std::unexpected(added.error());
  }
  if (auto added = add(artifacts->lock_directories, workspace::ArtifactPath::Kind::Directory); !added) {
    return std::unexpected(added.error());
  }
  // Checked separately because the loop above skips paths outside the project before it looks at
  // their encoding.
  if (!util::is_valid_utf8(artifacts->database)) {
    return session_failure("session database path is not UTF-8");
  }
  // Written last, so that a failed check leaves the configured path as it was.
  op.config.session->path = artifacts->database;
  return out;
}

// Takes the plan into the result at once, so that the early returns below give it back together
// with their failure. The steps then run in order: metrics destination, session exclusions,
// snapshot. Only when the last one succeeds does the plan get its snapshot and the result its
// session path.
ReturnedPlan run_preflight(PreflightOp& op) {
  ReturnedPlan out{core::RunEvent{}, std::move(op.plan), {}, std::nullopt, std::nullopt, op.id};
  // The metrics check runs first: its destination is kept even when a later
  // step fails.
  if (op.metrics_check) {
    auto checked = op.metrics_check(op.config, op.targets, op.extra_artifact_paths, op.id);
    if (!checked) {
      out.completion = as_event(std::move(checked.error()));
      return out;
    }
    out.metrics_destination = std::move(*checked);
  } else {
    out.metrics_destination = op.config.output.metrics;
  }
  auto exclusions = session_exclusions(op);
  if (!exclusions) {
    out.completion = as_event(std::move(exclusions.error()));
    return out;
  }
  WorkspacePlan& plan = out.plan;
  // Has to be set before plan_copy_policy reads the plan for the snapshot below.
  plan.copy_exclusions = std::move(*exclusions);
  workspace::PreflightContext context{op.config,           {},
                                      op.targets,          static_cast<std::uint8_t>(op.portable_backend ? 1 : 0),
                                      op.hierarchy_inputs, std::nullopt};
  // A maximum of 0 means no limit, not a limit of zero bytes.
  const std::optional<std::uint64_t> limit =
      plan.max_workspace_size == 0 ? std::nullopt : std::optional<std::uint64_t>(plan.max_workspace_size);
  auto snapshot = workspace::create_shared_snapshot(plan.project_root, op.id, plan.worker_count, plan_copy_policy(plan),
                                                    plan.workspace_parent, limit, context);
  if (!snapshot) {
    out.completion =
        std::visit(util::Overloaded{
                       [&](const WorkspaceError& e) { return as_event(workspace_effect_failure(e, op.id)); },
                       [](core::EffectFailed& e) { return as_event(std::move(e)); },
                   },
                   snapshot.error());
    return out;
  }
  // The numbers are read out here because the snapshot is moved into the plan a few lines below.
  core::PreflightCompleted completed{op.id, snapshot->inventory.total_bytes, snapshot->aggregate_allowance,
                                     snapshot->jobs, context.fingerprint};
  // What is still to be set on the snapshot is set now: from the make_shared below on it is shared
  // as const between the plan and the worker operations.
  snapshot->footprints = plan.footprints;
  if (plan.footprints) {
    plan.footprints->share_watch_budget(snapshot->watch_budget);
  }
  snapshot->track_changes = plan.track_changes;
  plan.snapshot = std::make_shared<const workspace::SharedSnapshot>(std::move(*snapshot));
  out.completion = completed;
  if (op.config.session) {
    // This is the checked path that session_exclusions wrote, so the store is later opened at the
    // path whose files were left out of the copies.
    out.session_path = op.config.session->path;
  }
  return out;
}

// Removes one copy's directory now; its later release then has nothing left
// to remove.
workspace::WorkspaceResult<void> remove_worker_copy(WorkerWorkspace& copy) {
  // An empty path marks a directory that is no longer ours to remove, as finish_blocking_request
  // leaves it for copies that came back too late.
  if (!copy.directory || copy.directory->directory.empty()) {
    return {};
  }
  if (auto removed = workspace::remove_temporary_workspace(*copy.directory); !removed) {
    return removed;
  }
  return {};
}

// A snapshot bound to a reservation is released only by exactly that one
// grant.
std::expected<void, core::EffectFailed> check_cleanup_grants(const WorkspacePlan& plan,
                                                             const std::vector<core::ReservationId>& grants,
                                                             core::EffectId id) {
  if (!plan.snapshot) {
    return {};
  }
  // Copied out so that the registry's lock is released before the grants are compared.
  std::optional<core::ReservationId> bound;
  {
    const std::lock_guard lock(plan.snapshot->registry->mutex);
    if (plan.snapshot->registry->binding) {
      bound = plan.snapshot->registry->binding->first;
    }
  }
  // An unbound snapshot accepts whatever grants come, even none. With one bound to reservation 7,
  // no grant fails as InvalidGrant{0, 1}, the grants 7 and 8 fail as InvalidGrant{2, 1}, and 8
  // alone fails as ReservationMismatch{7, 8}.
  if (!bound) {
    return {};
  }
  if (grants.size() != 1) {
    return std::unexpected(
        workspace_effect_failure(WorkspaceError{WorkspaceError::InvalidGrant{grants.size(), 1}}, id));
  }
  if (grants.front() != *bound) {
    return std::unexpected(
        workspace_effect_failure(WorkspaceError{WorkspaceError::ReservationMismatch{*bound, grants.front()}}, id));
  }
  return {};
}

// Ends the run's processes first, then releases the copies. With drains proven the directories are
// removed; without that proof only the bookkeeping is dropped and the directories stay. In both
// cases the grants are checked before anything is given up, and the plan goes back with the result
// even on failure.
ReturnedPlan run_cleanup(CleanupOp& op) {
  ReturnedPlan out{core::RunEvent{}, std::move(op.plan), {}, std::nullopt, std::nullopt, op.effect.id};
  // Comes before the removal so that processes of the run do not go on writing into directories
  // being deleted. An error here is recorded as a line for the run's failures and does not stop
  // the cleanup.
  if (op.terminate_run_wide_job) {
    if (auto error = op.terminate_run_wide_job()) {
      out.failures.push_back("process.resource.close: " + *error);
    }
  }
  if (!op.drains_proven) {
    // Processes may still hold the copies: they stay on disk for the root
    // cleanup, which is deferred without that proof too.
    if (auto checked = check_cleanup_grants(out.plan, op.effect.release, op.effect.id); !checked) {
      out.completion = as_event(std::move(checked.error()));
      return out;
    }
    // Disarming has to precede the clearing: the clear destroys the copies, and the release of a
    // copy that is still armed would remove the directory that must stay.
    disarm_worker_cleanup(out.plan);
    out.plan.active.clear();
    out.plan.pending.clear();
    out.plan.snapshot.reset();
    out.completion = core::CleanupFinished{op.effect.id, std::move(op.effect.release)};
    return out;
  }
  // The grants come back only when the removal succeeded, so CleanupFinished does not report a
  // reservation as released while its copies could not be removed.
  auto released = remove_all_workers_checked(out.plan, std::move(op.effect.release), op.effect.id);
  if (released) {
    out.completion = core::CleanupFinished{op.effect.id, std::move(*released)};
  } else {
    out.completion = as_event(std::move(released.error()));
  }
  return out;
}

// Makes the copy for a worker, handing over what an earlier failed operation left under the same
// number. The result's members are the completion, the copy that becomes active, and the copy that
// becomes pending.
WorkerResult run_worker_op(CreateWorkerOp& op) {
  const core::CreateWorker& e = op.effect;
  const workspace::WorkerCopyRequest request{e.grant.preflight, e.grant.reservation, e.total_allowance, e.worker};
  // The exchange leaves op.pending empty, whereas a plain move would leave an optional that still
  // holds a moved-from copy, and recover_borrowed would look at it if the creation threw.
  auto created = workspace::create_worker_workspace_effect(*op.snapshot, request, op.import_roots,
                                                           std::exchange(op.pending, std::nullopt));
  // Dropped now and not with the request, which lives on until after finish_blocking_request.
  // Until then this reference would count as another holder of the snapshot, and a cleanup in that
  // time would find a use count above 1 in snapshot_going_with.
  op.snapshot.reset();
  if (!created) {
    WorkerResult out{as_event(workspace_effect_failure(created.error().error, e.id)), std::nullopt, std::nullopt};
    // A creation that failed partway may hand back what it had made. It is kept as pending, where
    // the next CreateWorker for this number picks it up.
    if (created.error().worker) {
      out.pending.emplace(e.worker, std::move(*created.error().worker));
    }
    return out;
  }
  return WorkerResult{core::WorkerCreated{e.id, e.worker}, std::pair{e.worker, std::move(*created)}, std::nullopt};
}

// Before each test: a copy whose path no longer names the directory we
// hold (its test renamed it away and put another there) is discarded and
// made again, so that no test runs in a tree nobody resets. Nothing when
// the copy is in place or was made again; otherwise the failure.
std::optional<WorkerResult> make_moved_copy_again(ApplyMutationOp& op) {
  // Returns nothing when the caller may go on with op.copy, which by then may be a newly made
  // copy; a value is the finished result of the effect and ends it.
  const core::ApplyMutation& e = op.effect;
  auto in_place = workspace::worker_root_in_place(op.copy.capability());
  if (!in_place) {
    // The check itself failed, which does not show that the copy has moved, so it returns as
    // active.
    return WorkerResult{as_event(workspace_effect_failure(in_place.error(), e.id)),
                        std::pair{e.worker, std::move(op.copy)}, std::nullopt};
  }
  if (*in_place) {
    return std::nullopt;
  }
  // Without a snapshot there is nothing to copy from. The displaced copy goes back as pending, so
  // that no later mutation finds it among the active ones.
  if (!op.snapshot) {
    return WorkerResult{
        as_event(workspace_effect_failure(WorkspaceError{WorkspaceError::WorkerMissing{e.worker}}, e.id)), std::nullopt,
        std::pair{e.worker, std::move(op.copy)}};
  }
  // Copied before the call below, which moves op.copy away together with the request inside it.
  const workspace::WorkerCopyRequest request = op.copy.request;
  auto again = workspace::create_worker_workspace_effect(*op.snapshot, request, op.import_roots, std::move(op.copy));
  op.snapshot.reset();
  if (!again) {
    WorkerResult out{as_event(workspace_effect_failure(again.error().error, e.id)), std::nullopt, std::nullopt};
    if (again.error().worker) {
      out.pending.emplace(e.worker, std::move(*again.error().worker));
    }
    return out;
  }
  op.copy = std::move(*again);
  return std::nullopt;
}

WorkerResult run_worker_op(ApplyMutationOp& op) {
  const core::ApplyMutation& e = op.effect;
  if (auto failed_again = make_moved_copy_again(op)) {
    return std::move(*failed_again);
  }
  // For a copy found in place the snapshot is still held here; it is let go for the same reason as
  // after a creation.
  op.snapshot.reset();
  auto applied = workspace::apply_mutation_to_copy(op.copy, e.candidate);
  core::RunEvent completion = applied ? core::RunEvent(core::MutationApplied{e.id, e.worker})
                                      : as_event(workspace_effect_failure(applied.error(), e.id));
  // The copy returns as active even when the mutation failed, so that a ResetWorker for it still
  // finds it.
  return WorkerResult{std::move(completion), std::pair{e.worker, std::move(op.copy)}, std::nullopt};
}

WorkerResult run_worker_op(ResetWorkerOp& op) {
  const core::ResetWorker& e = op.effect;
  if (op.finished_spool) {
    // A spool that cannot go now stays in the execution root, whose cleanup
    // removes it with the rest.
    std::ignore = process::remove_spool_file(*op.finished_spool);
  }
  // The reset consumes the copy and returns it on success. On failure whatever is left becomes
  // pending and no longer active, so a later CreateWorker for the number is not refused with
  // WorkerAlreadyExists.
  auto reset = workspace::reset_worker_workspace_effect(std::move(op.copy), op.copy_released);
  if (!reset) {
    WorkerResult out{as_event(workspace_effect_failure(reset.error().error, e.id)), std::nullopt, std::nullopt};
    if (reset.error().worker) {
      out.pending.emplace(e.worker, std::move(*reset.error().worker));
    }
    return out;
  }
  return WorkerResult{core::WorkerReset{e.id, e.worker}, std::pair{e.worker, std::move(*reset)}, std::nullopt};
}

// Borrows no copy, only a reference to the snapshot, so the result has neither an active nor a
// pending copy to put back.
WorkerResult run_worker_op(VerifyOriginalsOp& op) {
  const core::VerifyOriginals& e = op.effect;
  auto verified = verify_originals(*op.snapshot);
  op.snapshot.reset();
  core::RunEvent completion = verified ? core::RunEvent(core::OriginalsVerified{e.id, e.mode})
                                       : as_event(workspace_effect_failure(verified.error(), e.id));
  return WorkerResult{std::move(completion), std::nullopt, std::nullopt};
}

CandidateResult run_candidate_replay(const CandidateReplayOp& op) {
  const core::LoadCandidate& e = op.effect;
  auto loaded = analysis::candidate_spool_read_at(e.spool, e.cursor);
  if (!loaded) {
    return {as_event(failed(e.id, "candidate.replay", analysis::candidate_spool_error_text(loaded.error())))};
  }
  // The read went well but there is no candidate at the cursor. The completion says so with an
  // empty candidate and the unchanged cursor; otherwise the cursor moves on to the position after
  // the candidate.
  if (!*loaded) {
    return {core::CandidateLoaded{e.id, std::nullopt, e.cursor, e.worker}};
  }
  return {core::CandidateLoaded{e.id, std::move((*loaded)->candidate), (*loaded)->next, e.worker}};
}

// Takes the copy out of the map together with its entry, so that the map does not keep a
// moved-from copy under the number and contains() answers truthfully while the copy is lent out.
template <class Map>
std::optional<WorkerWorkspace> extract(Map& map, std::uint32_t worker) {
  auto node = map.extract(worker);
  if (node.empty()) {
    return std::nullopt;
  }
  return std::move(node.mapped());
}

core::EffectFailed missing_worker(std::uint32_t worker, core::EffectId id) {
  return workspace_effect_failure(WorkspaceError{WorkspaceError::WorkerMissing{worker}}, id);
}

}  // namespace

core::EffectFailed workspace_effect_failure(const WorkspaceError& error, core::EffectId id) {
  core::RunError converted = workspace::workspace_error_to_run_error(error);
  // Kinds without a run error of their own are reported as I/O of the
  // workspace, with no path.
  if (auto* other = std::get_if<core::RunError::Other>(&converted.value)) {
    // The new error is built in full from the old one's strings before the assignment replaces the
    // value that `other` points into.
    converted = core::RunError{
        core::RunError::Io{std::move(other->code), "workspace", std::nullopt, std::move(other->message)}};
  }
  return core::EffectFailed{id, std::move(converted)};
}

// Builds the request of an effect. The refusals are decided before anything is moved out of the
// context, so a returned failure has borrowed nothing and needs no finish_blocking_request.
std::variant<BlockingRequest, core::EffectFailed> prepare_blocking_request(RunContext& context, core::RunEffect effect,
                                                                           bool drains_proven) {
  using Prepared = std::variant<BlockingRequest, core::EffectFailed>;
  // Held for the whole visit, so that looking a copy up and taking it is one step and two effects
  // cannot both get the same copy.
  const std::lock_guard lock(context.mutex);
  return std::visit(
      util::Overloaded{
          [&](core::Preflight& e) -> Prepared {
            if (!context.resolved_targets) {
              return failed(e.id, "shell.targets.missing", "preflight preceded target resolution");
            }
            // Leaves the ownership slot empty until finish_blocking_request gives the plan back; a
            // second preflight or cleanup in between gets the failure below.
            auto plan = context.workspace.take();
            if (!plan) {
              return failed(e.id, "shell.blocking_io", "workspace ownership is unavailable for preflight");
            }
            // Built in place: GCC 12 at -O2 can take the members of a moved
            // temporary request for uninitialized when its destructor is inlined.
            return Prepared(std::in_place_type<BlockingRequest>,
                            PreflightOp{e.id, std::move(*plan), context.config, *context.resolved_targets,
                                        context.extra_artifact_paths, context.portable_backend, context.session_paths,
                                        context.metrics_check, context.hierarchy_inputs});
          },
          [&](core::CreateWorker& e) -> Prepared {
            WorkspacePlan& plan = context.workspace.plan();
            // Both refusals come before the extraction further down, so a refused creation leaves
            // a pending copy of this number where it is.
            if (plan.active.contains(e.worker)) {
              return workspace_effect_failure(WorkspaceError{WorkspaceError::WorkerAlreadyExists{e.worker}}, e.id);
            }
            if (!plan.snapshot) {
              return missing_worker(e.worker, e.id);
            }
            // Built in place, as the preflight's request is above.
            return Prepared(std::in_place_type<BlockingRequest>,
                            CreateWorkerOp{e, plan.snapshot, plan.import_roots, extract(plan.pending, e.worker)});
          },
          [&](core::LoadCandidate& e) -> Prepared { return BlockingRequest(CandidateReplayOp{std::move(e)}); },
          [&](core::ApplyMutation& e) -> Prepared {
            WorkspacePlan& plan = context.workspace.plan();
            // Only active copies are looked up: a pending one is in an unknown state and has to
            // pass through CreateWorker first.
            auto copy = extract(plan.active, e.worker);
            if (!copy) {
              return missing_worker(e.worker, e.id);
            }
            return BlockingRequest(ApplyMutationOp{std::move(e), std::move(*copy), plan.snapshot, plan.import_roots});
          },
          [&](core::ResetWorker& e) -> Prepared {
            auto copy = extract(context.workspace.plan().active, e.worker);
            if (!copy) {
              return missing_worker(e.worker, e.id);
            }
            // The worker's entries are erased as they are read, so a later reset of the same
            // number does not act on this test's spool or flag. No entry means no spool to remove
            // and a flag of false.
            std::optional<std::string> spool;
            if (auto found = context.finished_spools.find(e.worker); found != context.finished_spools.end()) {
              spool = std::move(found->second);
              context.finished_spools.erase(found);
            }
            bool copy_released = false;
            if (auto found = context.released_copies.find(e.worker); found != context.released_copies.end()) {
              copy_released = found->second;
              context.released_copies.erase(found);
            }
            return BlockingRequest(ResetWorkerOp{e, std::move(*copy), std::move(spool), copy_released});
          },
          [&](core::VerifyOriginals& e) -> Prepared {
            const WorkspacePlan& plan = context.workspace.plan();
            if (!plan.snapshot) {
              // This effect names no worker, so the failure carries the number 0.
              return missing_worker(0, e.id);
            }
            return BlockingRequest(VerifyOriginalsOp{e, plan.snapshot});
          },
          [&](core::Cleanup& e) -> Prepared {
            // Copies lent to worker effects at this moment are not in the plan and so not part of
            // this cleanup; finish_blocking_request deals with them when they come back.
            auto plan = context.workspace.take();
            if (!plan) {
              return failed(e.id, "shell.blocking_io", "workspace ownership is unavailable for cleanup");
            }
            return BlockingRequest(
                CleanupOp{std::move(e), std::move(*plan), context.terminate_run_wide_job, drains_proven});
          },
          [](auto&) -> Prepared { util::fatal_internal("non-blocking effect passed to blocking preparation"); },
      },
      effect);
}

// The named lambdas are preferred over the generic one, which leaves the create, apply, reset and
// verify requests to the run_worker_op overload of their type. The request is passed by reference,
// so that after an exception the caller still has what was not moved out.
BlockingOutcome run_blocking_request(BlockingRequest& request) {
  return std::visit(util::Overloaded{
                        [](CandidateReplayOp& op) -> BlockingOutcome { return run_candidate_replay(op); },
                        [](PreflightOp& op) -> BlockingOutcome { return run_preflight(op); },
                        [](CleanupOp& op) -> BlockingOutcome { return run_cleanup(op); },
                        [](auto& op) -> BlockingOutcome { return run_worker_op(op); },
                    },
                    request);
}

// Builds the outcome of an operation that threw: the "shell.blocking_io" failure for the effect's
// id, together with whatever the request still holds. The result has the same type as that of a
// normal end, so finish_blocking_request treats both alike.
BlockingOutcome recover_borrowed(BlockingRequest& request, const std::string& message) {
  const core::EffectId id = std::visit(util::Overloaded{
                                           [](const PreflightOp& op) { return op.id; },
                                           [](const auto& op) { return op.effect.id; },
                                       },
                                       request);
  core::RunEvent completion = as_event(failed(id, "shell.blocking_io", message));
  // A copy whose operation broke off is in an unknown state: it comes back
  // pending, so the next creation of its number replaces it.
  const auto pending = [](std::uint32_t worker, WorkerWorkspace& copy) {
    std::optional<std::pair<std::uint32_t, WorkerWorkspace>> out;
    // A copy without a directory has nothing on disk to replace and is not put back.
    if (copy.directory) {
      out.emplace(worker, std::move(copy));
    }
    return out;
  };
  return std::visit(
      util::Overloaded{
          [&](CreateWorkerOp& op) -> BlockingOutcome {
            WorkerResult out{std::move(completion), std::nullopt, std::nullopt};
            if (op.pending) {
              out.pending = pending(op.effect.worker, *op.pending);
            }
            return out;
          },
          [&](ApplyMutationOp& op) -> BlockingOutcome {
            return WorkerResult{std::move(completion), std::nullopt, pending(op.effect.worker, op.copy)};
          },
          [&](ResetWorkerOp& op) -> BlockingOutcome {
            return WorkerResult{std::move(completion), std::nullopt, pending(op.effect.worker, op.copy)};
          },
          [&](VerifyOriginalsOp&) -> BlockingOutcome {
            return WorkerResult{std::move(completion), std::nullopt, std::nullopt};
          },
          [&](CandidateReplayOp&) -> BlockingOutcome { return CandidateResult{std::move(completion)}; },
          [&](PreflightOp& op) -> BlockingOutcome {
            return ReturnedPlan{std::move(completion), std::move(op.plan), {}, std::nullopt, std::nullopt, id};
          },
          [&](CleanupOp& op) -> BlockingOutcome {
            return ReturnedPlan{std::move(completion), std::move(op.plan), {}, std::nullopt, std::nullopt, id};
          },
      },
      request);
}

// Puts an outcome back into the context and returns the event for the core. That is normally the
// outcome's own completion; when a copy or the plan would be returned twice, a "shell.blocking_io"
// failure takes its place.
core::RunEvent finish_blocking_request(RunContext& context, BlockingOutcome outcome) {
  const std::lock_guard lock(context.mutex);
  return std::visit(
      util::Overloaded{
          [&](WorkerResult& r) -> core::RunEvent {
            if (!context.workspace.holds()) {
              // Work left running after a stop came back after the cleanup
              // took the plan: its copies stay on disk for the root's
              // cleanup and the janitor, since removing them here could race
              // the removal of the whole root.
              for (auto* returned : {&r.active, &r.pending}) {
                // Without its path the copy has nothing to remove when it is destroyed at the end
                // of this function.
                if (*returned && (*returned)->second.directory) {
                  (*returned)->second.directory->directory.clear();
                }
              }
              return std::move(r.completion);
            }
            WorkspacePlan& plan = context.workspace.plan();
            // Read before the completion is moved out; an event without a completion id gives a
            // default one.
            const core::EffectId id = core::run_event_completion_id(r.completion).value_or(core::EffectId{});
            if (r.active) {
              // emplace would leave the existing entry alone and drop the returned copy without a
              // word, so the duplicate is reported as a failure. The pending map below is treated
              // the same way.
              if (plan.active.contains(r.active->first)) {
                return as_event(
                    failed(id, "shell.blocking_io",
                           fmt::format("blocking completion returned duplicate active worker {}", r.active->first)));
              }
              plan.active.emplace(r.active->first, std::move(r.active->second));
            }
            if (r.pending) {
              if (plan.pending.contains(r.pending->first)) {
                return as_event(
                    failed(id, "shell.blocking_io",
                           fmt::format("blocking completion returned duplicate pending worker {}", r.pending->first)));
              }
              plan.pending.emplace(r.pending->first, std::move(r.pending->second));
            }
            return std::move(r.completion);
          },
          [](CandidateResult& r) -> core::RunEvent { return std::move(r.completion); },
          [&](ReturnedPlan& r) -> core::RunEvent {
            // When the slot already holds a plan, the rest of the outcome is not applied to the
            // context either.
            if (!context.workspace.give_back(std::move(r.plan))) {
              return as_event(
                  failed(r.id, "shell.blocking_io", "blocking operation returned duplicate workspace ownership"));
            }
            // Only a present value is stored. A cleanup returns neither a destination nor a
            // session path, and what the preflight stored has to survive it.
            if (r.metrics_destination) {
              context.metrics_destination = std::move(r.metrics_destination);
            }
            if (r.session_path) {
              context.session_path = std::move(r.session_path);
            }
            for (auto& text : r.failures) {
              context.failures.push_back(std::move(text));
            }
            return std::move(r.completion);
          },
      },
      outcome);
}

namespace {

// How many copies are removed at once. On a disk that others keep busy with
// synced writes, each unlink waits for the file system's journal, and the
// waits of removals side by side overlap: nine copies then go in about the
// time of two instead of nine.
constexpr std::size_t k_side_by_side_removals = 8;

// Runs every task, up to `k_side_by_side_removals` at once on threads of
// their own (the calling one among them), all joined before it returns. A
// thread that cannot be started leaves its share to the others. A task
// never throws.
void run_side_by_side(const std::vector<std::function<void()>>& tasks) {
  // The shared counter deals out the indexes, so a task is run by one thread only and a slow
  // removal does not hold up the others. With 11 tasks, seven helpers and the caller draw the
  // numbers 0 to 10, and a thread that draws 11 or more stops. An empty list starts no helper and
  // ends at once.
  std::atomic<std::size_t> next{0};
  const auto drain = [&tasks, &next] {
    for (std::size_t i = next++; i < tasks.size(); i = next++) {
      tasks[i]();
    }
  };
  std::vector<std::thread> helpers;
  const std::size_t wanted = std::min(tasks.size(), k_side_by_side_removals);
  // Room first: growing the list with threads in it could fail and drop them unjoined.
  helpers.reserve(wanted);
  // Starts at 1 because the calling thread is one of those wanted: three tasks start two helpers.
  for (std::size_t i = 1; i < wanted; ++i) {
    try {
      helpers.emplace_back(drain);
    } catch (const std::system_error&) {
      break;
    }
  }
  // The caller works through the list as well, so the tasks get done even when no helper could be
  // started.
  drain();
  for (auto& helper : helpers) {
    // The helpers use the task list and the counter by reference, so they must have ended before
    // this frame goes away.
    helper.join();
  }
}

// The snapshot's directory when the plan's copies are its only holders, so
// that it may go beside them: what releasing them all would remove anyway.
std::shared_ptr<workspace::TemporaryWorkspace> snapshot_going_with(const WorkspacePlan& plan,
                                                                   const std::vector<WorkerWorkspace*>& copies) {
  // A use count above 1 means that someone besides the plan, such as a worker operation still
  // under way, reads the snapshot.
  if (!plan.snapshot || plan.snapshot.use_count() != 1 || !plan.snapshot->snapshot_root) {
    return nullptr;
  }
  // Bound as a reference on purpose: a copied pointer would add a holder of its own and upset the
  // count below.
  const auto& root = plan.snapshot->snapshot_root;
  const auto held_by_copies = std::count_if(
      copies.begin(), copies.end(), [&root](const WorkerWorkspace* copy) { return copy->snapshot_root == root; });
  // The expected holders are the snapshot itself and the copies that point to the same root: with
  // three such copies the count has to be 4. A count of 5 means a holder outside the plan, and
  // then the directory is left alone.
  if (root.use_count() != 1 + held_by_copies) {
    return nullptr;
  }
  return root;
}

}  // namespace

// Removes the directories of the active and pending copies side by side, and the snapshot's too if
// nobody else holds it. The plan is emptied only when the copies' removals have succeeded; after a
// failure it keeps its maps and snapshot, even though some directories may be gone.
workspace::WorkspaceResult<void> remove_all_workers(WorkspacePlan& plan) {
  // Pointers into the maps, active copies first. They stay valid because the maps are not changed
  // until the threads have been joined.
  std::vector<WorkerWorkspace*> copies;
  for (WorkerMap* map : {&plan.active, &plan.pending}) {
    for (auto& [number, copy] : *map) {
      copies.push_back(&copy);
    }
  }
  // Sized in advance with one slot for each copy, so that the threads write to different elements
  // and need no lock.
  std::vector<workspace::WorkspaceResult<void>> results(copies.size());
  std::vector<std::function<void()>> tasks;
  tasks.reserve(copies.size() + 1);
  for (std::size_t i = 0; i < copies.size(); ++i) {
    tasks.emplace_back([&results, &copies, i] {
      // An exception that left a task on a helper thread would end the process, so it becomes that
      // copy's result.
      try {
        results[i] = remove_worker_copy(*copies[i]);
      } catch (const std::exception& e) {
        results[i] = std::unexpected(workspace::workspace_io_error("remove worker workspace", "", e.what()));
      }
    });
  }
  std::shared_ptr<workspace::TemporaryWorkspace> snapshot = snapshot_going_with(plan, copies);
  if (snapshot) {
    // As at its release, a snapshot that cannot go is left to the root's
    // cleanup.
    tasks.emplace_back([&snapshot] {
      try {
        std::ignore = workspace::remove_temporary_workspace(*snapshot);
      } catch (const std::exception&) {
      }
    });
  }
  run_side_by_side(tasks);
  // Gives up the extra reference before the plan is released, so that the plan's own holders are
  // again the last ones.
  snapshot.reset();
  // The first failure in the plan's order, as one removal after another
  // would have met it.
  for (auto& result : results) {
    if (!result) {
      return std::unexpected(std::move(result.error()));
    }
  }
  plan.active.clear();
  plan.pending.clear();
  plan.snapshot.reset();
  return {};
}

std::expected<std::vector<core::ReservationId>, core::EffectFailed> remove_all_workers_checked(
    WorkspacePlan& plan, std::vector<core::ReservationId> grants, core::EffectId id) {
  // Checked before anything is deleted: with wrong grants the copies stay on disk and in the plan.
  if (auto checked = check_cleanup_grants(plan, grants, id); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  if (auto removed = remove_all_workers(plan); !removed) {
    return std::unexpected(workspace_effect_failure(removed.error(), id));
  }
  return grants;
}

workspace::WorkspaceResult<void> verify_originals(const workspace::SharedSnapshot& snapshot) {
  // The tree is read again under the snapshot's own policy, so that both inventories leave out the
  // same paths and a difference comes from the files.
  auto inventory = workspace::worker_tree_inventory(snapshot.root, snapshot.policy);
  if (!inventory) {
    return std::unexpected(std::move(inventory.error()));
  }
  if (workspace::inventory_eq(snapshot.inventory, *inventory)) {
    return {};
  }
  // Reports just the first difference, or an empty text if the comparison finds none to name.
  return std::unexpected(WorkspaceError{WorkspaceError::OriginalChanged{
      workspace::first_inventory_difference(snapshot.inventory, *inventory).value_or(std::string())}});
}

}  // namespace zorbek::cli::run
