#include "cli/workspace/disk_summary.hpp"

#include <algorithm>

namespace zorbek::cli::workspace {
namespace {

bool report_names(const core::DiskStopReport& report, const core::DiskSecondary& candidate) {
  if (const auto* o = std::get_if<core::DiskSecondary::Observation>(&candidate.finding)) {
    return report.code == o->reason && report.owned_bytes == o->value.owned_bytes &&
           report.available_bytes == o->value.available_bytes;
  }
  const auto& e = std::get<core::DiskSecondary::Error>(candidate.finding);
  return core::disk_stop_dotted_code(report.code) == e.code && report.message && *report.message == e.message;
}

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

void build_disk_stop_report(core::DiskStopReport& report, const core::DiskStop& stop) {
  std::vector<core::DiskSecondary> candidates;
  if (stop.observation) {
    candidates.push_back({core::DiskSecondary::Observation{stop.stop_code, *stop.observation}});
  } else {
    candidates.push_back(
        {core::DiskSecondary::Error{stop.code, stop.message.value_or("disk monitor reported a secondary stop")}});
  }
  candidates.insert(candidates.end(), stop.secondaries.begin(), stop.secondaries.end());
  append_disk_stop_findings(report, std::move(candidates));
}

void append_disk_stop_findings(core::DiskStopReport& report, std::vector<core::DiskSecondary> findings) {
  for (auto& candidate : findings) {
    if (report_names(report, candidate) ||
        std::find(report.secondary.begin(), report.secondary.end(), candidate) != report.secondary.end()) {
      continue;
    }
    report.secondary.push_back(std::move(candidate));
  }
}

void disk_stop_report_entry(std::optional<core::DiskStopReport>& report, const core::DiskStop& stop) {
  if (report) {
    build_disk_stop_report(*report, stop);
    return;
  }
  core::DiskStopReport fresh;
  fresh.code = stop.stop_code;
  fresh.message = stop.message;
  fresh.secondary = stop.secondaries;
  if (stop.observation) {
    fresh.owned_bytes = stop.observation->owned_bytes;
    fresh.available_bytes = stop.observation->available_bytes;
  }
  report = std::move(fresh);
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
