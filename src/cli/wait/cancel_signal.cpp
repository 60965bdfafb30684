/*
 * Sets a shared flag under the exclusive side of a reader-writer gate, then notifies the waiters.
 * Subscribers go the other way round, registering first and reading the flag second, so a cancel
 * at any moment reaches them by one path or both. Waits for a cancel or a deadline are selects
 * with a single branch.
 */
#include "cli/wait/cancel_signal.hpp"

#include <mutex>

#include "cli/wait/select.hpp"

namespace zorbek::cli::wait {

CancelSignal::Gate::Gate() {
  pthread_rwlockattr_t attributes;
  pthread_rwlockattr_init(&attributes);
  // The default kind prefers readers, so a steady flow of sections could starve a cancel.
  pthread_rwlockattr_setkind_np(&attributes, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
  pthread_rwlock_init(&lock_, &attributes);
  pthread_rwlockattr_destroy(&attributes);
}

CancelSignal::Gate::~Gate() { pthread_rwlock_destroy(&lock_); }

void CancelSignal::Gate::lock() { pthread_rwlock_wrlock(&lock_); }
void CancelSignal::Gate::unlock() { pthread_rwlock_unlock(&lock_); }
void CancelSignal::Gate::lock_shared() { pthread_rwlock_rdlock(&lock_); }
void CancelSignal::Gate::unlock_shared() { pthread_rwlock_unlock(&lock_); }

void CancelSignal::cancel() const {
  std::uint8_t was = 0;
  {
    std::lock_guard gate(record_->gate);
    was = record_->cancelled.exchange(1, std::memory_order_acq_rel);
  }
  // Waiters are woken after the gate is released, so a wake-up callback may
  // itself take the gate or cancel again; a waiter subscribes before it reads
  // the flag, so it cannot miss this notification.
  if (was == 0) {
    record_->notifier.notify_all();
  }
}

boost::asio::awaitable<void> CancelSignal::wait() const {
  CancelSignal self = *this;
  auto select = ordered_select(on_cancel(self));
  co_await std::move(select);
}

Subscription CancelSignal::subscribe(std::function<void()> on_cancel) const {
  struct Once {
    std::atomic<bool> ran{false};
    std::function<void()> action;
  };
  auto once = std::make_shared<Once>();
  once->action = std::move(on_cancel);
  auto run = [once] {
    if (!once->ran.exchange(true)) {
      once->action();
    }
  };
  auto subscription = record_->notifier.subscribe(run);
  // A cancel between the subscription and this check triggers both paths; the exchange on `ran`
  // lets one through.
  if (is_cancelled()) {
    run();
  }
  return Subscription([once, inner = std::make_shared<Subscription>(std::move(subscription))]() mutable {
    // Marked before the inner reset, so a notification already under way finds the action spent.
    once->ran.store(true);
    inner->reset();
  });
}

boost::asio::awaitable<void> wait_until(Clock& clock, Instant at) {
  auto select = ordered_select(on_deadline(clock, at));
  co_await std::move(select);
}

}  // namespace zorbek::cli::wait
