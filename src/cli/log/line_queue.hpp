#pragma once
// The bounded queue of formatted lines between the threads that emit log
// events and the one diagnostics writer thread.
//
// Many senders, one receiver. A sender never waits: a line that finds the
// queue full, finds the receiver gone, or is longer than the line limit is
// dropped whole. Lines dropped because the queue was full are counted for the
// receiver, which learns of them once it has drained the queue. The receiver
// learns when the last sender has gone.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace zorbek::cli::log {

inline constexpr std::size_t k_line_queue_capacity = 128;
// A line of at most this many bytes, final newline included, is sent.
inline constexpr std::size_t k_max_line_bytes = 65'536;

enum class SendOutcome : std::uint8_t { Queued, Full, Closed, TooLong };

namespace detail {
struct LineQueueState {
  explicit LineQueueState(std::size_t cap) : capacity(cap) {}
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<std::string> lines;
  std::size_t capacity;
  std::uint64_t dropped_full = 0;  // since the receiver last took the count
  std::size_t senders = 0;
  bool receiver_alive = true;
};
}  // namespace detail

// A sending end; copies are further senders. Safe to use from any thread.
class LineSender {
 public:
  LineSender() = default;
  explicit LineSender(std::shared_ptr<detail::LineQueueState> state);
  LineSender(const LineSender& other);
  LineSender(LineSender&& other) noexcept : state_(std::exchange(other.state_, nullptr)) {}
  LineSender& operator=(LineSender other) noexcept;
  ~LineSender();

  // Offers `line` without waiting; the outcome says whether it was queued.
  // An empty line only wakes the receiver: it is not counted when dropped.
  SendOutcome try_send(std::string line) const;
  // Lets go of this sending end (the receiver sees "closed" after the last).
  void release() noexcept;

 private:
  std::shared_ptr<detail::LineQueueState> state_;
};

// What one wait of the receiver gave.
struct Received {
  enum class Kind : std::uint8_t { Line, Timeout, Closed } kind;
  std::string line;
};

// The one receiving end; not copyable. Dropping it makes every send fail.
class LineReceiver {
 public:
  explicit LineReceiver(std::shared_ptr<detail::LineQueueState> state) : state_(std::move(state)) {}
  LineReceiver(LineReceiver&&) noexcept = default;
  LineReceiver& operator=(LineReceiver&&) noexcept = default;
  LineReceiver(const LineReceiver&) = delete;
  LineReceiver& operator=(const LineReceiver&) = delete;
  ~LineReceiver();

  // Waits at most `timeout` (zero: no wait) for a line. Queued lines come
  // first; "closed" only when the queue is empty and no sender is left.
  Received receive_for(std::chrono::steady_clock::duration timeout);
  // A line already queued, without waiting.
  std::optional<std::string> try_receive();
  // How many lines were dropped on a full queue since the last call, counted
  // as taken; 0 while lines are still queued, so a report of the loss comes
  // after the lines that were kept.
  [[nodiscard]] std::uint64_t take_dropped_when_drained();

 private:
  std::shared_ptr<detail::LineQueueState> state_;
};

// A new queue holding at most `capacity` lines, with one sender.
[[nodiscard]] std::pair<LineSender, LineReceiver> make_line_queue(std::size_t capacity = k_line_queue_capacity);

}  // namespace zorbek::cli::log
