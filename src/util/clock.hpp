#pragma once
// The time seams of code that reads the clock without waiting on the run
// loop's wake-ups (a wait there reads a `wait::Clock`, which also arms
// them): a reading of the steady clock, and the pause of a bounded retry
// loop on a blocking thread, with the one such loop. Tests give scripted
// clocks.

#include <chrono>
#include <expected>
#include <functional>
#include <type_traits>
#include <utility>

namespace zorbek::util {

// Reads the steady clock; `&std::chrono::steady_clock::now` is the real one.
// A copy shares whatever the original captured, so a fake that a thread reads
// must be safe to read from there.
using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;

struct RetryClock {
  MonotonicClock now;
  std::function<void(std::chrono::nanoseconds)> sleep_for;
};

// The steady clock and std::this_thread::sleep_for.
[[nodiscard]] RetryClock real_retry_clock();

// Tries `attempt` until it reports done, pausing `interval` on `clock` after
// each try that was not, and gives up once `clock` reads `until` or later
// after a try that was not done. `attempt` returns `std::expected<bool, E>`
// (true: done); so does the poll: true when done, false when `until` came
// first, or the first error. `before_pause` runs after a try that was not done
// while time remains, before the pause (a step that helps the next try along);
// its failure ends the poll. Every try runs at least once; the clock is read
// only after a try that was not done, so a caller's own readings inside
// `attempt` keep their order.
template <typename Attempt, typename BeforePause>
[[nodiscard]] std::invoke_result_t<Attempt&> poll_until(const RetryClock& clock,
                                                        std::chrono::steady_clock::time_point until,
                                                        std::chrono::nanoseconds interval, Attempt attempt,
                                                        BeforePause before_pause) {
  for (;;) {
    auto done = attempt();
    if (!done || *done) {
      return done;
    }
    if (clock.now() >= until) {
      return false;
    }
    if (auto helped = before_pause(); !helped) {
      return std::unexpected(std::move(helped).error());
    }
    clock.sleep_for(interval);
  }
}

// The same with the end given as a budget that starts as the first try begins.
template <typename Attempt, typename BeforePause>
[[nodiscard]] std::invoke_result_t<Attempt&> poll_until(const RetryClock& clock, std::chrono::nanoseconds budget,
                                                        std::chrono::nanoseconds interval, Attempt attempt,
                                                        BeforePause before_pause) {
  return poll_until(clock, clock.now() + budget, interval, std::move(attempt), std::move(before_pause));
}

// The same with nothing to do between a try and its pause.
template <typename Attempt>
[[nodiscard]] std::invoke_result_t<Attempt&> poll_until(const RetryClock& clock,
                                                        std::chrono::steady_clock::time_point until,
                                                        std::chrono::nanoseconds interval, Attempt attempt) {
  using Error = typename std::invoke_result_t<Attempt&>::error_type;
  return poll_until(clock, until, interval, std::move(attempt), [] { return std::expected<void, Error>(); });
}
template <typename Attempt>
[[nodiscard]] std::invoke_result_t<Attempt&> poll_until(const RetryClock& clock, std::chrono::nanoseconds budget,
                                                        std::chrono::nanoseconds interval, Attempt attempt) {
  return poll_until(clock, clock.now() + budget, interval, std::move(attempt));
}

}  // namespace zorbek::util
