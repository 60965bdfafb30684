/*
 * Drives cleanup_managed_roots_within_budget with a root whose marker, release and thread spawner
 * are lambdas over the fixture's fields, then reads the outcome it yields. A test sets spawns_,
 * releases_ or mark_fails_, calls start(), and takes turns between settle() and advancing the
 * virtual clock, so nothing waits for real time. The marker step asks the spawner first and the
 * release step after it, so the position of an entry in spawns_ picks the step that is disturbed.
 * The last two tests call attach_cleanup_ready_failure directly, to check how long texts are cut
 * and how a failed step is recorded.
 */
#include "cli/run/managed_root_cleanup.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "cli/wait/wait_fixture.hpp"
#include "support/virtual_clock.hpp"

namespace zorbek::cli::run {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using wait::testing::settle;
using wait::testing::spawn;
using Kind = core::DiskCleanupStatus;

// The outcome's failure line; empty for a clean one.
std::string failure_text(const core::RootCleanupOutcome& outcome) {
  // The status is tested first, so root_cleanup_failure is asked only about outcomes that are not
  // clean. A clean outcome can still carry details, as after a failed marker, and gives an empty
  // line all the same.
  return outcome.status == core::DiskCleanupStatus::clean ? std::string()
                                                          : core::run_failure_text(core::root_cleanup_failure(outcome));
}
using workspace::WorkspaceOwner;

// Builds the record that a release hands back. Fields not set here, such as remaining_root and the
// omitted count, keep their defaults. With busy set, the attempt counts as one to be made again
// while budget is left.
core::RootCleanupOutcome released(core::DiskCleanupStatus status, std::vector<std::string> details = {},
                                  bool busy = false) {
  core::RootCleanupOutcome record;
  record.status = status;
  record.details = std::move(details);
  record.coordinator_busy = busy;
  return record;
}

// The cleanup threads are replaced by a spawner the test controls: a job
// runs at once, is held back (to answer after the wait ended), or its thread
// cannot start.
class ManagedRootCleanupTest : public ::testing::Test {
 protected:
  enum class Spawn { Inline, Hold, Refuse };

  // The lambdas capture this, so neither the root nor a job made from it may outlive the fixture.
  // A test can swap one callback before it passes the root on, as the throwing-marker test does.
  ManagedRootCleanup root() {
    ManagedRootCleanup root;
    root.root_text = "/managed/run-1";
    // The tests that look at root_id expect "delivery" for this owner.
    root.owner = WorkspaceOwner::public_delivery;
    root.mark_cleanup_ready = [this]() -> std::expected<void, workspace::WorkspaceError> {
      ++marks_;
      if (mark_fails_) {
        return std::unexpected(workspace::invalid_path("marker"));
      }
      return {};
    };
    root.release = [this](wait::Duration remaining) {
      remaining_.push_back(remaining);
      // The budget was pushed just before, so size() - 1 is this call's index from zero. Past the
      // end of releases_ the last record repeats: with one record, calls 0, 1 and 2 all read index
      // 0. releases_ must not be empty, or at() throws.
      core::RootCleanupOutcome next = releases_.at(std::min(remaining_.size() - 1, releases_.size() - 1));
      return next;
    };
    root.namespace_cleanup = [](std::string detail) { return released(core::DiskCleanupStatus::failed, {detail}); };
    root.spawn = [this](std::move_only_function<void()> job) -> std::expected<void, std::string> {
      // Each call takes one entry from the front, and an empty list means Inline. A test therefore
      // lists the steps only up to the one it disturbs: {Inline, Hold} lets the marker run and
      // holds the release.
      const Spawn how = spawns_.empty() ? Spawn::Inline : spawns_.front();
      if (!spawns_.empty()) {
        spawns_.erase(spawns_.begin());
      }
      if (how == Spawn::Refuse) {
        return std::unexpected(std::string("Resource temporarily unavailable (os error 11)"));
      }
      if (how == Spawn::Hold) {
        // Moving the job into held_ keeps it alive after the spawner returned, and the test
        // decides when it runs.
        held_.push_back(std::move(job));
      } else {
        // An inline job has finished, answer included, before the spawner returns.
        job();
      }
      return {};
    };
    return root;
  }

  // The deadline is an instant of the virtual clock. Each call makes a fresh root, but spawns_,
  // held_ and remaining_ carry over between calls in the same test.
  std::shared_ptr<wait::testing::Outcome<core::RootCleanupOutcome>> start(wait::Instant deadline) {
    return spawn(io_, cleanup_managed_roots_within_budget(root(), clock_, deadline));
  }

  asio::io_context io_;
  std::shared_ptr<zorbek::testing::VirtualClock> clock_ = std::make_shared<zorbek::testing::VirtualClock>();
  std::vector<Spawn> spawns_;
  std::vector<std::move_only_function<void()>> held_;
  std::vector<core::RootCleanupOutcome> releases_{released(core::DiskCleanupStatus::clean)};
  // The budget given to each release call, in call order; empty means that no release ran.
  std::vector<wait::Duration> remaining_;
  int marks_ = 0;
  bool mark_fails_ = false;
};

// Each cleanup-ready failure as its line reads.
std::vector<std::string> ready_texts(const core::RunFailures& failures) {
  std::vector<std::string> out;
  for (const core::RunFailure& failure : failures) {
    out.push_back(core::run_failure_text(failure));
  }
  return out;
}

// Feeds one record per status through the release. A retained root keeps its status though its
// line carries the deferred code, while cleanup_after_delivery is not accepted as a release's
// answer and becomes failed, with the reason saying so.
TEST_F(ManagedRootCleanupTest, ReleaseStatusDecidesTheOutcome) {
  struct Case {
    core::DiskCleanupStatus status;
    Kind kind;
    std::string message;
  };
  const Case cases[] = {
      {core::DiskCleanupStatus::clean, Kind::clean, ""},
      {core::DiskCleanupStatus::failed, Kind::failed, "workspace.cleanup.failed: a; b; 3 more details omitted"},
      {core::DiskCleanupStatus::deferred, Kind::deferred, "workspace.cleanup.deferred: a; b; 3 more details omitted"},
      {core::DiskCleanupStatus::retained, Kind::retained,
       "workspace.cleanup.deferred: retained: a; b; 3 more details omitted"},
      {core::DiskCleanupStatus::cleanup_after_delivery, Kind::failed,
       "workspace.cleanup.failed: invalid execution cleanup status: a; b; 3 more details omitted"},
  };
  for (const Case& c : cases) {
    core::RootCleanupOutcome record = released(c.status, {"a", "b"});
    // Two details are passed and three are said to be left out, which is where "a; b; 3 more
    // details omitted" comes from.
    record.omitted_detail_count = 3;
    releases_ = {record};
    auto outcome = start(clock_->now() + 2s);
    settle(io_);
    ASSERT_TRUE(outcome->done);
    EXPECT_EQ(outcome->value->status, c.kind);
    EXPECT_EQ(failure_text(*outcome->value), c.message);
    // A deferred cleanup is the janitor's: its failure says so by its kind.
    if (c.kind != Kind::clean) {
      EXPECT_EQ(core::root_cleanup_failure(*outcome->value).kind == core::RunFailureKind::Deferred,
                c.kind == Kind::deferred || c.kind == Kind::retained);
    }
    // The release's record is the outcome, with its reason beside it.
    core::RootCleanupOutcome kept = *outcome->value;
    // The status may have been mapped and the reason added, so both are set back before the
    // comparison; everything else must equal the record. It matters for cleanup_after_delivery,
    // whose outcome says failed.
    kept.status = record.status;
    kept.reason.clear();
    EXPECT_EQ(kept, record);
  }
}

// The summary is words: the details, how many more were omitted, and the
// root left on disk, as it is named.
TEST_F(ManagedRootCleanupTest, RemainingRootIsNamedAsItIs) {
  core::RootCleanupOutcome record = released(core::DiskCleanupStatus::failed);
  // The quotes are part of the path: a line that escaped them would show backslashes and fail the
  // comparison. With no details given, the root is all the line has to tell.
  record.remaining_root = "/m/\"r\"";
  releases_ = {record};
  auto outcome = start(clock_->now() + 2s);
  settle(io_);
  ASSERT_TRUE(outcome->done);
  EXPECT_EQ(failure_text(*outcome->value), "workspace.cleanup.failed: left on disk: /m/\"r\"");
}

// Covers both steps, each with a thread that cannot start and with an answer that does not come in
// time. The first ends as failed, the second as deferred. releases_ keeps its default clean
// record, so an outcome that is not clean also shows that no release answer was used.
TEST_F(ManagedRootCleanupTest, JobsWithoutAnAnswer) {
  const std::string did_not_complete = "cleanup-ready: cleanup-ready operation did not complete";
  struct Case {
    const char* name;
    std::vector<Spawn> spawns;
    bool past_deadline;
    Kind kind;
    std::string message;
    std::vector<std::string> details;
    std::string remaining;
  };
  const std::string start_failed =
      "workspace.cleanup.failed: cleanup thread could not start: "
      "Resource temporarily unavailable (os error 11)";
  // The first detail already begins with its code, and the line shows that code once. It is not
  // put in front a second time.
  const Case cases[] = {
      {"marker thread refused",
       {Spawn::Refuse},
       false,
       Kind::failed,
       start_failed + "; " + did_not_complete,
       {start_failed, did_not_complete},
       "/managed/run-1"},
      {"marker past the deadline",
       {Spawn::Hold},
       true,
       Kind::deferred,
       "workspace.cleanup.deferred: cleanup operation timed out; " + did_not_complete,
       {"workspace.cleanup.deferred: cleanup operation timed out", did_not_complete},
       "/managed/run-1"},
      {"release thread refused",
       {Spawn::Inline, Spawn::Refuse},
       false,
       Kind::failed,
       start_failed,
       {start_failed},
       "/managed/run-1"},
      {"release past the deadline",
       {Spawn::Inline, Spawn::Hold},
       false,
       Kind::deferred,
       "workspace.cleanup.deferred: cleanup operation timed out",
       {"workspace.cleanup.deferred: cleanup operation timed out"},
       "/managed/run-1"},
  };
  for (const Case& c : cases) {
    // Jobs held in the case before are dropped, so the loop at the end runs only this case's own.
    spawns_ = c.spawns;
    held_.clear();
    // A deadline one second behind the clock has passed before the marker starts. The other cases
    // get 2s, which the advance below uses up exactly.
    const wait::Instant deadline = clock_->now() + (c.past_deadline ? -1s : 2s);
    auto outcome = start(deadline);
    settle(io_);
    // A held release is still being waited for here, and moving the clock to the deadline ends
    // that wait. Cases that have their outcome already leave the clock alone.
    if (!outcome->done) {
      clock_->advance(2s);
      settle(io_);
    }
    ASSERT_TRUE(outcome->done) << c.name;
    EXPECT_EQ(outcome->value->status, c.kind) << c.name;
    EXPECT_EQ(failure_text(*outcome->value), c.message) << c.name;
    EXPECT_EQ(outcome->value->details, c.details) << c.name;
    // The root stays on disk: the record names it, and whose it is.
    EXPECT_EQ(outcome->value->remaining_root, c.remaining) << c.name;
    EXPECT_EQ(outcome->value->root_id, "delivery") << c.name;
    for (auto& job : held_) {
      job();  // a late answer is refused without harm
    }
  }
}

// The marker runs inline, so an exception not caught within the job would come out of the spawner
// itself. It has to end as a failed outcome instead, which names the stopped thread first and the
// cleanup-ready step after it.
TEST_F(ManagedRootCleanupTest, AThrowingMarkerIsAStoppedThread) {
  auto root_under_test = root();
  root_under_test.mark_cleanup_ready = []() -> std::expected<void, workspace::WorkspaceError> {
    throw std::runtime_error("boom");
  };
  auto outcome =
      spawn(io_, cleanup_managed_roots_within_budget(std::move(root_under_test), clock_, clock_->now() + 2s));
  settle(io_);
  ASSERT_TRUE(outcome->done);
  EXPECT_EQ(outcome->value->status, Kind::failed);
  EXPECT_EQ(failure_text(*outcome->value),
            "workspace.cleanup.failed: cleanup thread stopped without a result; cleanup-ready: cleanup-ready operation "
            "did not complete");
}

TEST_F(ManagedRootCleanupTest, BudgetGoneAfterTheMarkerStartsNoRelease) {
  spawns_ = {Spawn::Hold};
  auto outcome = start(clock_->now() + 1s);
  settle(io_);
  // The order matters: the clock reaches the deadline, and the marker answers before io_ is
  // settled again. Settling in between would give the timeout the chance to end the wait first,
  // and the line would then speak of a timed-out operation.
  clock_->advance(1s);
  held_.front()();  // the marker answers at the deadline: the answer wins, the budget is gone
  settle(io_);
  ASSERT_TRUE(outcome->done);
  EXPECT_EQ(outcome->value->status, Kind::deferred);
  EXPECT_EQ(failure_text(*outcome->value), "workspace.cleanup.deferred: managed-root cleanup budget expired");
  EXPECT_EQ(outcome->value->remaining_root, "/managed/run-1");
  EXPECT_EQ(outcome->value->root_id, "delivery");
  // With nothing left of the 1s budget the release is not called at all, so no budget was recorded
  // for it.
  EXPECT_TRUE(remaining_.empty());
}

TEST_F(ManagedRootCleanupTest, ABusyReleaseIsRetriedUntilItAnswers) {
  releases_ = {released(core::DiskCleanupStatus::deferred, {"busy"}, true),
               released(core::DiskCleanupStatus::deferred, {"busy"}, true), released(core::DiskCleanupStatus::clean)};
  auto outcome = start(clock_->now() + 2s);
  // Each round lets the current attempt answer and then moves the clock by 10ms. The limit of ten
  // rounds keeps a cleanup that never ends from hanging the test.
  for (int step = 0; step < 10 && !outcome->done; ++step) {
    settle(io_);
    clock_->advance(10ms);
  }
  settle(io_);
  ASSERT_TRUE(outcome->done);
  EXPECT_EQ(outcome->value->status, Kind::clean);
  ASSERT_EQ(remaining_.size(), 3u);
  // The first attempt runs before the clock moves and gets the full 2s; the next one runs after a
  // 10ms step and gets 1990ms.
  EXPECT_EQ(remaining_[0], wait::Duration(2s));
  EXPECT_EQ(remaining_[1], wait::Duration(2s - 10ms)) << "each attempt gets what is left";
}

TEST_F(ManagedRootCleanupTest, ABusyReleaseAtTheDeadlineEndsWithTheBudgetExpired) {
  // The only record is busy and repeats for each attempt. With a 15ms budget the attempts run at
  // 0ms and 10ms; the next step takes the clock to 20ms, past the deadline, so there is no third.
  // The line then gives the expired budget as the reason, not the busy answer.
  releases_ = {released(core::DiskCleanupStatus::deferred, {"busy"}, true)};
  auto outcome = start(clock_->now() + 15ms);
  for (int step = 0; step < 10 && !outcome->done; ++step) {
    settle(io_);
    clock_->advance(10ms);
  }
  settle(io_);
  ASSERT_TRUE(outcome->done);
  EXPECT_EQ(failure_text(*outcome->value), "workspace.cleanup.deferred: managed-root cleanup budget expired");
  EXPECT_EQ(remaining_.size(), 2u);
}

// A marker that answers with an error does not stop the release, unlike one that gives no answer.
// The release decides the status, and the marker's text is added to the details in either case.
TEST_F(ManagedRootCleanupTest, AFailedMarkerRidesAlongWithTheRelease) {
  mark_fails_ = true;
  const std::string marker_text =
      "cleanup-ready: " + workspace::workspace_error_message(workspace::invalid_path("marker"));
  releases_ = {released(core::DiskCleanupStatus::clean)};
  auto clean = start(clock_->now() + 2s);
  settle(io_);
  ASSERT_TRUE(clean->done);
  EXPECT_EQ(clean->value->status, Kind::clean);
  EXPECT_EQ(failure_text(*clean->value), "") << "a clean outcome carries no reason";
  EXPECT_EQ(clean->value->reason, "");
  EXPECT_EQ(clean->value->details, std::vector<std::string>{marker_text});
  // The marker's error stays visible as a failure of its own even when the outcome is clean and
  // has no failure line.
  EXPECT_EQ(ready_texts(clean->value->cleanup_ready_failures),
            std::vector<std::string>{"workspace.cleanup.failed: " + marker_text});

  // This is the second run on the same fixture, so remaining_ already has an entry. The lone
  // record is still the one read, since the index is capped at the last one.
  releases_ = {released(core::DiskCleanupStatus::failed, {"x"})};
  auto failed = start(clock_->now() + 2s);
  settle(io_);
  ASSERT_TRUE(failed->done);
  EXPECT_EQ(failure_text(*failed->value), "workspace.cleanup.failed: x; " + marker_text);
}

TEST(AttachCleanupReadyFailure, LongTextsAreCutOnACharacterBoundary) {
  const core::RootCleanupOutcome outcome = core::root_cleanup_outcome(core::DiskRoot::Execution, Kind::deferred, "m");
  // The prefix "cleanup-ready: " takes 15 bytes, so the a's end at byte 4095 and the first
  // two-byte character would straddle the 4096-byte limit. Cutting before that character leaves
  // 4095 bytes, which is why the size may fall one short.
  std::string text(4080, 'a');
  for (int i = 0; i < 460; ++i) {
    text += "\xc3\xa9";  // 2 bytes each: 5000 bytes in all
  }
  const core::RootCleanupOutcome attached = attach_cleanup_ready_failure(outcome, text);
  // The outcome's own reason is "m", and the new text is joined to it with "; ", so what follows
  // those three bytes is the attached part.
  const std::string appended = attached.reason.substr(std::string("m; ").size());
  EXPECT_LE(appended.size(), 4096u);
  EXPECT_GE(appended.size(), 4095u);
  EXPECT_TRUE(("cleanup-ready: " + text).starts_with(appended));
  ASSERT_EQ(attached.details.size(), 1u);
  EXPECT_EQ(attached.details[0], appended);
  EXPECT_EQ(attached.omitted_detail_count, 1u);
  EXPECT_EQ(attach_cleanup_ready_failure(outcome, std::nullopt), outcome);
}

// A detail that was there before does not turn into a cleanup-ready failure; only the text
// attached by the call does.
TEST(AttachCleanupReadyFailure, EachFailedStepIsAFailureOfItsOwn) {
  core::RootCleanupOutcome outcome;
  outcome.details = {"other: y"};
  EXPECT_TRUE(attach_cleanup_ready_failure(outcome, std::nullopt).cleanup_ready_failures.empty());
  const core::RootCleanupOutcome once = attach_cleanup_ready_failure(outcome, "x");
  EXPECT_EQ(ready_texts(once.cleanup_ready_failures),
            std::vector<std::string>{"workspace.cleanup.failed: cleanup-ready: x"});
  EXPECT_EQ(once.cleanup_ready_failures[0].kind, core::RunFailureKind::Failed);
  // The cut holds for the whole line, code included.
  const core::RootCleanupOutcome long_one = attach_cleanup_ready_failure(outcome, std::string(5000, 'b'));
  ASSERT_EQ(long_one.cleanup_ready_failures.size(), 1u);
  EXPECT_EQ(long_one.cleanup_ready_failures[0].code, "workspace.cleanup.failed");
  // The code with its ": " takes 26 bytes and "cleanup-ready: " another 15, which leaves room for
  // 4055 of the 5000 b's.
  EXPECT_EQ(core::run_failure_text(long_one.cleanup_ready_failures[0]).size(), 4096u);
}

}  // namespace
}  // namespace zorbek::cli::run
