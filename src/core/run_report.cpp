#include "core/run_report.hpp"

#include <array>

namespace zorbek::core {

std::string_view disk_stop_dotted_code(DiskStopCode code) {
  static constexpr std::array<std::string_view, 4> k_codes = {"workspace.size.exceeded", "filesystem.reserve.reached",
                                                              "disk.measurement.failed", "process.failed"};
  return k_codes[static_cast<std::size_t>(code)];
}

const report::Header& output_event_header(const OutputEvent& event) {
  return std::visit([](const auto& e) -> const report::Header& { return e.header; }, event);
}

ReportEventView report_event_view(const OutputEvent& event) {
  ReportEventView view;
  const report::Header& header = output_event_header(event);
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
  view.has_output = finished.output.has_value();
  view.diagnostics = finished.diagnostics;
  return view;
}

}  // namespace zorbek::core
