/*
 * Keeps the clock for a run: stage and worker transitions arrive with a time, are checked against
 * the recorded state, and leave behind offsets and running totals in RunMetricsState. Two
 * independent records are kept per worker: a strict Idle, Queued, Running cycle for its processes,
 * and a timeline that charges the mutant stage's time to activities. The functions taking a
 * MetricsSlot wrap the process transitions and turn a refusal into a diagnostic. Once every worker
 * is idle again, build_run_metrics reads the totals into the final document without altering the
 * state.
 */
#include "cli/run/run_metrics.hpp"

#include <algorithm>
#include <limits>
#include <type_traits>

#include <fmt/format.h>

namespace zorbek::cli::run {
namespace {

using MetricsKind = MetricsError::Kind;
constexpr std::uint64_t k_max = std::numeric_limits<std::uint64_t>::max();

// Compares against k_max - b because that subtraction cannot wrap, while a + b could. With a =
// k_max - 1 and b = 5, a exceeds k_max - 5, so the result is k_max instead of 3.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return a > k_max - b ? k_max : a + b; }

// A time before the start becomes offset zero, so no stored offset is ever negative.
wait::Duration offset_of(const RunMetricsState& state, wait::Instant now) {
  return now < state.start ? wait::Duration::zero() : now - state.start;
}

// Whole milliseconds from `from` to `to`; 0 when negative.
std::uint64_t span_ms(wait::Duration from, wait::Duration to) {
  // Must come before the cast: a negative count turned into an unsigned value would read as an
  // enormous span. The conversion below drops fractions, so 1.9 ms counts as 1.
  if (to <= from) {
    return 0;
  }
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count());
}

MetricsError worker_error(MetricsKind kind, std::uint32_t worker) {
  return MetricsError{kind, std::to_string(worker), {}};
}

// The stage a phase is timed under, if any.
std::optional<std::string_view> stage_of(core::RunPhase phase) {
  // Copy and MaterializationVerification share one name, so moving between them leaves the "copy"
  // stage running. "targets" and "preflight" are absent here because metrics_phase_transition
  // drives them from its flags.
  switch (phase) {
    case core::RunPhase::Copy:
    case core::RunPhase::MaterializationVerification: return "copy";
    case core::RunPhase::Baseline: return "baseline";
    case core::RunPhase::Analyze: return "analysis";
    case core::RunPhase::Mutants: return "mutants";
    case core::RunPhase::Cleaning: return "cleanup";
    default: return std::nullopt;
  }
}

// Timeline parts are summed as durations and cut to milliseconds only here, so fractions from many
// short turns add up before any are dropped.
std::uint64_t whole_ms(wait::Duration span) {
  return span <= wait::Duration::zero()
             ? 0
             : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(span).count());
}

// The part of [from, to) that lies within the mutant stage.
wait::Duration within_mutant_stage(const RunMetricsState& state, wait::Duration from, wait::Duration to) {
  if (!state.mutants_from) {
    return wait::Duration::zero();
  }
  // Clips both ends to the stage. With a stage from 100 to 500 ms, the span 50 to 200 yields 100
  // ms. The span 600 to 700 is clipped to 600 and 500, an inverted range, which is why the last
  // line compares again. While the stage is still open there is no upper limit.
  from = std::max(from, *state.mutants_from);
  if (state.mutants_to) {
    to = std::min(to, *state.mutants_to);
  }
  return to > from ? to - from : wait::Duration::zero();
}

// Charges the time since the last turn to the activity still stored in the line, so callers must
// advance before they change the activity. A time at or before `since` is ignored, which keeps
// `since` from moving backwards.
void advance_timeline(const RunMetricsState& state, WorkerTimeline& line, wait::Duration at) {
  if (at <= line.since) {
    return;
  }
  // The enumerator's value is the array index, so k_worker_activities has to grow along with
  // WorkerActivity.
  line.spent[static_cast<std::size_t>(line.activity)] += within_mutant_stage(state, line.since, at);
  // Moves on even when the span lay outside the stage and added nothing.
  line.since = at;
}

}  // namespace

// Stage and worker refusals draw on `subject`, document and file failures on `detail`, and
// CreateTemporary and Persist on both. An error built without the field its kind uses gives a
// message with a gap.
std::string metrics_error_text(const MetricsError& e) {
  switch (e.kind) {
    case MetricsKind::StageAlreadyStarted: return fmt::format("stage {} has already started", e.subject);
    case MetricsKind::StageNotStarted: return fmt::format("stage {} has not started", e.subject);
    case MetricsKind::StageAlreadyFinished: return fmt::format("stage {} has already finished", e.subject);
    case MetricsKind::WorkerAlreadyQueued: return fmt::format("worker {} already has a queued process", e.subject);
    case MetricsKind::WorkerNotQueued: return fmt::format("worker {} has no queued process", e.subject);
    case MetricsKind::WorkerAlreadyRunning: return fmt::format("worker {} already has a running process", e.subject);
    case MetricsKind::WorkerNotRunning: return fmt::format("worker {} has no running process", e.subject);
    case MetricsKind::WorkerOutstanding: return fmt::format("worker {} still has an outstanding process", e.subject);
    case MetricsKind::InvalidDocument: return fmt::format("metrics are invalid: {}", e.detail);
    case MetricsKind::Serialize: return fmt::format("failed to serialize metrics: {}", e.detail);
    case MetricsKind::CreateTemporary:
      return fmt::format("failed to create temporary metrics file in {}: {}", e.subject, e.detail);
    case MetricsKind::WriteTemporary: return fmt::format("failed to write temporary metrics file: {}", e.detail);
    case MetricsKind::FlushTemporary: return fmt::format("failed to flush temporary metrics file: {}", e.detail);
    case MetricsKind::SyncTemporary: return fmt::format("failed to sync temporary metrics file: {}", e.detail);
    case MetricsKind::Persist: return fmt::format("failed to persist metrics to {}: {}", e.subject, e.detail);
  }
  // Reached only by a value outside the enumerators, as each of them returns above.
  return {};
}

// Opens no stage. A caller has to start "targets" itself, or the first transition with
// targets_resolved is refused with StageNotStarted.
RunMetricsState run_metrics_state_new(std::string run_id, wait::Instant now) {
  RunMetricsState state;
  state.run_id = std::move(run_id);
  state.start = now;
  return state;
}

std::expected<void, MetricsError> metrics_stage_start(RunMetricsState& state, std::string_view name,
                                                      wait::Instant now) {
  // Finished stages stay in the map, so a name can be used only once per run.
  if (state.stages.contains(name)) {
    return std::unexpected(MetricsError{MetricsKind::StageAlreadyStarted, std::string(name), {}});
  }
  state.stages.emplace(std::string(name), StageTiming{offset_of(state, now), 0});
  // Kept apart from the stage entry because finishing a stage clears its running_since, while the
  // timelines and the final document still need the start.
  if (name == "mutants") {
    state.mutants_from = offset_of(state, now);
  }
  return {};
}

std::expected<void, MetricsError> metrics_stage_finish(RunMetricsState& state, std::string_view name,
                                                       wait::Instant now) {
  const auto found = state.stages.find(name);
  if (found == state.stages.end()) {
    return std::unexpected(MetricsError{MetricsKind::StageNotStarted, std::string(name), {}});
  }
  // The presence of running_since is what marks a stage as running.
  if (!found->second.running_since) {
    return std::unexpected(MetricsError{MetricsKind::StageAlreadyFinished, std::string(name), {}});
  }
  // Has to read running_since before the reset below. A stage begun at offset 120 ms and finished
  // at 470 ms gets 350.
  found->second.elapsed_ms = span_ms(*found->second.running_since, offset_of(state, now));
  found->second.running_since.reset();
  if (name == "mutants") {
    // Every worker's time up to the end goes to what it was doing then.
    const wait::Duration at = offset_of(state, now);
    // build_run_metrics reads `spent` without advancing the lines, so a span left open here would
    // be missing from the document.
    for (auto& [worker, line] : state.timelines) {
      advance_timeline(state, line, at);
    }
    // From now on later turns are clipped to this end and add nothing.
    state.mutants_to = at;
  }
  return {};
}

std::expected<void, MetricsError> metrics_worker_queued(RunMetricsState& state, std::uint32_t worker,
                                                        wait::Instant now) {
  // A worker may queue when it has no entry yet or is Idle, so it has at most one process
  // outstanding.
  if (const auto found = state.workers.find(worker); found != state.workers.end()) {
    if (found->second.phase == WorkerPhase::Queued) {
      return std::unexpected(worker_error(MetricsKind::WorkerAlreadyQueued, worker));
    }
    if (found->second.phase == WorkerPhase::Running) {
      return std::unexpected(worker_error(MetricsKind::WorkerAlreadyRunning, worker));
    }
  }
  // Makes the entry on first use and otherwise reuses it, so the totals of earlier processes carry
  // on.
  WorkerTiming& timing = state.workers[worker];
  timing.metrics.worker = worker;
  timing.phase = WorkerPhase::Queued;
  timing.since = offset_of(state, now);
  return {};
}

std::expected<void, MetricsError> metrics_worker_started(RunMetricsState& state, std::uint32_t worker,
                                                         wait::Instant now) {
  const auto found = state.workers.find(worker);
  if (found == state.workers.end() || found->second.phase == WorkerPhase::Idle) {
    return std::unexpected(worker_error(MetricsKind::WorkerNotQueued, worker));
  }
  if (found->second.phase == WorkerPhase::Running) {
    return std::unexpected(worker_error(MetricsKind::WorkerAlreadyRunning, worker));
  }
  WorkerTiming& timing = found->second;
  const wait::Duration at = offset_of(state, now);
  // Uses the queueing time in `since` before it is replaced. Queued at 40 ms and started at 65 ms
  // adds 25 to the wait, and busy time then counts from 65.
  timing.metrics.queue_wait_ms = saturating_add(timing.metrics.queue_wait_ms, span_ms(timing.since, at));
  timing.phase = WorkerPhase::Running;
  timing.since = at;
  return {};
}

std::expected<void, MetricsError> metrics_worker_unqueued(RunMetricsState& state, std::uint32_t worker) {
  const auto found = state.workers.find(worker);
  if (found == state.workers.end() || found->second.phase != WorkerPhase::Queued) {
    return std::unexpected(worker_error(MetricsKind::WorkerNotQueued, worker));
  }
  // The time spent queued is dropped, so queue_wait_ms covers only processes that started. `since`
  // may stay old because the next queueing overwrites it.
  found->second.phase = WorkerPhase::Idle;
  return {};
}

std::expected<void, MetricsError> metrics_worker_finished(RunMetricsState& state, std::uint32_t worker, bool counted,
                                                          wait::Instant now) {
  const auto found = state.workers.find(worker);
  if (found == state.workers.end() || found->second.phase != WorkerPhase::Running) {
    return std::unexpected(worker_error(MetricsKind::WorkerNotRunning, worker));
  }
  WorkerTiming& timing = found->second;
  const wait::Duration at = offset_of(state, now);
  // Busy time is added whether or not the process is counted; `counted` affects only the number of
  // processes.
  timing.metrics.busy_ms = saturating_add(timing.metrics.busy_ms, span_ms(timing.since, at));
  if (counted) {
    timing.metrics.processes = saturating_add(timing.metrics.processes, 1);
  }
  timing.phase = WorkerPhase::Idle;
  timing.since = at;
  return {};
}

void metrics_worker_activity(RunMetricsState& state, std::uint32_t worker, WorkerActivity activity, wait::Instant at) {
  WorkerTimeline& line = state.timelines[worker];
  // Advancing first charges the elapsed span to the old activity. A turn that is not later than
  // the last one charges nothing but still switches the activity.
  advance_timeline(state, line, offset_of(state, at));
  line.activity = activity;
}

void report_metrics_error(PendingDiagnostics& diagnostics, const MetricsError& error) {
  diagnostics.push_back(PendingDiagnostic{"metrics.state", metrics_error_text(error)});
}

void metrics_phase_transition(RunMetricsState& state, PendingDiagnostics& diagnostics, core::RunPhase before,
                              core::RunPhase after, bool targets_resolved, bool preflight_completed,
                              bool cleanup_finished, wait::Instant now) {
  // Reports a refusal and returns false, so the && chains and early returns below stop at the
  // first one.
  const auto step = [&](std::expected<void, MetricsError> result) {
    if (!result) {
      report_metrics_error(diagnostics, result.error());
      return false;
    }
    return true;
  };
  if (targets_resolved &&
      !(step(metrics_stage_finish(state, "targets", now)) && step(metrics_stage_start(state, "preflight", now)))) {
    return;
  }
  if (preflight_completed && !step(metrics_stage_finish(state, "preflight", now))) {
    return;
  }
  const std::optional<std::string_view> from = stage_of(before);
  const std::optional<std::string_view> to = stage_of(after);
  // Compares stage names, so a move between two phases without a stage, or within "copy", touches
  // nothing.
  if (before != after && from != to) {
    // When the step that leaves Cleaning also carries cleanup_finished, the block at the end
    // finishes "cleanup". Finishing it here too would make that second attempt fail with
    // StageAlreadyFinished.
    const bool cleanup_done_here = before == core::RunPhase::Cleaning && cleanup_finished;
    if (from && !cleanup_done_here && !step(metrics_stage_finish(state, *from, now))) {
      return;
    }
    // Starts at the same `now` at which the old stage ended, so neighbouring stages leave no gap.
    if (to && !step(metrics_stage_start(state, *to, now))) {
      return;
    }
  }
  if (cleanup_finished) {
    (void)step(metrics_stage_finish(state, "cleanup", now));
  }
}

// Narrower than effect_worker: only effects that run a process take part in queueing.
std::optional<std::uint32_t> process_effect_worker(const core::RunEffect& effect) {
  if (const auto* baseline = std::get_if<core::RunBaseline>(&effect)) {
    return baseline->request.worker;
  }
  if (const auto* mutant = std::get_if<core::RunMutant>(&effect)) {
    return mutant->request.worker;
  }
  return std::nullopt;
}

std::optional<std::uint32_t> effect_worker(const core::RunEffect& effect) {
  return std::visit(
      [](const auto& e) -> std::optional<std::uint32_t> {
        using E = std::decay_t<decltype(e)>;
        // An effect type not named in these branches yields no worker and still compiles, so a new
        // per-worker effect must be added by hand. event_worker works the same way.
        if constexpr (std::is_same_v<E, core::RunBaseline> || std::is_same_v<E, core::RunMutant>) {
          return e.request.worker;
        } else if constexpr (std::is_same_v<E, core::LoadCandidate> || std::is_same_v<E, core::ApplyMutation> ||
                             std::is_same_v<E, core::ResetWorker> || std::is_same_v<E, core::LoadStoredResult> ||
                             std::is_same_v<E, core::PersistResult>) {
          return e.worker;
        } else {
          return std::nullopt;
        }
      },
      effect);
}

std::optional<std::uint32_t> event_worker(const core::RunEvent& event) {
  return std::visit(
      [](const auto& e) -> std::optional<std::uint32_t> {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, core::BaselineFinished> || std::is_same_v<E, core::MutantFinished>) {
          return e.outcome.worker;
        } else if constexpr (std::is_same_v<E, core::CandidateLoaded> || std::is_same_v<E, core::MutationApplied> ||
                             std::is_same_v<E, core::WorkerReset> || std::is_same_v<E, core::StoredResultLoaded> ||
                             std::is_same_v<E, core::ResultPersisted>) {
          return e.worker;
        } else {
          return std::nullopt;
        }
      },
      event);
}

void metrics_queue_workers(MetricsSlot& slot, PendingDiagnostics& diagnostics,
                           const std::vector<core::RunEffect>& effects, wait::Instant now) {
  if (!slot) {
    return;
  }
  for (const core::RunEffect& effect : effects) {
    if (const std::optional<std::uint32_t> worker = process_effect_worker(effect)) {
      // A refusal affects only this worker; the loop goes on to queue the others.
      if (auto queued = metrics_worker_queued(*slot, *worker, now); !queued) {
        report_metrics_error(diagnostics, queued.error());
      }
    }
  }
}

void metrics_unqueue_worker(MetricsSlot& slot, PendingDiagnostics& diagnostics, std::optional<std::uint32_t> worker) {
  // Accepts an absent worker, so a result of process_effect_worker can be passed on unchecked.
  if (!slot || !worker) {
    return;
  }
  if (auto unqueued = metrics_worker_unqueued(*slot, *worker); !unqueued) {
    report_metrics_error(diagnostics, unqueued.error());
  }
}

std::variant<StartCancelled, StartGranted> metrics_start_worker_process(MetricsSlot& slot,
                                                                        PendingDiagnostics& diagnostics,
                                                                        const wait::CancelSignal& cancel,
                                                                        std::uint32_t worker, wait::Instant now) {
  // Taken before the flag is read, so the answer still holds when the gate is handed to the
  // caller.
  wait::CancelSignal::Guard gate = cancel.lock();
  if (cancel.is_cancelled()) {
    // Withdrawing the worker needs only the metrics state, so the gate is let go first.
    gate.unlock();
    metrics_unqueue_worker(slot, diagnostics, worker);
    return StartCancelled{};
  }
  if (slot) {
    // A refused transition is reported but does not hold back the grant.
    if (auto started = metrics_worker_started(*slot, worker, now); !started) {
      report_metrics_error(diagnostics, started.error());
    }
  }
  return StartGranted{std::move(gate)};
}

void metrics_finish_worker_process(MetricsSlot& slot, PendingDiagnostics& diagnostics, std::uint32_t worker,
                                   bool counted, wait::Instant now) {
  if (!slot) {
    return;
  }
  if (auto finished = metrics_worker_finished(*slot, worker, counted, now); !finished) {
    report_metrics_error(diagnostics, finished.error());
  }
}

std::expected<core::RunMetrics, MetricsError> build_run_metrics(const RunMetricsState& state, std::uint64_t discovered,
                                                                std::uint64_t executed, wait::Instant now) {
  // Checked before anything is built, since a queued or running worker has a span not yet in its
  // totals.
  for (const auto& [worker, timing] : state.workers) {
    if (timing.phase != WorkerPhase::Idle) {
      return std::unexpected(worker_error(MetricsKind::WorkerOutstanding, worker));
    }
  }
  core::RunMetrics metrics;
  metrics.run_id = state.run_id;
  metrics.elapsed_ms = span_ms(wait::Duration::zero(), offset_of(state, now));
  for (const auto& [name, stage] : state.stages) {
    // A stage still running is left out without an error.
    if (!stage.running_since) {
      metrics.stages.push_back(core::StageMetrics{name, stage.elapsed_ms});
    }
  }
  for (const auto& [worker, timing] : state.workers) {
    // Drops a worker with no counted process altogether, including its wait and busy time.
    if (timing.metrics.processes > 0) {
      metrics.workers.push_back(timing.metrics);
    }
  }
  metrics.discovered = std::max(discovered, state.discovered);
  metrics.executed = executed;
  // Without both ends of the mutant stage, mutant_stage stays empty.
  if (state.mutants_from && state.mutants_to) {
    const std::uint64_t stage = whole_ms(*state.mutants_to - *state.mutants_from);
    for (const auto& [worker, line] : state.timelines) {
      // Each part is cut to whole milliseconds on its own, so the parts may sum to less than the
      // stage: 4.5 and 5.5 ms of a 10 ms stage give 4 and 5.
      const auto part = [&](WorkerActivity a) { return whole_ms(line.spent[static_cast<std::size_t>(a)]); };
      using A = WorkerActivity;
      // The values are positional and follow the fields of core::WorkerStageTime, not the order of
      // WorkerActivity, so a change to that struct must be matched here.
      metrics.mutant_stage.push_back(core::WorkerStageTime{
          worker, stage, part(A::Test), part(A::Process), part(A::Apply), part(A::Reset), part(A::BlockingWait),
          part(A::DiskCheck), part(A::Report), part(A::Session), part(A::LoopWait), part(A::Idle)});
    }
  }
  return metrics;
}

}  // namespace zorbek::cli::run
