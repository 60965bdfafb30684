#include "cli/run/run_loop.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <string_view>

#include "cli/analysis/analyzer_error.hpp"
#include "cli/log/dispatcher.hpp"
#include "cli/log/live_progress.hpp"
#include "cli/log/log.hpp"
#include "cli/run/run_loop_internal.hpp"
#include "core/report_sequence.hpp"
#include "loop_fixture.hpp"

namespace zorbek::cli::run {
namespace {

using core::testing::candidate;
using testing::World;
using namespace std::chrono_literals;

std::vector<core::MutationStatus> finished_statuses(const testing::Script& script) {
  std::vector<core::MutationStatus> out;
  for (const auto& event : script.written) {
    if (const auto* f = std::get_if<core::report::MutantFinished>(&event)) {
      out.push_back(f->status);
    }
  }
  return out;
}

// The report the fakes received is one valid sequence, no event twice.
void expect_valid_report(const testing::Script& script) {
  core::ReportSequence sequence;
  std::set<std::uint64_t> numbers;
  std::map<std::string, int> finished;
  for (const auto& event : script.written) {
    EXPECT_TRUE(numbers.insert(core::output_event_header(event).sequence).second) << "report event written twice";
    auto error = core::report_sequence_record(sequence, core::report_event_view(event));
    EXPECT_FALSE(error.has_value()) << core::report_sequence_error_display(*error);
    if (const auto* f = std::get_if<core::report::MutantFinished>(&event)) {
      EXPECT_EQ(++finished[f->candidate.id], 1) << f->candidate.id << " reported twice";
    }
  }
}

const core::report::RunFinished* run_finished(const testing::Script& script) {
  if (script.written.empty()) {
    return nullptr;
  }
  return std::get_if<core::report::RunFinished>(&script.written.back());
}

bool is_mutant(const core::RunEffect& e) { return std::holds_alternative<core::RunMutant>(e); }

// Three mutants, one per worker: the second ends first and the report of
// its end takes 5 s, while the first ends (at 3 s) and the third (at
// `third_ends`).
std::uint64_t samples_with_the_third_ending_at(wait::Duration third_ends) {
  World world(core::testing::small_config(3));
  for (std::uint64_t i = 0; i < 3; ++i) {
    world.script->spool.push_back(candidate(i));
  }
  world.script->delay = [third_ends](const core::RunEffect& e) -> wait::Duration {
    if (const auto* mutant = std::get_if<core::RunMutant>(&e)) {
      const std::string& id = *mutant->request.mutant;
      return id == candidate(0).id ? wait::Duration(3s) : id == candidate(1).id ? wait::Duration(1s) : third_ends;
    }
    if (const auto* emit = std::get_if<core::EmitReport>(&e)) {
      const auto* finished = std::get_if<core::report::MutantFinished>(&emit->event);
      if (finished != nullptr && finished->candidate.id == candidate(1).id) {
        return 5s;
      }
    }
    return 0s;
  };
  world.run();
  EXPECT_TRUE(world.result.has_value() && world.result->has_value());
  EXPECT_EQ(finished_statuses(*world.script).size(), 3u);
  return world.script->samples;
}

// `count` mutants one after another on one worker; with the monitor's own
// samples after a test, when it takes them.
std::uint64_t samples_with_mutants_in_turn(std::uint64_t count, bool worker_samples_of_its_own = false,
                                           std::uint64_t* worker_samples = nullptr,
                                           std::uint64_t* unused_copy_samples = nullptr) {
  World world(core::testing::small_config(1));
  world.script->worker_samples_of_its_own = worker_samples_of_its_own;
  for (std::uint64_t i = 0; i < count; ++i) {
    world.script->spool.push_back(candidate(i));
  }
  world.script->delay = [](const core::RunEffect& e) { return is_mutant(e) ? wait::Duration(3s) : wait::Duration(0s); };
  world.run();
  EXPECT_TRUE(world.result.has_value() && world.result->has_value());
  EXPECT_EQ(finished_statuses(*world.script).size(), count);
  if (worker_samples != nullptr) {
    *worker_samples = world.script->worker_samples;
    *unused_copy_samples = world.script->unused_copy_samples;
  }
  return world.script->samples;
}

TEST(RunLoopTest, EveryTestIsCheckedByTheSampleItsTaskTookWhateverTheLoopWasDoing) {
  // Ending at 4 s, while the loop writes a report, or at 7 s: the third's
  // own task checks it, the loop takes no sample for it either way.
  EXPECT_EQ(samples_with_the_third_ending_at(4s), samples_with_the_third_ending_at(7s));
}

TEST(RunLoopTest, OneSamplePerMutantChecksItsTestAndStartsTheWorkersNextTest) {
  EXPECT_EQ(samples_with_mutants_in_turn(3) + 1, samples_with_mutants_in_turn(4));
  EXPECT_EQ(samples_with_mutants_in_turn(3) + 3, samples_with_mutants_in_turn(6));
}

TEST(RunLoopTest, AMonitorThatSamplesAWorkersCopyItselfIsAskedForItInstead) {
  // One worker, four tests: its copy as made before the first, and as each
  // test left it after it; the run's own samples are the others.
  std::uint64_t after_tests = 0;
  std::uint64_t as_made = 0;
  const std::uint64_t samples = samples_with_mutants_in_turn(4, true, &after_tests, &as_made);
  EXPECT_EQ(after_tests, 4u);
  EXPECT_EQ(as_made, 1u);
  EXPECT_EQ(samples + 5, samples_with_mutants_in_turn(4));
}

TEST(RunLoopTest, AStopFoundAfterATestKeepsItsWorkersNextTestFromStarting) {
  // In a run of one mutant the last sample is the one before the cleanup,
  // the one before it that of the mutant's test.
  const std::uint64_t after_first_test = samples_with_mutants_in_turn(1) - 1;
  World world(core::testing::small_config(1));
  for (std::uint64_t i = 0; i < 3; ++i) {
    world.script->spool.push_back(candidate(i));
  }
  world.script->delay = [](const core::RunEffect& e) { return is_mutant(e) ? wait::Duration(3s) : wait::Duration(0s); };
  world.script->disk_stop_at_sample = after_first_test;
  world.run();
  ASSERT_TRUE(world.result.has_value());
  ASSERT_TRUE(world.result->has_value()) << world.error_text();
  EXPECT_EQ(std::count_if(world.script->kinds.begin(), world.script->kinds.end(),
                          [](core::RunEventKind k) { return k == core::RunEventKind::MutantFinished; }),
            1);
  // The test that ended before the stop counts; the others are reported not run.
  const auto statuses = finished_statuses(*world.script);
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), core::MutationStatus::Killed), 1);
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), core::MutationStatus::NotRun), 2);
  const auto* finished = run_finished(*world.script);
  ASSERT_NE(finished, nullptr);
  EXPECT_TRUE(finished->summary.disk.stop.has_value());
  EXPECT_EQ((*world.result)->end_state.budget->cause, StopCause::Failure);
  expect_valid_report(*world.script);
}

TEST(RunLoopTest, APlainRunFinishesDrainedCleanedAndReported) {
  World world;
  for (std::uint64_t i = 0; i < 5; ++i) {
    world.script->spool.push_back(candidate(i));
  }
  world.script->delay = [](const core::RunEffect& e) { return is_mutant(e) ? wait::Duration(3s) : wait::Duration(0s); };
  world.run();
  ASSERT_TRUE(world.result.has_value());
  ASSERT_TRUE(world.result->has_value()) << world.error_text();
  EXPECT_EQ((*world.result)->exit_code, 0u);
  EXPECT_EQ((*world.result)->reported_exit_code, 0u);
  EXPECT_EQ((*world.result)->run_id, "run-1");
  EXPECT_TRUE((*world.result)->finalization_messages.empty());
  EXPECT_FALSE((*world.result)->end_state.budget.has_value());
  EXPECT_EQ(world.script->started, world.script->ended);
  EXPECT_TRUE(world.script->backend_closed);
  EXPECT_TRUE(world.disk->stopped());
  EXPECT_TRUE(world.roots->removed(core::DiskRoot::Execution));
  EXPECT_TRUE(world.roots->removed(core::DiskRoot::Delivery));
  expect_valid_report(*world.script);
  ASSERT_NE(run_finished(*world.script), nullptr);
  EXPECT_EQ(finished_statuses(*world.script).size(), 5u);
  // Test processes ran two at a time (jobs = 2), each taking 3 s.
  EXPECT_GE(world.ended_at - world.started_at, 9s);
  // The disk lifecycle saw every step of the end and sealed the run.
  const auto& end = (*world.result)->end_state;
  EXPECT_EQ(end, *world.end_state);
  EXPECT_TRUE(end.lifecycle.completed);
  EXPECT_TRUE(core::disk_drains_proven(end.lifecycle));
  EXPECT_EQ(end.lifecycle.report, core::Settlement::Proven);
  EXPECT_EQ(end.lifecycle.cleaned, (std::vector{core::DiskRoot::Execution, core::DiskRoot::Delivery}));
  EXPECT_EQ(end.lifecycle.outstanding_dispatches, 0u);
  EXPECT_EQ(end.execution_cleanup_state, core::RootCleanupState::Completed);
  EXPECT_EQ(end.delivery_cleanup_state, core::RootCleanupState::Completed);
  EXPECT_TRUE(end.drains_proven);
  const auto* finished = run_finished(*world.script);
  ASSERT_NE(finished, nullptr);
  const auto& cleanup = finished->summary.disk.cleanup;
  const auto delivery =
      std::find_if(cleanup.begin(), cleanup.end(), [](const auto& r) { return r.root_id == "delivery"; });
  ASSERT_NE(delivery, cleanup.end());
  EXPECT_EQ(delivery->status, core::DiskCleanupStatus::cleanup_after_delivery);
  EXPECT_EQ(delivery->owner, "zorbek");
  ASSERT_EQ(finished->summary.disk.enforcement.size(), 1u);
  EXPECT_TRUE(
      std::holds_alternative<core::DiskEnforcement::PortableGuard>(finished->summary.disk.enforcement[0].value));
}

TEST(RunLoopTest, TheDiskGuardsFiguresGoIntoRunFinished) {
  struct Case {
    const char* name;
    std::optional<std::string> end_capacity_error;
  };
  const Case cases[] = {{"end free space known", std::nullopt}, {"end free space unknown", "statvfs refused"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    World world;
    world.script->spool.push_back(candidate(0));
    DiskFigures& figures = world.script->figures;
    figures.minimum_available_bytes = 5000;
    figures.peak_owned_bytes = 700;
    figures.sample_count = 9;
    figures.maximum_measurement_ms = 12;
    figures.filesystems = {core::DiskFilesystemSummary{}};
    figures.filesystems[0].end_available_bytes = 4000;
    figures.stale_roots_reclaimed = 3;
    world.script->final_measurement = 650;
    figures.end_capacity_error = c.end_capacity_error;
    world.run();
    ASSERT_TRUE(world.result.has_value());
    const auto* finished = run_finished(*world.script);
    ASSERT_NE(finished, nullptr);
    const core::DiskRunSummary& disk = finished->summary.disk;
    EXPECT_EQ(disk.minimum_available_bytes, std::optional<std::uint64_t>(5000));
    EXPECT_EQ(disk.peak_owned_bytes, 700u);
    EXPECT_EQ(disk.sample_count, 9u);
    EXPECT_EQ(disk.maximum_measurement_ms, 12u);
    EXPECT_EQ(disk.filesystems, figures.filesystems);
    EXPECT_EQ(disk.stale_roots_reclaimed, 3u);
    // The execution root was cleaned before run_finished: what it held is gone.
    EXPECT_EQ(disk.removed_logical_bytes, std::optional<std::uint64_t>(650));
    if (!c.end_capacity_error) {
      ASSERT_TRUE(world.result->has_value()) << world.error_text();
      EXPECT_TRUE(finished->summary.complete);
      continue;
    }
    // A failed query is a finalization message: the report says the run is
    // incomplete and the run fails with it.
    const std::string message = "disk.measurement.failed: end free-space query failed: statvfs refused";
    ASSERT_FALSE(world.result->has_value());
    EXPECT_EQ(world.error_text(), message);
    EXPECT_FALSE(finished->summary.complete);
    EXPECT_EQ(finished->summary.exit_code, 2);
  }
}

TEST(RunLoopTest, AFailedFinalMeasurementStopsTheRunAndIsThenAFinalizationMessage) {
  World world;
  world.script->spool.push_back(candidate(0));
  world.script->final_measurement = std::unexpected(std::string("scan refused"));
  world.run();
  ASSERT_TRUE(world.result.has_value());
  // The first failure is the run's disk stop; met again while cleaning up
  // after that stop, it is a message that fails the finished run.
  ASSERT_FALSE(world.result->has_value());
  EXPECT_EQ(world.error_text(), "disk.measurement.failed: final execution measurement failed: scan refused");
  const auto* finished = run_finished(*world.script);
  ASSERT_NE(finished, nullptr);
  ASSERT_TRUE(finished->summary.disk.stop.has_value());
  EXPECT_EQ(finished->summary.disk.stop->code, core::DiskStopCode::measurement_failed);
  EXPECT_EQ(finished->summary.disk.stop->message, std::optional<std::string>("scan refused"));
  EXPECT_FALSE(finished->summary.complete);
  // Without a measurement nothing is claimed as removed.
  EXPECT_FALSE(finished->summary.disk.removed_logical_bytes.has_value());
}

// Each way the product's removal of a root can end, with a fault at each of
// its steps in turn and the budget running out, and what the run then
// reports: a failed execution root fails the run through the machine; a
// deferred one, and anything short of a clean delivery root, fails the run
// with its text.
TEST(RunLoopTest, RootCleanupOutcomesAreRecordedAndReported) {
  using core::DiskRoot;
  using Step = testing::CleanupStep;
  using Start = testing::CleanupStart;
  struct Case {
    std::string_view name;
    std::map<std::pair<DiskRoot, Step>, Start> faults;
    bool block_delivery_mark;
    std::optional<std::string> failure;  // the run's failure text; success otherwise
    std::uint32_t exit_code;
    std::uint8_t execution_state, delivery_state;  // as RootCleanupState: 0 not attempted, 1 requested, 2 completed
    std::vector<DiskRoot> cleaned, failed, deferred;
    core::DiskCleanupStatus execution_status;
  };
  const std::string refused = "cleanup thread could not start: Resource temporarily unavailable (os error 11)";
  const std::string mark_lost = "cleanup-ready: cleanup-ready operation did not complete";
  using S = core::DiskCleanupStatus;
  const Case cases[] = {
      {"both clean", {}, false, std::nullopt, 0, 2, 2, {DiskRoot::Execution, DiskRoot::Delivery}, {}, {}, S::clean},
      {"execution mark refused",
       {{{DiskRoot::Execution, Step::Mark}, Start::Refuse}},
       false,
       std::nullopt,
       2,
       1,
       2,
       {DiskRoot::Delivery},
       {DiskRoot::Execution},
       {},
       S::failed},
      {"execution release refused",
       {{{DiskRoot::Execution, Step::Release}, Start::Refuse}},
       false,
       std::nullopt,
       2,
       1,
       2,
       {DiskRoot::Delivery},
       {DiskRoot::Execution},
       {},
       S::failed},
      {"delivery release refused",
       {{{DiskRoot::Delivery, Step::Release}, Start::Refuse}},
       false,
       "workspace.cleanup.failed: " + refused,
       0,
       2,
       1,
       {DiskRoot::Execution},
       {DiskRoot::Delivery},
       {},
       S::clean},
      {"delivery mark refused",
       {{{DiskRoot::Delivery, Step::Mark}, Start::Refuse}},
       false,
       "workspace.cleanup.failed: " + refused + "; " + mark_lost,
       0,
       2,
       1,
       {DiskRoot::Execution},
       {DiskRoot::Delivery},
       {},
       S::clean},
      {"delivery release outlives the budget",
       {{{DiskRoot::Delivery, Step::Release}, Start::Hold}},
       false,
       "workspace.cleanup.deferred: cleanup operation timed out",
       0,
       2,
       1,
       {DiskRoot::Execution},
       {},
       {DiskRoot::Delivery},
       S::clean},
      {"delivery clean with a failed cleanup-ready mark",
       {},
       true,
       "workspace.cleanup.failed: cleanup-ready: ",
       0,
       2,
       2,
       {DiskRoot::Execution, DiskRoot::Delivery},
       {},
       {},
       S::clean},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World world;
    world.script->spool.push_back(candidate(0));
    world.roots->faults = c.faults;
    if (c.block_delivery_mark) {
      world.roots->block_cleanup_ready_mark(DiskRoot::Delivery);
    }
    world.run();
    ASSERT_TRUE(world.result.has_value());
    if (c.failure) {
      ASSERT_FALSE(world.result->has_value());
      // A failed mark names the system's error after its prefix.
      EXPECT_EQ(world.error_text().substr(0, c.block_delivery_mark ? c.failure->size() : std::string::npos),
                *c.failure);
    } else {
      ASSERT_TRUE(world.result->has_value()) << world.error_text();
      EXPECT_EQ((*world.result)->exit_code, c.exit_code);
    }
    const auto& end = *world.end_state;
    EXPECT_EQ(static_cast<std::uint8_t>(end.execution_cleanup_state), c.execution_state);
    EXPECT_EQ(static_cast<std::uint8_t>(end.delivery_cleanup_state), c.delivery_state);
    EXPECT_EQ(end.lifecycle.cleaned, c.cleaned);
    EXPECT_EQ(end.lifecycle.failed, c.failed);
    EXPECT_EQ(end.lifecycle.deferred, c.deferred);
    EXPECT_EQ(end.lifecycle.completed, !c.failure);
    // Both roots were asked for, the execution root first, each within the
    // run's total deadline and its grace; a root cleaned clean is gone.
    ASSERT_EQ(world.roots->calls.size(), 2u);
    EXPECT_EQ(world.roots->calls[0].first, DiskRoot::Execution);
    EXPECT_EQ(world.roots->calls[1].first, DiskRoot::Delivery);
    EXPECT_LE(world.roots->calls[1].second, world.total_deadline + 2s);
    for (const DiskRoot root : {DiskRoot::Execution, DiskRoot::Delivery}) {
      EXPECT_EQ(world.roots->removed(root), std::find(c.cleaned.begin(), c.cleaned.end(), root) != c.cleaned.end());
    }
    ASSERT_TRUE(end.execution_cleanup.has_value());
    EXPECT_EQ(end.execution_cleanup->status, c.execution_status);
    expect_valid_report(*world.script);
  }
}

// The budget runs out while the execution root's cleanup waits for its
// cleanup-ready mark: the root is left for the janitor, its record says so
// and names it, and the run, which had not stopped, fails of it; that
// failure stops the run, whose own budget then lets the delivery root go.
TEST(RunLoopTest, ABudgetSpentOnTheExecutionRootLeavesItForTheJanitor) {
  using core::DiskRoot;
  World world;
  world.script->spool.push_back(candidate(0));
  world.roots->faults = {{{DiskRoot::Execution, testing::CleanupStep::Mark}, testing::CleanupStart::Hold}};
  world.run();
  ASSERT_TRUE(world.result.has_value());
  ASSERT_FALSE(world.result->has_value());
  EXPECT_EQ(world.error_text(),
            "workspace.cleanup.deferred: cleanup operation timed out; cleanup-ready: cleanup-ready operation did not "
            "complete");
  const auto& end = *world.end_state;
  EXPECT_EQ(end.lifecycle.deferred, std::vector{DiskRoot::Execution});
  EXPECT_EQ(end.lifecycle.cleaned, std::vector{DiskRoot::Delivery});
  ASSERT_TRUE(end.execution_cleanup.has_value());
  EXPECT_EQ(end.execution_cleanup->status, core::DiskCleanupStatus::deferred);
  EXPECT_EQ(end.execution_cleanup->remaining_root, std::optional<std::string>(world.execution_root_path));
  EXPECT_FALSE(world.roots->removed(DiskRoot::Execution));
  EXPECT_TRUE(world.roots->removed(DiskRoot::Delivery));
  // The cleanup waited to the run's deadline and its grace; the stop it
  // made had a grace of its own.
  EXPECT_LE(world.ended_at, world.total_deadline + 4s);
  expect_valid_report(*world.script);
}

// Without proof that every test tree and capture is gone neither root is
// touched: the execution root's cleanup fails as deferred, the delivery
// root is deferred too, and the run fails with that and the close's text.
TEST(RunLoopTest, UnprovenDrainsDeferBothRoots) {
  struct Case {
    std::string_view name;
    bool trees, output;
    core::RunFailures close_messages;
  };
  const Case cases[] = {
      {"trees not proven", false, true, {}},
      {"output not proven", true, false, {{"process.resource.close", "close failed"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World world;
    world.script->spool.push_back(candidate(0));
    world.script->trees_proven = c.trees;
    world.script->output_proven = c.output;
    world.script->close_messages = c.close_messages;
    world.run();
    ASSERT_TRUE(world.result.has_value());
    ASSERT_FALSE(world.result->has_value());
    const std::string deferral =
        "workspace.cleanup.deferred: process/output drain, disk monitor join, or final disk measurement join was "
        "not proven";
    EXPECT_EQ(world.error_text(),
              c.close_messages.empty() ? deferral : core::run_failures_text(c.close_messages) + "; " + deferral);
    EXPECT_TRUE(world.roots->calls.empty());
    const auto& end = *world.end_state;
    EXPECT_FALSE(end.drains_proven);
    EXPECT_EQ(end.execution_cleanup_state, core::RootCleanupState::NotAttempted);
    EXPECT_EQ(end.delivery_cleanup_state, core::RootCleanupState::Requested);
    EXPECT_EQ(end.lifecycle.deferred, std::vector{core::DiskRoot::Delivery});
    EXPECT_EQ(end.lifecycle.process_drain, c.trees ? core::Settlement::Proven : core::Settlement::Failed);
    EXPECT_EQ(end.lifecycle.stop.has_value(), !c.trees);
    ASSERT_TRUE(end.execution_cleanup.has_value());
    EXPECT_EQ(end.execution_cleanup->status, core::DiskCleanupStatus::deferred);
    const auto* finished = run_finished(*world.script);
    ASSERT_NE(finished, nullptr);
    EXPECT_NE(finished->summary.exit_code, 0u);
    expect_valid_report(*world.script);
  }
}

// The run reacts to the first disk stop; what the monitor publishes after
// it reaches the final report as secondary findings, each reason once.
TEST(RunLoopTest, LaterDiskStopsBecomeSecondaryFindingsOfTheFirst) {
  using Secondary = core::DiskSecondary;
  const core::DiskStop reserve{"filesystem.reserve.reached",
                               {},
                               std::nullopt,
                               core::DiskObservation{900, 5, {}},
                               core::DiskStopCode::filesystem_reserve_reached};
  const core::DiskStop size{"workspace.size.exceeded",
                            {},
                            std::nullopt,
                            core::DiskObservation{1200, 5, {}},
                            core::DiskStopCode::workspace_size_exceeded};
  const core::DiskStop bare{"process.failed", {}, std::nullopt, std::nullopt, core::DiskStopCode::process_failed};
  struct Case {
    std::string_view name;
    std::vector<core::DiskStop> later;
    std::vector<Secondary> expected;
  };
  const Case cases[] = {
      {"a different stop",
       {size},
       {{Secondary::Observation{core::DiskStopCode::workspace_size_exceeded, {1200, 5, {}}}}}},
      {"the same stop again", {reserve, reserve}, {}},
      {"a different stop twice",
       {size, size},
       {{Secondary::Observation{core::DiskStopCode::workspace_size_exceeded, {1200, 5, {}}}}}},
      {"neither observation nor message",
       {bare},
       {{Secondary::Error{"process.failed", "disk monitor reported a secondary stop"}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World world;
    world.script->spool.push_back(candidate(0));
    world.script->stops_at_monitor_stop = c.later;
    // Published before the loop starts: the run's stop.
    world.disk->published().publish(reserve);
    world.run();
    ASSERT_TRUE(world.result.has_value());
    const auto* finished = run_finished(*world.script);
    ASSERT_NE(finished, nullptr);
    const auto& stop = finished->summary.disk.stop;
    ASSERT_TRUE(stop.has_value());
    EXPECT_EQ(stop->code, core::DiskStopCode::filesystem_reserve_reached);
    EXPECT_EQ(stop->owned_bytes, std::optional<std::uint64_t>(900));
    EXPECT_EQ(stop->available_bytes, std::optional<std::uint64_t>(5));
    EXPECT_EQ(stop->secondary, c.expected);
    expect_valid_report(*world.script);
  }
}

// The start-up janitor's notes join the execution root's report exactly
// once, whether the root was cleaned, failed, or never touched.
TEST(RunLoopTest, TheJanitorsNotesJoinTheExecutionCleanupReportOnEveryPath) {
  struct Case {
    std::string_view name;
    bool trees_proven;
    bool release_refused;
  };
  const Case cases[] = {
      {"cleaned", true, false},
      {"failed", true, true},
      {"deferred for want of proof", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World world;
    world.script->spool.push_back(candidate(0));
    world.script->trees_proven = c.trees_proven;
    if (c.release_refused) {
      world.roots->faults = {
          {{core::DiskRoot::Execution, testing::CleanupStep::Release}, testing::CleanupStart::Refuse}};
    }
    world.janitor.preserved = 3;
    world.janitor.details = {"kept run-a: still running"};
    world.janitor.dropped_details = 2;
    world.run();
    ASSERT_TRUE(world.result.has_value());
    const auto* finished = run_finished(*world.script);
    ASSERT_NE(finished, nullptr);
    const auto& cleanup = finished->summary.disk.cleanup;
    const auto execution = std::find_if(cleanup.begin(), cleanup.end(),
                                        [](const core::RootCleanupOutcome& r) { return r.root_id == "execution"; });
    ASSERT_NE(execution, cleanup.end());
    const std::vector<std::string> janitor_notes{"startup janitor preserved 3 managed roots",
                                                 "kept run-a: still running"};
    ASSERT_GE(execution->details.size(), janitor_notes.size());
    EXPECT_EQ(std::vector<std::string>(execution->details.end() - 2, execution->details.end()), janitor_notes);
    EXPECT_EQ(std::count(execution->details.begin(), execution->details.end(), janitor_notes[0]), 1);
    EXPECT_GE(execution->omitted_detail_count, 2u);
    if (!c.trees_proven) {
      EXPECT_EQ(execution->status, core::DiskCleanupStatus::deferred);
    }
    expect_valid_report(*world.script);
  }
}

// A stop caused by a failed effect whose retired work outlives the grace
// still ends with its whole report: that work is left running, the roots
// wait for the janitor, the run keeps exit 2, and the failure (with the
// grace diagnostic after it) is the run's one failure line.
TEST(RunLoopTest, AFailureStopWhoseDrainExpiresStillDeliversItsWholeReport) {
  World world;
  world.total_deadline = world.started_at + 500s;
  for (std::uint64_t i = 0; i < 3; ++i) {
    world.script->spool.push_back(candidate(i));
  }
  // The mutant on worker 0 takes 100 s and does not stop when asked to;
  // the one on worker 1 takes 10 s and stops.
  auto on_worker_0 = [](const core::RunEffect& e) {
    return is_mutant(e) && std::get<core::RunMutant>(e).request.worker == 0u;
  };
  world.script->delay = [on_worker_0](const core::RunEffect& e) {
    return on_worker_0(e) ? wait::Duration(100s) : is_mutant(e) ? wait::Duration(10s) : wait::Duration(0s);
  };
  world.script->ignores_cancel = on_worker_0;
  // The effect that fails: the second mutation on worker 1, at 10 s.
  auto applied_on_1 = std::make_shared<int>(0);
  world.script->failure = [applied_on_1](const core::RunEffect& e) -> std::optional<core::RunError> {
    const auto* apply = std::get_if<core::ApplyMutation>(&e);
    if (apply != nullptr && apply->worker == 1 && ++*applied_on_1 == 2) {
      return core::RunError{core::RunError::Other{"test.failure", "injected"}};
    }
    return std::nullopt;
  };
  world.run();
  ASSERT_TRUE(world.result.has_value());
  ASSERT_TRUE(world.result->has_value()) << world.error_text();
  const RunLoopOutcome& outcome = **world.result;
  EXPECT_EQ(outcome.exit_code, 2u);
  ASSERT_TRUE(outcome.stop_failure.has_value());
  EXPECT_EQ(core::run_failures_text(*outcome.stop_failure),
            "effect failed (test.failure): injected; failure: shutdown grace expired after 2s (process tasks: 1, "
            "blocking I/O tasks: 0)");
  EXPECT_EQ(outcome.stop_failure->back().kind, core::RunFailureKind::GraceExpired);
  EXPECT_TRUE(outcome.end_state.abandoned_work);
  EXPECT_TRUE(outcome.finalization_messages.empty());
  ASSERT_FALSE(outcome.finalization_warnings.empty());
  EXPECT_EQ(outcome.finalization_warnings.front().code, "workspace.cleanup.deferred");
  EXPECT_NE(outcome.finalization_warnings.front().message.find("shutdown grace expired"), std::string::npos);
  // The whole report: the mutant that finished is in it, then the summary.
  const auto* finished = run_finished(*world.script);
  ASSERT_NE(finished, nullptr);
  EXPECT_EQ(finished->summary.exit_code, 2u);
  EXPECT_EQ(outcome.reported_exit_code, 2u);
  EXPECT_GE(finished->summary.counts.killed + finished->summary.counts.survived, 1u);
  expect_valid_report(*world.script);
  // Nothing is removed under the work left running: both roots wait for
  // the janitor.
  EXPECT_FALSE(world.end_state->drains_proven);
  ASSERT_TRUE(world.end_state->execution_cleanup.has_value());
  EXPECT_EQ(world.end_state->execution_cleanup->status, core::DiskCleanupStatus::deferred);
  EXPECT_NE(world.end_state->execution_cleanup_state, core::RootCleanupState::Completed);
  EXPECT_NE(world.end_state->delivery_cleanup_state, core::RootCleanupState::Completed);
  EXPECT_FALSE(world.roots->removed(core::DiskRoot::Execution));
  EXPECT_FALSE(world.roots->removed(core::DiskRoot::Delivery));
}

// A stop by Ctrl+C or the total timeout still delivers the whole report
// when work outlives the grace: that work is left running, the roots wait
// for the janitor, and the run keeps its exit code.
TEST(RunLoopTest, WorkThatOutlivesTheGraceOfAStopIsLeftAndTheReportStillGoesOut) {
  World world;
  world.total_deadline = world.started_at + 500s;
  for (std::uint64_t i = 0; i < 3; ++i) {
    world.script->spool.push_back(candidate(i));
  }
  auto on_worker_0 = [](const core::RunEffect& e) {
    return is_mutant(e) && std::get<core::RunMutant>(e).request.worker == 0u;
  };
  world.script->delay = [on_worker_0](const core::RunEffect& e) {
    return on_worker_0(e) ? wait::Duration(100s) : is_mutant(e) ? wait::Duration(10s) : wait::Duration(0s);
  };
  world.script->ignores_cancel = on_worker_0;
  bool interrupted = false;
  world.run([&](World& w) {
    if (!interrupted &&
        std::count(w.script->kinds.begin(), w.script->kinds.end(), core::RunEventKind::MutantFinished) == 2) {
      interrupted = true;
      w.interrupt.cancel();
    }
  });
  ASSERT_TRUE(world.result.has_value());
  ASSERT_TRUE(world.result->has_value()) << world.error_text();
  EXPECT_EQ((*world.result)->exit_code, 130u);
  EXPECT_TRUE((*world.result)->end_state.abandoned_work);
  EXPECT_TRUE((*world.result)->finalization_messages.empty());
  ASSERT_FALSE((*world.result)->finalization_warnings.empty());
  EXPECT_NE((*world.result)->finalization_warnings.front().message.find("shutdown grace expired"), std::string::npos);
  const auto* finished = run_finished(*world.script);
  ASSERT_NE(finished, nullptr);
  EXPECT_EQ(finished->summary.exit_code, 130u);
  EXPECT_FALSE(world.end_state->drains_proven);
  ASSERT_TRUE(world.end_state->execution_cleanup.has_value());
  EXPECT_EQ(world.end_state->execution_cleanup->status, core::DiskCleanupStatus::deferred);
  EXPECT_TRUE(world.roots->calls.empty());
}

const core::RootCleanupOutcome* execution_cleanup_of(const core::report::RunFinished& finished) {
  const auto& cleanup = finished.summary.disk.cleanup;
  const auto found = std::find_if(cleanup.begin(), cleanup.end(),
                                  [](const core::RootCleanupOutcome& r) { return r.root_id == "execution"; });
  return found == cleanup.end() ? nullptr : &*found;
}

// Whatever keeps the execution root on disk, the final report's record of
// its cleanup says deferred or failed and names the root that remains.
TEST(RunLoopTest, TheCleanupRecordOfARootLeftOnDiskNamesIt) {
  using Status = core::DiskCleanupStatus;
  struct Case {
    std::string_view name;
    std::function<void(World&)> arrange;
    Status status;
    std::string first_detail;
  };
  const Case cases[] = {
      {"the copies could not be removed",
       [](World& w) {
         w.script->failure = [](const core::RunEffect& e) -> std::optional<core::RunError> {
           if (std::holds_alternative<core::Cleanup>(e)) {
             return core::RunError{core::RunError::Other{"workspace.io", "remove worker: Operation not permitted"}};
           }
           return std::nullopt;
         };
       },
       Status::failed, "remove worker: Operation not permitted"},
      {"the drains were not proven", [](World& w) { w.script->trees_proven = false; }, Status::deferred,
       "process/output drain, disk monitor join, or final disk measurement join was not proven"},
      {"the root's removal failed",
       [](World& w) {
         w.roots->faults = {
             {{core::DiskRoot::Execution, testing::CleanupStep::Release}, testing::CleanupStart::Refuse}};
       },
       Status::failed,
       "workspace.cleanup.failed: cleanup thread could not start: Resource temporarily unavailable (os error 11)"},
      {"the copies' release outlived a stopped run's budget",
       [](World& w) {
         w.blocking_apart = true;
         w.script->delay = [](const core::RunEffect& e) { return is_mutant(e) ? wait::Duration(10s) : 0s; };
         w.script->workspace_delay = [](const core::RunEffect& e) {
           return std::holds_alternative<core::Cleanup>(e) ? wait::Duration(30s) : 0s;
         };
       },
       Status::deferred, "process/output drain, disk monitor join, or final disk measurement join was not proven"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    World world;
    world.script->spool.push_back(candidate(0));
    world.script->spool.push_back(candidate(1));
    c.arrange(world);
    bool interrupted = false;
    world.run([&](World& w) {
      if (w.blocking_apart && !interrupted && !w.script->kinds.empty() &&
          w.script->kinds.back() == core::RunEventKind::MutantFinished) {
        interrupted = true;
        w.interrupt.cancel();
      }
    });
    ASSERT_TRUE(world.result.has_value());
    const auto* finished = run_finished(*world.script);
    ASSERT_NE(finished, nullptr);
    const core::RootCleanupOutcome* execution = execution_cleanup_of(*finished);
    ASSERT_NE(execution, nullptr);
    EXPECT_EQ(execution->status, c.status);
    EXPECT_EQ(execution->remaining_root, std::optional<std::string>(world.execution_root_path));
    ASSERT_FALSE(execution->details.empty());
    EXPECT_EQ(execution->details.front(), c.first_detail);
    expect_valid_report(*world.script);
  }
}

// The workspaces' cleanup of a failed run (the baseline's copy could not be
// reset) outlives the stop's grace, as one that walks a very deep tree
// does: the run still delivers its whole report, the copies and both roots
// are left for the janitor (the record names the execution root), and the
// failure with the grace after it is the run's one failure line.
TEST(RunLoopTest, ACleanupThatOutlivesTheGraceOfAFailedRunStillDeliversItsWholeReport) {
  World world;
  world.blocking_apart = true;
  world.script->spool.push_back(candidate(0));
  world.script->failure = [](const core::RunEffect& e) -> std::optional<core::RunError> {
    if (std::holds_alternative<core::ResetWorker>(e)) {
      return core::RunError{core::RunError::Other{"workspace.path.depth", "directory depth exceeds 4096"}};
    }
    return std::nullopt;
  };
  world.script->workspace_delay = [](const core::RunEffect& e) {
    return std::holds_alternative<core::Cleanup>(e) ? wait::Duration(20s) : wait::Duration(0s);
  };
  world.run();
  ASSERT_TRUE(world.result.has_value());
  ASSERT_TRUE(world.result->has_value()) << world.error_text();
  const RunLoopOutcome& outcome = **world.result;
  EXPECT_EQ(outcome.exit_code, 2u);
  EXPECT_TRUE(outcome.end_state.abandoned_work);
  ASSERT_TRUE(outcome.stop_failure.has_value());
  EXPECT_EQ(core::run_failures_text(*outcome.stop_failure),
            "effect failed (workspace.path.depth): directory depth exceeds 4096; failure: shutdown grace expired "
            "after 2s (process tasks: 0, blocking I/O tasks: 1)");
  ASSERT_FALSE(outcome.finalization_warnings.empty());
  EXPECT_NE(outcome.finalization_warnings.front().message.find("shutdown grace expired"), std::string::npos);
  const auto* finished = run_finished(*world.script);
  ASSERT_NE(finished, nullptr);
  EXPECT_EQ(finished->summary.exit_code, 2u);
  EXPECT_EQ(outcome.reported_exit_code, 2u);
  const core::RootCleanupOutcome* execution = execution_cleanup_of(*finished);
  ASSERT_NE(execution, nullptr);
  EXPECT_EQ(execution->status, core::DiskCleanupStatus::deferred);
  EXPECT_EQ(execution->remaining_root, std::optional<std::string>(world.execution_root_path));
  EXPECT_FALSE(world.end_state->drains_proven);
  EXPECT_NE(world.end_state->delivery_cleanup_state, core::RootCleanupState::Completed);
  EXPECT_TRUE(world.roots->calls.empty());
  // The report ended within the grace the loop gave it after the first.
  EXPECT_LE(world.ended_at, outcome.end_state.budget->deadline + 2s);
  expect_valid_report(*world.script);
}

// The copies cannot be removed (a test left a file in its copy that not
// even its owner may delete): that failure is the execution root's failed
// cleanup, and the run completes its end with no lifecycle refusal and no
// deferral it did not make. It fails once its whole report is out, naming
// the failure that stopped it (when another one did) and the removal; the
// root stays on disk with what is left of the copies, the delivery root goes.
TEST(RunLoopTest, CopiesThatCannotBeRemovedAreTheExecutionRootsFailedCleanup) {
  using core::DiskRoot;
  const std::string removal = "remove temporary workspace failed for worker-1: Operation not permitted (os error 1)";
  struct Case {
    std::string_view name;
    bool reset_fails;
    std::string failure_line;
  };
  const Case cases[] = {
      {"after a failed reset", true,
       "effect failed (workspace.restore): reset worker 1 failed: Operation not permitted (os error 1); "
       "workspace.cleanup.failed: " +
           removal},
      {"as the run's first failure", false, "workspace.cleanup.failed: " + removal},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    World world;
    world.script->spool.push_back(candidate(0));
    world.script->failure = [&](const core::RunEffect& e) -> std::optional<core::RunError> {
      if (std::holds_alternative<core::Cleanup>(e)) {
        return core::RunError{core::RunError::Other{"workspace.io", removal}};
      }
      if (c.reset_fails && std::holds_alternative<core::ResetWorker>(e)) {
        return core::RunError{
            core::RunError::Other{"workspace.restore", "reset worker 1 failed: Operation not permitted (os error 1)"}};
      }
      return std::nullopt;
    };
    world.run();
    ASSERT_TRUE(world.result.has_value());
    ASSERT_FALSE(world.result->has_value());
    EXPECT_EQ(world.error_text(), c.failure_line);
    const auto& end = *world.end_state;
    EXPECT_EQ(end.execution_cleanup_state, core::RootCleanupState::Requested);
    EXPECT_EQ(end.delivery_cleanup_state, core::RootCleanupState::Completed);
    EXPECT_EQ(end.lifecycle.failed, std::vector{DiskRoot::Execution});
    EXPECT_EQ(end.lifecycle.cleaned, std::vector{DiskRoot::Delivery});
    EXPECT_TRUE(end.lifecycle.deferred.empty());
    // The final cleanup must not try them again.
    EXPECT_EQ(end.copies_removal, core::RunEnd::CopiesRemoval::Failed);
    EXPECT_FALSE(world.roots->removed(DiskRoot::Execution));
    EXPECT_TRUE(world.roots->removed(DiskRoot::Delivery));
    const auto* finished = run_finished(*world.script);
    ASSERT_NE(finished, nullptr);
    EXPECT_EQ(finished->summary.exit_code, 2u);
    const core::RootCleanupOutcome* execution = execution_cleanup_of(*finished);
    ASSERT_NE(execution, nullptr);
    EXPECT_EQ(execution->status, core::DiskCleanupStatus::failed);
    EXPECT_EQ(execution->remaining_root, std::optional<std::string>(world.execution_root_path));
    expect_valid_report(*world.script);
  }
}

enum class Stop { None, Interrupt, Timeout, Disk, CtrlC };

void inject(World& world, Stop stop) {
  switch (stop) {
    case Stop::None: break;
    case Stop::Interrupt: world.interrupt.cancel(); break;
    case Stop::Timeout: world.clock->advance_to(world.total_deadline); break;
    case Stop::Disk:
      world.disk->published().publish(core::DiskStop{"filesystem.reserve.reached",
                                                     {},
                                                     std::nullopt,
                                                     core::DiskObservation{1, 1, {}},
                                                     core::DiskStopCode::filesystem_reserve_reached});
      break;
    case Stop::CtrlC: world.ctrl_c->send(std::nullopt); break;
  }
}

// A hook for `World::run`: at the first wake-up due `at` into the run or
// later, the clock moves to that moment and `stops` land, in order, once.
std::function<void(World&)> stops_at(wait::Duration at, std::vector<Stop> stops) {
  return [at, stops = std::move(stops), injected = false](World& w) mutable {
    if (!injected && w.clock->next_wakeup() && *w.clock->next_wakeup() >= w.started_at + at) {
      injected = true;
      w.clock->advance_to(w.started_at + at);
      for (Stop s : stops) {
        inject(w, s);
      }
    }
  };
}

// Stops that land at the same wake-up as each other or as a finished test.
TEST(RunLoopTest, StopsAtOneWakeUpAreTakenInTheirFixedOrder) {
  struct Case {
    std::string_view name;
    std::vector<Stop> stops;  // injected together, in this order
    StopCause cause;
    std::uint32_t exit_code;
    bool disk_stop_reported;
  };
  const Case cases[] = {
      {"interrupt", {Stop::Interrupt}, StopCause::Cancellation, 130, false},
      {"total timeout", {Stop::Timeout}, StopCause::TotalTimeout, 4, false},
      {"disk stop", {Stop::Disk}, StopCause::Failure, 2, true},
      {"Ctrl+C", {Stop::CtrlC}, StopCause::Cancellation, 130, false},
      {"disk before Ctrl+C", {Stop::CtrlC, Stop::Disk}, StopCause::Failure, 2, true},
      {"cancel before deadline", {Stop::Timeout, Stop::Interrupt}, StopCause::Cancellation, 130, false},
      {"disk before the deadline", {Stop::Timeout, Stop::Disk}, StopCause::Failure, 2, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World world;
    world.total_deadline = world.started_at + 100s;
    world.deadline_cap = std::make_shared<DeadlineCap>(world.total_deadline + 2s);
    for (std::uint64_t i = 0; i < 6; ++i) {
      world.script->spool.push_back(candidate(i));
    }
    // The first two mutants finish at 50 s, the moment of the stop.
    world.script->delay = [](const core::RunEffect& e) {
      return is_mutant(e) ? wait::Duration(50s) : wait::Duration(0s);
    };
    world.run(stops_at(50s, c.stops));
    ASSERT_TRUE(world.result.has_value());
    ASSERT_TRUE(world.result->has_value()) << world.error_text();
    const auto& outcome = **world.result;
    ASSERT_TRUE(outcome.end_state.budget.has_value());
    EXPECT_EQ(outcome.end_state.budget->cause, c.cause);
    EXPECT_EQ(outcome.exit_code, c.exit_code);
    expect_valid_report(*world.script);
    const auto* finished = run_finished(*world.script);
    ASSERT_NE(finished, nullptr);
    EXPECT_EQ(finished->summary.disk.stop.has_value(), c.disk_stop_reported);
    // The tests that ended with the stop keep their result.
    auto statuses = finished_statuses(*world.script);
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), core::MutationStatus::Killed), 2) << c.name;
    EXPECT_EQ(world.script->started, world.script->ended);
    EXPECT_LE(world.ended_at, outcome.end_state.budget->deadline);
    // The shared cap came down to the shutdown deadline.
    EXPECT_EQ(world.deadline_cap->get(), outcome.end_state.budget->deadline);
  }
}

TEST(RunLoopTest, AThrowingExecutorFailsItsEffectInsteadOfHangingTheRun) {
  for (bool process : {true, false}) {
    SCOPED_TRACE(process ? "a test process" : "a workspace operation");
    World world;
    world.script->spool.push_back(candidate(0));
    world.script->throws = [process](const core::RunEffect& e) {
      return process ? is_mutant(e) : std::holds_alternative<core::ApplyMutation>(e);
    };
    world.run();
    ASSERT_TRUE(world.result.has_value());
    ASSERT_TRUE(world.result->has_value()) << world.error_text();
    EXPECT_EQ((*world.result)->exit_code, 2u);
    ASSERT_TRUE((*world.result)->end_state.budget.has_value());
    EXPECT_EQ((*world.result)->end_state.budget->cause, StopCause::Failure);
    expect_valid_report(*world.script);
    EXPECT_NE(run_finished(*world.script), nullptr);
  }
}

// After a stop the loop waits for a dispatched effect until the shutdown
// deadline: one that completes exactly then is still stepped (the machine
// goes on to its next effect), a later one ends the run with the grace
// diagnostic. Either way the grace is then spent.
TEST(RunLoopTest, AnEffectDoneAtTheShutdownDeadlineIsTakenAndALaterOneIsLeftRunning) {
  for (bool in_time : {true, false}) {
    SCOPED_TRACE(in_time ? "at the deadline" : "after it");
    World world;
    world.total_deadline = world.started_at + 10s;
    world.script->delay = [in_time](const core::RunEffect& e) {
      // Analysis starts at 0 and ends at the total deadline + grace, or later.
      return std::holds_alternative<core::AnalyzeTarget>(e) ? wait::Duration(in_time ? 12s : 13s) : wait::Duration(0s);
    };
    world.run();
    ASSERT_TRUE(world.result.has_value());
    // The run stopped by its total timeout ends with its report and its own
    // exit code either way; an analysis past the grace is left running.
    ASSERT_TRUE(world.result->has_value()) << world.error_text();
    EXPECT_EQ((*world.result)->exit_code, 4u);
    if (!in_time) {
      EXPECT_TRUE((*world.result)->end_state.abandoned_work);
    }
    const auto* finished = run_finished(*world.script);
    ASSERT_NE(finished, nullptr);
    EXPECT_EQ(finished->summary.exit_code, 4u);
  }
}

// A stop that comes while the analysis runs cancels it: the analyzer's word
// that it was cancelled is the stop's doing, and the run ends as the stop
// says (a total timeout's exit code, no analyzer diagnostic), whichever
// stop it was.
TEST(RunLoopTest, AnAnalysisCancelledByAStopEndsTheRunAsTheStopSays) {
  struct Case {
    std::string_view name;
    Stop stop;
    StopCause cause;
    std::uint32_t exit_code;
  };
  const Case cases[] = {
      {"total timeout", Stop::Timeout, StopCause::TotalTimeout, 4},
      {"interrupt", Stop::Interrupt, StopCause::Cancellation, 130},
      {"Ctrl+C", Stop::CtrlC, StopCause::Cancellation, 130},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World world;
    world.total_deadline = world.started_at + 100s;
    world.script->spool.push_back(candidate(0));
    world.script->delay = [](const core::RunEffect& e) {
      return std::holds_alternative<core::AnalyzeTarget>(e) ? wait::Duration(300s) : wait::Duration(0s);
    };
    world.script->answer_to_cancel = [](const core::RunEffect& e) -> std::optional<core::RunError> {
      if (std::holds_alternative<core::AnalyzeTarget>(e)) {
        return analysis::analyzer_cancelled(core::run_effect_id(e)).failure;
      }
      return std::nullopt;
    };
    world.run(stops_at(50s, {c.stop}));
    ASSERT_TRUE(world.result.has_value());
    ASSERT_TRUE(world.result->has_value()) << world.error_text();
    const auto& outcome = **world.result;
    ASSERT_TRUE(outcome.end_state.budget.has_value());
    EXPECT_EQ(outcome.end_state.budget->cause, c.cause);
    EXPECT_EQ(outcome.exit_code, c.exit_code);
    expect_valid_report(*world.script);
    const auto* finished = run_finished(*world.script);
    ASSERT_NE(finished, nullptr);
    EXPECT_EQ(finished->summary.exit_code, c.exit_code);
    for (const core::OutputEvent& event : world.script->written) {
      if (const auto* diagnostic = std::get_if<core::report::Diagnostic>(&event)) {
        EXPECT_NE(diagnostic->code, analysis::k_code_cancelled) << diagnostic->message;
      }
    }
  }
}

// A final report that could not be written fails the run with a text that
// names its error in words: the code and the message, not a record's form.
TEST(RunLoopTest, AFailedFinalReportWriteNamesItsError) {
  World world;
  world.script->spool.push_back(candidate(0));
  world.script->failure = [](const core::RunEffect& e) -> std::optional<core::RunError> {
    const auto* emit = std::get_if<core::EmitReport>(&e);
    if (emit != nullptr && std::holds_alternative<core::report::RunFinished>(emit->event)) {
      return core::RunError{core::RunError::ReportIo{"write JSON report", "No space left on device (os error 28)"}};
    }
    return std::nullopt;
  };
  world.run();
  ASSERT_TRUE(world.result.has_value());
  ASSERT_FALSE(world.result->has_value());
  EXPECT_EQ(world.error_text(),
            "report.finalization.failed: report.io: write JSON report: No space left on device (os error 28)");
  EXPECT_TRUE(world.end_state->report_failed);
}

// The total deadline during the final delivery of a run that was not
// stopping starts the report's budget from the deadline, as a stop before
// it would have: a delivery that ends in it completes the run.
TEST(RunLoopTest, TheFinalDeliveryIsBoundedAndItsDeadlineWinsATie) {
  struct Case {
    std::string_view name;
    wait::Duration delay;
    bool delivered;
  };
  const Case cases[] = {
      {"in time", 1s, true},
      {"past the total deadline, in the report's budget", 605s, true},
      {"at the end of the grace past the report's budget", 612s, false},
      {"blocked", 900s, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World world;
    world.script->delay = [&c](const core::RunEffect& e) {
      const auto* emit = std::get_if<core::EmitReport>(&e);
      return emit != nullptr && std::holds_alternative<core::report::RunFinished>(emit->event) ? c.delay
                                                                                               : wait::Duration(0s);
    };
    world.run();
    ASSERT_TRUE(world.result.has_value());
    EXPECT_EQ(world.result->has_value(), c.delivered) << world.error_text();
    if (!c.delivered) {
      // The delivery itself is the one blocking task still in flight.
      EXPECT_EQ(world.error_text(),
                "total timeout: shutdown grace expired after 2s (process tasks: 0, blocking I/O tasks: 1)");
      // The report's writes give up at the budget's end; the loop waits a
      // grace past it for their answer.
      EXPECT_EQ(world.ended_at, world.total_deadline + 12s);
      // The failed loop hands its budget on: the finalization keeps to the
      // same cause.
      EXPECT_EQ(world.end_state->budget,
                std::optional(ShutdownBudget{world.total_deadline + 2s, StopCause::TotalTimeout}));
    }
  }
}

// Once run_finished is on its way the run's outcome is the report's: a
// press (the command's interrupt or Ctrl+C) during its delivery makes no
// stop and leaves the exit code alone; it starts the report's budget, so
// a delivery that goes on for seconds (a reader still reading) is whole,
// and one that does not end is given up at the budget's end.
TEST(RunLoopTest, APressOnceRunFinishedIsPendingKeepsTheReportsExitCode) {
  struct Case {
    std::string_view name;
    bool ctrl_c;
    wait::Duration delivery;
    bool delivered;
  };
  const Case cases[] = {
      {"interrupt, delivered", false, 1s, true},
      {"Ctrl+C, delivered", true, 1s, true},
      {"interrupt, at the instant of the delivery", false, 0s, true},
      {"interrupt, a delivery past a grace", false, 3500ms, true},
      {"Ctrl+C, a delivery past a grace", true, 3500ms, true},
      {"Ctrl+C, blocked output", true, 900s, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World world;
    world.script->delay = [&c](const core::RunEffect& e) {
      const auto* emit = std::get_if<core::EmitReport>(&e);
      return emit != nullptr && std::holds_alternative<core::report::RunFinished>(emit->event) ? c.delivery
                                                                                               : wait::Duration(0s);
    };
    std::optional<wait::Instant> pressed_at;
    const auto press = [&](World& w) {
      if (!pressed_at && w.roots->removed(core::DiskRoot::Execution)) {
        pressed_at = w.clock->now();
        if (c.ctrl_c) {
          w.ctrl_c->send(std::nullopt);
        } else {
          w.interrupt.cancel();
        }
      }
    };
    if (c.delivery == 0s) {
      // The press lands in the same turn as the delivery's answer.
      world.script->failure = [&world, &press](const core::RunEffect& e) -> std::optional<core::RunError> {
        const auto* emit = std::get_if<core::EmitReport>(&e);
        if (emit != nullptr && std::holds_alternative<core::report::RunFinished>(emit->event)) {
          press(world);
        }
        return std::nullopt;
      };
      world.run();
    } else {
      world.run(press);
    }
    ASSERT_TRUE(world.result.has_value());
    ASSERT_TRUE(pressed_at.has_value());
    if (!c.delivered) {
      EXPECT_FALSE(world.result->has_value());
      EXPECT_EQ(world.ended_at, *pressed_at + 12s);
      continue;
    }
    ASSERT_TRUE(world.result->has_value()) << world.error_text();
    const auto* finished = run_finished(*world.script);
    ASSERT_NE(finished, nullptr);
    EXPECT_EQ((*world.result)->exit_code, finished->summary.exit_code);
    EXPECT_EQ((*world.result)->reported_exit_code, finished->summary.exit_code);
    EXPECT_EQ(finished->summary.exit_code, 0u);
  }
}

// A stopped run whose drain spent most of its budget: the report it still
// writes, and the session's finish after it, each have a budget of their
// own; the run ends with its report and the report's exit code.
TEST(RunLoopTest, TheReportAndTheSessionFinishAfterAStopHaveBudgetsOfTheirOwn) {
  struct Case {
    std::string_view name;
    Stop stop;
    wait::Duration write;   // of each mutant event once the run is stopping
    wait::Duration finish;  // of the session's finish
    bool session_finished;
  };
  const Case cases[] = {
      {"Ctrl+C, session finish in its budget", Stop::CtrlC, 0s, 1s, true},
      {"Ctrl+C, session finish past its budget", Stop::CtrlC, 0s, 5s, false},
      {"interrupt, slow report after the drain", Stop::Interrupt, 500ms, 0s, true},
      {"disk stop, slow report after the drain", Stop::Disk, 500ms, 0s, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World world(core::testing::small_config(1));
    world.config.session = core::SessionConfig{"session.db"};
    for (std::uint64_t i = 0; i < 8; ++i) {
      world.script->spool.push_back(candidate(i));
    }
    // The first test runs on for 1.5 s after the stop: the drain spends
    // most of the budget.
    world.script->ignores_cancel = [](const core::RunEffect& e) { return is_mutant(e); };
    bool stopped = false;
    world.script->delay = [&](const core::RunEffect& e) -> wait::Duration {
      if (is_mutant(e)) {
        return 1500ms;
      }
      if (std::holds_alternative<core::FinishSession>(e)) {
        return c.finish;
      }
      const auto* emit = std::get_if<core::EmitReport>(&e);
      if (stopped && emit != nullptr &&
          (std::holds_alternative<core::report::MutantStarted>(emit->event) ||
           std::holds_alternative<core::report::MutantFinished>(emit->event))) {
        return c.write;
      }
      return 0s;
    };
    world.run([&](World& w) {
      if (!stopped &&
          std::count(w.script->kinds.begin(), w.script->kinds.end(), core::RunEventKind::MutantFinished) > 0) {
        stopped = true;
        inject(w, c.stop);
      }
    });
    ASSERT_TRUE(world.result.has_value());
    ASSERT_TRUE(world.result->has_value()) << world.error_text();
    const auto* finished = run_finished(*world.script);
    ASSERT_NE(finished, nullptr) << "no run_finished";
    EXPECT_EQ(finished_statuses(*world.script).size(), 8u);
    EXPECT_EQ((*world.result)->exit_code, finished->summary.exit_code);
    EXPECT_EQ((*world.result)->reported_exit_code, finished->summary.exit_code);
    const auto& warnings = (*world.result)->finalization_warnings;
    const bool left = std::any_of(warnings.begin(), warnings.end(),
                                  [](const core::RunFailure& f) { return f.code == "session.finish.incomplete"; });
    EXPECT_EQ(left, !c.session_finished);
    expect_valid_report(*world.script);
  }
}

// One write of the report, or one read of the candidates its not_run events
// list, held up past a grace after a stop (a read waiting on a disk that the
// stop's own cleanup keeps busy): the report still goes on to run_finished,
// and the run exits with the report's code.
TEST(RunLoopTest, AStoppedRunsReportOutlastsOneWriteOrReadHeldPastAGrace) {
  enum class Held { NotRunWrite, CandidateLoad, SummaryWrite };
  struct Case {
    std::string_view name;
    Stop stop;
    Held held;
    bool session;
  };
  const Case cases[] = {
      {"disk stop, a not_run event's write", Stop::Disk, Held::NotRunWrite, false},
      {"disk stop, a not_run event's write, with a session", Stop::Disk, Held::NotRunWrite, true},
      {"disk stop, a candidate's load for the not_run list", Stop::Disk, Held::CandidateLoad, false},
      {"disk stop, run_finished's write", Stop::Disk, Held::SummaryWrite, false},
      {"interrupt, a not_run event's write", Stop::Interrupt, Held::NotRunWrite, false},
      {"interrupt, run_finished's write", Stop::Interrupt, Held::SummaryWrite, false},
      {"Ctrl+C, run_finished's write", Stop::CtrlC, Held::SummaryWrite, false},
      {"total timeout, run_finished's write", Stop::Timeout, Held::SummaryWrite, false},
      {"total timeout, a not_run event's write", Stop::Timeout, Held::NotRunWrite, true},
      {"total timeout, a candidate's load for the not_run list", Stop::Timeout, Held::CandidateLoad, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    [&] {
      World world(core::testing::small_config(2));
      if (c.session) {
        world.config.session = core::SessionConfig{"session.db"};
      }
      for (std::uint64_t i = 0; i < 12; ++i) {
        world.script->spool.push_back(candidate(i));
      }
      bool stopped = false;
      bool held = false;
      // The first effect of its kind after the stop takes 3.5 s.
      auto hold = [&](const core::RunEffect& e) -> wait::Duration {
        if (!stopped || held) {
          return 0s;
        }
        const auto* emit = std::get_if<core::EmitReport>(&e);
        const auto* finished = emit != nullptr ? std::get_if<core::report::MutantFinished>(&emit->event) : nullptr;
        held =
            (c.held == Held::NotRunWrite && finished != nullptr && finished->status == core::MutationStatus::NotRun) ||
            (c.held == Held::CandidateLoad && std::holds_alternative<core::LoadCandidate>(e)) ||
            (c.held == Held::SummaryWrite && emit != nullptr &&
             std::holds_alternative<core::report::RunFinished>(emit->event));
        return held ? wait::Duration(3500ms) : wait::Duration(0s);
      };
      world.script->delay = [&](const core::RunEffect& e) { return is_mutant(e) ? wait::Duration(1s) : hold(e); };
      world.blocking_apart = true;  // a held candidate load keeps its blocking thread
      world.script->workspace_delay = hold;
      world.run([&](World& w) {
        if (!stopped &&
            std::count(w.script->kinds.begin(), w.script->kinds.end(), core::RunEventKind::MutantFinished) >= 2) {
          stopped = true;
          inject(w, c.stop);
        }
      });
      ASSERT_TRUE(world.result.has_value());
      ASSERT_TRUE(held) << "nothing was held";
      ASSERT_TRUE(world.result->has_value()) << world.error_text();
      const auto* finished = run_finished(*world.script);
      ASSERT_NE(finished, nullptr) << "no run_finished";
      EXPECT_EQ(finished_statuses(*world.script).size(), 12u);
      EXPECT_EQ((*world.result)->exit_code, finished->summary.exit_code);
      expect_valid_report(*world.script);
    }();
  }
}

// A stop that lands while the copies are being released comes in Cleaning,
// where the machine takes no stop and still waits for the release: the
// release's answer must reach it, not be dropped with the work the stop
// retired, or the run stalls without its run_finished.
TEST(RunLoopTest, AStopWhileTheCopiesAreReleasedStillEndsWithTheRelease) {
  for (const Stop stop : {Stop::Interrupt, Stop::Timeout, Stop::CtrlC, Stop::Disk}) {
    SCOPED_TRACE(static_cast<int>(stop));
    [&] {
      World world(core::testing::small_config(2));
      for (std::uint64_t i = 0; i < 4; ++i) {
        world.script->spool.push_back(candidate(i));
      }
      // The release takes a second, and the stop lands as it begins; the
      // total deadline passes while it runs.
      world.blocking_apart = true;
      bool stopped = false;
      world.script->workspace_delay = [&](const core::RunEffect& e) -> wait::Duration {
        if (!std::holds_alternative<core::Cleanup>(e) || stopped) {
          return 0s;
        }
        stopped = true;
        if (stop == Stop::Timeout) {
          return world.total_deadline - world.clock->now() + 1s;
        }
        inject(world, stop);
        return 1s;
      };
      world.run();
      ASSERT_TRUE(stopped) << "the copies were never released";
      ASSERT_TRUE(world.result.has_value());
      ASSERT_TRUE(world.result->has_value()) << world.error_text();
      const auto* finished = run_finished(*world.script);
      ASSERT_NE(finished, nullptr) << "no run_finished";
      EXPECT_EQ(finished_statuses(*world.script).size(), 4u);
      EXPECT_EQ((*world.result)->exit_code, finished->summary.exit_code);
      expect_valid_report(*world.script);
    }();
  }
}

TEST(RunLoopTest, AFailedDiskSampleFailsTheEffectItGuarded) {
  World world;
  world.script->spool.push_back(candidate(0));
  world.script->disk_stop_at_sample = 2;  // the baseline's sample passes, analysis is refused
  world.run();
  ASSERT_TRUE(world.result.has_value());
  ASSERT_TRUE(world.result->has_value()) << world.error_text();
  const auto* finished = run_finished(*world.script);
  ASSERT_NE(finished, nullptr);
  ASSERT_TRUE(finished->summary.disk.stop.has_value());
  EXPECT_EQ((*world.result)->end_state.budget->cause, StopCause::Failure);
  expect_valid_report(*world.script);
}

// A mutant's mutant_started or mutant_finished, or none.
const core::OutputEvent* mutant_event(const core::RunEffect& e) {
  const auto* emit = std::get_if<core::EmitReport>(&e);
  if (emit == nullptr || !(std::holds_alternative<core::report::MutantStarted>(emit->event) ||
                           std::holds_alternative<core::report::MutantFinished>(emit->event))) {
    return nullptr;
  }
  return &emit->event;
}

std::string mutant_of(const core::OutputEvent& event) {
  if (const auto* started = std::get_if<core::report::MutantStarted>(&event)) {
    return started->mutant_id;
  }
  return std::get<core::report::MutantFinished>(event).candidate.id;
}

// Each mutant's test starts while its mutant_started is still being
// written, and the next mutant's while the last one's mutant_finished is:
// the worker does not wait for its report, and the report keeps its order.
TEST(RunLoopTest, AWorkersTestStartsWhileItsReportEventsAreStillBeingWritten) {
  for (const std::uint64_t jobs : {1u, 3u}) {
    SCOPED_TRACE(jobs);
    World world(core::testing::small_config(jobs));
    for (std::uint64_t i = 0; i < 6; ++i) {
      world.script->spool.push_back(candidate(i));
    }
    // Mutant id -> when its test started, and when its mutant_started write
    // began and landed.
    auto tests = std::make_shared<std::map<std::string, wait::Instant>>();
    auto writes = std::make_shared<std::map<std::string, std::pair<wait::Instant, wait::Instant>>>();
    world.script->delay = [clock = world.clock, tests, writes](const core::RunEffect& e) -> wait::Duration {
      if (const auto* mutant = std::get_if<core::RunMutant>(&e)) {
        (*tests)[*mutant->request.mutant] = clock->now();
        return 3s;
      }
      if (const auto* event = mutant_event(e)) {
        if (std::holds_alternative<core::report::MutantStarted>(*event)) {
          (*writes)[mutant_of(*event)] = {clock->now(), clock->now() + 1s};
        }
        return 1s;
      }
      return 0s;
    };
    world.run();
    ASSERT_TRUE(world.result.has_value());
    ASSERT_TRUE(world.result->has_value()) << world.error_text();
    EXPECT_EQ((*world.result)->exit_code, 0u);
    ASSERT_EQ(tests->size(), 6u);
    for (const auto& [mutant, started] : *tests) {
      ASSERT_TRUE(writes->contains(mutant)) << mutant;
      EXPECT_LT(started, writes->at(mutant).second) << mutant << " waited for its mutant_started to be written";
    }
    EXPECT_EQ(finished_statuses(*world.script).size(), 6u);
    const auto* finished = run_finished(*world.script);
    ASSERT_NE(finished, nullptr);
    EXPECT_EQ(finished->summary.counts.killed, 6u);
    expect_valid_report(*world.script);
  }
}

// A worker's session write (a database transaction) holds that worker
// only: the other worker's tests go on meanwhile, and every result is
// stored and reported once.
TEST(RunLoopTest, OneWorkersSessionWriteDoesNotHoldTheOthers) {
  core::RunConfig config = core::testing::small_config(2);
  config.session = core::SessionConfig{"session.db"};
  World world(config);
  for (std::uint64_t i = 0; i < 6; ++i) {
    world.script->spool.push_back(candidate(i));
  }
  auto tests = std::make_shared<std::vector<wait::Instant>>();
  auto slow_write = std::make_shared<std::optional<std::pair<wait::Instant, wait::Instant>>>();
  auto persisted = std::make_shared<std::set<std::string>>();
  world.script->delay = [clock = world.clock, tests, slow_write, persisted](const core::RunEffect& e) {
    if (is_mutant(e)) {
      tests->push_back(clock->now());
      return wait::Duration(1s);
    }
    if (const auto* persist = std::get_if<core::PersistResult>(&e)) {
      persisted->insert(persist->result.mutant_id);
      if (persist->result.mutant_id == candidate(0).id) {
        *slow_write = std::pair{clock->now(), clock->now() + 5s};
        return wait::Duration(5s);
      }
    }
    return wait::Duration(0s);
  };
  world.run();
  ASSERT_TRUE(world.result.has_value());
  ASSERT_TRUE(world.result->has_value()) << world.error_text();
  ASSERT_TRUE(slow_write->has_value());
  const auto [from, to] = **slow_write;
  EXPECT_GE(std::count_if(tests->begin(), tests->end(), [&](wait::Instant at) { return at > from && at < to; }), 2)
      << "no test started while one worker's result was being stored";
  EXPECT_EQ(persisted->size(), 6u);
  EXPECT_EQ(finished_statuses(*world.script).size(), 6u);
  ASSERT_NE(run_finished(*world.script), nullptr);
  EXPECT_EQ(world.script->started, world.script->ended);
  expect_valid_report(*world.script);
}

// A stop while report events are still being written: each of them is in
// the report once, before the summary, and the mutants the stop caught
// follow as not run.
TEST(RunLoopTest, AStopWhileReportEventsAreBeingWrittenWritesEachOnceBeforeTheSummary) {
  for (const Stop stop : {Stop::Interrupt, Stop::Timeout, Stop::CtrlC}) {
    SCOPED_TRACE(static_cast<int>(stop));
    World world(core::testing::small_config(2));
    world.total_deadline = world.started_at + 600s;
    for (std::uint64_t i = 0; i < 8; ++i) {
      world.script->spool.push_back(candidate(i));
    }
    world.script->delay = [](const core::RunEffect& e) -> wait::Duration {
      return is_mutant(e)                 ? wait::Duration(3s)
             : mutant_event(e) != nullptr ? wait::Duration(100ms)
                                          : wait::Duration(0s);
    };
    bool stopped = false;
    world.run([&](World& w) {
      if (!stopped &&
          std::count(w.script->kinds.begin(), w.script->kinds.end(), core::RunEventKind::MutantFinished) >= 3) {
        stopped = true;
        inject(w, stop);
        if (stop == Stop::CtrlC) {
          w.ctrl_c.reset();
        }
      }
    });
    ASSERT_TRUE(stopped);
    ASSERT_TRUE(world.result.has_value());
    ASSERT_TRUE(world.result->has_value()) << world.error_text();
    EXPECT_EQ((*world.result)->exit_code, stop == Stop::Timeout ? 4u : 130u);
    const auto* finished = run_finished(*world.script);
    ASSERT_NE(finished, nullptr);
    const core::MutationSummary& counts = finished->summary.counts;
    EXPECT_EQ(counts.killed + counts.not_run, finished_statuses(*world.script).size());
    EXPECT_GE(counts.killed, 1u);
    EXPECT_GE(counts.not_run, 1u);
    EXPECT_EQ(world.script->started, world.script->ended);
    expect_valid_report(*world.script);
  }
}

// A failed write of a mutant's event is the run's report failure, as if
// the loop had waited for it: nothing handed in after it is written, the
// failure is the one diagnostic that follows, no summary is written, and
// every task is drained.
TEST(RunLoopTest, AFailedWriteOfAMutantsEventEndsTheReportWhereItFailed) {
  for (const bool started_event : {true, false}) {
    SCOPED_TRACE(started_event ? "mutant_started" : "mutant_finished");
    World world(core::testing::small_config(2));
    for (std::uint64_t i = 0; i < 6; ++i) {
      world.script->spool.push_back(candidate(i));
    }
    world.script->delay = [](const core::RunEffect& e) -> wait::Duration {
      return is_mutant(e) ? wait::Duration(3s) : mutant_event(e) != nullptr ? wait::Duration(1s) : wait::Duration(0s);
    };
    auto failed_at = std::make_shared<std::optional<std::uint64_t>>();
    world.script->failure = [started_event, failed_at](const core::RunEffect& e) -> std::optional<core::RunError> {
      const auto* event = mutant_event(e);
      const bool chosen = event != nullptr && mutant_of(*event) == candidate(2).id &&
                          std::holds_alternative<core::report::MutantStarted>(*event) == started_event;
      if (!chosen) {
        return std::nullopt;
      }
      *failed_at = core::output_event_header(*event).sequence;
      return core::RunError{core::RunError::ReportIo{"write JSON Lines event", "Broken pipe"}};
    };
    world.run();
    ASSERT_TRUE(world.result.has_value());
    ASSERT_TRUE(world.result->has_value()) << world.error_text();
    ASSERT_TRUE(failed_at->has_value());
    const RunLoopOutcome& outcome = **world.result;
    EXPECT_EQ(outcome.exit_code, 2u);
    EXPECT_EQ(outcome.report_failure, (core::RunFailure{"report.io", "write JSON Lines event: Broken pipe"}));
    EXPECT_EQ(outcome.reported_exit_code, std::nullopt);
    EXPECT_TRUE(world.end_state->report_failed);
    EXPECT_EQ(run_finished(*world.script), nullptr);
    std::vector<const core::OutputEvent*> after;
    for (const auto& event : world.script->written) {
      if (core::output_event_header(event).sequence > **failed_at) {
        after.push_back(&event);
      }
    }
    ASSERT_EQ(after.size(), 1u);
    const auto* diagnostic = std::get_if<core::report::Diagnostic>(after.front());
    ASSERT_NE(diagnostic, nullptr);
    EXPECT_EQ(diagnostic->level, "error");
    EXPECT_EQ(diagnostic->code, "report.io");
    EXPECT_EQ(world.script->started, world.script->ended);
    expect_valid_report(*world.script);
  }
}

TEST(RunLoopTest, TheCompletionChannelHoldsJobsPlusOne) {
  EXPECT_EQ(completion_capacity(1), 2u);
  EXPECT_EQ(completion_capacity(std::numeric_limits<std::uint32_t>::max()),
            std::size_t{std::numeric_limits<std::uint32_t>::max()} + 1);
}

// Random completion order (random delays), failures (of report writes
// too), throwing executors, slow executors that outlast the grace, stops at
// random moments, with and without a session. Every run ends within its
// budget, every task is drained, and the report is one valid sequence with
// no event twice.
TEST(RunLoopRandomized, EveryRunEndsInItsBudgetDrainedWithOneValidReport) {
  for (std::uint32_t seed = 1; seed <= 300; ++seed) {
    SCOPED_TRACE(::testing::Message() << "seed " << seed);
    std::mt19937 rng(seed);
    auto below = [&rng](std::uint64_t n) { return std::uniform_int_distribution<std::uint64_t>(0, n - 1)(rng); };
    auto chance = [&rng](double p) { return std::bernoulli_distribution(p)(rng); };
    World world(core::testing::small_config(1 + below(4)));
    world.config.limits.max_mutants = 1 + below(10);
    // A third of the runs store their results in a session, from a draw of
    // their own so that the rest of each seed's run stays as it was.
    if (std::mt19937 session_rng(seed * 104729u); std::bernoulli_distribution(1.0 / 3)(session_rng)) {
      world.config.session = core::SessionConfig{"session.db"};
    }
    world.total_deadline = world.started_at + std::chrono::seconds(20 + below(400));
    const auto count = below(12);
    for (std::uint64_t i = 0; i < count; ++i) {
      world.script->spool.push_back(candidate(i));
    }
    const bool slow_process_ignores_cancel = chance(0.05);
    // One write of a tenth of the runs is held past a grace (a busy disk),
    // within the report's own budget.
    auto held_write = std::make_shared<std::optional<std::uint64_t>>();
    if (std::mt19937 held_rng(seed * 15485863u); std::bernoulli_distribution(0.1)(held_rng)) {
      *held_write = std::uniform_int_distribution<std::uint64_t>(1, 12)(held_rng);
    }
    auto seed_rng = std::make_shared<std::mt19937>(seed * 7919u);
    world.script->delay = [seed_rng, slow_process_ignores_cancel, held_write](const core::RunEffect& e) {
      auto r = std::uniform_int_distribution<int>(0, 30)((*seed_rng));
      if (slow_process_ignores_cancel && std::holds_alternative<core::FinishSession>(e)) {
        return wait::Duration(std::chrono::hours(1));
      }
      if (std::holds_alternative<core::EmitReport>(e)) {
        if (*held_write && --**held_write == 0) {
          held_write->reset();
          return wait::Duration(3500ms);
        }
        // Each other write takes at most a quarter of a second: a reader
        // that keeps up with the report is never cut off.
        return wait::Duration(std::chrono::milliseconds(250 * (r % 2)));
      }
      return wait::Duration(std::chrono::seconds(r < 20 ? r : 0));
    };
    auto failures = std::make_shared<int>(0);
    world.script->failure = [seed_rng, failures](const core::RunEffect& e) -> std::optional<core::RunError> {
      if (*failures >= 2 || std::uniform_int_distribution<int>(0, 99)(*seed_rng) != 0) {
        return std::nullopt;
      }
      ++*failures;
      if (std::holds_alternative<core::EmitReport>(e)) {
        return core::RunError{core::RunError::ReportIo{"write JSON Lines event", "Broken pipe"}};
      }
      return core::RunError{core::RunError::Other{"test.failure", "injected"}};
    };
    world.script->throws = [seed_rng](const core::RunEffect& e) {
      return !std::holds_alternative<core::EmitReport>(e) && std::uniform_int_distribution<int>(0, 299)(*seed_rng) == 0;
    };
    world.script->termination = [seed_rng](const core::RunEffect&) {
      return std::uniform_int_distribution<int>(0, 1)(*seed_rng) == 0 ? core::ProcessTermination::exit(0)
                                                                      : core::ProcessTermination::exit(1);
    };
    if (chance(0.1)) {
      world.script->disk_stop_at_sample = 1 + below(10);
    }
    const Stop stop = static_cast<Stop>(below(5));
    const wait::Instant stop_at = world.started_at + std::chrono::seconds(below(60));
    world.run([&](World& w) {
      if (stop != Stop::None && stop != Stop::Timeout && w.clock->next_wakeup() && *w.clock->next_wakeup() >= stop_at &&
          w.clock->now() <= stop_at) {
        w.clock->advance_to(stop_at);
        if (stop == Stop::CtrlC) {
          if (w.ctrl_c) {
            w.ctrl_c->send(std::nullopt);
            w.ctrl_c.reset();
          }
        } else {
          inject(w, stop);
        }
      }
    });
    if (::testing::Test::HasFailure()) {
      return;
    }
    ASSERT_TRUE(world.result.has_value());
    EXPECT_EQ(world.script->started, world.script->ended) << "a task was left running";
    // Every run ends with its report: run_finished last, and the exit code
    // the report holds, unless a write of the report failed (it then ends
    // where it failed and its one line says so).
    const bool report_write_failed = world.end_state->report_failed;
    const auto* finished = run_finished(*world.script);
    // A failed release of the workspaces leaves the execution root to the
    // outer finalization: the loop cannot complete the run's end itself.
    const bool root_left = world.error_text() == "disk lifecycle rejected run completion" &&
                           world.end_state->execution_cleanup_state == core::RootCleanupState::NotAttempted &&
                           world.end_state->lifecycle.report == core::Settlement::Proven;
    // Copies that could not be removed are the execution root's failed
    // cleanup: the run fails of it once its whole report is out.
    const bool copies_left = world.end_state->copies_removal == core::RunEnd::CopiesRemoval::Failed;
    if (!report_write_failed && !root_left && !copies_left) {
      ASSERT_TRUE(world.result->has_value()) << world.error_text();
      ASSERT_NE(finished, nullptr) << "no run_finished";
      EXPECT_EQ((*world.result)->exit_code, finished->summary.exit_code);
      EXPECT_EQ((*world.result)->reported_exit_code, finished->summary.exit_code);
    } else if (report_write_failed) {
      EXPECT_EQ(finished, nullptr);
    } else if (copies_left) {
      ASSERT_NE(finished, nullptr) << "no run_finished";
      EXPECT_EQ(finished->summary.exit_code, 2u);
      EXPECT_NE(world.error_text().find("workspace.cleanup.failed: "), std::string::npos) << world.error_text();
      EXPECT_EQ(world.end_state->lifecycle.failed, std::vector{core::DiskRoot::Execution});
    }
    // Bounded: by the stop's budget, and by a grace per report event
    // written after it at most.
    const wait::Instant latest = world.total_deadline + 2s;
    const wait::Instant budget_end = world.result->has_value() && (*world.result)->end_state.budget
                                         ? std::max((*world.result)->end_state.budget->deadline, latest)
                                         : latest;
    EXPECT_LE(world.ended_at, budget_end + 2s * (world.script->written.size() + 2) + 3500ms);
    expect_valid_report(*world.script);
  }
}

// The resolved targets are news of their own, even when neither the stage
// nor the completed count changed with them.
TEST(ExecutionProgress, TheResolvedTargetsAreAnnouncedOnTheirOwn) {
  auto [lines, receiver] = log::make_line_queue();
  const log::ScopedDispatcher scope(std::make_shared<log::Dispatcher>(
      log::DispatcherConfig{log::log_filter_from_env("info"), log::Layout::Json, false}, std::move(lines),
      std::make_shared<log::LiveProgressSlot>(), &std::chrono::steady_clock::now));
  World world;
  world.script->spool.push_back(candidate(0));
  world.run();
  ASSERT_TRUE(world.result.has_value());
  ASSERT_TRUE(world.result->has_value()) << world.error_text();
  std::vector<std::string> stages;
  while (std::optional<std::string> line = receiver.try_receive()) {
    if (line->find("execution progress") == std::string::npos) {
      continue;
    }
    for (std::string_view stage : {"checking workspace", "preparing workers", "testing mutants"}) {
      if (line->find(stage) != std::string::npos) {
        stages.emplace_back(stage);
      }
    }
  }
  // The start, then the resolved targets, in the same stage.
  ASSERT_GE(stages.size(), 3u);
  EXPECT_EQ(stages[0], "checking workspace");
  EXPECT_EQ(stages[1], "checking workspace");
  EXPECT_EQ(stages[2], "preparing workers");
}

// The run's span receives the machine's run ID after the first step: the
// loop's events from then on carry it, the first progress event (made
// before the ID is recorded) the empty field it was opened with.
TEST(ExecutionProgress, TheRunSpanCarriesTheRunIdOnceTheMachineHoldsIt) {
  auto [lines, receiver] = log::make_line_queue();
  const log::ScopedDispatcher scope(std::make_shared<log::Dispatcher>(
      log::DispatcherConfig{log::log_filter_from_env("debug"), log::Layout::Json, false}, std::move(lines),
      std::make_shared<log::LiveProgressSlot>(), &std::chrono::steady_clock::now));
  World world;
  world.span = log::debug_span("zorbek_cli::shell", "mutation_run", log::Span(), {{"run_id", ""}});
  world.script->spool.push_back(candidate(0));
  world.run();
  ASSERT_TRUE(world.result.has_value());
  ASSERT_TRUE(world.result->has_value()) << world.error_text();
  const std::string empty = R"("span":{"name":"mutation_run","run_id":""})";
  const std::string recorded = R"("span":{"name":"mutation_run","run_id":"run-1"})";
  std::vector<std::string> progress;
  std::optional<std::string> peaks;
  while (std::optional<std::string> line = receiver.try_receive()) {
    if (line->find("execution progress") != std::string::npos) {
      progress.push_back(*line);
    } else if (line->find("run loop task peaks") != std::string::npos) {
      peaks = *line;
    }
  }
  ASSERT_GE(progress.size(), 2u);
  EXPECT_NE(progress.front().find(empty), std::string::npos) << progress.front();
  for (std::size_t i = 1; i < progress.size(); ++i) {
    EXPECT_NE(progress[i].find(recorded), std::string::npos) << progress[i];
  }
  ASSERT_TRUE(peaks.has_value());
  EXPECT_NE(peaks->find(recorded), std::string::npos) << *peaks;
  // The span the run was given is not changed under the events it made.
  ASSERT_NE(world.span.node(), nullptr);
  EXPECT_EQ(std::get<std::string>(world.span.node()->fields.at(0).value), "");
}

TEST(ExecutionProgress, EveryPhaseHasItsStageText) {
  using P = core::RunPhase;
  const std::pair<P, std::string_view> cases[] = {
      {P::Validate, "resolving targets"}, {P::Preflight, "checking workspace"},
      {P::Copy, "preparing workers"},     {P::MaterializationVerification, "preparing workers"},
      {P::Baseline, "running baseline"},  {P::BudgetCheck, "checking execution budget"},
      {P::Analyze, "analyzing sources"},  {P::Mutants, "testing mutants"},
      {P::Finalize, "writing results"},   {P::Cleaning, "cleaning up"},
      {P::Finished, "cleaning up"},
  };
  for (const auto& [phase, stage] : cases) {
    EXPECT_EQ(execution_progress_stage(phase), stage) << core::run_phase_name(phase);
  }
}

// A test process's task does what comes before its first wait (its
// environment, the spawn on the strand it enters) in a turn of its own:
// the loop's turn goes on first, so no other worker's completion waits for
// that spawn.
TEST(RunLoopTest, ATaskTheLoopStartsRunsOnlyOnceTheLoopsTurnIsOver) {
  namespace asio = boost::asio;
  asio::io_context io;
  std::vector<std::string> order;
  const auto task = [&]() -> asio::awaitable<void> {
    order.push_back("task begins");
    co_return;
  };
  asio::post(io, [&] {
    loop_detail::start_beside_loop(io.get_executor(), task());
    order.push_back("the loop's turn goes on");
  });
  io.run();
  EXPECT_EQ(order, (std::vector<std::string>{"the loop's turn goes on", "task begins"}));
}

// Resets a worker's copy, or throws as a broken executor does.
class ResettingWorkspaces final : public WorkspaceExecutor {
 public:
  explicit ResettingWorkspaces(bool throws) : throws_(throws) {}
  core::RunEvent run(const core::RunEffect& effect, bool) override {
    if (throws_) {
      throw std::runtime_error("copy vanished");
    }
    return core::WorkerReset{core::run_effect_id(effect), std::get<core::ResetWorker>(effect).worker};
  }

 private:
  bool throws_;
};

// A workspace job's completion is sent from the thread it ran on, with no
// turn of the loop's executor between, unless the channel has no room; a
// job its pool drops unrun, and one whose executor throws, still answer.
TEST(RunLoopTest, AWorkspaceJobSendsItsOneCompletionFromItsOwnThread) {
  namespace asio = boost::asio;
  struct Case {
    std::string_view name;
    bool channel_full;
    bool pool_drops;
    bool throws;
    bool heard_before_the_loop_runs;
    std::string_view failure;  // empty: the copy's reset
  };
  const Case cases[] = {
      {"room in the channel", false, false, false, true, ""},
      {"no room: a task waits for it", true, false, false, false, ""},
      {"dropped unrun", false, true, false, true, "blocking I/O task was dropped before it ran"},
      {"the executor throws", false, false, true, true, "copy vanished"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context loop;
    auto [tx, rx] = wait::make_channel<loop_detail::Completion>(loop.get_executor(), 1);
    if (c.channel_full) {
      ASSERT_TRUE(tx.try_send(loop_detail::Completion{loop_detail::Source::Process, core::Start{}}));
    }
    const core::ResetWorker reset{core::EffectId{7}, 2};
    {
      asio::io_context blocking;
      loop_detail::start_workspace_job(loop.get_executor(), blocking.get_executor(),
                                       std::make_shared<zorbek::testing::VirtualClock>(), tx,
                                       std::make_shared<ResettingWorkspaces>(c.throws), reset, true);
      if (!c.pool_drops) {
        blocking.run();
      }
    }
    if (c.channel_full) {
      ASSERT_NE(rx.take(), std::nullopt);  // the filler makes room
    }
    EXPECT_EQ(rx.peek() != nullptr, c.heard_before_the_loop_runs);
    loop.run();
    std::optional<loop_detail::Completion> heard = rx.take();
    ASSERT_TRUE(heard.has_value());
    EXPECT_EQ(heard->source, loop_detail::Source::Blocking);
    EXPECT_EQ(heard->job_started.has_value(), !c.pool_drops);
    if (c.failure.empty()) {
      EXPECT_EQ(heard->event, core::RunEvent(core::WorkerReset{reset.id, 2}));
    } else {
      const auto* failed = std::get_if<core::EffectFailed>(&heard->event);
      ASSERT_NE(failed, nullptr);
      EXPECT_EQ(failed->id, reset.id);
      EXPECT_EQ(core::run_error_code(failed->failure), "shell.blocking_io");
      EXPECT_EQ(core::run_error_message(failed->failure), c.failure);
    }
    EXPECT_EQ(rx.peek(), nullptr);  // one completion, never two
  }
}

}  // namespace
}  // namespace zorbek::cli::run
