/*
 * Names mutation statuses, tallies them into a summary and derives a status from the way a test
 * process ended. Written names and their parsing share one table, so they stay inverse to each
 * other, while the debug names come from a separate array.
 */
#include "core/status.hpp"

#include <fmt/format.h>

#include <array>

#include "core/status_json.hpp"
#include "util/fatal.hpp"

namespace zorbek::core {
namespace {

// The debug names; the written names are those of `mutation_status_kind`.
constexpr std::array<std::string_view, k_mutation_status_count> k_status_debug_names{
    "Killed", "Survived", "Timeout", "OutOfMemory", "ProcessLimit", "Error", "NotRun",
};

}  // namespace

std::string_view mutation_status_name(MutationStatus status) { return mutation_status_kind.name_of(status); }

std::string_view mutation_status_debug(MutationStatus status) {
  // Indexes by the enum's numeric value, so the array must keep the enum's order; `at` throws for
  // a value past its end.
  return k_status_debug_names.at(static_cast<std::size_t>(status));
}

// Matches the written name exactly, including case; any other text gives nullopt.
std::optional<MutationStatus> parse_mutation_status(std::string_view text) {
  for (const auto& entry : mutation_status_kind.entries) {
    if (entry.name == text) {
      return entry.value;
    }
  }
  return std::nullopt;
}

MutationSummary summarize_statuses(std::span<const MutationStatus> statuses) {
  MutationSummary summary;
  for (auto status : statuses) {
    switch (status) {
      case MutationStatus::Killed: ++summary.killed; break;
      case MutationStatus::Survived: ++summary.survived; break;
      case MutationStatus::Timeout: ++summary.timeout; break;
      case MutationStatus::OutOfMemory: ++summary.out_of_memory; break;
      case MutationStatus::ProcessLimit: ++summary.process_limit; break;
      case MutationStatus::Error: ++summary.error; break;
      case MutationStatus::NotRun: ++summary.not_run; break;
    }
  }
  summary.inconclusive =
      summary.timeout + summary.out_of_memory + summary.process_limit + summary.error + summary.not_run;
  // The sum of the two counts cannot exceed the list length, so it cannot wrap.
  const std::uint64_t decided = summary.killed + summary.survived;
  // Guards the division: with nothing killed or survived, `score` keeps its initial value.
  // Inconclusive results do not lower the score: 3 killed, 1 survived and 2 timeouts give 0.75
  // with 2 inconclusive.
  if (decided != 0) {
    summary.score = static_cast<double>(summary.killed) / static_cast<double>(decided);
  }
  return summary;
}

std::string process_termination_debug(const ProcessTermination& termination) {
  switch (termination.kind) {
    case ProcessTermination::Kind::Exit: return fmt::format("Exit({})", termination.exit_code);
    case ProcessTermination::Kind::Timeout: return "Timeout";
    case ProcessTermination::Kind::OutOfMemory: return "OutOfMemory";
    case ProcessTermination::Kind::ProcessLimit: return "ProcessLimit";
    case ProcessTermination::Kind::Cancelled: return "Cancelled";
  }
  util::fatal_internal("unknown process termination");
}

// Exit code 0 means the tests passed despite the mutation, so the mutant survived; any other code
// counts as killed. A cancelled process says nothing about the mutant and becomes `NotRun`.
// `Error` is never produced here.
MutationStatus status_for_termination(const ProcessTermination& termination) {
  switch (termination.kind) {
    case ProcessTermination::Kind::Exit:
      return termination.exit_code == 0 ? MutationStatus::Survived : MutationStatus::Killed;
    case ProcessTermination::Kind::Timeout: return MutationStatus::Timeout;
    case ProcessTermination::Kind::OutOfMemory: return MutationStatus::OutOfMemory;
    case ProcessTermination::Kind::ProcessLimit: return MutationStatus::ProcessLimit;
    case ProcessTermination::Kind::Cancelled: return MutationStatus::NotRun;
  }
  // Reached only when `kind` holds a value outside the cases above.
  util::fatal_internal("unknown process termination");
}

std::string_view process_output_state_debug(ProcessOutputState state) {
  return state == ProcessOutputState::complete ? "Complete" : "CloseTimedOut";
}

}  // namespace zorbek::core
