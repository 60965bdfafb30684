#pragma once
// `RunMachine`: the pure core of a run. The run loop feeds it one `RunEvent`
// at a time through `apply_event` and executes the effects it returns; the
// machine never reads a clock, performs I/O or holds anything bound to an
// executor. It decides from completions alone how the run moves through its
// phases, which report events are written in which order, how mutants are
// spread over the workers and how the run stops and ends.
//
// Contract with the run loop:
// - every returned effect is answered exactly once, by its completion kind
//   or by `EffectFailed`, unless a later stop retires it; completions of
//   retired effects are never fed (the machine refuses them);
// - a retired `EmitReport` is neither written nor answered;
// - no stop event and no `EffectFailed` is fed while an `EmitReport` is
//   being written: the loop waits for that write to be acknowledged first.
//   A stop re-issues the report events that were awaiting delivery (a
//   worker's mutant_started or mutant_finished), so a stop admitted during a
//   write could put the same event into the report twice;
// - after a `MachineError` the machine is gone; the loop ends the run with
//   the error's message.
//
// Owned by one task; no locks.

#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/budget.hpp"
#include "core/run_effects.hpp"

namespace zorbek::core {

// What a worker is waiting for.
enum class WorkerState : std::uint8_t {
  Idle,
  LoadingCandidate,
  LookingUpStoredResult,
  ApplyingMutation,
  ReportingStart,
  Running,
  PersistingResult,
  ReportingFinish,
  Resetting,
  ReportingStoredStart,
  ReportingStoredFinish,
};

struct WorkerEntry {
  WorkerState state = WorkerState::Idle;
  std::optional<MutationCandidate> candidate;
  std::optional<MutantResult> result;
  MutationStatus stored_status = MutationStatus::NotRun;  // ReportingStored* only
  bool operator==(const WorkerEntry&) const = default;
};

// One outstanding effect.
struct PendingEffect {
  std::optional<std::vector<ReservationId>> expected_release;  // Cleanup only
  std::optional<std::uint32_t> worker;
  RunEventKind kind = RunEventKind::TargetsResolved;
  bool operator==(const PendingEffect&) const = default;
};

// What follows once a report event was written.
enum class OutputPurpose : std::uint8_t {
  BudgetWarningEmitted,
  AnalysisWarningEmitted,
  MutantStartEmitted,
  StoredStartEmitted,
  MutantFinishEmitted,
  StoredFinishEmitted,
};

struct OutputPurposeEntry {
  OutputPurpose purpose = OutputPurpose::BudgetWarningEmitted;
  MutationStatus status = MutationStatus::NotRun;
  std::uint32_t worker = 0;
  bool operator==(const OutputPurposeEntry&) const = default;
};

// A mutant that a stop caught in flight, still to be reported.
struct StoppedMutant {
  enum class Kind : std::uint8_t { StartAndFinishNotRun, FinishNotRun, FinishResult, StoredStart, StoredFinish };
  Kind kind = Kind::StartAndFinishNotRun;
  MutationCandidate candidate;
  std::optional<MutantResult> result;  // FinishResult only
  MutationStatus status = MutationStatus::NotRun;
  bool operator==(const StoppedMutant&) const = default;
};

// Selected candidates that must run in their selection order: collected
// from the spool first, then run from the ready queue.
struct SelectedOrder {
  std::vector<std::string> ids;
  std::map<std::string, MutationCandidate, std::less<>> collected_map;
  std::deque<MutationCandidate> ready;
  bool collected = false;
  bool operator==(const SelectedOrder&) const = default;
};

struct RunMachine {
  // configuration
  RunConfig config;
  ResourceControl resource_control;
  std::optional<std::set<std::string, std::less<>>> candidate_filter;
  std::optional<VerificationSelection> verification_selection;
  ResourceBudget budget;

  RunPhase phase = RunPhase::Validate;
  std::string run_id;
  std::uint64_t next_effect_id = 1;
  std::map<EffectId, PendingEffect> pending;
  std::uint64_t completed_through = 0;
  std::set<EffectId> completed_above;
  std::set<EffectId> retired;
  std::uint64_t report_sequence = 0;
  std::optional<EffectId> run_started_output;
  std::optional<EffectId> failure_output;
  std::optional<EffectId> run_finished_output;
  std::map<EffectId, OutputPurposeEntry> output_purposes;
  std::deque<AnalysisTarget> targets;
  std::optional<RunFingerprint> run_fingerprint;
  std::optional<PreflightReservation> preflight_reservation;
  std::optional<std::string> session_run_id;
  std::optional<ResumeOutcome> resume_outcome;
  Duration baseline_elapsed;
  std::deque<AnalysisWarning> analysis_warnings;
  std::optional<AnalysisResult> deferred_analysis;
  std::optional<EffectFailed> deferred_failure;
  std::map<std::uint32_t, WorkerEntry> workers;
  std::set<std::uint32_t> created_workers;
  std::uint64_t loaded_mutants = 0;
  std::set<std::string, std::less<>> scheduled_mutant_ids;
  std::optional<CandidateSpoolRef> candidate_spool;
  std::optional<SelectedOrder> selected_order;
  std::deque<StoppedMutant> stopped_mutants;
  CandidateSpoolCursor spool_cursor;
  MutationSummary summary;
  std::optional<DiskStopReport> disk_stop;
  std::vector<RootCleanupOutcome> cleanup_reports;

  // run flags; none is cleared except `stop_before_start`
  bool mutant_source_closed = false;
  bool stopping = false;
  bool baseline_failed = false;
  bool run_failed = false;
  bool incomplete = false;
  bool interrupted = false;
  bool run_started_delivered = false;
  bool report_unusable = false;
  bool stop_before_start = false;
  bool execution_cleaned = false;
  bool session_finish_requested = false;
};

// The plain form: the run discovers and runs its own candidates.
RunMachine new_run_machine(RunConfig config, std::string run_id, ResourceControl resource_control);
// Chosen candidates, run in spool order.
RunMachine new_run_machine(RunConfig config, std::string run_id, ResourceControl resource_control,
                           std::set<std::string, std::less<>> candidate_filter);
// Chosen candidates, run in the order of `selected_ids`.
RunMachine new_run_machine(RunConfig config, std::string run_id, ResourceControl resource_control,
                           std::vector<std::string> selected_ids);

// Replaces the verification selection that run_started and run_finished echo.
RunMachine run_machine_replace_list(RunMachine machine, VerificationSelection selection);

struct MachineStep {
  RunMachine machine;
  std::vector<RunEffect> effects;  // in the order they are to be started
};

// One step. On error the machine is consumed and must not be used again.
[[nodiscard]] std::expected<MachineStep, MachineError> apply_event(RunMachine machine, RunEvent event);

// The same step on a machine held in place; on error `machine` is left in an
// unspecified state and must be dropped. Avoids moving the machine per event.
[[nodiscard]] std::expected<std::vector<RunEffect>, MachineError> apply_event_in_place(RunMachine& machine,
                                                                                       RunEvent event);

// 130 interrupted; 2 error mutants or run failed; 3 baseline failed; 4 timeout,
// out_of_memory, process_limit, not_run or incomplete; 1 survivors; else 0.
std::uint32_t run_exit_code(const RunMachine& machine);
// The failure of a run that has nothing in flight and nothing to do: its
// phase, and the completions the machine still waits for, if any ("run
// stalled in Mutants, waiting for CandidateLoaded of EffectId(7)").
std::string run_stall_text(const RunMachine& machine);

// The run is complete exactly when its exit code is 0 or 1.
bool run_complete(const RunMachine& machine);

}  // namespace zorbek::core
