#pragma once
// The core's bookkeeping of the run's two workspace roots on disk: the stop
// check applied to every disk sample, and `DiskLifecycle`, which the run loop
// and the finalization feed with each step of the run's end that concerns the
// roots. Each step is answered with accepted or rejected; a rejected step
// never changes the lifecycle. The callers word the diagnostics.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/duration.hpp"

namespace zorbek::core {

struct DiskObservation {
  std::uint64_t owned_bytes = 0;      // bytes the run's roots occupy
  std::uint64_t available_bytes = 0;  // free bytes of the filesystem
  Duration measured_in;               // how long the measurement took
  bool operator==(const DiskObservation&) const = default;
};

enum class DiskStopCode : std::uint8_t {
  workspace_size_exceeded,
  filesystem_reserve_reached,
  measurement_failed,
  process_failed,
};

// "workspace_size_exceeded", ... as the report writes them.
std::string_view disk_stop_code_name(DiskStopCode code);

// A further finding beside or after the stop.
struct DiskSecondary {
  struct Observation {
    DiskStopCode reason = DiskStopCode::workspace_size_exceeded;
    DiskObservation value;
    bool operator==(const Observation&) const = default;
  };
  struct Error {
    std::string code;
    std::string message;
    bool operator==(const Error&) const = default;
  };
  std::variant<Observation, Error> finding;
  bool operator==(const DiskSecondary&) const = default;
};

// One reason to stop the run.
struct DiskStop {
  std::string code;  // "workspace.size.exceeded", "filesystem.reserve.reached", "process.failed"
  std::vector<DiskSecondary> secondaries;
  std::optional<std::string> message;
  std::optional<DiskObservation> observation;
  DiskStopCode stop_code = DiskStopCode::workspace_size_exceeded;
  bool operator==(const DiskStop&) const = default;
};

// Both comparisons include equality: owned bytes equal to the maximum, or
// available bytes equal to the minimum free space, already stop the run.
std::optional<DiskStop> disk_stop_check(std::uint64_t max_owned_bytes, std::uint64_t min_free_bytes,
                                        const DiskObservation& observation);

enum class DiskRoot : std::uint8_t { Execution, Delivery };

// "Execution" or "Delivery".
std::string_view disk_root_debug(DiskRoot root);

// How a run root's cleanup ended ("clean", ... as the report writes them):
// the kind of its one record, `RootCleanupOutcome` (core/run_report.hpp).
// A root is `retained` when its release kept it on purpose; the delivery
// root is `cleanup_after_delivery` in a report written before its cleanup.
enum class DiskCleanupStatus : std::uint8_t { clean, failed, deferred, retained, cleanup_after_delivery };

enum class Settlement : std::uint8_t { Pending, Proven, Failed };

struct DiskLifecycleEvent {
  enum class Kind : std::uint8_t {
    GuardedDispatch,
    ProcessDrainProven,
    ProcessDrainFailed,
    OutputDrainProven,
    OutputDrainFailed,
    MonitorJoinProven,
    MonitorJoinFailed,
    ReportCompleted,
    ReportFailed,
    CleanupRequested,
    CleanupFinished,
    RunCompleted,
  };
  Kind kind = Kind::GuardedDispatch;
  DiskRoot root = DiskRoot::Execution;  // CleanupRequested, CleanupFinished
  // CleanupFinished: how the root's cleanup ended and, unless clean, the
  // finding it adds under its code.
  DiskCleanupStatus status = DiskCleanupStatus::clean;
  std::string message;

  static DiskLifecycleEvent of(Kind kind) { return {kind}; }
  static DiskLifecycleEvent cleanup_requested(DiskRoot root) { return {Kind::CleanupRequested, root}; }
  static DiskLifecycleEvent cleanup_finished(DiskCleanupStatus status, std::string message, DiskRoot root) {
    return {Kind::CleanupFinished, root, status, std::move(message)};
  }
};

enum class DiskEventAnswer : std::uint8_t { Accepted, Rejected };

struct DiskLifecycle {
  std::vector<DiskRoot> roots;
  std::vector<DiskRoot> delivery_roots;
  std::vector<DiskRoot> requested;
  std::vector<DiskRoot> cleaned;
  std::vector<DiskRoot> failed;
  std::vector<DiskRoot> deferred;
  std::vector<DiskRoot> retained;
  std::optional<DiskStop> stop;
  std::vector<DiskSecondary> secondaries;
  std::uint64_t outstanding_dispatches = 0;
  Settlement process_drain = Settlement::Pending;
  Settlement output_drain = Settlement::Pending;
  Settlement monitor_join = Settlement::Pending;
  Settlement report = Settlement::Pending;  // Proven: the report completed
  bool completed = false;
  bool operator==(const DiskLifecycle&) const = default;
};

// A root named twice is refused with that root.
struct DuplicateDiskRoot {
  DiskRoot root = DiskRoot::Execution;
};

// "duplicate disk root Execution".
std::string duplicate_disk_root_message(const DuplicateDiskRoot& error);

[[nodiscard]] std::expected<DiskLifecycle, DuplicateDiskRoot> disk_lifecycle_new(const std::vector<DiskRoot>& roots);

[[nodiscard]] DiskEventAnswer record_disk_event(DiskLifecycle& lifecycle, DiskLifecycleEvent event);

// A full independent copy for inspection.
DiskLifecycle clone_disk_lifecycle(const DiskLifecycle& lifecycle);

// Whether the process drain, the output drain and the monitor join were all proven.
bool disk_drains_proven(const DiskLifecycle& lifecycle);

struct DiskCapabilityProbe {
  std::string capability;
  std::string observation;  // bytes
  bool verified = false;
  bool operator==(const DiskCapabilityProbe&) const = default;
};

struct VerifiedAggregateEnforcement {
  std::string backend;
  DiskCapabilityProbe probe;
  bool operator==(const VerifiedAggregateEnforcement&) const = default;
};

// Checks that a verified-aggregate enforcement names the registered backend
// with a sound probe; the error is the reader's message text.
[[nodiscard]] std::expected<VerifiedAggregateEnforcement, std::string> disk_capability_probe_check(
    std::string backend, DiskCapabilityProbe probe);

}  // namespace zorbek::core
