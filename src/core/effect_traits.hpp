#pragma once
// How the run loop treats each effect of the run machine, as one table: who
// answers it, whether it grows the roots on disk, and whether it may start
// while report events are still being written. The loop reads these rows
// instead of naming effects; a new effect gets one row here.

#include <array>
#include <cstdint>
#include <variant>

#include "core/run_effects.hpp"

namespace zorbek::core {

// Who answers an effect.
enum class EffectFamily : std::uint8_t {
  Process,     // a test process, a task of its own
  Workspace,   // the workspace executor, on the blocking pool
  Session,     // a mutant's session lookup or write, a task of its own
  Dispatcher,  // the effect dispatcher, awaited in the loop
  Budget,      // the remaining budget, answered by the loop at once
};

struct EffectTraits {
  RunEventKind kind;  // the completion that answers it; also its row
  EffectFamily family;
  // Work that grows the roots on disk: a disk sample vouches for it before
  // it starts, and the disk lifecycle admits it only before the drains are
  // proven.
  bool disk_guarded;
  // The work of a mutant in its worker: it may start while report events
  // handed in before it are still being written. Every other effect waits
  // for them.
  bool runs_beside_reports;
};

// One row per `RunEffect` alternative, in its order.
inline constexpr std::array<EffectTraits, k_run_event_kind_count> k_effect_traits = [] {
  using K = RunEventKind;
  using F = EffectFamily;
  return std::array<EffectTraits, k_run_event_kind_count>{{
      {K::TargetsResolved, F::Dispatcher, false, false},      // ResolveTargets
      {K::PreflightCompleted, F::Workspace, false, false},    // Preflight
      {K::WorkerCreated, F::Workspace, false, false},         // CreateWorker
      {K::BaselineFinished, F::Process, true, false},         // RunBaseline
      {K::RemainingBudgetObserved, F::Budget, false, false},  // ObserveRemainingBudget
      {K::AnalysisFinished, F::Dispatcher, true, false},      // AnalyzeTarget
      {K::CandidateLoaded, F::Workspace, false, true},        // LoadCandidate
      {K::MutationApplied, F::Workspace, false, true},        // ApplyMutation
      {K::MutantFinished, F::Process, true, true},            // RunMutant
      {K::WorkerReset, F::Workspace, false, true},            // ResetWorker
      {K::OriginalsVerified, F::Workspace, false, false},     // VerifyOriginals
      {K::SessionLoaded, F::Dispatcher, false, false},        // LoadSession
      {K::StoredResultLoaded, F::Session, false, true},       // LoadStoredResult
      {K::SessionStarted, F::Dispatcher, false, false},       // StartSession
      {K::ResultPersisted, F::Session, false, true},          // PersistResult
      {K::SessionFinished, F::Dispatcher, false, false},      // FinishSession
      {K::OutputEmitted, F::Dispatcher, false, false},        // EmitReport
      {K::CleanupFinished, F::Workspace, false, false},       // Cleanup
  }};
}();

// The row of `effect`.
[[nodiscard]] inline const EffectTraits& effect_traits(const RunEffect& effect) noexcept {
  return k_effect_traits[effect.index()];
}

// A stop of the run or a failure: the events the loop never steps while
// report events are being written, and after which it drains what runs.
[[nodiscard]] inline bool run_event_is_stop(const RunEvent& event) noexcept {
  return std::holds_alternative<EffectFailed>(event) || std::holds_alternative<DiskStopped>(event) ||
         std::holds_alternative<TotalTimeoutExpired>(event) || std::holds_alternative<Interrupted>(event);
}

}  // namespace zorbek::core
