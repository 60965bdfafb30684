/*
 * Drives a run machine through a whole run with no real processes, files or clock. A test steps
 * the machine with an event and gets effects back; `World` turns each effect into the event that
 * completes it, and `run_fifo` feeds that event to the script until the queue is empty. Effects
 * and completions are matched by the effect's id, which the answers carry back unchanged. The
 * script remembers the events it was fed and the reports the machine issued, while the world
 * remembers the reports it answered.
 */
#pragma once
// Shared pieces of the run machine tests: a small run configuration, made-up
// candidates, readable printing of effects and events, and `Script`, which
// holds a machine and feeds it one event per step.

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/machine.hpp"

namespace zorbek::core {

// GoogleTest finds PrintTo by argument-dependent lookup, so these overloads sit in the namespace
// of the effect and event types, not in `testing` with the other helpers.
inline void PrintTo(const RunEffect& effect, std::ostream* os) { *os << run_effect_debug(effect); }
inline void PrintTo(const RunEvent& event, std::ostream* os) { *os << run_event_debug(event); }

}  // namespace zorbek::core

namespace zorbek::core::testing {

inline RunConfig small_config(std::uint64_t jobs = 1) {
  RunConfig c;
  c.root = "/project";
  c.selection.root = "/project";
  c.selection.files = {"pkg/a.py"};
  c.limits.jobs = jobs;
  c.limits.max_mutants = 100;
  c.limits.max_candidates = 1000;
  c.limits.analyzer_timeout = Duration::seconds(30);
  c.limits.baseline_timeout = Duration::seconds(60);
  c.limits.total_timeout = Duration::seconds(600);
  c.limits.max_memory = 1 << 30;
  c.limits.max_output = 1 << 20;
  c.limits.max_copy_size = 1 << 30;
  // The `ull` is needed: 8 << 30 is 2^33, which overflows a 32-bit int, while the 1 << 30 limits
  // still fit.
  c.limits.max_workspace_size = 8ull << 30;
  c.limits.min_free_space = 1 << 20;
  c.limits.max_processes = 64;
  c.test_argv = {CommandArg{CommandArg::Kind::Unix, "python3", {}}, CommandArg{CommandArg::Kind::Unix, "-m", {}},
                 CommandArg{CommandArg::Kind::Unix, "pytest", {}}};
  return c;
}

inline MutationCandidate candidate(std::uint64_t n) {
  MutationCandidate c;
  c.id = fmt::format("m1_{:064x}", n + 1);
  c.sequence = n;
  c.path = "pkg/a.py";
  // Start and length: candidate 0 covers bytes 0 to 2 and candidate 1 bytes 4 to 6, so made-up
  // candidates in the shared file never overlap. The length matches the two bytes of "==".
  c.span = ByteSpan{n * 4, 2};
  c.original = "==";
  c.replacement = "!=";
  c.operator_name = "compare_eq_ne";
  c.line = static_cast<std::uint32_t>(n + 1);
  c.file_hash = std::string(64, 'a');
  return c;
}

inline ResourceControl hard_control() { return ResourceControl{"linux_cgroup_v2", ResourceMode::hard}; }

inline ProcessOutcome outcome(EffectId id, std::optional<std::uint32_t> worker, ProcessTermination termination,
                              Duration elapsed = Duration{1, 0}) {
  ProcessOutcome o;
  o.id = id;
  o.worker = worker;
  o.termination = termination;
  o.elapsed = elapsed;
  o.output = OutputSpoolRef{"spool-1", 10, 10};
  return o;
}

// The report event of an EmitReport effect, or null.
inline const OutputEvent* report_of(const RunEffect& effect) {
  const auto* emit = std::get_if<EmitReport>(&effect);
  // The pointer leads into `effect` and is valid only as long as that effect lives, so a caller
  // that keeps the report has to copy it, as `Script::step` does.
  return emit ? &emit->event : nullptr;
}

// A short shape of an effect for flow assertions: "EmitReport:mutant_finished",
// "RunMutant:1", "CreateWorker:0", "VerifyOriginals:3", "Cleanup".
inline std::string shape(const RunEffect& effect) {
  // Indexed by the position of the alternative held in the event variant, so the names must stay
  // in the order of its alternatives; a reordering there would still compile and mislabel the
  // shapes.
  static constexpr std::string_view k_reports[] = {"run_started",     "baseline_finished", "mutant_started",
                                                   "mutant_finished", "diagnostic",        "run_finished"};
  const std::string debug = run_effect_debug(effect);
  // Keeps what stands before the first brace; with no brace, find gives npos and the whole debug
  // string is the name.
  const std::string name = debug.substr(0, debug.find('{'));
  return std::visit(
      [&](const auto& e) -> std::string {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, EmitReport>) {
          return fmt::format("EmitReport:{}", k_reports[e.event.index()]);
        } else if constexpr (std::is_same_v<T, CreateWorker> || std::is_same_v<T, LoadCandidate> ||
                             std::is_same_v<T, ApplyMutation> || std::is_same_v<T, ResetWorker> ||
                             std::is_same_v<T, LoadStoredResult> || std::is_same_v<T, PersistResult>) {
          return fmt::format("{}:{}", name, e.worker);
        } else if constexpr (std::is_same_v<T, RunMutant>) {
          // A request without a worker shows as 99, so it stands out in a failed comparison
          // instead of throwing.
          return fmt::format("RunMutant:{}", e.request.worker.value_or(99));
        } else if constexpr (std::is_same_v<T, VerifyOriginals>) {
          return fmt::format("VerifyOriginals:{}", e.mode);
        } else {
          return name;
        }
      },
      effect);
}

inline std::vector<std::string> shapes(const std::vector<RunEffect>& effects) {
  std::vector<std::string> out;
  for (const auto& e : effects) {
    out.push_back(shape(e));
  }
  return out;
}

// Holds one machine and feeds it events; a MachineError fails the test.
class Script {
 public:
  explicit Script(RunMachine machine) : machine_(std::move(machine)) {}

  std::vector<RunEffect> step(RunEvent event) {
    // Logged before the event is applied, because the event is moved away below and because a
    // failure message should end with the event that caused it.
    log_.push_back(run_event_debug(event));
    auto result = apply_event_in_place(machine_, std::move(event));
    if (!result) {
      ADD_FAILURE() << "machine error: " << machine_error_display(result.error()) << "\nlog:\n" << log();
      return {};
    }
    for (const auto& effect : *result) {
      if (const auto* report = report_of(effect)) {
        // Collected as soon as the machine issues the report, whether or not anyone answers the
        // effect later; `World::written` grows only on the answer.
        reports_.push_back(*report);
      }
    }
    return std::move(*result);
  }

  // The message of the error that `event` provokes ("" when it succeeds).
  std::string error_of(RunEvent event) {
    // Neither the log nor the collected reports change here, so a probe for an error leaves no
    // trace in what later assertions read from them.
    auto result = apply_event(machine_, std::move(event));
    return result ? std::string() : machine_error_display(result.error());
  }

  RunMachine& machine() { return machine_; }
  const std::vector<OutputEvent>& reports() const { return reports_; }
  std::string log() const {
    std::string out;
    for (const auto& line : log_) {
      out += line + "\n";
    }
    return out;
  }

 private:
  RunMachine machine_;
  std::vector<std::string> log_;
  std::vector<OutputEvent> reports_;
};

inline EffectId id_of(const std::vector<RunEffect>& effects, std::size_t index) {
  // `at` throws on an index past the end, so a step that issued too few effects fails the test
  // instead of reading out of bounds.
  return run_effect_id(effects.at(index));
}

// The outside world of a run as a test describes it: it answers every
// effect with its ordinary completion.
struct World {
  std::vector<AnalysisTarget> targets = {AnalysisTarget{"pkg/a.py", {}, {}}};
  std::vector<MutationCandidate> spool;
  ProcessTermination baseline = ProcessTermination::exit(0);
  Duration baseline_elapsed{1, 200'000'000};
  // pytest exits with 0 when the tests pass and 1 when some fail, so by default the baseline
  // passes and every mutant makes the tests fail. A test replaces this function to vary the result
  // by request.
  std::function<ProcessTermination(const ProcessRequest&)> mutant = [](const ProcessRequest&) {
    return ProcessTermination::exit(1);
  };
  std::function<std::optional<StoredResult>(const LoadStoredResult&)> stored = [](const LoadStoredResult&) {
    return std::optional<StoredResult>();
  };
  std::optional<std::string> resumed_run;
  std::string session_run = "session-run";
  Duration remaining = Duration::seconds(3600);
  std::vector<std::string> written;  // debug forms of the reports written

  RunEvent answer(const RunEffect& effect) {
    return std::visit(
        [&](const auto& e) -> RunEvent {
          using T = std::decay_t<decltype(e)>;
          if constexpr (std::is_same_v<T, ResolveTargets>) {
            return TargetsResolved{e.id, targets};
          } else if constexpr (std::is_same_v<T, Preflight>) {
            return PreflightCompleted{e.id, 100, 100 * jobs, static_cast<std::uint32_t>(jobs), RunFingerprint{}};
          } else if constexpr (std::is_same_v<T, CreateWorker>) {
            return WorkerCreated{e.id, e.worker};
          } else if constexpr (std::is_same_v<T, RunBaseline>) {
            return BaselineFinished{outcome(e.id, e.request.worker, baseline, baseline_elapsed)};
          } else if constexpr (std::is_same_v<T, ObserveRemainingBudget>) {
            return RemainingBudgetObserved{e.id, remaining};
          } else if constexpr (std::is_same_v<T, AnalyzeTarget>) {
            AnalysisResult result;
            // Only the last target's answer carries the spool, with the count for the whole run;
            // the answers before it hold a default result.
            if (e.last) {
              result.spool = CandidateSpoolRef{"spool", spool.size()};
            }
            return AnalysisFinished{e.id, result};
          } else if constexpr (std::is_same_v<T, LoadCandidate>) {
            // The fake spool is one candidate per line, so its offsets count lines.
            const std::uint64_t at = e.cursor.offset;
            // With two candidates, offset 0 yields the first and moves the cursor to 1. At offset
            // 2 nothing is left: the answer holds no candidate and both cursor fields stay as they
            // were, so asking again gives the same end.
            std::optional<MutationCandidate> next;
            if (at < spool.size()) {
              next = spool[at];
            }
            return CandidateLoaded{
                e.id, next, CandidateSpoolCursor{at + (next ? 1 : 0), e.cursor.sequence + (next ? 1 : 0)}, e.worker};
          } else if constexpr (std::is_same_v<T, ApplyMutation>) {
            return MutationApplied{e.id, e.worker};
          } else if constexpr (std::is_same_v<T, RunMutant>) {
            return MutantFinished{outcome(e.id, e.request.worker, mutant(e.request))};
          } else if constexpr (std::is_same_v<T, ResetWorker>) {
            return WorkerReset{e.id, e.worker};
          } else if constexpr (std::is_same_v<T, VerifyOriginals>) {
            return OriginalsVerified{e.id, e.mode};
          } else if constexpr (std::is_same_v<T, LoadSession>) {
            return SessionLoaded{e.id, resumed_run, std::nullopt};
          } else if constexpr (std::is_same_v<T, LoadStoredResult>) {
            return StoredResultLoaded{e.id, stored(e), e.worker};
          } else if constexpr (std::is_same_v<T, StartSession>) {
            return SessionStarted{e.id, session_run};
          } else if constexpr (std::is_same_v<T, PersistResult>) {
            return ResultPersisted{e.id, e.result.run_id, e.result.mutant_id, e.worker};
          } else if constexpr (std::is_same_v<T, FinishSession>) {
            return SessionFinished{e.id};
          } else if constexpr (std::is_same_v<T, EmitReport>) {
            written.push_back(run_effect_debug(effect));
            return OutputEmitted{e.id};
          } else {
            // Whatever has no branch above is answered as a cleanup. A new effect type without a
            // `release` member fails to compile here, but one that has it would quietly get the
            // wrong completion, so give it its own branch.
            return CleanupFinished{e.id, e.release};
          }
        },
        effect);
  }

  // The worker count that the Preflight answer reports. It is separate from the `jobs` given to
  // `small_config`, and nothing here keeps the two equal.
  std::uint64_t jobs = 1;
};

// Answers effects first in, first out until nothing is outstanding. Returns
// the shapes of every effect issued, in order.
inline std::vector<std::string> run_fifo(Script& script, World& world, std::vector<RunEffect> effects) {
  std::vector<std::string> issued;
  std::deque<RunEffect> queue(effects.begin(), effects.end());
  for (const auto& e : effects) {
    issued.push_back(shape(e));
  }
  // Stops at the first failure in the current test, since a machine error makes `step` return no
  // effects and the list would be cut short anyway. The leading `::` is required: inside this
  // namespace, plain `testing` means `zorbek::core::testing`.
  while (!queue.empty() && !::testing::Test::HasFailure()) {
    RunEffect next = std::move(queue.front());
    queue.pop_front();
    for (auto& e : script.step(world.answer(next))) {
      // The shape is taken before the move below empties the effect. New effects join the back: if
      // A and B are queued and A yields C, B is answered before C.
      issued.push_back(shape(e));
      queue.push_back(std::move(e));
    }
  }
  return issued;
}

}  // namespace zorbek::core::testing
