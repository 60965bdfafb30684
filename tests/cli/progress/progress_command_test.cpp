/*
 * Runs progress_command over real report files and checks its result, its output and its warnings
 * together. A test describes each run as pairs of mutant id and status, the fixture writes them
 * into a temporary directory, and the command then gets the paths in the order in which they are
 * to be compared. Output and errors go to two string sinks, so a test can tell a warning from a
 * result. Reports have to be written before the command runs, because it reads them through the
 * real system layer.
 */
#include "cli/progress/progress_command.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../../core/report/status_letters.hpp"
#include "report_fixture.hpp"
#include "support/string_sink.hpp"
#include "support/temp_dir.hpp"

namespace zorbek::cli::progress {
namespace {

using core::MutationStatus;
using testing::MutantShape;
using testing::RunShape;
using zorbek::testing::StringSink;

using core::report::testing::K;
using core::report::testing::S;

// The id fills both the first and the third member of the shape, so mutants that share an id in
// two runs agree in both members and can be paired.
RunShape run_of(std::vector<std::pair<std::string, MutationStatus>> mutants) {
  RunShape shape;
  for (auto& [id, status] : mutants) {
    shape.mutants.push_back(MutantShape{id, status, id});
  }
  return shape;
}

// An error in `code` means that the command itself gave up; a regression found on request is a
// normal value, exit code 1.
struct Outcome {
  std::expected<int, core::report::ReportInputError> code;
  std::string out;
  std::string err;
};

class ProgressCommand : public ::testing::Test {
 protected:
  // Writes `shape` as JSON Lines (or a document) and returns its path.
  std::string report(std::string_view name, const RunShape& shape, bool document = false) {
    // The form follows `document`, not the extension in `name`, so a caller has to keep the two in
    // step.
    const auto events = testing::run_events(shape);
    return dir_.write(name, document ? testing::as_document(events) : testing::as_jsonl(events)).string();
  }
  std::string name(const std::string& path) const {
    return std::filesystem::path(path).lexically_relative(dir_.path()).string();
  }
  // Takes the arguments by value, so a test can run, change one option and run again with the rest
  // unchanged.
  Outcome run(args::RawProgressArgs args) {
    StringSink out;
    StringSink err;
    auto code = progress_command(args, platform::real_sys(), out, err);
    return {std::move(code), out.text, err.text};
  }
  // Sets the format and the inputs and leaves the other options at their defaults, which tests
  // then override one at a time.
  static args::RawProgressArgs json_args(std::vector<std::string> reports) {
    args::RawProgressArgs args;
    args.format = args::ProgressFormat::Json;
    args.reports = std::move(reports);
    return args;
  }

  // GoogleTest builds a new fixture for each test, so several tests can use the name a.jsonl
  // without seeing each other's files.
  zorbek::testing::TempDir dir_;
};

// One of two mutants is killed before (0.5) and both are after (1.0), hence a delta of +0.5. With
// no regression, fail_on_regression leaves the exit code at 0.
TEST_F(ProgressCommand, ATestThatKillsASurvivorIsAnImprovement) {
  const std::string before = report("before.jsonl", run_of({{"m1_a", K}, {"m1_b", S}}));
  // The second report is a single document while the first is JSON Lines, so the pair also shows
  // that the two forms can be compared.
  const std::string after = report("after.json", run_of({{"m1_a", K}, {"m1_b", K}}), true);
  args::RawProgressArgs args;
  args.reports = {before, after};
  args.fail_on_regression = true;
  const Outcome human = run(args);
  ASSERT_TRUE(human.code);
  EXPECT_EQ(*human.code, 0);
  EXPECT_EQ(human.out,
            "state: improving\ncomparable score: 1.000000\ndelta: +0.500000\nimprovements: 1\nregressions: 0\n"
            "carried_survivors: 0\nadded: 0\nremoved: 0\nambiguous: 0\ninconclusive: 0\nstalls: 0\npatience: 3\n"
            "saturated: false\n");
  EXPECT_EQ(human.err, "");

  args.format = args::ProgressFormat::Json;
  const Outcome json = run(args);
  // The paths are pasted in without JSON escaping, so this holds as long as the temporary path has
  // no quote, backslash or control character.
  EXPECT_EQ(json.out, R"({"schema_version":1,"patience":3,"consecutive_stalls":0,"latest":{"state":"improving",)"
                      R"("consecutive_stalls":0,"patience":3,"saturated":false},"inputs":[{"source":")" +
                          before + R"(","usable":true,"reason":null},{"source":")" + after +
                          R"(","usable":true,"reason":null}],"comparisons":[{"common":2,"added":0,"removed":0,)"
                          R"("ambiguous":0,"inconclusive":0,"improvements":1,"regressions":0,"carried_survivors":0,)"
                          R"("previous_score":0.5,"current_score":1.0,"score_delta":0.5,"state":"improving"}]})"
                          "\n");

  // Details add a leading object and raise schema_version from 1 to 2. Only m1_b is listed, since
  // m1_a is killed in both runs, and the limit of 100 is the default.
  args.details = true;
  const Outcome detailed = run(args);
  EXPECT_TRUE(detailed.out.starts_with(
      R"({"details":{"scope":"latest_pair","previous_input":0,"current_input":1,"available":true,)"
      R"("eligibility":"matching","limit":100,"omitted":0,"unidentified":0,"transitions":[{"id":"m1_b",)"
      R"("path":"pkg/mod.py","line":2,"column":4,"previous_path":"pkg/mod.py","previous_line":2,)"
      R"("previous_column":4,"operator":"compare_eq_ne","classification":"improvement",)"
      R"("previous_status":"survived","current_status":"killed"}]},"schema_version":2,)"))
      << detailed.out;
}

// The mutants swap statuses, so both runs score 0.5. The exit code of 1 therefore comes from the
// single regression of m1_a and not from a lower score.
TEST_F(ProgressCommand, ARegressionFailsOnlyWhenAskedTo) {
  const std::string before = report("a.jsonl", run_of({{"m1_a", K}, {"m1_b", S}}));
  const std::string after = report("b.jsonl", run_of({{"m1_a", S}, {"m1_b", K}}));
  auto args = json_args({before, after});
  // Comparing the expected object with a number also fails when it holds an error, so no separate
  // check is needed.
  EXPECT_EQ(run(args).code, 0);
  args.fail_on_regression = true;
  EXPECT_EQ(run(args).code, 1);
}

// m1_c is gone from the second run, which leaves two common mutants and one removed. The
// improvement of m1_b no longer decides the state, and the exit code stays 0 even with
// fail_on_regression.
TEST_F(ProgressCommand, ARemovedMutantMakesThePairIndeterminate) {
  const std::string before = report("a.jsonl", run_of({{"m1_a", K}, {"m1_b", S}, {"m1_c", S}}));
  const std::string after = report("b.jsonl", run_of({{"m1_a", K}, {"m1_b", K}}));
  auto args = json_args({before, after});
  args.fail_on_regression = true;
  const Outcome shown = run(args);
  EXPECT_EQ(shown.code, 0);
  EXPECT_EQ(shown.err, "warning: comparison 1 has different candidate ID sets; progress is indeterminate\n");
  EXPECT_NE(shown.out.find(R"("common":2,"added":0,"removed":1,)"), std::string::npos) << shown.out;
  EXPECT_NE(shown.out.find(R"("latest":{"state":"indeterminate")"), std::string::npos);
}

TEST_F(ProgressCommand, RepeatedInputsAreWarnedAboutAndStillCompared) {
  const std::string a = report("a.jsonl", run_of({{"m1_a", K}, {"m1_b", S}}));
  const std::string copy = report("copy.jsonl", run_of({{"m1_a", K}, {"m1_b", S}}));
  args::RawProgressArgs args;
  args.patience = 2;
  // The copy has another path but the same bytes. The third input matches input 1 in both ways and
  // is reported as the same path; both warnings point back to input 1, not to the nearest repeat.
  args.reports = {a, copy, a};
  const Outcome shown = run(args);
  ASSERT_TRUE(shown.code);
  EXPECT_EQ(shown.err, "warning: progress input 2 (" + copy + ") repeats input 1 (" + a +
                           "): identical bytes; comparisons are unchanged\n"
                           "warning: progress input 3 (" +
                           a + ") repeats input 1 (" + a + "): same path; comparisons are unchanged\n");
  // Three equal inputs give two comparisons without change, and two stalls reach the patience of
  // 2.
  EXPECT_TRUE(shown.out.starts_with("state: saturated\n")) << shown.out;
  EXPECT_NE(shown.out.find("stalls: 2\npatience: 2\nsaturated: true\n"), std::string::npos);
}

TEST_F(ProgressCommand, AnUnusableReportBreaksBothOfItsPairs) {
  RunShape failed = run_of({{"m1_a", K}});
  // A baseline that exits with 1 makes the report unusable, which is a warning and not an error of
  // the command.
  failed.baseline = core::ProcessTermination::exit(1);
  const std::string a = report("a.jsonl", run_of({{"m1_a", S}}));
  const std::string b = report("b.jsonl", failed);
  const std::string c = report("c.jsonl", run_of({{"m1_a", K}}));
  // The middle report belongs to both pairs, so no comparison is left; the command does not join a
  // and c across the gap. Details still name the last pair, 1 and 2 counted from zero, as
  // unavailable.
  auto args = json_args({a, b, c});
  args.details = true;
  args.details_limit = 5;
  const Outcome shown = run(args);
  ASSERT_TRUE(shown.code);
  EXPECT_EQ(shown.err, "warning: unusable progress report " + b + ": baseline failed\n");
  EXPECT_TRUE(shown.out.starts_with(
      R"({"details":{"scope":"latest_pair","previous_input":1,"current_input":2,"available":false,)"
      R"("eligibility":null,"limit":5,"omitted":0,"unidentified":0,"transitions":[]},"schema_version":2,)"))
      << shown.out;
  EXPECT_NE(shown.out.find(R"("reason":"baseline_failed"},)"), std::string::npos);
  EXPECT_TRUE(shown.out.ends_with(R"("comparisons":[]})"
                                  "\n"));
}

TEST_F(ProgressCommand, AnInputThatFailsToLoadEndsTheCommandBeforeAnythingIsWritten) {
  const std::string a = report("a.jsonl", run_of({{"m1_a", S}}));
  const std::string b = report("b.jsonl", run_of({{"m1_a", K}}));
  const std::string missing = (dir_.path() / "missing.jsonl").string();
  // The missing file comes after two good reports and before a repeat of the first. Empty sinks
  // show that neither a result nor the repeat warning is written before all inputs have loaded.
  const Outcome shown = run(json_args({a, b, missing, a}));
  ASSERT_FALSE(shown.code);
  EXPECT_EQ(shown.code.error().display(),
            "could not read progress report " + missing + ": No such file or directory (os error 2)");
  EXPECT_EQ(shown.out, "");
  EXPECT_EQ(shown.err, "");
  // A directory exists, so it gets a message of its own instead of an operating system error.
  const Outcome directory = run(json_args({a, dir_.path().string()}));
  ASSERT_FALSE(directory.code);
  EXPECT_EQ(directory.code.error().display(),
            "could not read progress report " + dir_.path().string() + ": is a directory, not a regular file or pipe");
}

}  // namespace
}  // namespace zorbek::cli::progress
