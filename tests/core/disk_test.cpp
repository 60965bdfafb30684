/*
 * Pins when a disk observation stops a run, which lifecycle events are accepted in which order,
 * and which capability probes pass validation. The lifecycle tests write a run as a list of steps,
 * each pairing an event with its expected answer, and run_steps feeds them to one fresh lifecycle,
 * so a step's answer depends on the state left by the steps before it. Scripts about cleanup and
 * completion start from a shared prefix that settles the drains, then append their own tail. The
 * returned lifecycle is then inspected for its stop, its secondary findings and its completion.
 */
#include "core/disk.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace zorbek::core {
namespace {

using EK = DiskLifecycleEvent::Kind;
using OK = DiskCleanupStatus;
// The short names keep each script row on one line, so a script reads as a column of events beside
// a column of answers.
constexpr auto A = DiskEventAnswer::Accepted;
constexpr auto R = DiskEventAnswer::Rejected;

// Both limits are inclusive: usage equal to the maximum stops the run, and so does free space
// equal to the reserve.
TEST(DiskStopCheck, BoundsIncludeEquality) {
  // Usage 100 meets the maximum of 100 while 500 free is far above the reserve of 10, so the size
  // stop stands alone with no secondaries.
  const DiskObservation at_max{100, 500, {0, 5}};
  auto stop = disk_stop_check(100, 10, at_max);
  ASSERT_TRUE(stop);
  EXPECT_EQ(stop->code, "workspace.size.exceeded");
  EXPECT_EQ(stop->stop_code, DiskStopCode::workspace_size_exceeded);
  EXPECT_TRUE(stop->secondaries.empty());
  EXPECT_EQ(stop->observation, at_max);
  EXPECT_EQ(stop->message, std::nullopt);

  // Here the other limit is met: 10 free is not above the reserve of 10, and usage 10 is well
  // under 100.
  const DiskObservation at_reserve{10, 10, {}};
  stop = disk_stop_check(100, 10, at_reserve);
  ASSERT_TRUE(stop);
  EXPECT_EQ(stop->code, "filesystem.reserve.reached");
  EXPECT_TRUE(stop->secondaries.empty());

  // With both limits met the reserve becomes the stop and the size finding moves to the
  // secondaries, carrying the same observation. Swapping that precedence would change the reported
  // code.
  const DiskObservation both{100, 10, {}};
  stop = disk_stop_check(100, 10, both);
  ASSERT_TRUE(stop);
  EXPECT_EQ(stop->stop_code, DiskStopCode::filesystem_reserve_reached);
  ASSERT_EQ(stop->secondaries.size(), 1u);
  EXPECT_EQ(stop->secondaries[0],
            (DiskSecondary{DiskSecondary::Observation{DiskStopCode::workspace_size_exceeded, both}}));

  // One unit inside each limit, 99 below 100 and 11 above 10, gives no stop at all.
  EXPECT_FALSE(disk_stop_check(100, 10, DiskObservation{99, 11, {}}));
}

// Dereferences the result unchecked, which holds because the two roots differ; a repeated root
// would yield an error instead of a lifecycle.
DiskLifecycle fresh() { return *disk_lifecycle_new({DiskRoot::Execution, DiskRoot::Delivery}); }

DiskLifecycleEvent ev(EK kind) { return DiskLifecycleEvent::of(kind); }
DiskLifecycleEvent request(DiskRoot root) { return DiskLifecycleEvent::cleanup_requested(root); }
// Takes the root before the message, unlike the factory it calls, so that scripts can leave the
// message out for outcomes that need none.
DiskLifecycleEvent finish(OK kind, DiskRoot root, std::string message = "") {
  return DiskLifecycleEvent::cleanup_finished(kind, std::move(message), root);
}

// One row of a script: the event to record and the answer it must get in the state reached so far.
struct Step {
  DiskLifecycleEvent event;
  DiskEventAnswer answer;
};

// Feeds the steps in order and checks every answer; a rejected step must
// leave the lifecycle unchanged.
DiskLifecycle run_steps(const std::vector<Step>& steps) {
  auto lifecycle = fresh();
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    // Taken before the event is recorded, since record_disk_event changes the lifecycle in place
    // and nothing else would show what a rejected event had altered.
    const auto before = clone_disk_lifecycle(lifecycle);
    // A wrong answer does not end the script; later steps still run, so the first trace index
    // reported is the one to look at.
    EXPECT_EQ(record_disk_event(lifecycle, steps[i].event), steps[i].answer);
    if (steps[i].answer == R) {
      EXPECT_EQ(lifecycle, before);
    }
  }
  return lifecycle;
}

// Two dispatches are followed by a single proven process drain, after which CompleteRunInOrder
// finds zero dispatches outstanding. All three drains must be settled before a cleanup request is
// accepted.
const std::vector<Step> k_drains_proven = {
    {ev(EK::GuardedDispatch), A},   {ev(EK::GuardedDispatch), A},   {ev(EK::ProcessDrainProven), A},
    {ev(EK::OutputDrainProven), A}, {ev(EK::MonitorJoinProven), A},
};

// The prefix is taken by value, so appending to it leaves the shared constant as it was for the
// next script.
std::vector<Step> with(std::vector<Step> prefix, const std::vector<Step>& more) {
  prefix.insert(prefix.end(), more.begin(), more.end());
  return prefix;
}

TEST(DiskLifecycle, NewRefusesDuplicateRoot) {
  auto duplicate = disk_lifecycle_new({DiskRoot::Execution, DiskRoot::Execution});
  ASSERT_FALSE(duplicate);
  EXPECT_EQ(duplicate_disk_root_message(duplicate.error()), "duplicate disk root Execution");
  auto lifecycle = fresh();
  // The execution root is kept out of delivery_roots, although both roots were passed in one list.
  EXPECT_EQ(lifecycle.delivery_roots, std::vector<DiskRoot>{DiskRoot::Delivery});
}

TEST(DiskLifecycle, CompleteRunInOrder) {
  // Delivery cleanup waits for the report to settle, each root is requested and finished once, and
  // completion waits for the delivery root. After completion even a new dispatch is refused.
  auto l = run_steps(with(k_drains_proven, {
                                               {request(DiskRoot::Delivery), R},  // report pending
                                               {ev(EK::ReportCompleted), A},
                                               {request(DiskRoot::Execution), A},
                                               {request(DiskRoot::Execution), R},
                                               {finish(OK::clean, DiskRoot::Execution), A},
                                               {finish(OK::clean, DiskRoot::Execution), R},
                                               {request(DiskRoot::Delivery), A},
                                               {ev(EK::RunCompleted), R},  // delivery not finished
                                               {finish(OK::clean, DiskRoot::Delivery), A},
                                               {ev(EK::RunCompleted), A},
                                               {ev(EK::GuardedDispatch), R},
                                               {ev(EK::RunCompleted), R},
                                           }));
  EXPECT_TRUE(l.completed);
  EXPECT_EQ(l.outstanding_dispatches, 0u);
  EXPECT_TRUE(disk_drains_proven(l));
}

TEST(DiskLifecycle, DispatchesAndDrainSettlement) {
  // A failed drain counts as settled: it opens the way to cleanup requests and refuses both a
  // later proof and new dispatches. It also narrows what a cleanup may end as, since clean and
  // failed are refused and only deferred is accepted.
  auto l = run_steps({
      {ev(EK::GuardedDispatch), A},
      {ev(EK::OutputDrainProven), A},
      {ev(EK::MonitorJoinProven), A},
      {request(DiskRoot::Execution), R},  // process drain pending, one dispatch outstanding
      {ev(EK::ProcessDrainFailed), A},
      {ev(EK::ProcessDrainProven), R},
      {ev(EK::GuardedDispatch), R},
      {request(DiskRoot::Execution), A},
      {finish(OK::clean, DiskRoot::Execution), R},  // drain failed
      {finish(OK::failed, DiskRoot::Execution, "x"), R},
      {finish(OK::deferred, DiskRoot::Execution, "drain not proven"), A},
      {ev(EK::ReportCompleted), A},
      {request(DiskRoot::Delivery), A},
      {finish(OK::deferred, DiskRoot::Delivery, "drain not proven"), A},
      {ev(EK::RunCompleted), R},  // deferred roots
  });
  // The failed process drain supplies the stop. It comes from no measurement, so the observation
  // stays empty.
  ASSERT_TRUE(l.stop);
  EXPECT_EQ(l.stop->code, "process.failed");
  EXPECT_EQ(l.stop->message, "process drain failed");
  EXPECT_EQ(l.stop->stop_code, DiskStopCode::process_failed);
  EXPECT_EQ(l.stop->observation, std::nullopt);
  // Equal findings are listed once.
  ASSERT_EQ(l.secondaries.size(), 1u);
  EXPECT_EQ(l.secondaries[0], (DiskSecondary{DiskSecondary::Error{"workspace.cleanup.deferred", "drain not proven"}}));
}

TEST(DiskLifecycle, CleanupFindingsKeepDistinctMessagesInOrder) {
  // Both roots may be in progress together, and their findings are listed in the order the
  // cleanups finished, not the order of the requests' roots. Finishing a root that was not
  // requested is refused.
  auto l = run_steps(with(k_drains_proven, {
                                               {ev(EK::ReportCompleted), A},
                                               {finish(OK::clean, DiskRoot::Execution), R},  // not requested
                                               {request(DiskRoot::Execution), A},
                                               {request(DiskRoot::Delivery), A},
                                               {finish(OK::failed, DiskRoot::Execution, "busy"), A},
                                               {finish(OK::deferred, DiskRoot::Delivery, "later"), A},
                                           }));
  ASSERT_EQ(l.secondaries.size(), 2u);
  EXPECT_EQ(std::get<DiskSecondary::Error>(l.secondaries[0].finding).code, "workspace.cleanup.failed");
  EXPECT_EQ(std::get<DiskSecondary::Error>(l.secondaries[1].finding).message, "later");
  EXPECT_FALSE(l.stop) << "a cleanup finding never becomes the stop";
}

TEST(DiskLifecycle, RunCompletionRules) {
  // The tail runs after the proven drains; completion is the answer expected for a RunCompleted
  // event added behind it.
  struct Case {
    std::string_view name;
    std::vector<Step> tail;
    DiskEventAnswer completion;
  };
  // A failed report or a delivery root that was merely retained blocks completion. An execution
  // root that was retained or failed does not, as long as the delivery root is clean.
  const Case cases[] = {
      {"report failed",
       {{ev(EK::ReportFailed), A},
        {request(DiskRoot::Execution), A},
        {finish(OK::clean, DiskRoot::Execution), A},
        {request(DiskRoot::Delivery), A},
        {finish(OK::clean, DiskRoot::Delivery), A}},
       R},
      {"delivery only retained",
       {{ev(EK::ReportCompleted), A},
        {request(DiskRoot::Execution), A},
        {finish(OK::clean, DiskRoot::Execution), A},
        {request(DiskRoot::Delivery), A},
        {finish(OK::retained, DiskRoot::Delivery), A}},
       R},
      {"execution retained, delivery clean",
       {{ev(EK::ReportCompleted), A},
        {request(DiskRoot::Execution), A},
        {finish(OK::retained, DiskRoot::Execution), A},
        {request(DiskRoot::Delivery), A},
        {finish(OK::clean, DiskRoot::Delivery), A}},
       A},
      {"execution failed, delivery clean",
       {{ev(EK::ReportCompleted), A},
        {request(DiskRoot::Execution), A},
        {finish(OK::failed, DiskRoot::Execution, "m"), A},
        {request(DiskRoot::Delivery), A},
        {finish(OK::clean, DiskRoot::Delivery), A}},
       A},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto steps = with(k_drains_proven, c.tail);
    steps.push_back({ev(EK::RunCompleted), c.completion});
    run_steps(steps);
  }
}

TEST(DiskCapabilityProbe, Checks) {
  struct Case {
    std::string_view name;
    std::string backend;
    DiskCapabilityProbe probe;
    std::string error;
  };
  // Each refused case breaks one rule and keeps the others valid, so the error can be tied to that
  // rule. The observation length is bounded at both ends: 0 and 4097 bytes fail with the same
  // text, 1 and 4096 pass.
  const Case cases[] = {
      {"not verified",
       "linux_project_quota",
       {"project_quota", "x", false},
       "aggregate disk capability probe did not verify"},
      {"unregistered backend",
       "other",
       {"project_quota", "x", true},
       "aggregate disk backend and capability are not registered"},
      {"unregistered capability",
       "linux_project_quota",
       {"quota", "x", true},
       "aggregate disk backend and capability are not registered"},
      {"empty observation",
       "linux_project_quota",
       {"project_quota", "", true},
       "aggregate disk capability observation must contain at most 4096 bytes"},
      {"4097 bytes",
       "linux_project_quota",
       {"project_quota", std::string(4097, 'a'), true},
       "aggregate disk capability observation must contain at most 4096 bytes"},
      {"1 byte", "linux_project_quota", {"project_quota", "a", true}, ""},
      {"4096 bytes", "linux_project_quota", {"project_quota", std::string(4096, 'a'), true}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = disk_capability_probe_check(c.backend, c.probe);
    // An empty expected error stands for success, so one comparison covers both outcomes.
    EXPECT_EQ(result ? "" : result.error(), c.error);
    if (result) {
      EXPECT_EQ(result->probe, c.probe);
    }
  }
}

}  // namespace
}  // namespace zorbek::core
