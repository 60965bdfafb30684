/*
 * Builds plans from real command lines over a temporary source tree, then checks two of the
 * stages, source reading and the syntax gate, on their own. The fixture parses arguments into a
 * run configuration, runs the plan coroutine to its end on a runtime and hands back the result. A
 * successful manifest is written as JSON and read back by both readers; failures are compared by
 * their displayed text, which starts with the stage that refused.
 */
#include "cli/commands/plan.hpp"

#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/args/cli_command.hpp"
#include "cli/plan/consistency.hpp"
#include "cli/plan/pipeline.hpp"
#include "cli/target/git/runner.hpp"
#include "json/writer.hpp"
#include "support/temp_dir.hpp"

namespace zorbek::cli::commands {
namespace {

// Moves the result of a task out through a pointer and completes with an int for the runtime to
// wait on. The pointed-to optional must outlive the coroutine; emplace lets T do without a default
// constructor.
template <typename T>
boost::asio::awaitable<int> store_result(boost::asio::awaitable<T> task, std::optional<T>* out) {
  out->emplace(co_await std::move(task));
  co_return 0;
}

class BuildPlan : public ::testing::Test {
 protected:
  // The extra options go in before the -- separator, since what follows it is the test command.
  // Arguments that normalisation refuses make value() throw, so a case here can only test failures
  // that arise later, in build_plan.
  core::RunConfig config_for(std::vector<std::string> extra) const {
    std::vector<std::string> argv{"zorbek", "plan", "--root", dir.path().string(), "--source", "pkg"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.insert(argv.end(), {"--", "python3", "-m", "unittest"});
    args::CliCommand command = args::parse_root_cli(argv);
    auto& p = std::get<args::CliCommand::Plan>(command.command);
    return args::normalize_run_args(std::move(p.request)).value();
  }
  // The optional lives on this frame and is filled by the coroutine, so it may be read only after
  // block_on has returned.
  std::expected<plan::BuiltPlan, plan::PlanError> build(core::RunConfig config) {
    std::optional<std::expected<plan::BuiltPlan, plan::PlanError>> out;
    target::git::GitContext git{std::make_shared<target::git::SystemGitLauncher>()};
    auto task = build_plan(std::move(config), runtime->handle(), std::move(git));
    auto body = store_result(std::move(task), &out);
    runtime->block_on(std::move(body));
    return std::move(*out);
  }

  zorbek::testing::TempDir dir;
  // Declared after the directory and therefore destroyed before it, so the source tree still
  // exists while the runtime shuts down.
  std::unique_ptr<entry::Runtime> runtime = entry::Runtime::create({2, 2}).value();
};

TEST_F(BuildPlan, AManifestFromPlanReadsBackAndPassesTheConsistencyChecks) {
  dir.write("pkg/__init__.py", "");
  dir.write("pkg/mod.py", "def f(a, b):\n    if a == b:\n        return a + 1\n    return b - 1\n");
  dir.write("pkg.py", "x = 1 < 2\n");
  auto built = build(config_for({"--file", "pkg/mod.py"}));
  ASSERT_TRUE(built) << built.error().display();
  EXPECT_EQ(built->exit_code, 0);
  EXPECT_FALSE(built->manifest.candidates.empty());
  // The manifest carries the fingerprint inputs twice, directly and inside its configuration, and
  // the copies must agree.
  EXPECT_EQ(built->manifest.fingerprint_inputs, built->manifest.normalized_config.fingerprint_inputs);

  std::string line;
  json::Writer w(line);
  plan::plan_manifest_to_json(w, built->manifest);
  // The text is complete only once finish has succeeded; the readers below depend on that.
  ASSERT_TRUE(w.finish());
  auto reviewed = plan::read_review_plan_manifest(line);
  ASSERT_TRUE(reviewed) << reviewed.error().display();
  EXPECT_EQ(*reviewed, built->manifest);
  auto saved = plan::read_saved_plan_manifest(line);
  ASSERT_TRUE(saved) << saved.error().display();
  EXPECT_TRUE(plan::validate_plan_manifest(*saved));
}

// bad.py stays in the tree for all cases. The fingerprint case selects good.py, so the syntax
// error does not take the place of the error it is after. An empty expected text means that only
// the stage prefix is compared.
TEST_F(BuildPlan, FailuresNameTheirStage) {
  dir.write("pkg/bad.py", "def broken(:\n");
  dir.write("pkg/good.py", "x = a == b\n");
  struct Case {
    const char* name;
    std::vector<std::string> extra;
    std::string expected;
  };
  const Case cases[] = {
      {"syntax error", {}, "plan.invalid_syntax: pkg/bad.py"},
      {"unknown file", {"--file", "pkg/none.py"}, ""},
      {"missing fingerprint file",
       {"--fingerprint-file", "nope.txt", "--file", "pkg/good.py"},
       "plan.fingerprint_input: fingerprint.file.not_found: nope.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto built = build(config_for(c.extra));
    ASSERT_FALSE(built);
    if (c.expected.empty()) {
      // Searching backwards from position 0 can match only at the start, which makes this a prefix
      // test.
      EXPECT_EQ(built.error().display().rfind("plan.target.resolve: ", 0), 0u) << built.error().display();
    } else {
      EXPECT_EQ(built.error().display(), c.expected);
    }
  }
}

// Paths are ordered by component: pkg sorts before pkg.py, so pkg/mod.py comes first. Comparing
// bytes would reverse them, because a dot sorts before a slash. The repeated pkg.py target
// collapses, leaving two records from three targets.
TEST(ReadPlanSources, OneRecordPerPathInComponentOrder) {
  zorbek::testing::TempDir dir;
  dir.write("pkg.py", "a\n");
  dir.write("pkg/mod.py", "b\n");
  const std::vector<target::ResolvedTarget> targets{{"pkg.py", {}, {}}, {"pkg/mod.py", {}, {}}, {"pkg.py", {}, {}}};
  auto records = plan::read_plan_sources(dir.path().string(), targets).value();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].path, "pkg/mod.py");
  EXPECT_EQ(records[1].path, "pkg.py");
  EXPECT_EQ(records[1].hash.size(), 64u);

  // Nothing ever opens the writing end, so a plain blocking open for reading would hang here
  // instead of returning the error.
  ASSERT_EQ(::mkfifo((dir.path() / "f.py").c_str(), 0600), 0);
  auto fifo = plan::read_plan_sources(dir.path().string(), {{"f.py", {}, {}}});
  EXPECT_EQ(fifo.error().display(), "plan.source.read: f.py: is a FIFO, not a regular file");
  auto gone = plan::read_plan_sources(dir.path().string(), {{"gone.py", {}, {}}});
  EXPECT_EQ(gone.error().display(), "plan.source.read: gone.py: not found");
}

TEST(SyntaxGate, StopsOnTheFirstInvalidSyntaxDiagnostic) {
  using discovery::AnalyzerDiagnostic;
  using discovery::PlanDiagnosticCode;
  EXPECT_TRUE(
      plan::check_syntax_gate({AnalyzerDiagnostic{.path = "a.py", .code = PlanDiagnosticCode::candidate_limit}}));
  // The first diagnostic has another code and is passed over. The second stops the gate, its empty
  // path shown as "unknown source", and b.py is never reported.
  EXPECT_EQ(plan::check_syntax_gate({AnalyzerDiagnostic{.path = "a.py", .code = PlanDiagnosticCode::candidate_limit},
                                     AnalyzerDiagnostic{.path = "", .code = PlanDiagnosticCode::invalid_syntax},
                                     AnalyzerDiagnostic{.path = "b.py", .code = PlanDiagnosticCode::invalid_syntax}})
                .error()
                .display(),
            "plan.invalid_syntax: unknown source");
}

}  // namespace
}  // namespace zorbek::cli::commands
