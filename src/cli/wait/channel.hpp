#pragma once
// A bounded message channel for many senders and one receiving task.
//
// Built on Asio's concurrent channel for its bounded buffer and the senders'
// wait while it is full. The receiver never has an asynchronous receive
// pending: it takes messages with a non-waiting receive into a one-message
// look-ahead, and a select waits on the channel's wake-up list instead. So a
// select whose channel branch loses consumes nothing, and a look-ahead lets
// the owner inspect the next message before deciding to take it.
//
// Closing never closes the Asio channel (which would drop buffered
// messages): it only refuses new sends. The receiver reports the end once the
// channel is closed, no send is in flight and the buffer is empty, so every
// message sent before the close is delivered. The channel closes when its
// last sender is dropped. A dropped receiver makes every pending and later
// send fail instead of waiting forever.

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "cli/wait/subscription.hpp"
#include "util/fatal.hpp"

namespace zorbek::cli::wait {

namespace detail {

template <typename T>
struct ChannelState {
  ChannelState(const boost::asio::any_io_executor& executor, std::size_t capacity) : channel(executor, capacity) {}
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code, T)> channel;
  std::atomic<bool> closed{false};
  std::atomic<bool> receiver_gone{false};
  std::atomic<std::size_t> in_flight{0};
  std::atomic<std::size_t> senders{0};
  Notifier notifier;
};

}  // namespace detail

template <typename T>
class ChannelSender {
 public:
  explicit ChannelSender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {
    state_->senders.fetch_add(1);
  }
  ChannelSender(const ChannelSender& other) : ChannelSender(other.state_) {}
  ChannelSender(ChannelSender&& other) noexcept : state_(std::move(other.state_)) {}
  ChannelSender& operator=(ChannelSender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~ChannelSender() {
    if (state_ && state_->senders.fetch_sub(1) == 1) {
      close();
    }
  }

  // Sends `value`, waiting while the buffer is full; false when the channel
  // is closed or its receiver gone (the value is then dropped).
  [[nodiscard]] boost::asio::awaitable<bool> send(T value) const {
    auto state = state_;
    if (!enter(*state)) {
      co_return false;
    }
    auto op = state->channel.async_send(boost::system::error_code{}, std::move(value),
                                        boost::asio::as_tuple(boost::asio::use_awaitable));
    auto [error] = co_await std::move(op);
    leave(*state);
    co_return !error;
  }

  // Sends without waiting; false when the buffer is full, the channel closed
  // or its receiver gone.
  bool try_send(T value) const {
    if (!enter(*state_)) {
      return false;
    }
    bool sent = state_->channel.try_send(boost::system::error_code{}, std::move(value));
    leave(*state_);
    return sent;
  }

  // Refuses every later send; what was sent before is still delivered.
  void close() const {
    state_->closed.store(true);
    state_->notifier.notify_all();
  }

 private:
  static bool enter(detail::ChannelState<T>& state) {
    state.in_flight.fetch_add(1);
    if (state.closed.load() || state.receiver_gone.load()) {
      leave(state);
      return false;
    }
    return true;
  }
  static void leave(detail::ChannelState<T>& state) {
    state.in_flight.fetch_sub(1);
    state.notifier.notify_all();
  }
  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <typename T>
class ChannelReceiver {
 public:
  explicit ChannelReceiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
  ChannelReceiver(ChannelReceiver&&) noexcept = default;
  ChannelReceiver& operator=(ChannelReceiver&&) noexcept = default;
  ChannelReceiver(const ChannelReceiver&) = delete;
  ChannelReceiver& operator=(const ChannelReceiver&) = delete;
  ~ChannelReceiver() {
    if (state_) {
      state_->receiver_gone.store(true);
      // Wakes senders waiting for room with an error.
      state_->channel.cancel();
    }
  }

  // True when a message is at hand or the channel has ended.
  [[nodiscard]] bool ready() { return fill(); }
  // The next message without taking it; null when none is at hand yet.
  [[nodiscard]] const T* peek() {
    fill();
    return lookahead_ ? &*lookahead_ : nullptr;
  }
  // The next message, or nothing once the channel has ended; only when
  // `ready()`.
  [[nodiscard]] std::optional<T> take() {
    ZORBEK_ASSERT(fill());
    return std::exchange(lookahead_, std::nullopt);
  }
  // Waits for `take()`.
  [[nodiscard]] boost::asio::awaitable<std::optional<T>> receive();

  [[nodiscard]] Subscription subscribe_wakeup(std::function<void()> wake) const {
    return state_->notifier.subscribe(std::move(wake));
  }

 private:
  bool pull() {
    return state_->channel.try_receive([this](boost::system::error_code error, T value) {
      if (!error) {
        lookahead_.emplace(std::move(value));
      }
    }) && lookahead_.has_value();
  }
  bool fill() {
    if (lookahead_ || pull()) {
      return true;
    }
    // A send that entered before the close may still be on its way.
    if (state_->closed.load() && state_->in_flight.load() == 0) {
      pull();
      return true;
    }
    return false;
  }
  std::shared_ptr<detail::ChannelState<T>> state_;
  std::optional<T> lookahead_;
};

template <typename T>
[[nodiscard]] std::pair<ChannelSender<T>, ChannelReceiver<T>> make_channel(const boost::asio::any_io_executor& executor,
                                                                           std::size_t capacity) {
  auto state = std::make_shared<detail::ChannelState<T>>(executor, capacity);
  return {ChannelSender<T>(state), ChannelReceiver<T>(state)};
}

}  // namespace zorbek::cli::wait
