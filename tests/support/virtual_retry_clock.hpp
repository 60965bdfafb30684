#pragma once
// A retry clock that moves only when the code under test pauses: each pause
// moves it on by the pause and is recorded, so a bounded retry loop runs its
// whole budget at once and a test can count its tries and pauses. An optional
// hook runs after each pause (the world changing while the loop slept).
// One thread at a time.

#include <chrono>
#include <cstddef>
#include <functional>
#include <vector>

#include "util/clock.hpp"

namespace zorbek::testing {

class VirtualRetryClock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  // The clock to hand to the code under test; it reads and moves this object,
  // which must outlive it.
  [[nodiscard]] util::RetryClock clock() {
    return util::RetryClock{[this] { return now; },
                            [this](std::chrono::nanoseconds pause) {
                              now += pause;
                              pauses.push_back(pause);
                              if (after_pause) {
                                after_pause(pauses.size());
                              }
                            }};
  }

  TimePoint now = TimePoint{} + std::chrono::hours(1);
  std::vector<std::chrono::nanoseconds> pauses;
  // Called with the number of pauses so far, after each one.
  std::function<void(std::size_t)> after_pause;
};

}  // namespace zorbek::testing
