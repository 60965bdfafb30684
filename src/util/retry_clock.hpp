#pragma once
// The time seam of a bounded retry loop on a blocking thread: it reads the
// steady clock and pauses the calling thread between attempts. Tests step a
// fake.

#include <chrono>
#include <functional>

namespace zorbek::util {

struct RetryClock {
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<void(std::chrono::nanoseconds)> sleep_for;
};

// The steady clock and std::this_thread::sleep_for.
[[nodiscard]] RetryClock real_retry_clock();

}  // namespace zorbek::util
