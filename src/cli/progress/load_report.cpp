/*
 * Turns one input path into a validated report plus a digest. The first non-blank line is
 * classified by its top-level keys: an event sends the line and the still open reader to the JSON
 * Lines path, and anything else is read whole and parsed as a single document, legacy or current.
 * The text already taken from the reader is passed along in both cases, since it cannot be read
 * again. Failures leave as the error half of the result, and the digest is taken last because it
 * ends the hash.
 */
#include "cli/progress/load_report.hpp"

#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "cli/progress/load_input.hpp"
#include "cli/progress/read_jsonl.hpp"
#include "core/report/read_report.hpp"
#include "core/report/validate_report.hpp"
#include "json/text_reader.hpp"
#include "util/expected.hpp"

namespace zorbek::cli::progress {
namespace {

using Shape = ReportDispatch::Shape;

constexpr std::uint32_t k_legacy_schema = 2;

bool document_key(std::string_view key) {
  return key == "run" || key == "baseline" || key == "mutants" || key == "summary";
}

// The walk of classify_report_text; an error means undecided.
json::Result<ReportDispatch> dispatch_keys(std::string_view bytes) {
  json::TextReader reader(bytes);
  ZORBEK_TRY_ASSIGN(json::Kind kind, reader.peek());
  if (kind != json::Kind::object) {
    return ReportDispatch{};
  }
  ZORBEK_TRY(reader.begin_object());
  Shape shape = Shape::undecided;
  std::optional<std::uint32_t> version;
  for (;;) {
    ZORBEK_TRY_ASSIGN(std::optional<std::string_view> key, reader.next_key());
    if (!key) {
      break;
    }
    if (*key == "schema_version") {
      ZORBEK_TRY_ASSIGN(json::Kind value_kind, reader.peek());
      if (value_kind != json::Kind::number) {
        // A bad version makes the whole text undecided, even if a shape was already found.
        return ReportDispatch{};
      }
      ZORBEK_TRY_ASSIGN(json::Scalar value, reader.scalar());
      // The range is checked before the narrowing cast, which would turn 4294967296 into 0.
      if (value.number.kind != json::Number::Kind::unsigned_int ||
          value.number.unsigned_int > std::numeric_limits<std::uint32_t>::max()) {
        return ReportDispatch{};
      }
      version = static_cast<std::uint32_t>(value.number.unsigned_int);
      if (shape != Shape::undecided) {
        break;
      }
    } else if (*key == "kind") {
      ZORBEK_TRY_ASSIGN(json::Kind value_kind, reader.peek());
      if (value_kind != json::Kind::string) {
        return ReportDispatch{};
      }
      ZORBEK_TRY(reader.skip());
      // This overrides a document key only while the version is unknown:
      // {"run":{},"kind":"x","schema_version":3} is an event, but with the version placed first
      // the walk stops at "run" and answers document.
      shape = Shape::event;  // even after a document key
      if (version) {
        break;
      }
    } else {
      if (document_key(*key) && shape == Shape::undecided) {
        shape = Shape::document;
        // Stopping before the value is skipped lets an incomplete line be decided:
        // {"schema_version":3,"run":{ is already a document of version 3, though its object is
        // still open.
        if (version) {
          break;
        }
      }
      ZORBEK_TRY(reader.skip());
    }
  }
  if (!version) {
    return ReportDispatch{};
  }
  // A version without any telling key counts as a document, so {"schema_version":2} goes to the
  // legacy reader, which then reports what is wrong with it.
  return ReportDispatch{shape == Shape::undecided ? Shape::document : shape, *version};
}

std::unexpected<core::report::ReportInputError> unsupported(const std::string& path, std::uint32_t version) {
  return std::unexpected(core::report::ReportInputError::unsupported_schema(path, version));
}

std::unexpected<core::report::ReportInputError> json_failure(const std::string& path, json::ReadError error) {
  return std::unexpected(core::report::ReportInputError::json_error(path, std::move(error)));
}

// The schema-2 document: its events are judged and converted one by one,
// then the records go through the rules that apply to them.
std::expected<core::report::ValidatedReport, core::report::ReportInputError> load_legacy(const std::string& path,
                                                                                         std::string_view text) {
  auto read = core::report::read_legacy_report_document(text);
  if (!read) {
    return json_failure(path, std::move(read).error());
  }
  core::report::LegacyV2ReportDocument& document = *read;
  // Dispatch stopped at the first keys it needed, so the version from the full parse is checked in
  // its own right, as are those of the run and of the other records below.
  if (document.schema_version != k_legacy_schema) {
    return unsupported(path, document.schema_version);
  }
  ZORBEK_TRY_ASSIGN(core::report::ProgressRunStarted run,
                    core::report::read_legacy_run_started(path, std::move(document.run)));
  if (run.schema_version != k_legacy_schema) {
    return unsupported(path, run.schema_version);
  }
  if (run.resume) {
    return std::unexpected(core::report::invalid_report_structure(path, "resume metadata requires report schema 4"));
  }
  std::optional<core::report::BaselineFinished> baseline;
  if (document.baseline) {
    ZORBEK_TRY_ASSIGN(baseline, core::report::read_legacy_baseline_event(path, std::move(*document.baseline)));
  }
  ZORBEK_TRY_ASSIGN(std::vector<core::report::MutantFinished> mutants,
                    core::report::read_legacy_mutants(path, std::move(document.mutants)));
  ZORBEK_TRY_ASSIGN(core::report::RunSummaryRecord summary,
                    core::report::read_legacy_run_summary(path, std::move(document.summary)));
  // These version checks wait until the baseline, mutants and summary have all been converted, so
  // a conversion error in the summary is reported ahead of a wrong version in the baseline. They
  // come before the record rules, which therefore see schema 2 throughout.
  if (baseline && baseline->header.schema_version != k_legacy_schema) {
    return unsupported(path, baseline->header.schema_version);
  }
  for (const auto& mutant : mutants) {
    if (mutant.header.schema_version != k_legacy_schema) {
      return unsupported(path, mutant.header.schema_version);
    }
  }
  if (summary.header.schema_version != k_legacy_schema) {
    return unsupported(path, summary.header.schema_version);
  }
  ZORBEK_TRY(core::report::validate_legacy_report_records(path, run, baseline, mutants, summary));
  core::report::ValidatedReport report;
  report.source = path;
  report.reason =
      core::report::classify_report(baseline ? std::optional(baseline->termination) : std::nullopt, summary.complete);
  // A report with a reason is still a successful result, but its mutants are not passed on.
  if (!report.reason) {
    report.mutants = std::move(mutants);
  }
  return report;
}

std::expected<core::report::ValidatedReport, core::report::ReportInputError> load_document(const std::string& path,
                                                                                           std::string_view text) {
  auto read = core::report::read_run_report_document(text);
  if (!read) {
    return json_failure(path, std::move(read).error());
  }
  return core::report::validate_structure(path, std::move(*read));
}

}  // namespace

ReportDispatch classify_report_text(std::string_view bytes) {
  auto dispatch = dispatch_keys(bytes);
  return dispatch ? *dispatch : ReportDispatch{};
}

std::expected<LoadedReport, core::report::ReportInputError> load_progress_report(platform::Sys& sys,
                                                                                 const std::string& path) {
  auto opened = ReportInputReader::open(sys, path);
  if (!opened) {
    return std::unexpected(core::report::ReportInputError::io_error(path, opened.error().text()));
  }
  ReportInputReader& reader = *opened;
  std::string text;
  ZORBEK_TRY(read_nonblank_line(path, reader, text));
  ReportDispatch dispatch = classify_report_text(text);
  std::expected<core::report::ValidatedReport, core::report::ReportInputError> validated;
  if (dispatch.shape == Shape::event) {
    // The first line is handed over along with the reader, which has already moved past it.
    ZORBEK_TRY_ASSIGN(core::report::JsonlReport read, read_jsonl_report(path, reader, text));
    validated = core::report::validate_jsonl_structure(path, std::move(read));
  } else {
    if (auto rest = reader.read_to_end(text); !rest) {
      return std::unexpected(core::report::ReportInputError::io_error(path, rest.error().text()));
    }
    // A document spread over several lines may start with a lone "{", which decides nothing, so
    // the complete text is classified again. An event shape found only now still goes to a
    // document loader, as the reader has been drained.
    if (dispatch.shape == Shape::undecided) {
      dispatch = classify_report_text(text);
    }
    // Text that is still undecided goes to the current-format loader, whose parser or validation
    // supplies the error message.
    const bool legacy = dispatch.shape != Shape::undecided && dispatch.schema_version == k_legacy_schema;
    validated = legacy ? load_legacy(path, text) : load_document(path, text);
  }
  if (!validated) {
    return std::unexpected(std::move(validated).error());
  }
  return LoadedReport{std::move(*validated), reader.finish_digest()};
}

}  // namespace zorbek::cli::progress
