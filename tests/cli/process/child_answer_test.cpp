// Test processes whose child does not answer: an init or held child frozen
// in its group before its word that it runs there, an exec the kernel holds
// (a write lease on the program). The test's deadline and its stops hold
// over both on a runtime whose every thread would otherwise wait for them,
// and nothing they started outlives them.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "cli/entry/runtime.hpp"
#include "cli/process/process_lifecycle.hpp"
#include "platform/job/job.hpp"
#include "support/temp_dir.hpp"

// Named for this file: a unity build puts it beside the other suites.
namespace zorbek::cli::process::child_answers {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Kind = core::ProcessTermination::Kind;
using Outcome = std::expected<core::ProcessOutcome, core::EffectFailed>;

// As many test processes as the runtime has threads: a wait on any of
// their children that held a thread would hold them all.
constexpr int k_runtime_threads = 2;
// Far longer than any of these tests takes with its bounds holding, and
// shorter than the kernel's own hold on an exec (45 s by default).
constexpr auto k_answer_bound = 30s;

entry::Runtime& shared_runtime() {
  static entry::Runtime* runtime =
      entry::Runtime::create(entry::RuntimeOptions{.worker_threads = k_runtime_threads, .blocking_threads = 4})
          ->release();
  return *runtime;
}

std::string isolation_name(const ::testing::TestParamInfo<bool>& info) { return info.param ? "isolated" : "plain"; }

std::string failure_text(const Outcome& outcome) {
  if (outcome) {
    return "succeeded";
  }
  return core::run_error_message(outcome.error().failure);
}

// Our children still alive (zombies not counted), from every thread's list.
std::vector<pid_t> live_children() {
  std::vector<pid_t> children;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream list(task.path() / "children");
    for (pid_t pid = 0; list >> pid;) {
      std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
      std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
      const auto close = text.rfind(')');
      if (close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z') {
        children.push_back(pid);
      }
    }
  }
  return children;
}

bool no_children_within(std::chrono::seconds bound) {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (!live_children().empty()) {
    if (std::chrono::steady_clock::now() >= until) {
      return false;
    }
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// How a case stops its processes: by their deadline, or by the run's stop
// once their children are where they do not answer.
enum class Stop { deadline, cancel };

struct Case {
  const char* name;
  Stop stop;
  core::ProcessTermination termination;
};

const std::vector<Case>& cases() {
  static const std::vector<Case> all = {
      {"the deadline", Stop::deadline, core::ProcessTermination::of(Kind::Timeout)},
      {"a stop", Stop::cancel, core::ProcessTermination::of(Kind::Cancelled)},
  };
  return all;
}

class Lifecycles {
 public:
  Lifecycles(std::shared_ptr<platform::RunJob> job, const fs::path& output) {
    process = process_runtime_new(std::move(job), output.string());
    process.blocking = shared_runtime().handle().blocking_executor();
    process.timings = ProcessTimings{60s, 60s, 60s};
  }

  // `k_runtime_threads` processes of `program` sharing one stop, as a run's do.
  void start(const std::string& program, const fs::path& root, Stop stop) {
    for (int i = 0; i < k_runtime_threads; ++i) {
      TestProcessRequest request{
          core::EffectId{static_cast<std::uint64_t>(10 + i)}, {}, std::nullopt, cancel, std::nullopt};
      request.request.argv = {core::CommandArg{core::CommandArg::Kind::Unix, program, {}}};
      request.request.root = root.string();
      request.request.timeout = core::Duration::seconds(stop == Stop::deadline ? 1 : 300);
      request.request.max_output = 1 << 20;
      request.request.max_memory = 512ull << 20;
      request.request.max_processes = 64;
      request.request.mutant = "m1_mutant";
      request.request.worker = static_cast<std::uint32_t>(i);
      auto promise = std::make_shared<std::promise<Outcome>>();
      outcomes.push_back(promise->get_future());
      asio::co_spawn(
          shared_runtime().handle().executor(),
          [](ProcessRuntime rt, TestProcessRequest r,
             std::shared_ptr<std::promise<Outcome>> p) -> asio::awaitable<void> {
            auto op = run_test_process(std::move(rt), std::move(r));
            p->set_value(co_await std::move(op));
          }(process, std::move(request), promise),
          asio::detached);
    }
  }

  // Whether every process came back within the bound, the stop (when the
  // case asks for one) returning within it too.
  bool ended_within_bound(Stop stop) {
    const auto until = std::chrono::steady_clock::now() + k_answer_bound;
    if (stop == Stop::cancel) {
      auto stopped = std::async(std::launch::async, [signal = cancel] { signal.cancel(); });
      if (stopped.wait_until(until) != std::future_status::ready) {
        stopping = std::move(stopped);
        return false;
      }
    }
    for (auto& outcome : outcomes) {
      if (outcome.wait_until(until) != std::future_status::ready) {
        return false;
      }
    }
    return true;
  }

  void expect_ended_as(const core::ProcessTermination& termination) {
    for (auto& outcome : outcomes) {
      auto ended = outcome.get();
      ASSERT_TRUE(ended) << failure_text(ended);
      EXPECT_EQ(ended->termination, termination);
    }
    EXPECT_EQ(process.live_supervised_trees->load(), 0u);
    EXPECT_FALSE(process.unproven_tree->load());
  }

  ProcessRuntime process;
  wait::CancelSignal cancel;
  std::vector<std::future<Outcome>> outcomes;
  std::future<void> stopping;
};

// Each case with the child in namespaces of its own (its init does the
// waiting) and without.
class ChildAnswers : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (GetParam() && platform::probe_child_isolation() == platform::ChildIsolation::none) {
      GTEST_SKIP() << "namespaces cannot be made here";
    }
  }
  static platform::ChildIsolation isolation() {
    return GetParam() ? platform::probe_child_isolation() : platform::ChildIsolation::none;
  }
};

INSTANTIATE_TEST_SUITE_P(Isolations, ChildAnswers, ::testing::Bool(), isolation_name);

// The freezer file of the run's group in the hierarchy that has one.
std::optional<fs::path> freeze_file_of(const platform::RunJob& run) {
  for (const std::string& dir : run.group_directories()) {
    for (const char* name : {"cgroup.freeze", "freezer.state"}) {
      if (fs::exists(fs::path(dir) / name)) {
        return fs::path(dir) / name;
      }
    }
  }
  return std::nullopt;
}

void set_frozen(const fs::path& file, bool frozen) {
  const bool v1 = file.filename() == "freezer.state";
  std::ofstream(file) << (frozen ? (v1 ? "FROZEN" : "1") : (v1 ? "THAWED" : "0"));
}

// The processes in the groups below `dir` (the run's test groups).
std::size_t members_below(const fs::path& dir) {
  std::size_t members = 0;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (entry.path().filename() == "cgroup.procs" && entry.path().parent_path() != dir) {
      std::ifstream procs(entry.path());
      for (pid_t pid = 0; procs >> pid;) {
        ++members;
      }
    }
  }
  return members;
}

// A child that enters its test's group enters it frozen (as root can freeze
// a group from outside): it never says that it runs there. Waited for on a
// runtime thread, that word kept the run's gates and every thread, so that
// neither the deadline nor a stop was seen.
TEST_P(ChildAnswers, AChildFrozenInItsGroupYieldsToTheDeadlineAndToAStop) {
  const auto& placement = platform::probe_cgroup_placement();
  if (!placement) {
    GTEST_SKIP() << "no cgroup with memory and pids limits can be created here";
  }
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    zorbek::testing::TempDir dir;
    auto run = platform::create_cgroup_run_job(*placement, isolation());
    ASSERT_TRUE(run) << platform::resource_error_text(run.error());
    const auto freeze = freeze_file_of(**run);
    if (!freeze) {
      GTEST_SKIP() << "no freezer for the run's group";
    }
    set_frozen(*freeze, true);
    {
      Lifecycles lifecycles(*run, dir.path() / "process");
      lifecycles.start("/bin/true", dir.path(), c.stop);
      if (c.stop == Stop::cancel) {
        const auto until = std::chrono::steady_clock::now() + k_answer_bound;
        while (members_below(freeze->parent_path()) < k_runtime_threads && std::chrono::steady_clock::now() < until) {
          std::this_thread::sleep_for(5ms);
        }
      }
      const bool ended = lifecycles.ended_within_bound(c.stop);
      set_frozen(*freeze, false);
      ASSERT_TRUE(ended) << "a child that did not answer held the run";
      lifecycles.expect_ended_as(c.termination);
    }
    EXPECT_TRUE(no_children_within(20s));
    EXPECT_TRUE((*run)->terminate());
  }
}

// A write lease on the program holds every exec of it until the lease is
// let go or the kernel's lease-break time is out, as a file system that
// does not answer would. Waited for on a runtime thread, that exec kept the
// thread, and with every thread so held neither the deadline nor a stop was
// seen until the kernel let go.
TEST_P(ChildAnswers, AnExecTheKernelHoldsYieldsToTheDeadlineAndToAStop) {
  // The lease's break is told to its holder by SIGIO, which would end us.
  ::signal(SIGIO, SIG_IGN);
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    zorbek::testing::TempDir dir;
    const fs::path program = dir.path() / "program";
    const fs::path ran = dir.path() / "ran";
    std::ofstream(program) << "#!/bin/sh\necho ran >> '" << ran.string() << "'\n";
    fs::permissions(program, fs::perms::owner_all);
    platform::UniqueFd leased(::open(program.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(leased.valid());
    if (::fcntl(leased.get(), F_SETLEASE, F_WRLCK) != 0) {
      GTEST_SKIP() << "no lease can be taken here";
    }
    {
      Lifecycles lifecycles(platform::create_portable_run_job(isolation()), dir.path() / "process");
      lifecycles.start(program.string(), dir.path(), c.stop);
      if (c.stop == Stop::cancel) {
        // Once an exec waits for the lease, the lease says it is being broken.
        const auto until = std::chrono::steady_clock::now() + k_answer_bound;
        while (::fcntl(leased.get(), F_GETLEASE) == F_WRLCK && std::chrono::steady_clock::now() < until) {
          std::this_thread::sleep_for(5ms);
        }
      }
      const bool ended = lifecycles.ended_within_bound(c.stop);
      ::fcntl(leased.get(), F_SETLEASE, F_UNLCK);
      ASSERT_TRUE(ended) << "an exec the kernel held held the run";
      lifecycles.expect_ended_as(c.termination);
    }
    EXPECT_TRUE(no_children_within(20s));
    EXPECT_FALSE(fs::exists(ran)) << "the program ran after its process had ended";
  }
}

}  // namespace
}  // namespace zorbek::cli::process::child_answers
