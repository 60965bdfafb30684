#pragma once
// Root cleanup work that must not hold up the run: each job runs once on a
// new detached thread named "zorbek-cleanup" and answers through a one-shot
// it carries. The waiting side may stop waiting at its deadline; the thread
// still runs to its end, owning everything it touches, and its late answer
// is dropped. Nothing ever joins a cleanup thread.

#include <expected>
#include <functional>
#include <string>

#include "cli/wait/clock.hpp"
#include "cli/workspace/disk_cleanup.hpp"

namespace zorbek::cli::run {

// Starts `job` on a new detached "zorbek-cleanup" thread. When the thread
// cannot be created the job is dropped without running and the result is
// the system's error text.
[[nodiscard]] std::expected<void, std::string> spawn_cleanup_thread(std::move_only_function<void()> job);

// What starts a cleanup thread: `spawn_cleanup_thread`, or a test's own.
using CleanupSpawn = std::function<std::expected<void, std::string>(std::move_only_function<void()>)>;

// The release of one run root, on explicit seams until the run wires its
// root handle: `release` calls `release_run_root` for the handle with the
// remaining duration; `namespace_cleanup` calls `cleanup_run_root_namespace`
// for the job's cleanup target with the flag set, turning the given detail
// into one of its messages. Both own (share) what they touch.
struct RunRootCleanupJob {
  std::function<core::RootCleanupOutcome(wait::Duration remaining)> release;
  std::function<core::RootCleanupOutcome(std::string detail)> namespace_cleanup;
  wait::Duration remaining{};
  core::DiskRoot root = core::DiskRoot::Execution;  // whose record the last answer is
};

// The release's result. A release that throws is answered by the namespace
// cleanup with the detail "workspace.cleanup.failed: cleanup worker
// panicked", followed by ": " and the exception's what() when it is a
// standard exception; should that throw too, the answer is a failed outcome
// of the job's root carrying the same detail. Nothing escapes to the thread.
[[nodiscard]] core::RootCleanupOutcome run_root_cleanup_worker(const RunRootCleanupJob& job) noexcept;

}  // namespace zorbek::cli::run
