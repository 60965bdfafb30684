#pragma once
// A clock for tests that moves only when told, so that waits on deadlines
// run without sleeping.

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "cli/wait/clock.hpp"
#include "cli/wait/subscription.hpp"

namespace zorbek::testing {

// A clock that only moves when told. Subscriptions whose instant is reached
// run on the thread that moves the clock, after it released its lock.
class VirtualClock final : public cli::wait::Clock {
 public:
  explicit VirtualClock(cli::wait::Instant start = cli::wait::Instant{} + std::chrono::hours(1)) : now_(start) {}
  [[nodiscard]] cli::wait::Instant now() const override;
  [[nodiscard]] cli::wait::Subscription subscribe_at(cli::wait::Instant at, std::function<void()> callback) override;

  void advance(cli::wait::Duration by);
  // Moves to `to`; an instant in the past leaves the clock where it is.
  void advance_to(cli::wait::Instant to);
  // Instants of the armed wake-ups, earliest first (tests step to the next).
  [[nodiscard]] std::optional<cli::wait::Instant> next_wakeup() const;

 private:
  struct State {
    mutable std::mutex mutex;
    std::multimap<cli::wait::Instant, std::pair<std::uint64_t, std::function<void()>>> armed;
    std::uint64_t next_id = 0;
  };
  mutable std::mutex mutex_;
  cli::wait::Instant now_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

inline cli::wait::Instant VirtualClock::now() const {
  std::lock_guard lock(mutex_);
  return now_;
}

inline cli::wait::Subscription VirtualClock::subscribe_at(cli::wait::Instant at, std::function<void()> callback) {
  std::uint64_t id = 0;
  {
    std::lock_guard lock(state_->mutex);
    id = state_->next_id++;
    state_->armed.emplace(at, std::make_pair(id, std::move(callback)));
  }
  return cli::wait::Subscription([weak = std::weak_ptr<State>(state_), id, at] {
    if (auto state = weak.lock()) {
      std::lock_guard lock(state->mutex);
      auto [first, last] = state->armed.equal_range(at);
      for (auto it = first; it != last; ++it) {
        if (it->second.first == id) {
          state->armed.erase(it);
          break;
        }
      }
    }
  });
}

inline void VirtualClock::advance(cli::wait::Duration by) { advance_to(cli::wait::deadline_after(now(), by)); }

inline void VirtualClock::advance_to(cli::wait::Instant to) {
  {
    std::lock_guard lock(mutex_);
    now_ = std::max(now_, to);
    to = now_;
  }
  std::vector<std::function<void()>> due;
  {
    std::lock_guard lock(state_->mutex);
    auto end = state_->armed.upper_bound(to);
    for (auto it = state_->armed.begin(); it != end; ++it) {
      due.push_back(std::move(it->second.second));
    }
    state_->armed.erase(state_->armed.begin(), end);
  }
  for (auto& callback : due) {
    callback();
  }
}

inline std::optional<cli::wait::Instant> VirtualClock::next_wakeup() const {
  std::lock_guard lock(state_->mutex);
  if (state_->armed.empty()) {
    return std::nullopt;
  }
  return state_->armed.begin()->first;
}

}  // namespace zorbek::testing
