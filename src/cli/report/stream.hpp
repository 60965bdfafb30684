#pragma once
// The streams a report is written to. One boxed type serves both delivery
// modes: the sink owns its two streams and can be moved to a pool thread.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <string_view>
#include <system_error>

#include "cli/report/report_budget.hpp"
#include "json/writer.hpp"

namespace zorbek::cli::report {

// A byte stream. `write` takes all the bytes or fails; `flush` pushes what
// the stream holds (nothing for an unbuffered stream).
class ReportStream {
 public:
  virtual ~ReportStream() = default;
  virtual std::expected<void, std::error_code> write(std::string_view bytes) = 0;
  virtual std::expected<void, std::error_code> flush() = 0;
};

// An unbuffered stream over a descriptor it does not own (standard
// output). A closed reader shows as EPIPE: the program handles SIGPIPE, so a
// write to `| head -1` fails instead of killing the process. A reader that
// is slow, or a descriptor another holder made non-blocking, is waited for;
// once the run has stopped, no longer than the report's budget (the write
// then fails with `reader_out_of_budget`), and what the reader takes counts
// towards that budget.
class FdReportStream final : public ReportStream {
 public:
  explicit FdReportStream(int fd, std::shared_ptr<ReportBudget> budget = nullptr)
      : fd_(fd), budget_(std::move(budget)) {}
  std::expected<void, std::error_code> write(std::string_view bytes) override;
  std::expected<void, std::error_code> flush() override { return {}; }

 private:
  int fd_;
  std::shared_ptr<ReportBudget> budget_;
};

// The error of a write given up at the end of the report's budget: "the
// reader took too little of the report within its budget after the stop".
[[nodiscard]] std::error_code reader_out_of_budget();

// How long the diagnostics stream waits for a reader that takes nothing.
inline constexpr std::chrono::milliseconds k_diagnostics_stall{500};

// The report's diagnostics on a descriptor it does not own (standard
// error), which never holds the run: a write whose reader takes nothing for
// `k_diagnostics_stall` (or past the report's budget once the run stopped)
// is dropped and counted, not failed, and until the reader takes bytes
// again later writes do not wait at all. A line cut by a drop is ended
// before the next one. The first flush after drops logs how many there
// were. Other failures (a reader that left) are the system's errors.
class DiagnosticsReportStream final : public ReportStream {
 public:
  explicit DiagnosticsReportStream(int fd, std::shared_ptr<ReportBudget> budget = nullptr)
      : fd_(fd), budget_(std::move(budget)) {}
  std::expected<void, std::error_code> write(std::string_view bytes) override;
  std::expected<void, std::error_code> flush() override;
  // Writes dropped so far.
  [[nodiscard]] std::uint64_t dropped() const { return dropped_; }

 private:
  int fd_;
  std::shared_ptr<ReportBudget> budget_;
  bool stuck_ = false;     // the last write was dropped, and nothing went since
  bool mid_line_ = false;  // a dropped write left a line unended
  std::uint64_t dropped_ = 0;
  std::uint64_t told_ = 0;  // drops already logged
};

// The JSON writer's view of a stream.
class StreamSink final : public json::Sink {
 public:
  explicit StreamSink(ReportStream& stream) : stream_(&stream) {}
  std::expected<void, std::error_code> write(std::string_view bytes) override { return stream_->write(bytes); }

 private:
  ReportStream* stream_;
};

// The process-wide lock of the diagnostics stream (recursive: a holder may
// take it again). Report writers hold it across one event's diagnostic lines
// when they write from a pool thread, so those lines are never interleaved
// with other report writes.
std::recursive_mutex& diagnostics_stream_lock();

}  // namespace zorbek::cli::report
