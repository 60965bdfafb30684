// JSON Lines reports: the first non-blank line, the line-by-line structure
// and order checks, and the document they assemble.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/progress/read_jsonl.hpp"
#include "report_texts.hpp"

namespace zorbek::cli::progress {
namespace {

using namespace testing;

// The lines come from a StringLineReader, so no such file has to exist; the path matters because
// the expected messages repeat it.
const std::string k_path = "runs/r.jsonl";

// The default schema is the one k_run carries, since a later event has to match the schema of the
// first line.
std::string diagnostic(int sequence, int schema = 4) {
  return R"({"kind":"diagnostic","schema_version":)" + std::to_string(schema) + R"(,"sequence":)" +
         std::to_string(sequence) + R"(,"run_id":"r","level":"warning","code":"c","message":"m"})";
}

// Ends each part with a line feed, the last one too. A case that needs an unfinished last line
// adds it after the call.
std::string lines(const std::vector<std::string>& parts) {
  std::string out;
  for (const std::string& p : parts) {
    out += p + "\n";
  }
  return out;
}

// What the loader does with a JSON Lines file: the first non-blank line, then
// the validation; "" on success.
std::string jsonl_outcome(const std::string& text, std::optional<std::size_t> fail_at = std::nullopt,
                          core::report::RunReportDocument* out = nullptr) {
  // With `fail_at` set, the reader reports an I/O error at that read instead of giving a line.
  StringLineReader reader(text, fail_at);
  std::string line;
  auto found = read_nonblank_line(k_path, reader, line);
  if (!found) {
    return found.error().display();
  }
  // Finding no line is a result of its own and not an error, so it gets a text that no loader
  // message uses.
  if (!*found) {
    return "no event line";
  }
  // The first line has already been taken from the reader, so it is handed over in `line` and
  // validation goes on from the one after it.
  auto document = validate_jsonl_report(k_path, reader, line);
  if (!document) {
    return document.error().display();
  }
  // Success must have used up the whole input; otherwise an event after run_finished could go
  // unnoticed.
  EXPECT_TRUE(reader.at_end());
  if (out != nullptr) {
    *out = std::move(*document);
  }
  return "";
}

const std::string k_invalid = "invalid structure in progress report runs/r.jsonl: ";
const std::string k_parse = "could not parse progress report runs/r.jsonl: ";

std::string baseline_at(int sequence) {
  std::string event = k_baseline;
  // The searched text is 12 characters long, the count that is replaced. It has to occur in
  // k_baseline, because replace throws out_of_range when find returns npos.
  event.replace(event.find(R"("sequence":2)"), 12, R"("sequence":)" + std::to_string(sequence));
  return event;
}

std::string with_schema(std::string event, int schema) {
  // Same method with 18 characters, so it works only on an event written with schema 4; any other
  // makes replace throw.
  event.replace(event.find(R"("schema_version":4)"), 18, R"("schema_version":)" + std::to_string(schema));
  return event;
}

// Each row breaks one rule, or bends the layout in an allowed way, and expects the exact message,
// with an empty text for success. Rows that could break two rules fix which is checked first:
// schema 9 on a later line is called unsupported, not a mismatch, while schema 3 is supported and
// so is a mismatch.
TEST(JsonLinesValidation, RulesInOrder) {
  const std::string run2 = with_schema(k_run, 2);
  struct Case {
    std::string name;
    std::string text;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"whole report",
       lines({k_run, k_baseline, mutant_started(3, "m1"), mutant_finished(4, "m1"), diagnostic(5), run_finished(6)}),
       ""},
      {"blank lines anywhere, no final line feed",
       "\n  \t\n" + k_run + "\n\r\n" + k_baseline + "\r\n \n" + mutant_started(3, "m1") + "\n" +
           mutant_finished(4, "m1") + "  \r\n" + run_finished(5) + "\n\n \t",
       ""},
      {"last line without a line feed", lines({k_run, k_baseline}) + run_finished(3, 0), ""},
      {"only the run", lines({k_run}), k_invalid + "JSONL report requires run_finished"},
      {"first line of another kind", lines({diagnostic(1)}),
       k_parse + "unknown variant `diagnostic`, expected `run_started` at line 1 column " +
           std::to_string(diagnostic(1).size())},
      {"first line schema 2", lines({run2}),
       "unsupported schema version 2 in progress report runs/r.jsonl; expected 3 or 4 (schema 2 JSON is supported "
       "separately)"},
      {"first line schema 5", lines({with_schema(k_run, 5)}),
       "unsupported schema version 5 in progress report runs/r.jsonl; expected 3 or 4 (schema 2 JSON is supported "
       "separately)"},
      {"later schema differs", lines({k_run, diagnostic(2, 3)}), k_invalid + "report schema versions must match"},
      {"later schema unsupported", lines({k_run, diagnostic(2, 9)}),
       "unsupported schema version 9 in progress report runs/r.jsonl; expected 3 or 4 (schema 2 JSON is supported "
       "separately)"},
      {"mutant before baseline", lines({k_run, mutant_started(2, "m1")}),
       k_invalid + "mutant events require a preceding baseline"},
      {"baseline after a mutant start", lines({k_run, k_baseline, mutant_started(3, "m1"), baseline_at(4)}),
       k_invalid + "baseline must occur once before mutant events"},
      {"second baseline", lines({k_run, k_baseline, diagnostic(3), baseline_at(4)}),
       k_invalid + "baseline must occur once before mutant events"},
      {"diagnostic before the baseline", lines({k_run, diagnostic(2)}) + lines({run_finished(3, 0)}), ""},
      {"event after run_finished", lines({k_run, k_baseline, run_finished(3, 0), diagnostic(4)}),
       k_invalid + "report event followed run_finished for r"},
      {"blank lines after run_finished", lines({k_run, k_baseline, run_finished(3, 0), "", "  "}), ""},
      {"repeated sequence", lines({k_run, diagnostic(1)}), k_invalid + "report sequence 1 does not follow 1"},
      {"trailing text", lines({k_run, diagnostic(2) + " x"}),
       k_parse + "trailing characters at line 1 column " + std::to_string(diagnostic(2).size() + 2)},
      {"trailing white space", lines({k_run + " \t", k_baseline + "\r", run_finished(3, 0)}), ""},
      {"finished before started", lines({k_run, k_baseline, mutant_finished(3, "m1")}),
       k_invalid + "mutant m1 sequence 0 finished before it started"},
      {"unfinished mutant at the end", lines({k_run, k_baseline, mutant_started(3, "m1"), run_finished(4, 0)}),
       k_invalid + "run_finished was emitted with 1 active mutants"},
      {"status against termination",
       lines({k_run, k_baseline, mutant_started(3, "m1"), mutant_finished(4, "m1", "survived", R"({"Exit":1})")}),
       k_invalid + "mutant m1 sequence 0 status Survived disagrees with termination Exit(1); expected Killed"},
      {"an event line that is not an event", lines({k_run, R"({"kind":"diagnostic","sequence":2})"}),
       k_parse + "missing field `schema_version` at line 1 column 34"},
      {"nothing but blank lines", "\n \n", "no event line"},
      {"a later line that is an array", lines({k_run, k_baseline, "[]"}),
       k_parse + "invalid length 0, expected struct Envelope with 1 element at line 1 column 2"},
      {"a later line that is an array holding the event", lines({k_run, k_baseline, "[" + diagnostic(3) + "]"}),
       k_parse + "unknown variant `kind`, expected one of `run_started`, `baseline_finished`, `mutant_started`, "
                 "`mutant_finished`, `diagnostic`, `run_finished` at line 1 column 8"},
      {"a later line that is a number", lines({k_run, "42"}),
       k_parse + "invalid type: integer `42`, expected struct Envelope at line 1 column 2"},
      {"a later line that is a string", lines({k_run, R"("diagnostic")"}),
       k_parse + R"(invalid type: string "diagnostic", expected struct Envelope at line 1 column 12)"},
      {"a later line that is null", lines({k_run, k_baseline, "null"}),
       k_parse + "invalid type: null, expected struct Envelope at line 1 column 4"},
      {"a first line that is an array", lines({"[" + k_run + "]"}),
       k_parse + "invalid type: map, expected variant identifier at line 1 column 188"},
      {"a first line that is a number", lines({"4"}),
       k_parse + "invalid type: integer `4`, expected internally tagged enum ProgressRunEvent at line 1 column 1"},
  };
  for (const Case& c : cases) {
    // Names the row in a failure, and since EXPECT does not stop the loop, one run shows all
    // failing rows.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(jsonl_outcome(c.text), c.expected);
  }
}

TEST(JsonLinesValidation, AssemblesTheDocument) {
  core::report::RunReportDocument document;
  // m1 starts first but m2 finishes first, so the two orders can be told apart.
  const std::string text = lines({k_run, k_baseline, mutant_started(3, "m1"), mutant_started(4, "m2"),
                                  mutant_finished(5, "m2", "survived", R"({"Exit":0})"), diagnostic(6),
                                  mutant_finished(7, "m1"), run_finished(8)});
  // Stops on failure, because the document is filled only on success and the checks below would
  // read an empty one.
  ASSERT_EQ(jsonl_outcome(text, std::nullopt, &document), "");
  EXPECT_EQ(document.schema_version, 4U);
  EXPECT_EQ(document.run.run_id, "r");
  ASSERT_TRUE(document.baseline.has_value());
  EXPECT_EQ(core::report::report_event_kind(*document.baseline), core::ReportEventKind::BaselineFinished);
  // Starts and the diagnostic are checked but not stored among the mutants, so two finished events
  // remain. They keep the order in which they finished, m2 before m1.
  ASSERT_EQ(document.mutants.size(), 2U);
  EXPECT_EQ(std::get<core::report::MutantFinished>(document.mutants[0]).candidate.id, "m2");
  EXPECT_EQ(std::get<core::report::MutantFinished>(document.mutants[1]).candidate.id, "m1");
  EXPECT_EQ(core::report::report_event_kind(document.summary), core::ReportEventKind::RunFinished);
}

TEST(JsonLinesValidation, ReadFailures) {
  const std::string text = lines({"", k_run, k_baseline, run_finished(3, 0)});
  const std::string io = "could not read progress report runs/r.jsonl: Input/output error (os error 5)";
  // The text has four lines, the first of them blank, so reads 0 and 1 fail while looking for the
  // first event and reads 2 and 3 during validation. Read 4 comes after run_finished: an error
  // there must not pass for the end of the file, or a report that could not be read to its end
  // would be accepted.
  for (std::size_t fail_at : {0U, 1U, 2U, 3U, 4U}) {
    SCOPED_TRACE(fail_at);
    EXPECT_EQ(jsonl_outcome(text, fail_at), io);
  }
}

}  // namespace
}  // namespace zorbek::cli::progress
