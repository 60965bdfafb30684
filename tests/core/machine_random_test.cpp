// A randomized run loop: answers the machine's outstanding effects in random
// order, injects failures and stops at random points (never while a report
// write is in flight, as the real loop promises), and checks the machine's
// promises after every step and at the end of each run.

#include <gtest/gtest.h>

#include <map>
#include <random>

#include "core/machine.hpp"
#include "machine_fixture.hpp"

namespace zorbek::core {
namespace {

using testing::candidate;
using testing::hard_control;
using testing::outcome;
using testing::small_config;

// The random inputs of one run, drawn once before the machine exists. At most one of
// selected_order and filter is set, and selection is set exactly when one of them is.
struct Setup {
  RunConfig config;
  std::vector<MutationCandidate> spool;
  std::optional<std::vector<std::string>> selected_order;
  std::optional<std::set<std::string, std::less<>>> filter;
  std::optional<VerificationSelection> selection;
  std::size_t targets = 1;
};

// Plays one seeded run. step feeds the machine an event and checks what comes back, add queues the
// new effects in outstanding_, and answer turns a queued effect into the next event. Reports that
// were written collect in written_, which check_final replays once the machine has finished.
class RandomRun {
 public:
  explicit RandomRun(std::uint32_t seed) : rng_(seed) {}

  void run() {
    make_setup();
    RunMachine machine = build_machine();
    std::vector<RunEffect> first = step(machine, Start{});
    add(first);
    // The cap turns a machine that keeps issuing effects without finishing into a failed assertion
    // below instead of a hung test.
    for (int steps = 0; steps < 20000 && machine.phase != RunPhase::Finished; ++steps) {
      // step reports a refused event with ADD_FAILURE, which is not fatal, so HasFatalFailure
      // alone would miss it and failed_ carries it here.
      if (::testing::Test::HasFatalFailure() || failed_) {
        return;
      }
      // The machine refuses completions of retired effects, so they must leave the queue before
      // one is picked. Doing this before the emptiness check also keeps a stall from hiding behind
      // retired entries.
      drop_retired(machine);
      // Stops come only between steps, when the effect last taken has been answered. A report
      // still queued here has therefore not reached written_, and dropping it loses nothing
      // already written. The continue lets drop_retired run before the next pick.
      if (injections_ < 3 && chance(0.02)) {
        ++injections_;
        inject_stop(machine);
        continue;
      }
      if (outstanding_.empty()) {
        FAIL() << "machine stalled in phase " << run_phase_name(machine.phase) << " with nothing outstanding";
      }
      std::uniform_int_distribution<std::size_t> pick(0, outstanding_.size() - 1);
      std::size_t index = pick(rng_);
      // The pick may land on any report, but the oldest one is taken. With a reset, report A, a
      // mutant run and report B queued, picking index 3 becomes index 1, report A.
      if (std::holds_alternative<EmitReport>(outstanding_[index])) {
        // One writer writes report events in the order they were issued.
        index = static_cast<std::size_t>(
            std::find_if(outstanding_.begin(), outstanding_.end(),
                         [](const RunEffect& e) { return std::holds_alternative<EmitReport>(e); }) -
            outstanding_.begin());
      }
      // Taken out of the vector before it is answered, because add may grow outstanding_ and would
      // invalidate a reference into it.
      RunEffect effect = std::move(outstanding_[index]);
      outstanding_.erase(outstanding_.begin() + static_cast<std::ptrdiff_t>(index));
      RunEvent event = answer(effect);
      add(step(machine, std::move(event)));
    }
    ASSERT_EQ(machine.phase, RunPhase::Finished) << "run did not finish";
    check_final(machine);
  }

 private:
  bool chance(double p) { return std::bernoulli_distribution(p)(rng_); }
  // Uniform over 0 to n - 1. n must not be zero, since 0 - 1 wraps to the largest 64-bit value.
  std::uint64_t below(std::uint64_t n) { return std::uniform_int_distribution<std::uint64_t>(0, n - 1)(rng_); }

  void make_setup() {
    setup_.config = small_config(1 + below(4));
    // The limit of 1 to 10 mutants meets a spool of 0 to 11 candidates, so runs fall on both sides
    // of it.
    setup_.config.limits.max_mutants = 1 + below(10);
    if (chance(0.3)) {
      setup_.config.session = SessionConfig{"/tmp/s.db"};
      setup_.config.resume = chance(0.5);
    }
    const std::uint64_t count = below(12);
    for (std::uint64_t i = 0; i < count; ++i) {
      setup_.spool.push_back(candidate(i));
    }
    setup_.targets = 1 + below(3);
    // The count check comes first because candidate(0) and below(count) further down need at least
    // one candidate.
    if (count > 0 && chance(0.3)) {
      std::vector<std::string> ids;
      for (std::uint64_t i = 0; i < count; ++i) {
        if (chance(0.5)) {
          ids.push_back(candidate(i).id);
        }
      }
      // The coin flips may pick nothing; a selection here always names at least one candidate.
      if (ids.empty()) {
        ids.push_back(candidate(0).id);
      }
      // Shuffled so that a selected order usually differs from the order of the spool.
      std::shuffle(ids.begin(), ids.end(), rng_);
      if (chance(0.5)) {
        setup_.selected_order = ids;
      } else {
        setup_.filter.emplace(ids.begin(), ids.end());
      }
      VerificationSelection selection;
      selection.mode = chance(0.5) ? VerificationSelectionMode::top : VerificationSelectionMode::candidate_ids;
      selection.selected = ids.size();
      setup_.selection = selection;
      if (chance(0.3)) {
        setup_.spool.push_back(candidate(below(count)));  // a repeated ID, run once
      }
      // Verify runs have no session.
      setup_.config.session.reset();
      setup_.config.resume = false;
    }
  }

  RunMachine build_machine() {
    // The two selection forms use different constructors; planned() tests them in the same order.
    RunMachine m = setup_.selected_order
                       ? new_run_machine(setup_.config, "run-r", hard_control(), *setup_.selected_order)
                   : setup_.filter ? new_run_machine(setup_.config, "run-r", hard_control(), *setup_.filter)
                                   : new_run_machine(setup_.config, "run-r", hard_control());
    return setup_.selection ? run_machine_replace_list(std::move(m), *setup_.selection) : m;
  }

  std::vector<RunEffect> step(RunMachine& machine, RunEvent event) {
    // The text and the candidate's ID are copied now because the event is moved into the machine
    // below, and loaded points into that event.
    const std::string text = run_event_debug(event);
    auto loaded = std::get_if<CandidateLoaded>(&event);
    std::optional<std::string> loaded_id;
    if (loaded != nullptr && loaded->candidate) {
      loaded_id = loaded->candidate->id;
    }
    auto result = apply_event_in_place(machine, std::move(event));
    if (!result) {
      failed_ = true;
      ADD_FAILURE() << "machine error after " << text << ": " << machine_error_display(result.error());
      return {};
    }
    // Noted only after the machine accepted the event. The answer at the end of the spool has no
    // candidate and leaves loaded_id empty.
    if (loaded_id) {
      note_loaded(machine, *loaded_id);
    }
    check_step(machine, *result);
    return std::move(*result);
  }

  // Which loaded candidates the machine took on: each must be reported once.
  void note_loaded(const RunMachine& machine, const std::string& id) {
    // Without a filter every loaded candidate counts. loaded_ is a set, so a repeated candidate
    // still calls for one report, not two.
    const bool wanted = !machine.candidate_filter || machine.candidate_filter->contains(id);
    if (wanted) {
      loaded_.insert(id);
    }
  }

  void check_step(const RunMachine& machine, const std::vector<RunEffect>& effects) {
    for (const RunEffect& effect : effects) {
      const EffectId id = run_effect_id(effect);
      // last_id_ starts at 0 and lives for the whole run, so the first identity must be at least 1
      // and none can be used twice.
      EXPECT_GT(id.value, last_id_) << "identities must grow";
      last_id_ = id.value;
      // An effect that is not registered as pending could never be completed.
      EXPECT_TRUE(machine.pending.contains(id));
    }
    // Killed and survived mutants stay out of this sum: one timeout and two mutants not run must
    // give three inconclusive, however many were killed.
    EXPECT_EQ(machine.summary.inconclusive, machine.summary.timeout + machine.summary.out_of_memory +
                                                machine.summary.process_limit + machine.summary.error +
                                                machine.summary.not_run);
  }

  void add(std::vector<RunEffect> effects) {
    // Appending keeps outstanding_ in issue order, which the search for the oldest report in run
    // depends on.
    for (auto& e : effects) {
      outstanding_.push_back(std::move(e));
    }
  }

  void drop_retired(const RunMachine& machine) {
    std::erase_if(outstanding_, [&](const RunEffect& e) { return machine.retired.contains(run_effect_id(e)); });
  }

  // Stops are not completions and carry no effect identity; the machine may still answer them with
  // new effects, which are queued like the others.
  void inject_stop(RunMachine& machine) {
    switch (below(3)) {
      case 0: add(step(machine, Interrupted{})); break;
      case 1: add(step(machine, TotalTimeoutExpired{})); break;
      default:
        add(step(machine, DiskStopped{DiskStopReport{DiskStopCode::workspace_size_exceeded, 1, 1, {}, {}}}));
        break;
    }
  }

  std::optional<RunError> maybe_failure(const RunEffect& effect) {
    // Failures share the limit of three with injected stops, so a run is disturbed at most three
    // times before it has to finish.
    if (injections_ >= 3 || !chance(0.01)) {
      return std::nullopt;
    }
    ++injections_;
    if (std::holds_alternative<EmitReport>(effect)) {
      return RunError{RunError::ReportIo{"write", "broken pipe"}};
    }
    if (std::holds_alternative<Cleanup>(effect) && chance(0.5)) {
      return RunError{RunError::WorkspaceCleanup{true, "deferred"}};
    }
    return RunError{RunError::Other{"test.failure", "injected"}};
  }

  RunEvent answer(const RunEffect& effect) {
    const EffectId id = run_effect_id(effect);
    // Once one report write has failed, all later ones fail as well. This comes before
    // maybe_failure and so uses up none of the injections.
    if (report_broken_ && std::holds_alternative<EmitReport>(effect)) {
      return EffectFailed{id, RunError{RunError::ReportIo{"write", "broken pipe"}}};
    }
    // The flags set here tell check_final which of its promises an injected failure has lifted.
    if (auto failure = maybe_failure(effect)) {
      if (std::holds_alternative<EmitReport>(effect)) {
        report_broken_ = true;
      }
      if (std::holds_alternative<FinishSession>(effect)) {
        session_finish_failed_ = true;
      }
      if (std::holds_alternative<LoadCandidate>(effect)) {
        read_failed_ = true;
      }
      return EffectFailed{id, std::move(*failure)};
    }
    // Overload resolution on the effect's type chooses the answer, so a new kind of effect needs
    // its own answer_ok before this compiles.
    return std::visit([&](const auto& e) { return answer_ok(e); }, effect);
  }

  RunEvent answer_ok(const ResolveTargets& e) {
    return TargetsResolved{e.id, std::vector<AnalysisTarget>(setup_.targets, AnalysisTarget{"pkg/a.py", {}, {}})};
  }
  RunEvent answer_ok(const Preflight& e) {
    const auto jobs = static_cast<std::uint32_t>(setup_.config.limits.jobs);
    // The total must equal bytes per worker times workers or the machine refuses the preflight: 3
    // jobs give 10 x 3 = 30.
    return PreflightCompleted{e.id, 10, 10ull * jobs, jobs, RunFingerprint{}};
  }
  RunEvent answer_ok(const CreateWorker& e) { return WorkerCreated{e.id, e.worker}; }
  RunEvent answer_ok(const RunBaseline& e) {
    return BaselineFinished{
        outcome(e.id, e.request.worker, chance(0.05) ? ProcessTermination::exit(1) : ProcessTermination::exit(0))};
  }
  RunEvent answer_ok(const ObserveRemainingBudget& e) {
    return RemainingBudgetObserved{e.id, Duration::seconds(below(50))};
  }
  RunEvent answer_ok(const AnalyzeTarget& e) {
    AnalysisResult result;
    if (chance(0.1)) {
      result.warnings.push_back({"invalid_syntax", "bad"});
    }
    // Only the answer for the last target carries the spool. Its size counts a repeated candidate
    // twice.
    if (e.last) {
      result.spool = CandidateSpoolRef{"spool", setup_.spool.size()};
      result.truncated = !setup_.filter && !setup_.selected_order && chance(0.05);
    }
    return AnalysisFinished{e.id, result};
  }
  RunEvent answer_ok(const LoadCandidate& e) {
    // The fake spool is one candidate per line, so its offsets count lines.
    const std::uint64_t at = e.cursor.offset;
    std::optional<MutationCandidate> next;
    if (at < setup_.spool.size()) {
      next = setup_.spool[at];
    }
    // The cursor moves only when a candidate was found. With two candidates the offsets go 0, 1,
    // 2, and a load at 2 returns nothing and stays at 2.
    return CandidateLoaded{e.id, next, CandidateSpoolCursor{at + (next ? 1 : 0), e.cursor.sequence + (next ? 1 : 0)},
                           e.worker};
  }
  RunEvent answer_ok(const ApplyMutation& e) { return MutationApplied{e.id, e.worker}; }
  RunEvent answer_ok(const RunMutant& e) {
    static const ProcessTermination k_terms[] = {ProcessTermination::exit(0),
                                                 ProcessTermination::exit(1),
                                                 ProcessTermination::exit(2),
                                                 ProcessTermination::of(ProcessTermination::Kind::Timeout),
                                                 ProcessTermination::of(ProcessTermination::Kind::OutOfMemory),
                                                 ProcessTermination::of(ProcessTermination::Kind::ProcessLimit),
                                                 ProcessTermination::of(ProcessTermination::Kind::Cancelled)};
    // The bound 7 is the length of k_terms and has to change with it.
    ProcessOutcome o = outcome(e.id, e.request.worker, k_terms[below(7)]);
    o.output_close_timed_out = chance(0.05);
    return MutantFinished{o};
  }
  RunEvent answer_ok(const ResetWorker& e) { return WorkerReset{e.id, e.worker}; }
  RunEvent answer_ok(const VerifyOriginals& e) { return OriginalsVerified{e.id, e.mode}; }
  RunEvent answer_ok(const LoadSession& e) {
    if (chance(0.5)) {
      return SessionLoaded{e.id, std::string("old-run"), std::nullopt};
    }
    return SessionLoaded{e.id, std::nullopt, FreshReason::no_prior_run};
  }
  RunEvent answer_ok(const LoadStoredResult& e) {
    std::optional<StoredResult> stored;
    if (chance(0.4)) {
      // The cast needs MutationStatus to have enumerators for all values from 0 to 6.
      stored = StoredResult{e.mutant_id, static_cast<MutationStatus>(below(7))};
    }
    return StoredResultLoaded{e.id, stored, e.worker};
  }
  RunEvent answer_ok(const StartSession& e) { return SessionStarted{e.id, "session-run"}; }
  RunEvent answer_ok(const PersistResult& e) {
    return ResultPersisted{e.id, e.result.run_id, e.result.mutant_id, e.worker};
  }
  RunEvent answer_ok(const FinishSession& e) { return SessionFinished{e.id}; }
  RunEvent answer_ok(const EmitReport& e) {
    // Failed emissions never get here, so written_ holds just the events whose write was
    // confirmed.
    written_.push_back(e.event);
    return OutputEmitted{e.id};
  }
  // Hands back exactly the reservations the effect named; the machine refuses a cleanup that
  // releases more or fewer.
  RunEvent answer_ok(const Cleanup& e) { return CleanupFinished{e.id, e.release}; }

  void check_final(const RunMachine& machine) {
    ReportSequence sequence;
    std::set<std::uint64_t> numbers;
    std::map<std::string, int> finished;
    std::vector<MutationStatus> statuses;
    for (const OutputEvent& event : written_) {
      EXPECT_TRUE(numbers.insert(output_event_header(event).sequence).second) << "report event written twice";
      auto error = report_sequence_record(sequence, report_event_view(event));
      // The message is evaluated only when the expectation fails, so error is dereferenced only
      // when it holds a value.
      EXPECT_FALSE(error.has_value()) << report_sequence_error_display(*error);
      if (const auto* f = std::get_if<report::MutantFinished>(&event)) {
        ++finished[f->candidate.id];
        statuses.push_back(f->status);
      }
    }
    if (report_broken_) {
      return;  // the writer failed: the report is known to be cut short
    }
    // Has to be fatal, as back() on an empty vector is undefined.
    ASSERT_FALSE(written_.empty());
    const auto* run_finished = std::get_if<report::RunFinished>(&written_.back());
    ASSERT_NE(run_finished, nullptr) << "the report ends with run_finished";
    // Counts are rebuilt from the individual mutant_finished events, then compared with both the
    // report's totals and the machine's own.
    EXPECT_EQ(run_finished->summary.counts, summarize_statuses(statuses));
    EXPECT_EQ(machine.summary, summarize_statuses(statuses));
    // The session may fail to finish after run_finished has fixed its exit code. The machine's
    // code then becomes 2, or 130 if interrupted, and need not match the report.
    if (session_finish_failed_) {
      EXPECT_EQ(run_exit_code(machine), machine.interrupted ? 130u : 2u);
    } else {
      EXPECT_EQ(run_finished->summary.exit_code, run_exit_code(machine));
    }
    for (const auto& [id, count] : finished) {
      EXPECT_EQ(count, 1) << id << " reported more than once";
    }
    for (const std::string& id : loaded_) {
      EXPECT_EQ(finished.count(id), 1u) << id << " was loaded but never reported";
    }
    // Once the mutants had their spool, every planned one is reported,
    // whatever ended the run, unless the spool itself could not be read.
    if (machine.candidate_spool && !read_failed_) {
      for (const std::string& id : planned()) {
        EXPECT_EQ(finished.count(id), 1u) << id << " was planned but never reported";
      }
    }
  }

  std::set<std::string> planned() const {
    if (setup_.selected_order) {
      return {setup_.selected_order->begin(), setup_.selected_order->end()};
    }
    if (setup_.filter) {
      return {setup_.filter->begin(), setup_.filter->end()};
    }
    // Every spool entry counts, whatever max_mutants says: with 11 candidates and a limit of 1,
    // all 11 must still be reported. The set folds a repeated candidate into one.
    std::set<std::string> ids;
    for (const MutationCandidate& c : setup_.spool) {
      ids.insert(c.id);
    }
    return ids;
  }

  // The single source of randomness. Adding, removing or reordering a draw changes what every seed
  // plays.
  std::mt19937 rng_;
  Setup setup_;
  std::vector<RunEffect> outstanding_;
  std::vector<OutputEvent> written_;
  std::set<std::string> loaded_;
  std::uint64_t last_id_ = 0;
  int injections_ = 0;
  bool report_broken_ = false;
  bool session_finish_failed_ = false;
  bool read_failed_ = false;
  bool failed_ = false;
};

TEST(MachineRandomized, EveryRunFinishesAndKeepsItsPromises) {
  for (std::uint32_t seed = 1; seed <= 3000; ++seed) {
    // Puts the seed into each failure message, so that a failing run can be played again alone.
    SCOPED_TRACE(::testing::Message() << "seed " << seed);
    RandomRun run(seed);
    run.run();
    // Ends at the first failing seed, counting non-fatal failures too, so its messages are not
    // buried under those of later seeds.
    if (::testing::Test::HasFailure()) {
      break;
    }
  }
}

}  // namespace
}  // namespace zorbek::core
