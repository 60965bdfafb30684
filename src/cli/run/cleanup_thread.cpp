/*
 * Runs a job on a detached thread, and answers a root release by falling back step by step when a
 * callback throws.
 */
#include "cli/run/cleanup_thread.hpp"

#include <pthread.h>

#include <system_error>
#include <thread>

#include "platform/fd/handle_ops.hpp"

namespace zorbek::cli::run {
namespace {

// Linux allows 15 characters plus the terminating null; this name has 14, and a longer one would
// be refused.
constexpr const char* k_thread_name = "zorbek-cleanup";
constexpr std::string_view k_panic_detail = "workspace.cleanup.failed: cleanup worker panicked";

}  // namespace

std::expected<void, std::string> spawn_cleanup_thread(std::move_only_function<void()> job) {
  try {
    std::thread thread([job = std::move(job)]() mutable {
      ::pthread_setname_np(::pthread_self(), k_thread_name);
      job();
    });
    thread.detach();
  } catch (const std::system_error& error) {
    return std::unexpected(platform::IoError::os(error.code().value()).text());
  }
  return {};
}

core::RootCleanupOutcome run_root_cleanup_worker(const RunRootCleanupJob& job) noexcept {
  // The detail keeps what the exception said, so a failed allocation reads
  // as one.
  std::string detail(k_panic_detail);
  try {
    return job.release(job.remaining);
  } catch (const std::exception& error) {
    // Appending can allocate and throw; caught here, that costs only the exception's text and the
    // namespace cleanup still runs.
    try {
      detail.append(": ").append(error.what());
    } catch (...) {
    }
  } catch (...) {
  }
  try {
    // Passes a copy, so the last fallback still has the detail.
    return job.namespace_cleanup(detail);
  } catch (...) {
  }
  core::RootCleanupOutcome outcome = core::root_cleanup_outcome(job.root, core::DiskCleanupStatus::failed);
  try {
    workspace::disk_cleanup_report_push_detail(outcome, std::move(detail));
  } catch (...) {
  }
  return outcome;
}

}  // namespace zorbek::cli::run
