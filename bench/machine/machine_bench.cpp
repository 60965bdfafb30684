// Drives one run of 100,000 candidates through the run machine, answering
// every effect at once, and prints the machine time per event. Only the
// `apply_event_in_place` calls are timed; building the answers is not.

#include <chrono>
#include <cstdio>
#include <deque>
#include <string>

#include <fmt/format.h>

#include "core/machine.hpp"

namespace {

using namespace zorbek::core;

constexpr std::uint64_t k_candidates = 100'000;

RunConfig bench_config(std::uint64_t jobs) {
  RunConfig c;
  c.root = "/project";
  c.selection.root = "/project";
  c.limits.jobs = jobs;
  c.limits.max_mutants = k_candidates;
  c.limits.max_candidates = k_candidates;
  c.limits.baseline_timeout = Duration::seconds(60);
  c.limits.total_timeout = Duration::seconds(3600);
  c.limits.max_memory = 1 << 30;
  c.limits.max_output = 1 << 20;
  c.limits.max_copy_size = 1ull << 40;
  c.limits.max_processes = 64;
  c.test_argv = {CommandArg{CommandArg::Kind::Unix, "python3", {}}};
  return c;
}

MutationCandidate make_candidate(std::uint64_t n) {
  MutationCandidate c;
  c.id = fmt::format("m1_{:064x}", n + 1);
  c.sequence = n;
  c.path = "pkg/module.py";
  c.span = ByteSpan{n, 2};
  c.original = "==";
  c.replacement = "!=";
  c.operator_name = "compare_eq_ne";
  c.line = static_cast<std::uint32_t>(n % 1000 + 1);
  c.file_hash = std::string(64, 'a');
  return c;
}

RunEvent answer(const RunEffect& effect, std::uint64_t jobs) {
  return std::visit(
      [&](const auto& e) -> RunEvent {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, ResolveTargets>) {
          return TargetsResolved{e.id, {AnalysisTarget{"pkg/module.py", {}, {}}}};
        } else if constexpr (std::is_same_v<T, Preflight>) {
          return PreflightCompleted{e.id, 1, jobs, static_cast<std::uint32_t>(jobs), RunFingerprint{}};
        } else if constexpr (std::is_same_v<T, CreateWorker>) {
          return WorkerCreated{e.id, e.worker};
        } else if constexpr (std::is_same_v<T, RunBaseline> || std::is_same_v<T, RunMutant>) {
          ProcessOutcome o;
          o.id = e.id;
          o.worker = e.request.worker;
          o.termination = ProcessTermination::exit(e.id.value % 3 == 0 ? 0 : 1);
          if constexpr (std::is_same_v<T, RunBaseline>) {
            o.termination = ProcessTermination::exit(0);
            return BaselineFinished{o};
          } else {
            return MutantFinished{o};
          }
        } else if constexpr (std::is_same_v<T, ObserveRemainingBudget>) {
          return RemainingBudgetObserved{e.id, Duration::seconds(3600)};
        } else if constexpr (std::is_same_v<T, AnalyzeTarget>) {
          return AnalysisFinished{e.id, AnalysisResult{{}, CandidateSpoolRef{"spool", k_candidates}, false}};
        } else if constexpr (std::is_same_v<T, LoadCandidate>) {
          // The fake spool is one candidate per line, so its offsets count lines.
          const std::uint64_t at = e.cursor.offset;
          std::optional<MutationCandidate> next;
          if (at < k_candidates) {
            next = make_candidate(at);
          }
          return CandidateLoaded{e.id, std::move(next), CandidateSpoolCursor{at + 1, e.cursor.sequence + 1}, e.worker};
        } else if constexpr (std::is_same_v<T, ApplyMutation>) {
          return MutationApplied{e.id, e.worker};
        } else if constexpr (std::is_same_v<T, ResetWorker>) {
          return WorkerReset{e.id, e.worker};
        } else if constexpr (std::is_same_v<T, VerifyOriginals>) {
          return OriginalsVerified{e.id, e.mode};
        } else if constexpr (std::is_same_v<T, LoadSession>) {
          return SessionLoaded{e.id, std::nullopt, std::nullopt};
        } else if constexpr (std::is_same_v<T, LoadStoredResult>) {
          return StoredResultLoaded{e.id, std::nullopt, e.worker};
        } else if constexpr (std::is_same_v<T, StartSession>) {
          return SessionStarted{e.id, "session"};
        } else if constexpr (std::is_same_v<T, PersistResult>) {
          return ResultPersisted{e.id, e.result.run_id, e.result.mutant_id, e.worker};
        } else if constexpr (std::is_same_v<T, FinishSession>) {
          return SessionFinished{e.id};
        } else if constexpr (std::is_same_v<T, EmitReport>) {
          return OutputEmitted{e.id};
        } else {
          return CleanupFinished{e.id, e.release};
        }
      },
      effect);
}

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
    RunEvent event = answer(queue.front(), jobs);
    queue.pop_front();
    if (!feed(std::move(event))) {
      return 1;
    }
  }
  if (machine.phase != RunPhase::Finished) {
    std::fprintf(stderr, "run did not finish\n");
    return 1;
  }
  const double per_event = static_cast<double>(machine_time.count()) / static_cast<double>(events);
  fmt::print("jobs={} candidates={} events={} machine_time={:.1f}ms per_event={:.0f}ns exit_code={} goal<1000ns {}\n",
             jobs, k_candidates, events, static_cast<double>(machine_time.count()) / 1e6, per_event,
             run_exit_code(machine), per_event < 1000.0 ? "met" : "MISSED");
  return 0;
}

}  // namespace

int main() {
  for (const std::uint64_t jobs : {1u, 8u}) {
    if (run(jobs) != 0) {
      return 1;
    }
  }
  return 0;
}
