/*
 * Turns report bytes and parsed schema-2 events into the record types used by validation. Whole
 * documents go straight to the JSON text reader. Each legacy event passes through one shared
 * template that checks the shape, matches and removes the kind, and reads the remaining members as
 * the wanted record. The functions at the end unpack mutant events and their statuses for later
 * checks. Parsed values, held events and event lists are taken by value and consumed by moving.
 */
#include "core/report/read_report.hpp"

#include <utility>

#include "util/fatal.hpp"

namespace zorbek::core::report {

namespace {

// Checks the shape and kind of a schema-2 event, then reads the rest of it.
template <class R>
ReportResult<R> read_legacy_event(const std::string& path, json::Value value, core::ReportEventKind expected_kind) {
  if (value.kind() != json::Kind::object) {
    return std::unexpected(invalid_report_structure(path, "legacy report events must be JSON objects"));
  }
  json::Value::Object& members = value.as_object();
  bool kind_matches = false;
  for (auto it = members.begin(); it != members.end(); ++it) {
    // A missing kind leaves the flag false, so it fails with the same message as a wrong one.
    if (it->key == "kind") {
      // The type test comes first so that as_string is reached only for a string value.
      kind_matches = it->value.kind() == json::Kind::string &&
                     it->value.as_string() == core::report_event_kind_name(expected_kind);
      // The erase works on `value` itself through the reference, so the record reader below does
      // not meet this member. The loop must stop right after it, since the iterator no longer
      // names a valid element.
      members.erase(it);
      break;
    }
  }
  if (!kind_matches) {
    return std::unexpected(invalid_report_structure(path, "legacy report event kind is invalid"));
  }
  auto record = json::read_value<R>(value);
  if (!record) {
    return std::unexpected(ReportInputError::json_error(path, std::move(record).error()));
  }
  return std::move(record).value();
}

}  // namespace

json::Result<void> read_report_event_into(json::TextReader& reader, ReportEvent& event) {
  return ReportEventKindReader{}.read_into(reader, event);
}

json::Result<RunReportDocument> read_run_report_document(std::string_view bytes) {
  return json::read_text<RunReportDocument>(bytes);
}

json::Result<LegacyV2ReportDocument> read_legacy_report_document(std::string_view bytes) {
  return json::read_text<LegacyV2ReportDocument>(bytes);
}

ReportResult<ProgressRunStarted> read_legacy_run_started(const std::string& path, HeldRunStarted held) {
  // Only the event is moved out of `held`; the rest is still needed for the configuration read
  // that follows.
  ZORBEK_TRY_ASSIGN(ProgressRunStarted run, read_legacy_event<ProgressRunStarted>(path, std::move(held.event),
                                                                                  core::ReportEventKind::RunStarted));
  // A configuration that cannot be read fails the whole event as a JSON error on the same path,
  // and the run already read is dropped.
  if (auto config = read_held_configuration(held, run); !config) {
    return std::unexpected(ReportInputError::json_error(path, std::move(config).error()));
  }
  return run;
}

ReportResult<core::report::BaselineFinished> read_legacy_baseline_event(const std::string& path, json::Value value) {
  return read_legacy_event<core::report::BaselineFinished>(path, std::move(value),
                                                           core::ReportEventKind::BaselineFinished);
}

ReportResult<core::report::MutantFinished> read_legacy_mutant_event(const std::string& path, json::Value value) {
  return read_legacy_event<core::report::MutantFinished>(path, std::move(value), core::ReportEventKind::MutantFinished);
}

ReportResult<RunSummaryRecord> read_legacy_run_summary(const std::string& path, json::Value value) {
  // The schema-2 summary is read in its own shape first and converted afterwards, so callers
  // handle a single summary type.
  ZORBEK_TRY_ASSIGN(LegacyV2RunSummary legacy,
                    read_legacy_event<LegacyV2RunSummary>(path, std::move(value), core::ReportEventKind::RunFinished));
  return summary_of_legacy(std::move(legacy));
}

ReportResult<std::vector<core::report::MutantFinished>> read_legacy_mutants(const std::string& path,
                                                                            std::vector<json::Value> values) {
  std::vector<core::report::MutantFinished> out;
  out.reserve(values.size());
  for (json::Value& value : values) {
    // A failure leaves the function here, discarding the records gathered so far.
    ZORBEK_TRY_ASSIGN(core::report::MutantFinished record, read_legacy_mutant_event(path, std::move(value)));
    out.push_back(std::move(record));
  }
  return out;
}

std::vector<core::report::MutantFinished> mutant_finished_records(std::vector<ReportEvent> events) {
  std::vector<core::report::MutantFinished> out;
  out.reserve(events.size());
  for (ReportEvent& event : events) {
    // get_if yields null for any other alternative. The kinds were to be checked before this call,
    // so a mismatch is a broken precondition and not an input error to report.
    auto* finished = std::get_if<core::report::MutantFinished>(&event);
    if (finished == nullptr) {
      util::fatal_internal("validate_structure requires only mutant_finished events");
    }
    out.push_back(std::move(*finished));
  }
  return out;
}

// Element i of the result belongs to mutant i, and an empty list gives an empty result.
std::vector<core::MutationStatus> mutant_statuses(const std::vector<core::report::MutantFinished>& mutants) {
  std::vector<core::MutationStatus> out;
  out.reserve(mutants.size());
  for (const core::report::MutantFinished& mutant : mutants) {
    out.push_back(mutant.status);
  }
  return out;
}

}  // namespace zorbek::core::report
