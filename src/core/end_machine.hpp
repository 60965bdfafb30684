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
#include <vector>

#include "core/disk.hpp"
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

struct RunEnd {
  DiskLifecycle lifecycle;
  std::optional<ShutdownBudget> budget;
  std::string run_id;  // the machine's after the loop's last step
  // A report write failed: that failure is the run's one line; nothing more
  // is reported after it.
  bool report_failed = false;
  RootCleanupState execution_cleanup_state = RootCleanupState::NotAttempted;
  RootCleanupState delivery_cleanup_state = RootCleanupState::NotAttempted;
  // The execution root's cleanup record when the loop wrote one.
  std::optional<DiskCleanupReport> execution_cleanup;
  // Every process tree and output capture is proven gone, and the monitor
  // joined: only then may a root be removed.
  bool drains_proven = false;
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

// Takes `root` in hand: Requested, and the lifecycle told. AlreadyTaken when
// the loop or an earlier step took it.
[[nodiscard]] EndAnswer request_root_cleanup(RunEnd& end, DiskRoot root);

// Records how a requested root's cleanup ended; a clean end completes it,
// any other leaves it requested.
[[nodiscard]] EndAnswer finish_root_cleanup(RunEnd& end, DiskRoot root, DiskCleanupOutcome outcome);

// Requested, then finished as deferred with `reason`: the root stays on
// disk. AlreadyTaken, and nothing recorded, when it was taken in hand.
[[nodiscard]] EndAnswer defer_root_cleanup(RunEnd& end, DiskRoot root, std::string reason);

// What the backend close and the monitor stop proved.
struct DrainProofs {
  bool process_drain = false;
  bool output_drain = false;
  bool monitor_join = false;
  bool operator==(const DrainProofs&) const = default;
};

// A drain completion the lifecycle refused.
enum class DrainSettlement : std::uint8_t { Process, Output, Monitor };

// Records each completion the lifecycle still lacks (process drain, output
// drain, monitor join, in that order) as proven or failed; the ones it
// refused, in order.
[[nodiscard]] std::vector<DrainSettlement> settle_drains(RunEnd& end, const DrainProofs& proofs);

// Roots may be cleaned only with all three drains proven by `proofs` and
// recorded as proven in the lifecycle.
[[nodiscard]] bool drains_allow_cleanup(const RunEnd& end, const DrainProofs& proofs);

}  // namespace zorbek::core
