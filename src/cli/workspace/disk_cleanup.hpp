#pragma once
// The bounded notes of a run root's cleanup record (core::RootCleanupOutcome):
// at most 256 notes of at most 4096 bytes each (cut on a whole UTF-8
// character), and a saturating count of what the limits left out, so a run
// report stays bounded however many problems a cleanup meets. A record is
// owned by one thread at a time and never shared.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/disk.hpp"
#include "core/run_report.hpp"

namespace zorbek::cli::workspace {

inline constexpr std::size_t k_cleanup_detail_limit = 256;
inline constexpr std::size_t k_cleanup_detail_bytes = 4096;

// Which run root a cleanup concerns.
enum class WorkspaceOwner : std::uint8_t { public_execution, public_delivery };

// The root of the run a cleanup of `owner` concerns.
[[nodiscard]] constexpr core::DiskRoot disk_root_of(WorkspaceOwner owner) {
  return owner == WorkspaceOwner::public_execution ? core::DiskRoot::Execution : core::DiskRoot::Delivery;
}

// The start-up janitor's figures that a run root's cleanup report absorbs.
struct JanitorReport {
  std::vector<std::string> details;
  std::uint64_t reclaimed = 0;
  std::uint64_t preserved = 0;
  std::uint64_t dropped_details = 0;
  std::uint64_t truncated_details = 0;
  bool operator==(const JanitorReport&) const = default;
};

// Appends one note under the limits: past 256 notes it is dropped and
// counted; past 4096 bytes it is cut on a character boundary and counted.
void disk_cleanup_report_push_detail(core::RootCleanupOutcome& report, std::string detail);

// The same limits for the janitor's notes: a dropped note counts in
// `dropped_details`, a cut one in `truncated_details`.
void janitor_report_push_detail(JanitorReport& report, std::string detail);

// The record of a root whose cleanup could not run or finish: status
// "deferred", the root still in place at `root_path`, `first_detail` its
// note and its reason.
[[nodiscard]] core::RootCleanupOutcome disk_cleanup_report_start(std::string root_path, core::DiskRoot root,
                                                                 std::string first_detail);

// Folds the janitor's notes into a record: "startup janitor preserved {}
// managed roots" when it preserved any, then its own notes, all through the
// limits above; its dropped and truncated counts add to the omitted count.
void disk_cleanup_report_absorb(const JanitorReport& janitor, core::RootCleanupOutcome& report);

// Why a cleanup job run on a thread of its own gave no answer.
struct CleanupThreadFailure {
  struct StartFailed {
    std::string text;  // the system's error text
    bool operator==(const StartFailed&) const = default;
  };
  struct TimedOut {
    bool operator==(const TimedOut&) const = default;
  };
  struct Stopped {
    bool operator==(const Stopped&) const = default;
  };
  std::variant<StartFailed, TimedOut, Stopped> value;
  bool operator==(const CleanupThreadFailure&) const = default;
};

// "cleanup thread could not start: <text>", "cleanup operation timed out" or
// "cleanup thread stopped without a result".
[[nodiscard]] std::string cleanup_failure_message(const CleanupThreadFailure& failure);
// "workspace.cleanup.deferred: " (timed out) or "workspace.cleanup.failed: "
// (the others), then the message.
[[nodiscard]] std::string cleanup_failure_display(const CleanupThreadFailure& failure);

// a + b, held at 2^64 - 1.
[[nodiscard]] constexpr std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

}  // namespace zorbek::cli::workspace
