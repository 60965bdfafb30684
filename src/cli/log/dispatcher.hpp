#pragma once
// The process-wide log pipeline: one output layer (text or JSON lines through
// the line queue, filtered by the log filter) and, on a terminal, the progress
// layer that feeds the live-progress status from "zorbek_cli::progress" events
// whatever the log filter says.
//
// Events no layer wants are refused by `enabled` before anything is formatted.

#include <atomic>
#include <expected>
#include <memory>
#include <string>

#include "cli/log/event.hpp"
#include "cli/log/filter.hpp"
#include "cli/log/format.hpp"
#include "cli/log/line_queue.hpp"
#include "cli/log/live_progress.hpp"
#include "util/clock.hpp"

namespace zorbek::cli::log {

struct DispatcherConfig {
  LogFilter filter;              // for the output layer only
  Layout layout = Layout::Json;  // Text on a terminal
  bool progress_layer = false;   // on a terminal
};

class Dispatcher {
 public:
  Dispatcher(DispatcherConfig config, LineSender lines, std::shared_ptr<LiveProgressSlot> status,
             util::MonotonicClock clock);

  // Whether any layer wants an event of this level and target.
  [[nodiscard]] bool enabled(Level level, std::string_view target) const noexcept;
  // Whether a span of this level and target is recorded (the output layer's
  // filter decides; the progress layer takes no spans).
  [[nodiscard]] bool span_enabled(Level level, std::string_view target) const noexcept {
    return config_.filter.enabled(level, target);
  }
  // Hands the event to every layer that wants it; never waits.
  void dispatch(const Event& event, const Span& span) const;

 private:
  DispatcherConfig config_;
  LineSender lines_;
  std::shared_ptr<LiveProgressSlot> status_;
  util::MonotonicClock clock_;
};

// Makes `dispatcher` the process-wide default for good. Fails when one is
// already installed.
[[nodiscard]] std::expected<void, std::string> install_dispatcher(std::shared_ptr<Dispatcher> dispatcher);

// The default dispatcher, or null when none is installed (then every event is
// skipped).
[[nodiscard]] const Dispatcher* current_dispatcher() noexcept;

// Replaces the default while it lives and restores the previous one after.
// Meant for tests, which run one dispatcher at a time.
class ScopedDispatcher {
 public:
  explicit ScopedDispatcher(std::shared_ptr<Dispatcher> dispatcher);
  ~ScopedDispatcher();
  ScopedDispatcher(const ScopedDispatcher&) = delete;
  ScopedDispatcher& operator=(const ScopedDispatcher&) = delete;

 private:
  std::shared_ptr<Dispatcher> dispatcher_;
  const Dispatcher* previous_;
};

}  // namespace zorbek::cli::log
