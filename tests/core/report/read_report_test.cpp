// Whole reports read back: the schema 3/4 document and its keys, the legacy
// schema-2 document and its events, and reports written by our own writers.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/report/read_report.hpp"
#include "read_cases.hpp"
#include "report_texts.hpp"

namespace zorbek::core::report {
namespace {

using namespace testing;
using json::Path;

// Puts the outer braces around members already joined with commas, so the first member starts at
// column 2 of the text. The column arithmetic in the cases below counts that one added character.
std::string document(const std::string& members) { return "{" + members + "}"; }

// Holds the reader to what it accepts at the top level and to the exact wording and column of its
// refusals. Texts and expected columns are built from the same shared pieces, so a column that
// depends on a piece is computed from its size.
TEST(RunReportDocumentReader, Keys) {
  const std::string run = R"("run":)" + k_run;
  const std::string baseline = R"("baseline":)" + k_baseline;
  const std::string mutants = R"("mutants":[)" + mutant_finished(3, "m1") + "]";
  const std::string summary = R"("summary":)" + run_finished(4);
  const std::string whole = document(R"("schema_version":4,)" + run + "," + baseline + "," + mutants + "," + summary);
  // The same five members backwards, with schema_version last. The equality check after the table
  // needs this to give the same value as the written order, so the reader can't depend on seeing
  // the version first.
  const std::string reordered =
      document(summary + "," + mutants + "," + baseline + "," + run + R"(,"schema_version":4)");
  const std::string no_baseline = document(R"("schema_version":4,)" + run + "," + mutants + "," + summary);
  // A null baseline counts as an absent one, and an empty mutants array is enough, though leaving
  // the mutants key out altogether is refused.
  const std::string null_baseline =
      document(R"("schema_version":4,)" + run + R"(,"baseline":null,"mutants":[],)" + summary);
  const std::string no_mutants = document(R"("schema_version":4,)" + run + "," + summary);
  const std::string no_summary = document(R"("schema_version":4,)" + run + "," + mutants);
  const std::string sixth = document(R"("extra":0)");
  const std::string summary_twice = document(summary + "," + summary);
  const std::string run_kind = document(R"("run":{"kind":"baseline_finished"})");
  const std::string run_no_kind = document(R"("run":{"schema_version":4})");
  const std::string diagnostic_mutant = document(R"("schema_version":4,)" + run +
                                                 R"(,"mutants":[{"kind":"diagnostic","schema_version":4,"sequence":2,)"
                                                 R"("run_id":"r","level":"l","code":"c","message":"m"}],)" +
                                                 summary);
  // The event begins at column 13 of this document, yet its missing sequence is reported at column
  // 44, which is its closing brace counted from its own opening brace. Counted from the start of
  // the document it would be column 56.
  const std::string inner_error = document(R"("mutants":[{"kind":"mutant_started","schema_version":4}])");
  // The array form gives the fields by position: schema_version, run, baseline, mutants, summary.
  // The baseline is null here but keeps its place. The table's four-element array stops before the
  // summary and is refused for its length.
  const std::string array_form = "[4," + k_run + ",null,[]," + run_finished(4) + "]";
  // An empty last string goes with a text that must be read. For a bad key or number the column is
  // that of its last character. Take the repeated summary, with n as the member's size: the brace
  // is column 1, the first member ends at n + 1, the comma is n + 2, and the nine characters of
  // the second key end at n + 11. A schema_version value starts at column 19, so 4.0 ends at 21.
  run_record_cases<RunReportDocument>({
      {"written order", Path::text, whole, ""},
      {"any order", Path::text, reordered, ""},
      {"no baseline", Path::text, no_baseline, ""},
      {"null baseline, no mutants", Path::text, null_baseline, ""},
      {"mutants missing", Path::text, no_mutants, "missing field `mutants`@end"},
      {"summary missing", Path::text, no_summary, "missing field `summary`@end"},
      {"a sixth key", Path::text, sixth,
       "unknown field `extra`, expected one of `schema_version`, `run`, `baseline`, `mutants`, `summary` at line 1 "
       "column 8"},
      {"summary twice", Path::text, summary_twice,
       "duplicate field `summary` at line 1 column " + std::to_string(summary.size() + 11)},
      {"run of another kind", Path::text, run_kind,
       "unknown variant `baseline_finished`, expected `run_started` at line 1 column 35"},
      {"run without kind", Path::text, run_no_kind, "missing field `kind` at line 1 column 27"},
      {"a diagnostic among the mutants", Path::text, diagnostic_mutant, ""},
      {"errors inside an event count from the event", Path::text, inner_error,
       "missing field `sequence` at line 1 column 44"},
      {"schema beyond u32", Path::text, R"({"schema_version":4294967296})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 28"},
      {"negative schema", Path::text, R"({"schema_version":-1})",
       "invalid value: integer `-1`, expected u32 at line 1 column 20"},
      {"fractional schema", Path::text, R"({"schema_version":4.0})",
       "invalid type: floating point `4.0`, expected u32 at line 1 column 21"},
      {"array form", Path::text, array_form, ""},
      {"array of four", Path::text, "[4," + k_run + ",null,[]]",
       "invalid length 4, expected struct RunReportDocument with 5 elements at line 1 column " +
           std::to_string(k_run.size() + 12)},
      {"not an object", Path::text, "7",
       "invalid type: integer `7`, expected struct RunReportDocument at line 1 column 1"},
      {"empty text", Path::text, "", "EOF while parsing a value at line 1 column 1"},
      {"text after the document", Path::text, whole + " []",
       "trailing characters at line 1 column " + std::to_string(whole.size() + 2)},
  });
  auto read = read_run_report_document(whole);
  // ASSERT_TRUE leaves the test on a refusal, so the dereferences of read below never touch an
  // empty result.
  ASSERT_TRUE(read.has_value()) << read.error().render();
  EXPECT_EQ(*read, *read_run_report_document(reordered));
  EXPECT_EQ(read->schema_version, 4U);
  EXPECT_EQ(read->run.sequence, 1U);
  EXPECT_FALSE(read->run.normalized_config.has_value());
  ASSERT_EQ(read->mutants.size(), 1U);
  // std::get throws std::bad_variant_access if the event was read as another kind, so this also
  // checks that the kind string picked the right record type.
  EXPECT_EQ(std::get<core::report::MutantFinished>(read->mutants[0]).candidate.id, "m1");
  EXPECT_FALSE(read_run_report_document(no_baseline)->baseline.has_value());
  EXPECT_EQ(std::get<RunSummaryRecord>(read->summary).counts.killed, 1U);
}

// Where an event stands, a value that is not an object is refused with the
// reader's message, positioned in the event's own text.
TEST(RunReportDocumentReader, EventSlotsHoldOnlyObjects) {
  // The head stops after the run and the tail starts at the summary, so a case can put its value
  // in one slot while the rest of the document stays valid. A refusal can then come only from that
  // value.
  const std::string head = R"({"schema_version":4,"run":)" + k_run;
  const std::string tail = R"(,"summary":)" + run_finished(4) + "}";
  // The columns are those of the value alone: 7 ends at column 1 and the quoted run_finished, 14
  // characters long, at column 14, whatever comes before them in the document.
  const std::vector<std::pair<std::string, std::string>> values = {
      // An array is the record's array form: its first element is the kind.
      {"[]", "invalid length 0, expected struct Envelope with 1 element at line 1 column 2"},
      {"[1,{}]", "expected value at line 1 column 2"},
      {R"(["run_finished"])", R"(invalid type: string "run_finished", expected u32 at line 1 column 15)"},
      {"7", "invalid type: integer `7`, expected struct Envelope at line 1 column 1"},
      {R"("run_finished")", R"(invalid type: string "run_finished", expected struct Envelope at line 1 column 14)"},
      {"null", "invalid type: null, expected struct Envelope at line 1 column 4"},
      {"true", "invalid type: boolean `true`, expected struct Envelope at line 1 column 4"},
  };
  std::vector<ReadCase> cases;
  for (const auto& [value, message] : values) {
    cases.push_back({"mutant " + value, Path::text, head + R"(,"mutants":[)" + value + "]" + tail, message});
    // A valid event goes first, so getting the same message shows that positions start afresh for
    // the second element and don't run on from the first.
    cases.push_back({"second mutant " + value, Path::text,
                     head + R"(,"mutants":[)" + mutant_finished(3, "m1") + "," + value + "]" + tail, message});
    // The tail is left out because it would bring in a second summary, and with it the
    // duplicate-field refusal.
    cases.push_back({"summary " + value, Path::text, head + R"(,"mutants":[],"summary":)" + value + "}", message});
    // Null is legal for the baseline and means there is none, so it makes no failing case there.
    // The seven values give three cases each and six of them a fourth, 27 in all.
    if (value != "null") {
      cases.push_back(
          {"baseline " + value, Path::text, head + R"(,"baseline":)" + value + R"(,"mutants":[])" + tail, message});
    }
  }
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = read_run_report_document(c.input);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().render(), c.expected);
  }
}

// A schema-2 document: the events stay JSON values until their kinds are
// judged, then become records.
TEST(LegacyReportReader, EventsByKind) {
  const std::string path = "old.json";
  auto legacy = [](std::string event) {
    // The replaced text is exactly 18 characters long. Only the first match changes, so pass one
    // event at a time. If the text isn't there, find returns npos and replace throws
    // std::out_of_range.
    event.replace(event.find(R"("schema_version":4)"), 18, R"("schema_version":2)");
    return event;
  };
  std::string summary = legacy(run_finished(4));
  // The legacy summary knows no disk key; the failure table below shows it refused as unknown.
  // Disk is the last member of run_finished, so cutting its eight-character lead-in and then
  // k_disk.size() characters leaves just the closing brace.
  summary.erase(summary.find(R"(,"disk":)"), std::string(R"(,"disk":)").size() + k_disk.size());
  const std::string whole_text = R"({"schema_version":2,"run":)" + legacy(k_run) + R"(,"baseline":)" +
                                 legacy(k_baseline) + R"(,"mutants":[)" + legacy(mutant_finished(3, "m1")) +
                                 R"(],"summary":)" + summary + "}";
  // Only the outer structure is read in this step. Each slot then goes to the reader for its own
  // kind, together with the path that the messages name.
  auto document = read_legacy_report_document(whole_text);
  ASSERT_TRUE(document.has_value()) << document.error().render();
  ASSERT_TRUE(document->baseline.has_value());

  auto run = read_legacy_run_started(path, document->run);
  ASSERT_TRUE(run.has_value()) << run.error().display();
  EXPECT_EQ(run->schema_version, 2U);
  auto baseline = read_legacy_baseline_event(path, *document->baseline);
  ASSERT_TRUE(baseline.has_value()) << baseline.error().display();
  EXPECT_EQ(baseline->termination, core::ProcessTermination::exit(0));
  auto mutants = read_legacy_mutants(path, document->mutants);
  ASSERT_TRUE(mutants.has_value()) << mutants.error().display();
  ASSERT_EQ(mutants->size(), 1U);
  auto read_summary = read_legacy_run_summary(path, document->summary);
  ASSERT_TRUE(read_summary.has_value()) << read_summary.error().display();
  EXPECT_FALSE(read_summary->disk.has_value());
  EXPECT_EQ(read_summary->counts.killed, 1U);

  // Structural refusals carry this prefix: a value that isn't an object, or a kind that is
  // missing, not a string or wrong for its slot. Trouble with the fields of an event of the right
  // kind is reported as a parse failure instead.
  const std::string invalid = "invalid structure in progress report old.json: ";
  auto value = [](std::string_view t) { return *json::parse_document(t); };
  struct Case {
    std::string name;
    std::string got;
    std::string expected;
  };
  // An accepted value yields an empty string. No expected text in the table is empty, so an
  // unexpected success shows up as a mismatch.
  auto failure = [](const auto& result) { return result ? std::string() : result.error().display(); };
  // The readers run while this table is being built; the loop merely compares strings. Their
  // messages have no line or column, because they work on values that were parsed earlier. In both
  // mutant lists the first event is valid, so the refusal comes from the second and fails the
  // whole list.
  const std::vector<Case> cases = {
      {"summary without kind", failure(read_legacy_run_summary(path, value(R"({"schema_version":2})"))),
       invalid + "legacy report event kind is invalid"},
      {"summary with a disk record", failure(read_legacy_run_summary(path, value(legacy(run_finished(4))))),
       "could not parse progress report old.json: unknown field `disk`, expected one of `schema_version`, "
       "`sequence`, `run_id`, `counts`, `complete`, `exit_code`, `verification_selection`"},
      {"summary as an array", failure(read_legacy_run_summary(path, value(R"(["run_finished"])"))),
       invalid + "legacy report events must be JSON objects"},
      {"run of another kind", failure(read_legacy_run_started(path, value(R"({"kind":"run_finished"})"))),
       invalid + "legacy report event kind is invalid"},
      {"kind not a string", failure(read_legacy_baseline_event(path, value(R"({"kind":["baseline_finished"]})"))),
       invalid + "legacy report event kind is invalid"},
      {"a number among the mutants",
       failure(read_legacy_mutants(path, {value(legacy(mutant_finished(3, "m1"))), value("5")})),
       invalid + "legacy report events must be JSON objects"},
      {"second mutant malformed",
       failure(read_legacy_mutants(
           path, {value(legacy(mutant_finished(3, "m1"))), value(R"({"kind":"mutant_finished","schema_version":2})")})),
       "could not parse progress report old.json: missing field `sequence`"},
      {"baseline termination null",
       failure(read_legacy_baseline_event(path, value(R"({"kind":"baseline_finished","termination":null})"))),
       "could not parse progress report old.json: invalid type: null, expected string or map"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.expected);
  }
  // Here text is being read again, so the messages have columns: the second summary key ends at
  // column 22. The array form passes with empty objects as run and summary, since their kinds
  // aren't judged at this stage.
  run_record_cases<LegacyV2ReportDocument>({
      {"unknown key", Path::text, R"({"disk":1})",
       "unknown field `disk`, expected one of `schema_version`, `run`, `baseline`, `mutants`, `summary` at line 1 "
       "column 7"},
      {"summary twice", Path::text, R"({"summary":1,"summary":2})", "duplicate field `summary` at line 1 column 22"},
      {"not an object", Path::text, "null",
       "invalid type: null, expected struct LegacyV2ReportDocument at line 1 column 4"},
      {"array form", Path::text, R"([2,{},null,[],{}])", ""},
  });
}

}  // namespace
}  // namespace zorbek::core::report

namespace zorbek::core::report {
namespace {

// The texts of the variants that only the progress output raises.
TEST(ReportInputErrorText, OutputVariants) {
  EXPECT_EQ(ReportInputError::output_serialization("nan is not JSON").display(),
            "could not serialize progress output: nan is not JSON");
  EXPECT_EQ(ReportInputError::output_write("Broken pipe (os error 32)").display(),
            "could not write progress output: Broken pipe (os error 32)");
  // The path goes into the sentence without quotes. The structure checks on whole reports expect
  // this same wording for a document with schema 5.
  EXPECT_EQ(ReportInputError::unsupported_schema("a b.json", 7).display(),
            "unsupported schema version 7 in progress report a b.json; expected 3 or 4 (schema 2 JSON is supported "
            "separately)");
}

}  // namespace
}  // namespace zorbek::core::report
