#pragma once
// A clock that arms one wake-up of the clock beneath for each instant,
// however many waits share that instant.
//
// The loop waits for almost everything until the same few instants (the
// total deadline, the shutdown deadline), and every wait arms its wake-up
// when it starts and drops it when something else wins, which is nearly
// always. Arming and cancelling a system timer each time costs more than the
// rest of the loop's work for a mutant; here a wait only joins the list of
// its instant. The wake-up of an instant stays armed after its last waiter
// left, and fires once for nobody: a few instants per run.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "cli/wait/clock.hpp"

namespace zorbek::cli::run {

class SharedWakeupClock final : public wait::Clock {
 public:
  // `inner` must never run a callback from within its `subscribe_at` (the
  // steady and the virtual clock do not).
  explicit SharedWakeupClock(std::shared_ptr<wait::Clock> inner);
  [[nodiscard]] wait::Instant now() const override { return inner_->now(); }
  [[nodiscard]] wait::Subscription subscribe_at(wait::Instant at, std::function<void()> callback) override;

  // Instants whose wake-up is armed on the inner clock (tests).
  [[nodiscard]] std::size_t armed_instants() const;

 private:
  struct Slot {
    wait::Subscription wakeup;
    std::map<std::uint64_t, std::function<void()>> waiters;
  };
  struct State {
    mutable std::mutex mutex;
    std::map<wait::Instant, Slot> slots;
    std::uint64_t next_id = 0;
  };
  std::shared_ptr<wait::Clock> inner_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace zorbek::cli::run
