#pragma once
// The `progress` series: every report path in command-line order is loaded,
// checked for repeating an earlier input, and from the second on compared
// with the one before it; the outcome is rendered once at the end. Only the
// previous and the current report are held at any time.

#include <expected>

#include "cli/args/records.hpp"
#include "core/report/report_input_error.hpp"
#include "json/writer.hpp"
#include "platform/fd/sys.hpp"

namespace zorbek::cli::progress {

// Runs the series of `args` and returns its exit code: 1 when
// --fail-on-regression is set and the latest state is regressing, else 0.
// The first input that fails to load ends the series with its error before
// anything is written; a failed write of the output is the render error.
// Reports are read through `sys`; warnings go to `err`, the result to `out`.
[[nodiscard]] std::expected<int, core::report::ReportInputError> progress_command(const args::RawProgressArgs& args,
                                                                                  platform::Sys& sys, json::Sink& out,
                                                                                  json::Sink& err);

}  // namespace zorbek::cli::progress
