#pragma once
// The pieces with which the run loop fills the disk section of a run's
// final report from what the run learned: per-filesystem records from the
// monitor's accounting and the end-of-run free space. The cleanup records
// take the start-up janitor's notes through `disk_cleanup_report_absorb`;
// the stops are merged by core/run_report.

#include <cstdint>
#include <map>
#include <vector>

#include "cli/workspace/disk_accounting.hpp"
#include "core/run_report.hpp"

namespace zorbek::cli::workspace {

// One record per accounted filesystem in ascending key order; end values
// come from `end_capacity` and are absent where it has none.
[[nodiscard]] std::vector<core::DiskFilesystemSummary> build_filesystem_records(
    const std::map<std::uint64_t, FilesystemAvailability>& accounted,
    const std::map<std::uint64_t, std::uint64_t>& end_capacity);

}  // namespace zorbek::cli::workspace
