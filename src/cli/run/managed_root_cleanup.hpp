#pragma once
// Removal of one run root, bounded by the run's shutdown budget whatever the
// file system does. The blocking work runs on "zorbek-cleanup" threads (one
// for the cleanup-ready marker, one per release attempt); the caller's task
// only waits for their answers until the deadline. A cleanup that does not
// finish in time is deferred: the managed root's janitor reclaims the root
// in a later run, and a thread that outlived its wait keeps working on it.
//
// The run-root handle is reached through callables: each holds its own
// reference to the handle, so a thread that outlives the call keeps what it
// touches alive.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "cli/run/cleanup_thread.hpp"
#include "cli/wait/clock.hpp"
#include "cli/wait/one_shot.hpp"
#include "cli/wait/select.hpp"
#include "cli/workspace/disk_cleanup.hpp"
#include "cli/workspace/workspace_error.hpp"
#include "core/disk.hpp"
#include "core/end_machine.hpp"
#include "core/run_failure.hpp"

namespace zorbek::cli::run {

// One run root and what its cleanup calls.
struct ManagedRootCleanup {
  std::string root_text;  // the handle's identifying text
  workspace::WorkspaceOwner owner = workspace::WorkspaceOwner::public_execution;
  // Writes the root's cleanup-ready marker (`mark_run_root_cleanup_ready`).
  std::function<std::expected<void, workspace::WorkspaceError>()> mark_cleanup_ready;
  // `release_run_root` and its fallback, as `RunRootCleanupJob` takes them.
  std::function<core::RootCleanupOutcome(wait::Duration remaining)> release;
  std::function<core::RootCleanupOutcome(std::string detail)> namespace_cleanup;
  // Starts a cleanup thread; tests put a failing one here.
  CleanupSpawn spawn = spawn_cleanup_thread;
};

// Runs `job` once on a cleanup thread and waits for its answer until
// `deadline`; an answer already there wins over a passed deadline. A late
// answer is refused and dropped by the thread.
template <typename T>
[[nodiscard]] boost::asio::awaitable<std::expected<T, workspace::CleanupThreadFailure>> run_cleanup_job(
    std::move_only_function<T()> job,
    std::function<std::expected<void, std::string>(std::move_only_function<void()>)> spawn, wait::Clock& clock,
    wait::Instant deadline);

// Marks the root cleanup-ready, then releases it, retrying every 10 ms while
// the release asks to be tried again and the deadline is ahead. Every
// failure becomes the outcome; nothing is thrown.
[[nodiscard]] boost::asio::awaitable<core::RootCleanupOutcome> cleanup_managed_roots_within_budget(
    ManagedRootCleanup root, std::shared_ptr<wait::Clock> clock, wait::Instant deadline);

// The outcome, for `root`, of a job that gave no answer: deferred when it
// timed out or no directory is known to remain, failed otherwise.
[[nodiscard]] core::RootCleanupOutcome cleanup_failure_outcome(const workspace::CleanupThreadFailure& failure,
                                                               core::DiskRoot root,
                                                               std::optional<std::string> remaining);

// Adds "cleanup-ready: <text>" to the record's notes and, unless the outcome
// is clean, "; " and that detail (cut to 4096 bytes) to its reason; and
// adds its "workspace.cleanup.failed" failure, the whole line cut to 4096
// bytes on a character boundary, to the outcome's cleanup-ready failures.
[[nodiscard]] core::RootCleanupOutcome attach_cleanup_ready_failure(core::RootCleanupOutcome outcome,
                                                                    std::optional<std::string> text);

template <typename T>
boost::asio::awaitable<std::expected<T, workspace::CleanupThreadFailure>> run_cleanup_job(
    std::move_only_function<T()> job,
    std::function<std::expected<void, std::string>(std::move_only_function<void()>)> spawn, wait::Clock& clock,
    wait::Instant deadline) {
  auto [sender, receiver] = wait::make_one_shot<T>();
  // A job that throws ends without an answer: its sender is dropped, which
  // the wait sees as `Stopped`.
  auto started = spawn([job = std::move(job), sender = std::move(sender)]() mutable {
    try {
      sender.send(job());
    } catch (...) {
    }
  });
  if (!started) {
    co_return std::unexpected(
        workspace::CleanupThreadFailure{workspace::CleanupThreadFailure::StartFailed{std::move(started.error())}});
  }
  auto wait = wait::await_before_deadline(wait::on_one_shot(receiver), clock, deadline);
  auto reply = co_await std::move(wait);
  if (!reply) {
    co_return std::unexpected(workspace::CleanupThreadFailure{workspace::CleanupThreadFailure::TimedOut{}});
  }
  if (!*reply) {
    co_return std::unexpected(workspace::CleanupThreadFailure{workspace::CleanupThreadFailure::Stopped{}});
  }
  co_return std::move(reply->value());
}

}  // namespace zorbek::cli::run
