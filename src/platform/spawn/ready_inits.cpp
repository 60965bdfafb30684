#include "platform/spawn/ready_inits.hpp"

#include <algorithm>
#include <chrono>
#include <system_error>
#include <utility>

#include "platform/spawn/child_image.hpp"
#include "platform/spawn/held_child_protocol.hpp"

namespace zorbek::platform {

// How long an init made ahead may take to say it runs: one that a freezer
// holds meanwhile must not hold the thread that makes them, nor the
// spawner's end, which joins it.
static constexpr std::chrono::milliseconds k_init_start_budget{5000};

// At most this many inits wait ready: as many as spawns found none ready,
// so about one for each test that starts at the same time.
static constexpr std::size_t k_most_ready_inits = 8;

InitShape shape_of(const SpawnRequest& request) {
  return InitShape{request.isolation, request.stdin_mode, request.stdin_descriptor, request.session, request.reaping};
}

SpawnRequest blank_init(const InitShape& shape) {
  SpawnRequest request;
  request.program = std::string(k_held_assigned_program);
  request.argv = {request.program};
  request.isolation = shape.isolation;
  request.stdin_mode = shape.stdin_mode;
  request.stdin_descriptor = shape.stdin_descriptor;
  request.session = shape.session;
  request.reaping = shape.reaping;
  return request;
}

ReadyInits::~ReadyInits() {
  {
    std::lock_guard hold(lock_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (maker_.joinable()) {
    maker_.join();
  }
  // The inits nobody took end here, killed and reaped.
  ready_.clear();
}

std::unique_ptr<HeldProcess> ReadyInits::take(const SpawnRequest& request) {
  if (request.stdin_mode == StdinMode::descriptor) {
    return nullptr;
  }
  const InitShape shape = shape_of(request);
  std::vector<std::unique_ptr<HeldProcess>> stale;
  std::unique_ptr<HeldProcess> taken;
  {
    std::lock_guard hold(lock_);
    if (failed_ || stopping_) {
      return nullptr;
    }
    if (!maker_.joinable()) {
      try {
        maker_ = std::thread([this] { make_ahead(); });
      } catch (const std::system_error&) {
        failed_ = true;
        return nullptr;
      }
    }
    if (shape_ != shape) {
      shape_ = shape;
      stale = std::move(ready_);
      ready_.clear();
    }
    if (ready_.empty()) {
      wanted_ = std::min(wanted_ + 1, k_most_ready_inits);
    } else {
      taken = std::move(ready_.back());
      ready_.pop_back();
    }
  }
  wake_.notify_one();
  stale.clear();
  // One that ended while it waited (killed from outside, say) is no use.
  if (taken) {
    auto ended = taken->peek_exit();
    if (!ended || ended->has_value()) {
      return nullptr;
    }
  }
  return taken;
}

void ReadyInits::make_ahead() {
  std::unique_lock hold(lock_);
  while (!stopping_) {
    if (!shape_ || ready_.size() >= wanted_) {
      wake_.wait(hold);
      continue;
    }
    const InitShape shape = *shape_;
    hold.unlock();
    auto made = start_held(blank_init(shape), signals_);
    // One that could not be made, did not say it runs within its budget
    // or ended already says why to no one: a spawn that makes its own then
    // does, and waits for it as it waits for any child.
    bool usable = made.has_value();
    if (usable) {
      auto settled = (*made)->settle_within(k_init_start_budget);
      auto ended = (*made)->peek_exit();
      usable = settled && *settled && ended && !ended->has_value();
    }
    hold.lock();
    if (!usable) {
      failed_ = true;
      break;
    }
    if (shape_ == shape && !stopping_) {
      ready_.push_back(std::move(*made));
    } else {
      hold.unlock();
      made->reset();
      hold.lock();
    }
  }
}

}  // namespace zorbek::platform
