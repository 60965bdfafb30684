#pragma once
// Seams of the diagnostics writer for tests: a clock moved by hand and an
// output that records what it was given (and can fail on demand).

#include <chrono>
#include <expected>
#include <functional>
#include <string>
#include <system_error>
#include <vector>

#include "cli/log/live_progress.hpp"
#include "cli/log/writer.hpp"
#include "util/clock.hpp"

namespace zorbek::cli::log::testing {

class ManualClock {
 public:
  [[nodiscard]] std::chrono::steady_clock::time_point now() const { return now_; }
  // A clock that reads this one (which must outlive it).
  [[nodiscard]] util::MonotonicClock reading() const {
    return [this] { return now_; };
  }
  void set(std::chrono::steady_clock::time_point at) { now_ = at; }
  void advance(std::chrono::steady_clock::duration by) { now_ += by; }

 private:
  std::chrono::steady_clock::time_point now_{};
};

// Records every write; each write of a log line (not a status line) moves the
// clock on by `step`, so a test decides how time passes between lines. After
// each recorded write `after_write` (when set) sees the text, so a test can
// send more lines while the writer runs.
class RecordingOutput final : public DiagnosticsOutput {
 public:
  explicit RecordingOutput(ManualClock* clock = nullptr, std::chrono::steady_clock::duration step = {})
      : clock_(clock), step_(step) {}

  std::expected<void, std::error_code> write(std::string_view text) override {
    if (fail_at_write_ == writes.size()) {
      return std::unexpected(std::make_error_code(std::errc::broken_pipe));
    }
    writes.emplace_back(text);
    if (clock_ != nullptr && !text.starts_with("zorbek: ")) {
      clock_->advance(step_);
    }
    if (after_write) {
      after_write(text);
    }
    return {};
  }
  std::expected<void, std::error_code> flush() override {
    ++flushes;
    return {};
  }

  void fail_at_write(size_t index) { fail_at_write_ = index; }

  std::vector<std::string> writes;
  size_t flushes = 0;
  std::function<void(std::string_view)> after_write;

 private:
  ManualClock* clock_;
  std::chrono::steady_clock::duration step_;
  size_t fail_at_write_ = static_cast<size_t>(-1);
};

}  // namespace zorbek::cli::log::testing
