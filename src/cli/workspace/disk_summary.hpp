#pragma once
// The pieces with which the run loop fills the disk section of a run's
// final report from what the run learned: per-filesystem records from the
// monitor's accounting and the end-of-run free space, the cleanup outcomes
// with the start-up janitor's report, and the stops of the monitor and of
// the core.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "cli/workspace/disk_accounting.hpp"
#include "cli/workspace/disk_cleanup.hpp"
#include "core/run_report.hpp"

namespace zorbek::cli::workspace {

// One record per accounted filesystem in ascending key order; end values
// come from `end_capacity` and are absent where it has none.
[[nodiscard]] std::vector<core::DiskFilesystemSummary> build_filesystem_records(
    const std::map<std::uint64_t, FilesystemAvailability>& accounted,
    const std::map<std::uint64_t, std::uint64_t>& end_capacity);

// Adds a further stop to a report: its own reason (an Error "disk monitor
// reported a secondary stop" when it carries neither sample nor message),
// then its secondaries, each unless the report already says it.
void build_disk_stop_report(core::DiskStopReport& report, const core::DiskStop& stop);
// Appends each finding in order unless the report's primary or an entry
// already listed (one appended earlier in this call included) says it.
void append_disk_stop_findings(core::DiskStopReport& report, std::vector<core::DiskSecondary> findings);
// The stop becomes the report when there is none yet, else is merged.
void disk_stop_report_entry(std::optional<core::DiskStopReport>& report, const core::DiskStop& stop);

// Writes a cleanup outcome into a root's report; root_id and owner stay.
void write_cleanup_outcome(core::DiskCleanupReport& report, RootCleanupOutcome outcome);

// Refreshes the execution root's report from its cleanup outcome (or its
// own fields) with the janitor's notes absorbed; root_id and owner stay.
void refresh_execution_cleanup_report(core::DiskCleanupReport& report, const std::optional<RootCleanupOutcome>& outcome,
                                      const JanitorReport& janitor);

}  // namespace zorbek::cli::workspace
