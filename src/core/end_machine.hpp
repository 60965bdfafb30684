#pragma once
// `RunEnd`: the one record of a run's end, from its first stop to its exit
// code, and `end_step`, the one machine that walks it. The run loop writes
// its stop into the record as it stops (the budget its first stop fixed,
// whether it is stopping, a disk stop taken, work left running); the
// machine's phases do the rest:
// - the loop's three walks, each begun by the loop while it runs: the
//   copies' release (a last disk sample, every retired test process ended,
//   the backend closed, the execution root's last measurement, the disk
//   monitor joined; what is missing leaves the execution root to the
//   janitor, a stop found on the way is the run's stop), the execution root
//   as the release comes back, and the delivery root after the final report
//   with whether the run is recorded completed;
// - the finalization once the loop has returned, carrying on from where
//   the loop left off: a root either side took in hand is never requested
//   again, a drain the loop settled is not settled twice, and the budget is
//   fixed once.
//
// Pure like the run machine: nothing here waits, reads a clock or touches a
// file; instants are values it is given, and what the disk lifecycle
// refuses comes back as an answer for the caller to name. Owned by one task
// at a time: the loop's, then the finalization's.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/disk.hpp"
#include "core/run_effects.hpp"
#include "core/run_failure.hpp"
#include "core/run_report.hpp"

namespace zorbek::core {

using EndInstant = std::chrono::steady_clock::time_point;

// Why a run stopped; the cause of its shutdown budget.
enum class StopCause : std::uint8_t { TotalTimeout, Cancellation, Failure };

// Fixed by a run's first stop (or by its finalization when none came) and
// never changed: every later wait ends by `deadline`.
struct ShutdownBudget {
  EndInstant deadline;
  StopCause cause = StopCause::Failure;
  bool operator==(const ShutdownBudget&) const = default;
};

// How far a root's cleanup went; a root's state only grows.
enum class RootCleanupState : std::uint8_t { NotAttempted, Requested, Completed };

// What the backend close and the monitor stop proved.
struct DrainProofs {
  bool process_drain = false;
  bool output_drain = false;
  bool monitor_join = false;
  bool operator==(const DrainProofs&) const = default;
};

// A drain completion the lifecycle refused.
enum class DrainSettlement : std::uint8_t { Process, Output, Monitor };

// The code and the reason the loop's end reports under (the cleanup's own
// codes are beside `RunFailure`).
inline constexpr std::string_view k_measurement_failed = "disk.measurement.failed";
// Why a cleanup that waits for proofs was not attempted.
inline constexpr std::string_view k_not_proven =
    "process/output drain, disk monitor join, or final disk measurement join was not proven";

// What a backend close proves: every process tree and every output capture
// of the run was released with proof. `messages` are failures to report.
struct BackendClose {
  RunFailures messages;
  bool trees_proven = false;
  bool output_proven = false;
  bool operator==(const BackendClose&) const = default;
};

// The progress of the loop's walk under way (`RunEnd::phase` says where it
// is); a walk begins with a fresh one.
struct LoopWalk {
  // Every wait of the walk ends by it; the loop fixes it as the walk begins.
  EndInstant deadline{};
  // Why the proofs are taken: for the copies' release, or while retired
  // work still holds the copies (the root is left whatever they show).
  enum class Purpose : std::uint8_t { Release, Abandoned };
  Purpose purpose = Purpose::Release;
  bool measurement_joined = false;
  // A warning is pending (the loop's or this walk's): the run is not
  // recorded completed.
  bool warned = false;
  // What fails the run once its report is out, in order.
  RunFailures completion;
  bool operator==(const LoopWalk&) const = default;
};

// How the final cleanup task is run.
enum class FinalCleanupMode : std::uint8_t {
  Awaited,           // wait for it within the budget
  Unattended,        // start it and do not wait
  UnattendedExpired  // the budget is spent: start it, and that is a failure
};
struct RunEnd {
  DiskLifecycle lifecycle;
  std::optional<ShutdownBudget> budget;
  // The loop's stop, kept here alone: the loop writes it as it stops, the
  // walks read it as it stands. Each is set once and never cleared.
  bool stopping = false;            // a stop was recorded
  bool disk_stop_recorded = false;  // a disk stop is the run's stop already
  bool monitor_stopped = false;     // the disk monitor's join was tried
  bool abandoned_work = false;      // retired work outlived the budget and runs on
  // What the loop met while finishing, in order: failures, which fail the
  // run once its report is out, and warnings of what a stopped run left
  // undone. The loop hands both over with its return.
  RunFailures loop_failures;
  RunFailures loop_warnings;
  std::string run_id;  // the machine's after the loop's last step
  // A report write failed: that failure is the run's one line; nothing more
  // is reported after it.
  bool report_failed = false;
  RootCleanupState execution_cleanup_state = RootCleanupState::NotAttempted;
  RootCleanupState delivery_cleanup_state = RootCleanupState::NotAttempted;
  // The execution root's cleanup record when the loop wrote one.
  std::optional<RootCleanupOutcome> execution_cleanup;
  // Every process tree and output capture is proven gone, and the monitor
  // joined: only then may a root be removed.
  bool drains_proven = false;
  // The copies' removal: started by their release once the drains were
  // proven, and failed when they could not all be removed, which is the
  // execution root's failed cleanup: what is left of them stays in that root
  // for the janitor.
  enum class CopiesRemoval : std::uint8_t { NotStarted, Started, Failed };
  CopiesRemoval copies_removal = CopiesRemoval::NotStarted;
  // A stopped run (or a failed one whose retired work runs on) leaves what
  // it cannot clean to the janitor and warns of it instead of failing.
  bool warn_deferrals = false;
  // Work in flight outlived the grace: the final cleanup runs unattended.
  bool cleanup_unattended = false;
  // Where the end is; see `end_step` below.
  enum class Phase : std::uint8_t {
    Idle,  // between the loop's walks, until the finalization begins
    // The loop's walks.
    Sampling,
    AwaitingProcesses,
    ClosingBackend,
    Measuring,
    JoiningMonitor,
    Releasing,
    CleaningExecution,
    CleaningDelivery,
    // The finalization.
    Draining,
    NotingDrains,
    Flushing,
    Cleaning,
    Gathering,
    ExecutionRoot,
    DeliveryRoot,
    Metrics,
    Warnings,
    Finishing,
    Complete
  };
  Phase phase = Phase::Idle;
  // What the end waits for and until when: the awaited effect the last step
  // named (its debug form), absent while nothing is awaited. A wait that
  // stalls is named by it.
  struct Wait {
    std::string effect;
    EndInstant deadline{};
    bool operator==(const Wait&) const = default;
  };
  std::optional<Wait> waiting;
  std::chrono::nanoseconds grace{};  // the shutdown grace, once the finalization began
  bool metrics_enabled = false;
  bool report_gated = false;
  bool report_settled = false;
  bool report_flushed = false;
  // What the last drains proved: the loop's proofs before its release of the
  // copies, then the finalization's own.
  DrainProofs proofs;
  bool cleanup_allowed = false;
  FinalCleanupMode cleanup_mode = FinalCleanupMode::Awaited;
  bool execution_ready = false;
  bool delivery_ready = false;
  // The loop's walk under way.
  LoopWalk loop_walk;
  bool operator==(const RunEnd&) const = default;
};

// A fresh end for a run of the two roots.
[[nodiscard]] RunEnd run_end_new();

// `base + grace`, or `base` itself when the sum would overflow.
[[nodiscard]] EndInstant end_instant_after(EndInstant base, std::chrono::nanoseconds grace);

// The budget the first stop fixed; when none did, one fixed now: `now +
// grace` (cause Failure) after a failed loop, otherwise `run_deadline +
// grace` (cause TotalTimeout).
ShutdownBudget fix_shutdown_budget(RunEnd& end, bool loop_failed, EndInstant now, EndInstant run_deadline,
                                   std::chrono::nanoseconds grace);

// The deferral rule. A stopped run (total timeout, Ctrl+C) leaves what it
// cannot clean in time to the next run's janitor and warns of it, keeping
// its exit code; so does a failed run whose retired work outlived the grace.
// Any other run fails of what it could not finish.
[[nodiscard]] bool deferrals_warn(const std::optional<ShutdownBudget>& budget, bool abandoned_work);
// The same rule as the loop applies it: only once the run is stopping.
[[nodiscard]] bool loop_deferrals_warn(const RunEnd& end);

[[nodiscard]] RootCleanupState& root_cleanup_state(RunEnd& end, DiskRoot root);

// What a transition met: done, nothing to do (the root was taken in hand
// already), or refused by the disk lifecycle (the state still moved).
enum class EndAnswer : std::uint8_t { Accepted, AlreadyTaken, Rejected };

// Who carries out a step of a root's end: the run loop, or the
// finalization after it (its refusals say "outer").
enum class EndSide : std::uint8_t { Loop, Outer };

// What the end of one root's cleanup means for the run. The one rule, for
// both sides: a cleanup that failed fails the run; one that left the root
// for the janitor (deferred or retained) is a warning when deferrals warn
// (`deferrals_warn`) and fails the run otherwise; a clean delivery root
// still fails it of its cleanup-ready failures.
struct RootEnd {
  EndAnswer answer = EndAnswer::Accepted;
  // Rejected: the lifecycle refused a step, this failure stands alone.
  std::optional<RunFailure> refusal;
  RunFailures failures;  // fail the run once its report is out, in order
  std::optional<RunFailure> warning;
  bool operator==(const RootEnd&) const = default;
};

// Takes `root` in hand: Requested, and the lifecycle told. AlreadyTaken when
// the loop or an earlier step took it, Rejected when the lifecycle refused:
// both with the refusal's text.
[[nodiscard]] RootEnd request_root_cleanup(RunEnd& end, DiskRoot root, EndSide side);

// Records how a requested root's cleanup ended (a clean end completes it,
// any other leaves it requested) and applies the rule with `warn`.
[[nodiscard]] RootEnd finish_root_cleanup(RunEnd& end, DiskRoot root, const RootCleanupOutcome& outcome, EndSide side,
                                          bool warn);

// Finishes a requested root as deferred with `reason`: the root stays on
// disk, and the rule applies to it.
[[nodiscard]] RootEnd leave_root_cleanup(RunEnd& end, DiskRoot root, std::string reason, EndSide side, bool warn);

// Requested, then finished as deferred with `reason`: the root stays on
// disk, and the rule applies to it. AlreadyTaken, and nothing recorded,
// when it was taken in hand (the rule still applies).
[[nodiscard]] RootEnd defer_root_cleanup(RunEnd& end, DiskRoot root, std::string reason, EndSide side, bool warn);

// The copies' release failed (the machine's `Cleanup` effect): what is left
// of them is the execution root's, and `left` is that root's cleanup. When
// the release was removing them, the root is taken in hand and its end
// recorded, the rule applying to it, and the final cleanup leaves the copies
// where they are. Nothing when the release kept them (a stopped run's, or
// one without the proofs) or the root was taken in hand already.
[[nodiscard]] std::optional<RootEnd> fail_copies_release(RunEnd& end, const RootCleanupOutcome& left);

// Records each completion the lifecycle still lacks (process drain, output
// drain, monitor join, in that order) as proven or failed; the ones it
// refused, in order.
[[nodiscard]] std::vector<DrainSettlement> settle_drains(RunEnd& end, const DrainProofs& proofs);

// Roots may be cleaned only with all three drains proven by `proofs` and
// recorded as proven in the lifecycle.
[[nodiscard]] bool drains_allow_cleanup(const RunEnd& end, const DrainProofs& proofs);

// What the loop's return says of the end it hands over: a run that stopped
// (or failed with retired work still running) warns of its deferrals, and
// work left running makes the final cleanup unattended.
void end_loop_returned(RunEnd& end);
// The loop failed because work in flight outlived the grace.
void end_loop_outlived(RunEnd& end);

// ---- the machine ------------------------------------------------------------
//
// Each step takes an event at `now` and names the effects that follow, in
// order: every one but the last is carried out at once and answers nothing
// (a note, a recorded stop); the last is awaited, its result the next event,
// unless the step left the end `Idle` (the last effect ends the loop's walk
// and is the loop's to act on) or `Complete`.

// ---- events of the loop's walks ----------------------------------------------

// Each walk of the loop begins with the deadline of its waits.
//
// The machine's `Cleanup` reached the loop: the copies' release begins.
struct CleanupBegun {
  EndInstant deadline{};
  bool operator==(const CleanupBegun&) const = default;
};
// The last disk sample before the copies go: it found no stop, did not
// finish within the budget, found a stop, or failed (a measurement stop).
struct PreCleanSampled {
  enum class Kind : std::uint8_t { Clear, Late, Found, Failed };
  Kind kind = Kind::Clear;
  std::optional<DiskStopReport> stop;  // Found
  std::string failure;                 // Failed
  bool operator==(const PreCleanSampled&) const = default;
};
// The wait for the retired test processes ended: every one with it, or the
// budget first.
struct ProcessesAwaited {
  bool all_ended = false;
  bool operator==(const ProcessesAwaited&) const = default;
};
// The backend close: what it proved, or out of time, or its task failed.
struct BackendClosed {
  enum class Kind : std::uint8_t { Closed, Late, Failed };
  Kind kind = Kind::Closed;
  BackendClose close;   // Closed
  std::string failure;  // Failed
  bool operator==(const BackendClosed&) const = default;
};
// The execution root's last measurement: `joined` unless its thread did not
// answer in time; `failure` when it has no figure.
struct ExecutionMeasured {
  bool joined = true;
  std::optional<std::string> failure;
  bool operator==(const ExecutionMeasured&) const = default;
};
// The disk monitor's own answer to its stop.
struct MonitorJoined {
  bool joined = false;
  bool operator==(const MonitorJoined&) const = default;
};
// The copies' release awaited within the budget: done (its completion is
// the loop's to admit), failed, or out of time (it runs on).
struct ReleaseAnswered {
  enum class Kind : std::uint8_t { Done, Failed, Late };
  Kind kind = Kind::Done;
  std::string failure;  // Failed
  bool operator==(const ReleaseAnswered&) const = default;
};
// The copies' release came back (`CleanupFinished`): the execution root's
// cleanup may follow.
struct CopiesReleased {
  EndInstant deadline{};
  bool operator==(const CopiesReleased&) const = default;
};
// How a root's removal ended.
struct RootRemoved {
  RootCleanupOutcome result;
  bool operator==(const RootRemoved&) const = default;
};
// The final report's delivery answered: `answer` is its completion
// (`OutputEmitted` when acknowledged). What the loop met while finishing is
// the record's.
struct FinalDelivered {
  RunEvent answer;
  EndInstant deadline{};
  bool operator==(const FinalDelivered&) const = default;
};
// The loop itself failed while carrying out an effect (a broken task count):
// the walk ends with that failure.
struct ShellFailed {
  RunFailures failures;
  bool operator==(const ShellFailed&) const = default;
};

// ---- events of the finalization ----------------------------------------------

// The walk's first event: what the loop's return and the run's set-up fix.
struct EndBegun {
  bool loop_failed = false;
  EndInstant run_deadline;
  std::chrono::nanoseconds grace{};
  bool report_gated = false;  // the report runs through a task with a deadline
  bool metrics_enabled = false;
  bool operator==(const EndBegun&) const = default;
};
struct DrainsProved {
  DrainProofs proofs;
  bool operator==(const DrainsProved&) const = default;
};
struct ReportFlushed {
  bool settled = false;  // closed and still usable for the end's own events
  bool operator==(const ReportFlushed&) const = default;
};
// How the final cleanup task ended: finished (or started unattended), failed,
// or out of time.
enum class FinalCleanupEnd : std::uint8_t { Finished, Failed, TimedOut };
struct FinalCleanupDone {
  FinalCleanupEnd end = FinalCleanupEnd::Finished;
  bool ownership_back = false;  // the workspace plan is held again
  bool report_usable = false;
  bool operator==(const FinalCleanupDone&) const = default;
};
// An effect whose result the walk does not need.
struct StepDone {
  bool operator==(const StepDone&) const = default;
};

using EndEvent = std::variant<CleanupBegun, PreCleanSampled, ProcessesAwaited, BackendClosed, ExecutionMeasured,
                              MonitorJoined, ReleaseAnswered, CopiesReleased, RootRemoved, FinalDelivered, ShellFailed,
                              EndBegun, DrainsProved, ReportFlushed, FinalCleanupDone, StepDone>;

// ---- effects carried out at once ------------------------------------------------

enum class NoteTo : std::uint8_t { Failures, Warnings };
// Keep `failure` among the run's failures met while finishing (they fail it
// once the report is out) or among the warnings of what was left undone.
struct Note {
  RunFailure failure;
  NoteTo to = NoteTo::Failures;
  bool operator==(const Note&) const = default;
};
// A stop found on the way is the run's stop (a disk stop).
struct RecordDiskStop {
  DiskStopReport report;
  bool operator==(const RecordDiskStop&) const = default;
};
// The execution root stays on disk: its record says deferred, for want of
// proof (`k_not_proven`).
struct LeaveExecutionRoot {
  bool operator==(const LeaveExecutionRoot&) const = default;
};
// The report holds run_finished: its exit code is the one reported.
struct KeepReportedExitCode {
  bool operator==(const KeepReportedExitCode&) const = default;
};

// ---- effects of the loop's walks awaited, and the event that answers each ----
//
// Each is awaited until its `deadline`, the walk's.

struct TakeSample {  // PreCleanSampled
  EndInstant deadline{};
  bool operator==(const TakeSample&) const = default;
};
// Wait for the retired test processes, keeping every other completion for
// the intake.
struct AwaitProcesses {  // ProcessesAwaited (or ShellFailed)
  EndInstant deadline{};
  bool operator==(const AwaitProcesses&) const = default;
};
struct CloseBackend {  // BackendClosed
  EndInstant deadline{};
  bool operator==(const CloseBackend&) const = default;
};
// The execution root's last measurement, kept for the summary: what a clean
// cleanup then removed.
struct MeasureExecution {  // ExecutionMeasured
  EndInstant deadline{};
  bool operator==(const MeasureExecution&) const = default;
};
struct JoinMonitor {  // MonitorJoined
  EndInstant deadline{};
  bool operator==(const JoinMonitor&) const = default;
};
// Release the copies within the budget, leaving them on disk.
struct AwaitRelease {  // ReleaseAnswered
  EndInstant deadline{};
  bool operator==(const AwaitRelease&) const = default;
};
// Remove a root within the budget; the walk took it in hand already.
struct RemoveRoot {  // RootRemoved
  DiskRoot root = DiskRoot::Execution;
  EndInstant deadline{};
  bool operator==(const RemoveRoot&) const = default;
};

// ---- effects that end a walk of the loop --------------------------------------

// The stop found is stepped first; the copies' release is taken again after.
struct RequeueCleanup {
  bool operator==(const RequeueCleanup&) const = default;
};
// Start the copies' release as a task of its own; with `remove_copies` clear
// they stay on disk.
struct StartRelease {
  bool remove_copies = false;
  bool operator==(const StartRelease&) const = default;
};
// The release's completion, awaited here, goes to the loop's intake.
struct AdmitRelease {
  bool operator==(const AdmitRelease&) const = default;
};
// The machine hears the copies' release finished.
struct AnswerCleanupFinished {
  bool operator==(const AnswerCleanupFinished&) const = default;
};
// The machine hears the copies' release failed, as `failure`.
struct AnswerCleanupFailed {
  RunError failure;
  bool operator==(const AnswerCleanupFailed&) const = default;
};
// The machine hears the final report's delivery as it was answered.
struct AnswerDelivery {
  bool operator==(const AnswerDelivery&) const = default;
};
// The loop ends with `failures`.
struct FailLoop {
  RunFailures failures;
  bool operator==(const FailLoop&) const = default;
};

// ---- effects of the finalization, each answered by its result or `StepDone` ----
//
// Each that waits does so until its `deadline`: the shutdown budget's, or a
// grace of its own where one is named.

// Close the backend and join the monitor, proving what can be proven.
struct ProveDrains {
  EndInstant deadline{};
  bool operator==(const ProveDrains&) const = default;
};
// The lifecycle refused these drain completions: each is a failure.
struct NoteRefusedDrains {
  std::vector<DrainSettlement> refused;
  bool operator==(const NoteRefusedDrains&) const = default;
};
// Close the report before the delivery root may go.
struct FlushReport {
  EndInstant deadline{};
  bool operator==(const FlushReport&) const = default;
};
// The final cleanup task; with `remove_copies` clear the worker copies stay
// on disk for the janitor.
struct RunFinalCleanup {
  bool remove_copies = false;
  FinalCleanupMode mode = FinalCleanupMode::Awaited;
  EndInstant deadline{};  // of an awaited one
  bool operator==(const RunFinalCleanup&) const = default;
};
// Gather what the end met so far into the run's result.
struct GatherFailures {
  DrainProofs proofs;
  bool operator==(const GatherFailures&) const = default;
};
// Remove a root within the budget (it was requested by nobody yet).
struct CleanRoot {
  DiskRoot root = DiskRoot::Execution;
  EndInstant deadline{};
  bool operator==(const CleanRoot&) const = default;
};
// Leave a root on disk for the janitor.
struct DeferRoot {
  DiskRoot root = DiskRoot::Execution;
  bool operator==(const DeferRoot&) const = default;
};
struct WriteMetrics {
  bool cleanup_unattended = false;  // the figures cannot be complete
  EndInstant deadline{};
  bool operator==(const WriteMetrics&) const = default;
};
// The pending warnings as report events; with `own_grace` they get a grace
// of their own past a budget the stop may have spent (the report's gate is
// opened for it), so `deadline` is a grace from the step when that is later.
struct ReportWarnings {
  bool own_grace = false;
  EndInstant deadline{};
  bool operator==(const ReportWarnings&) const = default;
};
// A failure as a report event, the report's last close, the result.
struct FinishEnd {
  bool report_flushed = false;  // the walk closed the report once already
  EndInstant deadline{};
  bool operator==(const FinishEnd&) const = default;
};
struct EndComplete {
  bool operator==(const EndComplete&) const = default;
};

using EndEffect =
    std::variant<Note, RecordDiskStop, LeaveExecutionRoot, KeepReportedExitCode, TakeSample, AwaitProcesses,
                 CloseBackend, MeasureExecution, JoinMonitor, AwaitRelease, RemoveRoot, RequeueCleanup, StartRelease,
                 AdmitRelease, AnswerCleanupFinished, AnswerCleanupFailed, AnswerDelivery, FailLoop, ProveDrains,
                 NoteRefusedDrains, FlushReport, RunFinalCleanup, GatherFailures, CleanRoot, DeferRoot, WriteMetrics,
                 ReportWarnings, FinishEnd, EndComplete>;

// Takes an event at `now` and names what follows; never empty. While the
// end is `Idle` it takes the first event of a loop's walk (`CleanupBegun`,
// `CopiesReleased`, `FinalDelivered`) or the finalization's (`EndBegun`,
// also taken in the middle of a walk the loop left); otherwise the result
// of the last effect (`ShellFailed` at any step of a loop's walk). Any other event is a fault of the caller (fatal);
// after `EndComplete` nothing more may be fed.
[[nodiscard]] std::vector<EndEffect> end_step(RunEnd& end, EndEvent event, EndInstant now);

// Whether the last effect a step named is awaited (its result is the next
// event), rather than ending a loop's walk or the end.
[[nodiscard]] bool end_awaits(const RunEnd& end);

// Whether `effect` is of the kind carried out at once, answering nothing.
[[nodiscard]] bool end_effect_at_once(const EndEffect& effect);

// A short, readable form of an effect for logs and test failures.
[[nodiscard]] std::string end_effect_debug(const EndEffect& effect);

}  // namespace zorbek::core
