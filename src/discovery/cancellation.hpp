#pragma once
// The read side of an analysis run's cancellation.
//
// The analysis driver owns the run's cancellation record and sets its flag
// from another thread (analyzer timeout, interrupt); every pass and every
// visitor only reads it, through this borrowed view. A read is one relaxed
// load of an atomic byte: nothing waits, and a late read only lets a few more
// nodes be visited. The flag is never cleared once set.

#include <atomic>
#include <cstdint>

namespace zorbek::discovery {

class AnalysisCancellation {
 public:
  // Borrows `flag`, which must outlive the view; non-zero means cancelled.
  explicit AnalysisCancellation(const std::atomic<std::uint8_t>& flag) noexcept : flag_(&flag) {}

  [[nodiscard]] bool cancelled() const noexcept { return flag_->load(std::memory_order_relaxed) != 0; }

  // A view whose flag is never set (for passes that cannot be cancelled).
  [[nodiscard]] static AnalysisCancellation never() noexcept {
    static const std::atomic<std::uint8_t> k_clear{0};
    return AnalysisCancellation(k_clear);
  }

 private:
  const std::atomic<std::uint8_t>* flag_;
};

// The polls of the visitor protocol. Each is one read of the flag at the
// entry of a hook and returns true when the hook must return at once.

// Stop first: an already stopped visitor does not read the flag.
[[nodiscard]] inline bool poll_stop_first(bool& stopped, const AnalysisCancellation& cancel) noexcept {
  if (stopped) {
    return true;
  }
  if (cancel.cancelled()) {
    stopped = true;
    return true;
  }
  return false;
}

// Merged: the stop flag becomes (stop flag or cancelled).
[[nodiscard]] inline bool poll_merged(bool& stopped, const AnalysisCancellation& cancel) noexcept {
  stopped = stopped || cancel.cancelled();
  return stopped;
}

// Result flag: `ok` starts true; once false (found or cancelled) it stays false.
[[nodiscard]] inline bool poll_result_flag(bool& ok, const AnalysisCancellation& cancel) noexcept {
  if (!ok) {
    return true;
  }
  if (cancel.cancelled()) {
    ok = false;
    return true;
  }
  return false;
}

}  // namespace zorbek::discovery
