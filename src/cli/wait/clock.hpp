#pragma once
// The clock seam of the waiting primitives.
//
// Every deadline of the program is an `Instant` of the steady clock. Code that
// waits reads the time and arms its wake-ups through a `Clock`, so tests drive
// time with a virtual clock instead of sleeping. A clock is shared-owned by
// whatever reads it on another thread (a blocking job records when it ended).

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "cli/wait/subscription.hpp"

namespace zorbek::cli::wait {

using Instant = std::chrono::steady_clock::time_point;
using Duration = std::chrono::nanoseconds;

// The longest wait a deadline may describe; anything longer is clamped, so
// that no timer computes an instant past the end of the clock's range.
inline constexpr Duration k_longest_wait = std::chrono::hours(24 * 365 * 50);

// `now + wait`, with a negative wait taken as zero and a huge one clamped.
[[nodiscard]] Instant deadline_after(Instant now, Duration wait) noexcept;
// The same for a whole number of milliseconds (option values).
[[nodiscard]] Instant deadline_after_ms(Instant now, std::uint64_t milliseconds) noexcept;

class Clock {
 public:
  virtual ~Clock() = default;
  [[nodiscard]] virtual Instant now() const = 0;
  // Runs `callback` once `now() >= at` (on a thread of the clock's choosing),
  // unless the subscription is dropped first. May never run when `at` is
  // already reached: a caller polls `now()` after subscribing.
  [[nodiscard]] virtual Subscription subscribe_at(Instant at, std::function<void()> callback) = 0;
};

// The real steady clock; wake-ups are timers on `executor`.
class SteadyClock final : public Clock {
 public:
  explicit SteadyClock(boost::asio::any_io_executor executor) : executor_(std::move(executor)) {}
  [[nodiscard]] Instant now() const override { return std::chrono::steady_clock::now(); }
  [[nodiscard]] Subscription subscribe_at(Instant at, std::function<void()> callback) override;

 private:
  boost::asio::any_io_executor executor_;
};

}  // namespace zorbek::cli::wait
