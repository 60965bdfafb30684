// Step scripts of a run's whole end: the walk the finalization carries out,
// one effect at a time, with the world answering each and a failure (or the
// budget running out) injected at every step in turn.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "core/end_machine.hpp"

namespace zorbek::core {

inline void PrintTo(const EndEffect& effect, std::ostream* os) { *os << end_effect_debug(effect); }

namespace {

using namespace std::chrono_literals;

constexpr EndInstant k_t0 = EndInstant{} + 1000s;
constexpr std::chrono::nanoseconds k_grace = 2s;

// The world the end runs in, as the executor would answer it: each effect
// finishes as an ordinary end's would unless a knob says otherwise. Roots are
// taken in hand through the record's own transitions, as the executor does.
struct EndWorld {
  EndInstant now = k_t0;
  DrainProofs proofs{true, true, true};
  bool flush_settled = true;
  FinalCleanupEnd cleanup = FinalCleanupEnd::Finished;
  bool ownership_back = true;
  bool report_usable = true;
  DiskCleanupStatus execution_outcome = DiskCleanupStatus::clean;
  DiskCleanupStatus delivery_outcome = DiskCleanupStatus::clean;

  EndEvent answer(RunEnd& end, const EndEffect& effect) const {
    if (std::holds_alternative<ProveDrains>(effect)) {
      return DrainsProved{proofs};
    }
    if (std::holds_alternative<FlushReport>(effect)) {
      return ReportFlushed{flush_settled};
    }
    if (const auto* cleanup_run = std::get_if<RunFinalCleanup>(&effect)) {
      // A plan handed to an unattended cleanup does not come back.
      const bool handed_away = cleanup_run->remove_copies && cleanup_run->mode != FinalCleanupMode::Awaited;
      return FinalCleanupDone{cleanup, ownership_back && !handed_away, report_usable};
    }
    if (const auto* clean = std::get_if<CleanRoot>(&effect)) {
      // The delivery root follows the report's outcome; the executor records
      // a missing one as failed first.
      if (clean->root == DiskRoot::Delivery && end.lifecycle.report == Settlement::Pending) {
        (void)record_disk_event(end.lifecycle, DiskLifecycleEvent::of(DiskLifecycleEvent::Kind::ReportFailed));
      }
      if (request_root_cleanup(end, clean->root, EndSide::Outer).answer == EndAnswer::Accepted) {
        const auto status = clean->root == DiskRoot::Execution ? execution_outcome : delivery_outcome;
        (void)finish_root_cleanup(
            end, clean->root,
            root_cleanup_outcome(clean->root, status, status == DiskCleanupStatus::clean ? "" : "busy"), EndSide::Outer,
            end.warn_deferrals);
      }
    } else if (const auto* defer = std::get_if<DeferRoot>(&effect)) {
      (void)defer_root_cleanup(end, defer->root, "not proven", EndSide::Outer, end.warn_deferrals);
    }
    return StepDone{};
  }
};

// A change to the world made just before the effect at some step is
// answered: the fault (or the expiry) that step meets.
using Injection = std::function<void(EndWorld&, const EndEffect&)>;

// The finalization's phases name one effect a step.
EndEffect one(std::vector<EndEffect> effects) {
  EXPECT_EQ(effects.size(), 1u);
  return effects.empty() ? EndEffect{EndComplete{}} : std::move(effects.back());
}

// Holds one end and replays it against a world; the log is the effects in
// order, `EndComplete` last.
struct EndScript {
  RunEnd end = run_end_new();
  EndBegun begun{false, k_t0 + 60s, k_grace, true, false};

  // Every effect that waits is named with its deadline: the budget's, or a
  // grace from the step for the warnings of a stopped run.
  void expect_waiting(const EndEffect& effect, EndInstant now) const {
    const bool waits = !std::holds_alternative<NoteRefusedDrains>(effect) &&
                       !std::holds_alternative<GatherFailures>(effect) && !std::holds_alternative<DeferRoot>(effect) &&
                       !std::holds_alternative<EndComplete>(effect);
    ASSERT_EQ(end.waiting.has_value(), waits) << end_effect_debug(effect);
    if (!waits) {
      return;
    }
    EndInstant deadline = end.budget->deadline;
    if (const auto* warnings = std::get_if<ReportWarnings>(&effect); warnings && warnings->own_grace) {
      deadline = std::max(deadline, now + k_grace);
    }
    EXPECT_EQ(*end.waiting, (RunEnd::Wait{end_effect_debug(effect), deadline}));
  }

  std::vector<std::string> run(EndWorld world, std::size_t inject_at = SIZE_MAX, const Injection& inject = {}) {
    std::vector<std::string> log;
    EndEffect effect = one(end_step(end, begun, world.now));
    expect_waiting(effect, world.now);
    for (std::size_t step = 0; log.size() < 32; ++step) {
      log.push_back(end_effect_debug(effect));
      if (std::holds_alternative<EndComplete>(effect)) {
        break;
      }
      if (step == inject_at && inject) {
        inject(world, effect);
      }
      EndEvent answer = world.answer(end, effect);
      const EndInstant stepped_at = world.now;
      effect = one(end_step(end, std::move(answer), stepped_at));
      expect_waiting(effect, stepped_at);
    }
    return log;
  }
};

using Log = std::vector<std::string>;

const Log k_ordinary = {"ProveDrains",    "FlushReport",         "RunFinalCleanup:remove,awaited",
                        "GatherFailures", "CleanRoot:execution", "CleanRoot:delivery",
                        "FinishEnd",      "EndComplete"};

TEST(EndSteps, AnOrdinaryEndWalksEveryStepOnceAndCleansBothRoots) {
  EndScript script;
  EXPECT_EQ(script.run(EndWorld{}), k_ordinary);
  const RunEnd& end = script.end;
  EXPECT_EQ(end.budget, (ShutdownBudget{k_t0 + 62s, StopCause::TotalTimeout}));
  EXPECT_EQ(end.execution_cleanup_state, RootCleanupState::Completed);
  EXPECT_EQ(end.delivery_cleanup_state, RootCleanupState::Completed);
  EXPECT_TRUE(disk_drains_proven(end.lifecycle));
  EXPECT_FALSE(end.cleanup_unattended);
  EXPECT_EQ(end.phase, RunEnd::Phase::Complete);
}

// A loop that ended in the middle of one of its walks hands the end over
// as it stands: the finalization walks every step of its own from there.
TEST(EndSteps, AWalkTheLoopLeftMidWayIsTakenOverByTheFinalization) {
  EndScript script;
  script.end.phase = RunEnd::Phase::Measuring;
  EXPECT_EQ(script.run(EndWorld{}), k_ordinary);
  EXPECT_EQ(script.end.phase, RunEnd::Phase::Complete);
}

// The ends a run can come to, each as the loop hands it over.
TEST(EndSteps, EachKindOfEndWalksItsOwnSteps) {
  struct Case {
    std::string_view name;
    std::function<void(EndScript&, EndWorld&)> arrange;
    Log expected;
    RootCleanupState execution, delivery;
  };
  using S = RootCleanupState;
  const Case cases[] = {
      {"stopped by the total timeout after the loop proved the drains and took the delivery root",
       [](EndScript& s, EndWorld&) {
         s.end.budget = ShutdownBudget{k_t0 + 5s, StopCause::TotalTimeout};
         s.end.drains_proven = true;
         end_loop_returned(s.end);
         (void)settle_drains(s.end, {true, true, true});
         (void)request_root_cleanup(s.end, DiskRoot::Delivery, EndSide::Loop);
         (void)finish_root_cleanup(s.end, DiskRoot::Delivery,
                                   root_cleanup_outcome(DiskRoot::Delivery, DiskCleanupStatus::clean), EndSide::Loop,
                                   true);
       },
       {"RunFinalCleanup:remove,awaited", "GatherFailures", "CleanRoot:execution", "ReportWarnings:own-grace",
        "FinishEnd", "EndComplete"},
       S::Completed,
       S::Completed},
      {"a failed run whose copies the loop could not remove keeps them, and leaves each root as the loop did",
       [](EndScript& s, EndWorld&) {
         s.begun.loop_failed = true;
         s.end.budget = ShutdownBudget{k_t0 + 5s, StopCause::Failure};
         s.end.stopping = true;
         s.end.drains_proven = true;
         (void)settle_drains(s.end, {true, true, true});
         s.end.copies_removal = RunEnd::CopiesRemoval::Started;
         const auto left = fail_copies_release(
             s.end, root_cleanup_outcome(DiskRoot::Execution, DiskCleanupStatus::failed, "rm: not permitted"));
         ASSERT_TRUE(left.has_value());
         EXPECT_EQ(left->answer, EndAnswer::Accepted);
         (void)record_disk_event(s.end.lifecycle, DiskLifecycleEvent::of(DiskLifecycleEvent::Kind::ReportCompleted));
         (void)request_root_cleanup(s.end, DiskRoot::Delivery, EndSide::Loop);
         (void)finish_root_cleanup(s.end, DiskRoot::Delivery,
                                   root_cleanup_outcome(DiskRoot::Delivery, DiskCleanupStatus::clean), EndSide::Loop,
                                   false);
       },
       {"RunFinalCleanup:keep,awaited", "GatherFailures", "FinishEnd", "EndComplete"},
       S::Requested,
       S::Completed},
      {"interrupted, its budget spent before the end began",
       [](EndScript& s, EndWorld& w) {
         s.end.budget = ShutdownBudget{k_t0, StopCause::Cancellation};
         end_loop_returned(s.end);
         w.now = k_t0 + 1s;
       },
       {"ProveDrains", "RunFinalCleanup:remove,expired", "GatherFailures", "DeferRoot:execution", "DeferRoot:delivery",
        "ReportWarnings:own-grace", "FinishEnd", "EndComplete"},
       S::Requested,
       S::Requested},
      {"a report whose flush failed keeps the delivery root",
       [](EndScript&, EndWorld& w) { w.flush_settled = false; },
       {"ProveDrains", "FlushReport", "RunFinalCleanup:remove,awaited", "GatherFailures", "CleanRoot:execution",
        "DeferRoot:delivery", "FinishEnd", "EndComplete"},
       S::Completed,
       S::Requested},
      {"work that outlived the grace: the cleanup is not waited for, the metrics are incomplete",
       [](EndScript& s, EndWorld&) {
         s.begun.loop_failed = true;
         s.begun.metrics_enabled = true;
         end_loop_outlived(s.end);
       },
       {"ProveDrains", "FlushReport", "RunFinalCleanup:remove,unattended", "GatherFailures", "DeferRoot:execution",
        "DeferRoot:delivery", "WriteMetrics:incomplete", "ReportWarnings", "FinishEnd", "EndComplete"},
       S::Requested,
       S::Requested},
      {"a monitor that did not join defers both roots and keeps the copies",
       [](EndScript&, EndWorld& w) { w.proofs.monitor_join = false; },
       {"ProveDrains", "FlushReport", "RunFinalCleanup:keep,awaited", "GatherFailures", "DeferRoot:execution",
        "DeferRoot:delivery", "FinishEnd", "EndComplete"},
       S::Requested,
       S::Requested},
      {"a lifecycle that refuses the drain completions",
       [](EndScript& s, EndWorld&) { s.end.lifecycle.completed = true; },
       {"ProveDrains", "NoteRefusedDrains:3", "FlushReport", "RunFinalCleanup:keep,awaited", "GatherFailures",
        "DeferRoot:execution", "DeferRoot:delivery", "FinishEnd", "EndComplete"},
       S::Requested,
       S::Requested},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EndScript script;
    EndWorld world;
    c.arrange(script, world);
    EXPECT_EQ(script.run(world), c.expected);
    EXPECT_EQ(script.end.execution_cleanup_state, c.execution);
    EXPECT_EQ(script.end.delivery_cleanup_state, c.delivery);
    EXPECT_EQ(script.end.phase, RunEnd::Phase::Complete);
  }
}

// The execution root goes only when the drains allow it, the workspace came
// back and the final cleanup finished; the delivery root also needs a
// settled, usable report.
TEST(EndSteps, TheRootsGoOnlyWithEveryConditionMet) {
  struct Case {
    std::string_view name;
    std::function<void(EndWorld&)> arrange;
    std::string execution, delivery;
  };
  const Case cases[] = {
      {"everything met", [](EndWorld&) {}, "CleanRoot:execution", "CleanRoot:delivery"},
      {"output drain unproven", [](EndWorld& w) { w.proofs.output_drain = false; }, "DeferRoot:execution",
       "DeferRoot:delivery"},
      {"ownership lost", [](EndWorld& w) { w.ownership_back = false; }, "DeferRoot:execution", "DeferRoot:delivery"},
      {"final cleanup failed", [](EndWorld& w) { w.cleanup = FinalCleanupEnd::Failed; }, "DeferRoot:execution",
       "DeferRoot:delivery"},
      {"final cleanup timed out", [](EndWorld& w) { w.cleanup = FinalCleanupEnd::TimedOut; }, "DeferRoot:execution",
       "DeferRoot:delivery"},
      {"report unusable after the cleanup", [](EndWorld& w) { w.report_usable = false; }, "CleanRoot:execution",
       "DeferRoot:delivery"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EndScript script;
    EndWorld world;
    c.arrange(world);
    const Log log = script.run(world);
    ASSERT_EQ(log.size(), k_ordinary.size());
    EXPECT_EQ(log[4], c.execution);
    EXPECT_EQ(log[5], c.delivery);
  }
}

// A fault at each step of the ordinary end in turn: the walk never stops
// early, never repeats a step, and only what the fault touches changes.
TEST(EndSteps, AFaultAtEveryStepChangesOnlyWhatItTouches) {
  const Injection fault = [](EndWorld& w, const EndEffect& effect) {
    if (std::holds_alternative<ProveDrains>(effect)) {
      w.proofs.process_drain = false;
    } else if (std::holds_alternative<FlushReport>(effect)) {
      w.flush_settled = false;
    } else if (std::holds_alternative<RunFinalCleanup>(effect)) {
      w.cleanup = FinalCleanupEnd::Failed;
    } else if (const auto* clean = std::get_if<CleanRoot>(&effect)) {
      (clean->root == DiskRoot::Execution ? w.execution_outcome : w.delivery_outcome) = DiskCleanupStatus::failed;
    }
  };
  using S = RootCleanupState;
  struct Expected {
    std::string_view step;
    std::string execution, delivery;
    S execution_state, delivery_state;
  };
  const Expected table[] = {
      {"ProveDrains", "DeferRoot:execution", "DeferRoot:delivery", S::Requested, S::Requested},
      {"FlushReport", "CleanRoot:execution", "DeferRoot:delivery", S::Completed, S::Requested},
      {"RunFinalCleanup:remove,awaited", "DeferRoot:execution", "DeferRoot:delivery", S::Requested, S::Requested},
      {"GatherFailures", "CleanRoot:execution", "CleanRoot:delivery", S::Completed, S::Completed},
      {"CleanRoot:execution", "CleanRoot:execution", "CleanRoot:delivery", S::Requested, S::Completed},
      {"CleanRoot:delivery", "CleanRoot:execution", "CleanRoot:delivery", S::Completed, S::Requested},
      {"FinishEnd", "CleanRoot:execution", "CleanRoot:delivery", S::Completed, S::Completed},
  };
  ASSERT_EQ(std::size(table), k_ordinary.size() - 1);
  for (std::size_t i = 0; i < std::size(table); ++i) {
    const Expected& e = table[i];
    SCOPED_TRACE(e.step);
    ASSERT_EQ(k_ordinary[i], e.step);
    EndScript script;
    Log expected = k_ordinary;
    if (i == 0) {
      expected[2] = "RunFinalCleanup:keep,awaited";
    }
    expected[4] = e.execution;
    expected[5] = e.delivery;
    EXPECT_EQ(script.run(EndWorld{}, i, fault), expected);
    EXPECT_EQ(script.end.execution_cleanup_state, e.execution_state);
    EXPECT_EQ(script.end.delivery_cleanup_state, e.delivery_state);
    EXPECT_EQ(script.end.phase, RunEnd::Phase::Complete);
  }
}

// The budget running out at each step in turn: a gated report is not flushed
// past it, and a final cleanup that has no time left is started unattended
// and counts as timed out; the steps after it are all still taken.
TEST(EndSteps, TheBudgetRunningOutAtEveryStepOnlyCutsWhatWaits) {
  const Injection expire = [](EndWorld& w, const EndEffect&) { w.now = k_t0 + 1h; };
  const Log deferred_tail = {"GatherFailures", "DeferRoot:execution", "DeferRoot:delivery", "FinishEnd", "EndComplete"};
  const auto with_tail = [&](Log head) {
    head.insert(head.end(), deferred_tail.begin(), deferred_tail.end());
    return head;
  };
  const Log table[] = {
      with_tail({"ProveDrains", "RunFinalCleanup:remove,expired"}),
      with_tail({"ProveDrains", "FlushReport", "RunFinalCleanup:remove,expired"}),
      k_ordinary,
  };
  for (std::size_t i = 0; i < std::size(table); ++i) {
    SCOPED_TRACE(i);
    EndScript script;
    EXPECT_EQ(script.run(EndWorld{}, i, expire), table[i]);
    EXPECT_EQ(script.end.cleanup_unattended, i < 2);
  }
  // Past the cleanup nothing waits on the walk's side: the rest is the same.
  for (std::size_t i = 3; i + 1 < k_ordinary.size(); ++i) {
    SCOPED_TRACE(k_ordinary[i]);
    EndScript script;
    EXPECT_EQ(script.run(EndWorld{}, i, expire), k_ordinary);
  }
}

TEST(EndSteps, AnUngatedReportIsFlushedEvenPastTheBudget) {
  EndScript script;
  script.begun.report_gated = false;
  script.end.budget = ShutdownBudget{k_t0, StopCause::Failure};
  EndWorld world;
  world.now = k_t0 + 1s;
  const Log log = script.run(world);
  ASSERT_GE(log.size(), 3u);
  EXPECT_EQ(log[1], "FlushReport");
  EXPECT_EQ(log[2], "RunFinalCleanup:remove,expired");
}

}  // namespace
}  // namespace zorbek::core
