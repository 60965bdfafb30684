// The run both run benches drive: 100,000 candidates of one file, and an
// answer to every effect that succeeds at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "core/machine.hpp"

namespace zorbek::bench {

using namespace zorbek::core;

// Plays the part of files, workers and test processes for the run machine, so a driver can carry a
// run through without real work. `bench_config` sets the limits, and `answer` turns one effect
// into the event that reports its completion, handing back the effect's id. No state is kept
// between calls: the place in the spool travels in the cursor of the `LoadCandidate` effect.
// `k_candidates` ties the parts together, since the config limits, the analysis result and the end
// of the spool use it.
inline constexpr std::uint64_t k_candidates = 100'000;

inline RunConfig bench_config(std::uint64_t jobs) {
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
  // The shift needs a 64-bit operand: 40 is past the width of a 32-bit int, while the two shifts
  // above still fit in one.
  c.limits.max_copy_size = 1ull << 40;
  c.limits.max_processes = 64;
  c.test_argv = {CommandArg{CommandArg::Kind::Unix, "python3", {}}};
  return c;
}

inline MutationCandidate make_candidate(std::uint64_t n) {
  MutationCandidate c;
  // Unique per candidate and padded to 64 hex digits; n + 1 keeps the digits from being all zero.
  // The last one, n = 99,999, ends in 186a0.
  c.id = fmt::format("m1_{:064x}", n + 1);
  c.sequence = n;
  c.path = "pkg/module.py";
  c.span = ByteSpan{n, 2};
  c.original = "==";
  c.replacement = "!=";
  c.operator_name = "compare_eq_ne";
  // Lines run from 1 to 1000 and then repeat: n = 999 gives 1000, n = 1000 gives 1 again.
  c.line = static_cast<std::uint32_t>(n % 1000 + 1);
  c.file_hash = std::string(64, 'a');
  return c;
}

// The branch is picked at compile time from the effect's type. An effect type without a branch of
// its own lands in the final else, so it compiles there only if it has `id` and `release`.
inline RunEvent answer(const RunEffect& effect, std::uint64_t jobs) {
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
          // Gives mutants both outcomes in a repeatable way: id 3 exits with 0, ids 4 and 5 with
          // 1.
          o.termination = ProcessTermination::exit(e.id.value % 3 == 0 ? 0 : 1);
          if constexpr (std::is_same_v<T, RunBaseline>) {
            // A baseline exits with 0 whatever its id, replacing the value chosen above.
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
          // Offset 99,999 yields the last candidate; at 100,000 `next` stays empty, which is how
          // the end of the spool is told. The cursor moves on by one in both cases.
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

}  // namespace zorbek::bench
