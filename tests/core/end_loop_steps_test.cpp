// Step scripts of the end machine's phases that the run loop walks: the
// copies' release with its proofs, the execution root as the release comes
// back, the delivery root after the final report; the loop answering each
// effect as the run loop would, with one knob changed per case.

#include <gtest/gtest.h>

#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/end_machine.hpp"

namespace zorbek::core {
namespace {

using namespace std::chrono_literals;
using Log = std::vector<std::string>;
using S = RootCleanupState;

// Handed to every end_step call as the same instant, so time stands still in these scripts.
// Lateness is therefore played by an answer of kind Late, not by waiting.
constexpr EndInstant k_stop_at = EndInstant{} + 1000s;
// The deadline the loop gives each walk of this script.
constexpr EndInstant k_walk_deadline = k_stop_at + 3s;
// An owned string, because the expected logs join it to literals with +.
const std::string k_np(k_not_proven);

// Leaves the status at its default, which the end machine takes as a clean removal. Failures
// passed in travel beside that status, so a root can be clean and still bring failures.
RootCleanupOutcome cleaned(RunFailures ready_failures = {}) {
  RootCleanupOutcome outcome;
  outcome.cleanup_ready_failures = std::move(ready_failures);
  return outcome;
}
// An outcome for a root that was not removed; the status decides whether a stopped run only warns
// or still fails.
RootCleanupOutcome left(DiskCleanupStatus status, std::string reason) {
  RootCleanupOutcome outcome;
  outcome.status = status;
  outcome.reason = std::move(reason);
  return outcome;
}
// Deferred and failed are kept apart throughout: after a timeout or a cancellation a deferred root
// becomes a warning, while a failed delivery root fails the run all the same.
const RootCleanupOutcome k_budget_expired = left(DiskCleanupStatus::deferred, "managed-root cleanup budget expired");
const RootCleanupOutcome k_busy = left(DiskCleanupStatus::failed, "rmdir: busy");

// The loop as the walks meet it: every effect answered as on an ordinary
// end unless a knob says otherwise. What the loop carries out at once
// changes it as it changes the run loop: a note is kept, a recorded stop is
// the run's stop (its budget fixed once), written into the end record.
struct LoopWorld {
  // The defaults from here down describe an end where everything succeeds, so a case needs to set
  // only what it is about.
  PreCleanSampled sample;
  bool processes_end = true;
  bool broken_count = false;
  // The two true flags are the close's own drain proofs. A case that replaces the whole value with
  // empty braces drops them too, which is enough to leave both roots in place.
  BackendClosed close{BackendClosed::Kind::Closed, {{}, true, true}, ""};
  // The first field tells whether the measurement answered at all, the second carries its error
  // text. An error that was answered still allows the roots to be removed; no answer does not.
  ExecutionMeasured measured;
  bool monitor_joins = true;
  ReleaseAnswered release;
  RootCleanupOutcome execution = cleaned();
  RootCleanupOutcome delivery = cleaned();
  // An acknowledged report by default; an EffectFailed here plays a refused delivery.
  RunEvent delivery_answer = OutputEmitted{};

  // A later stop keeps the first budget and its cause. In the failed-release case the run stops on
  // TotalTimeout, then AnswerCleanupFailed stops it again with Failure, and the budget still says
  // TotalTimeout.
  void stop(RunEnd& end, StopCause cause) {
    end.stopping = true;
    if (!end.budget) {
      end.budget = ShutdownBudget{k_stop_at + 2s, cause};
    }
  }

  // Other effects that are carried out at once, such as LeaveExecutionRoot and
  // KeepReportedExitCode, change nothing here and only show up in the log.
  void carry_out(RunEnd& end, const EndEffect& effect) {
    if (const auto* note = std::get_if<Note>(&effect)) {
      (note->to == NoteTo::Warnings ? end.loop_warnings : end.loop_failures).push_back(note->failure);
    } else if (std::holds_alternative<RecordDiskStop>(effect)) {
      // Setting this flag is what keeps the repeated release from recording the same stop again,
      // since the world's sample or measurement knob has not changed.
      end.disk_stop_recorded = true;
      stop(end, StopCause::Failure);
    }
  }

  // Returns the event that continues the walk, or nullopt for an effect that ends it, such as
  // StartRelease, RequeueCleanup or FailLoop. An awaited effect missing from this list would look
  // like a walk ending mid-way.
  std::optional<EndEvent> answer(const EndEffect& effect) {
    if (std::holds_alternative<TakeSample>(effect)) {
      return sample;
    }
    if (std::holds_alternative<AwaitProcesses>(effect)) {
      // Checked before processes_end, so a broken count wins whatever that knob says.
      if (broken_count) {
        return ShellFailed{{RunFailure{{}, "process completion had no task", RunFailureKind::Failed}}};
      }
      return ProcessesAwaited{processes_end};
    }
    if (std::holds_alternative<CloseBackend>(effect)) {
      return close;
    }
    if (std::holds_alternative<MeasureExecution>(effect)) {
      return measured;
    }
    if (std::holds_alternative<JoinMonitor>(effect)) {
      return MonitorJoined{monitor_joins};
    }
    if (std::holds_alternative<AwaitRelease>(effect)) {
      return release;
    }
    if (const auto* remove = std::get_if<RemoveRoot>(&effect)) {
      // The same effect serves both roots; the root it names chooses which knob answers.
      return RootRemoved{remove->root == DiskRoot::Execution ? execution : delivery};
    }
    return std::nullopt;
  }
};

// One end and the loop it runs in; the log is each walk's first event, then
// the effects it named, in order.
struct LoopScript {
  // Holds the state that carries over between walks. A test may preset fields here before the
  // first walk to start from a later point of the end.
  RunEnd end = run_end_new();
  LoopWorld world;
  Log log;

  // A stop recorded before the copies' release.
  LoopScript& stopped(StopCause cause) {
    // Goes through the world's own stop, so a preset stop leaves the same flag and budget as one
    // met during a walk.
    world.stop(end, cause);
    return *this;
  }

  // Drives the end machine from one event until it names an effect that needs no answer, and
  // returns that effect so the caller can choose the next walk. Each step's last effect is either
  // answered, giving the next step's event, or ends the walk.
  EndEffect walk(EndEvent event, std::string name) {
    log.push_back(std::move(name));
    // A bound against a machine that keeps naming answerable effects. The longest walk expected
    // here stays well below 16 steps.
    for (int step = 0; step < 16; ++step) {
      // The event is moved from here and refilled from the answer before the next turn, so it is
      // not read in its moved-from state.
      std::vector<EndEffect> effects = end_step(end, std::move(event), k_stop_at);
      if (effects.empty()) {
        ADD_FAILURE() << "a step named no effect";
        // FailLoop makes run() return at once instead of going on from a broken step.
        return FailLoop{};
      }
      for (std::size_t i = 0; i < effects.size(); ++i) {
        log.push_back(end_effect_debug(effects[i]));
        // Effects carried out at once come first and the one that is waited for or ends the walk
        // comes last. With three effects, indexes 0 and 1 must be at once and index 2 must not.
        EXPECT_EQ(end_effect_at_once(effects[i]), i + 1 < effects.size()) << log.back();
        if (i + 1 < effects.size()) {
          // Carried out before the next step, so that step sees the recorded stop or the note in
          // the end record.
          world.carry_out(end, effects[i]);
        }
      }
      // The record names what the walk waits for, until the walk's deadline;
      // a walk that is over waits for nothing.
      EXPECT_EQ(end_awaits(end), end.waiting.has_value()) << log.back();
      if (end.waiting) {
        // The wait carries the debug text of the step's last effect, which is the newest log
        // entry.
        EXPECT_EQ(*end.waiting, (RunEnd::Wait{log.back(), k_walk_deadline}));
      }
      std::optional<EndEvent> answered = world.answer(effects.back());
      if (!answered) {
        // An unanswered effect must leave the machine idle, since the next walk begins with a
        // fresh event and not with an answer.
        EXPECT_EQ(end.phase, RunEnd::Phase::Idle) << "a walk ended mid-way";
        return effects.back();
      }
      event = std::move(*answered);
    }
    ADD_FAILURE() << "a walk that does not end";
    return FailLoop{};
  }

  // The loop's whole end as the run loop meets it: the copies' release
  // (again once the stop it found is stepped), the release's completion
  // when the loop hears of it, the final report. A failed effect stops the
  // run; a failed loop ends it.
  void run() {
    // This walk's last effect decides what follows: a requeue repeats it, a started or admitted
    // release leads to CopiesReleased, a failed loop ends everything, and other endings go
    // straight to the final report.
    EndEffect last = walk(CleanupBegun{k_walk_deadline}, "CleanupBegun");
    // Allows two repeats. The cases need one, because once the stop is recorded the second walk no
    // longer finds it new; a machine that kept requeueing would show up as a longer log.
    for (int again = 0; again < 2 && std::holds_alternative<RequeueCleanup>(last); ++again) {
      last = walk(CleanupBegun{k_walk_deadline}, "CleanupBegun");
    }
    // Skipped when the release walk already ended with an answer, as when retired work holds the
    // copies, so no CopiesReleased entry is expected in those logs.
    if (std::holds_alternative<StartRelease>(last) || std::holds_alternative<AdmitRelease>(last)) {
      last = walk(CopiesReleased{k_walk_deadline}, "CopiesReleased");
    }
    if (std::holds_alternative<FailLoop>(last)) {
      return;
    }
    if (std::holds_alternative<AnswerCleanupFailed>(last)) {
      // The final report is still walked after this stop, which is why a failed release can be
      // followed by a delivery cleanup.
      world.stop(end, StopCause::Failure);
    }
    (void)walk(FinalDelivered{world.delivery_answer, k_walk_deadline}, "FinalDelivered");
  }
};

Log cat(std::initializer_list<Log> parts) {
  Log all;
  for (const Log& part : parts) {
    all.insert(all.end(), part.begin(), part.end());
  }
  return all;
}
// Spells a note the way end_effect_debug does: note("warning", "a", "b") gives "Note:warning:a:
// b".
std::string note(std::string_view to, std::string_view code, std::string_view message) {
  return "Note:" + std::string(to) + ":" + std::string(code) + ": " + std::string(message);
}

// The proofs in the order they must be taken. The logs below are built from one another at
// start-up in the order written, so each has to stay below the ones it uses.
const Log k_proofs = {"AwaitProcesses", "CloseBackend", "MeasureExecution", "JoinMonitor"};
const Log k_sampled_proofs = cat({{"TakeSample"}, k_proofs});
// An ordinary release is started and its walk ends there; its completion arrives later as a
// separate CopiesReleased walk.
const Log k_ordinary_release = cat({{"CleanupBegun"}, k_sampled_proofs, {"StartRelease:remove"}});
// A run stopped by a timeout or cancellation skips the sample and waits for the release inside the
// walk, then admits it.
const Log k_stopped_release = cat({{"CleanupBegun"}, k_proofs, {"AwaitRelease", "AdmitRelease"}});
const Log k_execution_cleaned = {"CopiesReleased", "RemoveRoot:execution", "AnswerCleanupFinished"};
// KeepReportedExitCode appears only when the report was accepted; a refused delivery goes from
// FinalDelivered straight to the root's removal.
const Log k_delivery_begun = {"FinalDelivered", "KeepReportedExitCode"};
const Log k_delivery_cleaned = cat({k_delivery_begun, {"RemoveRoot:delivery", "AnswerDelivery"}});
// Expected once for each root that is left because the drains were not proven.
const std::string k_deferred_warning = note("warning", k_cleanup_deferred, k_np);
const std::string k_late_sample = "final pre-clean sample exceeded the shutdown budget";
const std::string k_measurement = "final execution measurement failed: du: cannot read";

// A row names the knobs to change, the whole log they must lead to and the end state. Since the
// full log is compared, an extra, missing or reordered effect fails the case.
struct LoopCase {
  std::string_view name;
  std::function<void(LoopScript&)> arrange;
  Log expected;
  bool completed = false;  // the run is recorded completed
  // Rows that end early rely on these defaults: both roots removed, but the run not recorded
  // completed. A case that expects completion has to say true.
  S execution = S::Completed;
  S delivery = S::Completed;
};

// Each case gets a new script, so a preset or recorded stop cannot leak into the next one.
void run_cases(const std::vector<LoopCase>& cases) {
  for (const LoopCase& c : cases) {
    SCOPED_TRACE(c.name);
    LoopScript script;
    c.arrange(script);
    script.run();
    EXPECT_EQ(script.log, c.expected);
    EXPECT_EQ(script.end.lifecycle.completed, c.completed);
    EXPECT_EQ(script.end.execution_cleanup_state, c.execution);
    EXPECT_EQ(script.end.delivery_cleanup_state, c.delivery);
  }
}

// The copies' release: which proofs are taken, what a missing one or a stop
// found on the way turns into.
TEST(LoopEndSteps, TheCopiesReleaseTakesItsProofsAndGoesOnAsTheyCameOut) {
  using Sample = PreCleanSampled::Kind;
  // Only the stop code shows up in the expected log; the other figures are not compared. The
  // lambdas may capture this by reference because run_cases runs them before it returns.
  const DiskStopReport over{DiskStopCode::workspace_size_exceeded, 10, 5, std::nullopt, {}};
  run_cases({
      {"an ordinary end proves the drains, removes the copies and both roots, and completes", [](LoopScript&) {},
       cat({k_ordinary_release, k_execution_cleaned, k_delivery_cleaned}), true},
      {"a stopped run takes no sample and releases the copies within its budget",
       [](LoopScript& s) { s.stopped(StopCause::TotalTimeout); },
       cat({k_stopped_release, k_execution_cleaned, k_delivery_cleaned}), true},
      {"a sample that finds a stop makes it the run's and takes the release again after it",
       [&](LoopScript& s) {
         // The knob still says Found during the second walk, yet the log holds a single
         // RecordDiskStop, because the stop is already recorded by then.
         s.world.sample = {Sample::Found, over, ""};
       },
       cat({{"CleanupBegun", "TakeSample", "RecordDiskStop:workspace_size_exceeded", "RequeueCleanup"},
            k_ordinary_release,
            k_execution_cleaned,
            k_delivery_cleaned}),
       true},
      {"a failed sample is a measurement stop",
       [](LoopScript& s) {
         // Unlike a late sample, a failed one stops the run as a disk stop and requeues the
         // release, after which the end completes normally.
         s.world.sample = {Sample::Failed, std::nullopt, "statvfs: gone"};
       },
       cat({{"CleanupBegun", "TakeSample", "RecordDiskStop:measurement_failed", "RequeueCleanup"},
            k_ordinary_release,
            k_execution_cleaned,
            k_delivery_cleaned}),
       true},
      {"a late sample fails the run once its report is out",
       [](LoopScript& s) {
         // A late sample records no stop: the same walk goes on to the proofs and both roots are
         // removed. The failure kept in the note surfaces after the delivery root's cleanup and
         // leaves the run uncompleted.
         s.world.sample = {Sample::Late, std::nullopt, ""};
       },
       cat({{"CleanupBegun", "TakeSample", note("failure", k_measurement_failed, k_late_sample)},
            k_proofs,
            {"StartRelease:remove"},
            k_execution_cleaned,
            k_delivery_begun,
            {"RemoveRoot:delivery", "FailLoop:disk.measurement.failed: " + k_late_sample}})},
      {"an unproven drain after a stop leaves both roots to the janitor and warns of each",
       [](LoopScript& s) {
         // The copies are still released, but no RemoveRoot follows for either root. Execution
         // stays NotAttempted because its cleanup was not requested, while delivery is Requested
         // because it was requested and then deferred.
         s.stopped(StopCause::TotalTimeout);
         s.world.processes_end = false;
       },
       cat({{"CleanupBegun"},
            k_proofs,
            {"LeaveExecutionRoot", k_deferred_warning, "AwaitRelease", "AdmitRelease", "CopiesReleased",
             "AnswerCleanupFinished"},
            k_delivery_begun,
            {k_deferred_warning, "AnswerDelivery"}}),
       false, S::NotAttempted, S::Requested},
      {"an unproven drain of a run that did not stop fails the release and the run",
       [](LoopScript& s) { s.world.processes_end = false; },
       cat({{"CleanupBegun"},
            k_sampled_proofs,
            {"LeaveExecutionRoot", "AnswerCleanupFailed:workspace.cleanup.deferred: " + k_np},
            k_delivery_begun,
            {"FailLoop:workspace.cleanup.deferred: " + k_np}}),
       false, S::NotAttempted, S::Requested},
      {"a failed measurement without a recorded stop is the run's disk stop",
       [](LoopScript& s) {
         // The first pass breaks off at the failed measurement, before JoinMonitor, to record the
         // stop. The second pass takes the proofs again from the start, meets the same failure,
         // keeps it as a note this time, and goes on to join the monitor.
         s.world.measured = {true, "du: cannot read"};
       },
       cat({{"CleanupBegun", "TakeSample", "AwaitProcesses", "CloseBackend", "MeasureExecution",
             "RecordDiskStop:measurement_failed", "RequeueCleanup", "CleanupBegun", "TakeSample", "AwaitProcesses",
             "CloseBackend", "MeasureExecution", note("failure", k_measurement_failed, k_measurement), "JoinMonitor",
             "StartRelease:remove"},
            k_execution_cleaned,
            k_delivery_begun,
            {"RemoveRoot:delivery", "FailLoop:disk.measurement.failed: " + k_measurement}})},
      {"a failed measurement after a recorded disk stop fails the run",
       [](LoopScript& s) {
         // Presets what carrying out RecordDiskStop would have left behind, so the script begins
         // where the previous case's second pass does. Setting the flag without the stop would
         // describe a state the loop does not reach by itself.
         s.stopped(StopCause::Failure);
         s.end.disk_stop_recorded = true;
         s.world.measured = {true, "du: cannot read"};
       },
       cat({{"CleanupBegun", "TakeSample", "AwaitProcesses", "CloseBackend", "MeasureExecution",
             note("failure", k_measurement_failed, k_measurement), "JoinMonitor", "StartRelease:remove"},
            k_execution_cleaned,
            k_delivery_begun,
            {"RemoveRoot:delivery", "FailLoop:disk.measurement.failed: " + k_measurement}})},
      {"a failed measurement of a stopped run is a warning, and the run is not recorded completed",
       [](LoopScript& s) {
         // The same measurement error is only a warning after a cancellation. The drains are
         // proven and both roots removed, yet the lifecycle is not completed.
         s.stopped(StopCause::Cancellation);
         s.world.measured = {true, "du: cannot read"};
       },
       cat({{"CleanupBegun", "AwaitProcesses", "CloseBackend", "MeasureExecution",
             note("warning", k_measurement_failed, k_measurement), "JoinMonitor", "AwaitRelease", "AdmitRelease"},
            k_execution_cleaned,
            k_delivery_cleaned})},
      {"a measurement that never answered leaves both roots",
       [](LoopScript& s) {
         // Differs from the case above mainly in the first field: with no answer, the measurement
         // may still be at work in the root, so neither root is removed.
         s.stopped(StopCause::TotalTimeout);
         s.world.measured = {false, "workspace.cleanup.deferred: cleanup worker timed out"};
       },
       cat({{"CleanupBegun", "AwaitProcesses", "CloseBackend", "MeasureExecution",
             note("warning", k_measurement_failed,
                  "final execution measurement failed: workspace.cleanup.deferred: cleanup worker timed out"),
             "JoinMonitor", "LeaveExecutionRoot", k_deferred_warning, "AwaitRelease", "AdmitRelease", "CopiesReleased",
             "AnswerCleanupFinished"},
            k_delivery_begun,
            {k_deferred_warning, "AnswerDelivery"}}),
       false, S::NotAttempted, S::Requested},
      {"a monitor that did not join in time fails a run that did not stop",
       [](LoopScript& s) { s.world.monitor_joins = false; },
       cat({{"CleanupBegun"},
            k_sampled_proofs,
            {note("failure", k_measurement_failed, "disk monitor join exceeded shutdown budget"), "LeaveExecutionRoot",
             "AnswerCleanupFailed:workspace.cleanup.deferred: " + k_np},
            k_delivery_begun,
            {"FailLoop:disk.measurement.failed: disk monitor join exceeded shutdown budget; "
             "workspace.cleanup.deferred: " +
             k_np}}),
       false, S::NotAttempted, S::Requested},
      {"a backend close out of time after a stop is a warning and leaves the roots",
       [](LoopScript& s) {
         // The walk still measures and joins the monitor after the late close; a missing proof
         // changes what happens to the roots, not which proofs are taken.
         s.stopped(StopCause::TotalTimeout);
         s.world.close = {BackendClosed::Kind::Late, {}, ""};
       },
       cat({{"CleanupBegun", "AwaitProcesses", "CloseBackend",
             note("warning", "process.resource.close", "process resource close exceeded shutdown budget"),
             "MeasureExecution", "JoinMonitor", "LeaveExecutionRoot", k_deferred_warning, "AwaitRelease",
             "AdmitRelease", "CopiesReleased", "AnswerCleanupFinished"},
            k_delivery_begun,
            {k_deferred_warning, "AnswerDelivery"}}),
       false, S::NotAttempted, S::Requested},
      {"a backend close that failed and its messages fail the run in the order met",
       [](LoopScript& s) {
         // Two failures are joined with a semicolon in the order they were met: the close first,
         // then the deferred cleanup that followed from its missing proofs.
         s.world.close = {BackendClosed::Kind::Failed, {}, "no backend"};
       },
       cat({{"CleanupBegun", "TakeSample", "AwaitProcesses", "CloseBackend",
             note("failure", "process.resource.close", "process resource close task failed: no backend"),
             "MeasureExecution", "JoinMonitor", "LeaveExecutionRoot",
             "AnswerCleanupFailed:workspace.cleanup.deferred: " + k_np},
            k_delivery_begun,
            {"FailLoop:process.resource.close: process resource close task failed: no backend; "
             "workspace.cleanup.deferred: " +
             k_np}}),
       false, S::NotAttempted, S::Requested},
      {"what the backend close reports is kept, and its proofs count",
       [](LoopScript& s) {
         // Only the messages change and the two proof flags stay true, so both roots are removed.
         // The kill failure still fails the run at the end.
         s.world.close.close.messages = {{"process.group.kill", "kill failed", RunFailureKind::Failed}};
       },
       cat({{"CleanupBegun", "TakeSample", "AwaitProcesses", "CloseBackend",
             note("failure", "process.group.kill", "kill failed"), "MeasureExecution", "JoinMonitor",
             "StartRelease:remove"},
            k_execution_cleaned,
            k_delivery_begun,
            {"RemoveRoot:delivery", "FailLoop:process.group.kill: kill failed"}})},
      {"retired work that holds the copies: the proofs are taken and fail, nothing is removed",
       [](LoopScript& s) {
         // With work abandoned, the walk neither waits for the release nor admits it. Leaving the
         // execution root brings no warning here, so the delivery root's warning is the only one.
         s.stopped(StopCause::TotalTimeout);
         s.end.abandoned_work = true;
       },
       cat({{"CleanupBegun"},
            k_proofs,
            {"LeaveExecutionRoot", "AnswerCleanupFinished"},
            k_delivery_begun,
            {k_deferred_warning, "AnswerDelivery"}}),
       false, S::NotAttempted, S::Requested},
      {"retired work after the monitor's join: the root is left at once",
       [](LoopScript& s) {
         // Plays a walk that starts after the monitor was joined and the drains were settled as
         // failed, so it takes no proof again. The settled drains are also what lets the delivery
         // cleanup be requested before it is deferred.
         s.stopped(StopCause::TotalTimeout);
         s.end.abandoned_work = true;
         s.end.monitor_stopped = true;
         (void)settle_drains(s.end, {false, false, false});
       },
       cat({{"CleanupBegun", "LeaveExecutionRoot", "AnswerCleanupFinished"},
            k_delivery_begun,
            {k_deferred_warning, "AnswerDelivery"}}),
       false, S::NotAttempted, S::Requested},
      {"a release that outlives the budget is left running, and so are the roots",
       [](LoopScript& s) {
         // The drains are proven here, but the unfinished release may still be using the copies,
         // so the execution root is left and the delivery root deferred with it.
         s.stopped(StopCause::TotalTimeout);
         s.world.release = {ReleaseAnswered::Kind::Late, ""};
       },
       cat({{"CleanupBegun"},
            k_proofs,
            {"AwaitRelease",
             note("warning", k_cleanup_deferred, "the copies' release did not finish before the shutdown deadline"),
             "LeaveExecutionRoot", "AnswerCleanupFinished"},
            k_delivery_begun,
            {k_deferred_warning, "AnswerDelivery"}}),
       false, S::NotAttempted, S::Requested},
      {"a broken task count ends the walk with its failure",
       [](LoopScript& s) { s.world.broken_count = true; },
       {"CleanupBegun", "TakeSample", "AwaitProcesses", "FailLoop:process completion had no task"},
       false,
       S::NotAttempted,
       S::NotAttempted},
  });
}

// The two roots: each removed, left or failed as its cleaner answered, and
// what fails the run once the report is out, in its order.
TEST(LoopEndSteps, EachRootEndsAsItsCleanerAnsweredAndTheRunAsItsRootsLeftIt) {
  // The text expected for broken_pipe below, with the finalization code in front of the error's
  // own code and message.
  const std::string refusal = "report.finalization.failed: report.io: write JSON Lines event: Broken pipe";
  const RunEvent broken_pipe =
      EffectFailed{EffectId{7}, RunError{RunError::ReportIo{"write JSON Lines event", "Broken pipe"}}};
  run_cases({
      {"an execution root deferred after a stop warns, and the run is not recorded completed",
       [](LoopScript& s) {
         // The deferral is kept as a warning and the delivery root is still cleaned. The execution
         // root stays Requested, which marks a cleanup that began but did not complete.
         s.stopped(StopCause::TotalTimeout);
         s.world.execution = k_budget_expired;
       },
       cat({k_stopped_release,
            {"CopiesReleased", "RemoveRoot:execution",
             note("warning", k_cleanup_deferred, "managed-root cleanup budget expired"), "AnswerCleanupFinished"},
            k_delivery_cleaned}),
       false, S::Requested},
      {"an execution root deferred in a run that did not stop fails the release",
       [](LoopScript& s) { s.world.execution = k_budget_expired; },
       cat({k_ordinary_release,
            {"CopiesReleased", "RemoveRoot:execution",
             note("failure", k_cleanup_deferred, "managed-root cleanup budget expired"),
             "AnswerCleanupFailed:workspace.cleanup.deferred: workspace.cleanup.deferred: managed-root cleanup "
             "budget expired"},
            k_delivery_begun,
            {"RemoveRoot:delivery", "FailLoop:workspace.cleanup.deferred: managed-root cleanup budget expired"}}),
       false, S::Requested},
      {"a failed execution root fails the release", [](LoopScript& s) { s.world.execution = k_busy; },
       cat({k_ordinary_release,
            {"CopiesReleased", "RemoveRoot:execution",
             "AnswerCleanupFailed:workspace.cleanup.failed: workspace.cleanup.failed: rmdir: busy"},
            k_delivery_cleaned}),
       true, S::Requested},
      {"a delivery root deferred after a stop warns",
       [](LoopScript& s) {
         // The execution root is Completed by now, so Requested on the delivery side alone keeps
         // the run from being recorded completed.
         s.stopped(StopCause::Cancellation);
         s.world.delivery = k_budget_expired;
       },
       cat({k_stopped_release,
            k_execution_cleaned,
            k_delivery_begun,
            {"RemoveRoot:delivery", note("warning", k_cleanup_deferred, "managed-root cleanup budget expired"),
             "AnswerDelivery"}}),
       false, S::Completed, S::Requested},
      {"a delivery root deferred in a run that did not stop fails it",
       [](LoopScript& s) { s.world.delivery = k_budget_expired; },
       cat({k_ordinary_release,
            k_execution_cleaned,
            k_delivery_begun,
            {"RemoveRoot:delivery", "FailLoop:workspace.cleanup.deferred: managed-root cleanup budget expired"}}),
       false, S::Completed, S::Requested},
      {"a failed delivery root fails the run even after a stop",
       [](LoopScript& s) {
         // A stop softens a deferral but not a failure: with k_budget_expired in this place the
         // walk would end in a warning and AnswerDelivery.
         s.stopped(StopCause::TotalTimeout);
         s.world.delivery = k_busy;
       },
       cat({k_stopped_release,
            k_execution_cleaned,
            k_delivery_begun,
            {"RemoveRoot:delivery", "FailLoop:workspace.cleanup.failed: rmdir: busy"}}),
       false, S::Completed, S::Requested},
      {"a clean delivery root still fails the run of its failed cleanup-ready steps",
       [](LoopScript& s) {
         // The root counts as removed, so its state is Completed, but the failure that came with
         // the outcome still ends the loop with FailLoop.
         s.world.delivery = cleaned({{"workspace.cleanup.failed", "cleanup-ready: unlink x", RunFailureKind::Failed}});
       },
       cat({k_ordinary_release,
            k_execution_cleaned,
            k_delivery_begun,
            {"RemoveRoot:delivery", "FailLoop:workspace.cleanup.failed: cleanup-ready: unlink x"}})},
      {"a refused delivery fails the run after its root's cleanup: the loop's failures, the refusal, the root's",
       [&](LoopScript& s) {
         // Three separate failures meet in one end so that their order can be checked. The
         // delivery root is cleaned even though the report was refused, and its own failure comes
         // last in the joined text.
         s.world.sample = {PreCleanSampled::Kind::Late, std::nullopt, ""};
         s.world.delivery_answer = broken_pipe;
         s.world.delivery = k_busy;
       },
       cat({{"CleanupBegun", "TakeSample", note("failure", k_measurement_failed, k_late_sample)},
            k_proofs,
            {"StartRelease:remove"},
            k_execution_cleaned,
            {"FinalDelivered", "RemoveRoot:delivery",
             "FailLoop:disk.measurement.failed: " + k_late_sample + "; " + refusal +
                 "; workspace.cleanup.failed: rmdir: busy"}}),
       false, S::Completed, S::Requested},
      {"a failed release of the copies leaves the execution root: the run cannot be recorded completed",
       [](LoopScript& s) {
         // No execution cleanup is requested after the failed release, so that root has no
         // outcome. The delivery root is removed, and it is the lifecycle that refuses to complete
         // the run. A root whose cleanup was tried and failed, by contrast, does not block
         // completion.
         s.stopped(StopCause::TotalTimeout);
         s.world.release = {ReleaseAnswered::Kind::Failed, "copy tree: permission denied"};
       },
       cat({{"CleanupBegun"},
            k_proofs,
            {"AwaitRelease", "AnswerCleanupFailed:shell.blocking_io: copy tree: permission denied"},
            k_delivery_begun,
            {"RemoveRoot:delivery", "FailLoop:disk lifecycle rejected run completion"}}),
       false, S::NotAttempted},
  });
}

// What the disk lifecycle refuses ends the loop with its own text, at the
// step that met it.
TEST(LoopEndSteps, ALifecycleRefusalEndsTheLoopWithItsText) {
  // A row presets the lifecycle so that one particular event will be refused, and names the log
  // entries from that point on.
  struct Refusal {
    std::string_view name;
    std::function<void(LoopScript&)> arrange;
    Log tail;  // from the step the refusal met
  };
  const std::vector<Refusal> refusals = {
      {"a completed lifecycle refuses the first proof",
       [](LoopScript& s) { s.end.lifecycle.completed = true; },
       {"JoinMonitor", "FailLoop:disk lifecycle rejected process drain completion"}},
      {"an output drain settled already",
       [](LoopScript& s) { s.end.lifecycle.output_drain = Settlement::Proven; },
       {"JoinMonitor", "FailLoop:disk lifecycle rejected output drain completion"}},
      {"a monitor join settled already",
       [](LoopScript& s) { s.end.lifecycle.monitor_join = Settlement::Failed; },
       {"JoinMonitor", "FailLoop:disk lifecycle rejected monitor join completion"}},
      {"an execution root taken in hand already",
       [](LoopScript& s) { s.end.execution_cleanup_state = S::Requested; },
       {"CopiesReleased", "FailLoop:disk lifecycle rejected execution cleanup request"}},
      {"a clean execution root recorded already",
       [](LoopScript& s) { s.end.lifecycle.cleaned.push_back(DiskRoot::Execution); },
       {"RemoveRoot:execution", "FailLoop:disk lifecycle rejected clean execution cleanup"}},
      {"a failed execution root recorded over a clean one",
       [](LoopScript& s) {
         // The request is still accepted with the root already in the cleaned list; the refusal is
         // met when the outcome is recorded, which is why the tail starts at RemoveRoot.
         s.end.lifecycle.cleaned.push_back(DiskRoot::Execution);
         s.world.execution = k_busy;
       },
       {"RemoveRoot:execution", "FailLoop:disk lifecycle rejected failed execution cleanup"}},
      {"a deferred execution root recorded over a clean one",
       [](LoopScript& s) {
         // Same preset as the case before it, with a deferred outcome, since each outcome is
         // recorded by its own event and has its own refusal text.
         s.end.lifecycle.cleaned.push_back(DiskRoot::Execution);
         s.world.execution = k_budget_expired;
       },
       {"RemoveRoot:execution", "FailLoop:disk lifecycle rejected deferred execution cleanup"}},
      {"a report settled already",
       [](LoopScript& s) { s.end.lifecycle.report = Settlement::Failed; },
       {"KeepReportedExitCode", "FailLoop:disk lifecycle rejected report completion"}},
      {"a delivery root taken in hand already",
       [](LoopScript& s) { s.end.lifecycle.requested.push_back(DiskRoot::Delivery); },
       {"KeepReportedExitCode", "FailLoop:disk lifecycle rejected delivery cleanup request"}},
      {"a clean delivery root recorded already",
       [](LoopScript& s) { s.end.lifecycle.cleaned.push_back(DiskRoot::Delivery); },
       {"RemoveRoot:delivery", "FailLoop:disk lifecycle rejected clean delivery cleanup"}},
      {"a deferred delivery root recorded over a clean one",
       [](LoopScript& s) {
         // A deferred delivery outcome is refused as "incomplete", a different text from the
         // deferral refused below, which is met without any removal.
         s.end.lifecycle.cleaned.push_back(DiskRoot::Delivery);
         s.world.delivery = k_budget_expired;
       },
       {"RemoveRoot:delivery", "FailLoop:disk lifecycle rejected incomplete delivery cleanup"}},
      {"an unproven delivery root the lifecycle will not defer",
       [](LoopScript& s) {
         // Abandoned work leaves the delivery root unproven, so it is deferred without a
         // RemoveRoot. The preset entry then makes that deferral a repeat, refused right after
         // KeepReportedExitCode.
         s.stopped(StopCause::TotalTimeout);
         s.end.abandoned_work = true;
         s.end.lifecycle.deferred.push_back(DiskRoot::Delivery);
       },
       {"KeepReportedExitCode", "FailLoop:disk lifecycle rejected deferred delivery cleanup"}},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.name);
    LoopScript script;
    r.arrange(script);
    script.run();
    // Guards the iterator arithmetic below, which would step before the start of a log shorter
    // than the tail.
    ASSERT_GE(script.log.size(), r.tail.size());
    // Compares the end of the log only. For a tail of two entries the last two must match, which
    // also shows that nothing was walked after FailLoop.
    EXPECT_EQ(Log(script.log.end() - static_cast<std::ptrdiff_t>(r.tail.size()), script.log.end()), r.tail);
    // Even a refusal met mid-walk must leave the machine idle.
    EXPECT_EQ(script.end.phase, RunEnd::Phase::Idle);
  }
}

// Only a refusal by a report write marks the report failed: nothing more is
// reported after it. Any other refusal still fails the run.
TEST(LoopEndSteps, OnlyAReportWriteRefusalMarksTheReportFailed) {
  struct Answer {
    std::string_view name;
    RunEvent answer;
    bool report_failed;
  };
  // The last two rows are both failed effects and differ only in the error they carry, so the flag
  // has to come from the error's type and not from the failure itself.
  const Answer answers[] = {
      {"acknowledged", OutputEmitted{EffectId{7}}, false},
      {"a report write that failed",
       EffectFailed{EffectId{7}, RunError{RunError::ReportIo{"write JSON Lines event", "Broken pipe"}}}, true},
      {"another failure", EffectFailed{EffectId{7}, RunError{RunError::Other{"shell.dispatch", "gone"}}}, false},
  };
  for (const Answer& a : answers) {
    SCOPED_TRACE(a.name);
    LoopScript script;
    script.world.delivery_answer = a.answer;
    script.run();
    EXPECT_EQ(script.end.report_failed, a.report_failed);
    // The lifecycle is less particular than report_failed: either kind of failure settles the
    // report as Failed, and only the acknowledgement proves it.
    EXPECT_EQ(script.end.lifecycle.report,
              std::holds_alternative<OutputEmitted>(a.answer) ? Settlement::Proven : Settlement::Failed);
  }
}

// What a stopped run leaves undone is of the deferred kind, whichever list
// keeps it: control flow reads the kind, never the text.
TEST(LoopEndSteps, WhatCouldNotFinishIsOfTheDeferredKind) {
  LoopScript script;
  script.stopped(StopCause::TotalTimeout);
  // The close is late and brings no proofs, which leaves the process and output drains unproven
  // although the processes themselves ended.
  script.world.close = {BackendClosed::Kind::Late, {}, ""};
  script.world.monitor_joins = false;
  script.run();
  // One warning each for the late close, the monitor that did not join, the execution root and the
  // delivery root.
  ASSERT_EQ(script.end.loop_warnings.size(), 4u);
  for (const RunFailure& warning : script.end.loop_warnings) {
    EXPECT_EQ(warning.kind, RunFailureKind::Deferred) << run_failure_text(warning);
  }
  EXPECT_TRUE(script.end.loop_failures.empty());
  EXPECT_FALSE(script.end.drains_proven);
  // Processes_end is still true here, so a process proof needs the backend close as well as the
  // awaited processes.
  EXPECT_EQ(script.end.proofs, (DrainProofs{false, false, false}));
}

// Retired work may still write into the roots: whatever the close proved,
// the output drain is recorded failed, and the other proofs as made.
TEST(LoopEndSteps, RetiredWorkNeverProvesTheOutputDrain) {
  LoopScript script;
  script.stopped(StopCause::TotalTimeout);
  // The world's defaults prove everything, so the failed output drain below can come only from
  // this flag.
  script.end.abandoned_work = true;
  (void)script.walk(CleanupBegun{k_walk_deadline}, "CleanupBegun");
  // Refers into the script's own record, so it has to be read while the script is alive.
  const DiskLifecycle& lifecycle = script.end.lifecycle;
  EXPECT_EQ(lifecycle.process_drain, Settlement::Proven);
  EXPECT_EQ(lifecycle.output_drain, Settlement::Failed);
  EXPECT_EQ(lifecycle.monitor_join, Settlement::Proven);
  // One failed drain is enough to withhold the combined proof, even with the other two proven.
  EXPECT_FALSE(script.end.drains_proven);
}

// The walk's own record: a release that proved its drains leaves them
// proven, and every walk ends where the next may begin.
TEST(LoopEndSteps, ProvenDrainsAreRecordedOnceAndTheReleaseNeedsNoSecondProof) {
  // Walks the release directly instead of calling run(), so the state can be read between the
  // first release and the second.
  LoopScript script;
  (void)script.walk(CleanupBegun{k_walk_deadline}, "CleanupBegun");
  // The walk's own flag and the lifecycle's record must agree, since later walks rely on the
  // drains having been settled.
  EXPECT_TRUE(script.end.drains_proven);
  EXPECT_TRUE(disk_drains_proven(script.end.lifecycle));
  // Cleared so that the comparison below sees the second walk alone.
  script.log.clear();
  // A second release of the copies starts at once: nothing is proven twice.
  EXPECT_EQ(end_effect_debug(script.walk(CleanupBegun{k_walk_deadline}, "CleanupBegun")), "StartRelease:remove");
  // Neither the sample nor a proof is taken again. Recording a proof twice would be refused by the
  // lifecycle and end the loop, as the refusal cases show.
  EXPECT_EQ(script.log, (Log{"CleanupBegun", "StartRelease:remove"}));
}

}  // namespace
}  // namespace zorbek::core
