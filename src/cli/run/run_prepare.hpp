#pragma once
// Run preparation: everything a run needs on disk and in the system, set up
// once before it executes. It refuses a run whose worker count or process
// backend cannot be had, or whose workspace parent lies inside the project,
// before it creates anything, so a refused run leaves nothing behind; a
// failure after the roots exist removes them again.
//
// Blocking: callers run it on the blocking pool.
//
// Seams: `BackendFactory` makes the run-wide process backend
// (`platform::create_run_job` in a real run) and `ReportSpoolFactory` opens
// the JSON document writer over its spool file (`open_json_report`); tests
// inject a refusal of either.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "cli/entry/runtime.hpp"
#include "cli/entry/teardown.hpp"
#include "cli/process/process_runtime.hpp"
#include "cli/report/output.hpp"
#include "cli/run/run_context.hpp"
#include "cli/run/workspace_plan.hpp"
#include "cli/wait/cancel_signal.hpp"
#include "cli/workspace/roots/managed_child.hpp"
#include "cli/workspace/roots/run_root.hpp"
#include "core/run_config.hpp"
#include "platform/fd/unique_fd.hpp"
#include "platform/job/job.hpp"

namespace zorbek::cli::run {

inline constexpr std::string_view k_spool_child_prefix = "spool-";
inline constexpr std::string_view k_report_child_prefix = "report-";
inline constexpr std::string_view k_process_directory_name = "process";
// The failure of a run interrupted before it executes.
inline constexpr std::string_view k_interrupted_before_start = "interrupted before the run started";

using BackendFactory =
    std::function<std::expected<std::shared_ptr<platform::RunJob>, platform::ResourceError>(bool allow_best_effort)>;

using ReportSpoolFactory =
    std::function<std::expected<report::JsonFormat, std::string>(const workspace::ManagedChild& report_child)>;

// The JSON document writer with its spool, ".tmp" plus random letters and
// digits created in the report child (and unlinked at once, so nothing is
// left behind whatever becomes of the run); the failure is the creation's
// error text.
[[nodiscard]] std::expected<report::JsonFormat, std::string> open_json_report(
    const workspace::ManagedChild& report_child);

struct PreparedRun {
  WorkspacePlan plan;
  core::RunConfig config;
  // The JSON document writer; absent for JSON Lines and human text.
  std::optional<report::JsonFormat> json_report;
  std::shared_ptr<workspace::ManagedRunRoot> execution_root;
  std::shared_ptr<workspace::ManagedRunRoot> delivery_root;
  std::shared_ptr<workspace::ManagedChild> spool_child;
  std::shared_ptr<workspace::ManagedChild> report_child;
  process::ProcessRuntime runtime;
  std::shared_ptr<RunRootSet> roots;
  // A way out of the process that skips the run's end (a second Ctrl+C, a
  // fatal error) marks both roots cleanup-ready, so the next run's janitor
  // reclaims them at once instead of a day later. Held as long as the run.
  entry::TeardownRegistration roots_teardown;
};

struct PrepareOptions {
  // The TMPDIR value; none: the variable is unset.
  std::optional<std::string> tmpdir;
  // Where the per-user workspace parent is made when TMPDIR is unset.
  std::string shared_tmp = "/tmp";
  BackendFactory backend;
  ReportSpoolFactory report_spool = &open_json_report;
  // The command's interrupt: once it is cancelled no root is created and
  // the preparation fails with `k_interrupted_before_start`.
  wait::CancelSignal interrupt;
};

// The options of a real run: TMPDIR from the environment and the system's
// process backend.
[[nodiscard]] PrepareOptions default_prepare_options();

// Prepares the run of `config`, or the one-line failure text.
[[nodiscard]] std::expected<PreparedRun, std::string> prepare_run(core::RunConfig config,
                                                                  const PrepareOptions& options);

// Runs `prepare_run` on the blocking pool of `runtime` and waits for it. A
// task that ended abnormally fails with "shell setup task failed: " and the
// task's failure.
[[nodiscard]] boost::asio::awaitable<std::expected<PreparedRun, std::string>> await_run_preparation(
    entry::RuntimeHandle runtime, core::RunConfig config, PrepareOptions options);

}  // namespace zorbek::cli::run
