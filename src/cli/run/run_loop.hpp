#pragma once
// The run execution loop: drives one `RunMachine` from its start event to
// `Finished` against the executors of executors.hpp.
//
// One iteration: a published disk stop becomes the run's stop; a recorded
// stop is stepped first; a completion already waiting is stepped before any
// queued effect starts; otherwise the next queued effect is dispatched (test
// processes and workspace operations as tasks that send one completion each
// on the completion channel, the dispatcher's effects awaited in the loop,
// the remaining budget answered at once), unless a stop is due: a passed
// total deadline or an interrupt is recorded first, and the effect waits for
// the machine's answer to it; with nothing to dispatch the loop waits for
// the next completion.
//
// A mutant's session lookup and write are tasks as well: only their worker
// waits for the database.
//
// Waits, each an ordered select (first listed wins a tie):
// - main wait (not stopping): disk stop, command interrupt, total deadline,
//   Ctrl+C monitor, completion channel;
// - stopping: completion channel, then the shutdown deadline;
// - an awaited dispatcher effect: disk stop, the effect, interrupt, total
//   deadline, Ctrl+C monitor; after a stop: the effect, then the shutdown
//   deadline;
// - the final report delivery (not stopping): interrupt, Ctrl+C monitor,
//   total deadline, the delivery; each of the first three starts the
//   report's budget without a stop for the machine. Once stopping: the end
//   of the report's budget first, then the delivery.
// The first stop cancels the loop's `CancelSignal` and fixes the shutdown
// budget: base + 2 s, the base being the total deadline for a timeout and
// now otherwise; it starts the report's budget at the same base
// (report_budget.hpp). What the run still writes after it keeps to the
// later of the two:
// the shared cap comes down to it at the first write while stopping, or at
// the stop when report events are still being written.
//
// Report events: a mutant's mutant_started and mutant_finished, while no
// stop is recorded, are handed to an ordered writer (report_pipeline.hpp)
// and acknowledged to the machine at once, so the worker goes on to its
// test or its reset without waiting for the write; at most two per worker
// are handed in and not yet written. Every other effect but a mutant's work
// in its worker (candidate, mutation, test, reset, session) waits until
// they are written, and so does every other report event, which is awaited
// in the loop as before. No stop or failure is stepped while report events
// are being written: one that comes is held, with whatever is stepped after
// it, until the writes are done. A failed write is stepped first, as the
// failure of the effect the machine waits on: the machine took the event
// as written, and the failure retires what it started since; nothing handed
// in after the failed write is written.
//
// After a stop event is stepped, every task still running is drained within
// the shutdown budget before the machine's next effects start; work that
// outlives it, and a blocking task the machine waits for after the stop
// that outlives it too (the copies' cleanup in a very deep tree), is left
// running, the roots are left to the janitor (their records name them), and
// the run goes on to its report. Before the execution root goes, the loop proves the
// drains (backend close, disk monitor joined) or defers both roots; each
// step of the run's end is recorded in the disk lifecycle of `RunEndState`,
// and a rejected step ends the run with its text. Copies the release could
// not remove are the execution root's failed cleanup, recorded as that
// failure comes back. Messages met while finishing fail the run once the
// final report is out, after the failure that stopped it when the copies
// could not be removed.
//
// The loop owns its state; everything a task touches is shared, so the loop
// may end while tasks still run. It returns only once every task it started
// sent its completion, or with the shutdown-grace failure.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "cli/log/event.hpp"
#include "cli/report/report_budget.hpp"
#include "cli/run/executors.hpp"
#include "cli/wait/cancel_signal.hpp"
#include "cli/wait/clock.hpp"
#include "cli/wait/one_shot.hpp"
#include "cli/workspace/disk_cleanup.hpp"
#include "core/machine.hpp"
#include "core/run_failure.hpp"

namespace zorbek::cli::run {

inline constexpr wait::Duration k_shutdown_grace = std::chrono::seconds(2);
// The Ctrl+C monitor's answer: nothing when Ctrl+C was pressed, or the text
// of its failure to install the handler.
using CtrlCAnswer = std::optional<std::string>;

struct RunLoopContext {
  boost::asio::any_io_executor executor;           // the loop and its tasks
  boost::asio::any_io_executor blocking_executor;  // blocking work
  std::shared_ptr<wait::Clock> clock;
  wait::CancelSignal interrupt;  // the command's; the loop only watches it
  // The Ctrl+C monitor's one-shot; absent when the command has none.
  std::shared_ptr<wait::OneShotReceiver<CtrlCAnswer>> ctrl_c;
  wait::Instant total_deadline;
  std::uint32_t jobs = 1;
  std::shared_ptr<ProcessExecutor> processes;
  std::shared_ptr<WorkspaceExecutor> workspaces;
  std::shared_ptr<EffectDispatcher> dispatcher;
  std::shared_ptr<DiskMonitor> disk;
  // The start-up janitor's figures and notes, folded into the execution
  // root's cleanup report of the final summary; empty when none ran.
  workspace::JanitorReport janitor;
  std::shared_ptr<RunFinalizer> finalizer;
  // The budgeted removal of the two run roots.
  std::shared_ptr<RootCleaner> roots;
  // Where the two run roots are: a cleanup record of a root the loop leaves
  // on disk names it (`remaining_root`). Empty: not known, nothing named.
  std::string execution_root_path;
  std::string delivery_root_path;
  // Optional. Lowered to the shutdown deadline at the first stop.
  std::shared_ptr<DeadlineCap> deadline_cap;
  // Optional. Lets the report's writes go on until the instant given, when
  // that is later than their deadline: a stopped run's report keeps to a
  // budget of its own, past the shutdown deadline.
  std::function<void(wait::Instant)> grant_report_grace;
  // Optional. The report's budget after a stop (report_budget.hpp): the
  // loop starts it at the stop and keeps its report waits to it. The loop
  // makes one of its own when none is given.
  std::shared_ptr<report::ReportBudget> report_budget;
  // The span the run executes in: "mutation_run" with its field "run_id",
  // or the root when that span is off. The loop records the machine's run
  // ID into it after every step, and its own events go in it.
  log::Span span;
  // Optional. Told of the effects and completions the run's metrics count.
  std::shared_ptr<LoopMetrics> metrics;
  // Optional. Where the loop records its end for the outer finalization;
  // the loop makes one (with the execution and the delivery root) when none
  // is given. A given one must register both roots.
  std::shared_ptr<RunEndState> end_state;
  // Optional. Starts the job of the execution root's final measurement on a
  // thread of its own; empty: a new detached cleanup thread. Tests run it
  // in place.
  std::function<std::expected<void, std::string>(std::move_only_function<void()>)> spawn_cleanup;
  // Optional. Asked once, on the blocking executor, before the final
  // report: whether the run's session is still the file it held and sound
  // (nothing, or the failure that makes the run incomplete, exit code 2).
  std::function<std::optional<core::RunFailure>()> session_end_check;
};

struct RunLoopOutcome {
  std::uint32_t exit_code = 0;
  std::string run_id;
  // Failures met while finishing (backend close, root cleanups).
  core::RunFailures finalization_messages;
  // Cleanups and measurements a stopped run could not finish and left for
  // the janitor; they do not fail the run.
  core::RunFailures finalization_warnings;
  // The failure that stopped a run which still delivered its report (its
  // retired work outlived the grace): the run's one failure line.
  std::optional<core::RunFailures> stop_failure;
  // The first report write that failed, if any.
  std::optional<core::RunFailure> report_failure;
  // The exit code of the run_finished the report holds: set once its
  // delivery was acknowledged.
  std::optional<std::uint32_t> reported_exit_code;
  // A copy of the end state the loop recorded (its shared cell holds the
  // same): its budget, and whether work the stop retired was still running
  // when the loop ended.
  RunEndState end_state;
};

// The live progress stage of a phase: "resolving targets", "checking
// workspace", "preparing workers" (copy and its verification), "running
// baseline", "checking execution budget", "analyzing sources", "testing
// mutants", "writing results", "cleaning up" (cleaning and finished).
[[nodiscard]] std::string_view execution_progress_stage(core::RunPhase phase);

// The completion channel's capacity: jobs + 1, saturating.
[[nodiscard]] std::size_t completion_capacity(std::uint32_t jobs) noexcept;

// "<cause>: shutdown grace expired after 2s (process tasks: N, blocking I/O
// tasks: M)".
[[nodiscard]] std::string format_shutdown_grace_expired(StopCause cause, std::size_t process_tasks,
                                                        std::size_t blocking_tasks);

// The same text as a failure of its own kind: work outlived the grace.
[[nodiscard]] core::RunFailure shutdown_grace_expired(StopCause cause, std::size_t process_tasks,
                                                      std::size_t blocking_tasks);

// "effect failed (<code>): <message>": what a failed effect adds in front of
// a drain's failure after it.
[[nodiscard]] std::string effect_failure_text(const core::EffectFailed& failure);

// Runs `machine` (fresh, in `Validate`) to its end. A failure is the run's
// failures, in the order met.
[[nodiscard]] boost::asio::awaitable<std::expected<RunLoopOutcome, core::RunFailures>> run_effect_loop(
    RunLoopContext context, core::RunMachine machine);

}  // namespace zorbek::cli::run
