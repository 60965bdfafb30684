/*
 * Builds a report from one event per line in a single pass. The caller hands over the first line
 * already read; a loop then takes each later line through parsing, the schema check and the order
 * rules before it is filed by kind. That order matters, because the filing moves data out of the
 * event and relies on the order rules having refused what may not come. One event object and one
 * line buffer serve the whole input.
 */
#include "cli/progress/read_jsonl.hpp"

#include <optional>
#include <utility>
#include <variant>

#include "core/report_sequence.hpp"
#include "util/fatal.hpp"

namespace zorbek::cli::progress {

namespace {

// Reads the next line into the emptied buffer; false at the end of the input.
core::report::ReportResult<bool> next_line(const std::string& path, ReportLineReader& reader, std::string& line) {
  // `read_line` appends, so without this the new line would be joined to the one before it.
  line.clear();
  auto more = reader.read_line(line);
  if (!more) {
    return std::unexpected(core::report::ReportInputError::io_error(path, more.error().text()));
  }
  return *more;
}

}  // namespace

// An empty line counts as blank too, since the search finds nothing in it.
bool is_blank_line(std::string_view line) {
  return line.find_first_not_of(std::string_view(" \t\r\n")) == std::string_view::npos;
}

core::report::ReportResult<bool> read_nonblank_line(const std::string& path, ReportLineReader& reader,
                                                    std::string& line) {
  for (;;) {
    ZORBEK_TRY_ASSIGN(bool more, next_line(path, reader, line));
    if (!more) {
      return false;
    }
    if (!is_blank_line(line)) {
      return true;
    }
  }
}

core::report::ReportResult<core::report::JsonlReport> read_jsonl_report(const std::string& path,
                                                                        ReportLineReader& reader, std::string& line) {
  core::report::JsonlReport document;
  {
    json::TextReader first(line);
    auto run = core::report::ProgressRunEventKind{}.read(first);
    if (run) {
      // Reading the event is not enough: text left over after it on the line is an error as well.
      // That error is put into `run`, so both cases leave through the one return below.
      if (auto end = first.finish(); !end) {
        run = std::unexpected(std::move(end).error());
      }
    }
    if (!run) {
      return std::unexpected(core::report::ReportInputError::json_error(path, std::move(run).error()));
    }
    document.run = std::move(run).value();
  }
  const std::uint32_t schema = document.run.schema_version;
  if (!core::report::supported_schema(schema)) {
    return std::unexpected(core::report::ReportInputError::unsupported_schema(path, schema));
  }
  document.schema_version = schema;

  // The run start is shown to the order rules through a view filled by hand, so that they know the
  // run id and the first sequence number before any later event is judged.
  core::ReportSequence sequence;
  core::ReportEventView start;
  start.kind = core::ReportEventKind::RunStarted;
  start.run_id = document.run.run_id;
  start.sequence = document.run.sequence;
  // A value here is the reason for refusal; an empty result means the event was accepted.
  if (auto refused = core::report_sequence_record(sequence, start)) {
    return std::unexpected(core::report::ReportInputError::record_error(path, std::move(*refused)));
  }

  bool mutant_seen = false;
  std::optional<core::report::RunSummaryRecord> summary;
  core::report::ReportEvent event;  // each line is read into it in place
  for (;;) {
    ZORBEK_TRY_ASSIGN(bool more, next_line(path, reader, line));
    if (!more) {
      break;
    }
    if (is_blank_line(line)) {
      continue;
    }
    json::TextReader text(line);
    auto read = core::report::read_report_event_into(text, event);
    if (read) {
      read = text.finish();
    }
    if (!read) {
      return std::unexpected(core::report::ReportInputError::json_error(path, std::move(read).error()));
    }
    const std::uint32_t version = core::report::report_event_header(event).schema_version;
    // Tested before the comparison with the first line, so the error names the nearer cause: after
    // a first line of version 3, a later 5 is unsupported while a later 4 is a mismatch.
    if (!core::report::supported_schema(version)) {
      return std::unexpected(core::report::ReportInputError::unsupported_schema(path, version));
    }
    if (version != schema) {
      return std::unexpected(core::report::invalid_report_structure(path, "report schema versions must match"));
    }
    // Has to come before the switch, which moves the kept events out of `event`.
    if (auto refused = core::report_sequence_record(sequence, core::report::report_event_view(event))) {
      return std::unexpected(core::report::ReportInputError::record_error(path, std::move(*refused)));
    }
    switch (core::report::report_event_kind(event)) {
      case core::ReportEventKind::RunStarted: util::fatal_internal("ReportSequence rejects duplicate run starts");
      case core::ReportEventKind::BaselineFinished:
        // One message covers both cases, a second baseline and a baseline after a mutant has
        // started.
        if (document.baseline || mutant_seen) {
          return std::unexpected(
              core::report::invalid_report_structure(path, "baseline must occur once before mutant events"));
        }
        // The kind chosen by the switch is the alternative held, so `get` does not throw. `event`
        // is left moved-from and is filled again from the next line.
        document.baseline = std::get<core::report::BaselineFinished>(std::move(event));
        break;
      case core::ReportEventKind::MutantStarted:
        mutant_seen = true;
        if (!document.baseline) {
          return std::unexpected(
              core::report::invalid_report_structure(path, "mutant events require a preceding baseline"));
        }
        break;
      case core::ReportEventKind::MutantFinished:
        document.mutants.push_back(std::get<core::report::MutantFinished>(std::move(event)));
        break;
      case core::ReportEventKind::Diagnostic: break;
      case core::ReportEventKind::RunFinished:
        // The loop does not stop here. Lines after the summary are still read, parsed and put to
        // the order rules.
        summary = std::get<core::report::RunSummaryRecord>(std::move(event));
        break;
    }
  }
  // Can be known only at the end of the input; a report cut short between two lines is caught
  // here.
  if (!summary) {
    return std::unexpected(core::report::invalid_report_structure(path, "JSONL report requires run_finished"));
  }
  document.summary = std::move(*summary);
  return document;
}

// Adds no checks to those of the reading; it only moves the records into the general document,
// whose baseline and mutants can take more than one form. Each is therefore built in place as the
// finished-event form. A missing baseline stays missing.
core::report::ReportResult<core::report::RunReportDocument> validate_jsonl_report(const std::string& path,
                                                                                  ReportLineReader& reader,
                                                                                  std::string& line) {
  ZORBEK_TRY_ASSIGN(core::report::JsonlReport read, read_jsonl_report(path, reader, line));
  core::report::RunReportDocument document;
  document.schema_version = read.schema_version;
  document.run = std::move(read.run);
  if (read.baseline) {
    document.baseline.emplace(std::in_place_type<core::report::BaselineFinished>, std::move(*read.baseline));
  }
  document.mutants.reserve(read.mutants.size());
  for (auto& mutant : read.mutants) {
    document.mutants.emplace_back(std::in_place_type<core::report::MutantFinished>, std::move(mutant));
  }
  document.summary = std::move(read.summary);
  return document;
}

}  // namespace zorbek::cli::progress
