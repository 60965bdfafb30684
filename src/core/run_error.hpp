#pragma once
// The vocabulary of the conversation between the run state machine and the
// run loop: effect identities, phases and completion kinds, the failure of an
// effect (`RunError`, carried by `EffectFailed`) and the error of a broken
// conversation (`MachineError`). Every code and message here ends up in
// reports or on standard error, so the texts are exact.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/budget.hpp"
#include "core/run_failure.hpp"

namespace zorbek::core {

// One effect's identity: issued from 1 upward by one counter per machine,
// never reused. Debug form "EffectId(7)".
struct EffectId {
  std::uint64_t value = 0;
  auto operator<=>(const EffectId&) const = default;
};

std::string effect_id_debug(EffectId id);
// "Some(3)" or "None".
std::string optional_worker_debug(const std::optional<std::uint32_t>& worker);

enum class RunPhase : std::uint8_t {
  Validate,
  Preflight,
  Copy,
  MaterializationVerification,
  Baseline,
  BudgetCheck,
  Analyze,
  Mutants,
  Finalize,
  Cleaning,
  Finished,
};

// The variant name, e.g. "MaterializationVerification".
std::string_view run_phase_name(RunPhase phase);

// The kind of completion that answers an effect; the effect with index i of
// `RunEffect` is answered by kind i.
enum class RunEventKind : std::uint8_t {
  TargetsResolved,
  PreflightCompleted,
  WorkerCreated,
  BaselineFinished,
  RemainingBudgetObserved,
  AnalysisFinished,
  CandidateLoaded,
  MutationApplied,
  MutantFinished,
  WorkerReset,
  OriginalsVerified,
  SessionLoaded,
  StoredResultLoaded,
  SessionStarted,
  ResultPersisted,
  SessionFinished,
  OutputEmitted,
  CleanupFinished,
};

inline constexpr std::size_t k_run_event_kind_count = 18;

std::string_view run_event_kind_name(RunEventKind kind);

// Why an effect failed. Paths are root-relative or absolute texts.
struct RunError {
  struct WorkspaceRestore {
    std::string path, message;
    bool operator==(const WorkspaceRestore&) const = default;
  };
  struct OriginalChanged {
    std::string path;
    bool operator==(const OriginalChanged&) const = default;
  };
  struct CopyLimit {
    std::uint64_t requested = 0, allowance = 0;
    bool operator==(const CopyLimit&) const = default;
  };
  struct WorkspacePreflightMismatch {
    EffectId expected, received;
    bool operator==(const WorkspacePreflightMismatch&) const = default;
  };
  struct WorkspaceWorkerOutOfRange {
    std::uint32_t worker = 0, requested_workers = 0;
    bool operator==(const WorkspaceWorkerOutOfRange&) const = default;
  };
  struct WorkspaceAllowanceMismatch {
    std::uint64_t expected = 0, received = 0;
    bool operator==(const WorkspaceAllowanceMismatch&) const = default;
  };
  struct InvalidWorkspaceGrant {
    ReservationId expected, received;
    bool operator==(const InvalidWorkspaceGrant&) const = default;
  };
  struct InvalidWorkspacePath {
    std::string path;
    bool operator==(const InvalidWorkspacePath&) const = default;
  };
  struct InvalidMutation {
    std::string code, path, message;
    bool operator==(const InvalidMutation&) const = default;
  };
  struct WorkerMissing {
    std::uint32_t worker = 0;
    bool operator==(const WorkerMissing&) const = default;
  };
  struct Io {
    std::string code, operation;
    std::optional<std::string> path;
    std::string message;
    bool operator==(const Io&) const = default;
  };
  struct ReportIo {
    std::string operation, message;
    bool operator==(const ReportIo&) const = default;
  };
  struct ReportSerialization {
    std::string message;
    bool operator==(const ReportSerialization&) const = default;
  };
  struct ReportState {
    std::string message;
    bool operator==(const ReportState&) const = default;
  };
  struct SessionDatabase {
    std::string code, operation, message;
    bool operator==(const SessionDatabase&) const = default;
  };
  // The copies' release did not finish: `deferred` when it is left for the
  // janitor (a proof or its budget was missing), else it failed.
  struct WorkspaceCleanup {
    bool deferred = false;
    std::string message;
    bool operator==(const WorkspaceCleanup&) const = default;
  };
  struct Other {
    std::string code, message;
    bool operator==(const Other&) const = default;
  };

  std::variant<WorkspaceRestore, OriginalChanged, CopyLimit, WorkspacePreflightMismatch, WorkspaceWorkerOutOfRange,
               WorkspaceAllowanceMismatch, InvalidWorkspaceGrant, InvalidWorkspacePath, InvalidMutation, WorkerMissing,
               Io, ReportIo, ReportSerialization, ReportState, SessionDatabase, WorkspaceCleanup, Other>
      value;
  bool operator==(const RunError&) const = default;
};

// The dotted code, e.g. "workspace.copy.limit"; the variable-code variants
// return their `code` field.
std::string run_error_code(const RunError& error);
std::string run_error_message(const RunError& error);
// "WorkspaceWorkerOutOfRange { worker: 3, requested_workers: 2 }".
std::string run_error_debug(const RunError& error);

// Debug form of a text field: quoted with backslash escapes, as the debug
// forms of the records show texts.
std::string debug_quoted(std::string_view text);
// A cleanup of the copies left for the janitor.
bool is_deferred_cleanup(const RunError& error);
// The report failures, after which no further report event is written.
bool is_report_failure(const RunError& error);

// The answer of the run loop for an effect that could not be carried out.
struct EffectFailed {
  EffectId id;
  RunError failure;
  bool operator==(const EffectFailed&) const = default;
};

EffectFailed effect_failed_other(EffectId id, std::string_view code, std::string_view message);
EffectFailed effect_failed_other_owned(EffectId id, std::string_view code, std::string message);

// A broken conversation between the loop and the machine; ends the run.
struct MachineError {
  struct UnknownCompletion {
    EffectId id;
    bool operator==(const UnknownCompletion&) const = default;
  };
  struct DuplicateCompletion {
    EffectId id;
    bool operator==(const DuplicateCompletion&) const = default;
  };
  struct CompletionNotPending {
    EffectId id;
    bool operator==(const CompletionNotPending&) const = default;
  };
  struct CompletionRetired {
    EffectId id;
    bool operator==(const CompletionRetired&) const = default;
  };
  struct CompletionKindMismatch {
    EffectId id;
    RunEventKind expected = RunEventKind::TargetsResolved;
    RunEventKind received = RunEventKind::TargetsResolved;
    bool operator==(const CompletionKindMismatch&) const = default;
  };
  struct CleanupReleaseMismatch {
    EffectId id;
    std::vector<ReservationId> expected, released;
    bool operator==(const CleanupReleaseMismatch&) const = default;
  };
  struct InvalidEvent {
    RunPhase phase = RunPhase::Validate;
    bool operator==(const InvalidEvent&) const = default;
  };
  struct EffectIdOverflow {
    bool operator==(const EffectIdOverflow&) const = default;
  };
  struct BudgetRejected {
    std::string message;
    bool operator==(const BudgetRejected&) const = default;
  };
  struct SessionRequiresFingerprint {
    bool operator==(const SessionRequiresFingerprint&) const = default;
  };
  struct SelectionRequiresSpool {
    bool operator==(const SelectionRequiresSpool&) const = default;
  };
  struct SelectedCandidateMissing {
    std::string id;
    bool operator==(const SelectedCandidateMissing&) const = default;
  };
  struct WorkerCountOverflow {
    bool operator==(const WorkerCountOverflow&) const = default;
  };
  struct ProcessCountOverflow {
    bool operator==(const ProcessCountOverflow&) const = default;
  };
  struct PreflightWorkerMismatch {
    std::uint32_t jobs = 0, reserved = 0;
    bool operator==(const PreflightWorkerMismatch&) const = default;
  };
  struct UnknownWorker {
    std::uint32_t worker = 0;
    bool operator==(const UnknownWorker&) const = default;
  };
  struct ProcessWorkerMismatch {
    std::optional<std::uint32_t> expected, received;
    bool operator==(const ProcessWorkerMismatch&) const = default;
  };
  struct SessionMismatch {
    std::string expected, received, field;
    std::uint32_t worker = 0;
    bool operator==(const SessionMismatch&) const = default;
  };

  std::variant<UnknownCompletion, DuplicateCompletion, CompletionNotPending, CompletionRetired, CompletionKindMismatch,
               CleanupReleaseMismatch, InvalidEvent, EffectIdOverflow, BudgetRejected, SessionRequiresFingerprint,
               SelectionRequiresSpool, SelectedCandidateMissing, WorkerCountOverflow, ProcessCountOverflow,
               PreflightWorkerMismatch, UnknownWorker, ProcessWorkerMismatch, SessionMismatch>
      value;
  bool operator==(const MachineError&) const = default;
};

std::string machine_error_display(const MachineError& error);

// "[ReservationId(1), ReservationId(2)]".
std::string reservation_list_debug(const std::vector<ReservationId>& ids);

}  // namespace zorbek::core
