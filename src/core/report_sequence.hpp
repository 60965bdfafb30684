#pragma once
// The order rules of a run report: `ReportSequence` accepts report events one
// at a time and refuses the first that breaks the order, the run identity,
// the numbering or the pairing of mutant starts and finishes; every
// mutant_finished event is checked for a status that agrees with how its
// test process ended and with its output-capture diagnostics.
//
// The rules read a few facts of each event through `ReportEventView`, so the
// full event records (built by the report subsystem and the run machine)
// only need a conversion to this view.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>

#include "core/status.hpp"

namespace zorbek::core {

enum class ReportEventKind : std::uint8_t {
  RunStarted,
  BaselineFinished,
  MutantStarted,
  MutantFinished,
  Diagnostic,
  RunFinished,
};

// The facts of a mutant_finished event that the rules read.
struct MutantFinishedView {
  std::string_view candidate_id;
  std::uint64_t candidate_sequence = 0;
  MutationStatus status = MutationStatus::Killed;
  std::optional<ProcessTermination> termination;
  ProcessOutputState output_state = ProcessOutputState::complete;
  bool has_output = false;  // whether the event carries an OutputSpoolRef
  std::span<const SessionDiagnostic> diagnostics;
};

// One report event as the rules see it. Borrowed texts must outlive the call.
struct ReportEventView {
  ReportEventKind kind = ReportEventKind::Diagnostic;
  std::string_view run_id;
  std::uint64_t sequence = 0;
  std::string_view mutant_id;         // mutant_started
  std::uint64_t mutant_sequence = 0;  // mutant_started
  MutantFinishedView finished;        // mutant_finished
};

struct ReportSequenceError {
  enum class Kind : std::uint8_t {
    EventBeforeRunStarted,
    DuplicateRunStarted,
    EventAfterRunFinished,
    ActiveMutantsAtFinish,
    RunIdMismatch,
    SequenceNotIncreasing,
    DuplicateMutantStart,
    ReusedStableIdentity,
    IdentitySequenceMismatch,
    FinishedBeforeStarted,
    StatusMismatch,
    OutputStateDiagnostics,
    OutputStateMissingResult,
  };
  Kind kind = Kind::EventBeforeRunStarted;
  // Run IDs: DuplicateRunStarted and EventAfterRunFinished use `run_id`;
  // RunIdMismatch uses `expected_run_id` and `run_id` (the received one).
  std::string run_id;
  std::string expected_run_id;
  std::string mutant_id;
  std::uint64_t mutant_sequence = 0;                        // also "received" of IdentitySequenceMismatch
  std::uint64_t mapped_sequence = 0;                        // IdentitySequenceMismatch
  std::uint64_t previous = 0;                               // SequenceNotIncreasing
  std::uint64_t received = 0;                               // SequenceNotIncreasing
  std::uint64_t active_count = 0;                           // ActiveMutantsAtFinish
  MutationStatus status = MutationStatus::Killed;           // StatusMismatch
  MutationStatus expected_status = MutationStatus::Killed;  // StatusMismatch
  std::optional<ProcessTermination> termination;            // StatusMismatch
  ProcessOutputState output_state = ProcessOutputState::complete;
  bool operator==(const ReportSequenceError&) const = default;
};

// The error's message, placeholders filled in order.
std::string report_sequence_error_display(const ReportSequenceError& error);

// Hashes mutant IDs, and (mutant ID, mutant sequence) pairs, so that borrowed
// IDs look them up without a copy. Hashed rather than ordered: a report holds
// up to hundreds of thousands of IDs that share their leading bytes.
struct MutantKeyHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view id) const { return std::hash<std::string_view>{}(id); }
  template <class A>
  std::size_t operator()(const std::pair<A, std::uint64_t>& key) const {
    const std::size_t id = std::hash<std::string_view>{}(std::string_view(key.first));
    return id ^ (std::hash<std::uint64_t>{}(key.second) + 0x9e3779b97f4a7c15U + (id << 6U) + (id >> 2U));
  }
};
struct MutantKeyEqual {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const { return a == b; }
  template <class A, class B>
  bool operator()(const std::pair<A, std::uint64_t>& a, const std::pair<B, std::uint64_t>& b) const {
    return a.second == b.second && std::string_view(a.first) == std::string_view(b.first);
  }
};

struct ReportSequence {
  struct AwaitingStart {
    bool operator==(const AwaitingStart&) const = default;
  };
  struct Running {
    std::string run_id;
    bool operator==(const Running&) const = default;
  };
  struct Finished {
    std::string run_id;
    bool operator==(const Finished&) const = default;
  };

  std::optional<std::uint64_t> last_sequence;
  std::variant<AwaitingStart, Running, Finished> state;
  std::unordered_set<std::pair<std::string, std::uint64_t>, MutantKeyHash, MutantKeyEqual> active;
  std::unordered_map<std::string, std::uint64_t, MutantKeyHash, MutantKeyEqual> identities;  // never shrinks

  bool operator==(const ReportSequence&) const = default;
};

// Whether `event` may come next; changes nothing.
[[nodiscard]] std::optional<ReportSequenceError> report_sequence_accept(const ReportSequence& sequence,
                                                                        const ReportEventView& event);

// Accepts and records `event`; on refusal the sequence is left untouched.
[[nodiscard]] std::optional<ReportSequenceError> report_sequence_record(ReportSequence& sequence,
                                                                        const ReportEventView& event);

// The status and output-state rules of one mutant_finished event (only
// StatusMismatch, OutputStateDiagnostics or OutputStateMissingResult).
[[nodiscard]] std::optional<ReportSequenceError> check_output_state(const MutantFinishedView& finished);

}  // namespace zorbek::core
