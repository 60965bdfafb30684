// Event application: admission of stops and completions, the handling of
// failures, stops, preparation and end-of-run events, and registration of
// the effects a step produced. The mutant phase lives in machine_mutants.cpp,
// the step routines in machine_steps.cpp.

#include "core/machine.hpp"

#include <fmt/format.h>

#include <limits>

#include "core/machine_internal.hpp"
#include "core/run_config_rules.hpp"
#include "util/expected.hpp"
#include "util/overloaded.hpp"

namespace zorbek::core {
namespace {

using namespace machine_detail;

// Ceiling for the completion watermark: mark_completed compares against it before adding one,
// because unsigned arithmetic would otherwise wrap to 0.
constexpr std::uint64_t k_u64_max = std::numeric_limits<std::uint64_t>::max();

RunMachine base_machine(RunConfig config, std::string run_id, ResourceControl resource_control) {
  RunMachine m;
  // The budget reads its limits out of `config`, so it is built before the next line moves
  // `config` away.
  m.budget = ResourceBudget(config.limits.max_memory, config.limits.max_copy_size, config.limits.max_processes);
  m.config = std::move(config);
  m.run_id = std::move(run_id);
  m.resource_control = std::move(resource_control);
  return m;
}

// These three events answer no effect, so apply_event_in_place routes them past admit_completion,
// which needs a completion id.
bool is_stop_event(const RunEvent& event) {
  return std::holds_alternative<DiskStopped>(event) || std::holds_alternative<TotalTimeoutExpired>(event) ||
         std::holds_alternative<Interrupted>(event);
}

// From these points on the run is already ending, so a stop is dropped: apply_event_in_place
// returns no effects and the machine's flags stay as they were.
bool stop_ignored(const RunMachine& m) {
  return m.run_finished_output.has_value() || m.session_finish_requested || m.phase == RunPhase::Cleaning ||
         m.phase == RunPhase::Finished;
}

// Keeps completed ids as a watermark plus a set of those that came early. With completed_through
// at 3 and {5, 6} in completed_above, id 4 lifts the watermark to 4, and the loop then absorbs 5
// and 6 and leaves the set empty. Id 8 arriving next goes into the set until 7 is done.
void mark_completed(RunMachine& m, EffectId id) {
  if (id.value == (m.completed_through == k_u64_max ? k_u64_max : m.completed_through + 1)) {
    m.completed_through = id.value;
    while (m.completed_through != k_u64_max) {
      auto next = m.completed_above.find(EffectId{m.completed_through + 1});
      if (next == m.completed_above.end()) {
        break;
      }
      m.completed_through = next->value;
      m.completed_above.erase(next);
    }
  } else {
    m.completed_above.insert(id);
  }
}

// Checks a completion against the bookkeeping and takes its pending record.
std::expected<PendingEffect, MachineError> admit_completion(RunMachine& m, const RunEvent& event, EffectId id) {
  // Tested before the other sets, so an answer to a retired effect is told apart from a true
  // duplicate or an id that was never issued.
  if (m.retired.contains(id)) {
    return fail(MachineError::CompletionRetired{id});
  }
  if (id.value <= m.completed_through || m.completed_above.contains(id)) {
    return fail(MachineError::DuplicateCompletion{id});
  }
  auto found = m.pending.find(id);
  if (found == m.pending.end()) {
    // Ids are handed out below next_effect_id, so one at or above it was never issued. A lower one
    // that is neither completed nor retired is merely not awaited.
    if (id.value >= m.next_effect_id) {
      return fail(MachineError::UnknownCompletion{id});
    }
    return fail(MachineError::CompletionNotPending{id});
  }
  // EffectFailed may answer an effect of any kind, so the kind comparison applies only to
  // successful answers.
  const bool failed = std::holds_alternative<EffectFailed>(event);
  if (!failed) {
    // The cast relies on RunEventKind listing its values in the order of RunEvent's alternatives,
    // shifted by one: alternative 1 is kind 0. Adding or moving an alternative means changing both
    // together.
    const auto received = static_cast<RunEventKind>(event.index() - 1);
    if (found->second.kind != received) {
      return fail(MachineError::CompletionKindMismatch{id, found->second.kind, received});
    }
  }
  if (const auto* cleanup = std::get_if<CleanupFinished>(&event);
      cleanup != nullptr && found->second.expected_release) {
    if (!same_reservations(cleanup->released, *found->second.expected_release)) {
      return fail(MachineError::CleanupReleaseMismatch{id, *found->second.expected_release, cleanup->released});
    }
  }
  // State changes only from here on, so a completion refused above leaves its pending record in
  // place. The record is taken out before the handler runs, so a handler that retires the pending
  // effects does not meet the one just answered.
  PendingEffect record = std::move(found->second);
  m.pending.erase(found);
  mark_completed(m, id);
  return record;
}

// A failure after a disk stop joins the stop's secondary findings unless
// the stop already names it.
void note_failure_after_disk_stop(RunMachine& m, const EffectFailed& failed) {
  if (!m.disk_stop) {
    return;
  }
  const std::string code = run_error_code(failed.failure);
  const std::string message = run_error_message(failed.failure);
  DiskStopReport& stop = *m.disk_stop;
  // Both code and message must match; the same code with another message is a separate finding and
  // is kept.
  if (code == disk_stop_dotted_code(stop.code) && stop.message == message) {
    return;
  }
  for (const DiskSecondary& secondary : stop.secondary) {
    const auto* error = std::get_if<DiskSecondary::Error>(&secondary.finding);
    if (error != nullptr && error->code == code && error->message == message) {
      return;
    }
  }
  stop.secondary.push_back(DiskSecondary{DiskSecondary::Error{code, message}});
}

// Records the stop, retires what is in flight, then chooses the way out by how far the run came:
// mutants are drained, an undelivered run_started goes out first, a run without a reservation goes
// straight to cleaning, and the rest verify the originals first.
Result handle_stop(RunMachine& m, Effects& out, const RunEvent& event) {
  if (const auto* disk = std::get_if<DiskStopped>(&event)) {
    m.run_failed = true;
    m.incomplete = true;
    // The first disk stop stays the run's stop; a later one still sets the flags but does not
    // replace the report.
    if (!m.disk_stop) {
      m.disk_stop = disk->report;
    }
  } else if (std::holds_alternative<TotalTimeoutExpired>(event)) {
    m.incomplete = true;
  } else {
    m.interrupted = true;
  }
  m.stopping = true;
  // Taken before the retirement, so the choice below rests on the phase in which the stop arrived.
  const RunPhase before = m.phase;
  retire_pending_effects(m);
  if (before == RunPhase::Mutants) {
    return stop_mutants(m, out);
  }
  if (!m.run_started_delivered) {
    // Read back in on_output_emitted: once run_started is acknowledged, the run turns to its end
    // instead of creating workers.
    m.stop_before_start = true;
    return emit_run_started(m, out);
  }
  if (!m.preflight_reservation) {
    return begin_cleaning(m, out);
  }
  return finalize_and_verify(m, out);
}

// The order of the branches matters: a failure while cleaning, a failure of the failure report
// itself and a failed session finish each have their own ending and must be caught before the
// general path. on_preflight_completed also calls this directly for a refused copy budget, with a
// record it builds itself.
Result handle_failure(RunMachine& m, Effects& out, EffectFailed failed, const PendingEffect& record) {
  const RunPhase before = m.phase;
  const bool report_failure = is_report_failure(failed.failure);
  // A failed cleanup is not tried again. execution_cleaned is set although the removal failed, so
  // that once the failure report is answered the run goes on to run_finished rather than back into
  // begin_cleaning.
  if (before == RunPhase::Cleaning) {
    m.run_failed = true;
    m.stopping = true;
    retire_pending_effects(m);
    m.preflight_reservation.reset();
    m.execution_cleaned = true;
    RootCleanupOutcome report =
        root_cleanup_outcome(DiskRoot::Execution, is_deferred_cleanup(failed.failure) ? DiskCleanupStatus::deferred
                                                                                      : DiskCleanupStatus::failed);
    report.details.push_back(run_error_message(failed.failure));
    m.cleanup_reports.push_back(std::move(report));
    return fail_run(m, out, failed.failure);
  }
  // The effect that failed was the output reporting an earlier failure. Reporting this one the
  // same way could repeat without end, so the run moves on to cleaning, or to run_finished if
  // cleaning is already over.
  if (m.failure_output == failed.id) {
    m.run_failed = true;
    m.stopping = true;
    // Once set, the flag stays set; a later failure of another sort must not make the report
    // usable again.
    m.report_unusable = m.report_unusable || report_failure;
    retire_pending_effects(m);
    m.failure_output.reset();
    return m.execution_cleaned ? emit_run_finished(m, out) : begin_cleaning(m, out);
  }
  // finish_session is asked for after run_finished has been acknowledged, so no further output
  // follows: the run is marked failed and ends here.
  if (record.kind == RunEventKind::SessionFinished) {
    m.run_failed = true;
    m.phase = RunPhase::Finished;
    return {};
  }
  m.run_failed = true;
  m.stopping = true;
  retire_pending_effects(m);
  // A report failure skips the mutant drain even in the Mutants phase, since the drain's purpose
  // is to complete the report.
  if (report_failure) {
    m.report_unusable = true;
  } else if (before == RunPhase::Mutants) {
    // The report still lists every planned mutant: the drain reads the rest
    // of the spool as not run, unless reading it is what failed. The first
    // failure is the run's.
    if (record.kind == RunEventKind::CandidateLoaded) {
      // Marks the candidate source as exhausted, so the drain does not go back to the read that
      // just failed.
      m.mutant_source_closed = true;
    }
    if (!m.deferred_failure) {
      m.deferred_failure = std::move(failed);
    }
    return stop_mutants(m, out);
  }
  // With run_started out, a failure is reported through fail_run unless run_finished is already on
  // its way. In that case the closing record cannot be followed by another, so the run ends with
  // no new effect.
  if (m.run_started_delivered) {
    if (!m.run_finished_output) {
      return fail_run(m, out, failed.failure);
    }
    m.run_finished_output.reset();
    m.phase = RunPhase::Finished;
    return {};
  }
  // run_started itself could not be delivered, so there is no opened report to write the failure
  // into and only the cleaning is left.
  if (m.run_started_output == failed.id) {
    m.run_started_output.reset();
    return begin_cleaning(m, out);
  }
  // The report has to open before it can carry a failure. The failure waits here until
  // on_output_emitted sees run_started acknowledged and passes it to fail_run.
  m.deferred_failure = std::move(failed);
  return emit_run_started(m, out);
}

Result require_phase(const RunMachine& m, RunPhase phase) {
  if (m.phase != phase) {
    return invalid_event(m);
  }
  return {};
}

// The record's worker is optional, and an empty one compares unequal to any number, so an effect
// registered without a worker is refused here too.
Result require_worker(const PendingEffect& record, std::uint32_t worker) {
  if (record.worker != worker) {
    return fail(MachineError::UnknownWorker{worker});
  }
  return {};
}

// Reserves the copy allowance, then opens the run. Without a session run_started goes out at once;
// with one it waits until the session has been loaded or started, because that step may replace
// the run id.
Result on_preflight_completed(RunMachine& m, Effects& out, const PreflightCompleted& e) {
  ZORBEK_TRY(require_phase(m, RunPhase::Preflight));
  m.run_fingerprint = e.fingerprint;
  auto reservation = reserve_workspace_preflight(
      m.budget, PreflightReport{e.id.value, e.per_worker_allowance, e.total_allowance, e.worker_count});
  if (!reservation && reservation.error().kind == PreflightError::Kind::Budget &&
      reservation.error().budget.kind == ReserveError::Kind::Exhausted) {
    // A project larger than the copy allowance is the run's own failure,
    // reported like any other: the report is whole, nothing is reserved.
    const ReserveError& refused = reservation.error().budget;
    // The completion's own pending record is already gone, so a stand-alone one is passed. Its
    // kind keeps it out of the branches for SessionFinished and CandidateLoaded, and since
    // run_started is not out yet, the failure is deferred until it is.
    return handle_failure(m, out,
                          EffectFailed{e.id, RunError{RunError::CopyLimit{refused.requested, refused.remaining}}},
                          PendingEffect{std::nullopt, std::nullopt, RunEventKind::PreflightCompleted});
  }
  // Any other refusal means the preflight figures or the bookkeeping do not fit together, which is
  // an error of the machine rather than a result of the run.
  if (!reservation) {
    return fail(MachineError::BudgetRejected{preflight_error_message(reservation.error())});
  }
  m.preflight_reservation = *reservation;
  if (!m.config.session) {
    return emit_run_started(m, out);
  }
  if (!m.run_fingerprint) {
    return fail(MachineError::SessionRequiresFingerprint{});
  }
  // A resumed run first looks for a stored session; on_session_loaded then either adopts it or
  // falls back to start_session.
  if (m.config.resume) {
    ZORBEK_TRY_ASSIGN(const EffectId id, issue_id(m));
    out.emplace_back(LoadSession{id, m.config.limits.max_mutants, *m.run_fingerprint});
    return {};
  }
  return start_session(m, out);
}

// When an earlier run is found, both ids take its value before run_started is emitted. Otherwise
// the reason for starting fresh is kept, with no_compatible_run standing in when none was given,
// and the id comes with SessionStarted.
Result on_session_loaded(RunMachine& m, Effects& out, const SessionLoaded& e) {
  ZORBEK_TRY(require_phase(m, RunPhase::Preflight));
  if (e.resumed_run_id) {
    m.resume_outcome = ResumeOutcome{ResumeOutcome::Kind::Resumed};
    m.run_id = *e.resumed_run_id;
    m.session_run_id = *e.resumed_run_id;
    return emit_run_started(m, out);
  }
  m.resume_outcome = ResumeOutcome{ResumeOutcome::Kind::Fresh, e.fresh_reason.value_or(FreshReason::no_compatible_run)};
  return start_session(m, out);
}

// Copies may finish in any order. The phase moves on when the number of distinct workers equals
// jobs: with jobs at 4, three answers return no effects and the fourth starts the verification. A
// set is used so that a repeated worker number is not counted twice.
Result on_worker_created(RunMachine& m, Effects& out, const WorkerCreated& e, const PendingEffect& record) {
  ZORBEK_TRY(require_phase(m, RunPhase::Copy));
  ZORBEK_TRY(require_worker(record, e.worker));
  m.created_workers.insert(e.worker);
  m.workers.try_emplace(e.worker);
  if (m.created_workers.size() == m.config.limits.jobs) {
    m.phase = RunPhase::MaterializationVerification;
    return verify_originals_materialized(m, out);
  }
  return {};
}

// The same event closes two checks: the one after copying, which opens the baseline, and the final
// one, which opens the cleaning. The phase tells them apart, and the first also requires the
// matching mode.
Result on_originals_verified(RunMachine& m, Effects& out, const OriginalsVerified& e) {
  if (m.phase == RunPhase::MaterializationVerification && e.mode == k_verify_after_copy) {
    m.phase = RunPhase::Baseline;
    return start_baseline(m, out);
  }
  if (m.phase == RunPhase::Finalize) {
    return begin_cleaning(m, out);
  }
  return invalid_event(m);
}

Result on_baseline_finished(RunMachine& m, Effects& out, const BaselineFinished& e, const PendingEffect& record) {
  ZORBEK_TRY(require_phase(m, RunPhase::Baseline));
  const ProcessOutcome& outcome = e.outcome;
  if (outcome.worker != record.worker) {
    return fail(MachineError::ProcessWorkerMismatch{record.worker, outcome.worker});
  }
  // Kept for project_budget, which later weighs the baseline's length against the time left.
  m.baseline_elapsed = outcome.elapsed;
  // Reported before the outcome is judged, so a failing baseline also appears in the report.
  ZORBEK_TRY(emit_report(m, out,
                         report::BaselineFinished{{},
                                                  outcome.termination,
                                                  duration_millis_saturating(outcome.elapsed),
                                                  outcome.resource_mode,
                                                  outcome.output}));
  // Only a normal exit with code 0 counts as passing. Anything else skips the mutants but still
  // verifies the originals, and run_exit_code gives 3 unless an interruption or a failure outranks
  // it.
  if (!(outcome.termination == ProcessTermination::exit(0))) {
    m.baseline_failed = true;
    return finalize_and_verify(m, out);
  }
  // The baseline ran in this worker's copy and may have changed anything
  // there: the copy is reset before it takes its first mutant, so every
  // mutant starts from the snapshot.
  if (!record.worker) {
    // The comparison above also holds when both sides are empty, so the worker must be checked
    // before it is dereferenced below.
    return invalid_event(m);
  }
  ZORBEK_TRY_ASSIGN(WorkerEntry* const w, find_worker(m, *record.worker));
  ZORBEK_TRY_ASSIGN(const EffectId id, issue_id(m));
  w->state = WorkerState::Resetting;
  out.emplace_back(ResetWorker{id, *record.worker});
  return {};
}

// The baseline's worker is back to the snapshot: the mutants' road opens.
Result on_baseline_worker_reset(RunMachine& m, Effects& out, const WorkerReset& e) {
  ZORBEK_TRY_ASSIGN(WorkerEntry* const w, find_worker(m, e.worker));
  w->state = WorkerState::Idle;
  // The time projection is made only for a verification whose mode is not candidate_ids; other
  // runs go straight to the analysis.
  if (m.verification_selection && m.verification_selection->mode != VerificationSelectionMode::candidate_ids) {
    m.phase = RunPhase::BudgetCheck;
    ZORBEK_TRY_ASSIGN(const EffectId id, issue_id(m));
    out.emplace_back(ObserveRemainingBudget{id});
    return {};
  }
  m.phase = RunPhase::Analyze;
  return next_analysis(m, out);
}

// Compares the projected need with the time left, as advice only. With 900 s projected and 600 s
// remaining a warning is emitted and the phase stays BudgetCheck until its acknowledgement reaches
// on_output_purpose; at exactly 600 s the analysis starts directly.
Result on_remaining_budget(RunMachine& m, Effects& out, const RemainingBudgetObserved& e) {
  ZORBEK_TRY(require_phase(m, RunPhase::BudgetCheck));
  if (!m.verification_selection) {
    return invalid_event(m);
  }
  const RunLimits& limits = m.config.limits;
  const BudgetProjection p = project_budget(m.verification_selection->selected, limits.jobs, limits.total_timeout,
                                            m.baseline_elapsed, limits.mutant_timeout, e.remaining);
  if (p.projected_capacity > p.remaining) {
    std::string message = fmt::format(
        "verify budget projection: selected={}, jobs={}, planned_total_timeout={}s, baseline={}s, "
        "effective_mutant_timeout={}s, remaining={}s, projected_capacity={}s. This is not a guaranteed failure; "
        "create a new plan with increased --jobs and/or --total-timeout.",
        p.selected, p.jobs, p.planned_total_timeout.secs, p.baseline.secs, p.effective_mutant_timeout.secs,
        p.remaining.secs, p.projected_capacity.secs);
    return emit_diagnostic(m, out, "warning", "budget.projected_shortfall", std::move(message),
                           OutputPurposeEntry{OutputPurpose::BudgetWarningEmitted});
  }
  m.phase = RunPhase::Analyze;
  return next_analysis(m, out);
}

// Warnings go out before the result is used. The result waits in deferred_analysis, stripped of
// its warnings so they are not handled twice, and the run counts as incomplete, which gives exit
// code 4 when nothing worse happened.
Result on_analysis_finished(RunMachine& m, Effects& out, AnalysisFinished e) {
  ZORBEK_TRY(require_phase(m, RunPhase::Analyze));
  if (e.result.warnings.empty()) {
    return apply_analysis_result(m, out, std::move(e.result));
  }
  m.incomplete = true;
  m.analysis_warnings.assign(std::make_move_iterator(e.result.warnings.begin()),
                             std::make_move_iterator(e.result.warnings.end()));
  e.result.warnings.clear();
  m.deferred_analysis = std::move(e.result);
  return emit_next_warning(m, out);
}

// Returns the reservations to the budget and only then marks the execution root clean and emits
// run_finished. The whole list is checked before release is called, so a bad id in the middle does
// not leave part of it released.
Result on_cleanup_finished(RunMachine& m, Effects& out, const CleanupFinished& e) {
  ZORBEK_TRY(require_phase(m, RunPhase::Cleaning));
  // Name the first identity the budget would refuse, so the message says which.
  for (const ReservationId id : e.released) {
    if (m.budget.released.contains(id)) {
      return fail(
          MachineError::BudgetRejected{fmt::format("reservation {} was already released", reservation_id_debug(id))});
    }
    if (!m.budget.active.contains(id)) {
      return fail(MachineError::BudgetRejected{fmt::format("reservation {} is unknown", reservation_id_debug(id))});
    }
  }
  // The loop looks at ids one by one and would let a list naming the same id twice through, so the
  // answer of release is still checked.
  if (m.budget.release(e.released) != ReleaseResult::Released) {
    return fail(MachineError::BudgetRejected{
        fmt::format("reservation {} was already released", reservation_list_debug(e.released))});
  }
  m.preflight_reservation.reset();
  // From now on an acknowledged failure report leads to run_finished instead of a second cleaning.
  m.execution_cleaned = true;
  m.cleanup_reports.push_back(root_cleanup_outcome(DiskRoot::Execution, DiskCleanupStatus::clean));
  return emit_run_finished(m, out);
}

// Matches the acknowledged output against those the machine is waiting on and takes the step that
// depended on it. An id that matches none was plain reporting and needs no follow-up.
Result on_output_emitted(RunMachine& m, Effects& out, const OutputEmitted& e) {
  if (m.run_started_output == e.id) {
    m.run_started_output.reset();
    m.run_started_delivered = true;
    // A deferred failure comes before stop_before_start: when both are set, the run ends through
    // fail_run and the stop flag is not consulted.
    if (m.deferred_failure) {
      EffectFailed failed = std::move(*m.deferred_failure);
      m.deferred_failure.reset();
      return fail_run(m, out, failed.failure);
    }
    if (m.stop_before_start) {
      m.stop_before_start = false;
      m.phase = RunPhase::Finalize;
      // With a reservation the originals are checked once more before cleaning; without one the
      // run never reached the copying and can clean at once.
      return m.preflight_reservation ? verify_originals_final(m, out) : begin_cleaning(m, out);
    }
    return create_workers(m, out);
  }
  if (auto found = m.output_purposes.find(e.id); found != m.output_purposes.end()) {
    // Copied out because erasing the entry would invalidate a reference to it, and erased before
    // the call so the same purpose cannot be taken twice.
    const OutputPurposeEntry entry = found->second;
    m.output_purposes.erase(found);
    return on_output_purpose(m, out, entry);
  }
  // The session is closed only after run_finished has been acknowledged, so a stored run is not
  // marked finished ahead of its report.
  if (m.run_finished_output == e.id) {
    m.run_finished_output.reset();
    return finish_session(m, out);
  }
  if (m.failure_output == e.id) {
    m.failure_output.reset();
    return m.execution_cleaned ? emit_run_finished(m, out) : begin_cleaning(m, out);
  }
  return {};
}

// Dispatches an admitted completion. The event is held by value and visited by mutable reference
// so handlers can move its payload out; phase and worker are checked before a handler touches
// mutant state.
Result handle_completion(RunMachine& m, Effects& out, RunEvent event, const PendingEffect& record) {
  return std::visit(util::Overloaded{
                        [&](TargetsResolved& e) -> Result {
                          ZORBEK_TRY(require_phase(m, RunPhase::Preflight));
                          m.targets.assign(std::make_move_iterator(e.targets.begin()),
                                           std::make_move_iterator(e.targets.end()));
                          return request_preflight(m, out);
                        },
                        [&](PreflightCompleted& e) { return on_preflight_completed(m, out, e); },
                        [&](WorkerCreated& e) { return on_worker_created(m, out, e, record); },
                        [&](BaselineFinished& e) { return on_baseline_finished(m, out, e, record); },
                        [&](RemainingBudgetObserved& e) { return on_remaining_budget(m, out, e); },
                        [&](AnalysisFinished& e) { return on_analysis_finished(m, out, std::move(e)); },
                        [&](CandidateLoaded& e) -> Result {
                          ZORBEK_TRY(require_phase(m, RunPhase::Mutants));
                          ZORBEK_TRY(require_worker(record, e.worker));
                          return on_candidate_loaded(m, out, std::move(e));
                        },
                        [&](MutationApplied& e) -> Result {
                          ZORBEK_TRY(require_phase(m, RunPhase::Mutants));
                          ZORBEK_TRY(require_worker(record, e.worker));
                          return on_mutation_applied(m, out, e);
                        },
                        [&](MutantFinished& e) -> Result {
                          ZORBEK_TRY(require_phase(m, RunPhase::Mutants));
                          if (e.outcome.worker != record.worker) {
                            return fail(MachineError::ProcessWorkerMismatch{record.worker, e.outcome.worker});
                          }
                          if (!e.outcome.worker) {
                            return invalid_event(m);
                          }
                          return on_mutant_finished(m, out, std::move(e));
                        },
                        [&](WorkerReset& e) -> Result {
                          // A reset means two things: in the Baseline phase it opens the way to
                          // the mutants, and in the Mutants phase it frees a worker between
                          // mutants.
                          if (m.phase == RunPhase::Baseline) {
                            ZORBEK_TRY(require_worker(record, e.worker));
                            return on_baseline_worker_reset(m, out, e);
                          }
                          ZORBEK_TRY(require_phase(m, RunPhase::Mutants));
                          ZORBEK_TRY(require_worker(record, e.worker));
                          return on_worker_reset(m, out, e);
                        },
                        [&](OriginalsVerified& e) { return on_originals_verified(m, out, e); },
                        [&](SessionLoaded& e) { return on_session_loaded(m, out, e); },
                        [&](StoredResultLoaded& e) -> Result {
                          ZORBEK_TRY(require_phase(m, RunPhase::Mutants));
                          ZORBEK_TRY(require_worker(record, e.worker));
                          return on_stored_result_loaded(m, out, std::move(e));
                        },
                        [&](SessionStarted& e) -> Result {
                          ZORBEK_TRY(require_phase(m, RunPhase::Preflight));
                          // Copied first and moved second; the other way round, run_id would be
                          // taken from a moved-from string.
                          m.run_id = e.run_id;
                          m.session_run_id = std::move(e.run_id);
                          return emit_run_started(m, out);
                        },
                        [&](ResultPersisted& e) -> Result {
                          ZORBEK_TRY(require_phase(m, RunPhase::Mutants));
                          ZORBEK_TRY(require_worker(record, e.worker));
                          return on_result_persisted(m, out, e);
                        },
                        [&](SessionFinished&) -> Result {
                          ZORBEK_TRY(require_phase(m, RunPhase::Finalize));
                          m.phase = RunPhase::Finished;
                          return {};
                        },
                        [&](OutputEmitted& e) { return on_output_emitted(m, out, e); },
                        [&](CleanupFinished& e) { return on_cleanup_finished(m, out, e); },
                        [&](EffectFailed& e) {
                          // Runs before handle_failure because that call moves the event away, and
                          // because the stop's findings must be complete before the run's ending
                          // is decided.
                          note_failure_after_disk_stop(m, e);
                          return handle_failure(m, out, std::move(e), record);
                        },
                        [&](auto&) -> Result { return invalid_event(m); },
                    },
                    event);
}

// The worker found here is stored in the pending record and later compared with the one in the
// answer. An effect type with a worker that is not listed falls to the last case, and its
// completion would then be refused by require_worker.
std::optional<std::uint32_t> effect_worker(const RunEffect& effect) {
  return std::visit(util::Overloaded{
                        [](const CreateWorker& e) -> std::optional<std::uint32_t> { return e.worker; },
                        [](const LoadCandidate& e) -> std::optional<std::uint32_t> { return e.worker; },
                        [](const ApplyMutation& e) -> std::optional<std::uint32_t> { return e.worker; },
                        [](const ResetWorker& e) -> std::optional<std::uint32_t> { return e.worker; },
                        [](const LoadStoredResult& e) -> std::optional<std::uint32_t> { return e.worker; },
                        [](const PersistResult& e) -> std::optional<std::uint32_t> { return e.worker; },
                        [](const RunBaseline& e) { return e.request.worker; },
                        [](const RunMutant& e) { return e.request.worker; },
                        [](const auto&) -> std::optional<std::uint32_t> { return std::nullopt; },
                    },
                    effect);
}

// Makes the step's effects awaitable. Ids already pending or completed are refused, since their
// answers could not be told apart.
Result register_effects(RunMachine& m, const Effects& effects) {
  for (const RunEffect& effect : effects) {
    const EffectId id = run_effect_id(effect);
    if (m.pending.contains(id) || id.value <= m.completed_through || m.completed_above.contains(id)) {
      return fail(MachineError::DuplicateCompletion{id});
    }
    PendingEffect record;
    record.kind = run_effect_kind(effect);
    record.worker = effect_worker(effect);
    if (const auto* cleanup = std::get_if<Cleanup>(&effect)) {
      // Remembers which reservations the cleanup was told to release, so admit_completion can hold
      // CleanupFinished to exactly that list.
      record.expected_release = cleanup->release;
    }
    m.pending.emplace(id, std::move(record));
  }
  return {};
}

}  // namespace

RunMachine new_run_machine(RunConfig config, std::string run_id, ResourceControl resource_control) {
  return base_machine(std::move(config), std::move(run_id), std::move(resource_control));
}

RunMachine new_run_machine(RunConfig config, std::string run_id, ResourceControl resource_control,
                           std::set<std::string, std::less<>> candidate_filter) {
  RunMachine m = base_machine(std::move(config), std::move(run_id), std::move(resource_control));
  m.candidate_filter = std::move(candidate_filter);
  return m;
}

RunMachine new_run_machine(RunConfig config, std::string run_id, ResourceControl resource_control,
                           std::vector<std::string> selected_ids) {
  RunMachine m = base_machine(std::move(config), std::move(run_id), std::move(resource_control));
  // The ids are copied into the filter before the vector is moved into selected_order. The filter
  // answers membership, while the vector keeps the caller's order, which a sorted set would lose.
  m.candidate_filter.emplace(selected_ids.begin(), selected_ids.end());
  m.selected_order.emplace();
  m.selected_order->ids = std::move(selected_ids);
  return m;
}

RunMachine run_machine_replace_list(RunMachine machine, VerificationSelection selection) {
  machine.verification_selection = std::move(selection);
  return machine;
}

// Applies one event and returns the effects to carry out. On an error `m` keeps whatever was
// changed up to that point, including an admitted completion, so a caller that needs the earlier
// state must work on a copy.
std::expected<std::vector<RunEffect>, MachineError> apply_event_in_place(RunMachine& m, RunEvent event) {
  Effects out;
  if (std::holds_alternative<Start>(event)) {
    ZORBEK_TRY(require_phase(m, RunPhase::Validate));
    m.phase = RunPhase::Preflight;
    ZORBEK_TRY_ASSIGN(const EffectId id, issue_id(m));
    out.emplace_back(ResolveTargets{id, m.config.selection});
  } else if (is_stop_event(event)) {
    if (stop_ignored(m)) {
      return out;
    }
    ZORBEK_TRY(handle_stop(m, out, event));
  } else {
    // Start and the stops are handled above, so what remains must carry a completion id; the
    // dereference depends on that. The id is read before the event is moved.
    const EffectId id = *run_event_completion_id(event);
    ZORBEK_TRY_ASSIGN(const PendingEffect record, admit_completion(m, event, id));
    ZORBEK_TRY(handle_completion(m, out, std::move(event), record));
  }
  // Comes last, so effects become pending only when the handler succeeded and are known before the
  // caller can answer them.
  ZORBEK_TRY(register_effects(m, out));
  return out;
}

// Works on its own machine, so a caller that passed a copy still has the earlier state when the
// event is refused.
std::expected<MachineStep, MachineError> apply_event(RunMachine machine, RunEvent event) {
  ZORBEK_TRY_ASSIGN(std::vector<RunEffect> effects, apply_event_in_place(machine, std::move(event)));
  return MachineStep{std::move(machine), std::move(effects)};
}

// Names the phase and at most four of the effects still awaited. With six pending, four are listed
// and the text ends in "and 2 more"; with none, only the phase is given.
std::string run_stall_text(const RunMachine& m) {
  std::string text = fmt::format("run stalled in {}", run_phase_name(m.phase));
  constexpr std::size_t k_named = 4;
  std::size_t named = 0;
  for (const auto& [id, pending] : m.pending) {
    if (named == k_named) {
      text += fmt::format(" and {} more", m.pending.size() - k_named);
      break;
    }
    text += named == 0 ? ", waiting for " : ", ";
    text += fmt::format("{} of {}", run_event_kind_name(pending.kind), effect_id_debug(id));
    ++named;
  }
  return text;
}

// The first matching rule wins, from the gravest down. Three survivors and one timeout give 4, not
// 1, because the result is not whole; a disk stop sets both run_failed and incomplete and gives 2,
// while an expired total timeout alone gives 4.
std::uint32_t run_exit_code(const RunMachine& m) {
  const MutationSummary& s = m.summary;
  if (m.interrupted) {
    return 130;
  }
  if (s.error > 0 || m.run_failed) {
    return 2;
  }
  if (m.baseline_failed) {
    return 3;
  }
  if (s.timeout > 0 || s.out_of_memory > 0 || s.process_limit > 0 || s.not_run > 0 || m.incomplete) {
    return 4;
  }
  return s.survived > 0 ? 1 : 0;
}

bool run_complete(const RunMachine& m) {
  const std::uint32_t code = run_exit_code(m);
  // Surviving mutants are a valid result, so 1 counts as complete along with 0; the other codes
  // mean the run was interrupted, failed or left something undone.
  return code == 0 || code == 1;
}

}  // namespace zorbek::core
