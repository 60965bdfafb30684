// Closing the backend on a clock that only moves when told.

#include "cli/process/backend_close.hpp"
#include "support/virtual_clock.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "cli/entry/runtime.hpp"

namespace zorbek::cli::process {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

enum class Close { succeeds, fails, throws, gated };

class FakeRunJob final : public platform::RunJob {
 public:
  explicit FakeRunJob(Close behaviour) : behaviour_(behaviour) {}
  platform::JobMechanism mechanism() const override { return platform::JobMechanism::cgroup_v2; }
  std::expected<std::unique_ptr<platform::ProcessJob>, platform::ResourceError> create_process_job(
      const platform::JobLimits&) override {
    return std::unexpected(platform::resource_own_error("create", "not here"));
  }
  std::expected<void, platform::ResourceError> terminate() override {
    terminations.fetch_add(1);
    switch (behaviour_) {
      case Close::succeeds: return {};
      case Close::fails: return std::unexpected(platform::resource_own_error("terminate run-wide group", "refused"));
      case Close::throws: throw std::runtime_error("boom");
      case Close::gated:
        entered.set_value();
        released.get_future().wait();
        return {};
    }
    return {};
  }
  std::vector<std::string> group_directories() const override { return {}; }

  std::atomic<int> terminations{0};
  std::promise<void> entered;
  std::promise<void> released;

 private:
  Close behaviour_;
};

struct World {
  explicit World(Close behaviour) : backend(std::make_shared<FakeRunJob>(behaviour)) {
    runtime = std::move(*entry::Runtime::create(entry::RuntimeOptions{.worker_threads = 2, .blocking_threads = 2}));
    process = process_runtime_new(backend, "unused");
    process.clock = clock;
    process.blocking = runtime->handle().blocking_executor();
  }
  std::future<BackendCloseOutcome> close(wait::Duration budget) {
    auto promise = std::make_shared<std::promise<BackendCloseOutcome>>();
    auto future = promise->get_future();
    asio::co_spawn(
        runtime->handle().executor(),
        [](ProcessRuntime rt, wait::Duration b,
           std::shared_ptr<std::promise<BackendCloseOutcome>> p) -> asio::awaitable<void> {
          auto op = close_resource_backend(std::move(rt), b);
          p->set_value(co_await std::move(op));
        }(process, budget, promise),
        asio::detached);
    return future;
  }

  std::shared_ptr<FakeRunJob> backend;
  std::shared_ptr<zorbek::testing::VirtualClock> clock = std::make_shared<zorbek::testing::VirtualClock>();
  std::unique_ptr<entry::Runtime> runtime;
  ProcessRuntime process;
};

TEST(BackendCloseTest, ALiveTreeOrCaptureAtTheDeadlineClosesAndProvesNothing) {
  for (bool tree : {true, false}) {
    World world(Close::succeeds);
    (tree ? world.process.live_supervised_trees : world.process.live_output_captures)->store(1);
    EXPECT_EQ(world.close(0ns).get(), BackendCloseOutcome{});
    EXPECT_EQ(world.backend->terminations.load(), 0);
  }
}

TEST(BackendCloseTest, TheCloseReportsItsFailureBesideTheProofsAsRead) {
  struct Case {
    Close behaviour;
    bool unproven_tree;
    bool unproven_output;
    core::RunFailures messages;
  };
  constexpr auto failed = core::RunFailureKind::Failed;
  const std::vector<Case> cases = {
      {Close::succeeds, false, false, {}},
      {Close::succeeds, true, false, {}},
      {Close::succeeds, false, true, {}},
      {Close::fails, false, false, {{"process.resource.close", "terminate run-wide group failed: refused", failed}}},
      {Close::throws, false, false, {{"process.resource.close", "process resource close task failed: boom", failed}}},
  };
  for (const auto& c : cases) {
    World world(c.behaviour);
    world.process.unproven_tree->store(c.unproven_tree);
    world.process.unproven_output->store(c.unproven_output);
    auto outcome = world.close(1h).get();
    EXPECT_EQ(outcome, (BackendCloseOutcome{c.messages, !c.unproven_tree, !c.unproven_output}));
    EXPECT_EQ(world.backend->terminations.load(), 1);
  }
}

TEST(BackendCloseTest, ACloseThatOutlastsTheBudgetIsReportedAndLeftToFinish) {
  World world(Close::gated);
  auto closing = world.close(1s);
  world.backend->entered.get_future().wait();
  world.clock->advance(2s);
  auto outcome = closing.get();
  world.backend->released.set_value();
  // Deferred: the teardown at exit takes what the close left.
  EXPECT_EQ(outcome, (BackendCloseOutcome{{{"process.resource.close", "process resource close exceeded shutdown budget",
                                            core::RunFailureKind::Deferred}},
                                          true,
                                          true}));
}

// The mount point of the cgroup v1 hierarchy that counts tasks, or empty.
std::string task_counting_hierarchy() {
  std::ifstream mounts("/proc/self/mounts");
  std::string device, point, type, options, rest;
  while (mounts >> device >> point >> type >> options && std::getline(mounts, rest)) {
    if (type == "cgroup" && ("," + options + ",").find(",pids,") != std::string::npos) {
      return point;
    }
  }
  return {};
}

// A process at its task limit has no thread to spare for the pool that runs
// process work: a close asked for there still ends what is left, on the
// thread that asked, and answers as a close that ran on the pool. (It once
// threw, which ended a finished run as an internal error without its
// cleanup.) The close runs in a process of its own, started afresh, whose
// pool has never been made.
TEST(BackendCloseTest, WithNoThreadToSpareTheCloseRunsWhereItWasAskedFor) {
  const std::string hierarchy = task_counting_hierarchy();
  // The group is named after this test's process; the close runs in its child.
  const auto group_of = [&hierarchy](pid_t test) {
    return hierarchy + "/zorbek-backend-close-" + std::to_string(test);
  };
  // Whether a group can be made here at all. (The child runs this too, with
  // its own name, before it comes to the close.)
  std::error_code made;
  if (hierarchy.empty() || ::geteuid() != 0 || !std::filesystem::create_directory(group_of(::getpid()), made)) {
    GTEST_SKIP() << "needs root and a cgroup v1 hierarchy that counts tasks";
  }
  std::filesystem::remove(group_of(::getpid()), made);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const std::string group = group_of(::getppid());
        std::filesystem::create_directory(group);
        std::ofstream(group + "/cgroup.procs") << ::getpid() << std::flush;
        std::string tasks;
        std::ifstream(group + "/pids.current") >> tasks;
        std::ofstream(group + "/pids.max") << tasks << std::flush;
        auto backend = std::make_shared<FakeRunJob>(Close::succeeds);
        ProcessRuntime process = process_runtime_new(backend, "unused");
        asio::io_context io;
        auto closed = asio::co_spawn(io, close_resource_backend(process, 10s), asio::use_future);
        io.run();
        const BackendCloseOutcome outcome = closed.get();
        std::_Exit(outcome == BackendCloseOutcome{{}, true, true} && backend->terminations.load() == 1 ? 0 : 3);
      },
      ::testing::ExitedWithCode(0), "");
  std::error_code removed;
  std::filesystem::remove(group_of(::getpid()), removed);
}

}  // namespace
}  // namespace zorbek::cli::process
