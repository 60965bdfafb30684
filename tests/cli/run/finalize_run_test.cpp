// The outer finalization end to end over a real workspace plan, a report
// task writing to recording streams, a backend that records its
// termination and root cleanups that record their order, on a frozen clock.

#include <gtest/gtest.h>

#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "cli/run/finalize.hpp"
#include "run_context_fixture.hpp"
#include "run_result_texts.hpp"
#include "support/virtual_clock.hpp"

namespace zorbek::cli::run {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using core::DiskRoot;

// Stands in for the run's backend: it launches nothing, and every termination succeeds and is
// counted.
class CountingRunJob final : public platform::RunJob {
 public:
  platform::JobMechanism mechanism() const override { return platform::JobMechanism::cgroup_v2; }
  std::expected<std::unique_ptr<platform::ProcessJob>, platform::ResourceError> create_process_job(
      const platform::JobLimits&) override {
    // An error instead of a null job, so a caller that tried to start a process here would be told
    // that it failed.
    return std::unexpected(platform::resource_own_error("create", "not here"));
  }
  std::expected<void, platform::ResourceError> terminate() override {
    ++terminations;
    return {};
  }
  std::vector<std::string> group_directories() const override { return {}; }
  // Atomic because terminate() can run on a runtime thread while the test reads the count from its
  // own.
  std::atomic<int> terminations{0};
};

// Answers "clean" for whatever root it is given. The vector has no lock, so it is to be read only
// after the finalization has returned its result.
class RecordingRootCleaner final : public RootCleaner {
 public:
  asio::awaitable<RootCleanupOutcome> clean(DiskRoot root, wait::Instant, StopCause) override {
    // The body of an asio awaitable starts when it is awaited, so a root is listed only if its
    // cleanup was really begun.
    cleaned.push_back(root);
    co_return core::root_cleanup_outcome(root, core::DiskCleanupStatus::clean);
  }
  std::vector<DiskRoot> cleaned;
};

// A monitor whose thread does not end when asked.
class UnjoinedDiskMonitor final : public DiskMonitor {
 public:
  DiskStopLatch& published() override { return latch_; }
  std::expected<std::optional<core::DiskStopReport>, std::string> sample() override {
    // A successful sample holding an empty optional: the measurement worked and found no reason to
    // stop the run.
    return std::optional<core::DiskStopReport>();
  }
  bool stop(wait::Duration) override {
    ++stops;
    // False means the thread has not joined. The allowed wait is ignored, so the tests lose no
    // time here.
    return false;
  }
  std::expected<std::uint64_t, std::string> measure_execution_root() override { return 0; }
  DiskFigures final_figures() override { return {}; }
  std::atomic<int> stops{0};

 private:
  DiskStopLatch latch_;
};

// Everything one finalization needs, built anew for each test. Members are destroyed in reverse
// order, so the state and the context go before the runtime whose handle the report task was
// given, and the fixture goes last.
struct FinalizeWorld {
  testing::ProjectFixture fixture;
  // The test thread blocks until the finalization is done, so the coroutine and its blocking work
  // need threads of their own.
  std::unique_ptr<entry::Runtime> runtime =
      std::move(*entry::Runtime::create(entry::RuntimeOptions{.worker_threads = 2, .blocking_threads = 2}));
  // No test here moves this clock, so a deadline counts as expired only if the test sets it no
  // later than now().
  std::shared_ptr<zorbek::testing::VirtualClock> clock = std::make_shared<zorbek::testing::VirtualClock>();
  // The streams are moved into the report handler. Sharing the strings with them lets a test still
  // read what was written.
  std::shared_ptr<std::string> out = std::make_shared<std::string>();
  std::shared_ptr<std::string> diagnostics = std::make_shared<std::string>();
  std::shared_ptr<CountingRunJob> backend = std::make_shared<CountingRunJob>();
  std::shared_ptr<RecordingRootCleaner> roots = std::make_shared<RecordingRootCleaner>();
  std::shared_ptr<RunContext> context;
  ExecutionState state;

  FinalizeWorld() {
    report::ReportHandler direct(report::ReportOutput{report::JsonLinesFormat{},
                                                      std::make_unique<testing::RecordingReportStream>(out),
                                                      std::make_unique<testing::RecordingReportStream>(diagnostics)});
    context = fixture.context_with(
        report::ReportHandler::report_task(std::move(direct), runtime->handle(), clock, std::make_shared<int>(0)));
    // A minute ahead of a clock that stands still, so a test has shutdown time left unless it
    // presets an expired budget.
    state.run_deadline = clock->now() + 60s;
    state.run_id = "r1";
    state.end.lifecycle = *core::disk_lifecycle_new({DiskRoot::Execution, DiskRoot::Delivery});
  }

  // Runs finalize_run on the runtime and blocks until its result is there. The state is passed by
  // reference, so a test can inspect afterwards what the finalization recorded in it. A null disk
  // stands for a run without a monitor, and both roots can then still be cleaned.
  RunResult finalize(RunResult loop_result, std::shared_ptr<DiskMonitor> disk = nullptr) {
    process::ProcessRuntime process = process::process_runtime_new(backend, fixture.parent.path().string());
    // The process runtime gets the same clock and blocking executor as the services, so every
    // deadline is measured against one time.
    process.clock = clock;
    process.blocking = runtime->handle().blocking_executor();
    FinalizeServices services{
        context, process, std::move(disk), roots, clock, runtime->handle().blocking_executor(), std::monostate{}, {}};
    std::promise<RunResult> promise;
    auto future = promise.get_future();
    // The lambda captures nothing on purpose of lifetime: parameters are kept in the coroutine's
    // frame, while captures would live in the lambda object, which is gone after this statement.
    // The state and the promise are references and stay valid because this function does not
    // return before the future is ready.
    asio::co_spawn(
        runtime->handle().executor(),
        [](RunResult r, ExecutionState& s, FinalizeServices f, std::promise<RunResult>& p) -> asio::awaitable<void> {
          auto finishing = finalize_run(std::move(r), s, std::move(f));
          p.set_value(co_await std::move(finishing));
        }(std::move(loop_result), state, std::move(services), promise),
        asio::detached);
    // This limit is real time, not the virtual clock's. When it passes, the test is marked as
    // failed, but get() still waits, which keeps the referenced promise alive for the coroutine.
    EXPECT_EQ(future.wait_for(60s), std::future_status::ready);
    return future.get();
  }
};

TEST(FinalizeRunTest, FinishesWhatTheLoopLeftAndReportsWarningsAsEvents) {
  FinalizeWorld world;
  // Pending diagnostics of an ordinary run become events only with metrics on; the last test of
  // this group shows the other case.
  world.state.metrics_enabled = true;
  world.state.pending_diagnostics = {{"metrics.state", "worker 3 was never started"}};
  const RunResult result = world.finalize(RunResult(0u));
  ASSERT_TRUE(result) << failure_line(result);
  EXPECT_EQ(*result, 0u);
  // Asked by the backend close and by the final cleanup; the real backend
  // makes the second a no-op.
  EXPECT_EQ(world.backend->terminations.load(), 2);
  // The order counts as well as the set: execution first, then delivery.
  EXPECT_EQ(world.roots->cleaned, (std::vector<DiskRoot>{DiskRoot::Execution, DiskRoot::Delivery}));
  EXPECT_EQ(world.state.end.execution_cleanup_state, core::RootCleanupState::Completed);
  EXPECT_EQ(world.state.end.delivery_cleanup_state, core::RootCleanupState::Completed);
  // The workspace plan has to be back in the context once the finalization is over.
  EXPECT_TRUE(world.context->workspace.holds());
  // Warnings go to the diagnostics stream; nothing may slip into the report's own output.
  EXPECT_TRUE(world.out->empty());
  EXPECT_NE(
      world.diagnostics->find(R"("level":"warning","code":"metrics.state","message":"worker 3 was never started")"),
      std::string::npos)
      << *world.diagnostics;
  // What was reported is taken off the list, so it cannot be reported again.
  EXPECT_TRUE(world.state.pending_diagnostics.empty());
}

TEST(FinalizeRunTest, AFailedLoopIsReportedOnceAsAFinalizationFailure) {
  FinalizeWorld world;
  const RunResult result = world.finalize(failed_run("effect failed (x.y): boom"));
  ASSERT_FALSE(result);
  EXPECT_EQ(failure_line(result), "effect failed (x.y): boom");
  const std::string needle =
      R"("level":"error","code":"run.finalization.failed","message":"effect failed (x.y): boom")";
  const std::size_t first = world.diagnostics->find(needle);
  ASSERT_NE(first, std::string::npos) << *world.diagnostics;
  // Searching on from one character past the first match finds only a second event, which must not
  // exist.
  EXPECT_EQ(world.diagnostics->find(needle, first + 1), std::string::npos);
}

TEST(FinalizeRunTest, AFailedReportWriteIsTheRunsOneFailureLineAndNoEventRepeatsIt) {
  FinalizeWorld world;
  // Tells the finalization that the report itself has failed. The failure then stays in the
  // result, but no run.finalization.failed event is written for it.
  world.state.end.report_failed = true;
  const RunResult result = world.finalize(std::unexpected(
      core::RunFailures{{"report.finalization.failed", "report.io: write JSON report: Broken pipe (os error 32)"}}));
  ASSERT_FALSE(result);
  EXPECT_EQ(failure_line(result),
            "report.finalization.failed: report.io: write JSON report: Broken pipe (os error 32)");
  EXPECT_EQ(world.diagnostics->find("run.finalization.failed"), std::string::npos) << *world.diagnostics;
}

TEST(FinalizeRunTest, TheFinalizationsEventsCarryTheRunIdTheReportWasWrittenUnder) {
  FinalizeWorld world;
  // This id takes precedence over the state's "r1", which must then appear in no event.
  world.state.end.run_id = "resumed-run";
  world.state.metrics_enabled = true;
  world.state.pending_diagnostics = {{"metrics.state", "worker 3 was never started"}};
  const RunResult result = world.finalize(failed_run("boom"));
  ASSERT_FALSE(result);
  EXPECT_EQ(world.diagnostics->find(R"("run_id":"r1")"), std::string::npos) << *world.diagnostics;
  // The id and the level are matched as neighbouring fields, so both must belong to the same
  // event. The warning and the error are checked separately because they come from different
  // sources, the pending list and the failed result.
  EXPECT_NE(world.diagnostics->find(R"("run_id":"resumed-run","level":"warning")"), std::string::npos)
      << *world.diagnostics;
  EXPECT_NE(world.diagnostics->find(R"("run_id":"resumed-run","level":"error")"), std::string::npos)
      << *world.diagnostics;
}

// The monitor's own answer is the join proof: a monitor that may still
// measure leaves both roots on disk, and the copies in them.
TEST(FinalizeRunTest, AMonitorThatDidNotJoinLeavesBothRootsDeferred) {
  FinalizeWorld world;
  auto monitor = std::make_shared<UnjoinedDiskMonitor>();
  const RunResult result = world.finalize(RunResult(0u), monitor);
  ASSERT_FALSE(result);
  // The failed join comes first, then the deferral it causes. Two roots are deferred, yet the
  // reason is given once. The exit code 0 is lost, since this state does not ask for deferrals to
  // be mere warnings.
  EXPECT_EQ(failure_line(result),
            "disk.measurement.failed: disk monitor join exceeded shutdown budget; workspace.cleanup.deferred: " +
                std::string(k_deferral_reason));
  // One refusal is enough: the monitor is not asked again.
  EXPECT_EQ(monitor->stops.load(), 1);
  EXPECT_EQ(world.state.end.lifecycle.monitor_join, core::Settlement::Failed);
  EXPECT_TRUE(world.roots->cleaned.empty());
  // A deferred root stays at Requested; Completed would claim that it had been removed.
  EXPECT_EQ(world.state.end.execution_cleanup_state, core::RootCleanupState::Requested);
  EXPECT_EQ(world.state.end.delivery_cleanup_state, core::RootCleanupState::Requested);
  // The worker copies were not removed: the plan came back with them.
  ASSERT_TRUE(world.context->workspace.holds());
}

TEST(FinalizeRunTest, AnExpiredBudgetDefersBothRootsAndDropsTheWarnings) {
  FinalizeWorld world;
  // The deadline equals the present time of the frozen clock, so no shutdown time is left from the
  // start.
  world.state.end.budget = ShutdownBudget{world.clock->now(), StopCause::Cancellation};
  // The loop proved the drains, so nothing is waited for before the cleanup.
  world.state.end.drains_proven = true;
  (void)core::settle_drains(world.state.end, {true, true, true});
  // Metrics are on, so the warning missing at the end is due to the expired budget and not to
  // reporting being switched off.
  world.state.metrics_enabled = true;
  world.state.pending_diagnostics = {{"metrics.state", "dropped"}};
  const RunResult result = world.finalize(RunResult(130u));
  ASSERT_FALSE(result);
  // The clock never moved, so the 2s names the length of the grace and not a measured time.
  EXPECT_EQ(failure_line(result),
            "cancellation: shutdown grace expired after 2s (process tasks: 0, blocking I/O tasks: 1); "
            "workspace.cleanup.deferred: " +
                std::string(k_deferral_reason));
  EXPECT_TRUE(world.roots->cleaned.empty());
  EXPECT_TRUE(world.state.end.cleanup_unattended);
  EXPECT_EQ(world.state.end.execution_cleanup_state, core::RootCleanupState::Requested);
  EXPECT_EQ(world.state.end.delivery_cleanup_state, core::RootCleanupState::Requested);
  EXPECT_EQ(world.diagnostics->find("dropped"), std::string::npos);
}

// A stopped run's loop and its finalization may meet the same thing left
// undone (the monitor not joined, a root deferred for want of proof): each
// warning is printed once, in the order first met.
TEST(FinalizeRunTest, AStoppedRunsWarningsArePrintedOnceEach) {
  FinalizeWorld world;
  world.state.end.budget = ShutdownBudget{world.clock->now() + 2s, StopCause::TotalTimeout};
  // Turns what was left undone into warnings, which is why exit code 4 survives here although the
  // monitor does not join. Metrics stay off, yet the warnings are expected in the diagnostics.
  world.state.end.warn_deferrals = true;
  const PendingDiagnostic join{"disk.measurement.failed", "disk monitor join exceeded shutdown budget"};
  const PendingDiagnostic deferred{"workspace.cleanup.deferred", std::string(k_deferral_reason)};
  // Has the same code as the deferral above but another message, so dropping duplicates by code
  // alone would lose it.
  const PendingDiagnostic release{"workspace.cleanup.deferred",
                                  "the copies' release did not finish before the shutdown deadline"};
  // The deferral is already in the list twice, and the unjoined monitor makes the finalization
  // meet the join and the deferral once more.
  world.state.pending_diagnostics = {join, deferred, release, deferred};
  const RunResult result = world.finalize(RunResult(4u), std::make_shared<UnjoinedDiskMonitor>());
  ASSERT_TRUE(result) << failure_line(result);
  EXPECT_EQ(*result, 4u);
  std::vector<std::size_t> at;
  for (const PendingDiagnostic& warning : {join, deferred, release}) {
    const std::string needle = R"("level":"warning","code":")" + warning.code + R"(","message":")" + warning.message;
    const std::size_t first = world.diagnostics->find(needle);
    ASSERT_NE(first, std::string::npos) << needle << "\n" << *world.diagnostics;
    EXPECT_EQ(world.diagnostics->find(needle, first + 1), std::string::npos) << needle << " printed twice\n"
                                                                             << *world.diagnostics;
    at.push_back(first);
  }
  // The offsets were gathered in the expected order, so rising offsets mean that the warnings were
  // printed in that order.
  EXPECT_TRUE(std::is_sorted(at.begin(), at.end())) << *world.diagnostics;
}

TEST(FinalizeRunTest, WithoutMetricsThePendingDiagnosticsStayUnreported) {
  FinalizeWorld world;
  world.state.pending_diagnostics = {{"metrics.state", "not for the report"}};
  const RunResult result = world.finalize(RunResult(1u));
  ASSERT_TRUE(result) << failure_line(result);
  // A nonzero exit code is still a successful result and passes through unchanged.
  EXPECT_EQ(*result, 1u);
  EXPECT_EQ(world.diagnostics->find("not for the report"), std::string::npos);
}

}  // namespace
}  // namespace zorbek::cli::run
