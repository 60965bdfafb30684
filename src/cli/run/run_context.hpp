#pragma once
// Everything a prepared run owns while it executes, shared by the run's
// executors. Run preparation builds it once; the executors read and write the
// members named below for the rest of the run.
//
// Threads: the dispatcher runs on the loop's task, one effect at a time,
// while workspace operations run on blocking-pool threads. The members that
// both reach (the workspace slot, the resolved targets, the session database
// path, the metrics destination, the failure list) are guarded by `mutex`;
// a workspace operation holds it only to lend and to take back, never while
// it works. The rest is set before the loop starts and then only read, or
// belongs to the dispatcher alone (the report handler, the session store,
// the analyzer state).
//
// Seams, each filled by the subsystem that provides it once it exists:
// - `terminate_run_wide_job`: the process runtime's termination of every
//   process still in the run's process container; empty when the run uses
//   the portable backend;
// - `session_paths`, `session_opener`: the session store's path checks and
//   its opening of the database (session_effects.hpp);
// - `metrics_check`: the check of the metrics file's destination at the
//   preflight; without it the configured path is taken as given.

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "cli/analysis/run_task.hpp"
#include "cli/report/delivery.hpp"
#include "cli/run/session_store.hpp"
#include "cli/run/workspace_plan.hpp"
#include "cli/target/fingerprint_inputs.hpp"
#include "cli/target/resolve.hpp"
#include "cli/workspace/disk_cleanup.hpp"
#include "cli/workspace/roots/run_root.hpp"
#include "core/run_config.hpp"
#include "core/run_report.hpp"

namespace zorbek::cli::run {

inline constexpr std::string_view k_platform_name = "linux";

// The run's two roots and their children. The children's slots are emptied
// by whoever releases them first, so each is locked.
struct RunRootSet {
  workspace::JanitorReport janitor;  // the start-up janitor's figures and notes
  std::shared_ptr<workspace::ManagedRunRoot> execution_root;
  std::shared_ptr<workspace::ManagedRunRoot> delivery_root;
  // The "spool-" child of the execution root and the "report-" child of the
  // delivery root, by path until managed children have a handle of their own.
  std::mutex spool_mutex;
  std::optional<std::string> spool_child;
  std::mutex report_mutex;
  std::optional<std::string> report_child;
};

// Checks the metrics destination: the checked path (none when no metrics
// file was asked for) or the effect's failure.
using MetricsPreflightCheck = std::function<std::expected<std::optional<std::string>, core::EffectFailed>(
    const core::RunConfig& config, const std::vector<target::ResolvedTarget>& targets,
    const std::vector<std::string>& extra_artifact_paths, core::EffectId id)>;

struct RunContext {
  RunContext(WorkspacePlan plan, core::RunConfig run_config, report::ReportHandler report_handler)
      : workspace(std::move(plan)), config(std::move(run_config)), report(std::move(report_handler)) {}

  std::mutex mutex;
  // Guarded by `mutex`.
  WorkspaceSlot workspace;
  std::optional<std::vector<target::ResolvedTarget>> resolved_targets;
  std::optional<std::string> session_path;
  std::optional<std::string> metrics_destination;
  std::vector<std::string> failures;  // texts the run reports among its failures
  // The spool file of each worker's last finished mutant, which the worker's
  // reset removes: nothing reads a mutant's output back (its report carries
  // the reference only), so the walks at the run's end need not meet it.
  std::map<std::uint32_t, std::string> finished_spools;
  // Whether each worker's last finished test left its copy released (see
  // `core::ProcessOutcome::copy_released`), taken by the worker's reset.
  std::map<std::uint32_t, bool> released_copies;

  // Set before the loop, then read only.
  core::RunConfig config;
  std::string platform{k_platform_name};
  std::string tool_version;
  std::vector<std::string> extra_artifact_paths;
  std::set<std::string> selected_candidates;
  // The directory of the test processes' output spools.
  std::string process_output_directory;
  bool portable_backend = false;
  std::function<std::optional<std::string>()> terminate_run_wide_job;
  SessionPathCheck session_paths;
  MetricsPreflightCheck metrics_check;
  target::HierarchyInputLister hierarchy_inputs;
  std::shared_ptr<RunRootSet> roots;

  // The dispatcher's own.
  report::ReportHandler report;
  analysis::AnalyzerRunState analyzer;
  SessionOpener session_opener;
  std::shared_ptr<SessionStore> session_store;

  // Moves the failure texts out (the loop reports them with the run).
  [[nodiscard]] std::vector<std::string> take_failures() {
    const std::lock_guard lock(mutex);
    return std::exchange(failures, {});
  }
};

}  // namespace zorbek::cli::run
