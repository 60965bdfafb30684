#include "cli/entry/bounded_print.hpp"

#include <limits.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

namespace zorbek::cli::entry {
namespace {

// Set once a write outlived its wait; it may never end.
std::atomic<bool> standard_error_stuck{false};

struct PrintJob {
  std::mutex mutex;
  std::condition_variable done_signal;
  bool done = false;
};

void write_all_to_standard_error(const std::string& text) {
  std::string_view rest = text;
  while (!rest.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return;
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Writes what standard error takes within `wait`, one pipe-atomic piece at
// a time once poll says it is writable: a piece that small never blocks on
// a pipe that has room. Standard error found still full is stuck.
void write_without_blocking(std::string_view text, std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  std::string_view rest = text;
  while (!rest.empty()) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd target{STDERR_FILENO, POLLOUT, 0};
    const int ready = ::poll(&target, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
    if (ready < 0 && errno == EINTR) {
      continue;
    }
    if (ready == 0) {
      standard_error_stuck.store(true, std::memory_order_release);
      return;
    }
    if (ready < 0 || (target.revents & POLLOUT) == 0) {
      return;
    }
    const ssize_t n = ::write(STDERR_FILENO, rest.data(), std::min<std::size_t>(rest.size(), PIPE_BUF));
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return;
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

void print_to_standard_error(std::string_view text, std::chrono::milliseconds wait) {
  if (text.empty()) {
    return;
  }
  auto job = std::make_shared<PrintJob>();
  try {
    std::thread([job, line = std::string(text)] {
      write_all_to_standard_error(line);
      const std::lock_guard lock(job->mutex);
      job->done = true;
      job->done_signal.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    // No thread for it (the process may start no more): written here, but
    // only as far as standard error takes it without blocking.
    if (!standard_error_stuck.load(std::memory_order_acquire)) {
      write_without_blocking(text, wait);
    }
    return;
  }
  if (standard_error_stuck.load(std::memory_order_acquire)) {
    return;
  }
  std::unique_lock lock(job->mutex);
  if (!job->done_signal.wait_for(lock, wait, [&] { return job->done; })) {
    standard_error_stuck.store(true, std::memory_order_release);
  }
}

}  // namespace zorbek::cli::entry
