/*
 * Supplies the retry clock that reads real time and blocks the calling thread.
 */
#include "util/clock.hpp"

#include <thread>

namespace zorbek::util {

RetryClock real_retry_clock() {
  return {[] { return std::chrono::steady_clock::now(); },
          [](std::chrono::nanoseconds pause) { std::this_thread::sleep_for(pause); }};
}

}  // namespace zorbek::util
