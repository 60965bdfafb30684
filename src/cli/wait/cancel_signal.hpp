#pragma once
// `CancelSignal`: the one-way cancellation of a command or a run.
//
// A handle to one shared record; copies share it and the record lives until
// the last handle is dropped. Dropping a handle never cancels. The flag goes
// from false to true at most once. It is observed by a read (one atomic
// load), by an asynchronous wait, by a subscription, and by holding the gate
// so that a check and the action depending on it cannot be overtaken by a
// cancel (check-then-act: `lock`, read, act without suspending, unlock).
//
// Any thread may call any operation. The gate is held only for short
// synchronous sections, never across a suspension point. Those sections
// share it: they hold off a cancel, never each other (the spawns of a run
// start side by side), and a cancel that waits for the gate goes before any
// section that asks for it later, so a stop never waits behind a stream of
// them. A section must not take the gate of the same signal twice.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>

#include <pthread.h>

#include <boost/asio/awaitable.hpp>

#include "cli/wait/subscription.hpp"
#include "discovery/cancellation.hpp"

namespace zorbek::cli::wait {

class CancelSignal {
  class Gate;

 public:
  // A hold of the gate: no cancel sets the flag while it lasts.
  using Guard = std::shared_lock<Gate>;

  CancelSignal() : record_(std::make_shared<Record>()) {}

  // Sets the flag and wakes every waiter; a second call changes nothing and
  // wakes nobody.
  void cancel() const;
  [[nodiscard]] bool is_cancelled() const noexcept { return record_->cancelled.load(std::memory_order_acquire) != 0; }

  // Takes the gate: no `cancel` can set the flag until the guard is dropped,
  // so a flag read under it stays valid for the guarded section.
  [[nodiscard]] Guard lock() const { return Guard(record_->gate); }

  // Completes once the flag is set (at once when it already is). May be
  // dropped while pending; it leaves no waiter behind.
  [[nodiscard]] boost::asio::awaitable<void> wait() const;

  // Runs `on_cancel` exactly once when the signal is cancelled: on the
  // cancelling thread, or at once on this thread when it already is. Nothing
  // runs once the subscription is dropped (unless the run already began).
  [[nodiscard]] Subscription subscribe(std::function<void()> on_cancel) const;

  // The view the analysis passes poll. It borrows this signal's flag: the
  // caller keeps a handle to the signal for as long as the view is used.
  [[nodiscard]] discovery::AnalysisCancellation analysis_view() const noexcept {
    return discovery::AnalysisCancellation(record_->cancelled);
  }

  // Wake-ups for the select: may run spuriously, a poll of `is_cancelled`
  // decides. Not for general use.
  [[nodiscard]] Subscription subscribe_wakeup(std::function<void()> wake) const {
    return record_->notifier.subscribe(std::move(wake));
  }

 private:
  // Shared by the check-then-act sections, alone by `cancel`; a waiting
  // cancel bars new sections.
  class Gate {
   public:
    Gate();
    ~Gate();
    Gate(const Gate&) = delete;
    Gate& operator=(const Gate&) = delete;
    void lock();
    void unlock();
    void lock_shared();
    void unlock_shared();

   private:
    pthread_rwlock_t lock_;
  };
  struct Record {
    Notifier notifier;
    Gate gate;
    std::atomic<std::uint8_t> cancelled{0};
  };
  std::shared_ptr<Record> record_;
};

}  // namespace zorbek::cli::wait
