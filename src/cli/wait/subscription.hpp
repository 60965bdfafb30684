#pragma once
// Wake-up lists for the waiting primitives.
//
// A `Notifier` is a list of callbacks that `notify_all` runs; a
// `Subscription` keeps one callback in its list and removes it when dropped.
// Every waiting source (cancel signal, one-shot, channel, clock) owns one, and
// a select subscribes before it polls, so a notification between the poll and
// the wait is never missed: at worst it causes one more poll.
//
// Callbacks run on the notifying thread, outside the list's lock, and may run
// once more shortly after their subscription was dropped; they must only
// capture shared state and must be cheap (they post or flag, never block).

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace zorbek::cli::wait {

// Ends one registration when dropped. Move-only; an empty one does nothing.
class Subscription {
 public:
  Subscription() = default;
  explicit Subscription(std::function<void()> cancel) : cancel_(std::move(cancel)) {}
  Subscription(Subscription&& other) noexcept : cancel_(std::exchange(other.cancel_, nullptr)) {}
  Subscription& operator=(Subscription&& other) noexcept {
    if (this != &other) {
      reset();
      cancel_ = std::exchange(other.cancel_, nullptr);
    }
    return *this;
  }
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;
  ~Subscription() { reset(); }

  void reset() noexcept {
    if (auto cancel = std::exchange(cancel_, nullptr)) {
      cancel();
    }
  }

 private:
  std::function<void()> cancel_;
};

class Notifier {
 public:
  Notifier() : state_(std::make_shared<State>()) {}

  // Registers `callback` until the returned subscription is dropped.
  [[nodiscard]] Subscription subscribe(std::function<void()> callback) const {
    std::uint64_t id = 0;
    {
      std::lock_guard lock(state_->mutex);
      id = state_->next_id++;
      state_->callbacks.emplace(id, std::move(callback));
    }
    return Subscription([weak = std::weak_ptr<State>(state_), id] {
      if (auto state = weak.lock()) {
        std::lock_guard lock(state->mutex);
        state->callbacks.erase(id);
      }
    });
  }

  // Runs every registered callback once.
  void notify_all() const {
    std::vector<std::function<void()>> due;
    {
      std::lock_guard lock(state_->mutex);
      due.reserve(state_->callbacks.size());
      for (const auto& [id, callback] : state_->callbacks) {
        due.push_back(callback);
      }
    }
    for (auto& callback : due) {
      callback();
    }
  }

  [[nodiscard]] std::size_t subscriber_count() const {
    std::lock_guard lock(state_->mutex);
    return state_->callbacks.size();
  }

 private:
  struct State {
    std::mutex mutex;
    std::uint64_t next_id = 0;
    std::map<std::uint64_t, std::function<void()>> callbacks;
  };
  std::shared_ptr<State> state_;
};

}  // namespace zorbek::cli::wait
