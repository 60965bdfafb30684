/*
 * Writes report bytes to descriptors through log::write_paced, which asks one callback how long it
 * may still wait and tells the other what was taken. The report stream turns a timeout into an
 * error, while the diagnostics stream counts it as a drop and succeeds. Its flags carry over from
 * one write to the next, and flush compares two counters to log only new drops.
 */
#include "cli/report/stream.hpp"

#include <algorithm>
#include <string>

#include "cli/log/log.hpp"
#include "cli/log/paced_write.hpp"

namespace zorbek::cli::report {
namespace {

constexpr std::string_view k_stream_target = "zorbek_cli::report";

class ReaderCategory final : public std::error_category {
 public:
  [[nodiscard]] const char* name() const noexcept override { return "report reader"; }
  [[nodiscard]] std::string message(int) const override {
    return "the reader took too little of the report within its budget after the stop";
  }
};

}  // namespace

std::error_code reader_out_of_budget() {
  // An error_code keeps just the address of its category and compares by it, so one lasting object
  // must serve all calls.
  static const ReaderCategory category;
  return {1, category};
}

std::expected<void, std::error_code> FdReportStream::write(std::string_view bytes) {
  ReportBudget* budget = budget_.get();
  const log::PacedWrite written = log::write_paced(
      fd_, bytes,
      [budget]() -> std::optional<std::chrono::nanoseconds> {
        return budget != nullptr ? budget->left() : std::nullopt;
      },
      [budget](std::size_t n) {
        if (budget != nullptr) {
          budget->count(n);
        }
      });
  if (written.error == std::errc::timed_out) {
    return std::unexpected(reader_out_of_budget());
  }
  if (written.error) {
    return std::unexpected(written.error);
  }
  return {};
}

std::expected<void, std::error_code> DiagnosticsReportStream::write(std::string_view bytes) {
  if (bytes.empty()) {
    return {};
  }
  std::string pending;
  if (mid_line_) {
    pending.reserve(bytes.size() + 1);
    pending.push_back('\n');
    pending.append(bytes);
    // The view now points into `pending`, which must therefore live until the write is over.
    bytes = pending;
  }
  // The stall is counted from the last byte the reader took.
  auto last_taken = std::chrono::steady_clock::now();
  // Fixed for the whole call: even if the reader takes bytes now, waiting starts again only with
  // the next write.
  const bool stuck = stuck_;
  const ReportBudget* budget = budget_.get();
  const log::PacedWrite written = log::write_paced(
      fd_, bytes,
      [&]() -> std::optional<std::chrono::nanoseconds> {
        if (stuck) {
          return std::chrono::nanoseconds::zero();
        }
        std::chrono::nanoseconds left = last_taken + k_diagnostics_stall - std::chrono::steady_clock::now();
        if (budget != nullptr) {
          if (const auto budget_left = budget->left()) {
            left = std::min(left, *budget_left);
          }
        }
        return left;
      },
      [&](std::size_t) { last_taken = std::chrono::steady_clock::now(); });
  if (written.written > 0) {
    stuck_ = false;
    mid_line_ = false;
  }
  if (written.error == std::errc::timed_out) {
    ++dropped_;
    stuck_ = true;
    if (written.written > 0) {
      // If "ab\ncd" is cut after three bytes, the line is complete; after four, the next write
      // must start with a newline. When nothing was written, the flag keeps its earlier value.
      mid_line_ = bytes[written.written - 1] != '\n';
    }
    return {};
  }
  if (written.error) {
    return std::unexpected(written.error);
  }
  return {};
}

std::expected<void, std::error_code> DiagnosticsReportStream::flush() {
  if (dropped_ > told_) {
    const std::uint64_t count = dropped_ - told_;
    // With five drops, three of them told, the message says two while the logged field carries the
    // total of five.
    told_ = dropped_;
    const std::string message = std::to_string(count) +
                                (count == 1 ? " report diagnostic write" : " report diagnostic writes") +
                                " dropped: standard error was not read in time";
    log::emit(log::Level::Warn, k_stream_target, log::Span(), message, {{"dropped", dropped_}});
  }
  return {};
}

std::recursive_mutex& diagnostics_stream_lock() {
  // Never destroyed: pool threads may still write while the process ends.
  static auto* lock = new std::recursive_mutex;
  return *lock;
}

}  // namespace zorbek::cli::report
