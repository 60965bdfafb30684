// Drives one run of 100,000 candidates through the run loop with executors
// that answer at once, on one thread, and prints the loop's own time per
// mutant: the whole run's time minus the time of the same run fed straight
// to the machine (which the machine bench measures). Both the wall time and
// the process's CPU time are shown: on a loaded machine only the CPU time
// says what the loop costs.

#include <chrono>
#include <cstdio>
#include <ctime>
#include <deque>
#include <memory>
#include <string>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "../machine/instant_run.hpp"
#include "cli/run/execute.hpp"
#include "cli/run/run_loop.hpp"
#include "core/machine.hpp"

namespace {

using namespace zorbek::core;
namespace asio = boost::asio;
namespace run = zorbek::cli::run;
namespace cm = zorbek::cli::wait;

using zorbek::bench::answer;
using zorbek::bench::bench_config;
using zorbek::bench::k_candidates;
using zorbek::bench::make_candidate;

// Each stub executor below hands its effect to answer() and returns the event at once, without
// waiting and without looking at the cancel signals. What is left to measure is the loop's
// handling of effects and events.
struct Processes final : run::ProcessExecutor {
  std::uint64_t jobs;
  explicit Processes(std::uint64_t j) : jobs(j) {}
  asio::awaitable<RunEvent> run(RunEffect effect, cm::CancelSignal, cm::CancelSignal) override {
    co_return answer(effect, jobs);
  }
};
struct Workspaces final : run::WorkspaceExecutor {
  std::uint64_t jobs;
  explicit Workspaces(std::uint64_t j) : jobs(j) {}
  RunEvent run(const RunEffect& effect, bool) override { return answer(effect, jobs); }
};
struct Dispatcher final : run::EffectDispatcher {
  std::uint64_t jobs;
  explicit Dispatcher(std::uint64_t j) : jobs(j) {}
  asio::awaitable<RunEvent> dispatch(RunEffect effect, cm::CancelSignal) override { co_return answer(effect, jobs); }
};
// Holds the latch as a member because published() returns a reference to it, so the reference
// stays valid as long as the monitor does.
struct Disk final : run::DiskMonitor {
  run::DiskStopLatch latch;
  run::DiskStopLatch& published() override { return latch; }
  // The outer expected holds a value and that value is an empty optional: the sample succeeded and
  // there is no stop to report.
  std::expected<std::optional<DiskStopReport>, std::string> sample() override { return std::nullopt; }
  bool stop(zorbek::cli::wait::Duration /*budget*/) override { return true; }
  std::expected<std::uint64_t, std::string> measure_execution_root() override { return 0; }
  run::DiskFigures final_figures() override { return {}; }
};
struct Finalizer final : run::RunFinalizer {
  run::BackendClose close_backend() override { return {{}, true, true}; }
};

// CPU time of the whole process so far.
std::chrono::nanoseconds cpu_now() {
  // The clock adds up the time of all threads of the process. Seconds and nanoseconds are joined
  // into one count: 1 s and 250,000,000 ns give 1,250,000,000 ns.
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

struct Spent {
  std::chrono::nanoseconds wall{};
  std::chrono::nanoseconds cpu{};
};

// The baseline that run_once subtracts. It must build its machine with the same arguments as
// run_once does, or the difference would no longer be the loop's cost alone.
Spent machine_only(std::uint64_t jobs) {
  RunMachine machine =
      new_run_machine(bench_config(jobs), "run-bench", ResourceControl{"portable", ResourceMode::best_effort});
  // Effects are answered in the order in which the machine gave them out, one at a time.
  std::deque<RunEffect> queue;
  const auto start = std::chrono::steady_clock::now();
  const auto cpu_start = cpu_now();
  auto first = apply_event_in_place(machine, Start{});
  for (auto& e : *first) {
    queue.push_back(std::move(e));
  }
  while (!queue.empty()) {
    // The event is made from the front effect before pop_front destroys that effect. New effects
    // join at the back, and the run is over when an answer leaves the queue empty.
    auto result = apply_event_in_place(machine, answer(queue.front(), jobs));
    queue.pop_front();
    for (auto& e : *result) {
      queue.push_back(std::move(e));
    }
  }
  return {std::chrono::steady_clock::now() - start, cpu_now() - cpu_start};
}

int run_once(std::uint64_t jobs) {
  // Declared first so that it is destroyed last: the executors and the clock below refer to it.
  asio::io_context io;
  run::RunLoopContext context;
  context.executor = io.get_executor();
  // The same io_context serves blocking work too, so everything runs on the one thread that calls
  // io.run().
  context.blocking_executor = io.get_executor();
  context.clock = std::make_shared<cm::SteadyClock>(io.get_executor());
  // Computed from the context's own clock, which therefore has to be set first.
  context.total_deadline = cm::deadline_after(context.clock->now(), std::chrono::hours(1));
  context.jobs = static_cast<std::uint32_t>(jobs);
  context.processes = std::make_shared<Processes>(jobs);
  context.workspaces = std::make_shared<Workspaces>(jobs);
  context.dispatcher = std::make_shared<Dispatcher>(jobs);
  context.disk = std::make_shared<Disk>();
  context.finalizer = std::make_shared<Finalizer>();
  // The product's root cleanup over a run that made no roots on disk.
  context.roots = std::make_shared<run::ShellRootCleaner>(std::make_shared<run::RunRootSet>(), context.clock);
  RunMachine machine =
      new_run_machine(bench_config(jobs), "run-bench", ResourceControl{"portable", ResourceMode::best_effort});
  // Empty until the completion handler has run; after that the inner expected tells a finished run
  // from a failed one.
  std::optional<std::expected<run::RunLoopOutcome, zorbek::core::RunFailures>> result;
  const auto start = std::chrono::steady_clock::now();
  const auto cpu_start = cpu_now();
  // This only queues the coroutine; io.run() executes it. The handler writes to result by
  // reference, which holds because io.run() returns before result goes out of scope.
  asio::co_spawn(io, run::run_effect_loop(std::move(context), std::move(machine)),
                 [&](std::exception_ptr, std::expected<run::RunLoopOutcome, zorbek::core::RunFailures> r) {
                   result = std::move(r);
                 });
  io.run();
  const auto whole = std::chrono::steady_clock::now() - start;
  const auto whole_cpu = cpu_now() - cpu_start;
  // The order of the tests matters: the inner expected may be read only once the optional is known
  // to be filled.
  if (!result || !*result) {
    const std::string failure = result ? zorbek::core::run_failures_text(result->error()) : "no result";
    std::fprintf(stderr, "run failed: %s\n", failure.c_str());
    return 1;
  }
  // Needs a fresh machine, since the one above was moved into the loop.
  const Spent alone = machine_only(jobs);
  // For example, a run of 300 ms with 100 ms for the machine leaves 200 ms, which over 100,000
  // candidates is 2,000 ns each. Noise can make the result negative if the baseline took longer.
  const auto per_mutant = [](std::chrono::nanoseconds loop, std::chrono::nanoseconds machine_part) {
    return static_cast<double>((loop - machine_part).count()) / static_cast<double>(k_candidates);
  };
  const double wall = per_mutant(whole, alone.wall);
  const double cpu = per_mutant(whole_cpu, alone.cpu);
  // Only the CPU figure decides the verdict, and exactly 5000 ns still counts as met. A missed
  // goal is printed but does not change the exit status.
  fmt::print(
      "jobs={} mutants={} loop_run={:.1f}ms machine_alone={:.1f}ms loop_per_mutant={:.0f}ns "
      "loop_cpu={:.1f}ms machine_alone_cpu={:.1f}ms loop_cpu_per_mutant={:.0f}ns goal<=5000ns {}\n",
      jobs, k_candidates, static_cast<double>(whole.count()) / 1e6, static_cast<double>(alone.wall.count()) / 1e6, wall,
      static_cast<double>(whole_cpu.count()) / 1e6, static_cast<double>(alone.cpu.count()) / 1e6, cpu,
      cpu <= 5000.0 ? "met" : "MISSED");
  return 0;
}

}  // namespace

int main() {
  // Runs once with one job and once with eight; a failure in the first ends the bench before the
  // second.
  for (const std::uint64_t jobs : {1u, 8u}) {
    if (run_once(jobs) != 0) {
      return 1;
    }
  }
  return 0;
}
