/*
 * Builds the disk part of a run's report and flattens output events into views. The first disk
 * stop recorded becomes the primary finding of a DiskStopReport; record_disk_stop hands later ones
 * to merge_disk_stop, which adds them as secondary findings through append_disk_stop_findings.
 * Separate helpers describe the cleanup of a root and fill in missing summary entries.
 */
#include "core/run_report.hpp"

#include <algorithm>

#include "core/disk_json.hpp"

namespace zorbek::core {

std::string_view disk_stop_dotted_code(DiskStopCode code) { return disk_dotted_stop_code_kind().name_of(code); }

std::string_view disk_root_id(DiskRoot root) { return root == DiskRoot::Execution ? "execution" : "delivery"; }

RootCleanupOutcome root_cleanup_outcome(DiskRoot root, DiskCleanupStatus status) {
  RootCleanupOutcome outcome;
  outcome.root_id = std::string(disk_root_id(root));
  outcome.owner = "zorbek";
  outcome.status = status;
  return outcome;
}

RootCleanupOutcome root_cleanup_outcome(DiskRoot root, DiskCleanupStatus status, std::string reason) {
  RootCleanupOutcome outcome = root_cleanup_outcome(root, status);
  outcome.reason = std::move(reason);
  return outcome;
}

RunFailure root_cleanup_failure(const RootCleanupOutcome& outcome) {
  if (outcome.status == DiskCleanupStatus::failed) {
    return RunFailure{std::string(k_cleanup_failed), outcome.reason, RunFailureKind::Failed};
  }
  // Every status other than failed ends here, even cleanup_after_delivery, so the caller has to
  // pick the outcomes that count as failures.
  return RunFailure{std::string(k_cleanup_deferred), outcome.reason, RunFailureKind::Deferred};
}

namespace {

bool is_delivery_root(const RootCleanupOutcome& c) { return c.root_id == disk_root_id(DiskRoot::Delivery); }

}  // namespace

bool disk_run_summary_complete(const DiskRunSummary& summary) {
  return !summary.enforcement.empty() && std::any_of(summary.cleanup.begin(), summary.cleanup.end(), is_delivery_root);
}

// Adds only what is missing and leaves existing entries alone, so a second call changes nothing
// and disk_run_summary_complete holds afterwards.
void complete_disk_run_summary(DiskRunSummary& summary) {
  if (summary.enforcement.empty()) {
    summary.enforcement.push_back(DiskEnforcement{DiskEnforcement::PortableGuard{}});
  }
  if (std::none_of(summary.cleanup.begin(), summary.cleanup.end(), is_delivery_root)) {
    summary.cleanup.push_back(root_cleanup_outcome(DiskRoot::Delivery, DiskCleanupStatus::cleanup_after_delivery));
  }
}

// An observation repeats the primary when the code and both byte counts agree. An error needs
// equal code and message, so a report without a message matches no error.
bool disk_stop_matches_primary(const DiskStopReport& report, const DiskSecondary& entry) {
  if (const auto* o = std::get_if<DiskSecondary::Observation>(&entry.finding)) {
    return report.code == o->reason && report.owned_bytes == o->value.owned_bytes &&
           report.available_bytes == o->value.available_bytes;
  }
  const auto& e = std::get<DiskSecondary::Error>(entry.finding);
  return disk_stop_dotted_code(report.code) == e.code && report.message && *report.message == e.message;
}

void append_disk_stop_findings(DiskStopReport& report, std::vector<DiskSecondary> findings) {
  for (auto& candidate : findings) {
    // The search covers entries added earlier in this loop, so with primary A the findings A, B, B
    // add a single B.
    if (disk_stop_matches_primary(report, candidate) ||
        std::find(report.secondary.begin(), report.secondary.end(), candidate) != report.secondary.end()) {
      continue;
    }
    report.secondary.push_back(std::move(candidate));
  }
}

void merge_disk_stop(DiskStopReport& report, const DiskStop& stop) {
  std::vector<DiskSecondary> candidates;
  // A stop with an observation is recorded by its figures, and its message is left out; the
  // message is used only when there is no observation.
  if (stop.observation) {
    candidates.push_back({DiskSecondary::Observation{stop.stop_code, *stop.observation}});
  } else {
    candidates.push_back(
        {DiskSecondary::Error{stop.code, stop.message.value_or("disk monitor reported a secondary stop")}});
  }
  candidates.insert(candidates.end(), stop.secondaries.begin(), stop.secondaries.end());
  append_disk_stop_findings(report, std::move(candidates));
}

void record_disk_stop(std::optional<DiskStopReport>& report, const DiskStop& stop) {
  if (report) {
    merge_disk_stop(*report, stop);
    return;
  }
  DiskStopReport first;
  first.code = stop.stop_code;
  first.message = stop.message;
  first.secondary = stop.secondaries;
  if (stop.observation) {
    first.owned_bytes = stop.observation->owned_bytes;
    first.available_bytes = stop.observation->available_bytes;
  }
  report = std::move(first);
}

const report::Header& output_event_header(const OutputEvent& event) {
  // The explicit return type matters: without it the lambda would return a copy of the header, and
  // the function a dangling reference.
  return std::visit([](const auto& e) -> const report::Header& { return e.header; }, event);
}

ReportEventView report_event_view(const OutputEvent& event) {
  ReportEventView view;
  const report::Header& header = output_event_header(event);
  // The cast needs ReportEventKind to list its values in the order of OutputEvent's alternatives.
  view.kind = static_cast<ReportEventKind>(event.index());
  view.run_id = header.run_id;
  view.sequence = header.sequence;
  if (const auto* started = std::get_if<report::MutantStarted>(&event)) {
    view.mutant_id = started->mutant_id;
    view.mutant_sequence = started->mutant_sequence;
  } else if (const auto* finished = std::get_if<report::MutantFinished>(&event)) {
    view.finished = mutant_finished_view(*finished);
  }
  return view;
}

MutantFinishedView mutant_finished_view(const report::MutantFinished& finished) {
  MutantFinishedView view;
  view.candidate_id = finished.candidate.id;
  view.candidate_sequence = finished.candidate.sequence;
  view.status = finished.status;
  view.termination = finished.termination;
  view.output_state = finished.output_state;
  // Only the presence of output is kept, not the output itself.
  view.has_output = finished.output.has_value();
  view.diagnostics = finished.diagnostics;
  return view;
}

}  // namespace zorbek::core
