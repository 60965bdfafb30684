// Drives one run of 100,000 candidates through the run machine, answering
// every effect at once, and prints the machine time per event. Only the
// `apply_event_in_place` calls are timed; building the answers is not.

#include <chrono>
#include <cstdio>
#include <deque>
#include <string>

#include <fmt/format.h>

#include "core/machine.hpp"
#include "instant_run.hpp"

namespace {

using namespace zorbek::core;

using zorbek::bench::answer;
using zorbek::bench::bench_config;
using zorbek::bench::k_candidates;
using zorbek::bench::make_candidate;

// Works as an event loop over a first-in, first-out queue of effects. `feed` applies one event,
// adds its time to the total and queues the effects that come back; the loop then answers the
// oldest effect and feeds that event in turn. `Start` sets it going, and it ends when no effect is
// left or the machine reports an error.
int run(std::uint64_t jobs) {
  RunMachine machine =
      new_run_machine(bench_config(jobs), "run-bench", ResourceControl{"portable", ResourceMode::best_effort});
  std::deque<RunEffect> queue;
  std::uint64_t events = 0;
  std::chrono::nanoseconds machine_time{0};
  auto feed = [&](RunEvent event) {
    const auto start = std::chrono::steady_clock::now();
    auto result = apply_event_in_place(machine, std::move(event));
    machine_time += std::chrono::steady_clock::now() - start;
    ++events;
    if (!result) {
      std::fprintf(stderr, "machine error: %s\n", machine_error_display(result.error()).c_str());
      return false;
    }
    for (auto& e : *result) {
      queue.push_back(std::move(e));
    }
    return true;
  };
  if (!feed(Start{})) {
    return 1;
  }
  while (!queue.empty()) {
    // The answer is built before the pop because it reads the effect by reference.
    RunEvent event = answer(queue.front(), jobs);
    queue.pop_front();
    if (!feed(std::move(event))) {
      return 1;
    }
  }
  // An empty queue alone does not prove success: the machine could have stopped asking before its
  // last phase.
  if (machine.phase != RunPhase::Finished) {
    std::fprintf(stderr, "run did not finish\n");
    return 1;
  }
  // `Start` has been counted by now, so the divisor is at least 1.
  const double per_event = static_cast<double>(machine_time.count()) / static_cast<double>(events);
  fmt::print("jobs={} candidates={} events={} machine_time={:.1f}ms per_event={:.0f}ns exit_code={} goal<1000ns {}\n",
             jobs, k_candidates, events, static_cast<double>(machine_time.count()) / 1e6, per_event,
             run_exit_code(machine), per_event < 1000.0 ? "met" : "MISSED");
  return 0;
}

}  // namespace

int main() {
  // A failure with 1 job skips the run with 8.
  for (const std::uint64_t jobs : {1u, 8u}) {
    if (run(jobs) != 0) {
      return 1;
    }
  }
  return 0;
}
