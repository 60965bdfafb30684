#pragma once
// Reading whole run reports from their bytes: the JSON document of schema 3
// and 4, the legacy schema-2 document and the events inside it, and the
// conversions that report validation uses once it has checked the kinds of a
// document's mutant entries.
//
// The readers settle shapes only (which keys, which kinds where); whether the
// values agree with each other is report validation's business. A reading
// failure is a `json::ReadError`; the legacy event readers, which also judge
// an event's "kind", fail with a `ReportInputError` naming the input path.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "core/report/report_input_error.hpp"
#include "core/report/report_records.hpp"
#include "json/value.hpp"

namespace zorbek::core::report {

template <class T>
using ReportResult = std::expected<T, ReportInputError>;

// One event at the reader's position, by its "kind" (any of the six), into
// `event` (whatever it held); on failure `event` is unspecified.
[[nodiscard]] json::Result<void> read_report_event_into(json::TextReader& reader, ReportEvent& event);

// A whole document; only white space may follow it.
[[nodiscard]] json::Result<RunReportDocument> read_run_report_document(std::string_view bytes);
[[nodiscard]] json::Result<LegacyV2ReportDocument> read_legacy_report_document(std::string_view bytes);

// One schema-2 event: `value` must be an object ("legacy report events must
// be JSON objects") whose "kind" is the string `expected_kind` ("legacy
// report event kind is invalid"); its other members are read as the record
// on the parsed-value path, a failure being Json. The run's configuration is
// read from its text when it was held there.
[[nodiscard]] ReportResult<ProgressRunStarted> read_legacy_run_started(const std::string& path, HeldRunStarted held);
[[nodiscard]] ReportResult<core::report::BaselineFinished> read_legacy_baseline_event(const std::string& path,
                                                                                      json::Value value);
[[nodiscard]] ReportResult<core::report::MutantFinished> read_legacy_mutant_event(const std::string& path,
                                                                                  json::Value value);
// The summary as the common summary record, without a disk record.
[[nodiscard]] ReportResult<RunSummaryRecord> read_legacy_run_summary(const std::string& path, json::Value value);
// Every element in order; the first failure is returned and nothing else.
[[nodiscard]] ReportResult<std::vector<core::report::MutantFinished>> read_legacy_mutants(
    const std::string& path, std::vector<json::Value> values);

// The records of mutant entries already checked to be mutant_finished
// events, in order; another kind is a fatal internal error.
[[nodiscard]] std::vector<core::report::MutantFinished> mutant_finished_records(std::vector<ReportEvent> events);
// The status of each mutant record, in order.
[[nodiscard]] std::vector<core::MutationStatus> mutant_statuses(
    const std::vector<core::report::MutantFinished>& mutants);

}  // namespace zorbek::core::report
