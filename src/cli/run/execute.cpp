#include "cli/run/execute.hpp"

#include <unistd.h>

#include <array>
#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "cli/analysis/hierarchy_inputs.hpp"
#include "cli/entry/bounded_print.hpp"
#include "cli/entry/interrupt.hpp"
#include "cli/entry/teardown.hpp"
#include "cli/log/log.hpp"
#include "cli/process/backend_close.hpp"
#include "cli/report/stream.hpp"
#include "cli/run/execution_state.hpp"
#include "cli/run/failure_text.hpp"
#include "cli/run/finalize.hpp"
#include "cli/run/managed_root_cleanup.hpp"
#include "cli/run/metrics_destination.hpp"
#include "cli/run/metrics_file.hpp"
#include "cli/run/metrics_write.hpp"
#include "cli/run/process_executor.hpp"
#include "cli/run/run_loop.hpp"
#include "cli/run/run_metrics.hpp"
#include "cli/run/workspace_executor.hpp"
#include "cli/workspace/disk_monitor.hpp"
#include "cli/workspace/disk_signals.hpp"
#include "cli/workspace/disk_summary.hpp"
#include "cli/workspace/roots/release.hpp"
#include "core/machine.hpp"
#include "platform/job/sentinel.hpp"
#include "platform/spawn/spawn.hpp"
#include "util/overloaded.hpp"
#include "util/text.hpp"
#include "util/uuid.hpp"

namespace zorbek::cli::run {
namespace {

namespace asio = boost::asio;

constexpr std::string_view k_shell_target = "zorbek_cli::shell";

// The disk guard of the run, over the monitor thread: a stop the thread
// publishes is handed to the loop's latch as it happens.
class ShellDiskMonitor final : public DiskMonitor {
 public:
  static std::expected<std::shared_ptr<ShellDiskMonitor>, std::string> start(const RunRootSet& roots,
                                                                             const core::RunConfig& config) {
    auto self = std::make_shared<ShellDiskMonitor>();
    workspace::DiskMonitorSetup setup;
    util::MonotonicClock clock = &std::chrono::steady_clock::now;
    setup.clock = clock;
    // The copies and the snapshot are made after the guard starts; its
    // change signals wait for the snapshot's watch share.
    setup.measurer =
        workspace::prepare_disk_measurer({roots.execution_root, roots.delivery_root}, std::move(clock),
                                         std::make_unique<workspace::SignalledMeasurement>(
                                             [footprints = self->footprints_] { return footprints->watch_budget(); }));
    setup.refresh_heartbeats = [execution = roots.execution_root,
                                delivery = roots.delivery_root]() -> std::expected<void, std::string> {
      for (const auto* root : {execution.get(), delivery.get()}) {
        if (auto refreshed = workspace::refresh_workspace_heartbeat(*root); !refreshed) {
          return std::unexpected(workspace::workspace_error_message(refreshed.error()));
        }
      }
      return {};
    };
    setup.max_owned_bytes = config.limits.max_workspace_size;
    setup.min_free_bytes = config.limits.min_free_space;
    setup.on_stop = [latch = self->latch_](const core::DiskStop& stop) { latch->publish(stop); };
    setup.footprints = self->footprints_;
    auto monitor = workspace::DiskMonitor::start(std::move(setup));
    if (!monitor) {
      return std::unexpected("disk.measurement.failed: " + monitor.error().display());
    }
    self->monitor_.emplace(std::move(*monitor));
    // Held open so that the free space at the end can still be asked after
    // the root itself is gone.
    auto execution = workspace::open_scan_root(*roots.execution_root);
    if (execution) {
      self->execution_root_.push_back(std::move(*execution));
    } else {
      self->end_capacity_ = std::unexpected(execution.error().display());
    }
    self->stale_roots_reclaimed_ = roots.janitor.reclaimed;
    return self;
  }

  std::expected<std::uint64_t, std::string> measure_execution_root() override {
    if (execution_root_.empty()) {
      return std::unexpected(end_capacity_ ? std::string("execution root is not open") : end_capacity_.error());
    }
    auto measured = workspace::measure_owned_workspace(execution_root_, measure_clock_);
    if (!measured) {
      return std::unexpected(measured.error().display());
    }
    return measured->owned_bytes;
  }

  DiskFigures final_figures() override {
    const workspace::DiskAccountingSnapshot snapshot = workspace::disk_accounting_snapshot(*monitor_->accounting());
    if (!end_measured_) {
      end_measured_ = true;
      if (end_capacity_) {
        auto measured = workspace::measure_owned_root_capacity(execution_root_);
        if (measured) {
          end_capacity_ = std::move(*measured);
        } else {
          end_capacity_ = std::unexpected(measured.error().display());
        }
      }
    }
    DiskFigures figures;
    figures.minimum_available_bytes = snapshot.minimum_available_bytes;
    figures.peak_owned_bytes = snapshot.peak_owned_bytes;
    figures.sample_count = snapshot.sample_count;
    figures.maximum_measurement_ms = core::duration_millis_saturating(snapshot.maximum_measurement);
    figures.filesystems = workspace::build_filesystem_records(
        snapshot.filesystems, end_capacity_ ? *end_capacity_ : std::map<std::uint64_t, std::uint64_t>());
    figures.stale_roots_reclaimed = stale_roots_reclaimed_;
    if (!end_capacity_ && !end_reported_) {
      end_reported_ = true;
      figures.end_capacity_error = end_capacity_.error();
    }
    return figures;
  }

  DiskStopLatch& published() override { return *latch_; }

  SampleAnswer sample() override {
    std::optional<core::DiskStop> stop = monitor_->request_sample();
    if (!stop) {
      return std::optional<core::DiskStopReport>();
    }
    return std::optional<core::DiskStopReport>(to_report(*stop));
  }

  // Answered where the worker's reset reports on its copy (or by the next
  // measurement of the run); for a copy no test has run in, at once.
  std::optional<wait::JobReceiver<SampleAnswer>> start_worker_sample(
      std::uint32_t worker, CopyState state, const std::shared_ptr<const wait::Clock>& clock) override {
    auto [sender, receiver] = wait::make_one_shot<wait::JobOutcome<SampleAnswer>>();
    auto shared = std::make_shared<wait::OneShotSender<wait::JobOutcome<SampleAnswer>>>(std::move(sender));
    auto reply = [shared, clock](std::optional<core::DiskStop> stop) {
      SampleAnswer answer = stop ? SampleAnswer(std::optional<core::DiskStopReport>(to_report(*stop)))
                                 : SampleAnswer(std::optional<core::DiskStopReport>());
      shared->send(wait::JobOutcome<SampleAnswer>{std::move(answer), clock->now()});
    };
    if (state == CopyState::as_made) {
      monitor_->request_sample_of_unused_copy(worker, std::move(reply));
    } else {
      monitor_->request_sample_after_test(worker, std::move(reply));
    }
    return std::move(receiver);
  }

  // Where the worker copies report to the monitor.
  [[nodiscard]] const std::shared_ptr<workspace::CopyFootprints>& footprints() const { return footprints_; }

  bool stop(wait::Duration budget) override { return monitor_->stop(std::max(budget, wait::Duration::zero())); }

 private:
  static core::DiskStopReport to_report(const core::DiskStop& stop) {
    std::optional<core::DiskStopReport> report;
    core::record_disk_stop(report, stop);
    return std::move(*report);
  }

  std::shared_ptr<DiskStopLatch> latch_ = std::make_shared<DiskStopLatch>();
  std::shared_ptr<workspace::CopyFootprints> footprints_ = std::make_shared<workspace::CopyFootprints>();
  std::optional<workspace::DiskMonitor> monitor_;
  std::vector<workspace::ScanRoot> execution_root_;
  util::MonotonicClock measure_clock_ = &std::chrono::steady_clock::now;
  std::expected<std::map<std::uint64_t, std::uint64_t>, std::string> end_capacity_;
  std::uint64_t stale_roots_reclaimed_ = 0;
  bool end_measured_ = false;
  bool end_reported_ = false;

 public:
  ShellDiskMonitor() = default;
};

// The run's metrics, kept on the loop's task: worker accounting from the
// effects and completions, stage timing from the machine's phases.
class ShellLoopMetrics final : public LoopMetrics {
 public:
  ShellLoopMetrics(std::string run_id, std::shared_ptr<wait::Clock> clock) : clock_(std::move(clock)) {
    slot_.emplace(run_metrics_state_new(std::move(run_id), clock_->now()));
    if (auto started = metrics_stage_start(*slot_, "targets", clock_->now()); !started) {
      report_metrics_error(diagnostics_, started.error());
    }
  }

  void stepped(core::RunPhase before, core::RunPhase after, const StepFacts& facts) override {
    if (facts.discovered) {
      slot_->discovered = std::max(slot_->discovered, *facts.discovered);
    }
    const wait::Instant now = clock_->now();
    if (facts.worker) {
      // Until the machine gives it more: its mutant's report events, or
      // nothing once it is free. The effects of the same step follow.
      metrics_worker_activity(*slot_, *facts.worker, facts.worker_free ? WorkerActivity::Idle : WorkerActivity::Report,
                              now);
    }
    metrics_phase_transition(*slot_, diagnostics_, before, after, facts.targets_resolved, facts.preflight_completed,
                             facts.cleanup_finished, now);
  }
  void effects_queued(const std::vector<core::RunEffect>& effects) override {
    const wait::Instant now = clock_->now();
    metrics_queue_workers(slot_, diagnostics_, effects, now);
    for (const core::RunEffect& effect : effects) {
      if (const std::optional<std::uint32_t> worker = effect_worker(effect)) {
        metrics_worker_activity(*slot_, *worker, WorkerActivity::LoopWait, now);
      }
    }
  }
  void effect_dispatched(const core::RunEffect& effect) override {
    const std::optional<std::uint32_t> worker = effect_worker(effect);
    if (!worker) {
      return;
    }
    WorkerActivity activity = WorkerActivity::BlockingWait;  // candidate, mutation, reset: a blocking job
    if (process_effect_worker(effect)) {
      activity = WorkerActivity::DiskCheck;  // the sample before the spawn
    } else if (std::holds_alternative<core::PersistResult>(effect) ||
               std::holds_alternative<core::LoadStoredResult>(effect)) {
      activity = WorkerActivity::Session;
    }
    metrics_worker_activity(*slot_, *worker, activity, clock_->now());
  }
  void task_completed(const core::RunEvent& event, std::optional<wait::Instant> job_started, wait::Instant finished,
                      bool sampled_by_task) override {
    const std::optional<std::uint32_t> worker = event_worker(event);
    if (!worker) {
      return;
    }
    const core::ProcessOutcome* outcome = nullptr;
    if (const auto* mutant = std::get_if<core::MutantFinished>(&event)) {
      outcome = &mutant->outcome;
    } else if (const auto* baseline = std::get_if<core::BaselineFinished>(&event)) {
      outcome = &baseline->outcome;
    }
    if (outcome != nullptr) {
      // The test's own time ends where the task ended.
      const auto test = std::chrono::seconds(outcome->elapsed.secs) + std::chrono::nanoseconds(outcome->elapsed.nanos);
      metrics_worker_activity(*slot_, *worker, WorkerActivity::Test,
                              finished - std::chrono::duration_cast<wait::Duration>(test));
      metrics_worker_activity(*slot_, *worker, WorkerActivity::LoopWait, finished);
      if (!sampled_by_task) {
        // The disk sample that checks a finished test comes next.
        metrics_worker_activity(*slot_, *worker, WorkerActivity::DiskCheck, clock_->now());
      }
      return;
    }
    if (job_started) {
      metrics_worker_activity(
          *slot_, *worker,
          std::holds_alternative<core::WorkerReset>(event) ? WorkerActivity::Reset : WorkerActivity::Apply,
          *job_started);
    }
    metrics_worker_activity(*slot_, *worker, WorkerActivity::LoopWait, finished);
  }
  void effect_dropped(const core::RunEffect& effect) override {
    metrics_unqueue_worker(slot_, diagnostics_, process_effect_worker(effect));
  }
  void process_starting(const core::RunEffect& effect) override {
    const std::optional<std::uint32_t> worker = process_effect_worker(effect);
    if (!worker) {
      return;
    }
    running_[core::run_effect_id(effect)] = *worker;
    metrics_worker_activity(*slot_, *worker, WorkerActivity::Process, clock_->now());
    if (auto started = metrics_worker_started(*slot_, *worker, clock_->now()); !started) {
      report_metrics_error(diagnostics_, started.error());
    }
  }
  void process_finished(const core::RunEvent& event, bool stepped_event) override {
    const std::optional<core::EffectId> id = core::run_event_completion_id(event);
    const auto found = id ? running_.find(*id) : running_.end();
    if (found == running_.end()) {
      return;
    }
    // Only a mutant's test counts as executed; the baseline's does not.
    const bool counted = stepped_event && std::holds_alternative<core::MutantFinished>(event);
    if (counted && executed_ != UINT64_MAX) {
      ++executed_;
    }
    metrics_finish_worker_process(slot_, diagnostics_, found->second, counted, clock_->now());
    running_.erase(found);
  }

  [[nodiscard]] MetricsSlot take_state() { return std::exchange(slot_, std::nullopt); }
  [[nodiscard]] PendingDiagnostics take_diagnostics() { return std::exchange(diagnostics_, {}); }
  [[nodiscard]] std::uint64_t executed() const { return executed_; }

 private:
  std::shared_ptr<wait::Clock> clock_;
  MetricsSlot slot_;
  PendingDiagnostics diagnostics_;
  std::map<core::EffectId, std::uint32_t> running_;
  std::uint64_t executed_ = 0;
};

// The metrics destination as the preflight checked it.
struct MetricsVerdict {
  std::mutex mutex;
  std::optional<MetricsDestination> destination;
  std::optional<std::string> refusal;  // the not-authorized message
};

MetricsPreflightCheck metrics_preflight(std::shared_ptr<MetricsVerdict> verdict, SessionPathCheck session_paths) {
  return [verdict = std::move(verdict), session_paths = std::move(session_paths)](
             const core::RunConfig& config, const std::vector<target::ResolvedTarget>& targets,
             const std::vector<std::string>& extra_artifact_paths,
             core::EffectId id) -> std::expected<std::optional<std::string>, core::EffectFailed> {
    ProtectedInputs inputs;
    for (const auto& t : targets) {
      inputs.files.push_back(config.root + "/" + t.path);
    }
    for (const auto& f : config.fingerprint_inputs) {
      inputs.files.push_back(config.root + "/" + f.path);
    }
    inputs.files.insert(inputs.files.end(), extra_artifact_paths.begin(), extra_artifact_paths.end());
    // The session database and what the store keeps beside it: the metrics
    // file must never replace stored results.
    if (config.session) {
      const std::string& database = config.session->path;
      for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
        inputs.files.push_back(database + suffix);
      }
      if (session_paths) {
        if (auto artifacts = session_paths(database)) {
          inputs.files.push_back(artifacts->database);
          inputs.files.insert(inputs.files.end(), artifacts->companions.begin(), artifacts->companions.end());
          if (!artifacts->lock_directories.empty()) {
            inputs.directory = artifacts->lock_directories.front();
          }
        }
      }
    }
    auto checked = metrics_destination_check(config.output.metrics, inputs);
    if (!checked) {
      return std::unexpected(
          core::effect_failed_other_owned(id, "metrics.destination.collision", std::move(checked.error().message)));
    }
    const std::lock_guard lock(verdict->mutex);
    if (auto* destination = std::get_if<MetricsDestination>(&*checked)) {
      verdict->destination = *destination;
      return std::optional<std::string>(destination->path);
    }
    if (auto* refused = std::get_if<MetricsNotAuthorized>(&*checked)) {
      verdict->refusal = refused->message;
    }
    return std::optional<std::string>();
  };
}

workspace::ManagedRunRoot* root_of(const RunRootSet& roots, core::DiskRoot root) {
  return root == core::DiskRoot::Execution ? roots.execution_root.get() : roots.delivery_root.get();
}

std::optional<std::string> release_text(core::DiskRoot root, const RunRootSet& roots) {
  workspace::ManagedRunRoot* handle = root_of(roots, root);
  if (!handle) {
    return std::nullopt;
  }
  const core::RootCleanupOutcome outcome = workspace::release_run_root(*handle, k_shutdown_grace);
  if (outcome.status == core::DiskCleanupStatus::clean) {
    return std::nullopt;
  }
  return outcome.details.empty() ? std::string("run root was not removed") : util::join(outcome.details, "; ");
}

}  // namespace

std::shared_ptr<RunContext> new_run_context(PreparedRun& prepared, report::ReportHandler handler,
                                            std::string tool_version) {
  auto context = std::make_shared<RunContext>(std::move(prepared.plan), prepared.config, std::move(handler));
  context->tool_version = std::move(tool_version);
  context->process_output_directory = prepared.runtime.output_dir;
  const auto& backend = prepared.runtime.backend;
  context->portable_backend = backend->mechanism() == platform::JobMechanism::portable;
  context->terminate_run_wide_job = [backend]() -> std::optional<std::string> {
    auto terminated = backend->terminate();
    if (terminated) {
      return std::nullopt;
    }
    return platform::resource_error_text(terminated.error());
  };
  context->hierarchy_inputs = &analysis::exception_hierarchy_input_paths;
  context->roots = prepared.roots;
  context->analyzer.root = prepared.config.root;
  // The same exception-hierarchy request as `plan` builds, so both find the
  // same candidates.
  context->analyzer.hierarchy_request = analysis::build_hierarchy_request(prepared.config);
  if (context->analyzer.hierarchy_request) {
    context->analyzer.hierarchy_request->root = context->analyzer.root;
  }
  context->analyzer.analyzer_timeout = prepared.config.limits.analyzer_timeout;
  if (prepared.spool_child) {
    context->analyzer.spool_directory = prepared.spool_child->path();
  }
  if (prepared.config.session) {
    context->session_path = prepared.config.session->path;
  }
  return context;
}

BackendClose ShellFinalizer::close_backend() {
  // The close waits on timers; this is a blocking call, so it runs the close
  // on an event loop of its own. That loop is never destroyed: the close's
  // last wake-up can arrive from a pool thread after the loop has returned,
  // and what it releases then still refers to the loop's context.
  static asio::io_context* const io = new asio::io_context;
  static std::mutex io_mutex;
  const std::lock_guard lock(io_mutex);
  process::ProcessRuntime runtime = runtime_;
  runtime.clock.reset();
  auto closing =
      asio::co_spawn(*io, process::close_resource_backend(std::move(runtime), k_shutdown_grace), asio::use_future);
  io->restart();
  io->run();
  const process::BackendCloseOutcome outcome = closing.get();
  BackendClose close;
  close.messages = outcome.messages;
  close.trees_proven = outcome.process_drain_proven;
  close.output_proven = outcome.output_drain_proven;
  return close;
}

asio::awaitable<RootCleanupOutcome> ShellRootCleaner::clean(core::DiskRoot root, wait::Instant deadline,
                                                            StopCause /*cause*/) {
  std::shared_ptr<workspace::ManagedRunRoot> handle =
      root == core::DiskRoot::Execution ? roots_->execution_root : roots_->delivery_root;
  if (!handle) {
    co_return core::root_cleanup_outcome(root, core::DiskCleanupStatus::clean);
  }
  {
    // The child's path goes with its root.
    auto& mutex = root == core::DiskRoot::Execution ? roots_->spool_mutex : roots_->report_mutex;
    auto& slot = root == core::DiskRoot::Execution ? roots_->spool_child : roots_->report_child;
    const std::lock_guard lock(mutex);
    slot.reset();
  }
  ManagedRootCleanup cleanup;
  cleanup.root_text = handle->path;
  cleanup.owner = handle->owner;
  cleanup.mark_cleanup_ready = [handle] { return workspace::mark_run_root_cleanup_ready(*handle); };
  cleanup.release = [handle](wait::Duration remaining) {
    return workspace::release_run_root(*handle, std::max(remaining, wait::Duration::zero()));
  };
  cleanup.namespace_cleanup = [handle](std::string detail) {
    return workspace::cleanup_run_root_namespace(*handle, true, std::move(detail));
  };
  cleanup.spawn = spawn_;
  auto cleaning = cleanup_managed_roots_within_budget(std::move(cleanup), clock_, deadline);
  co_return co_await std::move(cleaning);
}

std::expected<std::unique_ptr<platform::Sentinel>, std::string> start_run_sentinel(
    const process::ResourceBackend& backend) {
  std::array<char, 4096> program{};
  const ssize_t length = ::readlink("/proc/self/exe", program.data(), program.size() - 1);
  if (length <= 0) {
    return std::unexpected(std::string("run sentinel could not start: cannot read the program's own path"));
  }
  platform::SystemProcessSpawner spawner;
  auto started =
      platform::Sentinel::start(spawner, std::string(program.data(), static_cast<std::size_t>(length)), *backend);
  if (!started) {
    return std::unexpected("run sentinel could not start: " + platform::resource_error_text(started.error()));
  }
  return std::move(*started);
}

ReportStreams standard_report_streams(const std::shared_ptr<report::ReportBudget>& budget) {
  return ReportStreams{std::make_unique<report::FdReportStream>(STDOUT_FILENO, budget),
                       std::make_unique<report::DiagnosticsReportStream>(STDERR_FILENO, budget)};
}

void write_failure_line(const std::string& text) { entry::print_to_standard_error(text + "\n"); }

namespace {

// The run's report output and the record of its deadline.
struct RunReportOutput {
  report::ReportHandler handler;
  std::shared_ptr<DeadlineCap> delivery_deadline;
};

// Report output: delivered from the blocking pool, never past the run's
// deadline and its grace (the final report gets a grace of its own).
RunReportOutput open_run_report(PreparedRun& prepared, const core::RunConfig& config, ReportStreams streams,
                                const std::shared_ptr<report::ReportBudget>& budget,
                                const entry::RuntimeHandle& runtime, const std::shared_ptr<wait::Clock>& clock,
                                wait::Instant total_deadline) {
  report::ReportOutput output;
  if (prepared.json_report) {
    output.format = std::move(*prepared.json_report);
  } else if (config.output.format == core::OutputFormat::human) {
    output.format = report::HumanFormat{};
  } else {
    output.format = report::JsonLinesFormat{};
  }
  output.out = std::move(streams.out);
  output.diagnostics = std::move(streams.diagnostics);
  report::ReportHandler handler = report::ReportHandler::report_task(
      report::ReportHandler(std::move(output)), runtime, clock,
      std::make_shared<std::shared_ptr<workspace::ManagedRunRoot>>(prepared.delivery_root));
  handler.gate()->budget = budget;
  report::limit_report_deadline(*handler.gate(), wait::deadline_after(total_deadline, k_shutdown_grace));
  // The run's record of the report's deadline: the loop lowers it once the
  // run stops, the finalization to its budget, and the report's gate
  // follows.
  auto delivery_deadline = std::make_shared<DeadlineCap>(
      wait::deadline_after(total_deadline, k_shutdown_grace),
      [gate = handler.gate()](wait::Instant at) { report::limit_report_deadline(*gate, at); });
  return RunReportOutput{std::move(handler), std::move(delivery_deadline)};
}

// The machine for the run's selection: its own candidates, or those a
// saved plan's selection chose, which the context then holds too.
core::RunMachine new_selected_run_machine(const core::RunConfig& config, const std::string& run_id,
                                          const core::ResourceControl& control, ExecutionSelection& selection,
                                          RunContext& context) {
  return std::visit(
      util::Overloaded{
          [&](ExecutionSelection::None&) { return core::new_run_machine(config, run_id, control); },
          [&](ExecutionSelection::Prepared& chosen) {
            context.selected_candidates = {chosen.ids.begin(), chosen.ids.end()};
            return core::run_machine_replace_list(core::new_run_machine(config, run_id, control, std::move(chosen.ids)),
                                                  std::move(chosen.selection));
          },
          [&](ExecutionSelection::Explicit& chosen) {
            context.selected_candidates = {chosen.ids.begin(), chosen.ids.end()};
            return core::run_machine_replace_list(core::new_run_machine(config, run_id, control, std::move(chosen.ids)),
                                                  std::move(chosen.selection));
          },
      },
      selection.value);
}

// The run's exit code once it is finalized, with its one failure line: a
// run that could not be executed fails with its text, one that completed
// ends with its own code, or 2 when finishing it failed.
std::expected<std::uint32_t, std::string> run_exit_code_after(RunResult result,
                                                              std::expected<RunLoopOutcome, core::RunFailures>& outcome,
                                                              const FailureLineWrite& failure_line) {
  if (!result && !outcome) {
    std::string line = core::run_failures_text(result.error());
    failure_line(line);
    return std::unexpected(std::move(line));
  }
  if (outcome && outcome->stop_failure) {
    // The failure that stopped the run is its one failure line, with what
    // finishing it met after it.
    core::RunFailures failures = *outcome->stop_failure;
    if (!result) {
      core::append_run_failures(failures, std::move(result.error()));
    }
    result = RunResult(std::unexpected(std::move(failures)));
  }
  if (!result) {
    failure_line(core::run_failures_text(result.error()));
  }
  if (result && outcome->report_failure && !outcome->reported_exit_code) {
    // The report could not be written and no failure says so yet: the run
    // ends with one line naming the failed write.
    failure_line(core::run_failure_text(*outcome->report_failure));
    result = RunResult(std::unexpected(core::RunFailures{*outcome->report_failure}));
  }
  const std::uint32_t exit_code = result ? *result : 2u;
  if (auto mismatch = exit_code_mismatch_text(exit_code, outcome->reported_exit_code)) {
    failure_line(*mismatch);
  }
  return exit_code;
}

}  // namespace

asio::awaitable<std::expected<std::uint32_t, std::string>> execute_run(PreparedRun prepared, ExecutionServices services,
                                                                       ExecutionSelection selection) {
  const entry::RuntimeHandle runtime = services.runtime;
  const std::shared_ptr<wait::Clock> clock = services.clock;
  const core::RunConfig config = prepared.config;
  // Before anything ran, a failure takes the roots with it.
  auto abandon = [&prepared, &services, &config](std::string text) {
    prepared.spool_child.reset();
    prepared.report_child.reset();
    (void)release_text(core::DiskRoot::Execution, *prepared.roots);
    (void)release_text(core::DiskRoot::Delivery, *prepared.roots);
    services.failure_line(text);
    if (const auto notice = metrics_missing_line(config.output.metrics, text)) {
      services.failure_line(*notice);
    }
    return std::expected<std::uint32_t, std::string>(std::unexpected(std::move(text)));
  };

  // Every test tree dies with the program, whichever way it ends: a second
  // Ctrl+C or a fatal error runs the teardowns, a SIGKILL leaves the
  // sentinel to do it.
  const process::ResourceBackend backend = prepared.runtime.backend;
  const entry::TeardownRegistration teardown = entry::register_teardown([backend] { (void)backend->terminate(); });
  // Those ways out skip the finalization: the roots are left marked
  // cleanup-ready (`prepared.roots_teardown`), so the next run's janitor
  // reclaims them at once.
  auto sentinel = services.start_sentinel(backend);
  if (!sentinel) {
    co_return abandon(std::move(sentinel.error()));
  }

  // The run's identity and its deadline.
  auto run_id = util::random_uuid_v4();
  if (!run_id) {
    co_return abandon("run id could not be drawn: " + run_id.error());
  }
  const wait::Instant start = clock->now();
  const wait::Instant total_deadline =
      wait::deadline_after_ms(start, core::duration_millis_saturating(config.limits.total_timeout));

  // One budget for the whole report once the run stops, whatever stops it.
  auto report_budget = std::make_shared<report::ReportBudget>(clock);
  RunReportOutput report = open_run_report(prepared, config, services.report_streams(report_budget), report_budget,
                                           runtime, clock, total_deadline);
  const std::shared_ptr<DeadlineCap>& delivery_deadline = report.delivery_deadline;

  std::shared_ptr<RunContext> context = new_run_context(prepared, std::move(report.handler), services.tool_version);
  context->extra_artifact_paths = std::move(services.protected_paths);
  context->session_opener = std::move(services.session_opener);
  context->session_paths = std::move(services.session_paths);
  // The children are reached by path from here on; their handles would hold
  // the roots' leases and keep the roots from being released.
  prepared.spool_child.reset();
  prepared.report_child.reset();

  auto disk = ShellDiskMonitor::start(*prepared.roots, config);
  if (!disk) {
    co_return abandon(disk.error());
  }
  context->workspace.plan().footprints = (*disk)->footprints();
  // A test in namespaces of its own ends whole with its first process.
  context->workspace.plan().track_changes = backend->isolation() != platform::ChildIsolation::none;

  std::unique_ptr<entry::InterruptMonitor> interrupts;
  if (services.watch_interrupts) {
    interrupts = entry::interrupt_monitor();
  }

  RunLoopContext loop;
  loop.executor = runtime.executor();
  loop.blocking_executor = runtime.blocking_executor();
  loop.clock = clock;
  loop.interrupt = services.interrupt;
  if (interrupts) {
    loop.ctrl_c = interrupts->outcome();
  }
  loop.total_deadline = total_deadline;
  loop.deadline_cap = delivery_deadline;
  loop.report_budget = report_budget;
  loop.jobs =
      prepared.plan.worker_count == 0 ? static_cast<std::uint32_t>(config.limits.jobs) : prepared.plan.worker_count;
  auto processes = std::make_shared<RunProcessExecutor>(context, prepared.runtime);
  loop.processes = processes;
  loop.workspaces = std::make_shared<RunWorkspaceExecutor>(context);
  loop.dispatcher = std::make_shared<RunEffectDispatcher>(
      context, DispatcherServices{runtime, clock, services.resolve_targets, processes, loop.interrupt});
  loop.disk = *disk;
  loop.janitor = prepared.roots->janitor;
  loop.finalizer = std::make_shared<ShellFinalizer>(prepared.runtime);
  loop.roots = std::make_shared<ShellRootCleaner>(prepared.roots, clock);
  if (prepared.roots->execution_root) {
    loop.execution_root_path = prepared.roots->execution_root->path;
  }
  if (prepared.roots->delivery_root) {
    loop.delivery_root_path = prepared.roots->delivery_root->path;
  }
  if (const auto& gate = context->report.gate()) {
    loop.grant_report_grace = [gate](wait::Instant until) { report::extend_report_deadline(*gate, until); };
  }
  std::shared_ptr<ShellLoopMetrics> metrics;
  auto verdict = std::make_shared<MetricsVerdict>();
  if (config.output.metrics) {
    context->metrics_check = metrics_preflight(verdict, context->session_paths);
    metrics = std::make_shared<ShellLoopMetrics>(*run_id, clock);
    loop.metrics = metrics;
  }
  auto end_state = std::make_shared<RunEndState>(core::run_end_new());
  loop.end_state = end_state;
  loop.session_end_check = [context]() -> std::optional<core::RunFailure> {
    return context->session_store ? context->session_store->check_at_end() : std::nullopt;
  };

  core::ResourceControl control = process::resource_control_for_backend(prepared.runtime);
  core::RunMachine machine = new_selected_run_machine(config, *run_id, control, selection, *context);
  // The run's span: its run ID is recorded by the loop once the machine
  // holds it (a resumed session's first run's).
  loop.span = log::debug_span(k_shell_target, "mutation_run", log::Span(), {{"run_id", ""}});
  log::debug(k_shell_target, loop.span, "run started", {{"run_id", *run_id}});
  auto looping = run_effect_loop(std::move(loop), std::move(machine));
  std::expected<RunLoopOutcome, core::RunFailures> outcome = co_await std::move(looping);

  // What the loop could not finish, within one shutdown budget: every test
  // tree gone, the monitor stopped, the report closed, the roots removed
  // when nothing can still write into them (else a later run's janitor
  // reclaims them), the metrics file, and the warnings and a failure as
  // report events.
  ExecutionState state;
  state.run_deadline = total_deadline;
  state.delivery_deadline = delivery_deadline;
  state.run_id = *run_id;
  // The end passes whole from the loop, which has returned, to the
  // finalization. A loop that stopped, failed or not, already spent part of
  // its budget: the finalization keeps to the same deadline and cause.
  state.end = std::move(*end_state);
  state.disk_monitor = *disk;
  PendingDiagnostics stop_warnings;
  if (outcome) {
    state.failure_messages = std::move(outcome->finalization_messages);
    // A run that stopped and still delivered its report keeps its exit
    // code: what it could not clean in time is the janitor's. So does a
    // failed run whose retired work was left running.
    core::end_loop_returned(state.end);
    for (const core::RunFailure& warning : outcome->finalization_warnings) {
      stop_warnings.push_back(
          {std::string(core::run_failure_code_or(warning, core::k_cleanup_deferred)), warning.message});
    }
  } else if (core::has_failure_kind(outcome.error(), core::RunFailureKind::GraceExpired)) {
    // Work in flight outlived the grace and runs on: the final cleanup
    // must not wait for what it may share with it.
    core::end_loop_outlived(state.end);
  }
  FinalizeServices finalizing{context,
                              prepared.runtime,
                              *disk,
                              std::make_shared<ShellRootCleaner>(prepared.roots, clock),
                              clock,
                              runtime.blocking_executor(),
                              std::monostate{},
                              {}};
  if (const auto& gate = context->report.gate()) {
    finalizing.lower_report_deadline = [gate](wait::Instant at) { report::limit_report_deadline(*gate, at); };
  }
  if (metrics) {
    state.metrics_enabled = true;
    state.pending_diagnostics = metrics->take_diagnostics();
    state.metrics = metrics->take_state();
    if (state.metrics) {
      // Labelled as the report is: a resumed session's first run.
      state.metrics->run_id = report_run_id(state);
    }
    state.discovered = state.metrics ? state.metrics->discovered : 0;
    state.executed = metrics->executed();
    const std::lock_guard lock(verdict->mutex);
    if (verdict->refusal) {
      finalizing.metrics_destination = *verdict->refusal;
    } else if (verdict->destination) {
      finalizing.metrics_destination = *verdict->destination;
    } else {
      finalizing.metrics_destination = MetricsUnchecked{};
    }
  }
  state.pending_diagnostics.insert(state.pending_diagnostics.end(), stop_warnings.begin(), stop_warnings.end());
  RunResult loop_result = outcome ? RunResult(outcome->exit_code) : RunResult(std::unexpected(outcome.error()));
  auto finishing = finalize_run(std::move(loop_result), state, std::move(finalizing));
  RunResult result = co_await std::move(finishing);
  // A root still on disk is the next run's janitor's to reclaim: nothing of
  // this run writes into it once the process is gone.
  for (const auto& [root, cleanup] : {std::pair{prepared.roots->execution_root, state.end.execution_cleanup_state},
                                      std::pair{prepared.roots->delivery_root, state.end.delivery_cleanup_state}}) {
    if (root && cleanup != core::RootCleanupState::Completed) {
      (void)workspace::mark_run_root_cleanup_ready(*root);
    }
  }
  auto exit_code = run_exit_code_after(std::move(result), outcome, services.failure_line);
  if (state.metrics_notice) {
    // The report could not carry it (its output blocked or failed).
    services.failure_line(*state.metrics_notice);
  }
  co_return exit_code;
}

}  // namespace zorbek::cli::run
