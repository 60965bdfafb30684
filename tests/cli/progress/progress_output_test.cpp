/*
 * Checks the text that render_progress makes from trackers, inputs and details built by hand, so
 * the numbers need not come from real reports. Results go to one sink and warnings to the other,
 * in human text and in JSON. A tracker holds comparisons and relations side by side, and the tests
 * fill both with one entry per pair of inputs. The last test makes the sinks fail, to check how
 * errors are worded.
 */
#include "cli/progress/progress_output.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/string_sink.hpp"

namespace zorbek::cli::progress {
namespace {

using zorbek::testing::StringSink;

// The counts are fixed and do not follow from the scores, so an entry need not describe a possible
// run; the tests only need to recognise its numbers in the output.
core::report::ProgressComparison comparison(core::report::ProgressState state, std::optional<double> before,
                                            std::optional<double> after) {
  core::report::ProgressComparison c;
  c.common = 4;
  c.added = 1;
  c.removed = 2;
  c.inconclusive = 1;
  c.improvements = 1;
  c.carried_survivors = 1;
  c.previous_score = before;
  c.current_score = after;
  // The delta exists only when both scores do: 0.25 and 0.5 give 0.25, while a missing score
  // leaves it empty and it prints as n/a.
  if (before && after) {
    c.score_delta = *after - *before;
  }
  c.state = state;
  return c;
}

struct Rendered {
  std::string out;
  std::string err;
};

Rendered render(args::ProgressFormat format, const std::vector<ProgressInput>& inputs,
                const core::report::ProgressTracker& tracker,
                const std::optional<ProgressDetails>& details = std::nullopt) {
  StringSink out;
  StringSink err;
  auto rendered = render_progress(format, inputs, tracker, details, out, err);
  // This has to be EXPECT, because ASSERT returns without a value and cannot be used in a function
  // that returns one. The error text is read only when the check fails.
  EXPECT_TRUE(rendered) << rendered.error().display();
  return {out.text, err.text};
}

// No stalls are set, so the tracker's own zero is printed. A rise from 0.25 to 0.5 shows as
// +0.250000, with its sign and six decimals.
TEST(ProgressOutput, HumanTextDescribesTheLastComparisonOfTwoUsableInputs) {
  core::report::ProgressTracker t;
  t.patience = 3;
  t.comparisons = {comparison(core::report::ProgressState::improving, 0.25, 0.5)};
  t.relations = {core::report::IdentityRelation::matching};
  t.latest = core::report::ProgressState::improving;
  const auto shown = render(args::ProgressFormat::Human, {{"a.json", {}, {}}, {"b.json", {}, {}}}, t);
  EXPECT_EQ(shown.out,
            "state: improving\ncomparable score: 0.500000\ndelta: +0.250000\nimprovements: 1\nregressions: 0\n"
            "carried_survivors: 1\nadded: 1\nremoved: 2\nambiguous: 0\ninconclusive: 1\nstalls: 0\npatience: 3\n"
            "saturated: false\n");
  EXPECT_EQ(shown.err, "");
}

// A delta of zero still carries a plus sign, and 2/3 is rounded to 0.666667, with -1/3 as its
// delta from 1.0.
TEST(ProgressOutput, ScoreTextsTable) {
  struct Case {
    std::optional<double> before;
    std::optional<double> after;
    std::string lines;
  };
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, "comparable score: n/a\ndelta: n/a\n"},
      {0.5, 0.5, "comparable score: 0.500000\ndelta: +0.000000\n"},
      {1.0, 2.0 / 3.0, "comparable score: 0.666667\ndelta: -0.333333\n"},
  };
  for (const auto& c : cases) {
    core::report::ProgressTracker t;
    t.comparisons = {comparison(core::report::ProgressState::stalled, c.before, c.after)};
    t.relations = {core::report::IdentityRelation::matching};
    const auto shown = render(args::ProgressFormat::Human, {{"a", {}, {}}, {"b", {}, {}}}, t);
    // Searching for both lines as one text also checks that the delta follows the score directly.
    EXPECT_NE(shown.out.find(c.lines), std::string::npos) << shown.out;
  }
}

// Warnings are grouped by kind, not by input: unusable reports, identity relations, ambiguous
// keys, then repeats. So c.json, the fifth input, is named in the first group and again in the
// last. JSON output does not silence them.
TEST(ProgressOutput, WarningsComeInFourPassesNumberedFromOne) {
  core::report::ProgressTracker t;
  t.patience = 1;
  auto ambiguous = comparison(core::report::ProgressState::indeterminate, std::nullopt, std::nullopt);
  ambiguous.ambiguous = 2;
  // The first comparison also has added and removed counts, yet it brings no warning: the relation
  // beside it, matching, decides that.
  t.comparisons = {comparison(core::report::ProgressState::stalled, 1.0, 1.0), ambiguous};
  t.relations = {core::report::IdentityRelation::matching, core::report::IdentityRelation::duplicate};
  // Repeat positions are stored from zero and printed from one, so the stored 2 becomes input 3.
  // The escape byte in the second name has to come out as the visible text \x1b, or a terminal
  // would act on it.
  const std::vector<ProgressInput> inputs = {
      {"a.json", {}, {}},
      {"dir\x1b[2J.json", core::report::UnusableReason::incomplete, {}},
      {"c.json", {}, {}},
      {"d.json", {}, {RepeatKind::identical_bytes, 2}},
      {"c.json", core::report::UnusableReason::missing_baseline, {RepeatKind::same_path, 2}},
  };
  const auto shown = render(args::ProgressFormat::Json, inputs, t);
  EXPECT_EQ(shown.err,
            "warning: unusable progress report dir\\x1b[2J.json: incomplete run\n"
            "warning: unusable progress report c.json: missing baseline\n"
            "warning: comparison 2 has duplicate candidate IDs; progress is indeterminate\n"
            "warning: comparison 2 has 2 ambiguous mutant key(s); excluded from comparison\n"
            "warning: progress input 4 (d.json) repeats input 3 (c.json): identical bytes; comparisons are unchanged\n"
            "warning: progress input 5 (c.json) repeats input 3 (c.json): same path; comparisons are unchanged\n");
}

// With no comparison there are no scores or counts to print, so human text drops those lines
// instead of showing zeros. JSON keeps its shape, with an empty comparisons array and a null
// reason for the usable input.
TEST(ProgressOutput, WithoutComparisonsOnlyTheStateBlockIsShown) {
  core::report::ProgressTracker t;
  t.patience = 3;
  const std::vector<ProgressInput> inputs = {{"a", core::report::UnusableReason::baseline_failed, {}}, {"b", {}, {}}};
  EXPECT_EQ(render(args::ProgressFormat::Human, inputs, t).out,
            "state: indeterminate\nstalls: 0\npatience: 3\nsaturated: false\n");
  EXPECT_EQ(render(args::ProgressFormat::Json, inputs, t).out,
            R"({"schema_version":1,"patience":3,"consecutive_stalls":0,"latest":{"state":"indeterminate",)"
            R"("consecutive_stalls":0,"patience":3,"saturated":false},"inputs":[{"source":"a","usable":false,)"
            R"("reason":"baseline_failed"},{"source":"b","usable":true,"reason":null}],"comparisons":[]})"
            "\n");
}

TEST(ProgressOutput, DetailsComeFirstInJsonAndLastInHumanText) {
  core::report::ProgressTracker t;
  t.patience = 2;
  t.comparisons = {comparison(core::report::ProgressState::improving, 0.0, 1.0)};
  t.relations = {core::report::IdentityRelation::matching};
  t.latest = core::report::ProgressState::improving;
  ProgressDetails details;
  details.previous_input = 0;
  details.current_input = 1;
  details.relation = core::report::IdentityRelation::matching;
  details.limit = 5;
  details.available = true;
  // Two transitions available are one listed and one omitted. A limit of 5 would not force an
  // omission, so the renderer must print the stored count and not work it out from the limit.
  details.pair.available = 2;
  details.pair.omitted = 1;
  // The current place comes before the previous one. No classification is stored; "improvement"
  // follows from the change from survived to killed.
  details.pair.transitions = {{"m1_ab", "pkg/new.py", 4, 2, "pkg/old.py", 3, 1, "compare_eq_ne",
                               core::MutationStatus::Survived, core::MutationStatus::Killed}};
  const std::vector<ProgressInput> inputs = {{"a", {}, {}}, {"b", {}, {}}};
  const std::string json = render(args::ProgressFormat::Json, inputs, t, details).out;
  // Cutting at the first patience member makes this an exact match of everything before it, so an
  // extra or misplaced member fails the test.
  EXPECT_EQ(json.substr(0, json.find(R"(,"patience")")),
            R"({"details":{"scope":"latest_pair","previous_input":0,"current_input":1,"available":true,)"
            R"("eligibility":"matching","limit":5,"omitted":1,"unidentified":0,"transitions":[{"id":"m1_ab",)"
            R"("path":"pkg/new.py","line":4,"column":2,"previous_path":"pkg/old.py","previous_line":3,)"
            R"("previous_column":1,"operator":"compare_eq_ne","classification":"improvement",)"
            R"("previous_status":"survived","current_status":"killed"}]},"schema_version":2)");
  // Whole scores keep their decimal point, 0.0 and 1.0, so a reader sees the same kind of number
  // for each score.
  EXPECT_NE(json.find(R"("previous_score":0.0,"current_score":1.0,"score_delta":1.0,"state":"improving")"),
            std::string::npos);
  const std::string human = render(args::ProgressFormat::Human, inputs, t, details).out;
  // Input numbers count from zero here, as the line itself says, while the warnings count from
  // one.
  EXPECT_NE(
      human.find("saturated: false\n"
                 "details: inputs 0 -> 1 (zero-based), available=true, eligibility=matching\n"
                 "  improvement: pkg/new.py:4:2 compare_eq_ne survived -> killed id=m1_ab previous=pkg/old.py:3:1\n"
                 "details limit: 5; omitted: 1; unidentified: 0\n"),
      std::string::npos)
      << human;

  // An unavailable pair has no relation and no transitions; the empty relation prints as n/a here
  // and as null in JSON.
  details.available = false;
  details.relation.reset();
  details.pair = {};
  EXPECT_NE(render(args::ProgressFormat::Human, inputs, t, details)
                .out.find("details: inputs 0 -> 1 (zero-based), available=false, eligibility=n/a\n"),
            std::string::npos);
}

TEST(ProgressOutput, FailedWritesTellWhichStepFailed) {
  core::report::ProgressTracker t;
  // The unusable input ensures that there is a warning to write, which the first case needs in
  // order to fail on it.
  const std::vector<ProgressInput> inputs = {{"a", core::report::UnusableReason::incomplete, {}}, {"b", {}, {}}};
  struct Case {
    const char* name;
    args::ProgressFormat format;
    std::size_t out_fails_at;
    std::size_t err_fails_at;
    std::string text;
  };
  // Write numbers count from one, and 0 leaves a sink working. In JSON the document is write 1 and
  // its newline write 2, so failing at 1 is reported as serializing and failing at 2 as writing.
  const std::vector<Case> cases = {
      {"a warning", args::ProgressFormat::Human, 0, 1, "could not write progress output: "},
      {"a human line", args::ProgressFormat::Human, 2, 0, "could not write progress output: "},
      {"the document", args::ProgressFormat::Json, 1, 0, "could not serialize progress output: "},
      {"the newline after it", args::ProgressFormat::Json, 2, 0, "could not write progress output: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = StringSink::failing_from_write(c.out_fails_at);
    auto err = StringSink::failing_from_write(c.err_fails_at);
    auto rendered = render_progress(c.format, inputs, t, std::nullopt, out, err);
    ASSERT_FALSE(rendered);
    EXPECT_EQ(rendered.error().display(), c.text + "No space left on device (os error 28)");
  }
}

}  // namespace
}  // namespace zorbek::cli::progress
