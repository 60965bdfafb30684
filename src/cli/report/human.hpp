#pragma once
// The human report: each event as one or more plain lines for a person.
// Every path, message and source text is escaped before it is shown (C0 and
// C1 controls, DEL, line and paragraph separators, bidirectional and other
// invisible format characters, invalid UTF-8 as U+FFFD), so a file name that
// holds ESC or a line feed cannot rewrite the terminal or forge a line
// (util::k_report_text).

#include <expected>
#include <string>
#include <string_view>
#include <system_error>

#include "cli/report/stream.hpp"
#include "core/run_report.hpp"

namespace zorbek::cli::report {

// Writes the event's lines (one write per line), then flushes; returns the
// first write or flush error, after which the lines before it stay written.
[[nodiscard]] std::expected<void, std::error_code> human_report_write_event(ReportStream& out,
                                                                            const core::OutputEvent& event);

// The selection line and, with sampling, the sample line.
[[nodiscard]] std::expected<void, std::error_code> human_write_verification_selection(
    ReportStream& out, const core::VerificationSelection& selection);

// "exit (1)", "exit (-1)", "timeout", "out_of_memory", "process_limit", "cancelled".
std::string termination_label(const core::ProcessTermination& termination);

}  // namespace zorbek::cli::report
