#pragma once
// What the run state machine is fed (`RunEvent`) and what it asks of the
// outside world (`RunEffect`). Every effect carries a fresh `EffectId`; the
// run loop answers each with exactly one completion repeating that identity,
// or with `EffectFailed`. The effect with index i of `RunEffect` is answered
// by the event of `RunEventKind` i, which is the `RunEvent` with index i + 1.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/budget.hpp"
#include "core/candidate.hpp"
#include "core/duration.hpp"
#include "core/run_config.hpp"
#include "core/run_error.hpp"
#include "core/run_report.hpp"
#include "core/selection.hpp"
#include "core/status.hpp"

namespace zorbek::core {

using RunFingerprint = std::array<std::uint8_t, 32>;

// One resolved target as the machine queues it: a root-relative file, its
// line ranges (empty: every line) and symbols (empty: no restriction).
struct AnalysisTarget {
  std::string path;
  std::vector<LineRange> line_ranges;
  std::vector<std::string> symbols;
  bool operator==(const AnalysisTarget&) const = default;
};

struct AnalysisWarning {
  std::string code;
  std::string message;
  bool operator==(const AnalysisWarning&) const = default;
};

// Where the analysis spooled its candidates, and how many.
struct CandidateSpoolRef {
  std::string text;
  std::uint64_t candidates = 0;
  bool operator==(const CandidateSpoolRef&) const = default;
};

struct AnalysisResult {
  std::vector<AnalysisWarning> warnings;
  std::optional<CandidateSpoolRef> spool;
  bool truncated = false;
  bool operator==(const AnalysisResult&) const = default;
};

// Read position in the candidate spool; interpreted only by its reader. The
// machine hands back the cursor the last load returned, unchanged.
struct CandidateSpoolCursor {
  std::uint64_t offset = 0;    // byte offset of the next line start
  std::uint64_t sequence = 1;  // the sequence the record there must carry
  bool operator==(const CandidateSpoolCursor&) const = default;
};

// What the process executor reports for one test process.
struct ProcessOutcome {
  std::optional<OutputSpoolRef> output;
  std::optional<std::uint32_t> worker;
  ProcessTermination termination;
  Duration elapsed;
  EffectId id;
  bool output_close_timed_out = false;
  ResourceMode resource_mode = ResourceMode::hard;
  // The test's init saw nothing of its worker copy open once its processes
  // were gone: every write to the copy has been reported to its watchers.
  bool copy_released = false;
  bool operator==(const ProcessOutcome&) const = default;
};

struct StoredResult {
  std::string mutant_id;
  MutationStatus status = MutationStatus::Killed;
  bool operator==(const StoredResult&) const = default;
};

// The finished record of one mutant: what `PersistResult` stores and
// mutant_finished reports.
struct MutantResult {
  std::string run_id;
  std::string mutant_id;
  MutationCandidate candidate;
  std::vector<SessionDiagnostic> diagnostics;
  std::optional<OutputSpoolRef> output;
  ProcessTermination termination;
  Duration elapsed;
  ResourceMode resource_mode = ResourceMode::hard;
  MutationStatus status = MutationStatus::Killed;
  bool operator==(const MutantResult&) const = default;
};

// ---- events -------------------------------------------------------------

struct Start {
  bool operator==(const Start&) const = default;
};
struct TargetsResolved {
  EffectId id;
  std::vector<AnalysisTarget> targets;
  bool operator==(const TargetsResolved&) const = default;
};
struct PreflightCompleted {
  EffectId id;
  std::uint64_t per_worker_allowance = 0;
  std::uint64_t total_allowance = 0;
  std::uint32_t worker_count = 0;
  std::optional<RunFingerprint> fingerprint;
  bool operator==(const PreflightCompleted&) const = default;
};
struct WorkerCreated {
  EffectId id;
  std::uint32_t worker = 0;
  bool operator==(const WorkerCreated&) const = default;
};
struct BaselineFinished {
  ProcessOutcome outcome;
  bool operator==(const BaselineFinished&) const = default;
};
struct RemainingBudgetObserved {
  EffectId id;
  Duration remaining;
  bool operator==(const RemainingBudgetObserved&) const = default;
};
struct AnalysisFinished {
  EffectId id;
  AnalysisResult result;
  bool operator==(const AnalysisFinished&) const = default;
};
struct CandidateLoaded {
  EffectId id;
  std::optional<MutationCandidate> candidate;  // absent: the spool is exhausted
  CandidateSpoolCursor cursor;
  std::uint32_t worker = 0;
  bool operator==(const CandidateLoaded&) const = default;
};
struct MutationApplied {
  EffectId id;
  std::uint32_t worker = 0;
  bool operator==(const MutationApplied&) const = default;
};
struct MutantFinished {
  ProcessOutcome outcome;
  bool operator==(const MutantFinished&) const = default;
};
struct WorkerReset {
  EffectId id;
  std::uint32_t worker = 0;
  bool operator==(const WorkerReset&) const = default;
};
struct OriginalsVerified {
  EffectId id;
  std::uint8_t mode = 0;
  bool operator==(const OriginalsVerified&) const = default;
};
struct SessionLoaded {
  EffectId id;
  std::optional<std::string> resumed_run_id;
  std::optional<FreshReason> fresh_reason;
  bool operator==(const SessionLoaded&) const = default;
};
struct StoredResultLoaded {
  EffectId id;
  std::optional<StoredResult> stored;
  std::uint32_t worker = 0;
  bool operator==(const StoredResultLoaded&) const = default;
};
struct SessionStarted {
  EffectId id;
  std::string run_id;
  bool operator==(const SessionStarted&) const = default;
};
struct ResultPersisted {
  EffectId id;
  std::string run_id;
  std::string mutant_id;
  std::uint32_t worker = 0;
  bool operator==(const ResultPersisted&) const = default;
};
struct SessionFinished {
  EffectId id;
  bool operator==(const SessionFinished&) const = default;
};
struct OutputEmitted {
  EffectId id;
  bool operator==(const OutputEmitted&) const = default;
};
struct CleanupFinished {
  EffectId id;
  std::vector<ReservationId> released;
  bool operator==(const CleanupFinished&) const = default;
};
struct DiskStopped {
  DiskStopReport report;
  bool operator==(const DiskStopped&) const = default;
};
struct TotalTimeoutExpired {
  bool operator==(const TotalTimeoutExpired&) const = default;
};
struct Interrupted {
  bool operator==(const Interrupted&) const = default;
};

using RunEvent =
    std::variant<Start, TargetsResolved, PreflightCompleted, WorkerCreated, BaselineFinished, RemainingBudgetObserved,
                 AnalysisFinished, CandidateLoaded, MutationApplied, MutantFinished, WorkerReset, OriginalsVerified,
                 SessionLoaded, StoredResultLoaded, SessionStarted, ResultPersisted, SessionFinished, OutputEmitted,
                 CleanupFinished, EffectFailed, DiskStopped, TotalTimeoutExpired, Interrupted>;

// The completion identity of events 1 to 19; nullopt for Start and the stops.
std::optional<EffectId> run_event_completion_id(const RunEvent& event);

// ---- effects ------------------------------------------------------------

// Everything the process executor needs to start one test process.
struct ProcessRequest {
  std::vector<CommandArg> argv;
  std::string root;
  std::string run_id;
  std::optional<std::string> mutant;    // absent for the baseline
  std::optional<std::uint32_t> worker;  // the baseline asks for worker 0
  Duration timeout;
  std::uint64_t max_output = 0;
  std::uint64_t max_memory = 0;
  std::uint32_t max_processes = 0;
  bool operator==(const ProcessRequest&) const = default;
};

// The copy reservation made at preflight, checked by the workspace side.
struct WorkspaceGrant {
  EffectId preflight;
  ReservationId reservation;
  bool operator==(const WorkspaceGrant&) const = default;
};

struct ResolveTargets {
  EffectId id;
  Selection selection;
  bool operator==(const ResolveTargets&) const = default;
};
struct Preflight {
  EffectId id;
  bool operator==(const Preflight&) const = default;
};
struct CreateWorker {
  EffectId id;
  WorkspaceGrant grant;
  std::uint64_t total_allowance = 0;
  std::uint32_t worker = 0;
  bool operator==(const CreateWorker&) const = default;
};
struct RunBaseline {
  EffectId id;
  ProcessRequest request;
  bool operator==(const RunBaseline&) const = default;
};
struct ObserveRemainingBudget {
  EffectId id;
  bool operator==(const ObserveRemainingBudget&) const = default;
};
struct AnalyzeTarget {
  EffectId id;
  AnalysisTarget target;
  std::uint64_t max_candidates = 0;
  bool last = false;
  bool operator==(const AnalyzeTarget&) const = default;
};
struct LoadCandidate {
  EffectId id;
  CandidateSpoolRef spool;
  CandidateSpoolCursor cursor;
  std::uint32_t worker = 0;
  bool operator==(const LoadCandidate&) const = default;
};
struct ApplyMutation {
  EffectId id;
  MutationCandidate candidate;
  std::uint32_t worker = 0;
  bool operator==(const ApplyMutation&) const = default;
};
struct RunMutant {
  EffectId id;
  ProcessRequest request;
  bool operator==(const RunMutant&) const = default;
};
struct ResetWorker {
  EffectId id;
  std::uint32_t worker = 0;
  bool operator==(const ResetWorker&) const = default;
};

inline constexpr std::uint8_t k_verify_after_copy = 1;
inline constexpr std::uint8_t k_verify_final = 3;

struct VerifyOriginals {
  EffectId id;
  std::uint8_t mode = 0;
  bool operator==(const VerifyOriginals&) const = default;
};
struct LoadSession {
  EffectId id;
  std::uint64_t max_mutants = 0;
  RunFingerprint fingerprint{};
  bool operator==(const LoadSession&) const = default;
};
struct LoadStoredResult {
  EffectId id;
  std::string session_run_id;
  std::string mutant_id;
  std::uint32_t worker = 0;
  bool operator==(const LoadStoredResult&) const = default;
};
struct StartSession {
  EffectId id;
  std::string run_id;
  std::uint64_t max_mutants = 0;
  RunFingerprint fingerprint{};
  bool operator==(const StartSession&) const = default;
};
struct PersistResult {
  EffectId id;
  MutantResult result;
  std::uint32_t worker = 0;
  bool operator==(const PersistResult&) const = default;
};
struct FinishSession {
  EffectId id;
  std::string session_run_id;
  bool complete = false;
  bool operator==(const FinishSession&) const = default;
};
struct EmitReport {
  EffectId id;
  OutputEvent event;
  bool operator==(const EmitReport&) const = default;
};
struct Cleanup {
  EffectId id;
  std::vector<ReservationId> release;
  bool operator==(const Cleanup&) const = default;
};

using RunEffect =
    std::variant<ResolveTargets, Preflight, CreateWorker, RunBaseline, ObserveRemainingBudget, AnalyzeTarget,
                 LoadCandidate, ApplyMutation, RunMutant, ResetWorker, VerifyOriginals, LoadSession, LoadStoredResult,
                 StartSession, PersistResult, FinishSession, EmitReport, Cleanup>;

static_assert(std::variant_size_v<RunEffect> == k_run_event_kind_count);

EffectId run_effect_id(const RunEffect& effect);

// The completion kind that must answer `effect`.
inline RunEventKind run_effect_kind(const RunEffect& effect) { return static_cast<RunEventKind>(effect.index()); }

// One-line debug forms for test failures and logs, e.g.
// "RunMutant{id=EffectId(9), worker=Some(1), mutant=m1_ab…}".
std::string run_effect_debug(const RunEffect& effect);
std::string run_event_debug(const RunEvent& event);

}  // namespace zorbek::core
