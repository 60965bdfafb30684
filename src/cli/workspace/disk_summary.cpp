#include "cli/workspace/disk_summary.hpp"

namespace zorbek::cli::workspace {
namespace {

RootCleanupOutcome outcome_from_report(const core::DiskCleanupReport& report) {
  RootCleanupOutcome outcome;
  outcome.details = report.details;
  outcome.remaining_root = report.remaining_root;
  outcome.examined_entries = report.examined_entries;
  outcome.removed_entries = report.removed_entries;
  outcome.omitted_detail_count = report.omitted_detail_count;
  outcome.status = report.status;
  return outcome;
}

}  // namespace

std::vector<core::DiskFilesystemSummary> build_filesystem_records(
    const std::map<std::uint64_t, FilesystemAvailability>& accounted,
    const std::map<std::uint64_t, std::uint64_t>& end_capacity) {
  std::vector<core::DiskFilesystemSummary> records;
  records.reserve(accounted.size());
  for (const auto& [key, availability] : accounted) {
    core::DiskFilesystemSummary record;
    record.key = std::to_string(key);
    record.start_available_bytes = availability.start_available_bytes;
    record.minimum_available_bytes = availability.minimum_available_bytes;
    if (const auto end = end_capacity.find(key); end != end_capacity.end()) {
      record.end_available_bytes = end->second;
    }
    records.push_back(std::move(record));
  }
  return records;
}

void write_cleanup_outcome(core::DiskCleanupReport& report, RootCleanupOutcome outcome) {
  report.status = outcome.status;
  report.examined_entries = outcome.examined_entries;
  report.removed_entries = outcome.removed_entries;
  report.details = std::move(outcome.details);
  report.omitted_detail_count = outcome.omitted_detail_count;
  report.remaining_root = std::move(outcome.remaining_root);
}

void refresh_execution_cleanup_report(core::DiskCleanupReport& report, const std::optional<RootCleanupOutcome>& outcome,
                                      const JanitorReport& janitor) {
  RootCleanupOutcome working = outcome ? *outcome : outcome_from_report(report);
  disk_cleanup_report_absorb(janitor, working);
  write_cleanup_outcome(report, std::move(working));
}

}  // namespace zorbek::cli::workspace
