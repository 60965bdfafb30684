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

std::vector<std::string> fill_disk_run_summary(core::DiskRunSummary& summary, const DiskSummaryInputs& inputs) {
  std::vector<std::string> diagnostics;
  const auto& accounting = inputs.accounting;
  summary.minimum_available_bytes = accounting.minimum_available_bytes;
  summary.peak_owned_bytes = accounting.peak_owned_bytes;
  summary.sample_count = accounting.sample_count;
  summary.maximum_measurement_ms = core::duration_millis_saturating(accounting.maximum_measurement);
  summary.stale_roots_reclaimed = inputs.janitor.reclaimed;
  summary.removed_logical_bytes.reset();
  if (inputs.final_execution_sample && inputs.execution_cleanup_clean) {
    summary.removed_logical_bytes = inputs.final_execution_sample->owned_bytes;
  }
  static const std::map<std::uint64_t, std::uint64_t> k_none;
  if (!inputs.end_capacity) {
    diagnostics.push_back("disk.measurement.failed: end free-space query failed: " + inputs.end_capacity.error());
  }
  summary.filesystems =
      build_filesystem_records(accounting.filesystems, inputs.end_capacity ? *inputs.end_capacity : k_none);
  bool has_delivery = false;
  for (auto& report : summary.cleanup) {
    if (report.root_id == "execution") {
      refresh_execution_cleanup_report(report, inputs.execution_outcome, inputs.janitor);
    }
    has_delivery = has_delivery || report.root_id == "delivery";
  }
  if (!has_delivery) {
    summary.cleanup.push_back(core::DiskCleanupReport{
        "delivery", "zorbek", core::DiskCleanupStatus::cleanup_after_delivery, 0, 0, {}, 0, std::nullopt});
  }
  if (summary.enforcement.empty()) {
    summary.enforcement.push_back(core::DiskEnforcement{core::DiskEnforcement::PortableGuard{}});
  }
  if (summary.stop && inputs.monitor_stop) {
    build_disk_stop_report(*summary.stop, *inputs.monitor_stop);
  }
  if (inputs.lifecycle_stop) {
    disk_stop_report_entry(summary.stop, *inputs.lifecycle_stop);
  }
  return diagnostics;
}

}  // namespace zorbek::cli::workspace
