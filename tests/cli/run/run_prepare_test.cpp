/*
 * Exercises prepare_run on a real file system: the two run roots with their children and plan, the
 * JSON report spool, and the ways a preparation is refused, fails or is interrupted. The fixture
 * supplies a temporary workspace parent holding a project, and builds configurations and options
 * whose backend, report spool hook and interrupt signal a test can replace. After a call, tests
 * count the run roots on disk, since an early end must leave none. A successful preparation still
 * owns its roots, so tests hand it to release() before finishing. The later tests cover a process
 * ended by a second interrupt and a preparation run on the runtime's blocking pool.
 */
#include "cli/run/run_prepare.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "cli/entry/interrupt.hpp"
#include "cli/entry/runtime.hpp"
#include "cli/entry/teardown.hpp"
#include "cli/workspace/roots/managed_root.hpp"
#include "cli/workspace/roots/markers.hpp"
#include "cli/workspace/roots/release.hpp"

namespace zorbek::cli::run {
namespace {

namespace fs = std::filesystem;

class RunPrepareTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the trailing X characters in place, so it needs the string's own writable
    // buffer; after the call pattern holds the name of the directory that was made.
    std::string pattern = (fs::temp_directory_path() / "zorbek-prepare-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    tmp_ = pattern;
    // The project lies inside the workspace parent, as a project under /tmp
    // does; never the other way round.
    project_ = tmp_ / "project";
    fs::create_directory(project_);
  }
  void TearDown() override {
    // The error code overload keeps a failed removal from throwing out of TearDown.
    std::error_code ignored;
    fs::remove_all(tmp_, ignored);
  }

  // Defaults to the JSON format and two jobs, which the plan later shows as a worker_count of 2.
  // Best-effort memory is allowed here; RefusalsLeaveNoRoot switches it off to see what the
  // backend factory is then told.
  [[nodiscard]] core::RunConfig config(core::OutputFormat format = core::OutputFormat::json,
                                       std::uint64_t jobs = 2) const {
    core::RunConfig result;
    result.root = project_.string();
    result.selection.sources = {"src"};
    result.import_roots = {"src"};
    result.limits.jobs = jobs;
    result.output.format = format;
    result.allow_best_effort_memory = true;
    return result;
  }

  // An empty factory is replaced by one that returns a portable run job whatever its flag says, so
  // tests that don't care about the backend need no cgroup. The tmpdir is the fixture's own, which
  // keeps the managed root out of the system's shared directory.
  [[nodiscard]] PrepareOptions options(BackendFactory backend = {}) const {
    PrepareOptions result;
    result.tmpdir = tmp_.string();
    result.backend =
        backend ? std::move(backend)
                : BackendFactory([](bool) -> std::expected<std::shared_ptr<platform::RunJob>, platform::ResourceError> {
                    return platform::create_portable_run_job();
                  });
    return result;
  }

  // The run roots under the managed root: every entry but its own files.
  [[nodiscard]] std::vector<std::string> run_roots() const {
    std::vector<std::string> names;
    std::error_code error;
    // With an error code, a managed root that does not exist gives an end iterator instead of an
    // exception. An empty result therefore covers both "never created" and "created but holding no
    // run root".
    for (const auto& entry : fs::directory_iterator(managed_root(), error)) {
      if (entry.is_directory()) names.push_back(entry.path().filename().string());
    }
    return names;
  }

  [[nodiscard]] fs::path managed_root() const {
    // Resolves the parent through the workspace code, so that a temporary directory reached under
    // another spelling is still looked up where that code puts it. The plain path is the fallback
    // when resolving fails.
    auto parent = workspace::resolve_workspace_parent(tmp_.string());
    return fs::path(parent.value_or(tmp_.string())) / std::string(workspace::k_managed_root_name);
  }

  // Counts entries by their ".tmp" prefix. The iterator has no error code, so a missing directory
  // throws instead of passing as a count of zero.
  static std::size_t count_spool_files(const std::string& dir) {
    std::size_t count = 0;
    for (const auto& entry : fs::directory_iterator(dir)) {
      if (entry.path().filename().string().starts_with(".tmp")) ++count;
    }
    return count;
  }

  // Gives up what lives inside the roots before the roots themselves: the report writer first,
  // then both children, then the shared record that refers to the two roots. Only then are the
  // roots released, delivery before execution. The handles in run are spent afterwards, so checks
  // on them belong before this call.
  static void release(PreparedRun& run) {
    run.json_report.reset();
    run.spool_child.reset();
    run.report_child.reset();
    run.roots.reset();
    (void)workspace::release_run_root(*run.delivery_root, std::chrono::seconds(30));
    (void)workspace::release_run_root(*run.execution_root, std::chrono::seconds(30));
  }

  fs::path tmp_;
  fs::path project_;
};

TEST_F(RunPrepareTest, CreatesBothRootsTheirChildrenAndThePlan) {
  auto prepared = prepare_run(config(), options());
  ASSERT_TRUE(prepared.has_value()) << prepared.error();
  auto& run = *prepared;

  EXPECT_EQ(run.execution_root->owner, workspace::WorkspaceOwner::public_execution);
  EXPECT_EQ(run.delivery_root->owner, workspace::WorkspaceOwner::public_delivery);
  EXPECT_NE(run.execution_root->path, run.delivery_root->path);
  EXPECT_TRUE(fs::is_directory(run.execution_root->path));
  EXPECT_TRUE(fs::is_directory(run.delivery_root->path));
  EXPECT_EQ(run_roots().size(), 2U);

  // The two children sit under different roots: the process spool under the execution root, the
  // report under the delivery root.
  EXPECT_EQ(fs::path(run.spool_child->path()).parent_path(), fs::path(run.execution_root->path));
  EXPECT_TRUE(run.spool_child->name().starts_with("spool-"));
  EXPECT_EQ(fs::path(run.report_child->path()).parent_path(), fs::path(run.delivery_root->path));
  EXPECT_TRUE(run.report_child->name().starts_with("report-"));
  EXPECT_EQ(run.roots->spool_child, run.spool_child->path());
  EXPECT_EQ(run.roots->report_child, run.report_child->path());
  EXPECT_EQ(run.roots->execution_root, run.execution_root);
  EXPECT_EQ(run.roots->delivery_root, run.delivery_root);

  // The plan's workspace parent is the execution root of this run, not the managed root above it,
  // so worker copies are planned inside a directory that goes away with the run.
  EXPECT_EQ(run.plan.workspace_parent.path, run.execution_root->path);
  EXPECT_EQ(run.plan.workspace_parent.run_root, run.execution_root);
  EXPECT_EQ(run.plan.worker_count, 2U);
  EXPECT_EQ(run.plan.project_root, project_.string());
  EXPECT_EQ(run.plan.source_roots, std::vector<std::string>{"src"});
  EXPECT_EQ(run.runtime.output_dir, run.spool_child->path() + "/process");
  // The output directory is made per process, later.
  EXPECT_FALSE(fs::exists(run.runtime.output_dir));
  release(run);
}

// The document's spool is unlinked as soon as it is open: a run that dies
// leaves no spool file, and the report child never shows one.
TEST_F(RunPrepareTest, OnlyTheJsonDocumentGetsASpool) {
  const struct {
    core::OutputFormat format;
    bool writer;
  } cases[] = {
      {core::OutputFormat::json, true}, {core::OutputFormat::jsonl, false}, {core::OutputFormat::human, false}};
  for (const auto& c : cases) {
    auto prepared = prepare_run(config(c.format), options());
    ASSERT_TRUE(prepared.has_value()) << prepared.error();
    // Holds for JSON too, although its writer is open at this moment, because the name is already
    // gone from the directory.
    EXPECT_EQ(count_spool_files(prepared->report_child->path()), 0U);
    // Has to be an assertion that stops the test: the block below relies on the optional matching
    // the table.
    ASSERT_EQ(prepared->json_report.has_value(), c.writer);
    if (prepared->json_report) {
      ASSERT_NE(prepared->json_report->writer, nullptr);
      // The writer still knows the name its file had. Checking the prefix here shows that
      // count_spool_files looks for the right names, without which its zero would prove nothing.
      EXPECT_TRUE(prepared->json_report->writer->spool_name().starts_with(".tmp"));
    }
    release(*prepared);
  }
}

TEST_F(RunPrepareTest, RefusalsLeaveNoRoot) {
  const BackendFactory refused =
      [](bool allow) -> std::expected<std::shared_ptr<platform::RunJob>, platform::ResourceError> {
    // The flag the factory receives comes from allow_best_effort_memory in the configuration,
    // which this test sets to false.
    EXPECT_FALSE(allow);
    return std::unexpected(
        platform::ResourceError{.kind = platform::ResourceError::Kind::Unavailable, .detail = "no delegated cgroup"});
  };
  auto no_best_effort = config();
  no_best_effort.allow_best_effort_memory = false;
  auto refused_run = prepare_run(no_best_effort, options(refused));
  ASSERT_FALSE(refused_run.has_value());
  // Looks for the backend's detail anywhere in the message, so the text around it may change
  // freely.
  EXPECT_NE(refused_run.error().find("no delegated cgroup"), std::string::npos) << refused_run.error();
  EXPECT_TRUE(run_roots().empty());

  // The limit is widened to 64 bits before the addition: 4294967295 + 1 gives 4294967296, whereas
  // in 32 bits the sum would wrap to 0 and the test would ask for no jobs at all.
  const std::uint64_t above = std::uint64_t{std::numeric_limits<std::uint32_t>::max()} + 1;
  auto too_many = prepare_run(config(core::OutputFormat::json, above), options());
  ASSERT_FALSE(too_many.has_value());
  EXPECT_EQ(too_many.error(), "--jobs exceeds the supported worker count");
  EXPECT_TRUE(run_roots().empty());

  // The largest count passes the bound (its roots are then released).
  auto largest = prepare_run(config(core::OutputFormat::jsonl, above - 1), options());
  ASSERT_TRUE(largest.has_value()) << largest.error();
  EXPECT_EQ(largest->plan.worker_count, std::numeric_limits<std::uint32_t>::max());
  release(*largest);
}

// The names below a directory, links not followed.
std::vector<std::string> tree_of(const fs::path& root) {
  std::vector<std::string> names;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    names.push_back(fs::relative(entry.path(), root).string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// A workspace parent inside the project would put the managed root, its
// coordinator and every copy into the working tree: refused before anything
// is made, the per-user directory of an unset TMPDIR included.
TEST_F(RunPrepareTest, AWorkspaceParentInsideTheProjectIsRefusedBeforeAnythingIsMade) {
  fs::create_directory(project_ / "tmp");
  fs::create_directory_symlink(project_, tmp_ / "project-link");
  fs::create_directory(project_ / "shared");
  // Taken after the test's own folders are made, so that a later difference can only come from
  // prepare_run. The link lies beside the project and is not part of the listing.
  const auto before = tree_of(project_);
  // An absent tmpdir stands for an unset TMPDIR; in that case shared_tmp decides where the
  // per-user directory would go. The cases that give a tmpdir leave shared_tmp at a path outside
  // the project.
  struct Case {
    const char* label;
    std::optional<std::string> tmpdir;
    std::string shared_tmp;
  };
  const Case cases[] = {
      {"the project itself", project_.string(), "/tmp"},
      {"a folder of the project", (project_ / "tmp").string(), "/tmp"},
      {"a link to the project", (tmp_ / "project-link").string(), "/tmp"},
      {"a folder reached through a link", (tmp_ / "project-link" / "tmp").string(), "/tmp"},
      {"a relative spelling", (project_ / "tmp" / ".." / "tmp").string(), "/tmp"},
      {"the per-user folder of an unset TMPDIR", std::nullopt, (project_ / "shared").string()},
  };
  for (const Case& c : cases) {
    auto with = options();
    with.tmpdir = c.tmpdir;
    with.shared_tmp = c.shared_tmp;
    bool backend_made = false;
    // Records whether the factory ran at all, which shows that the location is checked before a
    // backend exists that would have to be ended.
    with.backend = [&](bool) -> std::expected<std::shared_ptr<platform::RunJob>, platform::ResourceError> {
      backend_made = true;
      return platform::create_portable_run_job();
    };
    auto refused = prepare_run(config(), with);
    ASSERT_FALSE(refused.has_value()) << c.label;
    // Only the ending is fixed; the text before it is printed on failure but not compared.
    EXPECT_TRUE(refused.error().ends_with(": snapshot directory resolves inside original workspace"))
        << c.label << ": " << refused.error();
    EXPECT_FALSE(backend_made) << c.label;
    EXPECT_EQ(tree_of(project_), before) << c.label;
  }

  // A sibling whose name starts like the project's is not inside it.
  fs::create_directory(tmp_ / "project-tmp");
  // The names "project" and "project-tmp" share a prefix, so a comparison of plain strings would
  // wrongly refuse this parent. The check has to respect whole path components.
  auto sibling = options();
  sibling.tmpdir = (tmp_ / "project-tmp").string();
  auto prepared = prepare_run(config(core::OutputFormat::jsonl), sibling);
  ASSERT_TRUE(prepared.has_value()) << prepared.error();
  // The managed root is looked up by hand because the fixture's managed_root() points below tmp_,
  // not below this sibling.
  EXPECT_TRUE(fs::exists(tmp_ / "project-tmp" / std::string(workspace::k_managed_root_name)));
  release(*prepared);
}

TEST_F(RunPrepareTest, AFailureAfterTheRootsRemovesThem) {
  std::string seen_child;
  auto failing = options();
  // The hook stands in for opening the report spool. It runs when both roots and the report child
  // exist, which makes it the place to inject a late failure.
  failing.report_spool = [&](const workspace::ManagedChild& child) -> std::expected<report::JsonFormat, std::string> {
    seen_child = child.path();
    EXPECT_EQ(run_roots().size(), 2U);
    return std::unexpected(std::string("cannot create report spool file: disk full"));
  };
  auto failed = prepare_run(config(core::OutputFormat::json), failing);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "cannot create report spool file: disk full");
  // Proves the hook ran: an empty path does not exist either, so the next check alone would pass
  // without it.
  EXPECT_FALSE(seen_child.empty());
  EXPECT_FALSE(fs::exists(seen_child));
  EXPECT_TRUE(run_roots().empty());

  // The managed root stays usable for the next run.
  auto next = prepare_run(config(core::OutputFormat::jsonl), options());
  ASSERT_TRUE(next.has_value()) << next.error();
  release(*next);
}

// Ctrl+C before the roots: the run ends without creating any.
TEST_F(RunPrepareTest, AnInterruptedCommandCreatesNoRoot) {
  auto interrupted = options();
  // Cancelled before the call, so prepare_run meets the signal at its first look at it.
  interrupted.interrupt.cancel();
  auto refused = prepare_run(config(), interrupted);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), k_interrupted_before_start);
  EXPECT_TRUE(run_roots().empty());
}

// A run-wide group that only counts its ends.
class CountingRunJob final : public platform::RunJob {
 public:
  std::atomic<int> terminated{0};
  [[nodiscard]] platform::JobMechanism mechanism() const override { return inner_->mechanism(); }
  [[nodiscard]] std::expected<std::unique_ptr<platform::ProcessJob>, platform::ResourceError> create_process_job(
      const platform::JobLimits& limits) override {
    return inner_->create_process_job(limits);
  }
  [[nodiscard]] std::expected<void, platform::ResourceError> terminate() override {
    // Counted before the inner call, so an attempt that fails still counts.
    ++terminated;
    return inner_->terminate();
  }
  [[nodiscard]] std::vector<std::string> group_directories() const override { return inner_->group_directories(); }

 private:
  std::shared_ptr<platform::RunJob> inner_ = platform::create_portable_run_job();
};

// A preparation that ends early (a press once the backend is made, or a
// failure after the roots) ends the backend it made: its groups do not wait
// for the next run; a prepared run keeps its backend.
TEST_F(RunPrepareTest, APreparationThatEndsEarlyEndsItsBackend) {
  enum class End { Interrupted, FailedAfterTheRoots, Prepared };
  for (const End end : {End::Interrupted, End::FailedAfterTheRoots, End::Prepared}) {
    SCOPED_TRACE(static_cast<int>(end));
    // The test keeps its own reference, so the counter can still be read after a failed
    // preparation has dropped the backend.
    auto job = std::make_shared<CountingRunJob>();
    auto with = options(
        [job](bool) -> std::expected<std::shared_ptr<platform::RunJob>, platform::ResourceError> { return job; });
    if (end == End::Interrupted) {
      // The signal is set before prepare_run starts, yet one termination is expected below: the
      // factory is still called, and the interrupt is acted on after it.
      with.interrupt.cancel();
    } else if (end == End::FailedAfterTheRoots) {
      // Reached because config() asks for JSON, the format that gets a spool.
      with.report_spool = [](const workspace::ManagedChild&) -> std::expected<report::JsonFormat, std::string> {
        return std::unexpected(std::string("cannot create report spool file: disk full"));
      };
    }
    auto prepared = prepare_run(config(), with);
    EXPECT_EQ(prepared.has_value(), end == End::Prepared);
    // Exactly one termination for an early end, so ending the backend twice would fail as well;
    // none for a prepared run, whose backend is still in use.
    EXPECT_EQ(job->terminated.load(), end == End::Prepared ? 0 : 1);
    if (prepared) {
      release(*prepared);
    }
    EXPECT_TRUE(run_roots().empty());
  }
}

// A second Ctrl+C while the roots are being made ends the process only once
// nothing it leaves is unmarked: after the preparation, with both roots
// marked for the next run's janitor, or after a failed preparation removed
// them. The presses come in the last seam of the preparation; what the
// process leaves is listed by a teardown that runs after the run's own.
TEST_F(RunPrepareTest, ASecondPressWhileTheRootsAreMadeEndsTheProcessOnceNothingIsLeftUnmarked) {
  // This style starts the test binary afresh for the child process instead of continuing from a
  // fork. The child therefore runs SetUp again and has a temporary directory of its own.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (bool fails : {false, true}) {
    SCOPED_TRACE(fails ? "the preparation fails" : "the preparation completes");
    auto pressed_twice = [&] {
      (void)entry::process_interrupts().watch();
      auto pressing = options();
      pressing.report_spool =
          [&](const workspace::ManagedChild& child) -> std::expected<report::JsonFormat, std::string> {
        // Static, so the registration outlives the hook: the teardown has to run when the process
        // ends, long after this call has returned.
        static entry::TeardownRegistration listing = entry::register_teardown([this] {
          std::size_t roots = 0;
          std::size_t marked = 0;
          for (const std::string& name : run_roots()) {
            ++roots;
            // exists() adds 1 or 0, so equal totals mean that each root found carries its marker.
            marked += fs::exists(managed_root() / name / std::string(workspace::k_cleanup_ready_name));
          }
          const std::string line = std::to_string(roots) + " roots, " + std::to_string(marked) + " marked\n";
          // Written straight to the descriptor, so no buffered text can be lost when the process
          // ends; the death test matches this line on standard error.
          std::ignore = ::write(STDERR_FILENO, line.data(), line.size());
          // This process ends here, so the fixture's TearDown never runs for the folder its SetUp made.
          std::error_code ignored;
          fs::remove_all(tmp_, ignored);
        });
        // Both presses happen inside the hook, and the hook then returns normally. The process
        // must survive until the preparation has finished or cleaned up, or the listing would show
        // other numbers.
        entry::process_interrupts().press(SIGINT);
        entry::process_interrupts().press(SIGINT);
        if (fails) {
          return std::unexpected(std::string("cannot create report spool file: disk full"));
        }
        return open_json_report(child);
      };
      auto prepared = prepare_run(config(), pressing);
      std::_Exit(prepared.has_value() ? 1 : 2);  // not reached: the second press ends the process
    };
    EXPECT_EXIT(pressed_twice(), ::testing::ExitedWithCode(entry::k_interrupted_exit_code),
                fails ? "0 roots, 0 marked" : "2 roots, 2 marked");
  }
}

TEST_F(RunPrepareTest, TheBlockingPoolRunsThePreparationAndReportsItsAbnormalEnd) {
  auto runtime = entry::Runtime::create(entry::RuntimeOptions{.worker_threads = 2, .blocking_threads = 2});
  ASSERT_TRUE(runtime.has_value());
  // A factory that throws instead of returning an error, to see that an exception on a pool thread
  // reaches the awaiting caller as error text.
  auto throwing = options([](bool) -> std::expected<std::shared_ptr<platform::RunJob>, platform::ResourceError> {
    throw std::runtime_error("backend probe crashed");
  });
  // The outer optional tells a coroutine that never stored a result from one that stored a
  // failure.
  std::optional<std::expected<PreparedRun, std::string>> crashed;
  std::optional<std::expected<PreparedRun, std::string>> prepared;
  const auto handle = (*runtime)->handle();
  // Everything is passed as parameters, which are kept in the coroutine frame across suspensions;
  // captures would live in the closure object instead. The two result pointers refer to locals
  // that outlast block_on.
  const int code = (*runtime)->block_on(
      [](entry::RuntimeHandle h, core::RunConfig good, PrepareOptions good_options, PrepareOptions bad_options,
         std::optional<std::expected<PreparedRun, std::string>>* crashed_out,
         std::optional<std::expected<PreparedRun, std::string>>* prepared_out) -> boost::asio::awaitable<int> {
        // The configuration is copied here because the second preparation still needs it and moves
        // it.
        auto bad = await_run_preparation(h, good, std::move(bad_options));
        crashed_out->emplace(co_await std::move(bad));
        // Runs on the same runtime after the crash, which shows that the pool still accepts work.
        auto fine = await_run_preparation(h, std::move(good), std::move(good_options));
        prepared_out->emplace(co_await std::move(fine));
        co_return 0;
      }(handle, config(core::OutputFormat::jsonl), options(), throwing, &crashed, &prepared));
  EXPECT_EQ(code, 0);
  ASSERT_TRUE(crashed.has_value());
  ASSERT_FALSE(crashed->has_value());
  EXPECT_EQ(crashed->error(), "shell setup task failed: backend probe crashed");
  ASSERT_TRUE(prepared.has_value());
  ASSERT_TRUE(prepared->has_value()) << prepared->error();
  // Two roots are those of the second preparation alone, so the crashed one left nothing behind.
  EXPECT_EQ(run_roots().size(), 2U);
  release(**prepared);
}

}  // namespace
}  // namespace zorbek::cli::run
