/*
 * Lets code treat report events alike whatever their kind: the shared header and a flat view are
 * drawn from the variant, and an event's text is read in two passes, first for its kind and then
 * in full. A summary in the legacy form is carried over into the current record.
 */
#include "cli/progress/report_records.hpp"

#include "cli/report/event_json.hpp"

namespace zorbek::core {

void ResumeOutcomeKind::write(json::Writer& w, const ResumeOutcome& v) const {
  cli::report::serialize_resume_outcome(w, v);
}

}  // namespace zorbek::core

namespace zorbek::cli::progress {

const core::report::Header& report_event_header(const ReportEvent& event) {
  return std::visit([](const auto& e) -> const core::report::Header& { return e.header; }, event);
}

// Kind, run id and sequence are filled for every event. The mutant fields are set only for a
// started mutant and the `finished` part only for a finished one; otherwise they keep their
// defaults.
core::ReportEventView report_event_view(const ReportEvent& event) {
  core::ReportEventView view;
  const core::report::Header& header = report_event_header(event);
  view.kind = report_event_kind(event);
  view.run_id = header.run_id;
  view.sequence = header.sequence;
  if (const auto* started = std::get_if<core::report::MutantStarted>(&event)) {
    view.mutant_id = started->mutant_id;
    view.mutant_sequence = started->mutant_sequence;
  } else if (const auto* finished = std::get_if<core::report::MutantFinished>(&event)) {
    view.finished.candidate_id = finished->candidate.id;
    view.finished.candidate_sequence = finished->candidate.sequence;
    view.finished.status = finished->status;
    view.finished.termination = finished->termination;
    view.finished.output_state = finished->output_state;
    view.finished.has_output = finished->output.has_value();
    view.finished.diagnostics = finished->diagnostics;
  }
  return view;
}

// Takes the run id and the selection out of `legacy`, which should not be read afterwards. Fields
// that the legacy form does not set here keep their defaults.
RunSummaryRecord summary_of_legacy(LegacyV2RunSummary&& legacy) {
  RunSummaryRecord out;
  out.header = {legacy.schema_version, legacy.sequence, std::move(legacy.run_id)};
  out.counts = legacy.counts;
  out.complete = legacy.complete;
  out.exit_code = legacy.exit_code;
  out.verification_selection = std::move(legacy.verification_selection);
  return out;
}

json::Result<ReportEvent> read_report_event_text(std::string_view text) {
  json::TextReader envelope_reader(text);
  ZORBEK_TRY_ASSIGN(Envelope envelope, json::read<Envelope>(envelope_reader));
  // Cut where the envelope ended, so the second pass does not see what follows it. The check after
  // this refuses trailing text, and each reader made below starts again at the first byte.
  const std::string_view event = text.substr(0, envelope_reader.offset());
  ZORBEK_TRY(envelope_reader.finish());
  return read_event_of_kind(envelope.kind, [event] { return json::TextReader(event); });
}

}  // namespace zorbek::cli::progress
