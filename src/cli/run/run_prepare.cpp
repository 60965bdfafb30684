#include "cli/run/run_prepare.hpp"

#include <fcntl.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <limits>
#include <system_error>
#include <utility>

#include "cli/entry/interrupt.hpp"
#include "cli/run/workspace_paths.hpp"
#include "cli/workspace/roots/janitor.hpp"
#include "cli/workspace/roots/managed_root.hpp"
#include "cli/workspace/roots/release.hpp"
#include "util/utf8.hpp"
#include "util/uuid.hpp"

namespace zorbek::cli::run {
namespace {

// What a failed preparation may spend removing the roots it made.
constexpr auto k_rollback_budget = std::chrono::seconds(5);

// Undoes a preparation that failed after its roots exist: the children's
// handles go first (a child shares its root's lease), then each root.
struct RootRollback {
  std::shared_ptr<workspace::ManagedRunRoot> execution;
  std::shared_ptr<workspace::ManagedRunRoot> delivery;
  std::shared_ptr<workspace::ManagedChild> spool;
  std::shared_ptr<workspace::ManagedChild> report;
  bool armed = true;

  RootRollback() = default;
  RootRollback(const RootRollback&) = delete;
  RootRollback& operator=(const RootRollback&) = delete;
  ~RootRollback() {
    if (!armed) return;
    spool.reset();
    report.reset();
    for (auto* root : {&delivery, &execution}) {
      if (*root) (void)workspace::release_run_root(**root, k_rollback_budget);
    }
  }
};

// `path` with every link resolved; a last component that does not exist
// yet is kept as written. None when even its directory cannot be resolved.
std::optional<std::string> resolved_path(const std::string& path) {
  if (char* resolved = ::realpath(path.c_str(), nullptr); resolved != nullptr) {
    std::string out(resolved);
    std::free(resolved);
    return out;
  }
  if (errno != ENOENT) return std::nullopt;
  const std::filesystem::path given(path);
  const std::filesystem::path name = given.filename();
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  const std::string directory = given.has_parent_path() ? given.parent_path().string() : std::string(".");
  char* resolved = ::realpath(directory.c_str(), nullptr);
  if (resolved == nullptr) return std::nullopt;
  std::filesystem::path out(resolved);
  std::free(resolved);
  return (out / name).string();
}

// The managed root, its coordinator and every copy are made under the
// workspace parent: one that resolves inside the project would put them in
// the user's working tree. Judged before anything is made; a parent or root
// that cannot be resolved is left to the steps that use them, which fail
// without creating anything.
std::expected<void, std::string> check_parent_outside_project(const std::string& parent,
                                                              const std::string& project_root) {
  const auto resolved_parent = resolved_path(parent);
  const auto resolved_root = resolved_path(project_root);
  if (!resolved_parent || !resolved_root) return {};
  if (!relative_path_under(*resolved_parent, *resolved_root)) return {};
  return std::unexpected(workspace::workspace_error_message(workspace::workspace_io_error(
      "create shared snapshot", *resolved_parent, "snapshot directory resolves inside original workspace")));
}

}  // namespace

std::expected<report::JsonFormat, std::string> open_json_report(const workspace::ManagedChild& child) {
  auto writer = report::JsonReportWriter::create(child.path());
  if (!writer) {
    return std::unexpected("cannot create report spool file in " + child.path() + ": " + writer.error().message());
  }
  return report::JsonFormat{std::make_unique<report::JsonReportWriter>(std::move(*writer))};
}

PrepareOptions default_prepare_options() {
  PrepareOptions options;
  if (const char* tmpdir = std::getenv("TMPDIR"); tmpdir != nullptr) options.tmpdir = tmpdir;
  options.backend = [](bool allow_best_effort) { return platform::create_run_job(allow_best_effort); };
  return options;
}

std::expected<PreparedRun, std::string> prepare_run(core::RunConfig config, const PrepareOptions& options) {
  // What can refuse the run is checked before anything exists on disk.
  if (config.limits.jobs > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(std::string("--jobs exceeds the supported worker count"));
  }
  const auto worker_count = static_cast<std::uint32_t>(config.limits.jobs);
  if (auto outside = check_parent_outside_project(workspace::workspace_parent_path(options.tmpdir, options.shared_tmp),
                                                  config.root);
      !outside) {
    return std::unexpected(std::move(outside.error()));
  }
  auto backend = options.backend(config.allow_best_effort_memory);
  if (!backend) return std::unexpected(platform::resource_error_text(backend.error()));
  // A preparation that ends early (a press, a failure) ends the backend it
  // made: its run-wide groups do not wait for the next run's sweep.
  struct BackendRollback {
    std::shared_ptr<platform::RunJob> job;
    bool armed = true;
    ~BackendRollback() {
      if (armed && job) {
        (void)job->terminate();
      }
    }
  } backend_rollback{*backend};

  auto parent = workspace::resolve_workspace_parent(options.tmpdir, options.shared_tmp);
  if (!parent) return std::unexpected(workspace::workspace_error_message(parent.error()));
  if (!util::is_valid_utf8(*parent)) return std::unexpected(std::string("temporary workspace parent is not UTF-8"));
  auto bootstrapped = workspace::bootstrap_managed_root(*parent);
  if (!bootstrapped) return std::unexpected(workspace::workspace_error_message(bootstrapped.error()));
  std::optional<workspace::ManagedRoot> managed(std::move(*bootstrapped));

  auto roots = std::make_shared<RunRootSet>();
  roots->janitor = workspace::select_abandoned_workspaces(*managed, workspace::current_filetime());

  // A second Ctrl+C waits while a root exists that its teardown cannot mark
  // yet: until both are registered below, or rolled back.
  entry::ExitHold creating = entry::process_interrupts().hold_exit();
  if (options.interrupt.is_cancelled()) return std::unexpected(std::string(k_interrupted_before_start));
  RootRollback rollback;
  auto execution = workspace::create_run_root(*managed, workspace::WorkspaceOwner::public_execution);
  if (!execution) return std::unexpected(workspace::workspace_error_message(execution.error()));
  rollback.execution = std::make_shared<workspace::ManagedRunRoot>(std::move(*execution));
  auto delivery = workspace::create_run_root(*managed, workspace::WorkspaceOwner::public_delivery);
  if (!delivery) return std::unexpected(workspace::workspace_error_message(delivery.error()));
  rollback.delivery = std::make_shared<workspace::ManagedRunRoot>(std::move(*delivery));
  entry::TeardownRegistration roots_teardown =
      entry::register_teardown([execution = rollback.execution, delivery = rollback.delivery] {
        workspace::release_run_roots_on_drop(execution.get(), delivery.get());
      });
  auto spool = workspace::create_managed_child(*rollback.execution, k_spool_child_prefix);
  if (!spool) return std::unexpected(workspace::workspace_error_message(spool.error()));
  rollback.spool = std::make_shared<workspace::ManagedChild>(std::move(*spool));
  auto report = workspace::create_managed_child(*rollback.delivery, k_report_child_prefix);
  if (!report) return std::unexpected(workspace::workspace_error_message(report.error()));
  rollback.report = std::make_shared<workspace::ManagedChild>(std::move(*report));
  // The managed root's handles are not needed past here.
  managed.reset();

  std::optional<report::JsonFormat> json_report;
  if (config.output.format == core::OutputFormat::json) {
    auto created = options.report_spool(*rollback.report);
    if (!created) return std::unexpected(std::move(created.error()));
    json_report = std::move(*created);
  }

  WorkspacePlan plan;
  plan.max_workspace_size = config.limits.max_workspace_size;
  plan.project_root = config.root;
  plan.source_roots = config.selection.sources;
  plan.includes = config.selection.includes;
  plan.excludes = config.selection.excludes;
  plan.import_roots = config.import_roots;
  plan.worker_count = worker_count;
  plan.workspace_parent = workspace::WorkspaceParent(rollback.execution);

  roots->execution_root = rollback.execution;
  roots->delivery_root = rollback.delivery;
  roots->spool_child = rollback.spool->path();
  roots->report_child = rollback.report->path();

  auto runtime = process::process_runtime_new(std::move(*backend),
                                              rollback.spool->path() + "/" + std::string(k_process_directory_name));

  rollback.armed = false;
  backend_rollback.armed = false;
  return PreparedRun{.plan = std::move(plan),
                     .config = std::move(config),
                     .json_report = std::move(json_report),
                     .execution_root = rollback.execution,
                     .delivery_root = rollback.delivery,
                     .spool_child = rollback.spool,
                     .report_child = rollback.report,
                     .runtime = std::move(runtime),
                     .roots = std::move(roots),
                     .roots_teardown = std::move(roots_teardown)};
}

boost::asio::awaitable<std::expected<PreparedRun, std::string>> await_run_preparation(entry::RuntimeHandle runtime,
                                                                                      core::RunConfig config,
                                                                                      PrepareOptions options) {
  auto work = [config = std::move(config), options = std::move(options)]() mutable {
    return prepare_run(std::move(config), options);
  };
  std::string failure;
  try {
    auto job = runtime.spawn_blocking(std::move(work));
    co_return co_await std::move(job);
  } catch (const std::exception& error) {
    failure = error.what();
  } catch (...) {
    failure = "unknown failure";
  }
  co_return std::unexpected("shell setup task failed: " + failure);
}

}  // namespace zorbek::cli::run
