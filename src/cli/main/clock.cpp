/*
 * Turns waits into deadlines and runs callbacks when they come, on real or on manual time. The
 * steady clock gives each wake-up an asio timer; the virtual clock keeps its wake-ups in a map
 * ordered by instant and runs the due ones from advance_to. In both, the subscription holds only a
 * weak pointer, so it can outlive the timer or the clock's state and then does nothing.
 */
#include "cli/main/clock.hpp"

#include <algorithm>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

namespace zorbek::cli::main {

Instant deadline_after(Instant now, Duration wait) noexcept {
  if (wait <= Duration::zero()) {
    return now;
  }
  wait = std::min(wait, k_longest_wait);
  // Near the end of the clock's range even the clamped wait could overflow.
  if (Instant::max() - now < wait) {
    return Instant::max();
  }
  return now + wait;
}

Instant deadline_after_ms(Instant now, std::uint64_t milliseconds) noexcept {
  // Clamped while still unsigned: the largest 64-bit value would become -1 in the cast below, and
  // so no wait at all.
  constexpr auto k_longest_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(k_longest_wait).count());
  auto clamped = std::min(milliseconds, k_longest_ms);
  return deadline_after(now, std::chrono::milliseconds(static_cast<std::int64_t>(clamped)));
}

Subscription SteadyClock::subscribe_at(Instant at, std::function<void()> callback) {
  auto timer = std::make_shared<boost::asio::steady_timer>(executor_, at);
  // The handler holds the timer and so keeps it alive until the wait ends; a cancelled wait
  // arrives with an error and skips the callback.
  timer->async_wait([callback = std::move(callback), timer](const boost::system::error_code& error) {
    if (!error) {
      callback();
    }
  });
  return Subscription([weak = std::weak_ptr<boost::asio::steady_timer>(timer)] {
    // Posted to the timer's executor: the timer is only ever touched there.
    if (auto t = weak.lock()) {
      boost::asio::post(t->get_executor(), [t] { t->cancel(); });
    }
  });
}

Instant VirtualClock::now() const {
  std::lock_guard lock(mutex_);
  return now_;
}

Subscription VirtualClock::subscribe_at(Instant at, std::function<void()> callback) {
  std::uint64_t id = 0;
  {
    std::lock_guard lock(state_->mutex);
    id = state_->next_id++;
    state_->armed.emplace(at, std::make_pair(id, std::move(callback)));
  }
  return Subscription([weak = std::weak_ptr<State>(state_), id, at] {
    if (auto state = weak.lock()) {
      std::lock_guard lock(state->mutex);
      // Several wake-ups may share one instant, so the id picks the right one; once it has run,
      // nothing matches.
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

void VirtualClock::advance(Duration by) { advance_to(deadline_after(now(), by)); }

void VirtualClock::advance_to(Instant to) {
  {
    std::lock_guard lock(mutex_);
    now_ = std::max(now_, to);
    to = now_;
  }
  std::vector<std::function<void()>> due;
  {
    std::lock_guard lock(state_->mutex);
    // upper_bound counts a wake-up at exactly `to` as due.
    auto end = state_->armed.upper_bound(to);
    for (auto it = state_->armed.begin(); it != end; ++it) {
      due.push_back(std::move(it->second.second));
    }
    state_->armed.erase(state_->armed.begin(), end);
  }
  // Run without the lock, so that a callback may subscribe to this clock again without
  // deadlocking.
  for (auto& callback : due) {
    callback();
  }
}

std::optional<Instant> VirtualClock::next_wakeup() const {
  std::lock_guard lock(state_->mutex);
  if (state_->armed.empty()) {
    return std::nullopt;
  }
  return state_->armed.begin()->first;
}

}  // namespace zorbek::cli::main
