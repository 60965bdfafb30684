/*
 * Turns run errors, machine errors and the ids, phases and event kinds inside them into text, and
 * answers two questions about the kind of a RunError. Both error types wrap a std::variant, and
 * their formatters visit it with one lambda per alternative. A RunError has three parallel forms:
 * a dotted code, a sentence, and a debug record that names every field. A new alternative needs a
 * lambda in each of these three visits, or the build fails.
 */
#include "core/run_error.hpp"

#include <array>

#include <fmt/format.h>

#include "util/escape.hpp"
#include "util/overloaded.hpp"

namespace zorbek::core {
namespace {

// Indexed by the numeric value of RunPhase, so the entries must keep the enumerators' order:
// Mutants has value 7, and k_phase_names[7] is "Mutants". A phase inserted in the middle of the
// enum without an entry here would shift the later names. Too few initialisers for the stated size
// still compile and leave empty names at the end.
constexpr std::array<std::string_view, 11> k_phase_names = {
    "Validate", "Preflight", "Copy",    "MaterializationVerification", "Baseline", "BudgetCheck", "Analyze", "Mutants",
    "Finalize", "Cleaning",  "Finished"};

// Follows the order of RunEventKind in the same way: WorkerReset has value 9 and is the tenth
// entry. The size comes from k_run_event_kind_count, a hand-written number, so a new kind has to
// raise that constant as well as add its name.
constexpr std::array<std::string_view, k_run_event_kind_count> k_kind_names = {
    "TargetsResolved",   "PreflightCompleted", "WorkerCreated",      "BaselineFinished", "RemainingBudgetObserved",
    "AnalysisFinished",  "CandidateLoaded",    "MutationApplied",    "MutantFinished",   "WorkerReset",
    "OriginalsVerified", "SessionLoaded",      "StoredResultLoaded", "SessionStarted",   "ResultPersisted",
    "SessionFinished",   "OutputEmitted",      "CleanupFinished"};

}  // namespace

std::string effect_id_debug(EffectId id) { return fmt::format("EffectId({})", id.value); }

std::string optional_worker_debug(const std::optional<std::uint32_t>& worker) {
  // Presence is tested, not the number, so worker 0 prints as Some(0) and only an empty optional
  // prints as None.
  return worker ? fmt::format("Some({})", *worker) : std::string("None");
}

// The index is not checked, so phase must be a declared enumerator. The view refers to a string
// literal and stays valid for the whole program.
std::string_view run_phase_name(RunPhase phase) { return k_phase_names[static_cast<std::size_t>(phase)]; }

std::string_view run_event_kind_name(RunEventKind kind) { return k_kind_names[static_cast<std::size_t>(kind)]; }

std::string reservation_list_debug(const std::vector<ReservationId>& ids) {
  std::string out = "[";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    // Putting the separator before each element but the first leaves no trailing comma, and an
    // empty list comes out as "[]".
    if (i > 0) {
      out += ", ";
    }
    out += reservation_id_debug(ids[i]);
  }
  out += ']';
  return out;
}

// InvalidMutation, Io, SessionDatabase and Other carry their code as data, and it is returned
// unchanged, even when empty. WorkspaceCleanup picks between two shared constants: deferred true
// gives "workspace.cleanup.deferred", false gives "workspace.cleanup.failed". A
// default-constructed RunError holds the first alternative and so reports "workspace.restore".
std::string run_error_code(const RunError& error) {
  using E = RunError;
  // std::visit needs the same return type from every lambda, which is why literals and string
  // views are wrapped in std::string: the other lambdas return a copy of a std::string field.
  return std::visit(
      util::Overloaded{
          [](const E::WorkspaceRestore&) { return std::string("workspace.restore"); },
          [](const E::OriginalChanged&) { return std::string("workspace.original.changed"); },
          [](const E::CopyLimit&) { return std::string("workspace.copy.limit"); },
          [](const E::WorkspacePreflightMismatch&) { return std::string("workspace.preflight.mismatch"); },
          [](const E::WorkspaceWorkerOutOfRange&) { return std::string("workspace.worker.out_of_range"); },
          [](const E::WorkspaceAllowanceMismatch&) { return std::string("workspace.allowance.mismatch"); },
          [](const E::InvalidWorkspaceGrant&) { return std::string("workspace.grant.invalid"); },
          [](const E::InvalidWorkspacePath&) { return std::string("workspace.path.invalid"); },
          [](const E::InvalidMutation& e) { return e.code; },
          [](const E::WorkerMissing&) { return std::string("workspace.worker.missing"); },
          [](const E::Io& e) { return e.code; },
          [](const E::ReportIo&) { return std::string("report.io"); },
          [](const E::ReportSerialization&) { return std::string("report.serialization"); },
          [](const E::ReportState&) { return std::string("report.state"); },
          [](const E::SessionDatabase& e) { return e.code; },
          [](const E::WorkspaceCleanup& e) { return std::string(e.deferred ? k_cleanup_deferred : k_cleanup_failed); },
          [](const E::Other& e) { return e.code; },
      },
      error.value);
}

// The code is not part of the sentence, so a caller that wants both has to call run_error_code
// too. Text fields go in as they are, without the quoting that run_error_debug applies.
std::string run_error_message(const RunError& error) {
  using E = RunError;
  return std::visit(
      util::Overloaded{
          [](const E::WorkspaceRestore& e) { return fmt::format("restore {}: {}", e.path, e.message); },
          [](const E::OriginalChanged& e) { return fmt::format("original changed: {}", e.path); },
          [](const E::CopyLimit& e) {
            return fmt::format("copy requires {} bytes, allowance is {}", e.requested, e.allowance);
          },
          [](const E::WorkspacePreflightMismatch& e) {
            return fmt::format("preflight effect mismatch: expected {}, received {}", effect_id_debug(e.expected),
                               effect_id_debug(e.received));
          },
          [](const E::WorkspaceWorkerOutOfRange& e) {
            return fmt::format("worker {} is outside requested count {}", e.worker, e.requested_workers);
          },
          [](const E::WorkspaceAllowanceMismatch& e) {
            return fmt::format("workspace allowance mismatch: expected {}, received {}", e.expected, e.received);
          },
          [](const E::InvalidWorkspaceGrant& e) {
            return fmt::format("workspace grant mismatch: expected {}, received {}", reservation_id_debug(e.expected),
                               reservation_id_debug(e.received));
          },
          [](const E::InvalidWorkspacePath& e) { return fmt::format("invalid workspace path: {}", e.path); },
          [](const E::InvalidMutation& e) { return fmt::format("invalid mutation for {}: {}", e.path, e.message); },
          [](const E::WorkerMissing& e) { return fmt::format("worker {} is missing", e.worker); },
          [](const E::Io& e) {
            // Without a path the colon follows the operation directly: "read a.txt: denied"
            // becomes "read: denied".
            return e.path ? fmt::format("{} {}: {}", e.operation, *e.path, e.message)
                          : fmt::format("{}: {}", e.operation, e.message);
          },
          [](const E::ReportIo& e) { return fmt::format("{}: {}", e.operation, e.message); },
          [](const E::ReportSerialization& e) { return e.message; },
          [](const E::ReportState& e) { return e.message; },
          [](const E::SessionDatabase& e) { return fmt::format("{}: {}", e.operation, e.message); },
          [](const E::WorkspaceCleanup& e) { return e.message; },
          [](const E::Other& e) { return e.message; },
      },
      error.value);
}

std::string debug_quoted(std::string_view text) { return util::escaped(text, util::k_debug_quoted); }

// Each alternative prints as its type name and its fields in declaration order. Doubled braces in
// a format string stand for one literal brace, so CopyLimit with 10 and 8 gives "CopyLimit {
// requested: 10, allowance: 8 }". Text fields pass through debug_quoted, which keeps a comma or
// brace inside a message from reading as part of the record; numbers and ids are printed bare.
std::string run_error_debug(const RunError& error) {
  using E = RunError;
  return std::visit(
      util::Overloaded{
          [](const E::WorkspaceRestore& e) {
            return fmt::format("WorkspaceRestore {{ path: {}, message: {} }}", debug_quoted(e.path),
                               debug_quoted(e.message));
          },
          [](const E::OriginalChanged& e) {
            return fmt::format("OriginalChanged {{ path: {} }}", debug_quoted(e.path));
          },
          [](const E::CopyLimit& e) {
            return fmt::format("CopyLimit {{ requested: {}, allowance: {} }}", e.requested, e.allowance);
          },
          [](const E::WorkspacePreflightMismatch& e) {
            return fmt::format("WorkspacePreflightMismatch {{ expected: {}, received: {} }}",
                               effect_id_debug(e.expected), effect_id_debug(e.received));
          },
          [](const E::WorkspaceWorkerOutOfRange& e) {
            return fmt::format("WorkspaceWorkerOutOfRange {{ worker: {}, requested_workers: {} }}", e.worker,
                               e.requested_workers);
          },
          [](const E::WorkspaceAllowanceMismatch& e) {
            return fmt::format("WorkspaceAllowanceMismatch {{ expected: {}, received: {} }}", e.expected, e.received);
          },
          [](const E::InvalidWorkspaceGrant& e) {
            return fmt::format("InvalidWorkspaceGrant {{ expected: {}, received: {} }}",
                               reservation_id_debug(e.expected), reservation_id_debug(e.received));
          },
          [](const E::InvalidWorkspacePath& e) {
            return fmt::format("InvalidWorkspacePath {{ path: {} }}", debug_quoted(e.path));
          },
          [](const E::InvalidMutation& e) {
            return fmt::format("InvalidMutation {{ code: {}, path: {}, message: {} }}", debug_quoted(e.code),
                               debug_quoted(e.path), debug_quoted(e.message));
          },
          [](const E::WorkerMissing& e) { return fmt::format("WorkerMissing {{ worker: {} }}", e.worker); },
          [](const E::Io& e) {
            // The optional path is formatted on its own so that a missing path, None, stays
            // distinct from an empty one, which is still wrapped in Some(...).
            return fmt::format("Io {{ code: {}, operation: {}, path: {}, message: {} }}", debug_quoted(e.code),
                               debug_quoted(e.operation),
                               e.path ? fmt::format("Some({})", debug_quoted(*e.path)) : std::string("None"),
                               debug_quoted(e.message));
          },
          [](const E::ReportIo& e) {
            return fmt::format("ReportIo {{ operation: {}, message: {} }}", debug_quoted(e.operation),
                               debug_quoted(e.message));
          },
          [](const E::ReportSerialization& e) {
            return fmt::format("ReportSerialization {{ message: {} }}", debug_quoted(e.message));
          },
          [](const E::ReportState& e) { return fmt::format("ReportState {{ message: {} }}", debug_quoted(e.message)); },
          [](const E::SessionDatabase& e) {
            return fmt::format("SessionDatabase {{ code: {}, operation: {}, message: {} }}", debug_quoted(e.code),
                               debug_quoted(e.operation), debug_quoted(e.message));
          },
          [](const E::WorkspaceCleanup& e) {
            return fmt::format("WorkspaceCleanup {{ deferred: {}, message: {} }}", e.deferred, debug_quoted(e.message));
          },
          [](const E::Other& e) {
            return fmt::format("Other {{ code: {}, message: {} }}", debug_quoted(e.code), debug_quoted(e.message));
          },
      },
      error.value);
}

bool is_deferred_cleanup(const RunError& error) {
  // std::get_if gives null for any other alternative, and the null test must come first so that
  // deferred is read only from a real WorkspaceCleanup.
  const auto* cleanup = std::get_if<RunError::WorkspaceCleanup>(&error.value);
  return cleanup != nullptr && cleanup->deferred;
}

bool is_report_failure(const RunError& error) {
  // Tests the held type, not the code text. An Io or Other error therefore does not count, even if
  // its code begins with "report.".
  return std::holds_alternative<RunError::ReportIo>(error.value) ||
         std::holds_alternative<RunError::ReportSerialization>(error.value) ||
         std::holds_alternative<RunError::ReportState>(error.value);
}

// Wraps a code and message in RunError::Other. Both views are copied into the record, so the
// caller's text need not outlive the call.
EffectFailed effect_failed_other(EffectId id, std::string_view code, std::string_view message) {
  return EffectFailed{id, RunError{RunError::Other{std::string(code), std::string(message)}}};
}

// Takes the message by value and moves it into the record, which saves a copy when the caller
// hands over a string it has just built.
EffectFailed effect_failed_other_owned(EffectId id, std::string_view code, std::string message) {
  return EffectFailed{id, RunError{RunError::Other{std::string(code), std::move(message)}}};
}

std::string machine_error_display(const MachineError& error) {
  using M = MachineError;
  return std::visit(
      util::Overloaded{
          [](const M::UnknownCompletion& e) {
            return fmt::format("unknown effect completion {}", effect_id_debug(e.id));
          },
          [](const M::DuplicateCompletion& e) {
            return fmt::format("duplicate effect completion {}", effect_id_debug(e.id));
          },
          [](const M::CompletionNotPending& e) {
            return fmt::format("effect completion {} is allocated but no longer pending", effect_id_debug(e.id));
          },
          [](const M::CompletionRetired& e) {
            return fmt::format("effect completion {} was retired by a stop transition", effect_id_debug(e.id));
          },
          [](const M::CompletionKindMismatch& e) {
            // Received comes before expected in this sentence: effect 7 that should have ended in
            // WorkerCreated but got WorkerReset reads "effect EffectId(7) completed as
            // WorkerReset, expected WorkerCreated".
            return fmt::format("effect {} completed as {}, expected {}", effect_id_debug(e.id),
                               run_event_kind_name(e.received), run_event_kind_name(e.expected));
          },
          [](const M::CleanupReleaseMismatch& e) {
            return fmt::format("cleanup {} released {}, expected exactly {}", effect_id_debug(e.id),
                               reservation_list_debug(e.released), reservation_list_debug(e.expected));
          },
          [](const M::InvalidEvent& e) { return fmt::format("event is invalid in phase {}", run_phase_name(e.phase)); },
          [](const M::EffectIdOverflow&) { return std::string("effect ID overflow"); },
          [](const M::BudgetRejected& e) { return fmt::format("workspace budget rejected preflight: {}", e.message); },
          [](const M::SessionRequiresFingerprint&) {
            return std::string("session configuration requires a run fingerprint");
          },
          [](const M::SelectionRequiresSpool&) {
            return std::string("selected candidate execution requires an analyzer candidate spool");
          },
          [](const M::SelectedCandidateMissing& e) {
            return fmt::format("selected candidate was not discovered: {}", e.id);
          },
          [](const M::WorkerCountOverflow&) { return std::string("configured worker count does not fit in u32"); },
          [](const M::ProcessCountOverflow&) {
            return std::string("configured maximum process count does not fit in u32");
          },
          [](const M::PreflightWorkerMismatch& e) {
            // reserved is printed first although jobs is declared first; swapping the two would
            // still compile, since both are std::uint32_t.
            return fmt::format("preflight reserved {} workers, configured jobs is {}", e.reserved, e.jobs);
          },
          [](const M::UnknownWorker& e) { return fmt::format("unknown worker {}", e.worker); },
          [](const M::ProcessWorkerMismatch& e) {
            // Either side may have no worker, so an expected worker 2 answered without one reads
            // "expected Some(2), received None".
            return fmt::format("process worker mismatch: expected {}, received {}", optional_worker_debug(e.expected),
                               optional_worker_debug(e.received));
          },
          [](const M::SessionMismatch& e) {
            return fmt::format("session {} mismatch for worker {}: expected {}, received {}", e.field, e.worker,
                               e.expected, e.received);
          },
      },
      error.value);
}

}  // namespace zorbek::core
