/*
 * Checks how parsed reports are judged: which broken rule is reported first, which well-formed
 * reports still can't be used, and which exit codes fit which counts. The table tests on whole
 * documents start from valid_document, change it through a lambda and move it into
 * validate_structure. Each case builds a fresh document, so cases can't affect one another.
 * Messages are compared whole, and where a change breaks several rules at once, the expected text
 * also fixes the order of the checks.
 */
#include "core/report/validate_report.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace zorbek::core::report {
namespace {

using core::MutationStatus;
using core::ProcessTermination;
using core::report::BaselineFinished;
using core::report::Diagnostic;
using core::report::Header;
using core::report::MutantFinished;

// The termination is chosen from the status so that the two agree: Survived gets exit 0 and Killed
// exit 1. Any other status gets Timeout, so a new caller passing, say, OutOfMemory has to set the
// termination itself.
MutantFinished mutant(std::string id, std::uint64_t candidate_sequence, MutationStatus status, std::uint64_t seq) {
  MutantFinished m;
  m.header = Header{4, seq, "run-1"};
  m.candidate.id = std::move(id);
  m.candidate.sequence = candidate_sequence;
  m.status = status;
  m.termination = status == MutationStatus::Survived ? ProcessTermination::exit(0)
                  : status == MutationStatus::Killed ? ProcessTermination::exit(1)
                                                     : ProcessTermination::of(ProcessTermination::Kind::Timeout);
  m.output = core::OutputSpoolRef{"t", 0, 0};
  return m;
}

// A valid complete schema-4 report: two killed mutants, one survivor.
RunReportDocument valid_document() {
  // Sequences go up by one in document order: run 1, baseline 2, mutants 3 to 5, summary 6. Adding
  // a mutant means renumbering the summary and updating its counts and score; otherwise the cases
  // built on this document fail for a reason other than their own.
  RunReportDocument d;
  d.schema_version = 4;
  d.run.schema_version = 4;
  d.run.sequence = 1;
  d.run.run_id = "run-1";
  d.run.normalized_config.emplace(core::RunConfig{});
  BaselineFinished baseline;
  baseline.header = Header{4, 2, "run-1"};
  baseline.termination = ProcessTermination::exit(0);
  d.baseline = ReportEvent(baseline);
  d.mutants = {ReportEvent(mutant("m1_a", 0, MutationStatus::Killed, 3)),
               ReportEvent(mutant("m1_b", 1, MutationStatus::Killed, 4)),
               ReportEvent(mutant("m1_c", 2, MutationStatus::Survived, 5))};
  RunSummaryRecord summary;
  summary.header = Header{4, 6, "run-1"};
  summary.counts.killed = 2;
  summary.counts.survived = 1;
  // Two killed out of three decided mutants. It's written as a division because the comparison is
  // tight enough to refuse 0.67.
  summary.counts.score = 2.0 / 3.0;
  summary.complete = true;
  // A complete run with a survivor has to exit with 1; a case below sets 0 and is refused.
  summary.exit_code = 1;
  summary.disk = core::DiskRunSummary{};
  d.summary = ReportEvent(summary);
  return d;
}

// These accessors return references into d, so a case can edit the document in place. std::get
// throws if a diagnostic has been put in the slot, and baseline_of also needs the optional to be
// set.
MutantFinished& mutant_at(RunReportDocument& d, std::size_t i) { return std::get<MutantFinished>(d.mutants[i]); }
RunSummaryRecord& summary_of(RunReportDocument& d) { return std::get<RunSummaryRecord>(d.summary); }
BaselineFinished& baseline_of(RunReportDocument& d) { return std::get<BaselineFinished>(*d.baseline); }

// Shares the document's run ID and is given the sequence of the event it replaces, which leaves
// only its kind or its schema version to be at fault.
Diagnostic diagnostic(std::uint32_t schema, std::uint64_t seq) {
  Diagnostic e;
  e.header = Header{schema, seq, "run-1"};
  return e;
}

// Contains the source name, so the tests have to pass r.json to the validators.
constexpr std::string_view k_prefix = "invalid structure in progress report r.json: ";

TEST(ValidateStructure, AValidReportIsUsableWithItsMutantsInOrder) {
  auto validated = validate_structure("r.json", valid_document());
  ASSERT_TRUE(validated) << validated.error().display();
  EXPECT_TRUE(validated->usable());
  EXPECT_EQ(validated->source, "r.json");
  ASSERT_EQ(validated->mutants.size(), 3U);
  EXPECT_EQ(validated->mutants[2].candidate.id, "m1_c");
}

TEST(ValidateStructure, TheFirstBrokenRuleIsTheAnswer) {
  struct Case {
    const char* name;
    std::function<void(RunReportDocument&)> change;
    std::string text;  // after the prefix, or whole when it starts with "unsupported"
  };
  // Several cases show which rule comes first. The schema-2 diagnostic in the baseline slot is
  // wrong in both version and kind, and the version is reported. The last case changes the exit
  // code of m1_a to 0 while its status stays Killed: exit 0 calls for Survived, and the message
  // names both.
  const std::vector<Case> cases = {
      {"resume on a schema-3 run",
       [](auto& d) {
         // Document and run agree on 3, a supported version. The other events still say 4, but the
         // resume rule is reported before that mismatch.
         d.schema_version = 3;
         d.run.schema_version = 3;
         d.run.resume = core::ResumeOutcome{core::ResumeOutcome::Kind::Resumed, {}};
       },
       "resume metadata requires report schema 4"},
      {"resume on a schema-2 run is judged before its version",
       [](auto& d) {
         // Version 2 is neither supported here nor equal to the document's 4, yet the resume rule
         // answers first.
         d.run.schema_version = 2;
         d.run.resume = core::ResumeOutcome{};
       },
       "resume metadata requires report schema 4"},
      {"document schema 5", [](auto& d) { d.schema_version = 5; },
       "unsupported schema version 5 in progress report r.json; expected 3 or 4 (schema 2 JSON is supported "
       "separately)"},
      {"run schema 3 in a schema-4 document", [](auto& d) { d.run.schema_version = 3; },
       "report schema versions must match"},
      {"a schema-2 diagnostic as baseline fails on its version", [](auto& d) { d.baseline = diagnostic(2, 2); },
       "unsupported schema version 2 in progress report r.json; expected 3 or 4 (schema 2 JSON is supported "
       "separately)"},
      {"a schema-3 mutant", [](auto& d) { mutant_at(d, 1).header.schema_version = 3; },
       "report schema versions must match"},
      {"a schema-3 summary", [](auto& d) { summary_of(d).header.schema_version = 3; },
       "report schema versions must match"},
      {"a diagnostic as baseline", [](auto& d) { d.baseline = diagnostic(4, 2); },
       "baseline must be null or a baseline_finished event"},
      {"a diagnostic among the mutants", [](auto& d) { d.mutants[1] = diagnostic(4, 4); },
       "mutants must contain only mutant_finished events"},
      {"a diagnostic as summary", [](auto& d) { d.summary = diagnostic(4, 6); },
       "summary must be a run_finished event"},
      {"one ID twice with one sequence",
       [](auto& d) {
         // Both the ID and the candidate sequence are copied from the first mutant, which makes a
         // plain duplicate. The next case copies just the ID, so m1_a stands for sequences 0 and 2
         // and the message is a different one.
         mutant_at(d, 2).candidate.id = "m1_a";
         mutant_at(d, 2).candidate.sequence = 0;
       },
       "mutant stable IDs must appear at most once"},
      {"one ID with two sequences", [](auto& d) { mutant_at(d, 2).candidate.id = "m1_a"; },
       "mutant stable IDs must map to one candidate sequence"},
      {"a score of 0.67", [](auto& d) { summary_of(d).counts.score = 0.67; },
       "summary counts must match mutant events"},
      {"a missing survivor count", [](auto& d) { summary_of(d).counts.survived = 0; },
       "summary counts must match mutant events"},
      {"complete with survivors needs exit 1", [](auto& d) { summary_of(d).exit_code = 0; },
       "summary complete and exit_code must be consistent with counts and exit policy"},
      {"another run's mutant", [](auto& d) { mutant_at(d, 0).header.run_id = "run-2"; },
       "all present events must share run.run_id"},
      {"a mutant numbered like the baseline", [](auto& d) { mutant_at(d, 0).header.sequence = 2; },
       "event sequences must be strictly increasing in document order"},
      {"a baseline numbered like the run", [](auto& d) { baseline_of(d).header.sequence = 1; },
       "event sequences must be strictly increasing in document order"},
      {"a killed status for a passing test", [](auto& d) { mutant_at(d, 0).termination = ProcessTermination::exit(0); },
       "mutant m1_a sequence 0 status Killed disagrees with termination Exit(0); expected Survived"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunReportDocument d = valid_document();
    c.change(d);
    auto validated = validate_structure("r.json", std::move(d));
    ASSERT_FALSE(validated);
    const std::string expected =
        std::string_view(c.text).starts_with("unsupported") ? c.text : std::string(k_prefix) + c.text;
    EXPECT_EQ(validated.error().display(), expected);
  }
}

// A report can be well formed and still be of no use, for example when its baseline failed. It is
// then returned with a reason rather than refused with an error.
TEST(ValidateStructure, ValidReportsAreClassified) {
  struct Case {
    const char* name;
    std::function<void(RunReportDocument&)> change;
    // Empty means that the report can be used.
    std::optional<UnusableReason> reason;
  };
  const std::vector<Case> cases = {
      {"no baseline", [](auto& d) { d.baseline.reset(); }, UnusableReason::missing_baseline},
      {"baseline exited 1", [](auto& d) { baseline_of(d).termination = ProcessTermination::exit(1); },
       UnusableReason::baseline_failed},
      {"baseline timed out",
       [](auto& d) { baseline_of(d).termination = ProcessTermination::of(ProcessTermination::Kind::Timeout); },
       UnusableReason::baseline_failed},
      {"incomplete run ended by Ctrl+C",
       [](auto& d) {
         // Code 130 is accepted for an incomplete run even with a survivor in the counts, so the
         // counts can stay as they are.
         summary_of(d).complete = false;
         summary_of(d).exit_code = 130;
       },
       UnusableReason::incomplete},
      {"null configuration", [](auto& d) { d.run.normalized_config.reset(); }, std::nullopt},
      {"schema 3 throughout",
       [](auto& d) {
         // The versions have to change everywhere together, since a single event left at 4 breaks
         // the rule that they match. The loop bound is the number of mutants in valid_document.
         d.schema_version = 3;
         d.run.schema_version = 3;
         baseline_of(d).header.schema_version = 3;
         for (std::size_t i = 0; i < 3; ++i) {
           mutant_at(d, i).header.schema_version = 3;
         }
         summary_of(d).header.schema_version = 3;
       },
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunReportDocument d = valid_document();
    c.change(d);
    auto validated = validate_structure("r.json", std::move(d));
    ASSERT_TRUE(validated) << validated.error().display();
    EXPECT_EQ(validated->reason, c.reason);
    // Mutants are handed over exactly when there is no reason, so a caller that doesn't look at
    // the reason finds an empty list.
    EXPECT_EQ(validated->mutants.empty(), c.reason.has_value());
  }
}

TEST(CheckSummaryExitConsistency, ExitPolicyTable) {
  struct Case {
    bool complete;
    std::uint64_t survived, error, timeout, not_run;
    std::int32_t exit_code;
    bool consistent;
  };
  // A complete run exits with 0 when nothing survived and with 1 when something did. Among the
  // incomplete rows, 2 goes with two errors, 3 with no errors and 4 with two mutants not run,
  // while a single error rules out both 3 and 4. Codes 0, 1 and -1 are refused there. The row with
  // 130 passes despite 5 survivors and 3 errors.
  const std::vector<Case> cases = {
      {true, 0, 0, 0, 0, 0, true},    {true, 0, 0, 0, 0, 1, false},  {true, 1, 0, 0, 0, 1, true},
      {true, 1, 0, 0, 0, 0, false},   {true, 0, 1, 0, 0, 2, false},  {true, 0, 0, 1, 0, 4, false},
      {false, 5, 3, 1, 1, 130, true}, {false, 0, 2, 0, 0, 2, true},  {false, 0, 0, 0, 0, 3, true},
      {false, 0, 1, 0, 0, 3, false},  {false, 0, 0, 0, 2, 4, true},  {false, 0, 1, 0, 0, 4, false},
      {false, 0, 0, 0, 0, 0, false},  {false, 0, 0, 0, 0, 1, false}, {false, 0, 0, 0, 0, -1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "complete=" << c.complete << " exit=" << c.exit_code);
    core::MutationSummary counts;
    counts.survived = c.survived;
    counts.error = c.error;
    counts.timeout = c.timeout;
    counts.not_run = c.not_run;
    // Kept equal to the sum of its parts; the row with 130 gives 3 + 1 + 1 = 5. The killed count
    // and the score stay at their defaults.
    counts.inconclusive = c.error + c.timeout + c.not_run;
    EXPECT_EQ(check_summary_exit_consistency("r.json", counts, c.complete, c.exit_code).has_value(), c.consistent);
  }
}

TEST(ValidateLegacyReportRecords, OrderChecksComeBeforeTheExitPolicy) {
  // Both a sequence fault and an exit-code fault: the legacy order reports
  // the sequence, where the schema 3/4 order reports the exit policy.
  RunReportDocument d = valid_document();
  // The first mutant already has 3, so the mutants now run 3, 3, 5.
  mutant_at(d, 1).header.sequence = 3;
  summary_of(d).exit_code = 0;
  // The legacy validator takes separate records instead of a document. They are copied out of d
  // here because validate_structure consumes it further down.
  ProgressRunStarted run = d.run;
  const BaselineFinished baseline = baseline_of(d);
  RunSummaryRecord summary = summary_of(d);
  std::vector<MutantFinished> mutants;
  for (std::size_t i = 0; i < 3; ++i) {
    mutants.push_back(mutant_at(d, i));
  }
  auto legacy = validate_legacy_report_records("r.json", run, baseline, mutants, summary);
  ASSERT_FALSE(legacy);
  EXPECT_EQ(legacy.error().display(),
            std::string(k_prefix) + "event sequences must be strictly increasing in document order");
  auto modern = validate_structure("r.json", std::move(d));
  ASSERT_FALSE(modern);
  EXPECT_EQ(modern.error().display(),
            std::string(k_prefix) + "summary complete and exit_code must be consistent with counts and exit policy");
}

}  // namespace
}  // namespace zorbek::core::report
