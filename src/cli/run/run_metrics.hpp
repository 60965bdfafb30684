#pragma once
// The run's metrics while it runs: the timing of named stages and, per
// worker, how long its test processes waited for dispatch, how long they ran
// and how many ran. The state exists only when the run writes metrics; every
// shell operation takes its slot and does nothing when it is empty.
//
// Metrics never decide a run's outcome: a refused transition changes
// nothing and becomes a "metrics.state" pending diagnostic, and the run
// goes on. Times are offsets from the state's start, passed in by the
// caller (the loop's clock), and spans are whole milliseconds, never
// negative, held at 2^64 - 1 like every counter.

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/wait/cancel_signal.hpp"
#include "cli/wait/clock.hpp"
#include "core/metrics.hpp"
#include "core/run_effects.hpp"
#include "core/run_error.hpp"

namespace zorbek::cli::run {

// A warning kept for the end of the run: a dotted code and a message, in the
// order met.
struct PendingDiagnostic {
  std::string code;
  std::string message;
  bool operator==(const PendingDiagnostic&) const = default;
};
using PendingDiagnostics = std::vector<PendingDiagnostic>;

struct MetricsError {
  enum class Kind : std::uint8_t {
    StageAlreadyStarted,
    StageNotStarted,
    StageAlreadyFinished,
    WorkerAlreadyQueued,
    WorkerNotQueued,
    WorkerAlreadyRunning,
    WorkerNotRunning,
    WorkerOutstanding,
    InvalidDocument,
    Serialize,
    CreateTemporary,
    WriteTemporary,
    FlushTemporary,
    SyncTemporary,
    Persist,
  };
  Kind kind = Kind::StageNotStarted;
  std::string subject;  // the stage name, the worker number, or a directory or destination path
  std::string detail;   // the failure's own text, where there is one
  bool operator==(const MetricsError&) const = default;
};

// The display text, e.g. "worker 3 has no running process".
[[nodiscard]] std::string metrics_error_text(const MetricsError& error);

enum class WorkerPhase : std::uint8_t { Idle, Queued, Running };

struct WorkerTiming {
  core::WorkerMetrics metrics;
  WorkerPhase phase = WorkerPhase::Idle;
  wait::Duration since{};  // when the current phase began
};

struct StageTiming {
  std::optional<wait::Duration> running_since;  // absent once finished
  std::uint64_t elapsed_ms = 0;
};

// What holds a worker at one instant; each has its part of the mutant stage's
// worker time (core::WorkerStageTime).
enum class WorkerActivity : std::uint8_t {
  Idle,
  LoopWait,
  BlockingWait,
  Apply,
  Reset,
  DiskCheck,
  Process,
  Test,
  Report,
  Session,
};
inline constexpr std::size_t k_worker_activities = 10;

// A worker's time line: what it is doing since when, and what each activity
// took within the mutant stage so far.
struct WorkerTimeline {
  WorkerActivity activity = WorkerActivity::Idle;
  wait::Duration since{};
  std::array<wait::Duration, k_worker_activities> spent{};
};

struct RunMetricsState {
  std::string run_id;
  wait::Instant start;
  std::map<std::string, StageTiming, std::less<>> stages;
  std::map<std::uint32_t, WorkerTiming> workers;  // entries from a worker's first queued process
  std::uint64_t discovered = 0;
  // Every worker's activities, counted only within the mutant stage: from
  // its start, until its end once it finished.
  std::map<std::uint32_t, WorkerTimeline> timelines;
  std::optional<wait::Duration> mutants_from;
  std::optional<wait::Duration> mutants_to;
};

[[nodiscard]] RunMetricsState run_metrics_state_new(std::string run_id, wait::Instant now);

// Stage and worker transitions; a refusal changes nothing.
[[nodiscard]] std::expected<void, MetricsError> metrics_stage_start(RunMetricsState& state, std::string_view name,
                                                                    wait::Instant now);
[[nodiscard]] std::expected<void, MetricsError> metrics_stage_finish(RunMetricsState& state, std::string_view name,
                                                                     wait::Instant now);
[[nodiscard]] std::expected<void, MetricsError> metrics_worker_queued(RunMetricsState& state, std::uint32_t worker,
                                                                      wait::Instant now);
[[nodiscard]] std::expected<void, MetricsError> metrics_worker_started(RunMetricsState& state, std::uint32_t worker,
                                                                       wait::Instant now);
[[nodiscard]] std::expected<void, MetricsError> metrics_worker_unqueued(RunMetricsState& state, std::uint32_t worker);
[[nodiscard]] std::expected<void, MetricsError> metrics_worker_finished(RunMetricsState& state, std::uint32_t worker,
                                                                        bool counted, wait::Instant now);

// The worker turns to `activity` at `at`; the span since its last turn goes
// to the activity it leaves. A turn earlier than the last one counts from
// the last one (the parts never overlap). A worker met for the first time
// was idle until then.
void metrics_worker_activity(RunMetricsState& state, std::uint32_t worker, WorkerActivity activity, wait::Instant at);

// After every machine step: finishes and starts the stages "targets",
// "preflight", "copy", "baseline", "analysis", "mutants" and "cleanup" as
// the run moves from `before` to `after`; the flags say whether the step's
// event was `TargetsResolved`, `PreflightCompleted` or `CleanupFinished`.
// The first refusal stops the rest and is reported.
void metrics_phase_transition(RunMetricsState& state, PendingDiagnostics& diagnostics, core::RunPhase before,
                              core::RunPhase after, bool targets_resolved, bool preflight_completed,
                              bool cleanup_finished, wait::Instant now);

// ---- the run loop's worker accounting, on the optional state ----------

using MetricsSlot = std::optional<RunMetricsState>;

// Queues the worker of every process effect (baseline or mutant with a
// worker), in order.
void metrics_queue_workers(MetricsSlot& slot, PendingDiagnostics& diagnostics,
                           const std::vector<core::RunEffect>& effects, wait::Instant now);
template <typename Effects>
void metrics_queue_pending_workers(MetricsSlot& slot, PendingDiagnostics& diagnostics, const Effects& queue,
                                   wait::Instant now) {
  metrics_queue_workers(slot, diagnostics, std::vector<core::RunEffect>(queue.begin(), queue.end()), now);
}
// Withdraws a queued worker (a discarded or unstartable process effect).
void metrics_unqueue_worker(MetricsSlot& slot, PendingDiagnostics& diagnostics, std::optional<std::uint32_t> worker);

// The worker of a process effect, when it has one.
[[nodiscard]] std::optional<std::uint32_t> process_effect_worker(const core::RunEffect& effect);
// The worker of any effect that works in one worker copy, or whose mutant
// is held by one (candidate loading, mutation, test, reset, session).
[[nodiscard]] std::optional<std::uint32_t> effect_worker(const core::RunEffect& effect);
// The worker of a completion of such an effect.
[[nodiscard]] std::optional<std::uint32_t> event_worker(const core::RunEvent& event);

// The check before a worker's process is spawned. Cancelled: the worker is
// withdrawn and nothing may start. Granted: the worker runs, and the
// signal's gate stays held until the caller has spawned and registered the
// process task, so no cancel overtakes the spawn.
struct StartCancelled {};
struct StartGranted {
  wait::CancelSignal::Guard gate;
};
[[nodiscard]] std::variant<StartCancelled, StartGranted> metrics_start_worker_process(MetricsSlot& slot,
                                                                                      PendingDiagnostics& diagnostics,
                                                                                      const wait::CancelSignal& cancel,
                                                                                      std::uint32_t worker,
                                                                                      wait::Instant now);
void metrics_finish_worker_process(MetricsSlot& slot, PendingDiagnostics& diagnostics, std::uint32_t worker,
                                   bool counted, wait::Instant now);

// Appends "metrics.state" with the error's text.
void report_metrics_error(PendingDiagnostics& diagnostics, const MetricsError& error);

// The document of a finished run: finished stages by name, the workers that
// ran at least one counted process, discovered the larger of the two
// counts. A worker that is not idle refuses with `WorkerOutstanding`.
[[nodiscard]] std::expected<core::RunMetrics, MetricsError> build_run_metrics(const RunMetricsState& state,
                                                                              std::uint64_t discovered,
                                                                              std::uint64_t executed,
                                                                              wait::Instant now);

}  // namespace zorbek::cli::run
