/*
 * Drives the effect dispatcher with one effect at a time and checks the event that comes back,
 * along with what reached the fakes and the report. Effects are sent from a coroutine on a real
 * two-thread runtime, while target resolution, processes and the session store are replaced by
 * fakes. Tests change the shared run context between dispatches, and the dispatcher, built once
 * per world, sees those changes.
 */
#include "cli/run/effect_dispatcher.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <chrono>
#include <future>

#include "run_context_fixture.hpp"
#include "support/virtual_clock.hpp"

namespace zorbek::cli::run {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Answers an effect at once with a finished mutant under the same id and keeps the effect for
// comparison. The vector has no lock: a test reads it after the future has delivered the event,
// which orders the read after the write.
class RecordingProcesses final : public ProcessExecutor {
 public:
  asio::awaitable<core::RunEvent> run(core::RunEffect effect, wait::CancelSignal, wait::CancelSignal) override {
    effects.push_back(effect);
    co_return core::MutantFinished{core::ProcessOutcome{.id = core::run_effect_id(effect)}};
  }
  std::vector<core::RunEffect> effects;
};

// A store whose answers echo the ids of the request, so a test can tell that the dispatcher passed
// the right request on. Resuming is the exception: it returns a failure event, which has to reach
// the caller unchanged.
class FakeStore final : public SessionStore {
 public:
  core::RunEvent resume_lookup(const core::LoadSession& r) override {
    return core::effect_failed_other(r.id, "session.resume.active", "run is active");
  }
  core::RunEvent lookup_run(const core::LoadStoredResult& r) override {
    return core::StoredResultLoaded{r.id, {}, r.worker};
  }
  core::RunEvent claim_run(const core::StartSession& r) override { return core::SessionStarted{r.id, r.run_id}; }
  core::RunEvent persist_result(const core::PersistResult& r) override {
    return core::ResultPersisted{r.id, r.result.run_id, r.result.mutant_id, r.worker};
  }
  core::RunEvent finish_run(const core::FinishSession& r) override { return core::SessionFinished{r.id}; }
  std::optional<core::RunFailure> check_at_end() override { return std::nullopt; }
};

// Member order matters here. The dispatcher is initialised last because services() reads the
// runtime and the processes, which must exist by then. The resolver captures this, so a world has
// to stay where it was built.
struct DispatchWorld {
  testing::ProjectFixture fixture;
  std::unique_ptr<entry::Runtime> runtime =
      std::move(*entry::Runtime::create(entry::RuntimeOptions{.worker_threads = 2, .blocking_threads = 2}));
  std::shared_ptr<RunContext> context = fixture.context();
  std::shared_ptr<RecordingProcesses> processes = std::make_shared<RecordingProcesses>();
  std::vector<std::vector<target::ResolvedTarget>> resolutions;
  RunEffectDispatcher dispatcher{context, services()};

  DispatcherServices services() {
    return DispatcherServices{
        runtime->handle(), std::make_shared<zorbek::testing::VirtualClock>(),
        [this](const target::TargetResolutionRequest& r) {
          target::TargetResolutionOutcome out{r.id, {}};
          // The queue is read when an effect arrives, not when the dispatcher is built, so tests
          // can fill it later. Each call uses up the front entry, and an empty queue gives the
          // failure.
          if (resolutions.empty()) {
            out.result = std::unexpected(target::TargetResolutionFailure{"target.resolve", "no such file"});
          } else {
            out.result = resolutions.front();
            resolutions.erase(resolutions.begin());
          }
          return out;
        },
        processes, wait::CancelSignal()};
  }
  // Runs one effect to its end and returns its event, which lets the tests stay plain synchronous
  // code. The coroutine refers to the local promise and to the dispatcher, so this function must
  // not return before the event has arrived.
  core::RunEvent dispatch(core::RunEffect effect) {
    std::promise<core::RunEvent> promise;
    auto future = promise.get_future();
    asio::co_spawn(
        runtime->handle().executor(),
        [](RunEffectDispatcher& d, core::RunEffect e, std::promise<core::RunEvent>& p) -> asio::awaitable<void> {
          auto call = d.dispatch(std::move(e), wait::CancelSignal());
          auto event = co_await std::move(call);
          p.set_value(std::move(event));
        }(dispatcher, std::move(effect), promise),
        asio::detached);
    EXPECT_EQ(future.wait_for(60s), std::future_status::ready);
    return future.get();
  }
};

// Puts code and message into one string, so one comparison checks both. An event that is not a
// failure yields its debug text, which makes a mismatch readable in the test output.
std::string failure_text(const core::RunEvent& event) {
  const auto* failed = std::get_if<core::EffectFailed>(&event);
  if (!failed) {
    return "no failure: " + core::run_event_debug(event);
  }
  return core::run_error_code(failed->failure) + ": " + core::run_error_message(failed->failure);
}

std::size_t count_of(const std::string& text, std::string_view what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
    ++n;
  }
  return n;
}

TEST(EffectDispatcher, TheRemainingBudgetIsRefusedAndTestProcessesGoToTheProcessExecutor) {
  DispatchWorld w;
  const core::RunEvent refused = w.dispatch(core::ObserveRemainingBudget{core::EffectId{4}});
  EXPECT_EQ(failure_text(refused), "shell.budget.scheduler: remaining budget observation must run in the scheduler");
  EXPECT_EQ(core::run_event_completion_id(refused), core::EffectId{4});

  // The same value is dispatched and later compared, which shows that the executor received the
  // effect unaltered. The budget effect before it must not turn up in that list.
  const core::RunEffect mutant = core::RunMutant{core::EffectId{5}, {}};
  EXPECT_TRUE(std::holds_alternative<core::MutantFinished>(w.dispatch(mutant)));
  EXPECT_EQ(w.processes->effects, std::vector<core::RunEffect>{mutant});
}

TEST(EffectDispatcher, EachResolutionReplacesTheStoredTargetsAndAFailurePassesThrough) {
  DispatchWorld w;
  // Two answers are queued for three dispatches. The first two store src/a.py and then src/b.py,
  // with the size staying 1 because the list is replaced and not extended; the third finds the
  // queue empty and fails.
  w.resolutions = {{{"src/a.py", {{1, 3}}, {}}}, {{"src/b.py", {}, {"f"}}}};
  for (const char* expected : {"src/a.py", "src/b.py"}) {
    const core::RunEvent done = w.dispatch(core::ResolveTargets{core::EffectId{1}, {}});
    ASSERT_TRUE(std::holds_alternative<core::TargetsResolved>(done)) << core::run_event_debug(done);
    EXPECT_EQ(std::get<core::TargetsResolved>(done).targets.at(0).path, expected);
    // The stored targets are shared with the runtime's threads, so they are read under the
    // context's mutex.
    const std::lock_guard lock(w.context->mutex);
    ASSERT_EQ(w.context->resolved_targets->size(), 1U);
    EXPECT_EQ(w.context->resolved_targets->front().path, expected);
  }
  EXPECT_EQ(failure_text(w.dispatch(core::ResolveTargets{core::EffectId{2}, {}})), "target.resolve: no such file");
}

TEST(EffectDispatcher, SessionEffectsOpenTheStoreOnceAndNameWhatIsMissing) {
  DispatchWorld w;
  const core::RunEffect start = core::StartSession{core::EffectId{7}, "r1", 3, {}};
  EXPECT_EQ(failure_text(w.dispatch(start)), "session.missing: session effect without --session");

  // With a path but no opener in the context the failure changes from a missing session to a store
  // that cannot be opened.
  w.context->session_path = w.fixture.parent.path().string() + "/s.db";
  EXPECT_EQ(failure_text(w.dispatch(start)), "session.open: session database support is not available in this build");

  int opens = 0;
  // The first open fails and the second succeeds. A failed open must therefore not be remembered,
  // or the repeated start below would fail as well.
  w.context->session_opener = [&](const std::string&) -> std::expected<std::shared_ptr<SessionStore>, std::string> {
    if (++opens == 1) {
      return std::unexpected("database is locked");
    }
    return std::make_shared<FakeStore>();
  };
  EXPECT_EQ(failure_text(w.dispatch(start)), "session.open: database is locked");
  EXPECT_EQ(w.dispatch(start), core::RunEvent(core::SessionStarted{core::EffectId{7}, "r1"}));
  EXPECT_EQ(w.dispatch(core::FinishSession{core::EffectId{8}, "r1", true}),
            core::RunEvent(core::SessionFinished{core::EffectId{8}}));
  EXPECT_EQ(failure_text(w.dispatch(core::LoadSession{core::EffectId{9}, 3, {}})),
            "session.resume.active: run is active");
  // One failed and one successful open make two. The finish and the load after them used the store
  // that was already open.
  EXPECT_EQ(opens, 2);
}

TEST(EffectDispatcher, RunStartedCarriesThisPlatformAndTheToolVersion) {
  DispatchWorld w;
  w.context->tool_version = "9.8.7";
  core::report::RunStarted started;
  started.header.run_id = "r1";
  // Both values are deliberately wrong for this run, so finding linux and 9.8.7 in the report
  // proves that the dispatcher replaced them on the way out.
  started.versions = {"windows", "0.0.0"};
  EXPECT_EQ(w.dispatch(core::EmitReport{core::EffectId{3}, started}),
            core::RunEvent(core::OutputEmitted{core::EffectId{3}}));
  EXPECT_NE(w.fixture.report_lines->find("\"linux\""), std::string::npos) << *w.fixture.report_lines;
  EXPECT_NE(w.fixture.report_lines->find("\"9.8.7\""), std::string::npos);
  EXPECT_EQ(w.fixture.report_lines->find("windows"), std::string::npos);
}

TEST(EffectDispatcher, AFailedBaselineIsPrecededByWhatItPrinted) {
  struct Case {
    std::string_view name;
    core::ProcessTermination termination;
    std::size_t warnings;
  };
  const std::string token = "123e4567-e89b-42d3-a456-426614174000";
  // A baseline that exits with 0 prints no warnings. Exit 1 and a timeout each give two
  // baseline.output warnings, of which one carries the spooled text, so boom appears once.
  for (const Case& c :
       {Case{"exit 0", core::ProcessTermination::exit(0), 0}, Case{"exit 1", core::ProcessTermination::exit(1), 2},
        Case{"timeout", core::ProcessTermination::of(core::ProcessTermination::Kind::Timeout), 2}}) {
    SCOPED_TRACE(c.name);
    DispatchWorld w;
    w.context->process_output_directory = w.fixture.parent.path().string();
    // The spool file is named after the token plus .bin. Its content, boom and a newline, is five
    // bytes, matching the two fives in the reference below.
    w.fixture.parent.write(token + ".bin", "boom\n");
    core::report::BaselineFinished baseline;
    baseline.header.run_id = "r1";
    baseline.termination = c.termination;
    baseline.output = core::OutputSpoolRef{token, 5, 5};
    EXPECT_EQ(w.dispatch(core::EmitReport{core::EffectId{3}, baseline}),
              core::RunEvent(core::OutputEmitted{core::EffectId{3}}));
    const std::string& lines = *w.fixture.report_lines;
    EXPECT_EQ(count_of(lines, "\"baseline.output\""), c.warnings) << lines;
    EXPECT_EQ(count_of(lines, "boom"), c.warnings == 0 ? 0U : 1U);
    if (c.warnings > 0) {
      // The last warning has to stand before the first baseline_finished, which puts both warnings
      // ahead of the event.
      EXPECT_LT(lines.rfind("\"baseline.output\""), lines.find("baseline_finished"));
    }
  }
}

TEST(EffectDispatcher, AnUnreadableBaselineSpoolBecomesAWarningAndTheEventStillGoesOut) {
  DispatchWorld w;
  w.context->process_output_directory = w.fixture.parent.path().string();
  core::report::BaselineFinished baseline;
  baseline.header.run_id = "r1";
  baseline.termination = core::ProcessTermination::exit(2);
  // This token is refused as invalid, so there is no output to show. The dispatch must still end
  // in OutputEmitted, with the reason placed in the report.
  baseline.output = core::OutputSpoolRef{"not-a-token", 5, 5};
  EXPECT_EQ(w.dispatch(core::EmitReport{core::EffectId{3}, baseline}),
            core::RunEvent(core::OutputEmitted{core::EffectId{3}}));
  EXPECT_NE(w.fixture.report_lines->find("invalid output spool token: not-a-token"), std::string::npos)
      << *w.fixture.report_lines;
}

// A run's warnings have no place for the file, so the warning of an
// analysis cut at the candidate limit names it in its message.
TEST(EffectDispatcher, AnAnalysisCutAtTheCandidateLimitWarnsNamingTheFile) {
  DispatchWorld w;
  // Two == comparisons offer two candidates to the single operator enabled below. The effect
  // allows 1, so the analysis stops short and marks its result as truncated.
  w.fixture.project.write("src/pkg/cmp.py", "a = 1 == 2\nb = 3 == 4\n");
  w.context->analyzer.root = w.fixture.project.path().string();
  // Where a run keeps the spool: in a folder of its own that it removes, here
  // the fixture's.
  w.context->analyzer.spool_directory = w.fixture.parent.path().string();
  w.context->config.operators = {core::MutationOperator::compare_eq_ne};
  const core::RunEvent done =
      w.dispatch(core::AnalyzeTarget{core::EffectId{6}, core::AnalysisTarget{"src/pkg/cmp.py", {}, {}}, 1, true});
  const auto* finished = std::get_if<core::AnalysisFinished>(&done);
  // A failed analysis would arrive as another event type and leave this pointer null, so the check
  // has to stop the test before the result is read.
  ASSERT_NE(finished, nullptr) << core::run_event_debug(done);
  EXPECT_TRUE(finished->result.truncated);
  ASSERT_EQ(finished->result.warnings.size(), 1U);
  EXPECT_EQ(finished->result.warnings[0].code, "candidate_limit");
  EXPECT_EQ(finished->result.warnings[0].message, "src/pkg/cmp.py: candidate limit reached before analysis completed");
}

}  // namespace
}  // namespace zorbek::cli::run
