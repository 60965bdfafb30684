#pragma once
// The JSON document report: one object written to the output when the run
// finishes, {"schema_version":4,"run":...,"baseline":...,"mutants":[...],
// "summary":...} and a line feed. run_started and baseline_finished are held
// in memory; every mutant_finished object goes to a private spool file
// (through a 64 KiB buffer of whole records), so memory stays flat however many mutants run, and the spool is
// copied to the output in one pass at the end. Nothing reaches the output
// before run_finished.
//
// The spool is created 0600 with O_EXCL under an unpredictable name (".tmp"
// and six random letters and digits) in the run's report directory and is
// unlinked as soon as it is open: only the descriptor keeps it, so it is gone
// on every path, a crash included.
//
// Used by one owner at a time (the report sink); no locks of its own.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "cli/report/stream.hpp"
#include "core/run_report.hpp"
#include "platform/fd/unique_fd.hpp"

namespace zorbek::cli::report {

struct JsonReportError {
  enum class Kind : std::uint8_t { Io, Serialization, State };
  Kind kind = Kind::State;
  std::string operation;  // Io: which step failed ("write report header", ...)
  std::error_code io;     // Io, and Serialization caused by the output
  std::string message;    // State: the refusal; Serialization: the error text
  bool operator==(const JsonReportError&) const = default;
};

class JsonReportWriter {
 public:
  // Creates the spool in `report_dir`; the error is the system's.
  [[nodiscard]] static std::expected<JsonReportWriter, std::error_code> create(const std::filesystem::path& report_dir);

  // Stores, spools, drops or (for run_finished) writes the whole document to
  // `out`. Refusals and failures as the state rules say: a failed spool append
  // or document write poisons the writer; a finished writer refuses all.
  [[nodiscard]] std::expected<void, JsonReportError> write_event(const core::OutputEvent& event, ReportStream& out);

  // The spool file's name (for tests).
  [[nodiscard]] const std::string& spool_name() const { return spool_name_; }

 private:
  enum class State : std::uint8_t { open, poisoned, finished };
  JsonReportWriter(platform::UniqueFd spool, std::string name)
      : spool_(std::move(spool)), spool_name_(std::move(name)) {}
  std::expected<void, JsonReportError> spool_mutant(const core::OutputEvent& event);
  std::expected<void, JsonReportError> flush_spool();
  static constexpr std::size_t k_spool_buffer = 64 * 1024;
  std::expected<void, JsonReportError> write_document(const core::OutputEvent& run_finished, ReportStream& out);

  platform::UniqueFd spool_;
  std::string spool_name_;
  std::optional<std::string> run_started_;
  std::optional<std::string> baseline_;
  std::string pending_;  // whole records not yet in the spool
  bool has_records_ = false;
  State state_ = State::open;
};

}  // namespace zorbek::cli::report
