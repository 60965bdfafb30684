#pragma once
// The pieces with which the run loop fills the disk section of a run's
// final report from what the run learned: per-filesystem records from the
// monitor's accounting and the end-of-run free space, and the cleanup
// outcomes with the start-up janitor's report. The stops are merged by
// core/run_report.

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

// Writes a cleanup outcome into a root's report; root_id and owner stay.
void write_cleanup_outcome(core::DiskCleanupReport& report, RootCleanupOutcome outcome);

// Refreshes the execution root's report from its cleanup outcome (or its
// own fields) with the janitor's notes absorbed; root_id and owner stay.
void refresh_execution_cleanup_report(core::DiskCleanupReport& report, const std::optional<RootCleanupOutcome>& outcome,
                                      const JanitorReport& janitor);

}  // namespace zorbek::cli::workspace
