// Test processes on real processes, under the portable backend always and
// under a cgroup backend where one can be made here.

#include "cli/process/process_lifecycle.hpp"
#include "support/virtual_clock.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "cli/entry/runtime.hpp"
#include "cli/process/output_spool.hpp"
#include "cli/wait/clock.hpp"
#include "platform/fd/unique_fd.hpp"
#include "platform/job/job.hpp"
#include "support/processes.hpp"
#include "support/temp_dir.hpp"

namespace zorbek::cli::process {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using Kind = core::ProcessTermination::Kind;
using Outcome = std::expected<core::ProcessOutcome, core::EffectFailed>;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool k_sanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool k_sanitized = true;
#else
constexpr bool k_sanitized = false;
#endif
#else
constexpr bool k_sanitized = false;
#endif

enum class Backend { portable, hard };

std::string backend_name(const ::testing::TestParamInfo<Backend>& info) {
  return info.param == Backend::portable ? "portable" : "hard";
}

std::string failure_code(const core::EffectFailed& failed) {
  if (const auto* io = std::get_if<core::RunError::Io>(&failed.failure.value)) {
    return io->code;
  }
  if (const auto* other = std::get_if<core::RunError::Other>(&failed.failure.value)) {
    return other->code;
  }
  return "?";
}

std::string failure_text(const Outcome& outcome) {
  return outcome ? std::string("succeeded")
                 : failure_code(outcome.error()) + ": " + core::run_error_message(outcome.error().failure);
}

// The program never tears its runtime down, and a lifecycle may still be
// waking its last waiter when a test already has its outcome: every test
// shares one runtime that lives as long as the test binary.
entry::Runtime& shared_runtime() {
  static entry::Runtime* runtime =
      entry::Runtime::create(entry::RuntimeOptions{.worker_threads = 2, .blocking_threads = 4})->release();
  return *runtime;
}

class Harness {
 public:
  explicit Harness(Backend backend, platform::ChildIsolation isolation = platform::ChildIsolation::none) {
    std::shared_ptr<platform::RunJob> job;
    if (backend == Backend::hard) {
      auto run = platform::create_cgroup_run_job(*platform::probe_cgroup_placement(), isolation);
      EXPECT_TRUE(run) << (run ? "" : platform::resource_error_text(run.error()));
      if (run) {
        job = *run;
      }
    } else {
      job = platform::create_portable_run_job();
    }
    process = process_runtime_new(job, (dir.path() / "process").string());
    process.blocking = runtime_->handle().blocking_executor();
    // A loaded machine may need far longer than the real bounds to end and
    // drain a process; the one test of the bounds themselves sets them back.
    process.timings = ProcessTimings{std::chrono::seconds(60), std::chrono::seconds(60), std::chrono::seconds(60)};
  }
  ~Harness() {
    if (process.backend) {
      std::ignore = process.backend->terminate();
    }
  }

  TestProcessRequest request(std::string script, std::chrono::seconds timeout = std::chrono::seconds(300)) {
    TestProcessRequest made{core::EffectId{7}, {}, std::nullopt, wait::CancelSignal(), std::nullopt};
    made.request.argv = {arg("/bin/sh"), arg("-c"), arg(std::move(script))};
    made.request.root = dir.path().string();
    made.request.timeout = core::Duration::seconds(static_cast<std::uint64_t>(timeout.count()));
    made.request.max_output = 1 << 20;
    made.request.max_memory = 512ull << 20;
    made.request.max_processes = 64;
    made.request.mutant = "m1_mutant";
    made.request.worker = 2;
    return made;
  }

  Outcome run(TestProcessRequest request) {
    std::promise<Outcome> promise;
    auto future = promise.get_future();
    asio::co_spawn(
        runtime_->handle().executor(),
        [](ProcessRuntime rt, TestProcessRequest r, std::promise<Outcome>& p) -> asio::awaitable<void> {
          auto op = run_test_process(std::move(rt), std::move(r));
          p.set_value(co_await std::move(op));
        }(process, std::move(request), promise),
        asio::detached);
    return future.get();
  }

  std::string spool(const core::ProcessOutcome& outcome) {
    auto path = spool_path_for_token(core::EffectId{7}, process.output_dir, outcome.output->token);
    std::ifstream in(*path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

  void expect_released_with_proof() {
    EXPECT_EQ(process.live_supervised_trees->load(), 0u);
    EXPECT_EQ(process.live_output_captures->load(), 0u);
    EXPECT_FALSE(process.unproven_tree->load());
    EXPECT_FALSE(process.unproven_output->load());
  }

  [[nodiscard]] asio::any_io_executor executor() const { return runtime_->handle().executor(); }

  static core::CommandArg arg(std::string text) { return core::CommandArg{core::CommandArg::Kind::Unix, text, {}}; }

  testing::TempDir dir;
  ProcessRuntime process;

 private:
  entry::Runtime* runtime_ = &shared_runtime();
};

class TestProcess : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    if (GetParam() == Backend::hard && !platform::probe_cgroup_placement()) {
      GTEST_SKIP() << "no cgroup with memory and pids limits can be created here";
    }
    harness_ = std::make_unique<Harness>(GetParam());
  }
  Harness& h() { return *harness_; }
  // Test processes in namespaces of their own, as a run gives them where the
  // kernel allows.
  void isolate() { harness_ = std::make_unique<Harness>(GetParam(), platform::probe_child_isolation()); }

 private:
  std::unique_ptr<Harness> harness_;
};

INSTANTIATE_TEST_SUITE_P(Backends, TestProcess, ::testing::Values(Backend::portable, Backend::hard), backend_name);

TEST_P(TestProcess, EndsAsItsExitWithBothStreamsInOneSpool) {
  struct Case {
    std::string script;
    core::ProcessTermination termination;
  };
  const std::vector<Case> cases = {
      {"echo out; echo err >&2; exit 0", core::ProcessTermination::exit(0)},
      {"echo out; echo err >&2; exit 1", core::ProcessTermination::exit(1)},
      {"echo out; echo err >&2; kill -TERM $$", core::ProcessTermination::exit(-SIGTERM)},
  };
  // The backend's calls on the pool reserved for them.
  h().process.blocking = {};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    auto outcome = h().run(h().request(c.script));
    ASSERT_TRUE(outcome) << failure_text(outcome);
    EXPECT_EQ(outcome->termination, c.termination);
    EXPECT_EQ(outcome->id, core::EffectId{7});
    EXPECT_EQ(outcome->worker, std::optional<std::uint32_t>(2));
    EXPECT_FALSE(outcome->output_close_timed_out);
    EXPECT_EQ(outcome->resource_mode,
              GetParam() == Backend::hard ? core::ResourceMode::hard : core::ResourceMode::best_effort);
    ASSERT_TRUE(outcome->output);
    EXPECT_EQ(outcome->output->observed, 8u);
    EXPECT_EQ(outcome->output->retained, 8u);
    auto text = h().spool(*outcome);
    EXPECT_TRUE(text == "out\nerr\n" || text == "err\nout\n") << text;
    h().expect_released_with_proof();
  }
}

TEST_P(TestProcess, SleepingPastItsTimeoutEndsAsTimeoutWithItsTree) {
  auto request = h().request("sleep 1000 & echo $! > sleeper; wait", std::chrono::seconds(1));
  auto outcome = h().run(std::move(request));
  ASSERT_TRUE(outcome) << failure_text(outcome);
  EXPECT_EQ(outcome->termination.kind, Kind::Timeout);
  EXPECT_GE(outcome->elapsed, core::Duration::seconds(1));
  // On a slow machine the deadline may come before the shell wrote the pid.
  if (fs::exists(h().dir.path() / "sleeper")) {
    EXPECT_TRUE(zorbek::testing::process_gone(std::stoi(h().dir.read("sleeper"))));
  }
  h().expect_released_with_proof();
}

TEST_P(TestProcess, CancellationDuringTheRunEndsAsCancelled) {
  auto request = h().request("touch started; exec sleep 1000");
  auto cancel = request.cancel;
  auto started = h().dir.path() / "started";
  std::thread canceller([&] {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!fs::exists(started) && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    cancel.cancel();
  });
  auto outcome = h().run(std::move(request));
  canceller.join();
  ASSERT_TRUE(outcome) << failure_text(outcome);
  EXPECT_EQ(outcome->termination.kind, Kind::Cancelled);
  h().expect_released_with_proof();
}

TEST_P(TestProcess, ALifecycleWhoseCallerGaveUpStillEndsTheProcess) {
  auto request = h().request("echo $$ > root; exec sleep 1000", std::chrono::seconds(1));
  asio::cancellation_signal give_up;
  std::promise<bool> caller;
  auto caller_ended = caller.get_future();
  // The caller and its cancellation share a strand: a slot is not thread-safe.
  asio::any_io_executor strand = asio::make_strand(h().executor());
  asio::co_spawn(
      strand,
      [](ProcessRuntime rt, TestProcessRequest r, std::promise<bool>& p) -> asio::awaitable<void> {
        try {
          auto op = run_test_process(std::move(rt), std::move(r));
          co_await std::move(op);
          p.set_value(false);
        } catch (const boost::system::system_error&) {
          p.set_value(true);
        }
      }(h().process, std::move(request), caller),
      asio::bind_cancellation_slot(give_up.slot(), asio::detached));
  auto root = h().dir.path() / "root";
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (!fs::exists(root) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  asio::post(strand, [&] { give_up.emit(asio::cancellation_type::all); });
  EXPECT_TRUE(caller_ended.get());
  // The lifecycle goes on alone: at its deadline the tree ends and both
  // registrations are released with proof.
  until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while ((h().process.live_supervised_trees->load() != 0 || h().process.live_output_captures->load() != 0) &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  h().expect_released_with_proof();
  EXPECT_TRUE(zorbek::testing::process_gone(std::stoi(h().dir.read("root"))));
}

TEST_P(TestProcess, CancellationBeforeTheSpawnStartsNothing) {
  // The run's own signal is checked before anything is made; the spawn-only
  // signal under its gate, once the output directory exists.
  struct Case {
    bool spawn_only;
    bool directory_made;
  };
  for (const auto& c : {Case{false, false}, Case{true, true}}) {
    SCOPED_TRACE(c.spawn_only);
    auto request = h().request("touch ran");
    if (c.spawn_only) {
      request.spawn_cancel = wait::CancelSignal();
      request.spawn_cancel->cancel();
    } else {
      request.cancel.cancel();
    }
    auto outcome = h().run(std::move(request));
    ASSERT_FALSE(outcome);
    EXPECT_EQ(failure_code(outcome.error()), "process.cancelled.before_spawn");
    EXPECT_EQ(core::run_error_message(outcome.error().failure), "process was cancelled before spawn");
    EXPECT_EQ(fs::exists(h().process.output_dir), c.directory_made);
    EXPECT_FALSE(fs::exists(h().dir.path() / "ran"));
    h().expect_released_with_proof();
  }
}

TEST_P(TestProcess, RequestsThatCannotStartFailWithTheirCode) {
  struct Case {
    std::vector<core::CommandArg> argv;
    std::string code;
  };
  const std::vector<Case> cases = {
      {{}, "process.argv.empty"},
      {{core::CommandArg{core::CommandArg::Kind::Windows, {}, {'s', 'h'}}}, "process.argv.invalid"},
      {{Harness::arg("/nonexistent/program")}, "process.spawn"},
      {{Harness::arg("no-such-program-anywhere")}, "process.spawn"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    auto request = h().request("");
    request.request.argv = c.argv;
    auto outcome = h().run(std::move(request));
    ASSERT_FALSE(outcome);
    EXPECT_EQ(failure_code(outcome.error()), c.code);
    EXPECT_EQ(outcome.error().id, core::EffectId{7});
    h().expect_released_with_proof();
  }
}

// A script that is there but whose interpreter is not: the failure names
// the interpreter, as a missing program is named.
TEST_P(TestProcess, AScriptWhoseInterpreterIsMissingIsNamedWithIt) {
  auto script = h().dir.write("run-tests", "#!/nonexistent/python3 -u\nprint('never')\n");
  fs::permissions(script, fs::perms::owner_all);
  auto request = h().request("");
  request.request.argv = {Harness::arg("./run-tests")};
  auto outcome = h().run(std::move(request));
  ASSERT_FALSE(outcome);
  EXPECT_EQ(failure_code(outcome.error()), "process.spawn");
  EXPECT_EQ(core::run_error_message(outcome.error().failure),
            "spawn process " + script.string() +
                ": bad interpreter /nonexistent/python3: No such file or directory (os error 2)");
  h().expect_released_with_proof();
}

TEST_P(TestProcess, EnvironmentIsExactlyTheWorkerEnvironment) {
  auto worker = h().dir.path() / "worker";
  fs::create_directories(worker);
  auto request = h().request("pwd; env");
  request.environment = TestEnvironment{
      worker.string(), {{"PATH", "/usr/bin:/bin"}, {"ZORBEK_PROBE", "yes"}, {"PYTHONDONTWRITEBYTECODE", "0"}}};
  auto outcome = h().run(std::move(request));
  ASSERT_TRUE(outcome) << failure_text(outcome);
  auto text = h().spool(*outcome);
  EXPECT_TRUE(text.starts_with(worker.string() + "\n")) << text;
  EXPECT_NE(text.find("\nZORBEK_PROBE=yes\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nPYTHONDONTWRITEBYTECODE=1\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("PYTHONDONTWRITEBYTECODE=0"), std::string::npos) << text;
  EXPECT_EQ(text.find("\nHOME="), std::string::npos) << text;
}

TEST_P(TestProcess, LongOutputKeepsTheNewestBytesInBoundedMemory) {
  // The capture is the same under both backends: the full gigabyte once.
  // Under the sanitizers every byte costs far more: a shorter stream.
  const std::uint64_t megabytes = k_sanitized || GetParam() == Backend::hard ? 64 : 1024;
  auto request = h().request("head -c " + std::to_string(megabytes) + "M /dev/zero; printf LAST-BYTES");
  request.request.max_output = 64 << 10;
  rusage before{};
  ::getrusage(RUSAGE_SELF, &before);
  auto outcome = h().run(std::move(request));
  rusage after{};
  ::getrusage(RUSAGE_SELF, &after);
  ASSERT_TRUE(outcome) << failure_text(outcome);
  EXPECT_EQ(outcome->termination, core::ProcessTermination::exit(0));
  EXPECT_EQ(outcome->output->observed, (megabytes << 20) + 10);
  EXPECT_EQ(outcome->output->retained, 64u << 10);
  auto text = h().spool(*outcome);
  EXPECT_EQ(text.size(), 64u << 10);
  EXPECT_TRUE(text.starts_with(k_truncation_marker));
  EXPECT_TRUE(text.ends_with("LAST-BYTES"));
  // Peak resident memory (kilobytes) grew by far less than the stream.
  EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 128 * 1024);
  h().expect_released_with_proof();
}

TEST(TestProcessOutput, APipeHeldOpenOutsideTheTreeEndsTheDrainAfterItsSecond) {
  // A process outside the tree (started here, not by the test) opens the
  // test's standard output and keeps it open: the drain gives up on the
  // output.
  struct Case {
    bool mutant;
  };
  for (const auto& c : {Case{true}, Case{false}}) {
    SCOPED_TRACE(c.mutant);
    Harness h(Backend::portable);
    h.process.timings.output_close_timeout = std::chrono::seconds(1);
    auto request = h.request("echo $$ > me.tmp; mv me.tmp me; while [ ! -f held ]; do sleep 0.01; done; echo done");
    if (!c.mutant) {
      request.request.mutant.reset();
    }
    const auto dir = h.dir.path().string();
    std::unique_ptr<platform::HeldProcess> holder;
    std::thread outside([&] {
      auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (!std::filesystem::exists(dir + "/me") && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      platform::SystemProcessSpawner spawner;
      auto started = spawner.spawn_held(
          platform::SpawnRequest{"/bin/sh",
                                 {"sh", "-c", "exec 3>/proc/$(cat me)/fd/1; touch held; exec sleep 60"},
                                 {"PATH=/usr/bin:/bin"},
                                 dir,
                                 platform::StdinMode::null,
                                 platform::SessionMode::own_session});
      if (started && (*started)->release()) {
        holder = std::move(*started);
      }
    });
    auto outcome = h.run(std::move(request));
    outside.join();
    ASSERT_TRUE(holder);
    holder.reset();  // killed and reaped
    if (c.mutant) {
      ASSERT_TRUE(outcome) << failure_text(outcome);
      EXPECT_EQ(outcome->termination, core::ProcessTermination::exit(0));
      EXPECT_TRUE(outcome->output_close_timed_out);
      EXPECT_EQ(outcome->output->retained, 0u);
      EXPECT_EQ(outcome->output->observed, 0u);
    } else {
      ASSERT_FALSE(outcome);
      EXPECT_EQ(failure_code(outcome.error()), "process.output.close.timeout");
    }
    // Whether the spool's own finish made it before the passed deadline's
    // one look decides the proof: no claim on it here.
    EXPECT_EQ(h.process.live_output_captures->load(), 0u);
  }
}

TEST(TestProcessOutput, ANewSessionGrandchildOfThePortableBackendEndsWithItsTest) {
  // It leaves the process group, and its parent ends before the test does:
  // it is still ended at the test's end, so the output is drained whole.
  Harness h(Backend::portable);
  auto outcome =
      h.run(h.request("sh -c 'setsid sh -c \"echo \\$\\$ > holder.tmp; mv holder.tmp holder; exec sleep 60\" &'; "
                      "while [ ! -f holder ]; do sleep 0.01; done; echo done"));
  ASSERT_TRUE(outcome) << failure_text(outcome);
  EXPECT_EQ(outcome->termination, core::ProcessTermination::exit(0));
  EXPECT_FALSE(outcome->output_close_timed_out);
  EXPECT_EQ(h.spool(*outcome), "done\n");
  const auto holder = static_cast<pid_t>(std::stoi(h.dir.read("holder")));
  EXPECT_NE(::kill(holder, 0), 0) << "the grandchild outlived its test";
  h.expect_released_with_proof();
}

// The portable backend with chosen operations failing.
enum class Fault { none, setup, attach, classify, terminate };

platform::ResourceError injected() { return platform::resource_own_error("injected operation", "injected fault"); }

class FaultyProcessJob final : public platform::ProcessJob {
 public:
  FaultyProcessJob(std::unique_ptr<platform::ProcessJob> inner, Fault fault)
      : inner_(std::move(inner)), fault_(fault) {}
  void prepare(platform::SpawnRequest& request) const override { inner_->prepare(request); }
  std::expected<void, platform::ResourceError> attach(pid_t pid) override {
    if (fault_ == Fault::attach) {
      return std::unexpected(injected());
    }
    return inner_->attach(pid);
  }
  std::expected<platform::LimitHit, platform::ResourceError> classify() override {
    if (fault_ == Fault::classify) {
      return std::unexpected(injected());
    }
    return inner_->classify();
  }
  std::expected<bool, platform::ResourceError> terminate() override {
    if (fault_ == Fault::terminate && !failed_once_) {
      failed_once_ = true;
      return std::unexpected(injected());
    }
    return inner_->terminate();
  }
  std::expected<bool, platform::ResourceError> query_empty() override { return inner_->query_empty(); }
  std::expected<bool, platform::ResourceError> process_limit_exceeded() override {
    return inner_->process_limit_exceeded();
  }

 private:
  std::unique_ptr<platform::ProcessJob> inner_;
  Fault fault_;
  bool failed_once_ = false;
};

class FaultyRunJob final : public platform::RunJob {
 public:
  explicit FaultyRunJob(Fault fault) : fault_(fault) {}
  platform::JobMechanism mechanism() const override { return inner_->mechanism(); }
  std::expected<std::unique_ptr<platform::ProcessJob>, platform::ResourceError> create_process_job(
      const platform::JobLimits& limits) override {
    if (fault_ == Fault::setup) {
      return std::unexpected(injected());
    }
    auto job = inner_->create_process_job(limits);
    if (!job) {
      return std::unexpected(job.error());
    }
    return std::make_unique<FaultyProcessJob>(std::move(*job), fault_);
  }
  std::expected<void, platform::ResourceError> terminate() override { return inner_->terminate(); }
  std::vector<std::string> group_directories() const override { return {}; }

 private:
  std::shared_ptr<platform::RunJob> inner_ = platform::create_portable_run_job();
  Fault fault_;
};

class ThrowingSpawner final : public platform::ProcessSpawner {
 public:
  std::expected<std::unique_ptr<platform::HeldProcess>, platform::SpawnError> spawn_held(
      const platform::SpawnRequest&) override {
    throw std::runtime_error("spawner broke");
  }
};

TEST(TestProcessFaults, ABackendFailureIsTheProcessFailureAndNothingIsLeftRunning) {
  struct Case {
    Fault fault;
    std::string script;
    std::string code;
    bool proven;  // whether the tree could still be shown gone
  };
  const std::vector<Case> cases = {
      {Fault::setup, "exit 0", "process.resource.setup", true},
      {Fault::attach, "touch ran", "process.resource.attach", true},
      {Fault::classify, "exit 0", "process.resource.classify", true},
      // After the root's own end the classification holds, and the end of
      // what it left fails.
      {Fault::terminate, "exit 0", "process.resource.terminate", false},
      // The deadline has passed at the first look; the fallback kills the
      // root directly and still fails.
      {Fault::terminate, "exec sleep 1000", "process.resource.terminate", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    Harness h(Backend::portable);
    h.process.backend = std::make_shared<FaultyRunJob>(c.fault);
    auto request = h.request(c.script);
    if (c.fault == Fault::terminate && c.script != "exit 0") {
      request.request.timeout = {};
    }
    auto outcome = h.run(std::move(request));
    ASSERT_FALSE(outcome);
    EXPECT_EQ(failure_code(outcome.error()), c.code);
    EXPECT_NE(core::run_error_message(outcome.error().failure).find("injected fault"), std::string::npos)
        << failure_text(outcome);
    EXPECT_FALSE(fs::exists(h.dir.path() / "ran"));
    EXPECT_EQ(h.process.live_supervised_trees->load(), 0u);
    EXPECT_EQ(h.process.live_output_captures->load(), 0u);
    EXPECT_EQ(h.process.unproven_tree->load(), !c.proven);
  }
}

TEST(TestProcessFaults, ALifecycleThatEndsAbnormallyIsAJoinFailure) {
  Harness h(Backend::portable);
  h.process.spawner = std::make_shared<ThrowingSpawner>();
  auto outcome = h.run(h.request("exit 0"));
  ASSERT_FALSE(outcome);
  EXPECT_EQ(failure_code(outcome.error()), "process.lifecycle.join");
  EXPECT_EQ(core::run_error_message(outcome.error().failure), "owned process lifecycle task failed: spawner broke");
  EXPECT_EQ(outcome.error().id, core::EffectId{7});
  // Its tree registration is still released, without proof.
  EXPECT_EQ(h.process.live_supervised_trees->load(), 0u);
  EXPECT_TRUE(h.process.unproven_tree->load());
}

// ---- the deadline against an end the wait could not look at in time ------

// A child that is only a record: it ends when the test says so, seen by a
// look but never by its descriptor (which never becomes readable), as when
// the wait could not run between the child's end and its deadline.
struct ScriptedEnd {
  std::mutex mutex;
  int looks = 0;
  std::optional<platform::ExitStatus> status;
  std::optional<std::chrono::steady_clock::time_point> ended_at;
  platform::UniqueFd exit_read;
  platform::UniqueFd exit_write;
  // How many of our descriptors still showed the exit pipe when the child
  // was reaped: its own two ends, and any watch on it not yet let go.
  std::optional<int> exit_views_at_reap;
  // While set, the exec after the release does not answer, as for a
  // program whose exec hangs; `in_exec` once the release began. `changed`
  // tells of both; a byte on `exec_write` wakes a wait for the answer.
  bool exec_hangs = false;
  bool in_exec = false;
  std::condition_variable changed;
  platform::UniqueFd exec_read;
  platform::UniqueFd exec_write;
};

// Our descriptors that refer to the same file as `fd`.
int views_of(int fd) {
  struct stat file {};
  if (::fstat(fd, &file) != 0) {
    return -1;
  }
  int views = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    struct stat other {};
    const int number = std::stoi(entry.path().filename().string());
    if (::fstat(number, &other) == 0 && other.st_dev == file.st_dev && other.st_ino == file.st_ino) {
      ++views;
    }
  }
  return views;
}

// An end whose exit pipe is open; null when no pipe can be made.
std::shared_ptr<ScriptedEnd> scripted_end() {
  auto pipe = platform::make_cloexec_pipe();
  if (!pipe) {
    return nullptr;
  }
  auto exec = platform::make_cloexec_pipe();
  if (!exec) {
    return nullptr;
  }
  auto end = std::make_shared<ScriptedEnd>();
  end->exit_read = std::move(pipe->read);
  end->exit_write = std::move(pipe->write);
  end->exec_read = std::move(exec->read);
  end->exec_write = std::move(exec->write);
  return end;
}

class ScriptedChild final : public platform::HeldProcess {
 public:
  explicit ScriptedChild(std::shared_ptr<ScriptedEnd> end) : end_(std::move(end)) {}
  pid_t pid() const override { return 1 << 22; }
  std::optional<platform::ChildAnswerWait> awaited() const override {
    std::lock_guard hold(end_->mutex);
    if (end_->in_exec && end_->exec_hangs) {
      return platform::ChildAnswerWait{end_->exec_read.get(), false};
    }
    return std::nullopt;
  }
  std::expected<bool, platform::SpawnError> take_answer() override {
    std::lock_guard hold(end_->mutex);
    return !(end_->in_exec && end_->exec_hangs);
  }
  std::expected<void, platform::SpawnError> start_release() override {
    std::lock_guard hold(end_->mutex);
    end_->in_exec = true;
    end_->changed.notify_all();
    return {};
  }
  std::expected<void, platform::SpawnError> send_signal(int signal, platform::SignalTarget) override {
    std::lock_guard hold(end_->mutex);
    if (signal == SIGKILL && !end_->status) {
      end_->status = platform::ExitStatus{platform::ExitStatus::Kind::signaled, SIGKILL};
    }
    return {};
  }
  std::expected<platform::ChildOutcome, platform::SpawnError> wait_and_drain(const platform::DrainLimits&) override {
    return std::unexpected(platform::SpawnError{EINVAL, "not scripted"});
  }
  std::optional<std::pair<platform::UniqueFd, platform::UniqueFd>> take_output_pipes() override {
    auto out = platform::make_cloexec_pipe();
    auto err = platform::make_cloexec_pipe();
    return std::pair<platform::UniqueFd, platform::UniqueFd>(std::move(out->read), std::move(err->read));
  }
  int exit_descriptor() const override { return end_->exit_read.get(); }
  std::expected<std::optional<platform::ExitStatus>, platform::SpawnError> peek_exit() override {
    std::lock_guard hold(end_->mutex);
    ++end_->looks;
    return end_->status;
  }
  std::expected<std::optional<platform::ExitStatus>, platform::SpawnError> try_reap() override {
    std::lock_guard hold(end_->mutex);
    end_->exit_views_at_reap = views_of(end_->exit_read.get());
    reaped_ = end_->status.has_value();
    return end_->status;
  }
  bool reaped() const override { return reaped_; }
  std::optional<std::chrono::steady_clock::time_point> ended_at() const override {
    std::lock_guard hold(end_->mutex);
    return end_->ended_at;
  }

 private:
  std::shared_ptr<ScriptedEnd> end_;
  bool reaped_ = false;
};

class ScriptedSpawner final : public platform::ProcessSpawner {
 public:
  explicit ScriptedSpawner(std::shared_ptr<ScriptedEnd> end) : end_(std::move(end)) {}
  std::expected<std::unique_ptr<platform::HeldProcess>, platform::SpawnError> spawn_held(
      const platform::SpawnRequest&) override {
    return std::make_unique<ScriptedChild>(end_);
  }

 private:
  std::shared_ptr<ScriptedEnd> end_;
};

// A group that holds nothing of the machine's: every call succeeds, but the
// first `left` terminations find members still there.
class EmptyProcessJob final : public platform::ProcessJob {
 public:
  explicit EmptyProcessJob(int left) : left_(left) {}
  void prepare(platform::SpawnRequest&) const override {}
  std::expected<void, platform::ResourceError> attach(pid_t) override { return {}; }
  std::expected<platform::LimitHit, platform::ResourceError> classify() override { return platform::LimitHit::none; }
  std::expected<bool, platform::ResourceError> terminate() override { return left_-- <= 0; }
  std::expected<bool, platform::ResourceError> query_empty() override { return true; }
  std::expected<bool, platform::ResourceError> process_limit_exceeded() override { return false; }

 private:
  int left_;
};

class EmptyRunJob final : public platform::RunJob {
 public:
  explicit EmptyRunJob(int left = 0) : left_(left) {}
  platform::JobMechanism mechanism() const override { return platform::JobMechanism::portable; }
  std::expected<std::unique_ptr<platform::ProcessJob>, platform::ResourceError> create_process_job(
      const platform::JobLimits&) override {
    return std::make_unique<EmptyProcessJob>(left_);
  }
  std::expected<void, platform::ResourceError> terminate() override { return {}; }
  std::vector<std::string> group_directories() const override { return {}; }

 private:
  int left_;
};

TEST(TestProcessDeadline, ATestThatEndedBeforeItsDeadlineIsNoTimeoutWhenTheWaitLooksLate) {
  // The child ends while the wait cannot look; the wait next wakes past the
  // deadline, which it sees first. When the child ended decides.
  struct Case {
    const char* name;
    std::optional<std::chrono::seconds> ended_after;  // from the spawn; nothing: the child cannot tell
    core::ProcessTermination termination;
  };
  const std::vector<Case> cases = {
      {"ended before the deadline", std::chrono::seconds(2), core::ProcessTermination::exit(1)},
      {"ended when, unknown", std::nullopt, core::ProcessTermination::exit(1)},
      {"ended past the deadline", std::chrono::seconds(12),
       core::ProcessTermination::of(core::ProcessTermination::Kind::Timeout)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h(Backend::portable);
    auto clock = std::make_shared<zorbek::testing::VirtualClock>();
    auto end = scripted_end();
    ASSERT_TRUE(end);
    h.process.clock = clock;
    h.process.backend = std::make_shared<EmptyRunJob>();
    h.process.spawner = std::make_shared<ScriptedSpawner>(end);
    const auto spawned = clock->now();
    auto outcome = std::async(std::launch::async, [&] { return h.run(h.request("", std::chrono::seconds(10))); });
    // Both looks of the wait's first round, before it sleeps.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (bool looked = false; !looked;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      std::lock_guard hold(end->mutex);
      looked = end->looks >= 2 || std::chrono::steady_clock::now() >= until;
      if (looked) {
        end->status = platform::ExitStatus{platform::ExitStatus::Kind::exited, 1};
        if (c.ended_after) {
          end->ended_at = spawned + *c.ended_after;
        }
      }
    }
    clock->advance(std::chrono::seconds(30));
    auto ended = outcome.get();
    ASSERT_TRUE(ended) << failure_text(ended);
    EXPECT_EQ(ended->termination, c.termination);
    h.expect_released_with_proof();
  }
}

// A reap wakes a pidfd once more. A watch still registered then can see that
// wake as it is let go, and the reactor can hand it to the next descriptor
// it gives the watch's place, another test's exit watch, whose wait then
// ends early and misses its own process's end until the deadline. So the
// watch goes before the root is reaped, whichever trip reaps it.
TEST(TestProcessRelease, TheWatchOnTheRootsExitIsGoneBeforeTheRootIsReaped) {
  for (const int left : {0, 1}) {
    SCOPED_TRACE(left == 0 ? "the first end leaves the tree empty" : "the tree is emptied on a later look");
    Harness h(Backend::portable);
    auto end = scripted_end();
    ASSERT_TRUE(end);
    end->status = platform::ExitStatus{platform::ExitStatus::Kind::exited, 1};
    h.process.clock = std::make_shared<zorbek::testing::VirtualClock>();
    h.process.backend = std::make_shared<EmptyRunJob>(left);
    h.process.spawner = std::make_shared<ScriptedSpawner>(end);
    // Both ends of the exit pipe are one file: these are the child's own.
    const int own = views_of(end->exit_read.get());
    auto ended = h.run(h.request("", std::chrono::seconds(10)));
    ASSERT_TRUE(ended) << failure_text(ended);
    EXPECT_EQ(ended->termination, core::ProcessTermination::exit(1));
    EXPECT_EQ(end->exit_views_at_reap, own);
  }
}

// Once the child is held in its group, a cancellation finds it there and
// the wait ends its tree: the gates need not wait for the test program's
// exec, which takes milliseconds on a loaded machine and may never end on
// a file system that hangs. Held through it, they kept every stop of the
// run (and every other spawn) waiting as long.
TEST(TestProcessSpawn, ACancellationDoesNotWaitForTheTestProgramsExec) {
  struct Case {
    const char* name;
    bool spawn_only;
    core::ProcessTermination termination;  // the spawn-only signal is not watched once the child runs
  };
  const std::vector<Case> cases = {
      {"the run's signal", false, core::ProcessTermination::of(Kind::Cancelled)},
      {"the spawn-only signal", true, core::ProcessTermination::exit(0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h(Backend::portable);
    auto end = scripted_end();
    ASSERT_TRUE(end);
    end->exec_hangs = true;
    h.process.clock = std::make_shared<zorbek::testing::VirtualClock>();
    h.process.backend = std::make_shared<EmptyRunJob>();
    h.process.spawner = std::make_shared<ScriptedSpawner>(end);
    auto request = h.request("", std::chrono::seconds(10));
    request.spawn_cancel = wait::CancelSignal();
    const wait::CancelSignal stop = c.spawn_only ? *request.spawn_cancel : request.cancel;
    auto outcome = std::async(std::launch::async, [&h, &request] { return h.run(std::move(request)); });
    {
      std::unique_lock hold(end->mutex);
      end->changed.wait(hold, [&end] { return end->in_exec; });
    }
    auto cancelled = std::async(std::launch::async, [stop] { stop.cancel(); });
    const bool returned = cancelled.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    {
      std::lock_guard hold(end->mutex);
      end->status = platform::ExitStatus{platform::ExitStatus::Kind::exited, 0};
      end->exec_hangs = false;
    }
    end->changed.notify_all();
    ASSERT_EQ(::write(end->exec_write.get(), "x", 1), 1);
    EXPECT_TRUE(returned) << "the cancellation waited for the exec";
    auto ended = outcome.get();
    ASSERT_TRUE(ended) << failure_text(ended);
    EXPECT_EQ(ended->termination, c.termination);
    h.expect_released_with_proof();
  }
}

// Spawns that meet only once both are inside their spawns: each waits for
// the other there, for at most half a minute.
class MeetingSpawner final : public platform::ProcessSpawner {
 public:
  explicit MeetingSpawner(std::shared_ptr<ScriptedEnd> end) : end_(std::move(end)) {}
  std::expected<std::unique_ptr<platform::HeldProcess>, platform::SpawnError> spawn_held(
      const platform::SpawnRequest&) override {
    std::unique_lock hold(mutex_);
    ++inside_;
    changed_.notify_all();
    met_ = changed_.wait_for(hold, std::chrono::seconds(30), [this] { return inside_ >= 2; }) && met_;
    return std::make_unique<ScriptedChild>(end_);
  }
  bool met() {
    std::lock_guard hold(mutex_);
    return met_;
  }

 private:
  std::shared_ptr<ScriptedEnd> end_;
  std::mutex mutex_;
  std::condition_variable changed_;
  int inside_ = 0;
  bool met_ = true;
};

// The gates hold off a cancellation, not another spawn: the spawns of a run
// (which share its signals) go side by side, where they used to wait for
// each other's whole spawn.
TEST(TestProcessSpawn, TheSpawnsOfOneRunDoNotWaitForEachOther) {
  Harness h(Backend::portable);
  auto end = scripted_end();
  ASSERT_TRUE(end);
  end->status = platform::ExitStatus{platform::ExitStatus::Kind::exited, 0};
  auto spawner = std::make_shared<MeetingSpawner>(end);
  h.process.clock = std::make_shared<zorbek::testing::VirtualClock>();
  h.process.backend = std::make_shared<EmptyRunJob>();
  h.process.spawner = spawner;
  auto first = h.request("", std::chrono::seconds(10));
  first.spawn_cancel = wait::CancelSignal();
  auto second = first;
  second.effect_id = core::EffectId{8};
  auto one = std::async(std::launch::async, [&h, &first] { return h.run(std::move(first)); });
  auto other = std::async(std::launch::async, [&h, &second] { return h.run(std::move(second)); });
  auto ended = one.get();
  auto ended_too = other.get();
  EXPECT_TRUE(spawner->met()) << "one spawn waited for the other";
  ASSERT_TRUE(ended) << failure_text(ended);
  ASSERT_TRUE(ended_too) << failure_text(ended_too);
  EXPECT_EQ(ended->termination, core::ProcessTermination::exit(0));
  EXPECT_EQ(ended_too->termination, core::ProcessTermination::exit(0));
  h.expect_released_with_proof();
}

// ---- the counts of a running tree's processes ----------------------------

// What a count of a hard backend's group finds, how many were made, and
// whether each ran on the thread that moved the clock.
struct TreeCounts {
  std::mutex mutex;
  std::optional<std::expected<bool, platform::ResourceError>> next;  // nothing: within the limit
  int counts = 0;
  int elsewhere = 0;  // counts made on another thread than the clock's
  std::thread::id clock_thread = std::this_thread::get_id();
};

class CountedProcessJob final : public platform::ProcessJob {
 public:
  explicit CountedProcessJob(std::shared_ptr<TreeCounts> counts) : counts_(std::move(counts)) {}
  void prepare(platform::SpawnRequest&) const override {}
  std::expected<void, platform::ResourceError> attach(pid_t) override { return {}; }
  std::expected<platform::LimitHit, platform::ResourceError> classify() override { return platform::LimitHit::none; }
  std::expected<bool, platform::ResourceError> terminate() override { return true; }
  std::expected<bool, platform::ResourceError> query_empty() override { return true; }
  std::expected<bool, platform::ResourceError> process_limit_exceeded() override {
    std::lock_guard hold(counts_->mutex);
    ++counts_->counts;
    if (std::this_thread::get_id() != counts_->clock_thread) {
      ++counts_->elsewhere;
    }
    return counts_->next.value_or(false);
  }

 private:
  std::shared_ptr<TreeCounts> counts_;
};

class CountedRunJob final : public platform::RunJob {
 public:
  explicit CountedRunJob(std::shared_ptr<TreeCounts> counts) : counts_(std::move(counts)) {}
  platform::JobMechanism mechanism() const override { return platform::JobMechanism::cgroup_v1; }
  std::expected<std::unique_ptr<platform::ProcessJob>, platform::ResourceError> create_process_job(
      const platform::JobLimits&) override {
    return std::make_unique<CountedProcessJob>(counts_);
  }
  std::expected<void, platform::ResourceError> terminate() override { return {}; }
  std::vector<std::string> group_directories() const override { return {}; }

 private:
  std::shared_ptr<TreeCounts> counts_;
};

TEST(TestProcessCount, ATreeIsCountedWhereTheClockWakesAndOnlyAFindingWakesTheWait) {
  // Five counts find the tree within its limit, the sixth finds what the
  // case says; the wait sees nothing of the first five.
  struct Case {
    const char* name;
    std::expected<bool, platform::ResourceError> found;
    std::string failure_code;  // empty: the process ends on its process limit
  };
  const std::vector<Case> cases = {
      {"past the limit", true, ""},
      {"a failed count", std::unexpected(platform::resource_os_error("read pids.current", EIO)),
       "process.resource.count"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h(Backend::portable);
    auto clock = std::make_shared<zorbek::testing::VirtualClock>();
    auto end = scripted_end();
    ASSERT_TRUE(end);
    auto counts = std::make_shared<TreeCounts>();
    h.process.clock = clock;
    h.process.backend = std::make_shared<CountedRunJob>(counts);
    h.process.spawner = std::make_shared<ScriptedSpawner>(end);
    auto outcome = std::async(std::launch::async, [&] { return h.run(h.request("", std::chrono::seconds(10))); });
    // Waits for the next count to be armed, then makes it due.
    auto count_now = [&] {
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (std::chrono::steady_clock::now() < until) {
        auto next = clock->next_wakeup();
        if (next && *next <= clock->now() + k_process_count_poll) {
          clock->advance_to(*next);
          return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      return false;
    };
    for (int i = 0; i < 5; ++i) {
      ASSERT_TRUE(count_now());
    }
    {
      std::lock_guard hold(counts->mutex);
      EXPECT_EQ(counts->counts, 5);
      counts->next = c.found;
    }
    ASSERT_TRUE(count_now());
    // The stop that follows waits for the root (which only a direct kill
    // ends here) on the clock.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (outcome.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready &&
           std::chrono::steady_clock::now() < until) {
      clock->advance(std::chrono::milliseconds(100));
    }
    auto ended = outcome.get();
    if (c.failure_code.empty()) {
      ASSERT_TRUE(ended) << failure_text(ended);
      EXPECT_EQ(ended->termination, core::ProcessTermination::of(core::ProcessTermination::Kind::ProcessLimit));
    } else {
      ASSERT_FALSE(ended);
      EXPECT_EQ(failure_code(ended.error()), c.failure_code);
    }
    std::lock_guard hold(counts->mutex);
    EXPECT_EQ(counts->counts, 6);
    EXPECT_EQ(counts->elsewhere, 0);
  }
}

class HardTestProcess : public TestProcess {};
INSTANTIATE_TEST_SUITE_P(Backends, HardTestProcess, ::testing::Values(Backend::hard), backend_name);

TEST_P(HardTestProcess, ADetachedGrandchildEndsWithTheTree) {
  // The grandchild leaves the process group and the session; only the group
  // of the backend still holds it. The root exits at once, or is cancelled
  // once the grandchild runs.
  struct Case {
    const char* tail;
    Kind kind;
  };
  for (const auto& c : {Case{"exit 0", Kind::Exit}, Case{"exec sleep 1000", Kind::Cancelled}}) {
    SCOPED_TRACE(c.tail);
    auto marker = h().dir.path() / "grandchild";
    fs::remove(marker);
    auto request = h().request(std::string("setsid sh -c 'sleep 1000 & echo $! > grandchild.tmp; "
                                           "mv grandchild.tmp grandchild; wait' </dev/null >/dev/null 2>&1 & "
                                           "while [ ! -f grandchild ]; do sleep 0.01; done; ") +
                               c.tail);
    auto cancel = request.cancel;
    std::thread canceller([&] {
      auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
      while (!fs::exists(marker) && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      if (c.kind == Kind::Cancelled) {
        cancel.cancel();
      }
    });
    auto outcome = h().run(std::move(request));
    canceller.join();
    ASSERT_TRUE(outcome) << failure_text(outcome);
    EXPECT_EQ(outcome->termination.kind, c.kind);
    auto grandchild = std::stoi(h().dir.read("grandchild"));
    EXPECT_TRUE(zorbek::testing::process_gone(grandchild));
    h().expect_released_with_proof();
  }
}

TEST_P(HardTestProcess, LimitsEndTheProcessAsTheLimitHit) {
  struct Case {
    std::string script;
    Kind kind;
  };
  const std::vector<Case> cases = {
      {"i=0; while [ $i -lt 200 ]; do sleep 30 & i=$((i+1)); done; wait", Kind::ProcessLimit},
      // Past the limit between two polls, and left behind: in namespaces of
      // their own the root's init ends them before any count from outside,
      // and what it counted still tells.
      {"for i in $(seq 20); do sleep 30 & done; exit 0", Kind::ProcessLimit},
      {"for i in $(seq 12); do sleep 30 & done; exit 0", Kind::Exit},
      {"head -c 4G /dev/zero | tail", Kind::OutOfMemory},
  };
  for (const bool isolated : {false, true}) {
    if (isolated && platform::probe_child_isolation() == platform::ChildIsolation::none) {
      continue;
    }
    if (isolated) {
      isolate();
    }
    for (const auto& c : cases) {
      SCOPED_TRACE(c.script + (isolated ? ", isolated" : ""));
      auto request = h().request(c.script);
      request.request.max_processes = 16;
      request.request.max_memory = 64ull << 20;
      auto outcome = h().run(std::move(request));
      ASSERT_TRUE(outcome) << failure_text(outcome);
      EXPECT_EQ(outcome->termination.kind, c.kind);
      h().expect_released_with_proof();
    }
  }
}

// A test the run stops in namespaces of its own, in a copy under the cover,
// is ended by its init, which releases the copy on the way: its verdict is
// the stop's, and the copy is said released once the tree is proven gone.
TEST_P(HardTestProcess, AStoppedTestKeepsItsVerdictAndHasItsCopyReleased) {
  if (platform::probe_child_isolation() == platform::ChildIsolation::none) {
    GTEST_SKIP() << "namespaces cannot be made here";
  }
  isolate();
  const fs::path covered = h().dir.path() / "workspaces";
  const fs::path copy = covered / "run-1/worker-1/workspace";
  fs::create_directories(copy);
  struct Case {
    const char* name;
    std::string script;
    Kind kind;
  };
  const std::vector<Case> cases = {
      {"sleeping", "exec sleep 1000", Kind::Timeout},
      {"busy", "while :; do :; done", Kind::Timeout},
      {"a tree of children", "sleep 1000 & (sleep 1000 & wait) & wait", Kind::Timeout},
      {"a child that ignores SIGTERM", "(trap '' TERM; sleep 1000) & trap '' TERM; wait", Kind::Timeout},
      {"a stopped child", "sleep 1000 & kill -STOP $!; wait", Kind::Timeout},
      {"past its process limit", "i=0; while [ $i -lt 200 ]; do sleep 30 & i=$((i+1)); done; wait", Kind::ProcessLimit},
  };
  // A loaded machine may take long to schedule the init.
  h().process.timings.init_end_wait = std::chrono::seconds(30);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto request = h().request(c.script, std::chrono::seconds(1));
    request.request.max_processes = 16;
    request.environment = TestEnvironment{copy.string(), {{"PATH", "/usr/bin:/bin"}}, covered.string()};
    auto outcome = h().run(std::move(request));
    ASSERT_TRUE(outcome) << failure_text(outcome);
    EXPECT_EQ(outcome->termination.kind, c.kind);
    EXPECT_TRUE(outcome->copy_released);
    h().expect_released_with_proof();
  }
}

}  // namespace
}  // namespace zorbek::cli::process
