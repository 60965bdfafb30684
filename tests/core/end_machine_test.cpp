/*
 * Drives the end of a run, from settling its drains to completing its disk lifecycle, and checks
 * with GoogleTest what each stage records. The first tests replay a table of steps in order
 * against one RunEnd, swapping in the failing form of one step at a time. The later ones call
 * single functions on a RunEnd brought to the needed state by hand. Whatever a case does is
 * carried by its RunEnd, so each case starts from a fresh run_end_new(). Order matters throughout:
 * drains are settled before a root is requested, and a root is requested before it is finished.
 */
#include "core/end_machine.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorbek::core {
namespace {

using namespace std::chrono_literals;

// One step of a run's end: what an ordinary end does, and what the same step
// does when its work could not be finished (a drain not proven, a report
// lost, a cleanup deferred).
struct EndStep {
  // Compared with the expectation table's own label and shown in the failure trace, so renaming a
  // step means renaming its row too.
  std::string name;
  // Both forms take the RunEnd as an argument and hold no state, so one list of steps can be
  // replayed against many runs.
  std::function<EndAnswer(RunEnd&)> ok;
  std::function<EndAnswer(RunEnd&)> failing;
};

// settle_drains returns the drains whose recording was refused, so an empty list means everything
// was recorded. A drain that is not proven is still recorded: the failing drains step is therefore
// no rejection, and its effect shows later, when the roots are taken.
EndAnswer settled_drains(RunEnd& end, DrainProofs proofs) {
  return settle_drains(end, proofs).empty() ? EndAnswer::Accepted : EndAnswer::Rejected;
}

// Narrows the lifecycle's own answer to an EndAnswer, so that lifecycle steps and root steps can
// share one list of answers.
EndAnswer lifecycle_step(RunEnd& end, DiskLifecycleEvent::Kind kind) {
  return record_disk_event(end.lifecycle, DiskLifecycleEvent::of(kind)) == DiskEventAnswer::Accepted
             ? EndAnswer::Accepted
             : EndAnswer::Rejected;
}

bool holds(const std::vector<DiskRoot>& roots, DiskRoot root) {
  return std::find(roots.begin(), roots.end(), root) != roots.end();
}

// As the finalization takes a root in hand: for cleaning when the drains are
// proven, else deferred.
EndAnswer take(RunEnd& end, DiskRoot root) {
  // The choice reads the recorded lifecycle and not the proofs, so a failed drains step turns both
  // later takes into deferrals without those steps being changed.
  return disk_drains_proven(end.lifecycle) ? request_root_cleanup(end, root, EndSide::Outer).answer
                                           : defer_root_cleanup(end, root, "not proven", EndSide::Outer, false).answer;
}

// A cleanup runs only for a root requested and not deferred.
EndAnswer finish(RunEnd& end, DiskRoot root, DiskCleanupStatus status, std::string reason = {}) {
  // Lets a replay run on after a deferral. With execution deferred, its finish step returns
  // AlreadyTaken here and leaves the RunEnd untouched, so the deferral stays the root's last word.
  if (!holds(end.lifecycle.requested, root) || holds(end.lifecycle.deferred, root)) {
    return EndAnswer::AlreadyTaken;
  }
  // The closing false means that deferrals do not warn, so a root left behind here counts as a
  // failure of the run.
  return finish_root_cleanup(end, root, root_cleanup_outcome(root, status, std::move(reason)), EndSide::Outer, false)
      .answer;
}

// The finalization's path through an end the loop left untouched.
std::vector<EndStep> ordinary_end() {
  using LifeKind = DiskLifecycleEvent::Kind;
  // The order is part of the test: drains, report, execution taken and finished, delivery taken
  // and finished, completion. Every step depends on what the earlier ones left in the RunEnd, and
  // the expectation table follows the same order by index.
  return {
      {"drains",
       [](RunEnd& e) {
         return settled_drains(e, {true, true, true});
       },
       [](RunEnd& e) {
         // One missing proof out of three is enough to defer both roots.
         return settled_drains(e, {true, false, true});
       }},
      {"report", [](RunEnd& e) { return lifecycle_step(e, LifeKind::ReportCompleted); },
       [](RunEnd& e) { return lifecycle_step(e, LifeKind::ReportFailed); }},
      {"take execution", [](RunEnd& e) { return take(e, DiskRoot::Execution); },
       [](RunEnd& e) {
         // The drains are proven at this point, so take() would have requested the root. Deferring
         // it directly confines the failure to execution, and delivery can still be cleaned.
         return defer_root_cleanup(e, DiskRoot::Execution, "not proven", EndSide::Outer, false).answer;
       }},
      {"finish execution", [](RunEnd& e) { return finish(e, DiskRoot::Execution, DiskCleanupStatus::clean); },
       [](RunEnd& e) { return finish(e, DiskRoot::Execution, DiskCleanupStatus::failed, "busy"); }},
      {"take delivery", [](RunEnd& e) { return take(e, DiskRoot::Delivery); },
       [](RunEnd& e) { return defer_root_cleanup(e, DiskRoot::Delivery, "not proven", EndSide::Outer, false).answer; }},
      {"finish delivery", [](RunEnd& e) { return finish(e, DiskRoot::Delivery, DiskCleanupStatus::clean); },
       [](RunEnd& e) { return finish(e, DiskRoot::Delivery, DiskCleanupStatus::deferred, "budget expired"); }},
      {"complete", [](RunEnd& e) { return lifecycle_step(e, LifeKind::RunCompleted); },
       [](RunEnd& e) { return lifecycle_step(e, LifeKind::RunCompleted); }},
  };
}

// The answers of each step, the failing variant at `failing_at` (none when
// past the end).
std::vector<EndAnswer> replay(RunEnd& end, const std::vector<EndStep>& steps, std::size_t failing_at) {
  // Holds one answer per step, in step order, so back() is the answer of the completion step.
  std::vector<EndAnswer> answers;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    // A failing step does not stop the replay. With failing_at 1 the report fails, and the five
    // steps after it still run in their ordinary form against the state it left.
    answers.push_back(i == failing_at ? steps[i].failing(end) : steps[i].ok(end));
  }
  return answers;
}

// Passing steps.size() as the failing index matches no step, so all seven run in their ordinary
// form. Each must be Accepted: an AlreadyTaken from finish() would mean that a root had not been
// requested or had been deferred.
TEST(RunEnd, AnOrdinaryEndCleansBothRootsAndCompletes) {
  RunEnd end = run_end_new();
  const auto steps = ordinary_end();
  EXPECT_EQ(replay(end, steps, steps.size()), std::vector<EndAnswer>(steps.size(), EndAnswer::Accepted));
  EXPECT_EQ(end.execution_cleanup_state, RootCleanupState::Completed);
  EXPECT_EQ(end.delivery_cleanup_state, RootCleanupState::Completed);
  // The comparison is sensitive to order, execution before delivery. The extra parentheses keep
  // the macro from splitting its arguments at the comma inside the braces.
  EXPECT_EQ(end.lifecycle.cleaned, (std::vector{DiskRoot::Execution, DiskRoot::Delivery}));
  EXPECT_TRUE(end.lifecycle.completed);
}

// A failure at each step in turn: no root counts as completed unless its
// cleanup finished clean, a deferred root is never requested again, and the
// run completes only with every root cleaned or failed and the report
// delivered.
TEST(RunEnd, AFailureAtAnyStepKeepsEveryRootThatWasNotCleaned) {
  const auto steps = ordinary_end();
  struct Expected {
    std::string_view failing;
    // Requested also stands for a root that was deferred or whose cleanup failed. It says the root
    // was taken in hand, not that anything was removed.
    RootCleanupState execution, delivery;
    std::vector<DiskRoot> cleaned;
    bool completes;
  };
  using RootState = RootCleanupState;
  using Root = DiskRoot;
  // Row i describes the replay in which step i fails. For "take execution", the root is deferred,
  // its finish is skipped, delivery is cleaned as usual, and completion is refused because
  // execution is neither cleaned nor failed.
  const Expected table[] = {
      // Unproven drains defer both roots.
      {"drains", RootState::Requested, RootState::Requested, {}, false},
      // A lost report is settled: the roots go, the run does not complete.
      {"report", RootState::Completed, RootState::Completed, {Root::Execution, Root::Delivery}, false},
      {"take execution", RootState::Requested, RootState::Completed, {Root::Delivery}, false},
      // A failed removal is an end of its own: the run fails, not the end.
      {"finish execution", RootState::Requested, RootState::Completed, {Root::Delivery}, true},
      {"take delivery", RootState::Completed, RootState::Requested, {Root::Execution}, false},
      {"finish delivery", RootState::Completed, RootState::Requested, {Root::Execution}, false},
  };
  // Seven steps give six rows. A step added to the list without a row here stops the test before
  // any row is read against the wrong step.
  ASSERT_EQ(std::size(table), steps.size() - 1);  // the last step fails as it succeeds
  for (std::size_t i = 0; i < std::size(table); ++i) {
    SCOPED_TRACE(steps[i].name);
    ASSERT_EQ(table[i].failing, steps[i].name);
    RunEnd end = run_end_new();
    const std::vector<EndAnswer> answers = replay(end, steps, i);
    EXPECT_EQ(answers.back(), table[i].completes ? EndAnswer::Accepted : EndAnswer::Rejected);
    EXPECT_EQ(end.lifecycle.completed, table[i].completes);
    EXPECT_EQ(end.execution_cleanup_state, table[i].execution);
    EXPECT_EQ(end.delivery_cleanup_state, table[i].delivery);
    EXPECT_EQ(end.lifecycle.cleaned, table[i].cleaned);
  }
}

// The loop requests the root first, then the outer side tries both to request and to defer it.
// Both get AlreadyTaken, and the whole lifecycle is compared with a copy taken before, so a
// refused attempt may not leave even a partial record.
TEST(RunEnd, ARootTakenInHandIsNeverRequestedOrDeferredAgain) {
  RunEnd end = run_end_new();
  ASSERT_TRUE(settle_drains(end, {true, true, true}).empty());
  ASSERT_EQ(request_root_cleanup(end, DiskRoot::Execution, EndSide::Loop).answer, EndAnswer::Accepted);
  const DiskLifecycle before = end.lifecycle;
  EXPECT_EQ(request_root_cleanup(end, DiskRoot::Execution, EndSide::Outer).answer, EndAnswer::AlreadyTaken);
  EXPECT_EQ(defer_root_cleanup(end, DiskRoot::Execution, "late", EndSide::Outer, false).answer,
            EndAnswer::AlreadyTaken);
  EXPECT_EQ(end.lifecycle, before);
  EXPECT_EQ(end.execution_cleanup_state, RootCleanupState::Requested);
}

// How a root's end fails or warns, whoever carries it out: a failure fails
// the run, a root left for the janitor warns only when deferrals warn, and
// only the delivery root's clean end reports its cleanup-ready failures.
TEST(RunEnd, ARootsEndFailsOrWarnsByOneRuleOnBothSides) {
  // Shares its code with the failure below but not its message, so a comparison can tell a
  // cleanup-ready failure from a failed removal.
  const RunFailure ready{"workspace.cleanup.failed", "cleanup-ready: denied", RunFailureKind::Failed};
  const RunFailure failed{"workspace.cleanup.failed", "busy", RunFailureKind::Failed};
  const RunFailure deferred{"workspace.cleanup.deferred", "busy", RunFailureKind::Deferred};
  struct Case {
    std::string_view name;
    DiskRoot root;
    DiskCleanupStatus status;
    bool warn;
    RunFailures failures;
    std::optional<RunFailure> warning;
  };
  // The last two columns are the failures and the warning. The same deferred outcome moves from
  // one to the other with the warn flag: false puts it among the failures, true makes it the
  // warning. A retained root is reported just as a deferred one.
  const Case cases[] = {
      {"clean execution", DiskRoot::Execution, DiskCleanupStatus::clean, false, {}, {}},
      {"clean delivery", DiskRoot::Delivery, DiskCleanupStatus::clean, true, {ready}, {}},
      {"failed, warning or not", DiskRoot::Execution, DiskCleanupStatus::failed, true, {failed}, {}},
      {"deferred of a failed run", DiskRoot::Delivery, DiskCleanupStatus::deferred, false, {deferred}, {}},
      {"deferred of a stopped run", DiskRoot::Execution, DiskCleanupStatus::deferred, true, {}, deferred},
      {"retained of a stopped run", DiskRoot::Delivery, DiskCleanupStatus::retained, true, {}, deferred},
  };
  // Both sides run against the same expectations, which is what holds them to one rule.
  for (const EndSide side : {EndSide::Loop, EndSide::Outer}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (side == EndSide::Loop ? " (loop)" : " (outer)"));
      RunEnd end = run_end_new();
      ASSERT_TRUE(settle_drains(end, {true, true, true}).empty());
      ASSERT_EQ(lifecycle_step(end, DiskLifecycleEvent::Kind::ReportCompleted), EndAnswer::Accepted);
      ASSERT_EQ(request_root_cleanup(end, c.root, side).answer, EndAnswer::Accepted);
      RootCleanupOutcome outcome = root_cleanup_outcome(c.root, c.status, "busy");
      // Attached in every case, so the rows that do not expect it prove that it is dropped, as for
      // a clean execution root or a failed removal.
      outcome.cleanup_ready_failures = {ready};
      const RootEnd ended = finish_root_cleanup(end, c.root, outcome, side, c.warn);
      EXPECT_EQ(ended.answer, EndAnswer::Accepted);
      EXPECT_EQ(ended.refusal, std::nullopt);
      EXPECT_EQ(ended.failures, c.failures);
      EXPECT_EQ(ended.warning, c.warning);
      EXPECT_EQ(root_cleanup_state(end, c.root),
                c.status == DiskCleanupStatus::clean ? RootCleanupState::Completed : RootCleanupState::Requested);
    }
  }
}

// Every refusal of a root's end has its own text; the finalization's say
// "outer", the loop's name how its execution root ended.
TEST(RunEnd, EachRefusedStepOfARootsEndIsNamed) {
  // Falls back to a readable text when no refusal is present, so a missing one shows as a mismatch
  // instead of reading an empty optional.
  const auto refusal = [](const RootEnd& ended) {
    EXPECT_EQ(ended.answer, EndAnswer::Rejected);
    return ended.refusal ? ended.refusal->message : std::string("(none)");
  };
  const auto fresh = [] { return run_end_new(); };  // drains unsettled: every request is refused
  // Settled drains are enough for a request, even with the third proof false, so the refusal under
  // test comes from the finishing call. EXPECT is used because GoogleTest's ASSERT macros return
  // without a value and cannot stand in a lambda that returns one.
  const auto requested = [](DiskRoot root) {
    RunEnd end = run_end_new();
    EXPECT_TRUE(settle_drains(end, {true, true, false}).empty());  // a root may not be cleaned
    EXPECT_EQ(lifecycle_step(end, DiskLifecycleEvent::Kind::ReportCompleted), EndAnswer::Accepted);
    EXPECT_EQ(request_root_cleanup(end, root, EndSide::Loop).answer, EndAnswer::Accepted);
    return end;
  };
  const auto ended = [&](DiskRoot root, DiskCleanupStatus status, EndSide side) {
    RunEnd end = requested(root);
    return refusal(finish_root_cleanup(end, root, root_cleanup_outcome(root, status, "x"), side, false));
  };
  {
    RunEnd end = fresh();
    EXPECT_EQ(refusal(request_root_cleanup(end, DiskRoot::Execution, EndSide::Loop)),
              "disk lifecycle rejected execution cleanup request");
  }
  {
    RunEnd end = fresh();
    EXPECT_EQ(refusal(request_root_cleanup(end, DiskRoot::Delivery, EndSide::Outer)),
              "disk lifecycle rejected outer delivery cleanup request");
  }
  {
    RunEnd end = fresh();
    EXPECT_EQ(refusal(defer_root_cleanup(end, DiskRoot::Delivery, "x", EndSide::Outer, false)),
              "disk lifecycle rejected deferred outer delivery cleanup");
  }
  EXPECT_EQ(ended(DiskRoot::Execution, DiskCleanupStatus::clean, EndSide::Loop),
            "disk lifecycle rejected clean execution cleanup");
  EXPECT_EQ(ended(DiskRoot::Execution, DiskCleanupStatus::failed, EndSide::Loop),
            "disk lifecycle rejected failed execution cleanup");
  // The same failed status reads "failed" for the loop's execution root but "incomplete" for its
  // delivery root.
  EXPECT_EQ(ended(DiskRoot::Delivery, DiskCleanupStatus::failed, EndSide::Loop),
            "disk lifecycle rejected incomplete delivery cleanup");
  EXPECT_EQ(ended(DiskRoot::Execution, DiskCleanupStatus::failed, EndSide::Outer),
            "disk lifecycle rejected outer incomplete execution cleanup");
  EXPECT_EQ(ended(DiskRoot::Delivery, DiskCleanupStatus::clean, EndSide::Outer),
            "disk lifecycle rejected outer clean delivery cleanup");
  {
    // A deferral refused after the request: the root was finished already.
    RunEnd end = requested(DiskRoot::Delivery);
    ASSERT_EQ(leave_root_cleanup(end, DiskRoot::Delivery, "x", EndSide::Loop, false).answer, EndAnswer::Accepted);
    EXPECT_EQ(refusal(leave_root_cleanup(end, DiskRoot::Delivery, "x", EndSide::Loop, false)),
              "disk lifecycle rejected deferred delivery cleanup");
  }
}

// The copies' release failed: when it was removing them, that is the
// execution root's cleanup, recorded once and judged by the one rule;
// otherwise nothing is recorded.
TEST(RunEnd, CopiesThatCouldNotBeRemovedAreTheExecutionRootsCleanup) {
  const RunFailure failed{"workspace.cleanup.failed", "busy", RunFailureKind::Failed};
  const RunFailure deferred{"workspace.cleanup.deferred", "busy", RunFailureKind::Deferred};
  struct Case {
    std::string_view name;
    // Runs on a fresh RunEnd before the call under test. A failed ASSERT inside it leaves only
    // this function, and the test body goes on.
    std::function<void(RunEnd&)> arrange;
    DiskCleanupStatus status;
    std::optional<RootEnd> expected;
    RootCleanupState state;
    bool failed_removal;
  };
  const auto removing = [](RunEnd& end) {
    ASSERT_TRUE(settle_drains(end, {true, true, true}).empty());
    // Set by hand beside the settled lifecycle, as the RunEnd keeps this flag apart from the
    // lifecycle's own record of the drains.
    end.drains_proven = true;
    end.copies_removal = RunEnd::CopiesRemoval::Started;
  };
  const Case cases[] = {
      {"the copies were being removed: the root fails the run", removing, DiskCleanupStatus::failed,
       RootEnd{EndAnswer::Accepted, {}, {failed}, {}}, RootCleanupState::Requested, true},
      {"left for the janitor by a stopped run: a warning",
       [&](RunEnd& end) {
         // The Cancellation budget is what turns the deferral into a warning instead of a failure.
         removing(end);
         end.stopping = true;
         end.budget = ShutdownBudget{EndInstant{} + 5s, StopCause::Cancellation};
       },
       DiskCleanupStatus::deferred, RootEnd{EndAnswer::Accepted, {}, {}, deferred}, RootCleanupState::Requested, true},
      {"a release that kept them: nothing recorded",
       [](RunEnd& end) {
         ASSERT_TRUE(settle_drains(end, {true, true, true}).empty());
         end.drains_proven = true;
       },
       DiskCleanupStatus::failed, std::nullopt, RootCleanupState::NotAttempted, false},
      {"the root taken in hand already: nothing recorded",
       [&](RunEnd& end) {
         removing(end);
         ASSERT_EQ(request_root_cleanup(end, DiskRoot::Execution, EndSide::Loop).answer, EndAnswer::Accepted);
       },
       DiskCleanupStatus::failed, std::nullopt, RootCleanupState::Requested, false},
      {"a sealed lifecycle refuses the request",
       [&](RunEnd& end) {
         // Must come before the lifecycle is sealed, because a completed lifecycle refuses to
         // settle drains. The refused request still leaves the root's state at Requested, while
         // the removal is not marked Failed.
         removing(end);
         end.lifecycle.completed = true;
       },
       DiskCleanupStatus::failed,
       RootEnd{EndAnswer::Rejected,
               RunFailure{{}, "disk lifecycle rejected execution cleanup request", RunFailureKind::Failed},
               {},
               {}},
       RootCleanupState::Requested, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunEnd end = run_end_new();
    c.arrange(end);
    // Copied after the arrangement, so the comparison below sees only what the call itself
    // changed.
    const DiskLifecycle before = end.lifecycle;
    const std::optional<RootEnd> ended =
        fail_copies_release(end, root_cleanup_outcome(DiskRoot::Execution, c.status, "busy"));
    EXPECT_EQ(ended, c.expected);
    EXPECT_EQ(end.execution_cleanup_state, c.state);
    EXPECT_EQ(end.copies_removal == RunEnd::CopiesRemoval::Failed, c.failed_removal);
    if (!ended || ended->answer == EndAnswer::Rejected) {
      EXPECT_EQ(end.lifecycle, before);
    } else {
      EXPECT_EQ(holds(end.lifecycle.failed, DiskRoot::Execution), c.status == DiskCleanupStatus::failed);
      EXPECT_EQ(holds(end.lifecycle.deferred, DiskRoot::Execution), c.status == DiskCleanupStatus::deferred);
    }
  }
}

// A drain recorded as failed stays failed although all the proofs passed later are true. The
// remaining drains are still settled from those proofs, and cleanup stays barred because the
// earlier record outweighs them.
TEST(RunEnd, DrainsTheLoopSettledAreNotSettledAgain) {
  RunEnd end = run_end_new();
  ASSERT_EQ(record_disk_event(end.lifecycle, DiskLifecycleEvent::of(DiskLifecycleEvent::Kind::ProcessDrainFailed)),
            DiskEventAnswer::Accepted);
  EXPECT_TRUE(settle_drains(end, {true, true, true}).empty());
  EXPECT_EQ(end.lifecycle.process_drain, Settlement::Failed);
  EXPECT_EQ(end.lifecycle.output_drain, Settlement::Proven);
  EXPECT_FALSE(drains_allow_cleanup(end, {true, true, true}));
  // A completed lifecycle refuses them all, in order.
  RunEnd done = run_end_new();
  done.lifecycle.completed = true;
  EXPECT_EQ(settle_drains(done, {}),
            (std::vector{DrainSettlement::Process, DrainSettlement::Output, DrainSettlement::Monitor}));
}

// The deadline, 50s, lies before now, 100s, so the results show which instant the 2s grace was
// added to: a failed loop gets 102s, a loop that ran out gets 52s. A budget already set is kept as
// it is, even when the loop also failed.
TEST(RunEnd, TheBudgetIsFixedOnceAndItsCauseDecidesTheDeferralRule) {
  const EndInstant now = EndInstant{} + 100s;
  const EndInstant deadline = EndInstant{} + 50s;
  struct Case {
    std::string_view name;
    std::optional<ShutdownBudget> preset;
    bool loop_failed;
    ShutdownBudget expected;
  };
  const Case cases[] = {
      {"a stop fixed it", ShutdownBudget{now, StopCause::Cancellation}, true, {now, StopCause::Cancellation}},
      {"a failed loop", std::nullopt, true, {now + 2s, StopCause::Failure}},
      {"a loop that ran out", std::nullopt, false, {deadline + 2s, StopCause::TotalTimeout}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunEnd end = run_end_new();
    end.budget = c.preset;
    EXPECT_EQ(fix_shutdown_budget(end, c.loop_failed, now, deadline, 2s), c.expected);
    EXPECT_EQ(end.budget, c.expected);
  }
  // Adding 2s to an instant 1s below the maximum would overflow, so the starting instant comes
  // back unchanged rather than clamped to the maximum.
  EXPECT_EQ(end_instant_after(EndInstant::max() - 1s, 2s), EndInstant::max() - 1s);

  const ShutdownBudget failure{now, StopCause::Failure};
  // Without a budget nothing warns, even with the second argument true. That argument decides only
  // for a Failure budget; a timeout or a cancellation warns with it false.
  EXPECT_FALSE(deferrals_warn(std::nullopt, true));
  EXPECT_FALSE(deferrals_warn(failure, false));
  EXPECT_TRUE(deferrals_warn(failure, true));
  EXPECT_TRUE(deferrals_warn(ShutdownBudget{now, StopCause::TotalTimeout}, false));
  EXPECT_TRUE(deferrals_warn(ShutdownBudget{now, StopCause::Cancellation}, false));
}

}  // namespace
}  // namespace zorbek::core
