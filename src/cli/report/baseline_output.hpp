#pragma once
// What a failed baseline printed, put into the report as warning diagnostics
// before its baseline_finished event: one header warning, then the retained
// output in chunks of at most 16384 bytes read back from its spool file, each
// decoded as UTF-8 with U+FFFD for bad bytes and with control characters made
// visible. Nothing here fails the run: read problems become warnings, and a
// warning that cannot be delivered ends the step quietly.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/run_report.hpp"

namespace zorbek::cli::report {

// The sequence number and effect identity of events that belong to no effect.
inline constexpr std::uint64_t k_no_effect = 18446744073709551615ULL;

// Delivers one warning event (with the no-effect identity) and says whether
// it went out. The run shell implements it with its report delivery; tests
// record the events.
class WarningDelivery {
 public:
  virtual ~WarningDelivery() = default;
  virtual bool deliver(core::report::Diagnostic warning) = 0;
};

// A diagnostic event with schema version 4.
core::report::Diagnostic diagnostic_event_new(std::string_view run_id, std::uint64_t sequence, std::string_view level,
                                              std::string_view code, std::string_view message);

// Builds a "warning" diagnostic (sequence `k_no_effect`) and delivers it.
bool baseline_output_emit_warning(std::string_view run_id, WarningDelivery& delivery, std::string_view code,
                                  std::string_view message);

struct LossyText {
  std::string text;
  std::size_t consumed = 0;
};

// Decodes `bytes` as UTF-8, each maximal invalid subpart as U+FFFD. A
// sequence cut off by the end is left unconsumed unless `last`, when it
// becomes one U+FFFD.
LossyText baseline_output_decode_lossy(std::string_view bytes, bool last);

// Keeps tab, line feed and printable characters; carriage return becomes
// "\r" and every other C0 control, DEL and C1 control "\u{hex}".
std::string baseline_output_sanitize(std::string_view text);

// The whole step for one baseline. `output_dir` is the directory of the
// process output spools; the file is the token (a UUID) and ".bin".
void report_baseline_output(std::string_view run_id, WarningDelivery& delivery, const std::filesystem::path& output_dir,
                            const core::OutputSpoolRef& spool);

}  // namespace zorbek::cli::report
