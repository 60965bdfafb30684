#pragma once
// The mutant result vocabulary: statuses and their summary, and the records
// of a finished test process that the status rules read.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace zorbek::core {

// Declaration order is the status number (killed 0 ... not_run 6).
// "inconclusive" is not a status, only a count of the summary.
enum class MutationStatus : std::uint8_t {
  Killed,
  Survived,
  Timeout,
  OutOfMemory,
  ProcessLimit,
  Error,
  NotRun,
};

inline constexpr std::size_t k_mutation_status_count = 7;

// JSON and database name: "killed", ..., "not_run".
std::string_view mutation_status_name(MutationStatus status);
// Debug name used in messages: "Killed", ..., "NotRun".
std::string_view mutation_status_debug(MutationStatus status);
// Exact, case-sensitive match of the JSON names; nullopt otherwise.
std::optional<MutationStatus> parse_mutation_status(std::string_view text);

struct MutationSummary {
  std::uint64_t killed = 0;
  std::uint64_t survived = 0;
  std::uint64_t timeout = 0;
  std::uint64_t out_of_memory = 0;
  std::uint64_t process_limit = 0;
  std::uint64_t error = 0;
  std::uint64_t not_run = 0;
  std::uint64_t inconclusive = 0;  // every status other than killed and survived
  std::optional<double> score;     // killed / (killed + survived); absent when both are 0
  bool operator==(const MutationSummary&) const = default;
};

MutationSummary summarize_statuses(std::span<const MutationStatus> statuses);

// How a test process ended.
struct ProcessTermination {
  enum class Kind : std::uint8_t { Exit, Timeout, OutOfMemory, ProcessLimit, Cancelled };
  Kind kind = Kind::Exit;
  std::int32_t exit_code = 0;  // meaningful for Exit only

  static ProcessTermination exit(std::int32_t code) { return {Kind::Exit, code}; }
  static ProcessTermination of(Kind kind) { return {kind, 0}; }
  bool operator==(const ProcessTermination& other) const {
    return kind == other.kind && (kind != Kind::Exit || exit_code == other.exit_code);
  }
};

// "Exit(1)", "Timeout", "OutOfMemory", "ProcessLimit", "Cancelled".
std::string process_termination_debug(const ProcessTermination& termination);

// The status a termination implies: exit 0 survived, other exits killed,
// Timeout timeout, OutOfMemory out_of_memory, ProcessLimit process_limit,
// Cancelled not_run.
MutationStatus status_for_termination(const ProcessTermination& termination);

// Whether collecting a finished process's output completed.
enum class ProcessOutputState : std::uint8_t { complete, close_timed_out };

// "Complete" or "CloseTimedOut".
std::string_view process_output_state_debug(ProcessOutputState state);

// Where a process's output was spooled and how much was seen and kept.
struct OutputSpoolRef {
  std::string token;
  std::uint64_t retained = 0;
  std::uint64_t observed = 0;
  bool operator==(const OutputSpoolRef&) const = default;
};

// A remark about one mutant of a run, as run reports and the session store
// keep it (its JSON form is in status_json.hpp).
struct SessionDiagnostic {
  std::string mutant_id;
  std::string level;
  std::string code;
  std::string message;
  bool operator==(const SessionDiagnostic&) const = default;
};

}  // namespace zorbek::core
