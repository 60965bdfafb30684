#pragma once
// Start and stop of the diagnostics pipeline: the writer thread
// "zorbek-diagnostics", the log filter, the output and progress layers.
//
// Nothing here can fail the program: without a writer thread or without an
// installed pipeline the program runs silent, and the exit code is unaffected.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "cli/log/line_queue.hpp"
#include "cli/log/live_progress.hpp"
#include "cli/log/writer.hpp"
#include "util/clock.hpp"

namespace zorbek::cli::log {

// The full name of the writer thread (the kernel keeps the first 15 bytes).
inline constexpr std::string_view k_diagnostics_thread_name = "zorbek-diagnostics";
// How long shutdown waits for the writer to confirm that it is done.
inline constexpr std::chrono::milliseconds k_diagnostics_shutdown_wait{250};

// Sent once by the writer thread when its loop has ended.
class DoneSignal {
 public:
  void notify();
  // True when the signal came within `timeout`.
  bool wait_for(std::chrono::milliseconds timeout);

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;
};

struct DiagnosticsSetup {
  bool on_terminal = false;
  const char* filter_value = nullptr;  // the log-filter variable; null when unset
  std::shared_ptr<DiagnosticsOutput> output = std::make_shared<StderrOutput>();
  util::MonotonicClock clock = &std::chrono::steady_clock::now;
};

// What the entry keeps to stop the writer thread.
class DiagnosticsHandle {
 public:
  DiagnosticsHandle(LineSender sender, std::shared_ptr<DoneSignal> done, std::shared_ptr<std::atomic<bool>> stop);
  DiagnosticsHandle(DiagnosticsHandle&&) noexcept = default;
  DiagnosticsHandle& operator=(DiagnosticsHandle&&) noexcept = default;
  ~DiagnosticsHandle() { shutdown(); }

  // Sets the stop flag, wakes the writer with an empty line and waits at most
  // 250 ms for it to confirm. Lines emitted afterwards are lost. Idempotent.
  void shutdown() noexcept;

 private:
  LineSender sender_;
  std::shared_ptr<DoneSignal> done_;
  std::shared_ptr<std::atomic<bool>> stop_;
};

// Starts the detached writer thread and installs the pipeline as the process
// default. Empty when the thread cannot be started or a pipeline is already
// installed (the thread is stopped again then).
[[nodiscard]] std::optional<DiagnosticsHandle> start_diagnostics(DiagnosticsSetup setup);

// Gives the calling thread `name`, cut to the 15 bytes the kernel keeps.
void set_current_thread_name(std::string_view name) noexcept;

}  // namespace zorbek::cli::log
