#pragma once
// Fake executors for the run loop and a world that drives it on one thread
// with a virtual clock: settle the io_context, step the clock to its next
// wake-up, repeat until the loop has returned.

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "../../core/machine_fixture.hpp"
#include "cli/run/execute.hpp"
#include "cli/run/run_loop.hpp"
#include "cli/wait/select.hpp"
#include "cli/wait/wait_fixture.hpp"
#include "support/temp_dir.hpp"
#include "support/virtual_clock.hpp"

namespace zorbek::cli::run::testing {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// What the fakes do and what they saw; shared by all of them.
struct Script {
  // Delay of each kind of effect on the virtual clock (0: at once).
  std::function<wait::Duration(const core::RunEffect&)> delay = [](const core::RunEffect&) {
    return wait::Duration::zero();
  };
  // A failure for an effect (an EffectFailed answer), or nothing.
  std::function<std::optional<core::RunError>(const core::RunEffect&)> failure = [](const core::RunEffect&) {
    return std::optional<core::RunError>();
  };
  // Executors that throw instead of answering.
  std::function<bool(const core::RunEffect&)> throws = [](const core::RunEffect&) { return false; };
  // Workspace operations that take this long on the virtual clock (the
  // world's `blocking_apart` must be set): the one blocking thread is busy
  // with the operation meanwhile, as a real one walking a deep tree is.
  std::function<wait::Duration(const core::RunEffect&)> workspace_delay = [](const core::RunEffect&) {
    return wait::Duration::zero();
  };
  std::function<core::ProcessTermination(const core::RunEffect&)> termination = [](const core::RunEffect&) {
    return core::ProcessTermination::exit(1);
  };
  // Test processes that run to their end whatever the loop's cancel says.
  std::function<bool(const core::RunEffect&)> ignores_cancel = [](const core::RunEffect&) { return false; };
  // What a dispatched effect answers when the loop's cancel comes while it
  // runs, as the analyzer does; nothing: it runs on to its delay's end.
  std::function<std::optional<core::RunError>(const core::RunEffect&)> answer_to_cancel = [](const core::RunEffect&) {
    return std::optional<core::RunError>();
  };
  // What the backend close proves, and the failures it reports.
  bool trees_proven = true;
  bool output_proven = true;
  core::RunFailures close_messages;
  std::vector<core::MutationCandidate> spool;
  // Disk samples: the n-th (from 1) reports a stop; 0: never.
  std::uint64_t disk_stop_at_sample = 0;
  // Whether the monitor takes the samples of a worker's copy itself (as the
  // real one does, from the worker's reset), and how many it took of each
  // kind.
  bool worker_samples_of_its_own = false;
  std::uint64_t worker_samples = 0;
  std::uint64_t unused_copy_samples = 0;
  // Published on the monitor's latch when the loop stops the monitor, as
  // stops it met while the run wound down.
  std::vector<core::DiskStop> stops_at_monitor_stop;
  // The monitor thread does not end when the loop stops it.
  bool monitor_join_fails = false;
  // What the disk guard reports for the final report.
  DiskFigures figures;
  // The final measurement of the execution root before its cleanup.
  std::expected<std::uint64_t, std::string> final_measurement = 0;
  std::uint32_t jobs = 1;

  std::vector<core::OutputEvent> written;
  std::uint64_t samples = 0;
  int started = 0;
  std::vector<core::RunEventKind> kinds;  // of every effect started, in order
  int ended = 0;
  int cancelled_processes = 0;
  bool backend_closed = false;
};

core::RunEvent answer_ok(Script& s, const core::RunEffect& effect);

class World;

class FakeProcesses final : public ProcessExecutor {
 public:
  FakeProcesses(std::shared_ptr<Script> s, std::shared_ptr<zorbek::testing::VirtualClock> c)
      : script_(std::move(s)), clock_(std::move(c)) {}
  asio::awaitable<core::RunEvent> run(core::RunEffect effect, wait::CancelSignal run_cancel,
                                      wait::CancelSignal spawn_cancel) override;

 private:
  std::shared_ptr<Script> script_;
  std::shared_ptr<zorbek::testing::VirtualClock> clock_;
};

class FakeWorkspaces final : public WorkspaceExecutor {
 public:
  // `pass_time` lets the virtual clock run (the loop going on meanwhile)
  // until the instant it is given.
  FakeWorkspaces(std::shared_ptr<Script> s, std::shared_ptr<zorbek::testing::VirtualClock> c,
                 std::function<void(wait::Instant)> pass_time)
      : script_(std::move(s)), clock_(std::move(c)), pass_time_(std::move(pass_time)) {}
  core::RunEvent run(const core::RunEffect& effect, bool drains_proven) override;

 private:
  std::shared_ptr<Script> script_;
  std::shared_ptr<zorbek::testing::VirtualClock> clock_;
  std::function<void(wait::Instant)> pass_time_;
};

class FakeDispatcher final : public EffectDispatcher {
 public:
  FakeDispatcher(std::shared_ptr<Script> s, std::shared_ptr<zorbek::testing::VirtualClock> c)
      : script_(std::move(s)), clock_(std::move(c)) {}
  asio::awaitable<core::RunEvent> dispatch(core::RunEffect effect, wait::CancelSignal run_cancel) override;

 private:
  std::shared_ptr<Script> script_;
  std::shared_ptr<zorbek::testing::VirtualClock> clock_;
};

class FakeDisk final : public DiskMonitor {
 public:
  explicit FakeDisk(std::shared_ptr<Script> s) : script_(std::move(s)) {}
  DiskStopLatch& published() override { return latch_; }
  std::expected<std::optional<core::DiskStopReport>, std::string> sample() override;
  std::optional<wait::JobReceiver<SampleAnswer>> start_worker_sample(
      std::uint32_t worker, CopyState state, const std::shared_ptr<const wait::Clock>& clock) override;
  bool stop(wait::Duration budget) override;
  DiskFigures final_figures() override { return script_->figures; }
  std::expected<std::uint64_t, std::string> measure_execution_root() override { return script_->final_measurement; }
  [[nodiscard]] bool stopped() const { return stopped_; }

 private:
  std::shared_ptr<Script> script_;
  DiskStopLatch latch_;
  bool stopped_ = false;
};

class FakeFinalizer final : public RunFinalizer {
 public:
  explicit FakeFinalizer(std::shared_ptr<Script> s) : script_(std::move(s)) {}
  BackendClose close_backend() override {
    script_->backend_closed = true;
    return {script_->close_messages, script_->trees_proven, script_->output_proven};
  }

 private:
  std::shared_ptr<Script> script_;
};

// How one start of a cleanup thread goes: the job runs in place, the start
// is refused, or the job is held and never answers (a hung file system).
enum class CleanupStart : std::uint8_t { Run, Refuse, Hold };

// The steps of one root's cleanup that start a thread of their own.
enum class CleanupStep : std::uint8_t { Mark, Release };

// The run's two roots as the product makes them, in a directory of the
// test's own, removed by the product's own budgeted cleanup
// (`ShellRootCleaner`). Each cleanup thread start (a root's cleanup-ready
// mark, then each release attempt) goes as `faults` says for that root and
// step; otherwise its job runs in place.
class ProductRoots final : public RootCleaner {
 public:
  explicit ProductRoots(std::shared_ptr<wait::Clock> clock);
  ProductRoots(const ProductRoots&) = delete;
  ProductRoots& operator=(const ProductRoots&) = delete;
  ~ProductRoots() override;

  asio::awaitable<RootCleanupOutcome> clean(core::DiskRoot root, wait::Instant deadline, StopCause cause) override;

  // The root's directory as it was published.
  [[nodiscard]] const std::string& path(core::DiskRoot root) const;
  // Whether the root is gone from disk (under either of its names).
  [[nodiscard]] bool removed(core::DiskRoot root) const;
  // Makes the root's cleanup-ready mark fail: a directory with a file in it
  // where the marker is written.
  void block_cleanup_ready_mark(core::DiskRoot root) const;

  std::map<std::pair<core::DiskRoot, CleanupStep>, CleanupStart> faults;
  std::vector<std::pair<core::DiskRoot, wait::Instant>> calls;

 private:
  std::expected<void, std::string> start(std::move_only_function<void()> job);

  zorbek::testing::TempDir parent_;
  std::shared_ptr<RunRootSet> set_ = std::make_shared<RunRootSet>();
  std::string paths_[2];
  std::vector<std::move_only_function<void()>> held_;
  std::unique_ptr<ShellRootCleaner> cleaner_;
  core::DiskRoot cleaning_ = core::DiskRoot::Execution;
  std::size_t starts_in_call_ = 0;
};

// A run of the loop over the fakes.
class World {
 public:
  explicit World(core::RunConfig config = core::testing::small_config(2));

  // Runs the loop to its end; `before_each_advance` may act on the world
  // between steps of the clock (inject stops).
  void run(const std::function<void(World&)>& before_each_advance = {});

  asio::io_context io;
  // Blocking work on a context of its own (`blocking_apart`): one blocking
  // thread, which a slow workspace operation keeps busy while the loop and
  // the clock go on.
  asio::io_context blocking_io;
  bool blocking_apart = false;
  std::shared_ptr<zorbek::testing::VirtualClock> clock = std::make_shared<zorbek::testing::VirtualClock>();
  std::shared_ptr<Script> script = std::make_shared<Script>();
  std::shared_ptr<FakeDisk> disk = std::make_shared<FakeDisk>(script);
  wait::CancelSignal interrupt;
  std::optional<wait::OneShotSender<CtrlCAnswer>> ctrl_c;
  std::shared_ptr<ProductRoots> roots = std::make_shared<ProductRoots>(clock);
  std::string execution_root_path = roots->path(core::DiskRoot::Execution);
  std::string delivery_root_path = roots->path(core::DiskRoot::Delivery);
  std::shared_ptr<DeadlineCap> deadline_cap;
  log::Span span;  // the run's: the root unless a test opens one
  std::shared_ptr<RunEndState> end_state = std::make_shared<RunEndState>();
  workspace::JanitorReport janitor;
  core::RunConfig config;
  wait::Instant started_at;
  wait::Instant total_deadline;
  std::optional<std::expected<RunLoopOutcome, core::RunFailures>> result;
  // The failure line of a failed run; empty otherwise.
  [[nodiscard]] std::string error_text() const {
    return result && !*result ? core::run_failures_text(result->error()) : std::string();
  }
  wait::Instant ended_at;
  int advances = 0;

 private:
  // Runs what is ready on both contexts; how many handlers ran.
  std::size_t settle_all();
  // From inside a slow blocking job: lets the loop and the clock run on
  // until `at`.
  void pass_time(wait::Instant at);
};

}  // namespace zorbek::cli::run::testing
