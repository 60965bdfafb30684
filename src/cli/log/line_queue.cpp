/*
 * Passes finished lines from many sending ends to one receiving end through a state block that
 * both sides share. Its one mutex guards the lines, the sender count, the drop count and the
 * receiver flag, while the condition variable wakes the receiver for a new line or for the last
 * sender's exit. Each end records its own leaving there, which is how the other side learns of it.
 */
#include "cli/log/line_queue.hpp"

namespace zorbek::cli::log {

LineSender::LineSender(std::shared_ptr<detail::LineQueueState> state) : state_(std::move(state)) {
  if (state_) {
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
}

LineSender::LineSender(const LineSender& other) : LineSender(other.state_) {}

// The by-value argument already holds its own count, so taking its pointer leaves the count right,
// and self-assignment cannot drop it to zero midway.
LineSender& LineSender::operator=(LineSender other) noexcept {
  release();
  state_ = std::exchange(other.state_, nullptr);
  return *this;
}

LineSender::~LineSender() { release(); }

void LineSender::release() noexcept {
  if (!state_) {
    return;
  }
  bool last = false;
  {
    std::lock_guard lock(state_->mutex);
    last = --state_->senders == 0;
  }
  // The notify comes before the pointer is let go, so the condition variable still exists.
  if (last) {
    state_->ready.notify_all();
  }
  state_.reset();
}

SendOutcome LineSender::try_send(std::string line) const {
  if (!state_) {
    return SendOutcome::Closed;
  }
  if (line.size() > k_max_line_bytes) {
    return SendOutcome::TooLong;
  }
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->receiver_alive) {
      return SendOutcome::Closed;
    }
    // At capacity 128 the 129th waiting line is refused.
    if (state_->lines.size() >= state_->capacity) {
      if (!line.empty()) {
        ++state_->dropped_full;
      }
      return SendOutcome::Full;
    }
    state_->lines.push_back(std::move(line));
  }
  state_->ready.notify_one();
  return SendOutcome::Queued;
}

LineReceiver::~LineReceiver() {
  // A moved-from receiver has no state and must not close the queue.
  if (state_) {
    std::lock_guard lock(state_->mutex);
    state_->receiver_alive = false;
    state_->lines.clear();
  }
}

Received LineReceiver::receive_for(std::chrono::steady_clock::duration timeout) {
  std::unique_lock lock(state_->mutex);
  auto has_news = [&] { return !state_->lines.empty() || state_->senders == 0; };
  if (timeout > std::chrono::steady_clock::duration::zero()) {
    state_->ready.wait_for(lock, timeout, has_news);
  }
  if (!state_->lines.empty()) {
    Received r{Received::Kind::Line, std::move(state_->lines.front())};
    state_->lines.pop_front();
    return r;
  }
  // Reached only with an empty queue, so a close never overtakes a line.
  return {state_->senders == 0 ? Received::Kind::Closed : Received::Kind::Timeout, {}};
}

std::optional<std::string> LineReceiver::try_receive() {
  std::lock_guard lock(state_->mutex);
  if (state_->lines.empty()) {
    return std::nullopt;
  }
  std::string line = std::move(state_->lines.front());
  state_->lines.pop_front();
  return line;
}

std::uint64_t LineReceiver::take_dropped_when_drained() {
  std::lock_guard lock(state_->mutex);
  if (!state_->lines.empty()) {
    return 0;
  }
  return std::exchange(state_->dropped_full, 0);
}

std::pair<LineSender, LineReceiver> make_line_queue(std::size_t capacity) {
  auto state = std::make_shared<detail::LineQueueState>(capacity);
  return {LineSender(state), LineReceiver(state)};
}

}  // namespace zorbek::cli::log
