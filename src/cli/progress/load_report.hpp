#pragma once
// Loading one `progress` input: the file is read once through the hashing
// reading stack (load_input.hpp), its format is recognised from its first
// non-blank line and its schema version (JSON Lines of schema 3 or 4, the
// schema 3/4 document, or the legacy schema-2 document), and what it holds is
// read and validated. The result is the validated report (usable or not)
// with the SHA-256 of every byte of the file; a file that cannot be read,
// parsed or validated is a `ReportInputError`.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "core/report/report_input_error.hpp"
#include "core/report/validate_result.hpp"
#include "platform/fd/sys.hpp"
#include "util/hash.hpp"

namespace zorbek::cli::progress {

struct LoadedReport {
  core::report::ValidatedReport report;
  util::Digest32 digest{};
};

// What the first JSON object of a text reveals: its shape, and its schema
// version, which is meaningful unless the shape is undecided (a decided
// shape always comes with a version).
struct ReportDispatch {
  enum class Shape : std::uint8_t { document, event, undecided };
  Shape shape = Shape::undecided;
  std::uint32_t schema_version = 0;
  bool operator==(const ReportDispatch&) const = default;
};

// Looks only at the keys of the first object of `bytes`: "kind" makes it an
// event, "run", "baseline", "mutants" or "summary" a document (unless "kind"
// came first), and "schema_version" gives the version. The reading stops as
// soon as both are known; text after the first object is never looked at.
// Anything else (not an object, malformed JSON before a decision, a bad
// version or kind value) is undecided. Never fails.
[[nodiscard]] ReportDispatch classify_report_text(std::string_view bytes);

// Loads the report at `path`. `sys` serves the file's open and reads.
[[nodiscard]] std::expected<LoadedReport, core::report::ReportInputError> load_progress_report(platform::Sys& sys,
                                                                                               const std::string& path);

}  // namespace zorbek::cli::progress
