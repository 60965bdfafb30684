/*
 * Groups waits by instant: the first subscriber of an instant creates its slot and arms the inner
 * clock, later ones only add their callback under a new id. When the inner clock fires, the slot
 * is removed and its callbacks are called.
 */
#include "cli/run/shared_wakeups.hpp"

#include <utility>
#include <vector>

namespace zorbek::cli::run {

SharedWakeupClock::SharedWakeupClock(std::shared_ptr<wait::Clock> inner) : inner_(std::move(inner)) {}

wait::Subscription SharedWakeupClock::subscribe_at(wait::Instant at, std::function<void()> callback) {
  std::uint64_t id = 0;
  {
    std::lock_guard lock(state_->mutex);
    id = state_->next_id++;
    auto [slot, fresh] = state_->slots.try_emplace(at);
    slot->second.waiters.emplace(id, std::move(callback));
    if (fresh) {
      // Weak, so an armed wake-up does not keep the state alive once the clock is gone.
      slot->second.wakeup = inner_->subscribe_at(at, [weak = std::weak_ptr<State>(state_), at] {
        auto state = weak.lock();
        if (!state) {
          return;
        }
        std::vector<std::function<void()>> due;
        wait::Subscription fired;
        {
          std::lock_guard inner_lock(state->mutex);
          auto found = state->slots.find(at);
          if (found == state->slots.end()) {
            return;
          }
          due.reserve(found->second.waiters.size());
          for (auto& [waiter, wake] : found->second.waiters) {
            due.push_back(std::move(wake));
          }
          fired = std::move(found->second.wakeup);
          state->slots.erase(found);
        }
        // Called after the lock is released: a callback may subscribe or unsubscribe here, and the
        // mutex is not recursive.
        for (auto& wake : due) {
          wake();
        }
      });
    }
  }
  return wait::Subscription([weak = std::weak_ptr<State>(state_), at, id] {
    if (auto state = weak.lock()) {
      std::lock_guard lock(state->mutex);
      // Ids are not reused, so if the instant fired and was armed again, this erase cannot hit
      // another wait.
      if (auto found = state->slots.find(at); found != state->slots.end()) {
        found->second.waiters.erase(id);
      }
    }
  });
}

std::size_t SharedWakeupClock::armed_instants() const {
  std::lock_guard lock(state_->mutex);
  return state_->slots.size();
}

}  // namespace zorbek::cli::run
