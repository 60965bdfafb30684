/*
 * Keeps the stop instant and two byte counts under one mutex, so the deadline moves later as the
 * reader takes more bytes.
 */
#include "cli/report/report_budget.hpp"

namespace zorbek::cli::report {

void ReportBudget::start(wait::Instant stop) {
  std::lock_guard lock(mutex_);
  if (!stop_) {
    stop_ = stop;
    taken_at_stop_ = taken_;
  }
}

bool ReportBudget::started() const {
  std::lock_guard lock(mutex_);
  return stop_.has_value();
}

void ReportBudget::count(std::uint64_t bytes) {
  std::lock_guard lock(mutex_);
  taken_ += bytes;
}

std::optional<wait::Instant> ReportBudget::deadline() const {
  std::lock_guard lock(mutex_);
  if (!stop_) {
    return std::nullopt;
  }
  // What the reader took since the stop earns the time a reader at the
  // expected rate needs for it.
  const std::uint64_t since = taken_ - taken_at_stop_;
  // At 65536 bytes a second, 131072 bytes taken since the stop earn two seconds: the deadline lies
  // twelve seconds after the stop.
  const auto earned = std::chrono::duration_cast<wait::Duration>(
      std::chrono::duration<double>(static_cast<double>(since) / static_cast<double>(k_reader_rate)));
  return wait::deadline_after(wait::deadline_after(*stop_, k_report_stop_budget), earned);
}

std::optional<wait::Duration> ReportBudget::left() const {
  // deadline() locks the non-recursive mutex itself, so it must not be held here.
  const std::optional<wait::Instant> until = deadline();
  if (!until) {
    return std::nullopt;
  }
  return *until - clock_->now();
}

}  // namespace zorbek::cli::report
