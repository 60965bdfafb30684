// The execution of a prepared run end to end: a real preparation over a small
// project in a temporary directory, real test processes under the portable
// backend, and fakes for what leaves the process: the sentinel, the report's
// two streams and the failure line.

#include "cli/run/execute.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli/analysis/hierarchy_inputs.hpp"
#include "cli/args/cli_command.hpp"
#include "cli/plan/pipeline.hpp"
#include "cli/target/git/runner.hpp"
#include "cli/target/resolve_targets.hpp"
#include "cli/workspace/roots/managed_root.hpp"
#include "core/report/read_report.hpp"
#include "core/report/validate_report.hpp"
#include "run_context_fixture.hpp"
#include "special_entries.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace zorbek::cli::run {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Mutants of the sum are caught by the test command, those of the
// comparison are not.
constexpr std::string_view k_module =
    "def add(a, b):\n"
    "    return a + b\n"
    "\n"
    "\n"
    "def is_small(n):\n"
    "    return n < 10\n";

// A stream that refuses every write the way a closed pipe does.
class ClosedReportStream final : public report::ReportStream {
 public:
  std::expected<void, std::error_code> write(std::string_view) override {
    return std::unexpected(std::make_error_code(std::errc::broken_pipe));
  }
  // Flushing succeeds, so a failure seen by a test can only come from a write.
  std::expected<void, std::error_code> flush() override { return {}; }
};

// What the fakes were handed.
struct Seen {
  // The strings are shared with the recording streams. The run owns and destroys its streams, and
  // the text must still be readable afterwards.
  std::shared_ptr<std::string> out = std::make_shared<std::string>();
  std::shared_ptr<std::string> diagnostics = std::make_shared<std::string>();
  std::vector<std::string> failure_lines;
  std::vector<process::ResourceBackend> sentinel_backends;
};

// Each test prepares a run over a two-file project, executes it on a real runtime and looks at the
// exit code, the recorded streams and the directories left behind. Preparation creates the run's
// roots and execution has to remove them, also when it fails.
class ExecuteRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    project_.write("src/pkg/__init__.py", "");
    project_.write("src/pkg/mod.py", std::string(k_module));
  }

  // `run_options` replace the default selection of every source.
  [[nodiscard]] PreparedRun prepare(std::string format = "json",
                                    std::vector<std::string> run_options = {"--source", "src"}) {
    // The arguments go through the real command line parser, so their order counts. All options,
    // including those a test adds, must stand before the double dash, because what follows it is
    // the test command.
    std::vector<std::string> argv{"zorbek", "run", "--root", project_.path().string(), "--format", std::move(format)};
    argv.insert(argv.end(), run_options.begin(), run_options.end());
    // The command succeeds while the module still contains a + b. The unchanged baseline therefore
    // passes, a mutant such as a - b makes grep exit with 1 and is killed, and a mutant of n < 10
    // leaves the searched text in place and survives.
    argv.insert(argv.end(), {"--allow-best-effort-memory", "--min-free-space", "1MiB", "--", "sh", "-c",
                             "grep -q 'a + b' src/pkg/mod.py"});
    auto command = args::parse_root_cli(argv);
    auto* run = std::get_if<args::CliCommand::Run>(&command.command);
    EXPECT_NE(run, nullptr);
    auto config = args::normalize_run_args(std::move(run->request));
    EXPECT_TRUE(config.has_value());
    auto filled = plan::fill_fingerprint_env(std::move(*config), analysis::exception_hierarchy_input_paths);
    EXPECT_TRUE(filled.has_value()) << filled.error();
    PrepareOptions options;
    // The run's roots go into a temporary directory of the test's own, where run_roots can look
    // for leftovers.
    options.tmpdir = workspaces_.path().string();
    // The argument is ignored and the portable backend is returned each time, so the result does
    // not depend on which resource controls the machine offers.
    options.backend = [](bool) -> std::expected<std::shared_ptr<platform::RunJob>, platform::ResourceError> {
      return platform::create_portable_run_job();
    };
    auto prepared = prepare_run(std::move(*filled), options);
    EXPECT_TRUE(prepared.has_value()) << prepared.error();
    return std::move(*prepared);
  }

  // The services of a real run but for the fakes, which record into `seen_`;
  // `sentinel_failure`, when given, is the text the sentinel fails with.
  [[nodiscard]] ExecutionServices services(bool closed_report = false,
                                           std::optional<std::string> sentinel_failure = std::nullopt) {
    const entry::RuntimeHandle handle = runtime_->handle();
    ExecutionServices result{
        .runtime = handle,
        .clock = std::make_shared<wait::SteadyClock>(handle.executor()),
        .resolve_targets =
            [git = target::git::GitContext{std::make_shared<target::git::SystemGitLauncher>()}](
                const target::TargetResolutionRequest& wanted) { return target::resolve_targets_for_run(git, wanted); },
        .tool_version = "0.0.0-test",
        .watch_interrupts = false,
    };
    // Records the backend first, so a test can see that a start was attempted even when the
    // sentinel then fails.
    result.start_sentinel = [this, sentinel_failure](const process::ResourceBackend& backend)
        -> std::expected<std::unique_ptr<platform::Sentinel>, std::string> {
      seen_.sentinel_backends.push_back(backend);
      if (sentinel_failure) {
        return std::unexpected(*sentinel_failure);
      }
      // A null sentinel inside a successful result counts as started, so the run goes on without a
      // second process.
      return std::unique_ptr<platform::Sentinel>();
    };
    result.report_streams = [this, closed_report](const std::shared_ptr<report::ReportBudget>&) {
      ReportStreams streams{std::make_unique<testing::RecordingReportStream>(seen_.out),
                            std::make_unique<testing::RecordingReportStream>(seen_.diagnostics)};
      // Just the report stream is replaced. Diagnostics are still recorded, since the two streams
      // are separate.
      if (closed_report) {
        streams.out = std::make_unique<ClosedReportStream>();
      }
      return streams;
    };
    result.failure_line = [this](const std::string& text) { seen_.failure_lines.push_back(text); };
    return result;
  }

  // Blocks until execute_run has finished and hands back its result: an exit code, or an error
  // text when the run could not be carried out. The prepared run and its services are moved into
  // the coroutine frame and live there until it ends, while the promise stays here and is passed
  // by reference.
  [[nodiscard]] std::expected<std::uint32_t, std::string> execute(PreparedRun prepared, ExecutionServices with) {
    std::promise<std::expected<std::uint32_t, std::string>> promise;
    auto future = promise.get_future();
    asio::co_spawn(
        runtime_->handle().executor(),
        [](PreparedRun p, ExecutionServices s,
           std::promise<std::expected<std::uint32_t, std::string>>& done) -> asio::awaitable<void> {
          auto executing = execute_run(std::move(p), std::move(s));
          done.set_value(co_await std::move(executing));
        }(std::move(prepared), std::move(with), promise),
        asio::detached);
    EXPECT_EQ(future.wait_for(120s), std::future_status::ready);
    return future.get();
  }

  // The run roots left under the managed root.
  [[nodiscard]] std::vector<std::string> run_roots() const {
    // The parent is resolved with the workspace code's own function, so that the path agrees with
    // the one used by preparation even if the resolved form differs from the temporary path.
    auto parent = workspace::resolve_workspace_parent(workspaces_.path().string());
    const fs::path managed =
        fs::path(parent.value_or(workspaces_.path().string())) / std::string(workspace::k_managed_root_name);
    std::vector<std::string> names;
    // With an error code the iterator does not throw for a missing directory but comes up empty. A
    // managed root that was removed, or was not created, thus counts as having no run roots.
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(managed, error)) {
      if (entry.is_directory()) {
        names.push_back(entry.path().filename().string());
      }
    }
    return names;
  }

  // Members are destroyed in reverse order, so the runtime is gone before the project and
  // workspace directories are deleted.
  zorbek::testing::TempDir project_;
  zorbek::testing::TempDir workspaces_;
  std::unique_ptr<entry::Runtime> runtime_ =
      std::move(*entry::Runtime::create(entry::RuntimeOptions{.worker_threads = 2, .blocking_threads = 2}));
  Seen seen_;
};

TEST_F(ExecuteRunTest, ARunWithSurvivorsEndsWithItsReportsExitCodeAndLeavesNoRoot) {
  PreparedRun prepared = prepare();
  // The backend is copied out now because prepared is moved into the run on the next line. The
  // sentinel must later be given this same backend.
  const process::ResourceBackend backend = prepared.runtime.backend;
  const auto executed = execute(std::move(prepared), services());
  ASSERT_TRUE(executed.has_value()) << executed.error();
  // Surviving mutants are a regular outcome with exit code 1, not an error, which is why the
  // result has a value.
  EXPECT_EQ(*executed, 1U);
  EXPECT_TRUE(seen_.failure_lines.empty());
  ASSERT_EQ(seen_.sentinel_backends.size(), 1U);
  EXPECT_EQ(seen_.sentinel_backends.front(), backend);

  // The report our own reader takes, whose summary agrees with its mutants
  // and gives the run's exit code.
  auto document = core::report::read_run_report_document(*seen_.out);
  ASSERT_TRUE(document.has_value()) << *seen_.out;
  ASSERT_TRUE(std::holds_alternative<core::report::RunSummaryRecord>(document->summary));
  // The summary is copied before the document is moved into the validator, since the checks below
  // need both.
  const auto summary = std::get<core::report::RunSummaryRecord>(document->summary);
  auto validated = core::report::validate_structure("report", std::move(*document));
  ASSERT_TRUE(validated.has_value()) << validated.error().message;
  EXPECT_TRUE(validated->usable());
  EXPECT_TRUE(summary.complete);
  EXPECT_EQ(summary.exit_code, 1);
  EXPECT_GT(summary.counts.killed, 0U);
  EXPECT_GT(summary.counts.survived, 0U);
  // If killed and survived add up to the number of mutants, none ended in another state such as a
  // timeout.
  EXPECT_EQ(validated->mutants.size(), summary.counts.killed + summary.counts.survived);
  EXPECT_TRUE(run_roots().empty());
}

// The first event of a JSON Lines report already meets the closed stream:
// the run stops, is still finished and cleaned, and ends with 2.
TEST_F(ExecuteRunTest, AReportThatCannotBeWrittenEndsTheRunWithTwoAndOneLineNamingTheWrite) {
  const auto executed = execute(prepare("jsonl"), services(/*closed_report=*/true));
  // A report that cannot be written is still an executed run: the result holds the exit code 2 and
  // not an error text.
  ASSERT_TRUE(executed.has_value()) << executed.error();
  EXPECT_EQ(*executed, 2U);
  // Comparing the whole list also shows that the failure is told once, although later writes would
  // meet the same closed stream.
  EXPECT_EQ(seen_.failure_lines, std::vector<std::string>{"report.io: write JSON Lines event: Broken pipe"});
  EXPECT_TRUE(run_roots().empty());
}

TEST_F(ExecuteRunTest, ASentinelThatCannotStartFailsTheRunBeforeAnythingRanAndReleasesTheRoots) {
  PreparedRun prepared = prepare();
  // Preparation alone already leaves two roots on disk. This makes the empty list at the end
  // meaningful: execution has released them although it failed at its first step.
  EXPECT_EQ(run_roots().size(), 2U);
  const auto executed =
      execute(std::move(prepared), services(false, "run sentinel could not start: cannot read the program's own path"));
  ASSERT_FALSE(executed.has_value());
  EXPECT_EQ(executed.error(), "run sentinel could not start: cannot read the program's own path");
  // The text goes both to the caller as the error and to the failure line, unchanged in each.
  EXPECT_EQ(seen_.failure_lines,
            std::vector<std::string>{"run sentinel could not start: cannot read the program's own path"});
  // Neither stream received a byte, so the run stopped before its report began.
  EXPECT_TRUE(seen_.out->empty());
  EXPECT_TRUE(seen_.diagnostics->empty());
  EXPECT_TRUE(run_roots().empty());
}

// Every run given a metrics path ends with the file or a warning that says
// why there is none, however early it failed, and nothing but a regular file
// is ever replaced by it.
TEST_F(ExecuteRunTest, ARunGivenAMetricsPathEndsWithTheFileOrAWarning) {
  const zorbek::testing::TempDir outputs;
  const std::string destination = (outputs.path() / "metrics.json").string();
  struct Case {
    const char* name;
    std::vector<std::string> selection;
    // When set, an entry of this kind is put at the metrics path before the run; otherwise the
    // path starts out empty.
    std::optional<testing::SpecialKind> at_destination;
    std::uint32_t exit_code;
    std::string warning;  // empty: the file is written
  };
  const Case cases[] = {
      {"a finished run", {"--source", "src"}, std::nullopt, 1, ""},
      {"a run whose target is missing",
       {"--file", "src/pkg/missing.py"},
       std::nullopt,
       2,
       R"("code":"metrics.incomplete","message":"metrics output was not written because the run ended before its )"
       R"(metrics destination was checked")"},
      {"a device at the destination",
       {"--source", "src"},
       testing::SpecialKind::CharacterDevice,
       1,
       R"("code":"metrics.write","message":"metrics destination )" + destination +
           R"( was not authorized: destination is a character device, not a regular file")"},
      {"a FIFO at the destination",
       {"--source", "src"},
       testing::SpecialKind::Fifo,
       1,
       R"("code":"metrics.write","message":"metrics destination )" + destination +
           R"( was not authorized: destination is a FIFO, not a regular file")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh strings keep the output of one case from satisfying or spoiling the checks of the
    // next.
    seen_ = Seen{};
    // Clears what the previous case left, be it a metrics file, a device or a FIFO. Removing a
    // path that does not exist is not an error here.
    fs::remove(destination);
    // Making a device node usually needs privileges the test may not have. The case is then
    // skipped and noted as a test property, and the others still run.
    if (c.at_destination && !testing::make_special_entry(destination, *c.at_destination)) {
      ::testing::Test::RecordProperty("not_made", c.name);
      continue;
    }
    // Taken before the run, so that the comparison afterwards can detect a destination that was
    // replaced or written to. It also covers the missing target case, where nothing exists at the
    // path before or after.
    const testing::EntryStamp before = testing::entry_stamp(destination);
    std::vector<std::string> options = c.selection;
    options.insert(options.end(), {"--metrics", destination});
    const auto executed = execute(prepare("json", options), services());
    ASSERT_TRUE(executed.has_value()) << executed.error();
    // Trouble with the metrics does not change the exit code: a run with survivors ends with 1
    // whether the file was written or refused. The 2 comes from the missing target alone.
    EXPECT_EQ(*executed, c.exit_code);
    if (c.warning.empty()) {
      // The search is for the common prefix of the metrics codes, so it rules out metrics.write
      // and metrics.incomplete at once.
      EXPECT_EQ(seen_.diagnostics->find("metrics."), std::string::npos) << *seen_.diagnostics;
      EXPECT_TRUE(zorbek::testing::read_file(destination).starts_with(R"({"schema_version":1,)"));
    } else {
      EXPECT_NE(seen_.diagnostics->find(c.warning), std::string::npos) << *seen_.diagnostics;
      EXPECT_EQ(testing::entry_stamp(destination), before) << "the destination is as it was";
    }
    EXPECT_TRUE(run_roots().empty());
  }
}

}  // namespace
}  // namespace zorbek::cli::run
