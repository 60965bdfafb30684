// Spawn, run and reap `true` under the run's backend (a cgroup per process
// when one can be made, else the portable backend, each test in namespaces
// of its own where they can be made): through the backend's calls alone,
// and through the whole test-process lifecycle (output spool, pipe readers,
// the wait, the end of the tree and the drain); beside a plain
// fork/exec/wait of `true` in the same run. Prints p50 and p95 in
// milliseconds, for the backend's calls also of each of their parts (the
// spawn, the placement and release, the wait, the group's end). Then the
// whole lifecycle again (each in a worker copy, as a run's test starts), a
// tenth of a second after the last one each time,
// as a worker starts its tests (a spawn right after another finds the
// kernel's locks warm, which one after a pause may not). Then the
// cost a spawn puts on the spawner's other threads: eight threads keep
// writing over a heap of their own (as a run's runtime threads do), first
// alone, then while held children of `true` are spawned, released and
// reaped one after another, then alone again; prints the rate of pages they
// write while spawning against the mean rate alone, and the spawns' p50 and
// p95 meanwhile. bench/process/compare.py runs two builds of it in turn.
// Usage: zorbek_bench_process [count] [--without-writers] [--without-view]
// (default 1000; without the threads that write, the last part is left out;
// without the view, a test's worker copy is bound onto itself but the
// folder above it is not covered).

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <filesystem>
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "cli/entry/runtime.hpp"
#include "cli/process/process_lifecycle.hpp"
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

constexpr int k_writer_threads = 8;
constexpr std::size_t k_writer_heap = std::size_t{32} << 20;
constexpr std::size_t k_page = 4096;
constexpr auto k_phase = std::chrono::seconds(2);

// Threads that write one byte to every page of a heap of their own, over
// and over, and count the pages.
class HeapWriters {
 public:
  HeapWriters() {
    for (int i = 0; i < k_writer_threads; ++i) {
      heaps_.push_back(std::make_unique<unsigned char[]>(k_writer_heap));
    }
    for (auto& heap : heaps_) {
      threads_.emplace_back([this, data = heap.get()] { write(data); });
    }
  }
  ~HeapWriters() {
    stop_ = true;
    for (auto& thread : threads_) {
      thread.join();
    }
  }
  HeapWriters(const HeapWriters&) = delete;
  HeapWriters& operator=(const HeapWriters&) = delete;

  std::uint64_t pages() const { return pages_.load(std::memory_order_relaxed); }

 private:
  void write(unsigned char* data) {
    for (unsigned char round = 1; !stop_; ++round) {
      for (std::size_t at = 0; at < k_writer_heap && !stop_; at += k_page) {
        data[at] = round;
      }
      pages_.fetch_add(k_writer_heap / k_page, std::memory_order_relaxed);
    }
  }

  std::vector<std::unique_ptr<unsigned char[]>> heaps_;
  std::vector<std::thread> threads_;
  std::atomic<bool> stop_ = false;
  std::atomic<std::uint64_t> pages_ = 0;
};

// Pages per second the writers manage over one phase, with `step` run
// meanwhile until the phase is over (nothing when it is empty).
template <typename Step>
double writer_rate(const HeapWriters& writers, Step step) {
  const auto start = Clock::now();
  const auto pages = writers.pages();
  while (Clock::now() - start < k_phase) {
    if (!step()) {
      return -1;
    }
  }
  return static_cast<double>(writers.pages() - pages) / std::chrono::duration<double>(Clock::now() - start).count();
}

// The writers' rate while held children are spawned one after another,
// against their mean rate alone before and after; -1 when a spawn fails.
int spawn_beside_busy_threads(SystemProcessSpawner& spawner) {
  HeapWriters writers;
  auto idle = [] {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return true;
  };
  std::vector<double> spawns;
  auto spawn = [&] {
    auto start = Clock::now();
    auto child = spawner.spawn_held(SpawnRequest{"/bin/true", {"true"}, {}, {}, StdinMode::null, {}});
    if (!child || !(*child)->release() || !(*child)->wait_and_drain({})) {
      return false;
    }
    spawns.push_back(since(start));
    return true;
  };
  const double before = writer_rate(writers, idle);
  const double spawning = writer_rate(writers, spawn);
  const double after = writer_rate(writers, idle);
  if (spawning < 0) {
    std::fprintf(stderr, "spawn beside busy threads failed\n");
    return 1;
  }
  std::printf("heap writers while spawning / alone: %.3f (%.0f vs %.0f pages/s, %d threads)\n",
              spawning / ((before + after) / 2), spawning, (before + after) / 2, k_writer_threads);
  report("spawn+run+reap true beside the writers", spawns);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int count = argc > 1 ? std::atoi(argv[1]) : 1000;
  bool writers = true;
  bool view = true;
  for (int i = 2; i < argc; ++i) {
    const std::string flag = argv[i];
    if (flag == "--without-writers") {
      writers = false;
    } else if (flag == "--without-view") {
      view = false;
    } else {
      return 2;
    }
  }
  if (count <= 0) {
    return 2;
  }
  auto run = create_run_job(true);
  if (!run) {
    std::fprintf(stderr, "%s\n", resource_error_text(run.error()).c_str());
    return 1;
  }
  const char* isolation = (*run)->isolation() == ChildIsolation::own_namespaces        ? "own namespaces"
                          : (*run)->isolation() == ChildIsolation::with_user_namespace ? "with a user namespace"
                                                                                       : "none";
  std::printf("backend: %s, isolation: %s\n", std::string(job_mechanism_name((*run)->mechanism())).c_str(), isolation);
  auto runtime = zorbek::cli::entry::Runtime::create(
      zorbek::cli::entry::RuntimeOptions{.worker_threads = 2, .blocking_threads = 4});
  if (!runtime) {
    return 1;
  }
  auto output_dir = std::filesystem::temp_directory_path() / ("zorbek-bench-process-" + std::to_string(::getpid()));
  auto process = zorbek::cli::process::process_runtime_new(*run, output_dir.string());
  const auto covered = output_dir / "workspaces";
  const auto worker_root = covered / "run-1" / "worker-1" / "workspace";
  std::filesystem::create_directories(worker_root);
  std::filesystem::create_directories(covered / "run-1" / "snapshot-1" / "workspace");
  process.blocking = (*runtime)->handle().blocking_executor();
  SystemProcessSpawner spawner;
  std::vector<double> lifecycle;
  std::vector<double> contained;
  // The parts of `contained`: the group made and the child spawned held,
  // placed, released to exec, and waited for, then the group classified,
  // emptied and removed.
  std::vector<double> spawned;
  std::vector<double> released;
  std::vector<double> waited;
  std::vector<double> removed;
  std::vector<double> plain;
  // One test process of `true` through the whole lifecycle; whether it
  // ended as it should.
  const auto run_lifecycle = [&] {
    zorbek::cli::process::TestProcessRequest test{zorbek::core::EffectId{1}, {}, std::nullopt, {}, std::nullopt};
    test.request.argv = {zorbek::core::CommandArg{zorbek::core::CommandArg::Kind::Unix, "/bin/true", {}}};
    test.request.root = worker_root.string();
    // As a run's test starts: in its worker copy, below the folder of the
    // run roots, which in its namespaces it sees nothing else of (with
    // --without-view the folder is not covered).
    test.environment = zorbek::cli::process::TestEnvironment{worker_root.string(), {{"PATH", "/usr/bin:/bin"}}};
    test.environment->covered_directory = view ? covered.string() : std::string();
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
    return ok.get();
  };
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
    spawned.push_back(since(start));
    auto part = Clock::now();
    if (!child || !(*job)->attach((*child)->pid()) || !(*child)->release()) {
      return 1;
    }
    released.push_back(since(part));
    part = Clock::now();
    auto outcome = (*child)->wait_and_drain({});
    waited.push_back(since(part));
    part = Clock::now();
    if (!outcome || !(*job)->classify() || !(*job)->terminate()) {
      return 1;
    }
    job->reset();  // removes the group
    removed.push_back(since(part));
    contained.push_back(since(start));

    start = Clock::now();
    if (!run_lifecycle()) {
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
  report("  group made, child spawned held", spawned);
  report("  placed in the group and released", released);
  report("  waited for and reaped", waited);
  report("  group classified, emptied, removed", removed);
  report("whole test-process lifecycle of true", lifecycle);
  report("plain fork/exec/wait of true", plain);
  std::vector<double> spaced;
  for (int i = 0; i < std::max(1, count / 5); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const auto start = Clock::now();
    if (!run_lifecycle()) {
      std::fprintf(stderr, "test process lifecycle failed\n");
      return 1;
    }
    spaced.push_back(since(start));
  }
  report("whole lifecycle, 100 ms after the last", spaced);
  std::error_code ignored;
  std::filesystem::remove_all(output_dir, ignored);
  if (writers && spawn_beside_busy_threads(spawner) != 0) {
    return 1;
  }
  return (*run)->terminate() ? 0 : 1;
}
