#include "cli/entry/bounded_print.hpp"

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

#include "cli/log/paced_write.hpp"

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
  // Its own thread waits as long as standard error takes; a descriptor made
  // non-blocking by another holder is waited for, not dropped.
  std::ignore = log::write_paced(STDERR_FILENO, text, {});
}

// Writes what standard error takes within `wait`, in pieces a pipe with
// room always takes whole. Standard error found still full is stuck.
void write_without_blocking(std::string_view text, std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  const log::PacedWrite written = log::write_paced(STDERR_FILENO, text, [deadline] {
    return std::optional<std::chrono::nanoseconds>(deadline - std::chrono::steady_clock::now());
  });
  if (written.error == std::errc::timed_out) {
    standard_error_stuck.store(true, std::memory_order_release);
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
