/*
 * Takes a run report that has already been parsed and yields either the first rule it breaks or a
 * `ValidatedReport`. `validate_structure` and `validate_jsonl_structure` both end in
 * `validate_records`, which runs the rules over the records and then classifies;
 * `validate_legacy_report_records` runs the same record checks in another order and does not
 * classify. A check returns an empty expected on success and a failure is passed straight up, so
 * the order of the calls decides which message a report with several defects gets.
 */
#include "core/report/validate_report.hpp"

#include <span>
#include <string>
#include <unordered_map>
#include <utility>

#include "core/report/read_report.hpp"
#include "core/report_sequence.hpp"
#include "util/expected.hpp"

namespace zorbek::core::report {
namespace {

using core::ReportEventKind;
using core::report::Header;
using core::report::MutantFinished;
using Check = std::expected<void, ReportInputError>;

constexpr std::string_view k_resume_needs_v4 = "resume metadata requires report schema 4";
// Used for the run against the document and for an event against the run, so both mismatches read
// the same.
constexpr std::string_view k_versions_differ = "report schema versions must match";

// Returns the bare `std::unexpected`, not a `Check`, so functions that yield a `ValidatedReport`
// can return it too.
std::unexpected<ReportInputError> invalid(std::string_view path, std::string_view message) {
  return std::unexpected(invalid_report_structure(std::string(path), std::string(message)));
}

Check check_supported(std::string_view path, std::uint32_t version) {
  if (!supported_schema(version)) {
    return std::unexpected(ReportInputError::unsupported_schema(std::string(path), version));
  }
  return {};
}

// An event's version: one the reader supports, and the run's own.
Check check_event_version(std::string_view path, std::uint32_t version, std::uint32_t run_version) {
  // Support is tested before equality: in a run of version 4, an event of an unsupported version
  // is reported as unsupported, not as differing from the run.
  ZORBEK_TRY(check_supported(path, version));
  if (version != run_version) {
    return invalid(path, k_versions_differ);
  }
  return {};
}

// Maps each stable ID to the sequence it was first seen with, and a second sighting fails either
// way. The stored sequence only picks the message: ID `a` with sequences 1 and 1 is a repeat, with
// 1 and 2 a conflict. The keys are views, so `mutants` must stay unchanged while the map lives.
Check check_stable_ids(std::string_view path, const std::vector<MutantFinished>& mutants) {
  std::unordered_map<std::string_view, std::uint64_t> sequences;
  sequences.reserve(mutants.size());
  for (const auto& mutant : mutants) {
    const auto [slot, inserted] = sequences.try_emplace(mutant.candidate.id, mutant.candidate.sequence);
    if (!inserted) {
      return invalid(path, slot->second == mutant.candidate.sequence
                               ? "mutant stable IDs must appear at most once"
                               : "mutant stable IDs must map to one candidate sequence");
    }
  }
  return {};
}

Check check_counts(std::string_view path, const std::vector<MutantFinished>& mutants,
                   const core::MutationSummary& counts) {
  // Every count and the score, compared exactly as 64-bit floats.
  if (core::summarize_statuses(mutant_statuses(mutants)) != counts) {
    return invalid(path, "summary counts must match mutant events");
  }
  return {};
}

// Run identity and strictly increasing sequences, baseline first, then the
// mutants, then the summary; both tests on one event before the next.
Check check_identity_and_order(std::string_view path, std::string_view run_id, std::uint64_t run_sequence,
                               const Header* baseline, const std::vector<MutantFinished>& mutants,
                               const Header& summary) {
  // Starting from the run's own sequence makes the first event exceed it. With the run at 0,
  // events at 1, 3 and 6 pass, since gaps are allowed, while 1, 3 and 3 fail at the second 3.
  std::uint64_t previous = run_sequence;
  // Captures by reference, so `previous` carries over from one call to the next and the calls
  // below must follow document order.
  const auto next = [&](const Header& header) -> Check {
    if (header.run_id != run_id) {
      return invalid(path, "all present events must share run.run_id");
    }
    if (header.sequence <= previous) {
      return invalid(path, "event sequences must be strictly increasing in document order");
    }
    previous = header.sequence;
    return {};
  };
  if (baseline != nullptr) {
    ZORBEK_TRY(next(*baseline));
  }
  for (const auto& mutant : mutants) {
    ZORBEK_TRY(next(mutant.header));
  }
  return next(summary);
}

Check check_output_states(std::string_view path, const std::vector<MutantFinished>& mutants) {
  for (const auto& mutant : mutants) {
    // A value here is the refusal itself; it is moved into a record error, a different kind from
    // the structure errors of the other rules.
    if (auto refused = core::check_output_state(core::mutant_finished_view(mutant))) {
      return std::unexpected(ReportInputError::record_error(std::string(path), std::move(*refused)));
    }
  }
  return {};
}

// The run's own rules, before any event's.
Check check_run(std::string_view path, const ProgressRunStarted& run) {
  // Before every version rule, so a schema-2 run with resume metadata fails here.
  if (run.schema_version <= 3 && run.resume) {
    return invalid(path, k_resume_needs_v4);
  }
  return {};
}

// The rules over the records once every event is known to be of its slot's
// kind and of the run's version; then the classification.
std::expected<ValidatedReport, ReportInputError> validate_records(std::string_view path, const ProgressRunStarted& run,
                                                                  const core::report::BaselineFinished* baseline,
                                                                  std::vector<MutantFinished> mutants,
                                                                  const RunSummaryRecord& summary) {
  ZORBEK_TRY(check_stable_ids(path, mutants));
  ZORBEK_TRY(check_counts(path, mutants, summary.counts));
  // Judged after the counts were matched to the mutants, so the exit code is compared with a tally
  // the records bear out.
  ZORBEK_TRY(check_summary_exit_consistency(path, summary.counts, summary.complete, summary.exit_code));
  ZORBEK_TRY(check_identity_and_order(path, run.run_id, run.sequence, baseline ? &baseline->header : nullptr, mutants,
                                      summary.header));
  ZORBEK_TRY(check_output_states(path, mutants));

  ValidatedReport report;
  report.source = std::string(path);
  report.reason = classify_report(baseline ? std::optional(baseline->termination) : std::nullopt, summary.complete);
  // The move comes last because the checks above still read `mutants`.
  if (!report.reason) {
    report.mutants = std::move(mutants);
  }
  return report;
}

}  // namespace

// The first reason that applies wins: a run that is incomplete and whose baseline exited 1 is
// `baseline_failed`. The test for an absent termination must come first, as the next one
// dereferences it.
std::optional<UnusableReason> classify_report(const std::optional<core::ProcessTermination>& baseline_termination,
                                              bool complete) {
  if (!baseline_termination) {
    return UnusableReason::missing_baseline;
  }
  if (*baseline_termination != core::ProcessTermination::exit(0)) {
    return UnusableReason::baseline_failed;
  }
  if (!complete) {
    return UnusableReason::incomplete;
  }
  return std::nullopt;
}

Check check_summary_exit_consistency(std::string_view path, const core::MutationSummary& counts, bool complete,
                                     std::int32_t exit_code) {
  // Stays false for a complete summary with inconclusive results, so no exit code can make that
  // pair valid.
  bool consistent = false;
  if (complete) {
    if (counts.inconclusive == 0) {
      std::int32_t implied = 0;
      // The chain is a precedence: 1 error, 2 timeouts and 3 survivors imply 2; without the error
      // 4; with survivors alone 1.
      if (counts.error > 0) {
        implied = 2;
      } else if (counts.timeout > 0 || counts.out_of_memory > 0 || counts.process_limit > 0 || counts.not_run > 0) {
        implied = 4;
      } else if (counts.survived > 0) {
        implied = 1;
      }
      consistent = exit_code == implied;
    }
  } else {
    // Exit code 3 passes with no errors and fails with one; 0 and 1 never fit an incomplete run.
    consistent = exit_code == 2 || exit_code == 130 || (counts.error == 0 && (exit_code == 3 || exit_code == 4));
  }
  if (!consistent) {
    return invalid(path, "summary complete and exit_code must be consistent with counts and exit policy");
  }
  return {};
}

std::expected<ValidatedReport, ReportInputError> validate_structure(std::string_view path, RunReportDocument document) {
  const ProgressRunStarted& run = document.run;
  ZORBEK_TRY(check_run(path, run));
  ZORBEK_TRY(check_supported(path, document.schema_version));
  ZORBEK_TRY(check_supported(path, run.schema_version));
  if (run.schema_version != document.schema_version) {
    return invalid(path, k_versions_differ);
  }
  if (document.baseline) {
    ZORBEK_TRY(check_event_version(path, report_event_header(*document.baseline).schema_version, run.schema_version));
  }
  for (const auto& event : document.mutants) {
    ZORBEK_TRY(check_event_version(path, report_event_header(event).schema_version, run.schema_version));
  }
  ZORBEK_TRY(check_event_version(path, report_event_header(document.summary).schema_version, run.schema_version));
  // Kinds are tested only after every version has passed, so an event wrong in both is reported
  // for its version.
  if (document.baseline && report_event_kind(*document.baseline) != ReportEventKind::BaselineFinished) {
    return invalid(path, "baseline must be null or a baseline_finished event");
  }
  for (const auto& event : document.mutants) {
    if (report_event_kind(event) != ReportEventKind::MutantFinished) {
      return invalid(path, "mutants must contain only mutant_finished events");
    }
  }
  const auto* summary = std::get_if<RunSummaryRecord>(&document.summary);
  if (summary == nullptr) {
    return invalid(path, "summary must be a run_finished event");
  }
  // The kind test above guarantees this alternative, so `std::get` finds it; the pointer refers
  // into `document`.
  const core::report::BaselineFinished* baseline =
      document.baseline ? &std::get<core::report::BaselineFinished>(*document.baseline) : nullptr;
  // Only the mutants are moved out. `run`, `baseline` and `summary` still point into `document`,
  // which lives until this function returns.
  return validate_records(path, run, baseline, mutant_finished_records(std::move(document.mutants)), *summary);
}

std::expected<ValidatedReport, ReportInputError> validate_jsonl_structure(std::string_view path, JsonlReport report) {
  // The reading settled the versions and the kinds; the other rules apply
  // in the order of a whole document.
  ZORBEK_TRY(check_run(path, report.run));
  return validate_records(path, report.run, report.baseline ? &*report.baseline : nullptr, std::move(report.mutants),
                          report.summary);
}

// Sequence order is checked before the exit policy here, the reverse of `validate_records`, so a
// report that breaks both gets the order message. The records are only read and stay with the
// caller.
std::expected<void, ReportInputError> validate_legacy_report_records(
    std::string_view path, const ProgressRunStarted& run, const std::optional<core::report::BaselineFinished>& baseline,
    const std::vector<MutantFinished>& mutants, const RunSummaryRecord& summary) {
  ZORBEK_TRY(check_stable_ids(path, mutants));
  ZORBEK_TRY(check_counts(path, mutants, summary.counts));
  ZORBEK_TRY(check_identity_and_order(path, run.run_id, run.sequence, baseline ? &baseline->header : nullptr, mutants,
                                      summary.header));
  ZORBEK_TRY(check_summary_exit_consistency(path, summary.counts, summary.complete, summary.exit_code));
  return check_output_states(path, mutants);
}

}  // namespace zorbek::core::report
