#pragma once
// The run loop's own part of the run's end, as a step machine beside
// `end_step`: three walks, each begun by the loop and carried out by it one
// effect at a time.
// - The copies' release (the machine's `Cleanup`): before the copies may go,
//   a last disk sample, every retired test process ended, the backend
//   closed, the execution root's last measurement and the disk monitor
//   joined; what is missing leaves the execution root to the janitor, a
//   stop found on the way is the run's stop.
// - The execution root's cleanup, as the copies' release comes back.
// - The delivery root's cleanup after the final report, and whether the run
//   is recorded completed or fails of what it met while finishing.
// The record is the run's one `RunEnd` (its lifecycle, budget, proofs and
// root states); a walk keeps its own progress in `RunEnd::loop_walk`.
//
// Pure like `end_step`: nothing here waits, reads a clock or touches a file;
// the deadlines, the awaitables and the selects stay with the loop. Each
// step returns the effects in order: every one but the last is carried out
// at once and answers nothing (a note, a recorded stop); the last is either
// awaited, its result the next event, or ends the walk. Owned by the loop's
// task.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/end_machine.hpp"
#include "core/run_effects.hpp"
#include "core/run_failure.hpp"

namespace zorbek::core {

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

// The deferral rule (`deferrals_warn`) as the loop applies it: only once
// the run is stopping.
[[nodiscard]] bool loop_deferrals_warn(const RunEnd& end);

// ---- events ---------------------------------------------------------------

// The machine's `Cleanup` reached the loop: the copies' release begins.
struct CleanupBegun {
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
  bool operator==(const CopiesReleased&) const = default;
};
// How a root's removal ended.
struct RootRemoved {
  RootCleanupOutcome result;
  bool operator==(const RootRemoved&) const = default;
};
// The final report's delivery answered: `answer` is its completion
// (`OutputEmitted` when acknowledged). `warned` and `messages` are the
// warnings pending and the failures the loop met while finishing.
struct FinalDelivered {
  RunEvent answer;
  bool warned = false;
  RunFailures messages;
  bool operator==(const FinalDelivered&) const = default;
};
// The loop itself failed while carrying out an effect (a broken task count):
// the walk ends with that failure.
struct ShellFailed {
  RunFailures failures;
  bool operator==(const ShellFailed&) const = default;
};
using LoopEndEvent =
    std::variant<CleanupBegun, PreCleanSampled, ProcessesAwaited, BackendClosed, ExecutionMeasured, MonitorJoined,
                 ReleaseAnswered, CopiesReleased, RootRemoved, FinalDelivered, ShellFailed>;

// ---- effects carried out at once -------------------------------------------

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

// ---- effects awaited, and the event that answers each ----------------------

struct TakeSample {  // PreCleanSampled
  bool operator==(const TakeSample&) const = default;
};
// Wait for the retired test processes, keeping every other completion for
// the intake.
struct AwaitProcesses {  // ProcessesAwaited (or ShellFailed)
  bool operator==(const AwaitProcesses&) const = default;
};
struct CloseBackend {  // BackendClosed
  bool operator==(const CloseBackend&) const = default;
};
// The execution root's last measurement, kept for the summary: what a clean
// cleanup then removed.
struct MeasureExecution {  // ExecutionMeasured
  bool operator==(const MeasureExecution&) const = default;
};
struct JoinMonitor {  // MonitorJoined
  bool operator==(const JoinMonitor&) const = default;
};
// Release the copies within the budget, leaving them on disk.
struct AwaitRelease {  // ReleaseAnswered
  bool operator==(const AwaitRelease&) const = default;
};
// Remove a root within the budget; the walk took it in hand already.
struct RemoveRoot {  // RootRemoved
  DiskRoot root = DiskRoot::Execution;
  bool operator==(const RemoveRoot&) const = default;
};

// ---- effects that end a walk -----------------------------------------------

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

using LoopEndEffect =
    std::variant<Note, RecordDiskStop, LeaveExecutionRoot, KeepReportedExitCode, TakeSample, AwaitProcesses,
                 CloseBackend, MeasureExecution, JoinMonitor, AwaitRelease, RemoveRoot, RequeueCleanup, StartRelease,
                 AdmitRelease, AnswerCleanupFinished, AnswerCleanupFailed, AnswerDelivery, FailLoop>;

// Takes a walk's first event (`CleanupBegun`, `CopiesReleased`,
// `FinalDelivered`) between walks, or the result of the walk's last effect,
// and names what follows; never empty. An event the walk does not wait for
// is a fault of the caller (fatal); `ShellFailed` is taken at any step of a
// walk.
[[nodiscard]] std::vector<LoopEndEffect> loop_end_step(RunEnd& end, LoopEndEvent event);

// Whether `effect` is carried out at once, answering nothing.
[[nodiscard]] bool loop_end_effect_at_once(const LoopEndEffect& effect);

// A short, readable form of an effect for logs and test failures.
[[nodiscard]] std::string loop_end_effect_debug(const LoopEndEffect& effect);

}  // namespace zorbek::core
