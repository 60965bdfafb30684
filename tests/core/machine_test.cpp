// Step scripts of the run machine along the main roads of a run.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "core/machine.hpp"
#include "core/run_config_rules.hpp"
#include "machine_fixture.hpp"

namespace zorbek::core {
namespace {

using testing::candidate;
using testing::hard_control;
using testing::id_of;
using testing::outcome;
using testing::run_fifo;
using testing::Script;
using testing::shapes;
using testing::small_config;
using testing::World;

// The pointers refer to entries of the script's own report list, so collect them after the last
// step of the run. A further step may add reports and move the entries they point at.
std::vector<const report::MutantFinished*> finished_events(const Script& s) {
  std::vector<const report::MutantFinished*> out;
  for (const auto& r : s.reports()) {
    if (const auto* f = std::get_if<report::MutantFinished>(&r)) {
      out.push_back(f);
    }
  }
  return out;
}

// The IDs are copied in report order, so this result stays valid even if the script goes on.
// Comparing the whole list checks the order, the number of starts and the absence of repeats at
// once.
std::vector<std::string> started_ids(const Script& s) {
  std::vector<std::string> out;
  for (const auto& r : s.reports()) {
    if (const auto* f = std::get_if<report::MutantStarted>(&r)) {
      out.push_back(f->mutant_id);
    }
  }
  return out;
}

// Reading the last report also checks that the run ends with this event: `std::get` throws if any
// other kind stands there. The list must not be empty, since `back()` on an empty one is
// undefined.
const report::RunFinished& run_finished(const Script& s) { return std::get<report::RunFinished>(s.reports().back()); }

// One worker and two candidates give a fixed order, so the complete list of effects can be
// compared.
TEST(MachineRoads, RunToFinishedInOrder) {
  Script s(new_run_machine(small_config(), "run-1", hard_control()));
  World world;
  world.spool = {candidate(0), candidate(1)};
  // Exit code 1 means the tests noticed the mutation, so candidate 0 is killed. Candidate 1 exits
  // with 0 and survives, which gives the score of 1 / 2 = 0.5 and, through the survivor, the run's
  // exit code 1.
  world.mutant = [](const ProcessRequest& r) { return ProcessTermination::exit(*r.mutant == candidate(0).id ? 1 : 0); };
  auto first = s.step(Start{});
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0], RunEffect(ResolveTargets{EffectId{1}, small_config().selection}));
  const auto issued = run_fifo(s, world, first);
  // Each effect is issued only after the one before it has been answered. The worker is reset
  // after the baseline and after each mutant, so no run sees what an earlier one left behind. The
  // third LoadCandidate finds the spool at its end, and that answer leads to the last check of the
  // originals and the cleanup.
  const std::vector<std::string> expected = {"ResolveTargets",
                                             "Preflight",
                                             "EmitReport:run_started",
                                             "CreateWorker:0",
                                             "VerifyOriginals:1",
                                             "RunBaseline",
                                             "EmitReport:baseline_finished",
                                             "ResetWorker:0",
                                             "AnalyzeTarget",
                                             "LoadCandidate:0",
                                             "ApplyMutation:0",
                                             "EmitReport:mutant_started",
                                             "RunMutant:0",
                                             "EmitReport:mutant_finished",
                                             "ResetWorker:0",
                                             "LoadCandidate:0",
                                             "ApplyMutation:0",
                                             "EmitReport:mutant_started",
                                             "RunMutant:0",
                                             "EmitReport:mutant_finished",
                                             "ResetWorker:0",
                                             "LoadCandidate:0",
                                             "VerifyOriginals:3",
                                             "Cleanup",
                                             "EmitReport:run_finished"};
  EXPECT_EQ(issued, expected);
  EXPECT_EQ(s.machine().phase, RunPhase::Finished);
  const auto& summary = run_finished(s).summary;
  EXPECT_EQ(summary.counts.killed, 1u);
  EXPECT_EQ(summary.counts.survived, 1u);
  EXPECT_EQ(summary.counts.score, 0.5);
  EXPECT_EQ(summary.exit_code, 1u);
  EXPECT_TRUE(summary.complete);
  EXPECT_EQ(summary.disk.cleanup.size(), 1u);
  EXPECT_EQ(summary.disk.cleanup[0].status, DiskCleanupStatus::clean);
  EXPECT_EQ(summary.disk.configured_max_owned_bytes, small_config().limits.max_workspace_size);
  EXPECT_EQ(run_exit_code(s.machine()), 1u);
  // Report numbering starts at 1 and every event carries the run ID.
  for (std::size_t i = 0; i < s.reports().size(); ++i) {
    EXPECT_EQ(output_event_header(s.reports()[i]).sequence, i + 1);
    EXPECT_EQ(output_event_header(s.reports()[i]).run_id, "run-1");
  }
}

TEST(MachineRoads, PreparationEffectsCarryTheirPayloads) {
  // Here the events are written by hand instead of coming from a World. Effect IDs count up from 1
  // in the order of issue, so every literal ID below depends on the exact number of effects before
  // it. An extra effect early on shifts them all.
  RunConfig config = small_config(2);
  Script s(new_run_machine(config, "run-1", hard_control()));
  s.step(Start{});
  s.step(TargetsResolved{EffectId{1}, {}});
  // The 100 given here comes back in both CreateWorker effects below. No worker is created yet:
  // the machine first waits until the run_started report has been written.
  auto started = s.step(PreflightCompleted{EffectId{2}, 50, 100, 2, std::nullopt});
  ASSERT_EQ(started.size(), 1u);
  const auto& run_started = std::get<report::RunStarted>(std::get<EmitReport>(started[0]).event);
  EXPECT_EQ(run_started.header.sequence, 1u);
  EXPECT_EQ(run_started.normalized_config, config);
  EXPECT_FALSE(run_started.resume.has_value());
  EXPECT_EQ(run_started.versions, report::ReportVersions{});
  auto workers = s.step(OutputEmitted{EffectId{3}});
  // The grant carries the ID of the preflight effect, 2, and both workers are created under that
  // one grant.
  const WorkspaceGrant grant{EffectId{2}, ReservationId{0}};
  EXPECT_EQ(workers, (std::vector<RunEffect>{CreateWorker{EffectId{4}, grant, 100, 0},
                                             CreateWorker{EffectId{5}, grant, 100, 1}}));
  // The first finished worker brings no new effect, because the phase ends only when both exist.
  // The second completion moves on to the check of the originals, so the check happens once and
  // not per worker.
  EXPECT_TRUE(s.step(WorkerCreated{EffectId{4}, 0}).empty());
  EXPECT_EQ(s.machine().phase, RunPhase::Copy);
  EXPECT_EQ(s.step(WorkerCreated{EffectId{5}, 1}), (std::vector<RunEffect>{VerifyOriginals{EffectId{6}, 1}}));
  auto baseline = s.step(OriginalsVerified{EffectId{6}, 1});
  // The missing mutant ID marks the run on unchanged code. It uses worker 0 alone although two
  // workers exist.
  const ProcessRequest expected{
      config.test_argv,         "/project", "run-1", std::nullopt, 0u, Duration::seconds(60), config.limits.max_output,
      config.limits.max_memory, 64};
  EXPECT_EQ(baseline, (std::vector<RunEffect>{RunBaseline{EffectId{7}, expected}}));
}

TEST(MachineRoads, FailingBaselineEndsWithExitThree) {
  Script s(new_run_machine(small_config(), "run-1", hard_control()));
  World world;
  // The candidate is there to show that a failed baseline stops the run before the spool is read:
  // the expected tail has neither an AnalyzeTarget nor a LoadCandidate.
  world.spool = {candidate(0)};
  world.baseline = ProcessTermination::exit(1);
  const auto issued = run_fifo(s, world, s.step(Start{}));
  // The tail starts at the baseline, so it shows that cleanup and the final report still follow a
  // failure. The iterator arithmetic needs at least five issued effects.
  const std::vector<std::string> tail(issued.end() - 5, issued.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"RunBaseline", "EmitReport:baseline_finished", "VerifyOriginals:3",
                                            "Cleanup", "EmitReport:run_finished"}));
  EXPECT_TRUE(s.machine().baseline_failed);
  EXPECT_EQ(run_finished(s).summary.exit_code, 3u);
  EXPECT_FALSE(run_finished(s).summary.complete);
  EXPECT_EQ(run_exit_code(s.machine()), 3u);
}

TEST(MachineRoads, MutantLimitReportsTheRestAsNotRun) {
  RunConfig config = small_config();
  // With a limit of 2 and four candidates, the first two run and the other two are still read, but
  // only to be reported.
  config.limits.max_mutants = 2;
  Script s(new_run_machine(config, "run-1", hard_control()));
  World world;
  world.spool = {candidate(0), candidate(1), candidate(2), candidate(3)};
  run_fifo(s, world, s.step(Start{}));
  const auto finished = finished_events(s);
  ASSERT_EQ(finished.size(), 4u);
  EXPECT_EQ(finished[0]->status, MutationStatus::Killed);
  EXPECT_EQ(finished[1]->status, MutationStatus::Killed);
  for (std::size_t i = 2; i < 4; ++i) {
    EXPECT_EQ(finished[i]->status, MutationStatus::NotRun);
    // No process was started for these mutants, so there is no termination or output to report,
    // and the elapsed time is zero.
    EXPECT_FALSE(finished[i]->termination.has_value());
    EXPECT_FALSE(finished[i]->output.has_value());
    EXPECT_EQ(finished[i]->elapsed_ms, 0u);
  }
  // Mutants that are not run get a started event too, so starts and finishes pair up for all four.
  // The counter of loaded mutants stays at the limit of 2, however, and does not include them.
  EXPECT_EQ(started_ids(s).size(), 4u);
  EXPECT_EQ(s.machine().loaded_mutants, 2u);
  EXPECT_TRUE(s.machine().incomplete);
  EXPECT_EQ(run_finished(s).summary.counts.not_run, 2u);
  // Both mutants that ran were killed, so nothing survived. The exit code is 4 because the run is
  // incomplete.
  EXPECT_EQ(run_finished(s).summary.exit_code, 4u);
}

TEST(MachineRoads, AutomaticTimeoutFollowsTheBaseline) {
  struct Case {
    Duration baseline;
    Duration timeout;
  };
  // The small configuration leaves the mutant timeout to be derived from the measured baseline:
  // 1.2 seconds give 5 seconds, and 3.5 seconds give 8. Both results are whole seconds although
  // the baselines are not.
  for (const Case c : {Case{{1, 200'000'000}, {5, 0}}, Case{{3, 500'000'000}, {8, 0}}}) {
    Script s(new_run_machine(small_config(), "run-1", hard_control()));
    World world;
    world.spool = {candidate(0)};
    world.baseline_elapsed = c.baseline;
    // It stays empty if no mutant is ever run, so the comparison at the end also fails when the
    // callback was not reached.
    std::optional<Duration> seen;
    world.mutant = [&](const ProcessRequest& r) {
      seen = r.timeout;
      EXPECT_EQ(r.mutant, candidate(0).id);
      EXPECT_EQ(r.worker, 0u);
      return ProcessTermination::exit(1);
    };
    run_fifo(s, world, s.step(Start{}));
    EXPECT_EQ(seen, c.timeout);
  }
}

TEST(MachineRoads, OutputCloseTimeoutIsAnError) {
  Script s(new_run_machine(small_config(), "run-1", hard_control()));
  World world;
  world.spool = {candidate(0)};
  // The loop is written out here because the answer to RunMutant must differ from the world's in a
  // field that `world.mutant` cannot set: that callback returns only the termination.
  std::vector<RunEffect> queue = s.step(Start{});
  // Answer until the mutant runs, then report a close timeout for it.
  while (!queue.empty()) {
    RunEffect next = queue.front();
    queue.erase(queue.begin());
    RunEvent event = world.answer(next);
    if (auto* run = std::get_if<RunMutant>(&next)) {
      // The ID and worker are taken from the effect so that the machine accepts the outcome as its
      // answer. Exit code 0 alone would mean a survivor. The close timeout has to outrank it,
      // since the output may not be whole.
      ProcessOutcome o = outcome(run->id, run->request.worker, ProcessTermination::exit(0));
      o.output_close_timed_out = true;
      event = MutantFinished{o};
    }
    for (auto& e : s.step(std::move(event))) {
      queue.push_back(std::move(e));
    }
  }
  const auto finished = finished_events(s);
  ASSERT_EQ(finished.size(), 1u);
  EXPECT_EQ(finished[0]->status, MutationStatus::Error);
  EXPECT_EQ(finished[0]->output_state, ProcessOutputState::close_timed_out);
  ASSERT_EQ(finished[0]->diagnostics.size(), 1u);
  EXPECT_EQ(finished[0]->diagnostics[0].code, "process.output.close.timeout");
  EXPECT_EQ(finished[0]->diagnostics[0].level, "error");
  EXPECT_EQ(finished[0]->diagnostics[0].mutant_id, candidate(0).id);
  EXPECT_EQ(run_finished(s).summary.exit_code, 2u);
}

// Answers effects in order but holds back every RunMutant until `held` of
// them wait, then stops the run.
TEST(MachineRoads, StopWithSeveralWorkersRunning) {
  Script s(new_run_machine(small_config(3), "run-1", hard_control()));
  World world;
  // The world's job count has to agree with the worker count in the configuration, otherwise fewer
  // than three mutants could be held at once.
  world.jobs = 3;
  for (std::uint64_t i = 0; i < 5; ++i) {
    world.spool.push_back(candidate(i));
  }
  std::deque<RunEffect> queue;
  for (auto& e : s.step(Start{})) {
    queue.push_back(e);
  }
  std::vector<RunMutant> held;
  // A held RunMutant is never answered, so its worker stays busy. Once all three are held there
  // must be nothing left in the queue. That makes the stop the only event that can move the
  // machine on.
  while (!queue.empty() && held.size() < 3) {
    RunEffect next = queue.front();
    queue.pop_front();
    if (auto* run = std::get_if<RunMutant>(&next)) {
      held.push_back(*run);
      continue;
    }
    for (auto& e : s.step(world.answer(next))) {
      queue.push_back(e);
    }
  }
  ASSERT_EQ(held.size(), 3u);
  ASSERT_TRUE(queue.empty());
  // Reports from before the stop are left out of the later check, among them the started events of
  // the three running mutants. This is why those mutants appear below with a finish but no start.
  const std::size_t reports_before = s.reports().size();
  // The stop issues one report only. The next effect follows when that report has been answered,
  // which `run_fifo` does from here on.
  auto after_stop = s.step(Interrupted{});
  EXPECT_EQ(shapes(after_stop), std::vector<std::string>{"EmitReport:mutant_finished"});
  const auto issued = run_fifo(s, world, after_stop);
  EXPECT_EQ(s.machine().phase, RunPhase::Finished);
  // Three not_run finishes in worker order, then the two unread candidates
  // as start and finish pairs, then the run's end.
  std::vector<std::string> reported;
  for (std::size_t i = reports_before; i < s.reports().size(); ++i) {
    if (const auto* f = std::get_if<report::MutantFinished>(&s.reports()[i])) {
      EXPECT_EQ(f->status, MutationStatus::NotRun);
      // The cut removes the long common front part of the ID and leaves its short ending, which is
      // 1 for candidate 0 and 5 for candidate 4. `substr` throws if an ID is shorter than 66
      // characters.
      reported.push_back("finish " + f->candidate.id.substr(66));
    } else if (const auto* st = std::get_if<report::MutantStarted>(&s.reports()[i])) {
      reported.push_back("start " + st->mutant_id.substr(66));
    }
  }
  EXPECT_EQ(reported, (std::vector<std::string>{"finish 1", "finish 2", "finish 3", "start 4", "finish 4", "start 5",
                                                "finish 5"}));
  EXPECT_EQ(issued.back(), "EmitReport:run_finished");
  // 130 is the usual shell code for a process ended by an interrupt, 128 + 2. It takes precedence
  // over 4, although the run is incomplete as well.
  EXPECT_EQ(run_finished(s).summary.exit_code, 130u);
  EXPECT_EQ(run_finished(s).summary.counts.not_run, 5u);
  // The processes that were running were retired by the stop.
  EXPECT_EQ(
      s.error_of(MutantFinished{outcome(held[0].id, 0u, ProcessTermination::of(ProcessTermination::Kind::Cancelled))}),
      "effect completion " + effect_id_debug(held[0].id) + " was retired by a stop transition");
}

// A failed effect in the mutant phase ends the run early, but its report
// still lists every planned mutant: the ones that ran with their status,
// the rest as not_run, and the counts add up to the plan. Only a failed
// candidate read leaves the unread part of the spool unlisted.
TEST(MachineRoads, AFailureAmongTheMutantsStillReportsEveryPlannedMutant) {
  struct Case {
    std::string_view name;
    // When set, the machine gets an explicit list of IDs to run in that order; otherwise it takes
    // the candidates as the spool has them.
    bool ordered;
    std::function<bool(const RunEffect&, int nth)> fails;  // `nth` counts effects of that kind from 1
    // The expected number of mutant_finished reports, out of five candidates in the spool.
    std::size_t reported;
  };
  // The reset that follows the baseline is number 1, so number 2 is the first one in the mutant
  // phase.
  const auto first_reset = [](const RunEffect& e, int nth) {
    return std::holds_alternative<ResetWorker>(e) && nth == 2;
  };
  const std::vector<Case> cases = {
      {"a worker's reset", false, first_reset, 5},
      {"a mutation's apply", false,
       [](const RunEffect& e, int nth) { return std::holds_alternative<ApplyMutation>(e) && nth == 2; }, 5},
      {"a reset in a run of a chosen order", true, first_reset, 5},
      {"the third candidate read", false,
       [](const RunEffect& e, int nth) { return std::holds_alternative<LoadCandidate>(e) && nth == 3; }, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> order;
    for (std::uint64_t i = 0; i < 5; ++i) {
      // The chosen order is the spool backwards, 4 down to 0, so it differs from the order in
      // which the candidates are read.
      order.push_back(candidate(4 - i).id);
    }
    Script s(c.ordered ? new_run_machine(small_config(2), "run-1", hard_control(), order)
                       : new_run_machine(small_config(2), "run-1", hard_control()));
    World world;
    world.jobs = 2;
    for (std::uint64_t i = 0; i < 5; ++i) {
      world.spool.push_back(candidate(i));
    }
    // The key is the index of the effect's type in the variant, so each kind is counted separately
    // and starts from 0.
    std::map<std::size_t, int> seen;  // effects per kind
    bool failed = false;
    std::deque<RunEffect> queue;
    for (auto& e : s.step(Start{})) {
      queue.push_back(e);
    }
    std::vector<report::MutantFinished> finished;  // as written
    // The limit on steps ends the loop if the machine keeps issuing effects. The check for the
    // Finished phase then fails instead of the test hanging.
    for (int steps = 0; !queue.empty() && steps < 1000; ++steps) {
      RunEffect next = std::move(queue.front());
      queue.pop_front();
      // With two workers, effects may already be queued when the failure comes in. The stop
      // retires them, and an answer to a retired effect is an error, so they are dropped as a real
      // executor would have to do.
      if (s.machine().retired.contains(run_effect_id(next))) {
        continue;
      }
      // Finishes are collected as their effects are carried out, after the check for retired ones.
      // A report that was issued but then dropped is therefore not counted as written.
      if (const auto* report = testing::report_of(next)) {
        if (const auto* f = std::get_if<report::MutantFinished>(report)) {
          finished.push_back(*f);
        }
      }
      RunEvent event = world.answer(next);
      // Once a failure has been injected the counter is no longer touched, so exactly one effect
      // fails in each case.
      if (!failed && c.fails(next, ++seen[next.index()])) {
        failed = true;
        event = effect_failed_other(run_effect_id(next), "workspace.restore", "the copy is gone");
      }
      for (auto& e : s.step(std::move(event))) {
        queue.push_back(std::move(e));
      }
    }
    // Without this, a predicate that never matches would let the case pass on an ordinary run.
    ASSERT_TRUE(failed);
    EXPECT_EQ(s.machine().phase, RunPhase::Finished);
    std::set<std::string> ids;
    for (const auto& f : finished) {
      EXPECT_TRUE(ids.insert(f.candidate.id).second) << f.candidate.id << " reported twice";
    }
    EXPECT_EQ(finished.size(), c.reported);
    const MutationSummary& counts = run_finished(s).summary.counts;
    // The seven counts are added up to show that no mutant is missing from the summary or counted
    // twice, whatever status it ended with.
    EXPECT_EQ(counts.killed + counts.survived + counts.timeout + counts.out_of_memory + counts.process_limit +
                  counts.error + counts.not_run,
              c.reported);
    if (c.reported == 5) {
      // Only a lower bound is checked, as the case is about the total and not about how far the
      // workers got before the failure.
      EXPECT_GE(counts.not_run, 1u);
    }
    EXPECT_EQ(run_finished(s).summary.exit_code, 2u);
    // The first diagnostic must be the injected failure itself, with its code passed through
    // unchanged.
    const auto diagnostic = std::find_if(s.reports().begin(), s.reports().end(), [](const OutputEvent& r) {
      return std::holds_alternative<report::Diagnostic>(r);
    });
    ASSERT_NE(diagnostic, s.reports().end());
    EXPECT_EQ(std::get<report::Diagnostic>(*diagnostic).code, "workspace.restore");
  }
}

TEST(MachineRoads, SelectedOrderRunsInSelectionOrder) {
  const std::string a = candidate(0).id;
  const std::string c = candidate(2).id;
  // Passing a vector asks for this exact order. Candidate 2 goes first although it lies behind
  // candidate 0 in the spool.
  Script s(new_run_machine(small_config(), "run-1", hard_control(), std::vector<std::string>{c, a}));
  World world;
  // Candidate 1 is not selected and candidate 0 occurs twice. The first must be passed over and
  // the second run only once, which leaves two starts.
  world.spool = {candidate(0), candidate(1), candidate(2), candidate(0)};
  run_fifo(s, world, s.step(Start{}));
  EXPECT_EQ(started_ids(s), (std::vector<std::string>{c, a}));
  EXPECT_EQ(finished_events(s).size(), 2u);
  EXPECT_EQ(run_finished(s).summary.exit_code, 0u);
}

TEST(MachineRoads, FilterRunsEachChosenIdOnceInSpoolOrder) {
  const std::string a = candidate(0).id;
  const std::string c = candidate(2).id;
  // A set carries no order of selection, so this overload acts as a filter. The expected order c,
  // a comes from the spool, where candidate 2 stands first.
  Script s(new_run_machine(small_config(), "run-1", hard_control(), std::set<std::string, std::less<>>{c, a}));
  World world;
  world.spool = {candidate(2), candidate(1), candidate(0), candidate(2)};
  run_fifo(s, world, s.step(Start{}));
  EXPECT_EQ(started_ids(s), (std::vector<std::string>{c, a}));
}

TEST(MachineRoads, SelectedCandidateNeverDiscoveredFails) {
  const std::string missing = candidate(7).id;
  // Both ways of selecting must notice the missing ID: the filter with `false`, the chosen order
  // with `true`.
  for (const bool ordered : {false, true}) {
    SCOPED_TRACE(ordered);
    RunMachine machine = ordered ? new_run_machine(small_config(), "run-1", hard_control(),
                                                   std::vector<std::string>{candidate(0).id, missing})
                                 : new_run_machine(small_config(), "run-1", hard_control(),
                                                   std::set<std::string, std::less<>>{candidate(0).id, missing});
    Script s(std::move(machine));
    World world;
    world.spool = {candidate(0), candidate(1)};
    std::deque<RunEffect> queue;
    for (auto& e : s.step(Start{})) {
      queue.push_back(e);
    }
    std::string error;
    while (!queue.empty() && error.empty()) {
      RunEffect next = queue.front();
      queue.pop_front();
      RunEvent event = world.answer(next);
      // An answer without a candidate marks the end of the spool. Only then is it certain that the
      // ID will not turn up, so this is the event the machine must reject. If it never came,
      // `error` would stay empty and the comparison below would fail.
      if (const auto* loaded = std::get_if<CandidateLoaded>(&event); loaded && !loaded->candidate) {
        error = s.error_of(event);
        break;
      }
      for (auto& e : s.step(event)) {
        queue.push_back(e);
      }
    }
    EXPECT_EQ(error, "selected candidate was not discovered: " + missing);
  }
}

TEST(MachineRoads, StoredResultSkipsAMutant) {
  RunConfig config = small_config();
  config.session = SessionConfig{"/tmp/session.db"};
  Script s(new_run_machine(config, "run-1", hard_control()));
  World world;
  world.spool = {candidate(0), candidate(1)};
  // A stored Survived is taken over as it is, while a stored Timeout is not trusted and the mutant
  // runs again. Candidate 1 therefore ends as Killed, the result of its new run.
  world.stored = [](const LoadStoredResult& r) -> std::optional<StoredResult> {
    EXPECT_EQ(r.session_run_id, "session-run");
    if (r.mutant_id == candidate(0).id) {
      return StoredResult{r.mutant_id, MutationStatus::Survived};
    }
    return StoredResult{r.mutant_id, MutationStatus::Timeout};
  };
  std::vector<std::string> applied;
  world.mutant = [&](const ProcessRequest& r) {
    applied.push_back(*r.mutant);
    return ProcessTermination::exit(1);
  };
  const auto issued = run_fifo(s, world, s.step(Start{}));
  EXPECT_EQ(applied, std::vector<std::string>{candidate(1).id});
  const auto finished = finished_events(s);
  ASSERT_EQ(finished.size(), 2u);
  EXPECT_EQ(finished[0]->status, MutationStatus::Survived);
  // A reused result has a status but no process behind it, so the fields that describe a process
  // stay empty or zero.
  EXPECT_FALSE(finished[0]->termination.has_value());
  EXPECT_EQ(finished[0]->elapsed_ms, 0u);
  EXPECT_FALSE(finished[0]->output.has_value());
  EXPECT_EQ(finished[0]->resource_mode, ResourceMode::hard);
  EXPECT_EQ(finished[1]->status, MutationStatus::Killed);
  // The session's run ID replaces "run-1" from the first report on, so the session has to be
  // settled before run_started is issued.
  EXPECT_EQ(output_event_header(s.reports().front()).run_id, "session-run");
  // Only the new result of candidate 1 is stored. The reused one is already in the session.
  EXPECT_EQ(std::count(issued.begin(), issued.end(), "PersistResult:0"), 1);
  // With a session, the last effect is no longer the final report: the session is closed after it.
  EXPECT_EQ(issued.back(), "FinishSession");
  EXPECT_EQ(run_finished(s).summary.exit_code, 1u);
  EXPECT_EQ(s.machine().phase, RunPhase::Finished);
}

TEST(MachineRoads, ResumeReportsUnderTheResumedRunAndFreshReasons) {
  RunConfig config = small_config();
  config.session = SessionConfig{"/tmp/session.db"};
  config.resume = true;
  {
    Script s(new_run_machine(config, "run-1", hard_control()));
    World world;
    world.resumed_run = "old-run";
    run_fifo(s, world, s.step(Start{}));
    const auto& started = std::get<report::RunStarted>(s.reports().front());
    EXPECT_EQ(started.header.run_id, "old-run");
    EXPECT_EQ(started.resume, ResumeOutcome{ResumeOutcome::Kind::Resumed});
  }
  {
    Script s(new_run_machine(config, "run-1", hard_control()));
    s.step(Start{});
    s.step(TargetsResolved{EffectId{1}, {}});
    // The last argument is the fingerprint, which a run with a session needs. The block below
    // leaves it out and gets an error.
    auto load = s.step(PreflightCompleted{EffectId{2}, 10, 10, 1, RunFingerprint{}});
    ASSERT_EQ(testing::shapes(load), std::vector<std::string>{"LoadSession"});
    // Nothing was found to resume. That is no failure: the machine starts a new session and keeps
    // the reason for the run_started report.
    EXPECT_EQ(testing::shapes(s.step(SessionLoaded{EffectId{3}, std::nullopt, std::nullopt})),
              std::vector<std::string>{"StartSession"});
    EXPECT_EQ(s.machine().resume_outcome, (ResumeOutcome{ResumeOutcome::Kind::Fresh, FreshReason::no_compatible_run}));
  }
  {
    Script s(new_run_machine(config, "run-1", hard_control()));
    s.step(Start{});
    s.step(TargetsResolved{EffectId{1}, {}});
    // The missing fingerprint is refused as soon as preflight completes, before any session is
    // loaded or started.
    EXPECT_EQ(s.error_of(PreflightCompleted{EffectId{2}, 10, 10, 1, std::nullopt}),
              "session configuration requires a run fingerprint");
  }
}

// Drives a session run until the first effect of type T is issued for the
// first mutant; returns it.
template <class T>
T drive_session_until(Script& s, World& world) {
  // The effect is returned without an answer, so the machine is still waiting for it and the
  // caller can try out wrong completions. Effects of other kinds are answered by the world on the
  // way.
  std::deque<RunEffect> queue;
  for (auto& e : s.step(Start{})) {
    queue.push_back(e);
  }
  while (!queue.empty()) {
    RunEffect next = queue.front();
    queue.pop_front();
    if (auto* found = std::get_if<T>(&next)) {
      return *found;
    }
    for (auto& e : s.step(world.answer(next))) {
      queue.push_back(e);
    }
  }
  // This records a failure but does not end the test, so a default value is returned to let the
  // caller continue.
  ADD_FAILURE() << "effect never issued";
  return T{};
}

TEST(MachineRoads, SessionMismatchTexts) {
  RunConfig config = small_config();
  config.session = SessionConfig{"/tmp/session.db"};
  World world;
  world.spool = {candidate(0)};
  {
    Script s(new_run_machine(config, "run-1", hard_control()));
    const auto lookup = drive_session_until<LoadStoredResult>(s, world);
    // The effect ID and worker are right and only the mutant differs. A matching effect ID is thus
    // not enough for a stored result to be accepted.
    EXPECT_EQ(s.error_of(StoredResultLoaded{lookup.id, StoredResult{"m1_other", MutationStatus::Killed}, 0}),
              "session mutant_id mismatch for worker 0: expected " + candidate(0).id + ", received m1_other");
  }
  {
    Script s(new_run_machine(config, "run-1", hard_control()));
    const auto persist = drive_session_until<PersistResult>(s, world);
    EXPECT_EQ(persist.result.run_id, "session-run");
    // Both the run and the mutant are wrong here, and the message names only the run, so that is
    // compared first. With the run corrected, the next call gets as far as the mutant.
    EXPECT_EQ(s.error_of(ResultPersisted{persist.id, "other-run", "m1_other", 0}),
              "session run_id mismatch for worker 0: expected session-run, received other-run");
    EXPECT_EQ(s.error_of(ResultPersisted{persist.id, "session-run", "m1_other", 0}),
              "session mutant_id mismatch for worker 0: expected " + candidate(0).id + ", received m1_other");
  }
}

TEST(MachineRoads, BudgetCheckWarnsOnlyBelowTheProjection) {
  VerificationSelection selection;
  selection.mode = VerificationSelectionMode::top;
  selection.policy = VerificationSelectionPolicy::strict;
  selection.requested = 3;
  selection.selected = 3;
  const RunConfig config = small_config();
  const Duration baseline{1, 200'000'000};
  // The expected capacity is computed with the same function and inputs as the run: three mutants,
  // one job and a baseline of 1.2 seconds. The limit being tested therefore moves along if the
  // formula changes.
  const BudgetProjection p =
      project_budget(3, 1, config.limits.total_timeout, baseline, config.limits.mutant_timeout, Duration::seconds(1));
  const Duration capacity = p.projected_capacity;
  // One nanosecond less than the capacity. If the nanoseconds are zero, a second is borrowed: {16,
  // 0} becomes {15, 999999999}. The capacity must be above zero for this.
  const Duration just_below =
      capacity.nanos > 0 ? Duration{capacity.secs, capacity.nanos - 1} : Duration{capacity.secs - 1, 999'999'999};
  // The two values lie on either side of the limit: a remaining time equal to the projection is
  // enough, and one nanosecond less brings the warning.
  for (const Duration remaining : {capacity, just_below}) {
    Script s(run_machine_replace_list(new_run_machine(config, "run-1", hard_control()), selection));
    World world;
    world.remaining = remaining;
    world.baseline_elapsed = baseline;
    const auto issued = run_fifo(s, world, s.step(Start{}));
    EXPECT_NE(std::find(issued.begin(), issued.end(), "ObserveRemainingBudget"), issued.end());
    std::vector<const report::Diagnostic*> warnings;
    for (const auto& r : s.reports()) {
      if (const auto* d = std::get_if<report::Diagnostic>(&r)) {
        warnings.push_back(d);
      }
    }
    if (remaining == capacity) {
      EXPECT_TRUE(warnings.empty());
    } else {
      ASSERT_EQ(warnings.size(), 1u);
      EXPECT_EQ(warnings[0]->code, "budget.projected_shortfall");
      EXPECT_EQ(warnings[0]->level, "warning");
      // The text shows whole seconds with the fraction cut off, so the baseline of 1.2 seconds
      // reads 1s. Remaining time and capacity can therefore print the same number even though the
      // warning is right.
      EXPECT_EQ(warnings[0]->message,
                fmt::format("verify budget projection: selected=3, jobs=1, planned_total_timeout=600s, baseline=1s, "
                            "effective_mutant_timeout=5s, remaining={}s, projected_capacity={}s. This is not a "
                            "guaranteed failure; create a new plan with increased --jobs and/or --total-timeout.",
                            just_below.secs, capacity.secs));
    }
    // The selection must be the same in the first and the last report, whether or not a warning
    // was given.
    EXPECT_EQ(std::get<report::RunStarted>(s.reports().front()).verification_selection, selection);
    EXPECT_EQ(run_finished(s).summary.verification_selection, selection);
  }
}

TEST(MachineRoads, AnalysisWarningsAreReportedOneAtATime) {
  Script s(new_run_machine(small_config(), "run-1", hard_control()));
  World world;
  std::deque<RunEffect> queue;
  for (auto& e : s.step(Start{})) {
    queue.push_back(e);
  }
  std::vector<std::string> issued;
  while (!queue.empty()) {
    RunEffect next = queue.front();
    queue.pop_front();
    RunEvent event = world.answer(next);
    if (auto* analysis = std::get_if<AnalysisFinished>(&event)) {
      // The world's answer is kept apart from its warnings, so the rest of the analysis result
      // still fits the run.
      analysis->result.warnings = {{"invalid_syntax", "pkg/a.py: bad"}, {"candidate_limit", "limit"}};
    }
    auto effects = s.step(std::move(event));
    for (auto& e : effects) {
      issued.push_back(testing::shape(e));
      queue.push_back(e);
    }
  }
  std::vector<std::string> codes;
  for (const auto& r : s.reports()) {
    if (const auto* d = std::get_if<report::Diagnostic>(&r)) {
      codes.push_back(d->code);
    }
  }
  // The diagnostics must keep the order in which the analysis listed them.
  EXPECT_EQ(codes, (std::vector<std::string>{"invalid_syntax", "candidate_limit"}));
  // Warnings from the analysis do not fail the run, which still reaches its final report. The exit
  // code is 4, the same as for a run cut short by the mutant limit.
  EXPECT_EQ(run_finished(s).summary.exit_code, 4u);
}

}  // namespace
}  // namespace zorbek::core
