#pragma once
// The time seams of code that reads the clock without waiting on the run
// loop's wake-ups (a wait there reads a `main::Clock`, which also arms
// them): a reading of the steady clock, and the pause of a bounded retry
// loop on a blocking thread. Tests give scripted ones.

#include <chrono>
#include <functional>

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

}  // namespace zorbek::util
