// Spawn, run and reap `true` under the run's backend (a cgroup per process
// when one can be made, else the portable backend): through the backend's
// calls alone, and through the whole test-process lifecycle (output spool,
// pipe readers, the wait, the end of the tree and the drain); beside a plain
// fork/exec/wait of `true` in the same run. Prints p50 and p95 in
// milliseconds. Usage: zorbek_bench_process [count] (default 1000).

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <filesystem>
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "cli/main/runtime.hpp"
#include "cli/process/test_process.hpp"
#include "platform/job/job.hpp"
#include "platform/spawn/spawn.hpp"

using namespace zorbek::platform;
using Clock = std::chrono::steady_clock;

namespace {

void report(const char* name, std::vector<double>& ms) {
  std::sort(ms.begin(), ms.end());
  auto at = [&](double q) { return ms[static_cast<std::size_t>(q * static_cast<double>(ms.size() - 1))]; };
  std::printf("%-40s n=%zu p50=%.3f ms p95=%.3f ms\n", name, ms.size(), at(0.50), at(0.95));
}

double since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  int count = argc > 1 ? std::atoi(argv[1]) : 1000;
  if (count <= 0) {
    return 2;
  }
  auto run = create_run_job(true);
  if (!run) {
    std::fprintf(stderr, "%s\n", resource_error_text(run.error()).c_str());
    return 1;
  }
  std::printf("backend: %s\n", std::string(job_mechanism_name((*run)->mechanism())).c_str());
  auto runtime =
      zorbek::cli::main::Runtime::create(zorbek::cli::main::RuntimeOptions{.worker_threads = 2, .blocking_threads = 4});
  if (!runtime) {
    return 1;
  }
  auto output_dir = std::filesystem::temp_directory_path() / ("zorbek-bench-process-" + std::to_string(::getpid()));
  auto process = zorbek::cli::process::process_runtime_new(*run, output_dir.string());
  process.blocking = (*runtime)->handle().blocking_executor();
  SystemProcessSpawner spawner;
  std::vector<double> lifecycle;
  std::vector<double> contained;
  std::vector<double> plain;
  for (int i = 0; i < count; ++i) {
    auto start = Clock::now();
    auto job = (*run)->create_process_job(JobLimits{256u << 20, 64});
    SpawnRequest request{"/bin/true", {"true"}, {}, {}, StdinMode::null, SessionMode::inherit};
    if (!job) {
      std::fprintf(stderr, "%s\n", resource_error_text(job.error()).c_str());
      return 1;
    }
    (*job)->prepare(request);
    auto child = spawner.spawn_held(request);
    if (!child || !(*job)->attach((*child)->pid()) || !(*child)->release()) {
      return 1;
    }
    auto outcome = (*child)->wait_and_drain({});
    if (!outcome || !(*job)->classify() || !(*job)->terminate()) {
      return 1;
    }
    job->reset();  // removes the group
    contained.push_back(since(start));

    start = Clock::now();
    zorbek::cli::process::TestProcessRequest test{zorbek::core::EffectId{1}, {}, std::nullopt, {}, std::nullopt};
    test.request.argv = {zorbek::core::CommandArg{zorbek::core::CommandArg::Kind::Unix, "/bin/true", {}}};
    test.request.root = output_dir.parent_path().string();
    test.request.timeout = zorbek::core::Duration::seconds(60);
    test.request.max_output = 1 << 20;
    test.request.max_memory = 256u << 20;
    test.request.max_processes = 64;
    std::promise<bool> finished;
    auto ok = finished.get_future();
    boost::asio::co_spawn(
        (*runtime)->handle().executor(),
        [](zorbek::cli::process::ProcessRuntime rt, zorbek::cli::process::TestProcessRequest r,
           std::promise<bool>& done) -> boost::asio::awaitable<void> {
          auto op = zorbek::cli::process::run_test_process(std::move(rt), std::move(r));
          auto ended = co_await std::move(op);
          done.set_value(ended.has_value() && ended->termination == zorbek::core::ProcessTermination::exit(0));
        }(process, std::move(test), finished),
        boost::asio::detached);
    if (!ok.get()) {
      std::fprintf(stderr, "test process lifecycle failed\n");
      return 1;
    }
    lifecycle.push_back(since(start));

    start = Clock::now();
    pid_t pid = ::fork();
    if (pid == 0) {
      ::execl("/bin/true", "true", nullptr);
      ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    plain.push_back(since(start));
  }
  report("spawn+run+reap true in its own group", contained);
  report("whole test-process lifecycle of true", lifecycle);
  report("plain fork/exec/wait of true", plain);
  std::error_code ignored;
  std::filesystem::remove_all(output_dir, ignored);
  return (*run)->terminate() ? 0 : 1;
}
