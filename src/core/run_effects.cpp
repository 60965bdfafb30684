/*
 * Reads the identity out of the run machine's effects and events and renders both as one-line
 * text. Each function dispatches on the variant's active alternative and keeps no state between
 * calls. The effect text starts from the effect's own id and, for a report effect, nests the text
 * of the output event it carries. The event text takes the completion id first and then picks the
 * name by variant index, so that part depends on the order of alternatives in `RunEvent`.
 */
#include "core/run_effects.hpp"

#include <fmt/format.h>

#include "core/report_json.hpp"
#include "util/overloaded.hpp"

namespace zorbek::core {
namespace {

// Adds a few identifying fields for the four listed report events. Other kinds fall to the generic
// lambda and print only kind and sequence, so a new kind compiles here without its details
// showing.
std::string output_event_debug(const OutputEvent& event) {
  const auto& header = output_event_header(event);
  std::string extra =
      std::visit(util::Overloaded{
                     [](const report::MutantStarted& e) { return fmt::format(", mutant={}", e.mutant_id); },
                     [](const report::MutantFinished& e) {
                       return fmt::format(", mutant={}, status={}", e.candidate.id, mutation_status_name(e.status));
                     },
                     [](const report::Diagnostic& e) { return fmt::format(", {} {}: {}", e.level, e.code, e.message); },
                     [](const report::RunFinished& e) { return fmt::format(", exit_code={}", e.summary.exit_code); },
                     [](const auto&) { return std::string(); },
                 },
                 event);
  // Each non-empty `extra` brings its own leading ", ", so nothing dangles when it is empty.
  // Sequence 7 with mutant m1 gives the kind name followed by "{seq=7, mutant=m1}".
  return fmt::format("{}{{seq={}{}}}", output_event_kind_name(event), header.sequence, extra);
}

}  // namespace

std::optional<EffectId> run_event_completion_id(const RunEvent& event) {
  // Overload resolution prefers the exact non-template lambdas to the generic one. The four events
  // without an identity must therefore be listed, and the two process completions too, because
  // their id sits inside `outcome`. A new event with no direct `id` member fails to compile until
  // it gets its own lambda.
  return std::visit(util::Overloaded{
                        [](const Start&) -> std::optional<EffectId> { return std::nullopt; },
                        [](const DiskStopped&) -> std::optional<EffectId> { return std::nullopt; },
                        [](const TotalTimeoutExpired&) -> std::optional<EffectId> { return std::nullopt; },
                        [](const Interrupted&) -> std::optional<EffectId> { return std::nullopt; },
                        [](const BaselineFinished& e) -> std::optional<EffectId> { return e.outcome.id; },
                        [](const MutantFinished& e) -> std::optional<EffectId> { return e.outcome.id; },
                        [](const auto& e) -> std::optional<EffectId> { return e.id; },
                    },
                    event);
}

EffectId run_effect_id(const RunEffect& effect) {
  // One generic lambda is enough because each effect has a direct `id` member; an alternative
  // added without one would not compile.
  return std::visit([](const auto& e) { return e.id; }, effect);
}

std::string run_effect_debug(const RunEffect& effect) {
  const std::string id = effect_id_debug(run_effect_id(effect));
  // There is no generic fallback, so a new `RunEffect` alternative must be given a lambda here
  // before this compiles.
  return std::visit(
      util::Overloaded{
          [&](const ResolveTargets&) { return fmt::format("ResolveTargets{{id={}}}", id); },
          [&](const Preflight&) { return fmt::format("Preflight{{id={}}}", id); },
          [&](const CreateWorker& e) { return fmt::format("CreateWorker{{id={}, worker={}}}", id, e.worker); },
          [&](const RunBaseline&) { return fmt::format("RunBaseline{{id={}}}", id); },
          [&](const ObserveRemainingBudget&) { return fmt::format("ObserveRemainingBudget{{id={}}}", id); },
          [&](const AnalyzeTarget& e) {
            return fmt::format("AnalyzeTarget{{id={}, path={}, last={}}}", id, e.target.path, e.last);
          },
          [&](const LoadCandidate& e) { return fmt::format("LoadCandidate{{id={}, worker={}}}", id, e.worker); },
          [&](const ApplyMutation& e) {
            // The first id is the effect's identity, the second is the candidate's id.
            return fmt::format("ApplyMutation{{id={}, worker={}, id={}}}", id, e.worker, e.candidate.id);
          },
          [&](const RunMutant& e) {
            // Worker and mutant are both optional in a `ProcessRequest`. An absent mutant prints
            // as empty text, ending the line in "mutant=}".
            return fmt::format("RunMutant{{id={}, worker={}, mutant={}}}", id, optional_worker_debug(e.request.worker),
                               e.request.mutant.value_or(""));
          },
          [&](const ResetWorker& e) { return fmt::format("ResetWorker{{id={}, worker={}}}", id, e.worker); },
          [&](const VerifyOriginals& e) { return fmt::format("VerifyOriginals{{id={}, mode={}}}", id, e.mode); },
          [&](const LoadSession&) { return fmt::format("LoadSession{{id={}}}", id); },
          [&](const LoadStoredResult& e) {
            return fmt::format("LoadStoredResult{{id={}, worker={}, mutant={}}}", id, e.worker, e.mutant_id);
          },
          [&](const StartSession& e) { return fmt::format("StartSession{{id={}, run_id={}}}", id, e.run_id); },
          [&](const PersistResult& e) {
            return fmt::format("PersistResult{{id={}, worker={}, mutant={}}}", id, e.worker, e.result.mutant_id);
          },
          [&](const FinishSession& e) { return fmt::format("FinishSession{{id={}, complete={}}}", id, e.complete); },
          [&](const EmitReport& e) { return fmt::format("EmitReport{{id={}, {}}}", id, output_event_debug(e.event)); },
          [&](const Cleanup& e) {
            return fmt::format("Cleanup{{id={}, release={}}}", id, reservation_list_debug(e.release));
          },
      },
      effect);
}

std::string run_event_debug(const RunEvent& event) {
  // Indexed by `event.index()`, so the names must stay in the order of the `RunEvent`
  // alternatives. Inserting or moving an alternative without the same change here would print
  // wrong names, and one added beyond these 23 would be read past the end of the array.
  static constexpr std::array<std::string_view, 23> k_names = {"Start",
                                                               "TargetsResolved",
                                                               "PreflightCompleted",
                                                               "WorkerCreated",
                                                               "BaselineFinished",
                                                               "RemainingBudgetObserved",
                                                               "AnalysisFinished",
                                                               "CandidateLoaded",
                                                               "MutationApplied",
                                                               "MutantFinished",
                                                               "WorkerReset",
                                                               "OriginalsVerified",
                                                               "SessionLoaded",
                                                               "StoredResultLoaded",
                                                               "SessionStarted",
                                                               "ResultPersisted",
                                                               "SessionFinished",
                                                               "OutputEmitted",
                                                               "CleanupFinished",
                                                               "EffectFailed",
                                                               "DiskStopped",
                                                               "TotalTimeoutExpired",
                                                               "Interrupted"};
  // This visit throws on a valueless variant, so such an event never gets as far as indexing
  // `k_names`.
  const auto id = run_event_completion_id(event);
  // Handled apart from the other completions so that the failure is printed along with the id. Its
  // entry in `k_names` is still needed to keep the three stop events after it at indexes 20 to 22.
  if (const auto* failed = std::get_if<EffectFailed>(&event)) {
    return fmt::format("EffectFailed{{id={}, {}}}", effect_id_debug(failed->id), run_error_debug(failed->failure));
  }
  // Index 3 with an id gives "WorkerCreated{id=...}"; index 22 has no id and gives plain
  // "Interrupted".
  return id ? fmt::format("{}{{id={}}}", k_names[event.index()], effect_id_debug(*id))
            : std::string(k_names[event.index()]);
}

}  // namespace zorbek::core
