/*
 * Loads whole progress reports in three written forms, JSON Lines, a single document and a legacy
 * document, and checks the classification, the records, the digest and the exact error messages.
 * Each test describes a run as a RunShape, has the fixture's writers turn it into text, often
 * edits that text, and loads it through one file in a temporary directory. Failing cases are
 * mostly a valid report with one spot changed, so the expected message belongs to that change. The
 * last test checks the classifier alone, which picks the format from the keys of the first object.
 */
#include "cli/progress/load_report.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "report_fixture.hpp"
#include "support/temp_dir.hpp"

namespace zorbek::cli::progress {
namespace {

using core::MutationStatus;
using testing::MutantShape;
using testing::RunShape;
using Shape = ReportDispatch::Shape;

// Two killed (one by a signal) and one survivor: a score of 2/3.
RunShape two_thirds() {
  RunShape shape;
  // Other tests depend on these values: they search the text for a killed count of 2 and expect
  // the survivor m1_c, third in the list, to be reported as sequence 2.
  shape.mutants = {MutantShape{"m1_a", MutationStatus::Killed, "a", 1},
                   MutantShape{"m1_b", MutationStatus::Killed, "b", -9},
                   MutantShape{"m1_c", MutationStatus::Survived, "c"}};
  return shape;
}

enum class Form { jsonl, document, legacy };

// All three forms are made from the same events, so a difference after loading comes from the form
// and not from the run.
std::string written(Form form, const RunShape& shape) {
  const auto events = testing::run_events(shape);
  switch (form) {
    case Form::jsonl: return testing::as_jsonl(events);
    case Form::document: return testing::as_document(events);
    // Legacy leaves the switch for the return below it, which gives the function a return on every
    // path.
    case Form::legacy: break;
  }
  return testing::as_legacy_document(events);
}

class LoadProgressReport : public ::testing::Test {
 protected:
  // Each call overwrites the same r.json, so a test that loads twice has only the latest text on
  // disk.
  std::expected<LoadedReport, core::report::ReportInputError> load(const std::string& text) {
    return load_progress_report(platform::real_sys(), dir_.write("r.json", text).string());
  }
  // The name that load writes to; tests build their expected messages from it before the file
  // exists.
  std::string path() const { return (dir_.path() / "r.json").string(); }

  zorbek::testing::TempDir dir_;
};

TEST_F(LoadProgressReport, WhatOurWritersWriteAlwaysLoadsAndIsClassified) {
  struct Case {
    const char* name;
    RunShape shape;
    std::optional<core::report::UnusableReason> reason;
  };
  // Mutants without a baseline are refused in JSON Lines; a run that never
  // got to its baseline has none.
  RunShape no_baseline;
  // The mutant list stays empty too, since mutants without a baseline would be refused instead of
  // classified.
  no_baseline.baseline.reset();
  RunShape failed_baseline = two_thirds();
  failed_baseline.baseline = core::ProcessTermination::exit(1);
  RunShape incomplete = two_thirds();
  incomplete.complete = false;
  RunShape timed_out = two_thirds();
  // The run is not marked incomplete here; the timed-out mutant alone makes the report unusable
  // for that reason.
  timed_out.mutants.push_back(MutantShape{"m1_d", MutationStatus::Timeout, "d"});
  const std::vector<Case> cases = {
      {"a 2/3 score with a signal's negative exit code", two_thirds(), std::nullopt},
      {"a mutant that timed out (exit code 4)", timed_out, core::report::UnusableReason::incomplete},
      {"no mutants at all", RunShape{}, std::nullopt},
      {"no baseline", no_baseline, core::report::UnusableReason::missing_baseline},
      {"a failed baseline", failed_baseline, core::report::UnusableReason::baseline_failed},
      {"an incomplete run", incomplete, core::report::UnusableReason::incomplete},
  };
  for (const Form form : {Form::jsonl, Form::document, Form::legacy}) {
    for (const auto& c : cases) {
      // The form shows as its number: 0 for JSON Lines, 1 for the document, 2 for legacy.
      SCOPED_TRACE(::testing::Message() << c.name << " form " << static_cast<int>(form));
      const std::string text = written(form, c.shape);
      auto loaded = load(text);
      ASSERT_TRUE(loaded) << loaded.error().display() << "\n" << text;
      // No reason means the report is usable. An unusable report still loads without an error and
      // carries its reason.
      EXPECT_EQ(loaded->report.reason, c.reason);
      EXPECT_EQ(loaded->report.source, path());
      EXPECT_EQ(loaded->digest, util::sha256(text));
      // The mutants are compared, in order, only for usable reports.
      if (!c.reason) {
        ASSERT_EQ(loaded->report.mutants.size(), c.shape.mutants.size());
        for (std::size_t i = 0; i < c.shape.mutants.size(); ++i) {
          EXPECT_EQ(loaded->report.mutants[i].candidate.id, c.shape.mutants[i].id);
        }
      }
    }
  }
}

TEST_F(LoadProgressReport, BlankLinesAndLineBreaksDoNotChangeTheFormat) {
  const std::string jsonl = written(Form::jsonl, two_thirds());
  const std::string document = written(Form::document, two_thirds());
  // Blank lines are tried before and after the records, and before a document. The digest still
  // covers them, as it is compared with that of the edited text.
  const std::vector<std::string> texts = {
      "\n  \n\r\n" + jsonl,
      jsonl + "\n\n",
      "{\n" + document.substr(1),  // a first line of "{" alone is classified whole
      "\n" + document,
  };
  for (const auto& text : texts) {
    SCOPED_TRACE(text.substr(0, 40));
    auto loaded = load(text);
    ASSERT_TRUE(loaded) << loaded.error().display();
    EXPECT_TRUE(loaded->report.usable());
    EXPECT_EQ(loaded->digest, util::sha256(text));
  }
}

TEST_F(LoadProgressReport, FailuresNameTheInputAndTheBrokenRule) {
  const std::string p = path();
  const std::string legacy = written(Form::legacy, two_thirds());
  // Changes the first occurrence only, on a copy, so one written report serves several cases. The
  // check comes first so that a pattern the writer no longer produces is named in the output
  // before replace throws on the position npos.
  const auto replaced = [](std::string text, std::string_view from, std::string_view to) {
    const auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return text.replace(at, from.size(), to);
  };
  struct Case {
    const char* name;
    std::string text;
    std::string message;
  };
  // Each pattern carries enough context to hit one record: the run_id beside schema_version picks
  // the run's own version, and the opening brace picks the document's version instead of an
  // event's.
  const std::vector<Case> cases = {
      {"an empty file", "", "could not parse progress report " + p + ": EOF while parsing a value at line 1 column 1"},
      // The blank lines are passed over before the text is read.
      {"only blank lines", "\n \n",
       "could not parse progress report " + p + ": EOF while parsing a value at line 1 column 1"},
      {"a legacy run of another kind", replaced(legacy, R"("kind":"run_started")", R"("kind":"run_finished")"),
       "invalid structure in progress report " + p + ": legacy report event kind is invalid"},
      {"a number among legacy mutants", replaced(legacy, R"("mutants":[)", R"("mutants":[7,)"),
       "invalid structure in progress report " + p + ": legacy report events must be JSON objects"},
      {"a legacy run of schema 3",
       replaced(legacy, R"("run_id":"run-1","schema_version":2)", R"("run_id":"run-1","schema_version":3)"),
       "unsupported schema version 3 in progress report " + p +
           "; expected 3 or 4 (schema 2 JSON is supported separately)"},
      {"a schema-5 document",
       replaced(written(Form::document, two_thirds()), R"({"schema_version":4)", R"({"schema_version":5)"),
       "unsupported schema version 5 in progress report " + p +
           "; expected 3 or 4 (schema 2 JSON is supported separately)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto loaded = load(c.text);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().display(), c.message);
  }
}

// JSON Lines are validated from their records as read; a document from its
// events. Both forms of one run give the same records and break the same
// rules with the same messages.
TEST_F(LoadProgressReport, BothFormsOfOneRunAgree) {
  const std::string jsonl = written(Form::jsonl, two_thirds());
  const std::string document = written(Form::document, two_thirds());
  auto from_lines = load(jsonl);
  auto from_document = load(document);
  ASSERT_TRUE(from_lines) << from_lines.error().display();
  ASSERT_TRUE(from_document) << from_document.error().display();
  // The first report is compared after the second load has replaced its file.
  EXPECT_EQ(from_lines->report.mutants, from_document->report.mutants);

  struct Case {
    const char* from;
    const char* to;
    std::string rule;
  };
  // Each edit breaks one rule: three killed against two killed mutants, an exit code of 0 for a
  // run with a survivor, and a survivor whose process ended with 1, which counts as killed.
  const std::vector<Case> cases = {
      {R"("killed":2,)", R"("killed":3,)", "summary counts must match mutant events"},
      {R"("exit_code":1)", R"("exit_code":0)",
       "summary complete and exit_code must be consistent with counts and exit policy"},
      {R"("status":"survived","termination":{"Exit":0})", R"("status":"survived","termination":{"Exit":1})",
       "mutant m1_c sequence 2 status Survived disagrees with termination Exit(1); expected Killed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.from);
    // The loop variable is a copy, because replace changes it in place and the next case needs the
    // original text.
    for (std::string text : {jsonl, document}) {
      const auto at = text.find(c.from);
      ASSERT_NE(at, std::string::npos);
      // The pattern must occur exactly once, so that the edit hits the same value in both forms.
      ASSERT_EQ(text.find(c.from, at + 1), std::string::npos);
      auto loaded = load(text.replace(at, std::string_view(c.from).size(), c.to));
      ASSERT_FALSE(loaded);
      EXPECT_EQ(loaded.error().display(), "invalid structure in progress report " + path() + ": " + c.rule);
    }
  }
}

TEST_F(LoadProgressReport, ALegacyVersionOtherThanTwoIsUnsupportedOnceEveryRecordIsRead) {
  RunShape shape = two_thirds();
  const std::string legacy = written(Form::legacy, shape);
  // The second mutant of the written document carries schema 4.
  std::string text = legacy;
  const std::string mark = R"("schema_version":2)";
  // Steps to the first finished mutant, then to the second, then to the version that follows it.
  // The one check below covers all three searches: once a kind is not found, the searches after it
  // end in npos as well.
  std::size_t at = text.find(R"("kind":"mutant_finished")");
  at = text.find(R"("kind":"mutant_finished")", at + 1);
  at = text.find(mark, at);
  ASSERT_NE(at, std::string::npos);
  // Version 4 is accepted in the other forms, but not on a record inside a legacy document.
  text.replace(at, mark.size(), R"("schema_version":4)");
  auto loaded = load(text);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().display(), "unsupported schema version 4 in progress report " + path() +
                                          "; expected 3 or 4 (schema 2 JSON is supported separately)");
}

TEST_F(LoadProgressReport, AReportCutAtAnyLineBoundaryFailsCleanly) {
  const std::string jsonl = written(Form::jsonl, two_thirds());
  std::size_t cut = jsonl.find('\n');
  // Each cut keeps the line feed, so the text ends in a whole record and only later records are
  // lacking. The condition leaves out the full report: at its final line feed cut + 1 equals the
  // size. The loop needs that final line feed to end, since npos + 1 wraps to 0.
  while (cut + 1 < jsonl.size()) {
    SCOPED_TRACE(cut);
    auto loaded = load(jsonl.substr(0, cut + 1));
    ASSERT_FALSE(loaded);
    EXPECT_FALSE(loaded.error().display().empty());
    cut = jsonl.find('\n', cut + 1);
  }
  // The one-line forms, cut every few bytes.
  for (const std::string& whole : {written(Form::document, two_thirds()), written(Form::legacy, two_thirds())}) {
    // Takes 0, 37, 74 bytes and so on. The bound also leaves out a text one byte short, which
    // would still be complete JSON if that byte were a final line feed.
    for (std::size_t size = 0; size + 1 < whole.size(); size += 37) {
      SCOPED_TRACE(size);
      auto loaded = load(whole.substr(0, size));
      ASSERT_FALSE(loaded);
      // A cut document must fail as a parse error, not as an invalid structure.
      EXPECT_TRUE(loaded.error().display().starts_with("could not parse progress report"));
    }
  }
}

TEST(ClassifyReportText, TheFirstObjectsKeysDecide) {
  struct Case {
    const char* text;
    ReportDispatch dispatch;
  };
  // A string kind with a version means an event, whichever comes first, and a version without kind
  // means a document. The text may break off after the version and still be decided, but a missing
  // comma leaves it undecided. So do a missing version, a negative one, and 4294967296, which is
  // one more than 32 unsigned bits can hold. Keys inside an outer array do not count.
  const std::vector<Case> cases = {
      {R"({"kind":"run_started","schema_version":4})", {Shape::event, 4}},
      {R"({"schema_version":3,"kind":"run_started"})", {Shape::event, 3}},
      {R"({"run":{},"kind":"x","schema_version":4})", {Shape::event, 4}},
      {R"({"schema_version":2,"run":{})", {Shape::document, 2}},
      {R"({"note":[1,{"a":2}],"summary":null,"schema_version":4,"trailing":)", {Shape::document, 4}},
      {R"({"schema_version":4})", {Shape::document, 4}},
      {R"({"run":{}})", {Shape::undecided, 0}},
      {R"({"kind":"run_started"})", {Shape::undecided, 0}},
      {R"({"kind":1,"schema_version":4})", {Shape::undecided, 0}},
      {R"({"schema_version":-1,"run":{}})", {Shape::undecided, 0}},
      {R"({"schema_version":4294967296,"run":{}})", {Shape::undecided, 0}},
      {R"([{"schema_version":4}])", {Shape::undecided, 0}},
      {"{", {Shape::undecided, 0}},
      {"", {Shape::undecided, 0}},
      {R"({"schema_version":4 "run":1})", {Shape::undecided, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(classify_report_text(c.text), c.dispatch);
  }
}

}  // namespace
}  // namespace zorbek::cli::progress
