#pragma once
// `RunEnd`: the one record of a run's end, from its first stop to its exit
// code. The run loop fills it while it stops (the budget its first stop
// fixed, the proofs it made, each root it took in hand) and hands it whole
// to the finalization, which carries on from where the loop left off: a
// root either of them took in hand is never requested again, a drain the
// loop settled is not settled twice, and the budget is fixed once.
//
// Pure like the run machine: the transitions below never read a clock or
// touch a file; instants are values they are given, and what the disk
// lifecycle refuses comes back as an answer for the caller to name. Owned by
// one task at a time.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/disk.hpp"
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

// The run loop's own walk through its part of the end (core/loop_end.hpp):
// where it is, and what it fixed as it began. Idle between walks.
struct LoopWalk {
  enum class Phase : std::uint8_t {
    Idle,
    Sampling,
    AwaitingProcesses,
    ClosingBackend,
    Measuring,
    JoiningMonitor,
    Releasing,
    CleaningExecution,
    CleaningDelivery
  };
  // Why the proofs are taken: for the copies' release, or while retired
  // work still holds the copies (the root is left whatever they show).
  enum class Purpose : std::uint8_t { Release, Abandoned };
  Phase phase = Phase::Idle;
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
  std::string run_id;               // the machine's after the loop's last step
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
  // A stopped run (or a failed one whose retired work runs on) leaves what
  // it cannot clean to the janitor and warns of it instead of failing.
  bool warn_deferrals = false;
  // Work in flight outlived the grace: the final cleanup runs unattended.
  bool cleanup_unattended = false;
  // The finalization's walk; see `end_step` below.
  enum class Phase : std::uint8_t {
    NotBegun,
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
  Phase phase = Phase::NotBegun;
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
  // The loop's walk; see core/loop_end.hpp.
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

// The finalization as a step machine: each effect it names is carried out by
// its executor, whose result comes back as the next event; the walk is
// drains, report flush, final cleanup, failures, the two roots, metrics,
// warnings, finish. Instants are given with each event; nothing here waits.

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
using EndEvent = std::variant<EndBegun, DrainsProved, ReportFlushed, FinalCleanupDone, StepDone>;

// Close the backend and join the monitor, proving what can be proven.
struct ProveDrains {
  bool operator==(const ProveDrains&) const = default;
};
// The lifecycle refused these drain completions: each is a failure.
struct NoteRefusedDrains {
  std::vector<DrainSettlement> refused;
  bool operator==(const NoteRefusedDrains&) const = default;
};
// Close the report before the delivery root may go.
struct FlushReport {
  bool operator==(const FlushReport&) const = default;
};
// The final cleanup task; with `remove_copies` clear the worker copies stay
// on disk for the janitor.
struct RunFinalCleanup {
  bool remove_copies = false;
  FinalCleanupMode mode = FinalCleanupMode::Awaited;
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
  bool operator==(const CleanRoot&) const = default;
};
// Leave a root on disk for the janitor.
struct DeferRoot {
  DiskRoot root = DiskRoot::Execution;
  bool operator==(const DeferRoot&) const = default;
};
struct WriteMetrics {
  bool cleanup_unattended = false;  // the figures cannot be complete
  bool operator==(const WriteMetrics&) const = default;
};
// The pending warnings as report events; with `own_grace` they get a grace
// of their own past a budget the stop may have spent.
struct ReportWarnings {
  bool own_grace = false;
  bool operator==(const ReportWarnings&) const = default;
};
// A failure as a report event, the report's last close, the result.
struct FinishEnd {
  bool report_flushed = false;  // the walk closed the report once already
  bool operator==(const FinishEnd&) const = default;
};
struct EndComplete {
  bool operator==(const EndComplete&) const = default;
};
using EndEffect = std::variant<ProveDrains, NoteRefusedDrains, FlushReport, RunFinalCleanup, GatherFailures, CleanRoot,
                               DeferRoot, WriteMetrics, ReportWarnings, FinishEnd, EndComplete>;

// Takes the result of the last effect (or `EndBegun` first) at `now` and
// names the next effect. An event the walk does not wait for is a fault of
// the caller (fatal). After `EndComplete` nothing more may be fed.
[[nodiscard]] EndEffect end_step(RunEnd& end, const EndEvent& event, EndInstant now);

// A short, readable form of an effect for logs and test failures.
[[nodiscard]] std::string end_effect_debug(const EndEffect& effect);

}  // namespace zorbek::core
