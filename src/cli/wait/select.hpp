#pragma once
// `ordered_select`: wait until one of several branches is ready and take the
// first ready one in the order given.
//
// The order is the branches' fixed priority: when several are ready at the
// same wake-up, the earliest wins, always. Only the winner is taken; a losing
// branch consumes nothing (a message stays in its channel, a one-shot stays
// unread, a cancel stays visible), so the next select sees it again. A branch
// made with `optional_branch(false, ...)` is left out and never polled; with
// every branch left out the select completes with `NoBranchRemains`.
//
// How it waits: it polls every branch in order; if none is ready it
// subscribes to each branch's wake-up list, polls once more (a wake between
// the first poll and the subscription is not lost), then sleeps on a private
// wake-up channel and polls again after every wake-up. A cancellation of the
// awaiting coroutine (Asio's per-operation cancellation) ends the wait with
// `operation_aborted` and takes nothing.
//
// Branches:
// - `on_cancel(signal)`      -> `Cancelled`
// - `on_deadline(clock, at)` -> `DeadlineReached`
// - `on_one_shot(receiver)`  -> the receiver's `Reply` (value or SenderDropped)
// - `on_channel(receiver)`   -> `std::optional<T>` (nothing: the channel ended)
// A job is a one-shot of its `JobOutcome` (blocking_job.hpp).
// Branches borrow their sources: the sources outlive the awaited select.

#include <array>
#include <concepts>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "cli/wait/cancel_signal.hpp"
#include "cli/wait/channel.hpp"
#include "cli/wait/clock.hpp"
#include "cli/wait/one_shot.hpp"
#include "cli/wait/subscription.hpp"

namespace zorbek::cli::wait {

struct Cancelled {
  bool operator==(const Cancelled&) const = default;
};
struct DeadlineReached {
  bool operator==(const DeadlineReached&) const = default;
};
struct NoBranchRemains {
  bool operator==(const NoBranchRemains&) const = default;
};

// What a branch provides. `ready` must not consume; `take` is called only
// right after `ready` returned true, on the selecting task.
template <typename B>
concept SelectBranch = requires(B& branch, std::function<void()> wake) {
  typename B::result_type;
  { branch.enabled() } -> std::same_as<bool>;
  { branch.ready() } -> std::same_as<bool>;
  { branch.take() } -> std::same_as<typename B::result_type>;
  { branch.subscribe(std::move(wake)) } -> std::same_as<Subscription>;
};

class CancelBranch {
 public:
  using result_type = Cancelled;
  explicit CancelBranch(const CancelSignal& signal) : signal_(&signal) {}
  [[nodiscard]] bool enabled() const { return true; }
  [[nodiscard]] bool ready() const { return signal_->is_cancelled(); }
  [[nodiscard]] Cancelled take() const { return {}; }
  [[nodiscard]] Subscription subscribe(std::function<void()> wake) const {
    return signal_->subscribe_wakeup(std::move(wake));
  }

 private:
  const CancelSignal* signal_;
};

class DeadlineBranch {
 public:
  using result_type = DeadlineReached;
  DeadlineBranch(Clock& clock, Instant at) : clock_(&clock), at_(at) {}
  [[nodiscard]] bool enabled() const { return true; }
  [[nodiscard]] bool ready() const { return clock_->now() >= at_; }
  [[nodiscard]] DeadlineReached take() const { return {}; }
  [[nodiscard]] Subscription subscribe(std::function<void()> wake) const {
    return clock_->subscribe_at(at_, std::move(wake));
  }

 private:
  Clock* clock_;
  Instant at_;
};

template <typename T>
class OneShotBranch {
 public:
  using result_type = typename OneShotReceiver<T>::Reply;
  explicit OneShotBranch(OneShotReceiver<T>& receiver) : receiver_(&receiver) {}
  [[nodiscard]] bool enabled() const { return true; }
  [[nodiscard]] bool ready() const { return receiver_->ready(); }
  [[nodiscard]] result_type take() const { return receiver_->take(); }
  [[nodiscard]] Subscription subscribe(std::function<void()> wake) const {
    return receiver_->subscribe_wakeup(std::move(wake));
  }

 private:
  OneShotReceiver<T>* receiver_;
};

template <typename T>
class ChannelBranch {
 public:
  using result_type = std::optional<T>;
  explicit ChannelBranch(ChannelReceiver<T>& receiver) : receiver_(&receiver) {}
  [[nodiscard]] bool enabled() const { return true; }
  [[nodiscard]] bool ready() const { return receiver_->ready(); }
  [[nodiscard]] result_type take() const { return receiver_->take(); }
  [[nodiscard]] Subscription subscribe(std::function<void()> wake) const {
    return receiver_->subscribe_wakeup(std::move(wake));
  }

 private:
  ChannelReceiver<T>* receiver_;
};

// A branch the caller may leave out for this select.
template <SelectBranch B>
class OptionalBranch {
 public:
  using result_type = typename B::result_type;
  OptionalBranch(bool enabled, B branch) : enabled_(enabled), branch_(std::move(branch)) {}
  [[nodiscard]] bool enabled() const { return enabled_ && branch_.enabled(); }
  [[nodiscard]] bool ready() { return branch_.ready(); }
  [[nodiscard]] result_type take() { return branch_.take(); }
  [[nodiscard]] Subscription subscribe(std::function<void()> wake) { return branch_.subscribe(std::move(wake)); }

 private:
  bool enabled_;
  B branch_;
};

[[nodiscard]] inline CancelBranch on_cancel(const CancelSignal& signal) { return CancelBranch(signal); }
[[nodiscard]] inline DeadlineBranch on_deadline(Clock& clock, Instant at) { return {clock, at}; }
template <typename T>
[[nodiscard]] OneShotBranch<T> on_one_shot(OneShotReceiver<T>& receiver) {
  return OneShotBranch<T>(receiver);
}
template <typename T>
[[nodiscard]] ChannelBranch<T> on_channel(ChannelReceiver<T>& receiver) {
  return ChannelBranch<T>(receiver);
}
template <SelectBranch B>
[[nodiscard]] OptionalBranch<B> optional_branch(bool enabled, B branch) {
  return OptionalBranch<B>(enabled, std::move(branch));
}

// The outcome: alternative i is branch i's result; the last one means that
// every branch was left out.
template <SelectBranch... Bs>
using SelectResult = std::variant<typename Bs::result_type..., NoBranchRemains>;

namespace detail {

using WakeChannel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

template <typename Result, std::size_t... I, typename... Bs>
bool poll_in_order(std::optional<Result>& out, std::index_sequence<I...> /*order*/, Bs&... branches) {
  // `||` folds left to right and stops at the first ready branch.
  return ((branches.enabled() && branches.ready() && (out.emplace(std::in_place_index<I>, branches.take()), true)) ||
          ...);
}

}  // namespace detail

template <SelectBranch... Bs>
[[nodiscard]] boost::asio::awaitable<SelectResult<Bs...>> ordered_select(Bs... branches) {
  using Result = SelectResult<Bs...>;
  constexpr auto k_order = std::index_sequence_for<Bs...>{};
  std::optional<Result> out;
  if (detail::poll_in_order(out, k_order, branches...)) {
    co_return std::move(*out);
  }
  if (!(branches.enabled() || ...)) {
    co_return Result(std::in_place_index<sizeof...(Bs)>);
  }
  auto executor = co_await boost::asio::this_coro::executor;
  auto wake = std::make_shared<detail::WakeChannel>(executor, 1);
  auto wake_up = [weak = std::weak_ptr<detail::WakeChannel>(wake)] {
    if (auto channel = weak.lock()) {
      channel->try_send(boost::system::error_code{});
    }
  };
  std::array<Subscription, sizeof...(Bs)> subscriptions;
  std::size_t next = 0;
  ((subscriptions[next++] = branches.enabled() ? branches.subscribe(wake_up) : Subscription()), ...);
  while (!detail::poll_in_order(out, k_order, branches...)) {
    auto op = wake->async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
    auto [error] = co_await std::move(op);
    if (error) {
      // Only a cancellation of the awaiting coroutine ends the wake-up wait.
      throw boost::system::system_error(boost::asio::error::operation_aborted);
    }
  }
  co_return std::move(*out);
}

// Waits for the reply of `receiver`.
template <typename T>
[[nodiscard]] boost::asio::awaitable<typename OneShotReceiver<T>::Reply> receive(OneShotReceiver<T>& receiver) {
  auto select = ordered_select(on_one_shot(receiver));
  auto result = co_await std::move(select);
  co_return std::move(std::get<0>(result));
}

template <typename T>
boost::asio::awaitable<std::optional<T>> ChannelReceiver<T>::receive() {
  auto select = ordered_select(on_channel(*this));
  auto result = co_await std::move(select);
  co_return std::move(std::get<0>(result));
}

// Sleeps until `at` on `clock`.
[[nodiscard]] boost::asio::awaitable<void> wait_until(Clock& clock, Instant at);

// Waits for `branch` against a deadline; the branch wins a tie (an operation
// that completed is taken even when the deadline passed at the same wake-up).
// Nothing means the deadline came first.
template <SelectBranch B>
[[nodiscard]] boost::asio::awaitable<std::optional<typename B::result_type>> await_before_deadline(B branch,
                                                                                                   Clock& clock,
                                                                                                   Instant deadline) {
  auto select = ordered_select(std::move(branch), on_deadline(clock, deadline));
  auto result = co_await std::move(select);
  if (result.index() != 0) {
    co_return std::nullopt;
  }
  co_return std::move(std::get<0>(result));
}

// Waits for `branch` against a cancel signal; the branch wins a tie. Nothing
// means the signal was cancelled first.
template <SelectBranch B>
[[nodiscard]] boost::asio::awaitable<std::optional<typename B::result_type>> await_unless_cancelled(
    B branch, const CancelSignal& signal) {
  auto select = ordered_select(std::move(branch), on_cancel(signal));
  auto result = co_await std::move(select);
  if (result.index() != 0) {
    co_return std::nullopt;
  }
  co_return std::move(std::get<0>(result));
}

}  // namespace zorbek::cli::wait
