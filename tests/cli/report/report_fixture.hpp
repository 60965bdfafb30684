#pragma once
// Shared pieces of the report tests: a fixed run's events and streams that
// record what they were given or fail on a chosen write.

#include <cstdint>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "cli/report/output.hpp"
#include "cli/report/stream.hpp"
#include "core/run_report.hpp"

namespace zorbek::cli::report::testing {

// Keeps every byte; fails the write with index `fail_at` (0-based) and every
// one after it when set, or the flush when `fail_flush`.
class RecordingStream final : public ReportStream {
 public:
  std::string bytes;
  std::size_t writes = 0;
  std::size_t flushes = 0;
  std::optional<std::size_t> fail_at;
  bool fail_flush = false;

  std::expected<void, std::error_code> write(std::string_view b) override {
    if (fail_at && writes >= *fail_at) {
      ++writes;
      return std::unexpected(std::make_error_code(std::errc::no_space_on_device));
    }
    ++writes;
    bytes.append(b);
    return {};
  }
  std::expected<void, std::error_code> flush() override {
    ++flushes;
    if (fail_flush) {
      return std::unexpected(std::make_error_code(std::errc::broken_pipe));
    }
    return {};
  }
};

inline const std::string k_run_id = "0b5e3c9a-4f1d-4c2e-9a7b-1d2e3f4a5b6c";

inline core::MutationCandidate candidate(std::uint64_t sequence, std::string path) {
  core::MutationCandidate c;
  c.id = "m1_" + std::string(63, 'a') + static_cast<char>('0' + sequence % 10);
  c.sequence = sequence;
  c.path = std::move(path);
  c.span = {10 * sequence, 2};
  c.original = "==";
  c.replacement = "!=";
  c.operator_name = "compare_eq";
  c.line = static_cast<std::uint32_t>(sequence + 1);
  c.column = 4;
  c.file_hash = std::string(64, 'f');
  return c;
}

inline core::report::Header header(std::uint64_t sequence) {
  return {core::report::k_schema_version, sequence, k_run_id};
}

inline core::report::MutantFinished mutant_finished(std::uint64_t sequence, core::MutationCandidate c,
                                                    core::MutationStatus status,
                                                    std::optional<core::ProcessTermination> termination) {
  core::report::MutantFinished f;
  f.header = header(sequence);
  f.candidate = std::move(c);
  f.status = status;
  f.termination = termination;
  f.elapsed_ms = 100 + sequence;
  f.output = core::OutputSpoolRef{"5b1c0f4e-0a9e-4b4f-8f0d-2c1e9d8a7b6c", 20, 20};
  return f;
}

// A whole run with every event kind and the awkward texts a report meets:
// a path with ESC and a line feed, invalid UTF-8, quotes in source text, a
// signal death, a drain that timed out, diagnostics, a disk stop.
std::vector<core::OutputEvent> fixed_run_events();

// Runs `events` through a sink of `format` (json creates its spool in
// `report_dir`) and returns the two streams' bytes.
struct Written {
  std::string out;
  std::string diagnostics;
};
Written write_all_events(core::OutputFormat format, const std::vector<core::OutputEvent>& events,
                         const std::string& report_dir);

}  // namespace zorbek::cli::report::testing
