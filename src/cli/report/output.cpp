/*
 * Routes each report event to the stream and format chosen for the run and turns failures into an
 * EffectFailed for the event's id. open_report_output makes the format part, write_report_event is
 * then called once per event, and close_report_output ends the run. Diagnostic events branch off
 * first and go to the diagnostics stream; the others are dispatched on the ReportFormat variant to
 * a JSON line, the JSON document writer or the human text. Writes to the diagnostics stream can be
 * guarded by a process-side recursive mutex, switched on by lock_diagnostics.
 */
#include "cli/report/output.hpp"

#include <mutex>
#include <optional>

#include "cli/log/log.hpp"
#include "cli/report/human.hpp"
#include "core/report_json.hpp"
#include "json/writer.hpp"
#include "util/escape.hpp"
#include "util/overloaded.hpp"

namespace zorbek::cli::report {
namespace {

using core::EffectFailed;
using core::EffectId;
using core::RunError;

constexpr std::string_view k_log_target = "zorbek_cli::report";

// Takes any RunError alternative by value and moves it in, so each caller names just the variant
// it needs.
EffectFailed failed(EffectId id, auto variant) { return EffectFailed{id, RunError{std::move(variant)}}; }

// Serializes the event and a line feed into `line`.
void json_line(std::string& line, const core::OutputEvent& event) {
  line.clear();
  json::Writer w(line);
  core::write_output_event(w, event);
  line.push_back('\n');
  // The replacement is not an error: the event is still written, and only a debug entry records
  // how many there were.
  if (w.replaced_invalid_utf8() != 0 && log::enabled(log::Level::Debug, k_log_target)) {
    log::debug(k_log_target, {}, "invalid UTF-8 in a report event written as U+FFFD",
               {log::Field("replaced", w.replaced_invalid_utf8())});
  }
}

std::expected<void, std::error_code> write_and_flush(ReportStream& stream, std::string_view bytes) {
  // A failed write returns its own error and skips the flush.
  if (auto r = stream.write(bytes); !r) {
    return r;
  }
  return stream.flush();
}

// A diagnostic event: to the diagnostics stream in every format.
std::expected<EffectId, EffectFailed> write_diagnostic(ReportOutput& sink, const core::OutputEvent& event,
                                                       EffectId id) {
  // Constructed unlocked and locked only on request. Once taken, the lock is held through the
  // flush until return, so that others using the same mutex cannot write in the middle of the
  // event.
  std::unique_lock<std::recursive_mutex> lock(diagnostics_stream_lock(), std::defer_lock);
  if (sink.lock_diagnostics) {
    lock.lock();
  }
  // Only the human format gets text here. The other formats share the JSON line, so a run with a
  // JSON document still reports its diagnostics as separate lines.
  if (std::holds_alternative<HumanFormat>(sink.format)) {
    if (auto r = human_report_write_event(*sink.diagnostics, event); !r) {
      return std::unexpected(report_error_human_event(r.error(), id));
    }
    return id;
  }
  // A fresh line per event: a long message does not pin a large buffer.
  std::string line;
  line.reserve(8192);
  json_line(line, event);
  if (auto r = write_and_flush(*sink.diagnostics, line); !r) {
    return std::unexpected(report_error_jsonl_event(r.error(), id));
  }
  return id;
}

// The human format shows a finished mutant's diagnostics on standard error.
std::expected<void, std::error_code> write_mutant_diagnostics(ReportOutput& sink,
                                                              const core::report::MutantFinished& finished) {
  // Returns before touching the lock or the stream, so a mutant without diagnostics costs no
  // flush.
  if (finished.diagnostics.empty()) {
    return {};
  }
  std::unique_lock<std::recursive_mutex> lock(diagnostics_stream_lock(), std::defer_lock);
  if (sink.lock_diagnostics) {
    lock.lock();
  }
  std::string text;
  for (const core::SessionDiagnostic& d : finished.diagnostics) {
    text.clear();
    util::append_escaped(text, d.level, util::k_report_text);
    text.push_back(' ');
    util::append_escaped(text, d.code, util::k_report_text);
    text.append(": ");
    util::append_escaped(text, d.message, util::k_report_text);
    text.push_back('\n');
    // One write per diagnostic and a single flush after the last. A failure stops the loop, and
    // the remaining diagnostics are not written.
    if (auto r = sink.diagnostics->write(text); !r) {
      return r;
    }
  }
  return sink.diagnostics->flush();
}

}  // namespace

// Only the json branch can fail, since it alone creates a file. The writer is moved to the heap
// and owned by the format part, so releasing that part later destroys the writer too.
std::expected<ReportFormat, std::error_code> open_report_output(core::OutputFormat format,
                                                                const std::filesystem::path& report_dir) {
  switch (format) {
    case core::OutputFormat::json: {
      auto writer = JsonReportWriter::create(report_dir);
      if (!writer) {
        return std::unexpected(writer.error());
      }
      return ReportFormat{JsonFormat{std::make_unique<JsonReportWriter>(std::move(*writer))}};
    }
    case core::OutputFormat::jsonl: return ReportFormat{JsonLinesFormat{}};
    case core::OutputFormat::human: return ReportFormat{HumanFormat{}};
  }
  // Reached only for a value outside the enumeration, which is treated as human.
  return ReportFormat{HumanFormat{}};
}

std::expected<EffectId, EffectFailed> write_report_event(ReportOutput& sink, const core::OutputEvent& event,
                                                         EffectId id) {
  // Tested before the format, so a diagnostic never reaches the handlers below or the report
  // stream.
  if (std::holds_alternative<core::report::Diagnostic>(event)) {
    return write_diagnostic(sink, event, id);
  }
  return std::visit(
      util::Overloaded{
          [&](JsonLinesFormat&) -> std::expected<EffectId, EffectFailed> {
            json_line(sink.line, event);
            // The result is kept until the buffer has been looked at, so an oversized buffer is
            // given back after a failed write as well. Swapping with an empty string frees the
            // memory, which clear() would not do.
            auto r = write_and_flush(*sink.out, sink.line);
            if (sink.line.capacity() > 64 * 1024) {
              std::string().swap(sink.line);
            }
            if (!r) {
              return std::unexpected(report_error_jsonl_event(r.error(), id));
            }
            return id;
          },
          [&](JsonFormat& json) -> std::expected<EffectId, EffectFailed> {
            // Most calls only store or spool the event; sink.out is first written when
            // run_finished arrives.
            if (auto r = json.writer->write_event(event, *sink.out); !r) {
              return std::unexpected(report_error_json_document(r.error(), id));
            }
            return id;
          },
          [&](HumanFormat&) -> std::expected<EffectId, EffectFailed> {
            if (auto r = human_report_write_event(*sink.out, event); !r) {
              return std::unexpected(report_error_human_event(r.error(), id));
            }
            // The mutant's line has been written and flushed by now, so its diagnostics follow it.
            // If that line failed, they are skipped.
            if (const auto* finished = std::get_if<core::report::MutantFinished>(&event)) {
              if (auto r = write_mutant_diagnostics(sink, *finished); !r) {
                return std::unexpected(report_error_human_event(r.error(), id));
              }
            }
            return id;
          },
          [&](ReleasedFormat&) -> std::expected<EffectId, EffectFailed> {
            return std::unexpected(failed(id, RunError::ReportState{"JSON report state was not initialized"}));
          },
      },
      sink.format);
}

std::expected<void, std::error_code> close_report_output(ReportOutput& sink) {
  // Both flush results are collected before either is checked, so a broken output stream does not
  // keep the diagnostics from being flushed.
  auto out = sink.out->flush();
  std::expected<void, std::error_code> diagnostics;
  {
    // Taken whatever lock_diagnostics says, unlike in the event writers. The mutex is recursive,
    // so a thread that already holds it does not block itself.
    std::lock_guard<std::recursive_mutex> lock(diagnostics_stream_lock());
    diagnostics = sink.diagnostics->flush();
  }
  // Happens even when a flush failed. A second close finds ReleasedFormat and only flushes again.
  if (std::holds_alternative<JsonFormat>(sink.format)) {
    sink.format = ReleasedFormat{};  // drops the stored events and closes the spool
  }
  if (!out) {
    return out;
  }
  return diagnostics;
}

EffectFailed report_error_json_document(const JsonReportError& error, EffectId id) {
  switch (error.kind) {
    case JsonReportError::Kind::Io: return failed(id, RunError::ReportIo{error.operation, error.message});
    case JsonReportError::Kind::Serialization:
      // A set code means the output stream refused the bytes, not that the JSON could not be made.
      // A full disk during the summary arrives as Serialization with a code and is therefore
      // reported as ReportIo.
      if (error.io) {
        return failed(id, RunError::ReportIo{"serialize JSON report", error.message});
      }
      return failed(id, RunError::ReportSerialization{error.message});
    case JsonReportError::Kind::State: return failed(id, RunError::ReportState{error.message});
  }
  // Covers a kind outside the enumeration and keeps its message.
  return failed(id, RunError::ReportState{error.message});
}

EffectFailed report_error_jsonl_event(std::error_code io, EffectId id) {
  return failed(id, RunError::ReportIo{"write JSON Lines event", io.message()});
}

EffectFailed report_error_human_event(std::error_code io, EffectId id) {
  return failed(id, RunError::ReportIo{"write human report event", io.message()});
}

}  // namespace zorbek::cli::report
