/*
 * Writes resume outcomes and output events as JSON objects, and holds the one instantiation of
 * each event's record kind. The alternative an event holds decides both its `kind` text and the
 * field table written after it.
 */
#include "core/report_json.hpp"

#include "json/shared_kind_impl.hpp"

namespace zorbek::core {

void ResumeOutcomeKind::write(json::Writer& w, const ResumeOutcome& v) const {
  const bool fresh = v.kind == ResumeOutcome::Kind::Fresh;
  w.begin_object();
  w.key("status");
  w.string(status_names[fresh ? 1 : 0]);
  if (fresh) {
    json::write_field(w, "reason", v.reason);
  }
  w.end_object();
}

std::string_view output_event_kind_name(const OutputEvent& event) {
  // The variant index is cast straight to the enum, so the alternatives of `OutputEvent` must keep
  // the order of `ReportEventKind`.
  return report_event_kind_name(static_cast<ReportEventKind>(event.index()));
}

void write_output_event(json::Writer& w, const OutputEvent& event) {
  w.begin_object();
  w.key("kind");
  w.string(output_event_kind_name(event));
  std::visit(
      [&w]<class E>(const E& payload) {
        static constexpr auto table = report::json_record(json::Tag<E>{});
        json::write_fields(w, table, payload);
      },
      event);
  w.end_object();
}

}  // namespace zorbek::core

namespace zorbek::json {
template struct SharedRecordKind<core::report::RunStarted>;
template struct SharedRecordKind<core::report::BaselineFinished>;
template struct SharedRecordKind<core::report::MutantStarted>;
template struct SharedRecordKind<core::report::MutantFinished>;
template struct SharedRecordKind<core::report::Diagnostic>;
template struct SharedRecordKind<core::report::RunFinished>;
}  // namespace zorbek::json
