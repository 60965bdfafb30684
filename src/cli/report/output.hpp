#pragma once
// The report output sink: the one place where report events leave the
// program. Chosen once per run by the output format; owns the output stream
// (standard output: the report proper) and the diagnostics stream (standard
// error: diagnostic events in every format, and in the human format also the
// diagnostics of each finished mutant). Every failure is the `EffectFailed`
// of the event's effect with a report variant of `RunError`.
//
// One owner at a time (the run shell, or the pool thread running the current
// report operation); the sink can move between threads.

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <variant>

#include "cli/report/json_document.hpp"
#include "cli/report/stream.hpp"
#include "core/run_config.hpp"
#include "core/run_error.hpp"
#include "core/run_report.hpp"

namespace zorbek::cli::report {

// The sink's format part.
struct HumanFormat {};
struct JsonLinesFormat {};
struct JsonFormat {
  std::unique_ptr<JsonReportWriter> writer;
};
// A JSON sink after `close_report_output`: refuses every report event.
struct ReleasedFormat {};
using ReportFormat = std::variant<HumanFormat, JsonLinesFormat, JsonFormat, ReleasedFormat>;

struct ReportOutput {
  ReportFormat format;
  std::unique_ptr<ReportStream> out;
  std::unique_ptr<ReportStream> diagnostics;
  // Hold the diagnostics stream's lock across one event's diagnostic writes
  // (set when the sink is written from the blocking pool).
  bool lock_diagnostics = false;
  std::string line;  // reused buffer of one JSON line
};

// The format part for `format`; json creates the document's spool in
// `report_dir` (the error is the system's), the others create nothing.
[[nodiscard]] std::expected<ReportFormat, std::error_code> open_report_output(core::OutputFormat format,
                                                                              const std::filesystem::path& report_dir);

// Writes one event; the acknowledgement is `id`. Never retries; what was
// written before a failure stays on the stream.
[[nodiscard]] std::expected<core::EffectId, core::EffectFailed> write_report_event(ReportOutput& sink,
                                                                                   const core::OutputEvent& event,
                                                                                   core::EffectId id);

// Flushes both streams (both are tried), releases a JSON document's state
// (an unfinished document is never written; its spool goes) and returns the
// output stream's error, else the diagnostics stream's.
[[nodiscard]] std::expected<void, std::error_code> close_report_output(ReportOutput& sink);

// The failures of each writer as the event's `EffectFailed`.
core::EffectFailed report_error_json_document(const JsonReportError& error, core::EffectId id);
core::EffectFailed report_error_jsonl_event(std::error_code io, core::EffectId id);
core::EffectFailed report_error_human_event(std::error_code io, core::EffectId id);

}  // namespace zorbek::cli::report
