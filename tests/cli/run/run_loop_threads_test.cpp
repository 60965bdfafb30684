// The run loop on a pool of threads, as the product runs it: the ordered
// report writer ends its writing on a thread of its own while the loop
// decides what to do next. Fakes of their own here, safe to call from any
// thread; the clock is the real one.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>

#include "../../core/machine_fixture.hpp"
#include "cli/run/execute.hpp"
#include "cli/run/run_loop.hpp"

namespace zorbek::cli::run {
namespace {

namespace asio = boost::asio;
using core::testing::candidate;
using core::testing::outcome;
using namespace std::chrono_literals;

struct Shared {
  std::vector<core::MutationCandidate> spool;
  std::uint32_t jobs = 1;
  std::mutex mutex;
  std::vector<core::OutputEvent> written;  // guarded by mutex
  std::atomic<std::uint64_t> spin{0};
};

// A few microseconds of real work, so that writes end at varied instants.
void spin(Shared& shared, std::uint64_t rounds) {
  for (std::uint64_t i = 0; i < rounds; ++i) {
    shared.spin.fetch_add(1, std::memory_order_relaxed);
  }
}

core::RunEvent answer(Shared& s, const core::RunEffect& effect) {
  return std::visit(
      [&](const auto& e) -> core::RunEvent {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, core::ResolveTargets>) {
          return core::TargetsResolved{e.id, {core::AnalysisTarget{"pkg/a.py", {}, {}}}};
        } else if constexpr (std::is_same_v<T, core::Preflight>) {
          return core::PreflightCompleted{e.id, 10, 10ull * s.jobs, s.jobs, core::RunFingerprint{}};
        } else if constexpr (std::is_same_v<T, core::CreateWorker>) {
          return core::WorkerCreated{e.id, e.worker};
        } else if constexpr (std::is_same_v<T, core::RunBaseline>) {
          return core::BaselineFinished{outcome(e.id, e.request.worker, core::ProcessTermination::exit(0))};
        } else if constexpr (std::is_same_v<T, core::ObserveRemainingBudget>) {
          return core::RemainingBudgetObserved{e.id, core::Duration::seconds(100)};
        } else if constexpr (std::is_same_v<T, core::AnalyzeTarget>) {
          core::AnalysisResult result;
          if (e.last) {
            result.spool = core::CandidateSpoolRef{"spool", s.spool.size()};
          }
          return core::AnalysisFinished{e.id, result};
        } else if constexpr (std::is_same_v<T, core::LoadCandidate>) {
          const std::uint64_t at = e.cursor.offset;
          std::optional<core::MutationCandidate> next;
          if (at < s.spool.size()) {
            next = s.spool[at];
          }
          return core::CandidateLoaded{
              e.id, next, core::CandidateSpoolCursor{at + (next ? 1 : 0), e.cursor.sequence + (next ? 1 : 0)},
              e.worker};
        } else if constexpr (std::is_same_v<T, core::ApplyMutation>) {
          return core::MutationApplied{e.id, e.worker};
        } else if constexpr (std::is_same_v<T, core::RunMutant>) {
          return core::MutantFinished{outcome(e.id, e.request.worker, core::ProcessTermination::exit(1))};
        } else if constexpr (std::is_same_v<T, core::ResetWorker>) {
          return core::WorkerReset{e.id, e.worker};
        } else if constexpr (std::is_same_v<T, core::VerifyOriginals>) {
          return core::OriginalsVerified{e.id, e.mode};
        } else if constexpr (std::is_same_v<T, core::EmitReport>) {
          spin(s, 200);
          const std::lock_guard lock(s.mutex);
          s.written.push_back(e.event);
          return core::OutputEmitted{e.id};
        } else if constexpr (std::is_same_v<T, core::Cleanup>) {
          return core::CleanupFinished{e.id, e.release};
        } else {
          return core::EffectFailed{e.id, core::RunError{core::RunError::Other{"test.unexpected", "not scripted"}}};
        }
      },
      effect);
}

class Processes final : public ProcessExecutor {
 public:
  explicit Processes(std::shared_ptr<Shared> s) : s_(std::move(s)) {}
  asio::awaitable<core::RunEvent> run(core::RunEffect effect, wait::CancelSignal, wait::CancelSignal) override {
    auto s = s_;
    co_return answer(*s, effect);
  }

 private:
  std::shared_ptr<Shared> s_;
};

class Workspaces final : public WorkspaceExecutor {
 public:
  explicit Workspaces(std::shared_ptr<Shared> s) : s_(std::move(s)) {}
  core::RunEvent run(const core::RunEffect& effect, bool) override { return answer(*s_, effect); }

 private:
  std::shared_ptr<Shared> s_;
};

class Dispatcher final : public EffectDispatcher {
 public:
  explicit Dispatcher(std::shared_ptr<Shared> s) : s_(std::move(s)) {}
  asio::awaitable<core::RunEvent> dispatch(core::RunEffect effect, wait::CancelSignal) override {
    auto s = s_;
    co_return answer(*s, effect);
  }

 private:
  std::shared_ptr<Shared> s_;
};

class Disk final : public DiskMonitor {
 public:
  DiskStopLatch& published() override { return latch_; }
  std::expected<std::optional<core::DiskStopReport>, std::string> sample() override { return std::nullopt; }
  std::optional<wait::JobReceiver<SampleAnswer>> start_worker_sample(
      std::uint32_t, CopyState, const std::shared_ptr<const wait::Clock>&) override {
    return std::nullopt;
  }
  bool stop(wait::Duration) override { return true; }
  DiskFigures final_figures() override { return {}; }
  std::expected<std::uint64_t, std::string> measure_execution_root() override { return 0; }

 private:
  DiskStopLatch latch_;
};

class Finalizer final : public RunFinalizer {
 public:
  BackendClose close_backend() override { return {{}, true, true}; }
};

// One run of the loop on `pool` over `candidates` candidates of which
// `max_mutants` run; its outcome and the report written.
struct ThreadedRun {
  std::expected<RunLoopOutcome, core::RunFailures> result = std::unexpected(core::RunFailures{});
  std::vector<core::OutputEvent> written;
  std::chrono::steady_clock::duration took{};
};

ThreadedRun run_on(asio::thread_pool& pool, std::uint64_t candidates, std::uint64_t max_mutants, std::uint32_t jobs) {
  auto shared = std::make_shared<Shared>();
  shared->jobs = jobs;
  for (std::uint64_t i = 0; i < candidates; ++i) {
    shared->spool.push_back(candidate(i));
  }
  core::RunConfig config = core::testing::small_config(jobs);
  config.limits.max_mutants = max_mutants;
  RunLoopContext context;
  context.executor = pool.get_executor();
  context.blocking_executor = pool.get_executor();
  context.clock = std::make_shared<wait::SteadyClock>(pool.get_executor());
  // Far enough for any healthy run on a loaded machine, near enough that a
  // lost wake-up ends on it instead of hanging the test.
  context.total_deadline = wait::deadline_after(context.clock->now(), 20s);
  context.jobs = jobs;
  context.processes = std::make_shared<Processes>(shared);
  context.workspaces = std::make_shared<Workspaces>(shared);
  context.dispatcher = std::make_shared<Dispatcher>(shared);
  context.disk = std::make_shared<Disk>();
  context.finalizer = std::make_shared<Finalizer>();
  // The product's root cleanup over a run that made no roots on disk.
  context.roots = std::make_shared<ShellRootCleaner>(std::make_shared<RunRootSet>(), context.clock);
  context.spawn_cleanup = [](std::move_only_function<void()> job) -> std::expected<void, std::string> {
    job();
    return {};
  };
  auto machine = core::new_run_machine(config, "run-1", core::testing::hard_control());
  std::promise<std::expected<RunLoopOutcome, core::RunFailures>> done;
  auto future = done.get_future();
  const auto began = std::chrono::steady_clock::now();
  asio::co_spawn(pool, run_effect_loop(std::move(context), std::move(machine)),
                 [&done](std::exception_ptr error, std::expected<RunLoopOutcome, core::RunFailures> r) {
                   if (error) {
                     r = std::unexpected(core::RunFailures{{{}, "the loop threw"}});
                   }
                   done.set_value(std::move(r));
                 });
  ThreadedRun run;
  run.result = future.get();
  run.took = std::chrono::steady_clock::now() - began;
  const std::lock_guard lock(shared->mutex);
  run.written = shared->written;
  return run;
}

// Many candidates over the mutant limit: each is listed not run, two report
// events at a time, one candidate load after the other, while the writer
// keeps settling and starting again on another thread. Every such run
// reaches its report: none stalls with work queued, none waits for a
// wake-up that already went (it would end on its total timeout, exit 4).
TEST(RunLoopThreads, ANotRunStreamAlwaysGoesOnToItsReport) {
  asio::thread_pool pool(4);
  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE(::testing::Message() << "round " << round);
    const std::uint32_t jobs = 1 + static_cast<std::uint32_t>(round % 3);
    ThreadedRun run = run_on(pool, 540, 2, jobs);
    ASSERT_TRUE(run.result.has_value()) << core::run_failures_text(run.result.error());
    ASSERT_FALSE(run.written.empty());
    const auto* finished = std::get_if<core::report::RunFinished>(&run.written.back());
    ASSERT_NE(finished, nullptr) << "no run_finished last";
    EXPECT_EQ(finished->summary.counts.not_run, 538u);
    EXPECT_EQ(run.result->exit_code, finished->summary.exit_code);
    EXPECT_EQ(run.result->reported_exit_code, finished->summary.exit_code);
    EXPECT_LT(run.took, 10s) << "the run waited for its total timeout";
    if (::testing::Test::HasFailure()) {
      return;
    }
  }
  pool.join();
}

}  // namespace
}  // namespace zorbek::cli::run
