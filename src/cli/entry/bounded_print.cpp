#include "cli/entry/bounded_print.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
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
    return;  // no thread for it: the line is dropped rather than risk a block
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
