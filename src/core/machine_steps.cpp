// Step routines of the run machine outside the mutant phase: preparation,
// verification, baseline, analysis, failure reports, cleanup, run_finished
// and the session's finish.

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "core/machine_internal.hpp"
#include "core/run_config_rules.hpp"
#include "util/expected.hpp"

namespace zorbek::core::machine_detail {

// IDs are handed out in rising order. The largest 64-bit value is never issued: reaching it is the
// overflow error, so the counter cannot wrap and repeat an ID.
std::expected<EffectId, MachineError> issue_id(RunMachine& m) {
  if (m.next_effect_id == std::numeric_limits<std::uint64_t>::max()) {
    return fail(MachineError::EffectIdOverflow{});
  }
  return EffectId{m.next_effect_id++};
}

// Counts up before use, so a counter at 0 gives the first header sequence 1. At the maximum it
// stays there instead of wrapping to 0.
report::Header next_header(RunMachine& m) {
  if (m.report_sequence != std::numeric_limits<std::uint64_t>::max()) {
    ++m.report_sequence;
  }
  return report::Header{report::k_schema_version, m.report_sequence, m.run_id};
}

// Every report goes through here to get its header, so callers leave that field empty. The ID is
// issued first; if that fails, no sequence number is used up and the report numbering keeps no
// gap.
std::expected<EffectId, MachineError> emit_report(RunMachine& m, Effects& out, OutputEvent event) {
  ZORBEK_TRY_ASSIGN(const EffectId id, issue_id(m));
  std::visit([&](auto& e) { e.header = next_header(m); }, event);
  out.emplace_back(EmitReport{id, std::move(event)});
  return id;
}

std::expected<std::uint32_t, MachineError> process_limit(const RunMachine& m) {
  // Rejects a limit that would be cut off by the narrowing cast: 4294967295 passes, 4294967296
  // fails.
  if (m.config.limits.max_processes > std::numeric_limits<std::uint32_t>::max()) {
    return fail(MachineError::ProcessCountOverflow{});
  }
  return static_cast<std::uint32_t>(m.config.limits.max_processes);
}

Result request_preflight(RunMachine& m, Effects& out) {
  ZORBEK_TRY_ASSIGN(const EffectId id, issue_id(m));
  out.emplace_back(Preflight{id});
  return {};
}

// Requests one workspace per job under the grant obtained by the preflight. Worker numbers start
// at 0, so three jobs create workers 0, 1 and 2.
Result create_workers(RunMachine& m, Effects& out) {
  if (m.config.limits.jobs > std::numeric_limits<std::uint32_t>::max()) {
    return fail(MachineError::WorkerCountOverflow{});
  }
  const auto jobs = static_cast<std::uint32_t>(m.config.limits.jobs);
  if (!m.preflight_reservation) {
    return invalid_event(m);
  }
  const PreflightReservation& reservation = *m.preflight_reservation;
  // The reserved space was worked out for a certain number of workers, so a different job count
  // must not use it.
  if (reservation.workers != jobs) {
    return fail(MachineError::PreflightWorkerMismatch{jobs, reservation.workers});
  }
  const WorkspaceGrant grant{EffectId{reservation.grant}, reservation.reservation};
  for (std::uint32_t worker = 0; worker < jobs; ++worker) {
    ZORBEK_TRY_ASSIGN(const EffectId id, issue_id(m));
    out.emplace_back(CreateWorker{id, grant, reservation.total_bytes, worker});
  }
  m.phase = RunPhase::Copy;
  return {};
}

// Uses the same effect as verify_originals_final; the tag tells the check after copying from the
// one at the end.
Result verify_originals_materialized(RunMachine& m, Effects& out) {
  ZORBEK_TRY_ASSIGN(const EffectId id, issue_id(m));
  out.emplace_back(VerifyOriginals{id, k_verify_after_copy});
  return {};
}

// Runs the same test command as the mutants but with no mutant ID, as worker 0 and with the
// baseline's own timeout.
Result start_baseline(RunMachine& m, Effects& out) {
  ZORBEK_TRY_ASSIGN(const std::uint32_t max_processes, process_limit(m));
  ZORBEK_TRY_ASSIGN(const EffectId id, issue_id(m));
  const RunLimits& limits = m.config.limits;
  out.emplace_back(
      RunBaseline{id, ProcessRequest{m.config.test_argv, m.config.root, m.run_id, std::nullopt, 0u,
                                     limits.baseline_timeout, limits.max_output, limits.max_memory, max_processes}});
  return {};
}

// Analyses one target per call and goes to the final verification when none is left. The ID is
// issued before the queue is touched, so a failure loses no target.
Result next_analysis(RunMachine& m, Effects& out) {
  if (m.targets.empty()) {
    return finalize_and_verify(m, out);
  }
  ZORBEK_TRY_ASSIGN(const EffectId id, issue_id(m));
  AnalysisTarget target = std::move(m.targets.front());
  m.targets.pop_front();
  // The target has already been popped, so the last field is true exactly for the final one:
  // targets a and b give false, then true.
  out.emplace_back(AnalyzeTarget{id, std::move(target), m.config.limits.max_candidates, m.targets.empty()});
  return {};
}

// Decides whether to analyse further, finish, or start the mutants. A result without a spool means
// going on to the next target; a spool without candidates ends the run early.
Result apply_analysis_result(RunMachine& m, Effects& out, AnalysisResult result) {
  if (result.truncated) {
    m.incomplete = true;
  }
  const bool has_candidates = result.spool && result.spool->candidates > 0;
  if (m.candidate_filter) {
    if (!result.spool) {
      // A selection can only be checked against a spool. If analysis was cut short or no targets
      // remain, none will come, so this is an error and not an empty run.
      if (result.truncated || m.targets.empty()) {
        return fail(MachineError::SelectionRequiresSpool{});
      }
      return next_analysis(m, out);
    }
    if (!has_candidates) {
      // An empty spool cannot supply the chosen mutants, so an ID still undiscovered fails the run
      // instead of letting it finish as if nothing had been asked for.
      ZORBEK_TRY(find_undiscovered_selection(m));
      m.candidate_spool = std::move(result.spool);
      return finalize_and_verify(m, out);
    }
  } else {
    // Without a filter, a truncated analysis runs no mutants at all. With one, a truncated spool
    // that holds candidates is still used.
    if (result.truncated) {
      return finalize_and_verify(m, out);
    }
    if (!result.spool) {
      return next_analysis(m, out);
    }
    if (!has_candidates) {
      m.candidate_spool = std::move(result.spool);
      return finalize_and_verify(m, out);
    }
  }
  m.phase = RunPhase::Mutants;
  // Must be set before scheduling, because load_candidate rejects a machine without a spool.
  m.candidate_spool = std::move(result.spool);
  return schedule_mutants(m, out);
}

// Sends one warning per call; its output purpose calls this again. Only after the last one is the
// deferred analysis result applied, so warnings come before any mutant report.
Result emit_next_warning(RunMachine& m, Effects& out) {
  if (!m.analysis_warnings.empty()) {
    AnalysisWarning warning = std::move(m.analysis_warnings.front());
    m.analysis_warnings.pop_front();
    return emit_diagnostic(m, out, "warning", std::move(warning.code), std::move(warning.message),
                           OutputPurposeEntry{OutputPurpose::AnalysisWarningEmitted});
  }
  if (!m.deferred_analysis) {
    return invalid_event(m);
  }
  AnalysisResult result = std::move(*m.deferred_analysis);
  m.deferred_analysis.reset();
  return apply_analysis_result(m, out, std::move(result));
}

// Gives up all effects in flight. Their IDs are remembered as retired, and the follow-ups tied to
// reports are dropped, so a late output finds no next step to start.
void retire_pending_effects(RunMachine& m) {
  for (const auto& [id, record] : m.pending) {
    m.retired.insert(id);
  }
  m.pending.clear();
  // Marks everything issued so far as completed: with next_effect_id = 8 the last ID was 7. The
  // test for 0 keeps the subtraction from wrapping.
  m.completed_through = m.next_effect_id == 0 ? 0 : m.next_effect_id - 1;
  m.completed_above.clear();
  m.output_purposes.clear();
  m.analysis_warnings.clear();
  m.deferred_analysis.reset();
}

Result emit_diagnostic(RunMachine& m, Effects& out, std::string level, std::string code, std::string message,
                       std::optional<OutputPurposeEntry> purpose) {
  ZORBEK_TRY_ASSIGN(const EffectId id,
                    emit_report(m, out, report::Diagnostic{{}, std::move(level), std::move(code), std::move(message)}));
  // Without a purpose the message is output and no follow-up step is recorded for it.
  if (purpose) {
    m.output_purposes.emplace(id, *purpose);
  }
  return {};
}

// Reports the error that ends the run. The report's ID is kept in failure_output instead of
// output_purposes, so on_output_purpose has no part in what follows.
Result fail_run(RunMachine& m, Effects& out, const RunError& failure) {
  m.phase = RunPhase::Finalize;
  ZORBEK_TRY_ASSIGN(
      const EffectId id,
      emit_report(m, out, report::Diagnostic{{}, "error", run_error_code(failure), run_error_message(failure)}));
  m.failure_output = id;
  return {};
}

Result emit_run_started(RunMachine& m, Effects& out) {
  ZORBEK_TRY_ASSIGN(const EffectId id,
                    emit_report(m, out,
                                report::RunStarted{
                                    {}, m.resume_outcome, m.config, {}, m.resource_control, m.verification_selection}));
  m.run_started_output = id;
  return {};
}

Result verify_originals_final(RunMachine& m, Effects& out) {
  ZORBEK_TRY_ASSIGN(const EffectId id, issue_id(m));
  out.emplace_back(VerifyOriginals{id, k_verify_final});
  return {};
}

// The common exit of the analysis and mutant phases, also taken when there was nothing to run.
Result finalize_and_verify(RunMachine& m, Effects& out) {
  m.phase = RunPhase::Finalize;
  return verify_originals_final(m, out);
}

// Cleanup is requested even when no reservation was made; the release list is then empty.
Result begin_cleaning(RunMachine& m, Effects& out) {
  m.phase = RunPhase::Cleaning;
  ZORBEK_TRY_ASSIGN(const EffectId id, issue_id(m));
  std::vector<ReservationId> release;
  if (m.preflight_reservation) {
    release.push_back(m.preflight_reservation->reservation);
  }
  out.emplace_back(Cleanup{id, std::move(release)});
  return {};
}

Result emit_run_finished(RunMachine& m, Effects& out) {
  m.phase = RunPhase::Finalize;
  // If reports can no longer be written, the run ends here without a run_finished event.
  if (m.report_unusable) {
    m.phase = RunPhase::Finished;
    return {};
  }
  report::RunSummary summary;
  summary.counts = m.summary;
  summary.exit_code = run_exit_code(m);
  // Exit codes 0 and 1 both count as a complete run; any other, such as 2, does not.
  summary.complete = summary.exit_code == 0 || summary.exit_code == 1;
  summary.disk.configured_max_owned_bytes = m.config.limits.max_workspace_size;
  summary.disk.configured_min_free_bytes = m.config.limits.min_free_space;
  summary.disk.stop = m.disk_stop;
  summary.disk.cleanup = m.cleanup_reports;
  summary.verification_selection = m.verification_selection;
  ZORBEK_TRY_ASSIGN(const EffectId id, emit_report(m, out, report::RunFinished{{}, std::move(summary)}));
  m.run_finished_output = id;
  return {};
}

// The session is tied to the run's fingerprint, which must have been computed before this call.
Result start_session(RunMachine& m, Effects& out) {
  if (!m.run_fingerprint) {
    return fail(MachineError::SessionRequiresFingerprint{});
  }
  ZORBEK_TRY_ASSIGN(const EffectId id, issue_id(m));
  out.emplace_back(StartSession{id, m.run_id, m.config.limits.max_mutants, *m.run_fingerprint});
  return {};
}

// Requests the finish at most once. Without a session, or on a second call, the run simply moves
// to Finished. The flag is set only after an ID was obtained, so a failure there does not pass for
// a request made.
Result finish_session(RunMachine& m, Effects& out) {
  if (!m.session_run_id || m.session_finish_requested) {
    m.phase = RunPhase::Finished;
    return {};
  }
  ZORBEK_TRY_ASSIGN(const EffectId id, issue_id(m));
  m.session_finish_requested = true;
  out.emplace_back(FinishSession{id, *m.session_run_id, run_complete(m)});
  return {};
}

// Compares as sets, on sorted copies, so order does not matter: {3, 1} equals {1, 3}. A repeated
// ID on either side makes the answer false even if both lists match, as with {1, 1} and {1, 1}.
// Two empty lists are equal.
bool same_reservations(const std::vector<ReservationId>& a, const std::vector<ReservationId>& b) {
  std::vector<ReservationId> left = a;
  std::vector<ReservationId> right = b;
  std::sort(left.begin(), left.end());
  std::sort(right.begin(), right.end());
  if (std::adjacent_find(left.begin(), left.end()) != left.end() ||
      std::adjacent_find(right.begin(), right.end()) != right.end()) {
    return false;
  }
  return left == right;
}

}  // namespace zorbek::core::machine_detail
