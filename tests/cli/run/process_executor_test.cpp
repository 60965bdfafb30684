#include "cli/run/process_executor.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "cli/entry/runtime.hpp"
#include "cli/run/workspace_executor.hpp"
#include "run_context_fixture.hpp"

namespace zorbek::cli::run {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using testing::k_preflight;
using testing::k_reservation;
using testing::ProjectFixture;

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

core::CommandArg arg(std::string text) { return core::CommandArg{core::CommandArg::Kind::Unix, std::move(text), {}}; }

// The program never tears its runtime down, and a process lifecycle may still
// be waking its last waiter when a test already has its outcome: the tests
// share one runtime that lives as long as the test binary.
entry::Runtime& shared_runtime() {
  static entry::Runtime* runtime =
      entry::Runtime::create(entry::RuntimeOptions{.worker_threads = 2, .blocking_threads = 2})->release();
  return *runtime;
}

// A project with one worker copy made through the run's workspace effects,
// and the process executor of that run on the portable backend.
struct Harness {
  ProjectFixture fixture;
  std::shared_ptr<RunContext> context = fixture.context(1);
  zorbek::testing::TempDir spool;
  entry::Runtime* runtime = &shared_runtime();
  std::shared_ptr<RunProcessExecutor> executor;

  Harness() {
    RunWorkspaceExecutor workspaces(context);
    core::RunEvent preflight = workspaces.run(core::Preflight{k_preflight}, true);
    const auto* completed = std::get_if<core::PreflightCompleted>(&preflight);
    EXPECT_NE(completed, nullptr) << core::run_event_debug(preflight);
    core::RunEvent created = workspaces.run(
        core::CreateWorker{
            core::EffectId{2}, {k_preflight, k_reservation}, completed ? completed->total_allowance : 0, 0},
        true);
    EXPECT_TRUE(std::holds_alternative<core::WorkerCreated>(created)) << core::run_event_debug(created);
    process::ProcessRuntime processes =
        process::process_runtime_new(platform::create_portable_run_job(), (spool.path() / "process").string());
    processes.blocking = runtime->handle().blocking_executor();
    // A loaded machine may need far longer than the real bounds to end and
    // drain a process.
    processes.timings =
        process::ProcessTimings{std::chrono::seconds(60), std::chrono::seconds(60), std::chrono::seconds(60)};
    executor = std::make_shared<RunProcessExecutor>(context, std::move(processes));
  }

  core::ProcessRequest request(std::string script, std::uint32_t worker, std::optional<std::string> mutant) const {
    core::ProcessRequest made;
    made.argv = {arg("/bin/sh"), arg("-c"), arg(std::move(script))};
    made.root = fixture.project.path().string();
    made.run_id = "run-1";
    made.mutant = std::move(mutant);
    made.worker = worker;
    made.timeout = core::Duration::seconds(300);
    made.max_output = 1 << 16;
    made.max_memory = 512ull << 20;
    made.max_processes = 64;
    return made;
  }

  core::RunEvent run(core::RunEffect effect) {
    std::promise<core::RunEvent> promise;
    auto future = promise.get_future();
    asio::co_spawn(
        runtime->handle().executor(),
        [](std::shared_ptr<RunProcessExecutor> e, core::RunEffect given,
           std::promise<core::RunEvent>& p) -> asio::awaitable<void> {
          auto op = e->run(std::move(given), wait::CancelSignal(), wait::CancelSignal());
          core::RunEvent event = co_await std::move(op);
          p.set_value(std::move(event));
        }(executor, std::move(effect), promise),
        asio::detached);
    return future.get();
  }
};

// Exit 3 only where the worker copy is the working directory, is named by
// ZORBEK_WORKER_ROOT and leads the import path: then the tests import the
// copy, never the user's tree.
constexpr const char* k_in_worker_copy =
    "test \"$PWD\" = \"$ZORBEK_WORKER_ROOT\" && test -f src/pkg/mod.py && "
    "case \"$PYTHONPATH\" in \"$ZORBEK_WORKER_ROOT\":*) exit 3;; esac; exit 9";

TEST(ProcessExecutor, BaselineAndMutantRunInTheirWorkerCopy) {
  Harness h;
  core::RunEvent baseline = h.run(core::RunBaseline{core::EffectId{5}, h.request(k_in_worker_copy, 0, std::nullopt)});
  const auto* finished = std::get_if<core::BaselineFinished>(&baseline);
  ASSERT_NE(finished, nullptr) << core::run_event_debug(baseline);
  EXPECT_EQ(finished->outcome.termination, core::ProcessTermination::exit(3));
  EXPECT_EQ(finished->outcome.id, core::EffectId{5});

  core::RunEvent mutant =
      h.run(core::RunMutant{core::EffectId{6}, h.request(k_in_worker_copy + std::string(" # m"), 0, "m1_x")});
  const auto* mutant_finished = std::get_if<core::MutantFinished>(&mutant);
  ASSERT_NE(mutant_finished, nullptr) << core::run_event_debug(mutant);
  EXPECT_EQ(mutant_finished->outcome.termination, core::ProcessTermination::exit(3));
}

// Nothing reads a mutant's output back: its spool goes with its worker's
// reset, so the run's last walks of the execution root meet the copies only.
// The baseline's stays, for the report of a failed baseline.
TEST(ProcessExecutor, AMutantsSpoolGoesWithItsWorkersResetAndTheBaselinesStays) {
  Harness h;
  RunWorkspaceExecutor workspaces(h.context);
  const fs::path spools = h.spool.path() / "process";
  const auto spool_of = [&spools](const core::RunEvent& event) -> fs::path {
    const core::ProcessOutcome* outcome = nullptr;
    if (const auto* baseline = std::get_if<core::BaselineFinished>(&event)) {
      outcome = &baseline->outcome;
    } else if (const auto* mutant = std::get_if<core::MutantFinished>(&event)) {
      outcome = &mutant->outcome;
    }
    EXPECT_TRUE(outcome != nullptr && outcome->output) << core::run_event_debug(event);
    return outcome != nullptr && outcome->output ? spools / (outcome->output->token + ".bin") : fs::path();
  };

  const fs::path baseline =
      spool_of(h.run(core::RunBaseline{core::EffectId{5}, h.request("echo baseline; exit 0", 0, std::nullopt)}));
  EXPECT_EQ(workspaces.run(core::ResetWorker{core::EffectId{6}, 0}, true),
            core::RunEvent(core::WorkerReset{core::EffectId{6}, 0}));
  EXPECT_TRUE(fs::exists(baseline));

  const fs::path first =
      spool_of(h.run(core::RunMutant{core::EffectId{7}, h.request("echo first; exit 1", 0, "m1_a")}));
  EXPECT_EQ(read_text(first), "first\n");  // whole until the reset
  EXPECT_EQ(workspaces.run(core::ResetWorker{core::EffectId{8}, 0}, true),
            core::RunEvent(core::WorkerReset{core::EffectId{8}, 0}));
  EXPECT_FALSE(fs::exists(first));

  const fs::path second =
      spool_of(h.run(core::RunMutant{core::EffectId{9}, h.request("echo second; exit 0", 0, "m1_b")}));
  EXPECT_TRUE(fs::exists(second));
  EXPECT_EQ(workspaces.run(core::ResetWorker{core::EffectId{10}, 0}, true),
            core::RunEvent(core::WorkerReset{core::EffectId{10}, 0}));
  EXPECT_FALSE(fs::exists(second));
  EXPECT_TRUE(fs::exists(baseline));
  // A reset with no finished test before it removes nothing.
  EXPECT_EQ(workspaces.run(core::ResetWorker{core::EffectId{11}, 0}, true),
            core::RunEvent(core::WorkerReset{core::EffectId{11}, 0}));
  EXPECT_TRUE(fs::exists(baseline));
}

TEST(ProcessExecutor, AWorkerThatIsNotActiveFailsTheEffectWithoutAProcess) {
  Harness h;
  core::RunEvent event = h.run(core::RunMutant{core::EffectId{6}, h.request("exit 0", 4, "m1_x")});
  const auto* failed = std::get_if<core::EffectFailed>(&event);
  ASSERT_NE(failed, nullptr) << core::run_event_debug(event);
  EXPECT_EQ(core::run_error_code(failed->failure), "shell.worker.environment");
  EXPECT_EQ(failed->id, core::EffectId{6});
}

}  // namespace
}  // namespace zorbek::cli::run
