#pragma once
// The report's budget once the run stops: one budget for the whole report,
// counted from the stop, whatever the format. A reader that takes the
// report at `k_reader_rate` or faster always gets all of it; one that pauses
// past the budget, or trickles, cannot stretch the run: the budget is
// `k_report_stop_budget` from the stop, and as long again as a reader at
// that rate needs for what the report wrote since the stop. Before a stop
// there is no budget: a slow reader holds the run back as far as its total
// timeout, which is a stop.
//
// Shared by the run loop (which starts it), the report's streams (which
// count what the reader took and wait no longer than it) and the report's
// gate; every member may be called from any thread.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "cli/wait/clock.hpp"

namespace zorbek::cli::report {

inline constexpr wait::Duration k_report_stop_budget = std::chrono::seconds(10);
// Bytes per second a reader is expected to keep up with.
inline constexpr std::uint64_t k_reader_rate = 64 * 1024;

class ReportBudget {
 public:
  explicit ReportBudget(std::shared_ptr<const wait::Clock> clock) : clock_(std::move(clock)) {}

  // Starts the budget at `stop`; once started, later calls change nothing.
  void start(wait::Instant stop);
  [[nodiscard]] bool started() const;
  // Counts bytes the reader took.
  void count(std::uint64_t bytes);
  // The instant the report's writes give up at; none before the stop.
  [[nodiscard]] std::optional<wait::Instant> deadline() const;
  // How long a write may still wait: none before the stop.
  [[nodiscard]] std::optional<wait::Duration> left() const;
  [[nodiscard]] const std::shared_ptr<const wait::Clock>& clock() const { return clock_; }

 private:
  std::shared_ptr<const wait::Clock> clock_;
  mutable std::mutex mutex_;
  std::optional<wait::Instant> stop_;  // guarded by mutex_
  std::uint64_t taken_ = 0;            // all bytes, guarded by mutex_
  std::uint64_t taken_at_stop_ = 0;    // guarded by mutex_
};

}  // namespace zorbek::cli::report
