#pragma once
// What a failed baseline printed, put into the report as warning diagnostics
// before its baseline_finished event: one header warning, then the retained
// output in chunks of at most 16384 bytes read back from its spool file, each
// decoded as UTF-8 with U+FFFD for bad bytes and with control characters made
// visible (util::k_test_output: tab and line feed stay). Nothing here fails the run: read problems become warnings, and
// a warning that cannot be delivered ends the step quietly (the caller stops asking for more).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/run_report.hpp"
#include "platform/fd/unique_fd.hpp"

namespace zorbek::cli::report {

// The sequence number and effect identity of events that belong to no effect.
inline constexpr std::uint64_t k_no_effect = 18446744073709551615ULL;

// A diagnostic event with schema version 4.
core::report::Diagnostic diagnostic_event_new(std::string_view run_id, std::uint64_t sequence, std::string_view level,
                                              std::string_view code, std::string_view message);

struct LossyText {
  std::string text;
  std::size_t consumed = 0;
};

// Decodes `bytes` as UTF-8, each maximal invalid subpart as U+FFFD. A
// sequence cut off by the end is left unconsumed unless `last`, when it
// becomes one U+FFFD.
LossyText baseline_output_decode_lossy(std::string_view bytes, bool last);

// The whole step for one baseline, one warning at a time: each `next` reads
// at most one chunk of the spool (blocking) and gives the warning for it, the
// header first, a read problem as the last; none once the output is done.
// `output_dir` is the directory of the process output spools; the file is
// the token (a UUID) and ".bin". Only one chunk is ever held, whatever the
// spool retained.
class BaselineOutputReader {
 public:
  BaselineOutputReader(std::string run_id, const std::filesystem::path& output_dir, core::OutputSpoolRef spool);
  [[nodiscard]] std::optional<core::report::Diagnostic> next();

 private:
  [[nodiscard]] core::report::Diagnostic warning(std::string_view code, std::string_view message);
  [[nodiscard]] std::optional<core::report::Diagnostic> finish(std::string_view code, std::string_view message);

  std::string run_id_;
  std::filesystem::path path_;
  core::OutputSpoolRef spool_;
  platform::UniqueFd file_;
  bool started_ = false;
  bool done_ = false;
  std::uint64_t remaining_ = 0;
  std::uint64_t offset_ = 0;
  std::string pending_;
};

}  // namespace zorbek::cli::report
