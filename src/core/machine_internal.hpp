#pragma once
// Step routines shared by the translation units of the run machine. Each
// routine changes the machine, appends the effects it issues to `out` and
// returns a `MachineError` when the conversation cannot go on. Not part of
// the public interface.

#include <expected>
#include <vector>

#include "core/machine.hpp"

namespace zorbek::core::machine_detail {

using Effects = std::vector<RunEffect>;
using Result = std::expected<void, MachineError>;

inline std::unexpected<MachineError> fail(auto error) { return std::unexpected(MachineError{std::move(error)}); }
inline std::unexpected<MachineError> invalid_event(const RunMachine& m) {
  return fail(MachineError::InvalidEvent{m.phase});
}

// Identity issue; the counter's last value is never handed out.
std::expected<EffectId, MachineError> issue_id(RunMachine& m);
report::Header next_header(RunMachine& m);
// Issues an EmitReport for `event` (header filled) and returns its identity.
std::expected<EffectId, MachineError> emit_report(RunMachine& m, Effects& out, OutputEvent event);

// Phase steps and run endings.
Result request_preflight(RunMachine& m, Effects& out);
Result create_workers(RunMachine& m, Effects& out);
Result verify_originals_materialized(RunMachine& m, Effects& out);
Result start_baseline(RunMachine& m, Effects& out);
Result next_analysis(RunMachine& m, Effects& out);
Result apply_analysis_result(RunMachine& m, Effects& out, AnalysisResult result);
Result emit_next_warning(RunMachine& m, Effects& out);
void retire_pending_effects(RunMachine& m);
Result fail_run(RunMachine& m, Effects& out, const RunError& failure);
Result emit_run_started(RunMachine& m, Effects& out);
Result verify_originals_final(RunMachine& m, Effects& out);
Result finalize_and_verify(RunMachine& m, Effects& out);  // phase Finalize + mode 3
Result begin_cleaning(RunMachine& m, Effects& out);
Result emit_run_finished(RunMachine& m, Effects& out);
Result start_session(RunMachine& m, Effects& out);
Result finish_session(RunMachine& m, Effects& out);
Result emit_diagnostic(RunMachine& m, Effects& out, std::string level, std::string code, std::string message,
                       std::optional<OutputPurposeEntry> purpose);
bool same_reservations(const std::vector<ReservationId>& a, const std::vector<ReservationId>& b);
std::expected<std::uint32_t, MachineError> process_limit(const RunMachine& m);

// Mutant phase.
Result schedule_mutants(RunMachine& m, Effects& out);
Result load_candidate(RunMachine& m, Effects& out, std::uint32_t worker);
Result stop_mutants(RunMachine& m, Effects& out);
Result drain_stopped_mutants(RunMachine& m, Effects& out);
Result find_undiscovered_selection(const RunMachine& m);
Result emit_stored_started(RunMachine& m, Effects& out, std::uint32_t worker, MutationStatus status);
Result emit_stored_finished(RunMachine& m, Effects& out, std::uint32_t worker, MutationStatus status);
Result emit_mutant_finished(RunMachine& m, Effects& out, std::uint32_t worker);
Result start_mutant_process(RunMachine& m, Effects& out, std::uint32_t worker);
void record_mutant_status(RunMachine& m, MutationStatus status);
std::expected<WorkerEntry*, MachineError> find_worker(RunMachine& m, std::uint32_t worker);

// Event handlers of the mutant phase and of report follow-ups.
Result on_candidate_loaded(RunMachine& m, Effects& out, CandidateLoaded event);
Result on_stored_result_loaded(RunMachine& m, Effects& out, StoredResultLoaded event);
Result on_mutation_applied(RunMachine& m, Effects& out, const MutationApplied& event);
Result on_mutant_finished(RunMachine& m, Effects& out, MutantFinished event);
Result on_result_persisted(RunMachine& m, Effects& out, const ResultPersisted& event);
Result on_worker_reset(RunMachine& m, Effects& out, const WorkerReset& event);
Result on_output_purpose(RunMachine& m, Effects& out, OutputPurposeEntry entry);

}  // namespace zorbek::core::machine_detail
