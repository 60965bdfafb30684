#pragma once
// What `progress` shows once every input is read and every adjacent pair
// compared: warnings on standard error, then human text or one compact JSON
// document (schema_version 1, or 2 with details) on standard output. The
// renderer computes nothing; it formats the inputs, the tracker and the
// optional details.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "cli/args/enums.hpp"
#include "cli/progress/compare_repeat.hpp"
#include "core/report/compare_details.hpp"
#include "core/report/compare_report.hpp"
#include "core/report/report_input_error.hpp"
#include "core/report/validate_result.hpp"
#include "json/writer.hpp"

namespace zorbek::cli::progress {

// One input of the series, in input order: the path as written on the
// command line, why it is unusable (none when usable), and what it repeats.
struct ProgressInput {
  std::string source;
  std::optional<core::report::UnusableReason> reason;
  InputRepeat repeat;
};

// The identified changes of the final pair (present only with --details).
// `previous_input` and `current_input` count from 0; `relation` is none and
// `available` false when the final pair was not compared.
struct ProgressDetails {
  core::report::PairDetails pair;
  std::size_t previous_input = 0;
  std::size_t current_input = 0;
  std::optional<core::report::IdentityRelation> relation;
  std::uint64_t limit = 0;
  bool available = false;
};

// Writes the warnings to `err`, then the result to `out`. A failed write of a
// warning, of a human line or of the newline after the JSON document is
// OutputWrite; a failure while the JSON document itself is written is
// OutputSerialization. What was written before a failure stays written.
[[nodiscard]] std::expected<void, core::report::ReportInputError> render_progress(
    args::ProgressFormat format, std::span<const ProgressInput> inputs, const core::report::ProgressTracker& tracker,
    const std::optional<ProgressDetails>& details, json::Sink& out, json::Sink& err);

}  // namespace zorbek::cli::progress
