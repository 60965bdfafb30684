#pragma once
// The structural validation of a run report read back: one document of
// schema 3 or 4 (read whole, or assembled from JSON Lines) goes through a
// fixed list of rules, and the first that fails is the answer, so a report
// with several defects always names the same one. A report that passes is
// classified usable, or unusable for a missing baseline, a failed baseline or
// an incomplete run. The records of a schema-2 document, once converted, go
// through the rules that have a counterpart there.

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include "core/report/report_input_error.hpp"
#include "core/report/report_records.hpp"
#include "core/report/validate_result.hpp"
#include "core/run_report.hpp"
#include "core/status.hpp"

namespace zorbek::core::report {

// The kept events of a JSON Lines report, each already known to be of its
// slot's kind and of the run's schema version.
struct JsonlReport {
  std::uint32_t schema_version = 0;
  ProgressRunStarted run;
  std::optional<BaselineFinished> baseline;
  std::vector<MutantFinished> mutants;
  RunSummaryRecord summary;
};

// Validates `document` (taken over) read from `path`. Usable results take the
// mutant records over; the rest of the document is dropped either way.
[[nodiscard]] std::expected<ValidatedReport, ReportInputError> validate_structure(std::string_view path,
                                                                                  RunReportDocument document);

// Validates a report read from JSON Lines (taken over), whose reading has
// already applied the version and kind rules; the rest apply as to a
// document, with the same results.
[[nodiscard]] std::expected<ValidatedReport, ReportInputError> validate_jsonl_structure(std::string_view path,
                                                                                        JsonlReport report);

// The rules that apply to a converted schema-2 report, in their own order:
// stable IDs, counts, run identity and order, the exit policy, and each
// mutant's status against its termination. Versions and shapes were judged
// before the conversion.
[[nodiscard]] std::expected<void, ReportInputError> validate_legacy_report_records(
    std::string_view path, const ProgressRunStarted& run, const std::optional<core::report::BaselineFinished>& baseline,
    const std::vector<core::report::MutantFinished>& mutants, const RunSummaryRecord& summary);

// Whether a summary's `complete` flag and exit code agree with its counts:
// complete needs nothing inconclusive and the exit code the counts imply (2
// with errors, 4 with timeouts, memory, process-limit or not-run results, 1
// with survivors, else 0); incomplete allows 2 and 130 always, 3 and 4 only
// without errors.
[[nodiscard]] std::expected<void, ReportInputError> check_summary_exit_consistency(std::string_view path,
                                                                                   const core::MutationSummary& counts,
                                                                                   bool complete,
                                                                                   std::int32_t exit_code);

// The classification of a valid report: no baseline, a baseline that did not
// exit 0, a run that is not complete, in this order; none when usable.
[[nodiscard]] std::optional<UnusableReason> classify_report(
    const std::optional<core::ProcessTermination>& baseline_termination, bool complete);

}  // namespace zorbek::core::report
