#pragma once
// One-shot replies: a sender used once, a receiver taken once.
//
// The sender may live on any thread; the receiver belongs to one task. A
// sender dropped without sending is seen by the receiver as `SenderDropped`,
// so a receiver never waits for a reply that cannot come. Await a receiver
// with `on_one_shot` in `ordered_select` (or `receive`); a select whose
// one-shot branch loses leaves the reply unread.

#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "cli/wait/subscription.hpp"
#include "util/fatal.hpp"

namespace zorbek::cli::wait {

struct SenderDropped {
  bool operator==(const SenderDropped&) const = default;
};

namespace detail {

template <typename T>
struct OneShotState {
  std::mutex mutex;
  std::optional<T> value;
  bool sender_gone = false;
  bool receiver_gone = false;
  Notifier notifier;
};

}  // namespace detail

template <typename T>
class OneShotSender {
 public:
  explicit OneShotSender(std::shared_ptr<detail::OneShotState<T>> state) : state_(std::move(state)) {}
  OneShotSender(OneShotSender&&) noexcept = default;
  OneShotSender& operator=(OneShotSender&& other) noexcept {
    if (this != &other) {
      drop();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  OneShotSender(const OneShotSender&) = delete;
  OneShotSender& operator=(const OneShotSender&) = delete;
  ~OneShotSender() { drop(); }

  // Delivers `value`; false when the receiver is already gone (the value is
  // then dropped). Uses the sender up.
  bool send(T value) {
    ZORBEK_ASSERT(state_ != nullptr);
    auto state = std::move(state_);
    bool delivered = false;
    {
      std::lock_guard lock(state->mutex);
      if (!state->receiver_gone) {
        state->value.emplace(std::move(value));
        delivered = true;
      }
      state->sender_gone = true;
    }
    state->notifier.notify_all();
    return delivered;
  }

  [[nodiscard]] bool receiver_gone() const {
    std::lock_guard lock(state_->mutex);
    return state_->receiver_gone;
  }

 private:
  void drop() noexcept {
    if (auto state = std::move(state_)) {
      {
        std::lock_guard lock(state->mutex);
        state->sender_gone = true;
      }
      state->notifier.notify_all();
    }
  }
  std::shared_ptr<detail::OneShotState<T>> state_;
};

template <typename T>
class OneShotReceiver {
 public:
  using Reply = std::expected<T, SenderDropped>;

  explicit OneShotReceiver(std::shared_ptr<detail::OneShotState<T>> state) : state_(std::move(state)) {}
  OneShotReceiver(OneShotReceiver&&) noexcept = default;
  OneShotReceiver& operator=(OneShotReceiver&& other) noexcept {
    if (this != &other) {
      drop();
      state_ = std::move(other.state_);
      taken_ = other.taken_;
    }
    return *this;
  }
  OneShotReceiver(const OneShotReceiver&) = delete;
  OneShotReceiver& operator=(const OneShotReceiver&) = delete;
  ~OneShotReceiver() { drop(); }

  // True once a value was sent or the sender is gone (and not yet taken).
  [[nodiscard]] bool ready() const {
    if (taken_) {
      return false;
    }
    std::lock_guard lock(state_->mutex);
    return state_->sender_gone;
  }
  [[nodiscard]] bool taken() const noexcept { return taken_; }

  // The reply; only once, and only when `ready()`.
  [[nodiscard]] Reply take() {
    ZORBEK_ASSERT(!taken_);
    std::lock_guard lock(state_->mutex);
    ZORBEK_ASSERT(state_->sender_gone);
    taken_ = true;
    if (!state_->value) {
      return std::unexpected(SenderDropped{});
    }
    Reply reply(std::move(*state_->value));
    state_->value.reset();
    return reply;
  }

  [[nodiscard]] Subscription subscribe_wakeup(std::function<void()> wake) const {
    return state_->notifier.subscribe(std::move(wake));
  }

 private:
  void drop() noexcept {
    if (state_) {
      std::lock_guard lock(state_->mutex);
      state_->receiver_gone = true;
    }
  }
  std::shared_ptr<detail::OneShotState<T>> state_;
  bool taken_ = false;
};

template <typename T>
[[nodiscard]] std::pair<OneShotSender<T>, OneShotReceiver<T>> make_one_shot() {
  auto state = std::make_shared<detail::OneShotState<T>>();
  return {OneShotSender<T>(state), OneShotReceiver<T>(state)};
}

}  // namespace zorbek::cli::wait
