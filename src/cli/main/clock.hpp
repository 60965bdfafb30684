#pragma once
// The clock seam of the waiting primitives.
//
// Every deadline of the program is an `Instant` of the steady clock. Code that
// waits reads the time and arms its wake-ups through a `Clock`, so tests drive
// time with a `VirtualClock` instead of sleeping. A clock is shared-owned by
// whatever reads it on another thread (a blocking job records when it ended).

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <mutex>

#include <boost/asio/any_io_executor.hpp>

#include "cli/main/subscription.hpp"

namespace zorbek::cli::main {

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

// A clock that only moves when told. Subscriptions whose instant is reached
// run on the thread that moves the clock, after it released its lock.
class VirtualClock final : public Clock {
 public:
  explicit VirtualClock(Instant start = Instant{} + std::chrono::hours(1)) : now_(start) {}
  [[nodiscard]] Instant now() const override;
  [[nodiscard]] Subscription subscribe_at(Instant at, std::function<void()> callback) override;

  void advance(Duration by);
  // Moves to `to`; an instant in the past leaves the clock where it is.
  void advance_to(Instant to);
  // Instants of the armed wake-ups, earliest first (tests step to the next).
  [[nodiscard]] std::optional<Instant> next_wakeup() const;

 private:
  struct State {
    mutable std::mutex mutex;
    std::multimap<Instant, std::pair<std::uint64_t, std::function<void()>>> armed;
    std::uint64_t next_id = 0;
  };
  mutable std::mutex mutex_;
  Instant now_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace zorbek::cli::main
