#pragma once
// Reading a JSON Lines run report: one report event per line, checked line by
// line against the report order rules while it is read, and assembled into
// the same `RunReportDocument` that a report written as one document gives
// (run, baseline, mutant_finished events, summary). The caller then puts the
// document through report validation like any other.
//
// Lines come from a `ReportLineReader`, the seam to the loader's buffered
// (and hashing) reader over the report file. One line buffer is reused for
// every line; only the run, the baseline, the finished mutants and the
// summary are kept, so memory grows with the finished mutants alone. The
// loader takes them as `JsonlReport` records (what the reading has already
// settled is not held as general events), which report validation accepts
// as they are.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/report/read_report.hpp"
#include "core/report/validate_report.hpp"
#include "platform/fd/handle_ops.hpp"

namespace zorbek::cli::progress {

class ReportLineReader {
 public:
  virtual ~ReportLineReader() = default;
  // Appends the next line to `line`: its bytes up to and including a line
  // feed, or to the end of the input for a last line without one. False,
  // with nothing appended, once the input has ended.
  virtual platform::IoResult<bool> read_line(std::string& line) = 0;
};

// A line made only of space, tab, carriage return and line feed (or empty).
[[nodiscard]] bool is_blank_line(std::string_view line);

// Empties `line` and reads lines into it until one is not blank: true with
// that line left in `line`, false (and `line` empty) at the end of the input.
// A read failure is Io.
[[nodiscard]] core::report::ReportResult<bool> read_nonblank_line(const std::string& path, ReportLineReader& reader,
                                                                  std::string& line);

// `line` holds the report's first non-blank line (the run_started event) and
// `reader` stands just after it. Reads and checks every further line to the
// end of the input. Failures: Io (reading), Json (a line that is not one
// readable event), UnsupportedSchema (a version other than 3 or 4), Invalid
// ("report schema versions must match", "mutant events require a preceding
// baseline", "baseline must occur once before mutant events", "JSONL report
// requires run_finished") and Record (the order rules refused an event). On
// success the input has been read to its end.
[[nodiscard]] core::report::ReportResult<core::report::JsonlReport> read_jsonl_report(const std::string& path,
                                                                                      ReportLineReader& reader,
                                                                                      std::string& line);

// The same reading, its result as the document a report written whole gives.
[[nodiscard]] core::report::ReportResult<core::report::RunReportDocument> validate_jsonl_report(
    const std::string& path, ReportLineReader& reader, std::string& line);

}  // namespace zorbek::cli::progress
