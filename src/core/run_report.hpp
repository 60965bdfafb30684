#pragma once
// The records of a run report as the run state machine builds them: the six
// report events (`OutputEvent`) and the small records they carry (resource
// control, resume outcome, verification selection, disk summary). Plain data;
// each record's JSON form, written and read, is its one table in
// report_json.hpp and disk_json.hpp, whose field order is the key order.
// `report_event_view` gives the order rules (`ReportSequence`) their view of
// an event.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/candidate.hpp"
#include "core/disk.hpp"
#include "core/report_sequence.hpp"
#include "core/run_config.hpp"
#include "core/run_failure.hpp"
#include "core/status.hpp"

namespace zorbek::core {

enum class ResourceMode : std::uint8_t { hard, best_effort };

// How the process backend enforces limits: mechanism text and mode;
// "pid_namespace" as the containment where each test runs in namespaces of
// its own (empty, and not written, otherwise); and "own_copy" as the view
// where a test sees nothing of the run's workspaces but its own worker copy
// (and every control-group file system read-only), empty and not written
// where it sees them as the user does.
struct ResourceControl {
  std::string mechanism;
  ResourceMode mode = ResourceMode::hard;
  std::string containment;
  std::string view;
  bool operator==(const ResourceControl&) const = default;
};

// Why a session run started fresh instead of resuming.
enum class FreshReason : std::uint8_t {
  no_prior_run,
  matching_run_complete,
  budget_decreased,
  fingerprint_mismatch,
  no_incomplete_run,
  candidate_changed,
  no_compatible_run,
};

struct ResumeOutcome {
  enum class Kind : std::uint8_t { Resumed, Fresh };
  Kind kind = Kind::Fresh;
  FreshReason reason = FreshReason::no_compatible_run;  // fresh only
  bool operator==(const ResumeOutcome&) const = default;
};

enum class VerificationSelectionMode : std::uint8_t { candidate_ids, top, sample };
enum class VerificationSelectionPolicy : std::uint8_t {
  explicit_candidates,
  strict,
  file_round_robin_v1,
  line_round_robin_v1,
  splitmix64_fisher_yates_v1,
};
enum class VerificationSelectionScope : std::uint8_t {
  explicit_candidates,
  retained_candidates,
  sampled_candidates,
};

struct VerificationSampling {
  std::uint64_t population = 0;
  std::uint64_t seed = 0;
  std::vector<std::string> selected_ids;  // draw order
  bool operator==(const VerificationSampling&) const = default;
};

// How `verify` chose its candidates; echoed in run_started and run_finished.
struct VerificationSelection {
  VerificationSelectionMode mode = VerificationSelectionMode::candidate_ids;
  VerificationSelectionPolicy policy = VerificationSelectionPolicy::explicit_candidates;
  std::uint64_t requested = 0;
  std::uint64_t selected = 0;
  VerificationSelectionScope scope = VerificationSelectionScope::explicit_candidates;
  bool plan_truncated = false;
  std::optional<VerificationSampling> sampling;  // sample mode only
  bool operator==(const VerificationSelection&) const = default;
};

// Why the disk guard stopped the run.
struct DiskStopReport {
  DiskStopCode code = DiskStopCode::workspace_size_exceeded;
  std::optional<std::uint64_t> owned_bytes;
  std::optional<std::uint64_t> available_bytes;
  std::optional<std::string> message;
  std::vector<DiskSecondary> secondary;
  bool operator==(const DiskStopReport&) const = default;
};

// "workspace.size.exceeded", "filesystem.reserve.reached",
// "disk.measurement.failed" or "process.failed".
std::string_view disk_stop_dotted_code(DiskStopCode code);

// The one record of a run root's cleanup: what it did and left behind (the
// report's cleanup entry), how it ended (`status`, its kind) and, unless it
// ended clean, why. Built by the cleanup, carried by the run's end, written
// by the report; the fields past `remaining_root` are never written.
struct RootCleanupOutcome {
  std::string root_id;  // "execution" or "delivery"
  std::string owner;    // "zorbek"
  DiskCleanupStatus status = DiskCleanupStatus::clean;
  std::uint64_t examined_entries = 0;
  std::uint64_t removed_entries = 0;
  std::vector<std::string> details;
  std::uint64_t omitted_detail_count = 0;
  std::optional<std::string> remaining_root;  // the directory that still holds the root
  // The release found the coordinator held by another run: the caller may
  // try again.
  bool coordinator_busy = false;
  // Not clean: the reason, reported under the status's code
  // (`root_cleanup_failure`).
  std::string reason;
  // "workspace.cleanup.failed: cleanup-ready: ..." for every cleanup-ready
  // step that failed, in order; a clean cleanup still reports them.
  RunFailures cleanup_ready_failures;
  bool operator==(const RootCleanupOutcome&) const = default;
};

// "execution" or "delivery".
[[nodiscard]] std::string_view disk_root_id(DiskRoot root);

// The record of `root` before its cleanup has a note: owned by "zorbek",
// with `status`.
[[nodiscard]] RootCleanupOutcome root_cleanup_outcome(DiskRoot root, DiskCleanupStatus status);

// The same with `reason`: a root that did not end clean, and why.
[[nodiscard]] RootCleanupOutcome root_cleanup_outcome(DiskRoot root, DiskCleanupStatus status, std::string reason);

// The reason of a cleanup that did not end clean as a failure of the run:
// "workspace.cleanup.failed" (of the failed kind) when it failed, else
// "workspace.cleanup.deferred" (deferred: the root is the janitor's).
[[nodiscard]] RunFailure root_cleanup_failure(const RootCleanupOutcome& outcome);

// Available space of one filesystem over the run; the change is derived by
// the writer from start and end.
struct DiskFilesystemSummary {
  std::string key;
  std::optional<std::uint64_t> start_available_bytes;
  std::optional<std::uint64_t> minimum_available_bytes;
  std::optional<std::uint64_t> end_available_bytes;
  bool operator==(const DiskFilesystemSummary&) const = default;
};

struct DiskEnforcement {
  struct PortableGuard {
    bool operator==(const PortableGuard&) const = default;
  };
  struct CapacityOnly {
    std::string root_kind, filesystem_key;
    bool operator==(const CapacityOnly&) const = default;
  };
  std::variant<PortableGuard, CapacityOnly, VerifiedAggregateEnforcement> value;
  bool operator==(const DiskEnforcement&) const = default;
};

// The disk section of run_finished. The machine fills the configured limits,
// `stop` and `cleanup`; the run loop fills the measured figures.
struct DiskRunSummary {
  std::uint64_t configured_max_owned_bytes = 0;
  std::uint64_t configured_min_free_bytes = 0;
  std::uint64_t peak_owned_bytes = 0;
  std::optional<std::uint64_t> minimum_available_bytes;
  std::vector<DiskFilesystemSummary> filesystems;
  std::uint64_t sample_count = 0;
  std::uint64_t maximum_measurement_ms = 0;
  std::vector<DiskEnforcement> enforcement;
  std::optional<DiskStopReport> stop;
  std::vector<RootCleanupOutcome> cleanup;
  std::optional<std::uint64_t> removed_logical_bytes;
  std::uint64_t stale_roots_reclaimed = 0;
  bool operator==(const DiskRunSummary&) const = default;
};

// Whether `summary` names its enforcement and the delivery root, as a
// written summary always does.
[[nodiscard]] bool disk_run_summary_complete(const DiskRunSummary& summary);

// The completion rules applied to a summary as it is written: an empty
// enforcement list gets the portable guard, and a cleanup list without a
// "delivery" root gets its placeholder (the delivery root is cleaned only
// after the report went out, so the report cannot hold its real outcome).
void complete_disk_run_summary(DiskRunSummary& summary);

// Whether `entry` repeats the report's primary reason: an `Observation` of
// the report's code with its byte counts, or an `Error` with its dotted code
// and its message.
[[nodiscard]] bool disk_stop_matches_primary(const DiskStopReport& report, const DiskSecondary& entry);
// Appends each finding in order unless it repeats the report's primary or an
// entry already listed (one appended earlier in this call included).
void append_disk_stop_findings(DiskStopReport& report, std::vector<DiskSecondary> findings);
// Adds a further stop to a report: its own reason (an `Observation` when it
// carries one, else an `Error` with its code and message, "disk monitor
// reported a secondary stop" when it has none), then its secondaries, each
// through `append_disk_stop_findings`.
void merge_disk_stop(DiskStopReport& report, const DiskStop& stop);
// Records one disk stop. The first becomes the report: its code, message,
// byte counts and secondary reasons as they are. A later one is merged.
void record_disk_stop(std::optional<DiskStopReport>& report, const DiskStop& stop);

namespace report {

inline constexpr std::uint32_t k_schema_version = 4;

// The fields every report event carries.
struct Header {
  std::uint32_t schema_version = k_schema_version;
  std::uint64_t sequence = 0;
  std::string run_id;
  bool operator==(const Header&) const = default;
};

struct ReportVersions {
  std::string os;
  std::string zorbek;
  bool operator==(const ReportVersions&) const = default;
};

struct RunStarted {
  Header header;
  std::optional<ResumeOutcome> resume;
  RunConfig normalized_config;
  ReportVersions versions;
  ResourceControl resource_control;
  std::optional<VerificationSelection> verification_selection;
  bool operator==(const RunStarted&) const = default;
};

struct BaselineFinished {
  Header header;
  ProcessTermination termination;
  std::uint64_t elapsed_ms = 0;
  ResourceMode resource_mode = ResourceMode::hard;
  std::optional<OutputSpoolRef> output;
  bool operator==(const BaselineFinished&) const = default;
};

struct MutantStarted {
  Header header;
  std::string mutant_id;
  std::uint64_t mutant_sequence = 0;
  bool operator==(const MutantStarted&) const = default;
};

struct MutantFinished {
  Header header;
  MutationCandidate candidate;
  MutationStatus status = MutationStatus::Killed;
  std::optional<ProcessTermination> termination;  // absent for a result without a process
  ProcessOutputState output_state = ProcessOutputState::complete;
  std::uint64_t elapsed_ms = 0;
  ResourceMode resource_mode = ResourceMode::hard;
  std::optional<OutputSpoolRef> output;
  std::vector<SessionDiagnostic> diagnostics;
  bool operator==(const MutantFinished&) const = default;
};

struct Diagnostic {
  Header header;
  std::string level;  // "warning" or "error"
  std::string code;
  std::string message;
  bool operator==(const Diagnostic&) const = default;
};

struct RunSummary {
  MutationSummary counts;
  bool complete = false;
  std::uint32_t exit_code = 0;
  DiskRunSummary disk;
  std::optional<VerificationSelection> verification_selection;
  bool operator==(const RunSummary&) const = default;
};

struct RunFinished {
  Header header;
  RunSummary summary;
  bool operator==(const RunFinished&) const = default;
};

}  // namespace report

// One report event; alternatives in the order of `ReportEventKind`.
using OutputEvent = std::variant<report::RunStarted, report::BaselineFinished, report::MutantStarted,
                                 report::MutantFinished, report::Diagnostic, report::RunFinished>;

const report::Header& output_event_header(const OutputEvent& event);

// The view the order rules read; borrows from `event`.
ReportEventView report_event_view(const OutputEvent& event);
// The facts of one mutant_finished record that the order and status rules
// read; borrows from `finished`.
MutantFinishedView mutant_finished_view(const report::MutantFinished& finished);

}  // namespace zorbek::core
