/*
 * Checks that report events arrive in a legal order and keeps the state needed to judge the next
 * one. Recording an event first runs the accepting check, which looks at the run state, then the
 * rules of the event's kind, then the numbering, and returns the first error. Only an event that
 * passes all three changes the sequence. A mutant's start is stored both as an active pair and in
 * a lasting map from ID to sequence number; its finish removes the active pair alone. The status
 * and output rules of a finished mutant need no sequence, so they can also be called alone.
 */
#include "core/report_sequence.hpp"

#include <fmt/format.h>

#include "core/output_close.hpp"
#include "util/fatal.hpp"
#include "util/utf8.hpp"

namespace zorbek::core {
namespace {

using SequenceKind = ReportSequenceError::Kind;

// The event view only borrows its ID text, so the ID is copied here and the error can outlive the
// event.
ReportSequenceError mutant_error(SequenceKind kind, std::string_view id, std::uint64_t sequence) {
  ReportSequenceError error;
  error.kind = kind;
  error.mutant_id = std::string(id);
  error.mutant_sequence = sequence;
  return error;
}

ReportSequenceError output_state_error(SequenceKind kind, const MutantFinishedView& finished) {
  auto error = mutant_error(kind, finished.candidate_id, finished.candidate_sequence);
  error.output_state = finished.output_state;
  return error;
}

// The close-timeout diagnostic must appear exactly once, for this mutant,
// at level "error", with a message that is not blank.
bool close_timeout_diagnostic_is_sound(const MutantFinishedView& finished) {
  // Remembering the first match lets the loop refuse a second one, even if that one names another
  // mutant. The owner, level and message are judged only after the whole list has been searched.
  const SessionDiagnostic* found = nullptr;
  for (const auto& diagnostic : finished.diagnostics) {
    if (diagnostic.code != k_output_close_timeout_code) {
      continue;
    }
    if (found != nullptr) {
      return false;
    }
    found = &diagnostic;
  }
  return found != nullptr && found->mutant_id == finished.candidate_id && found->level == "error" &&
         !util::trim_unicode_white_space(found->message).empty();
}

// Judges the event by the run's state alone: only RunStarted may open a run, and nothing may
// follow its finish. A nullopt result means that the event fits, not that it is fully accepted.
std::optional<ReportSequenceError> check_state(const ReportSequence& sequence, const ReportEventView& event) {
  ReportSequenceError error;
  if (std::holds_alternative<ReportSequence::AwaitingStart>(sequence.state)) {
    if (event.kind != ReportEventKind::RunStarted) {
      error.kind = SequenceKind::EventBeforeRunStarted;
      return error;
    }
    return std::nullopt;
  }
  if (const auto* finished = std::get_if<ReportSequence::Finished>(&sequence.state)) {
    error.kind = SequenceKind::EventAfterRunFinished;
    error.run_id = finished->run_id;
    return error;
  }
  // The other two alternatives have returned by now, so std::get cannot throw.
  const auto& running = std::get<ReportSequence::Running>(sequence.state);
  // Tested before the run ID, so a second start is a DuplicateRunStarted even when it names a
  // different run. The error then carries the received ID, not that of the current run.
  if (event.kind == ReportEventKind::RunStarted) {
    error.kind = SequenceKind::DuplicateRunStarted;
    error.run_id = std::string(event.run_id);
    return error;
  }
  if (event.run_id != running.run_id) {
    error.kind = SequenceKind::RunIdMismatch;
    error.expected_run_id = running.run_id;
    error.run_id = std::string(event.run_id);
    return error;
  }
  return std::nullopt;
}

std::optional<ReportSequenceError> check_kind(const ReportSequence& sequence, const ReportEventView& event) {
  switch (event.kind) {
    case ReportEventKind::MutantStarted: {
      const std::pair<std::string_view, std::uint64_t> key{event.mutant_id, event.mutant_sequence};
      // Each active pair is also in the identity map, so the active set must be asked first. After
      // a start of ("m", 3), another ("m", 3) is a DuplicateMutantStart while the first is active
      // and a ReusedStableIdentity once it has finished. A start of ("m", 4) is an
      // IdentitySequenceMismatch with mapped sequence 3 in both cases.
      if (sequence.active.contains(key)) {
        return mutant_error(SequenceKind::DuplicateMutantStart, event.mutant_id, event.mutant_sequence);
      }
      auto it = sequence.identities.find(event.mutant_id);
      if (it != sequence.identities.end()) {
        if (it->second == event.mutant_sequence) {
          return mutant_error(SequenceKind::ReusedStableIdentity, event.mutant_id, event.mutant_sequence);
        }
        auto error = mutant_error(SequenceKind::IdentitySequenceMismatch, event.mutant_id, event.mutant_sequence);
        error.mapped_sequence = it->second;
        return error;
      }
      return std::nullopt;
    }
    case ReportEventKind::MutantFinished: {
      const auto& finished = event.finished;
      auto it = sequence.identities.find(finished.candidate_id);
      // An ID that was never started passes this test and fails the active lookup below. A second
      // finish of the same mutant ends there too, because the first one removed its pair.
      if (it != sequence.identities.end() && it->second != finished.candidate_sequence) {
        auto error =
            mutant_error(SequenceKind::IdentitySequenceMismatch, finished.candidate_id, finished.candidate_sequence);
        error.mapped_sequence = it->second;
        return error;
      }
      const std::pair<std::string_view, std::uint64_t> key{finished.candidate_id, finished.candidate_sequence};
      if (!sequence.active.contains(key)) {
        return mutant_error(SequenceKind::FinishedBeforeStarted, finished.candidate_id, finished.candidate_sequence);
      }
      return check_output_state(finished);
    }
    case ReportEventKind::RunFinished:
      if (!sequence.active.empty()) {
        ReportSequenceError error;
        error.kind = SequenceKind::ActiveMutantsAtFinish;
        error.active_count = sequence.active.size();
        return error;
      }
      return std::nullopt;
    case ReportEventKind::RunStarted:
    case ReportEventKind::BaselineFinished:
    case ReportEventKind::Diagnostic: return std::nullopt;
  }
  // Reached only if the kind holds a value outside the enumeration, since each enumerator returns
  // above.
  util::fatal_internal("unknown report event kind");
}

}  // namespace

std::optional<ReportSequenceError> check_output_state(const MutantFinishedView& finished) {
  // This default stands for a close timeout, where the status must be Error; the other branch
  // replaces it with the status derived from the termination.
  MutationStatus expected = MutationStatus::Error;
  if (finished.output_state == ProcessOutputState::close_timed_out) {
    if (!finished.termination || finished.status != MutationStatus::Error || !finished.has_output) {
      return output_state_error(SequenceKind::OutputStateMissingResult, finished);
    }
    if (!close_timeout_diagnostic_is_sound(finished)) {
      return output_state_error(SequenceKind::OutputStateDiagnostics, finished);
    }
  } else {
    // The rule also holds in reverse: with another output state, one close-timeout diagnostic is
    // enough to refuse the event, whichever mutant it names.
    for (const auto& diagnostic : finished.diagnostics) {
      if (diagnostic.code == k_output_close_timeout_code) {
        return output_state_error(SequenceKind::OutputStateDiagnostics, finished);
      }
    }
    // Without a termination there is nothing to derive a status from, so the reported one is
    // accepted as it is.
    if (!finished.termination) {
      return std::nullopt;
    }
    expected = status_for_termination(*finished.termination);
  }
  if (finished.status != expected) {
    auto error = mutant_error(SequenceKind::StatusMismatch, finished.candidate_id, finished.candidate_sequence);
    error.status = finished.status;
    error.termination = finished.termination;
    error.expected_status = expected;
    return error;
  }
  return std::nullopt;
}

// The order of the checks decides which error is reported when an event breaks several rules. A
// repeated start that also has an old number is reported as a duplicate start.
std::optional<ReportSequenceError> report_sequence_accept(const ReportSequence& sequence,
                                                          const ReportEventView& event) {
  if (auto error = check_state(sequence, event)) {
    return error;
  }
  if (auto error = check_kind(sequence, event)) {
    return error;
  }
  // Numbers must rise strictly but may skip: after 7, another 7 is refused and 9 is accepted. The
  // first event may have any number, as there is no previous one.
  if (sequence.last_sequence && event.sequence <= *sequence.last_sequence) {
    ReportSequenceError error;
    error.kind = SequenceKind::SequenceNotIncreasing;
    error.previous = *sequence.last_sequence;
    error.received = event.sequence;
    return error;
  }
  return std::nullopt;
}

std::optional<ReportSequenceError> report_sequence_record(ReportSequence& sequence, const ReportEventView& event) {
  if (auto error = report_sequence_accept(sequence, event)) {
    return error;
  }
  sequence.last_sequence = event.sequence;
  switch (event.kind) {
    case ReportEventKind::RunStarted: sequence.state = ReportSequence::Running{std::string(event.run_id)}; break;
    case ReportEventKind::MutantStarted:
      // The ID is new here, since the check refuses a start whose ID is already mapped. The entry
      // stays after the finish, which is how a later reuse is noticed.
      sequence.identities.emplace(std::string(event.mutant_id), event.mutant_sequence);
      sequence.active.emplace(std::string(event.mutant_id), event.mutant_sequence);
      break;
    case ReportEventKind::MutantFinished: {
      // The check has already found this pair in the active set. That matters because erasing the
      // end iterator would be undefined behaviour.
      auto it = sequence.active.find(
          std::pair<std::string_view, std::uint64_t>{event.finished.candidate_id, event.finished.candidate_sequence});
      sequence.active.erase(it);
      break;
    }
    case ReportEventKind::RunFinished: {
      auto* running = std::get_if<ReportSequence::Running>(&sequence.state);
      if (running == nullptr) {
        util::fatal_internal("entered unreachable code: validated finish requires a running report");
      }
      // The new Finished value is built before the assignment destroys the Running one, so the run
      // ID can be moved across.
      sequence.state = ReportSequence::Finished{std::move(running->run_id)};
      break;
    }
    case ReportEventKind::BaselineFinished:
    case ReportEventKind::Diagnostic: break;
  }
  return std::nullopt;
}

// Reads only the fields that belong to the error's kind; the others still hold their defaults and
// mean nothing.
std::string report_sequence_error_display(const ReportSequenceError& e) {
  switch (e.kind) {
    case SequenceKind::EventBeforeRunStarted: return "report event preceded run_started";
    case SequenceKind::DuplicateRunStarted:
      return fmt::format("run_started was emitted more than once for {}", e.run_id);
    case SequenceKind::EventAfterRunFinished: return fmt::format("report event followed run_finished for {}", e.run_id);
    case SequenceKind::ActiveMutantsAtFinish:
      return fmt::format("run_finished was emitted with {} active mutants", e.active_count);
    case SequenceKind::RunIdMismatch:
      return fmt::format("report event belongs to run {}, expected {}", e.run_id, e.expected_run_id);
    case SequenceKind::SequenceNotIncreasing:
      return fmt::format("report sequence {} does not follow {}", e.received, e.previous);
    case SequenceKind::DuplicateMutantStart:
      return fmt::format("mutant {} sequence {} started more than once", e.mutant_id, e.mutant_sequence);
    case SequenceKind::ReusedStableIdentity:
      return fmt::format("mutant {} sequence {} reused a stable identity", e.mutant_id, e.mutant_sequence);
    case SequenceKind::IdentitySequenceMismatch:
      return fmt::format("mutant {} identity maps to sequence {}, received {}", e.mutant_id, e.mapped_sequence,
                         e.mutant_sequence);
    case SequenceKind::FinishedBeforeStarted:
      return fmt::format("mutant {} sequence {} finished before it started", e.mutant_id, e.mutant_sequence);
    case SequenceKind::StatusMismatch:
      return fmt::format("mutant {} sequence {} status {} disagrees with termination {}; expected {}", e.mutant_id,
                         e.mutant_sequence, mutation_status_debug(e.status),
                         e.termination ? process_termination_debug(*e.termination) : "None",
                         mutation_status_debug(e.expected_status));
    case SequenceKind::OutputStateDiagnostics:
      return fmt::format("mutant {} sequence {} output state {} disagrees with its diagnostics", e.mutant_id,
                         e.mutant_sequence, process_output_state_debug(e.output_state));
    case SequenceKind::OutputStateMissingResult:
      return fmt::format("mutant {} sequence {} output state {} lacks its required result fields", e.mutant_id,
                         e.mutant_sequence, process_output_state_debug(e.output_state));
  }
  util::fatal_internal("unknown report sequence error");
}

}  // namespace zorbek::core
