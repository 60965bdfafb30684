#pragma once
// Run reports for the progress tests, written by the program's own report
// writers: the events of one run, as JSON Lines text, as the JSON document,
// or converted to the legacy schema-2 document.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/run_report.hpp"
#include "core/status.hpp"

namespace zorbek::cli::progress::testing {

struct MutantShape {
  std::string id;
  core::MutationStatus status = core::MutationStatus::Killed;
  // The location part that tells mutants apart ("!=" and this text).
  std::string replacement_tail;
  // Killed mutants exit 1 unless another code is given (a signal's -9, say).
  std::int32_t killed_exit_code = 1;
};

struct RunShape {
  std::string run_id = "run-1";
  std::vector<MutantShape> mutants;
  std::optional<core::ProcessTermination> baseline = core::ProcessTermination::exit(0);
  bool complete = true;  // false: stopped by Ctrl+C (exit code 130)
};

// The events of a run in report order (mutant_started before each
// mutant_finished), numbered from 1; the summary's counts, exit code and
// completeness follow from the mutants as the run machine decides them.
[[nodiscard]] std::vector<core::OutputEvent> run_events(const RunShape& shape);

// One compact event per line, each ending in a line feed.
[[nodiscard]] std::string as_jsonl(const std::vector<core::OutputEvent>& events);
// The document as the run's JSON writer leaves it on standard output.
[[nodiscard]] std::string as_document(const std::vector<core::OutputEvent>& events);
// The same run as a schema-2 document: every event keeps its "kind", every
// version is 2, and the summary has no disk record.
[[nodiscard]] std::string as_legacy_document(const std::vector<core::OutputEvent>& events);

}  // namespace zorbek::cli::progress::testing
