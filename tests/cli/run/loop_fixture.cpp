/*
 * Answers the run loop's effects from a shared Script and drives the loop on a virtual clock, so
 * delays cost no real time. Each executor counts an effect as started, records its kind, waits as
 * scripted and counts it as ended before it answers or throws. World::run wires the fakes into a
 * context, then alternates between running ready handlers and stepping the clock until the loop
 * has a result and both counts match. The run's roots are real directories whose cleanup steps can
 * be made to fail or hang.
 */
#include "loop_fixture.hpp"

#include <filesystem>
#include <fstream>

#include <boost/asio/co_spawn.hpp>

#include "cli/workspace/roots/managed_root.hpp"
#include "cli/workspace/roots/markers.hpp"
#include "cli/workspace/roots/release.hpp"
#include "cli/workspace/roots/run_root.hpp"

namespace zorbek::cli::run::testing {

using core::testing::outcome;

namespace {

core::RunEvent ok(Script& s, const core::ResolveTargets& e) {
  (void)s;
  return core::TargetsResolved{e.id, {core::AnalysisTarget{"pkg/a.py", {}, {}}}};
}
core::RunEvent ok(Script& s, const core::Preflight& e) {
  return core::PreflightCompleted{e.id, 10, 10ull * s.jobs, s.jobs, core::RunFingerprint{}};
}
core::RunEvent ok(Script&, const core::CreateWorker& e) { return core::WorkerCreated{e.id, e.worker}; }
core::RunEvent ok(Script&, const core::RunBaseline& e) {
  return core::BaselineFinished{outcome(e.id, e.request.worker, core::ProcessTermination::exit(0))};
}
core::RunEvent ok(Script&, const core::ObserveRemainingBudget& e) {
  return core::RemainingBudgetObserved{e.id, core::Duration::seconds(100)};
}
core::RunEvent ok(Script& s, const core::AnalyzeTarget& e) {
  core::AnalysisResult result;
  if (e.last) {
    result.spool = core::CandidateSpoolRef{"spool", s.spool.size()};
  }
  return core::AnalysisFinished{e.id, result};
}
core::RunEvent ok(Script& s, const core::LoadCandidate& e) {
  // The offset is an index into the script's candidates. With two of them, offsets 0 and 1 yield a
  // candidate and move the cursor on by one; offset 2 yields none and leaves the cursor where it
  // is.
  const std::uint64_t at = e.cursor.offset;
  std::optional<core::MutationCandidate> next;
  if (at < s.spool.size()) {
    next = s.spool[at];
  }
  return core::CandidateLoaded{
      e.id, next, core::CandidateSpoolCursor{at + (next ? 1 : 0), e.cursor.sequence + (next ? 1 : 0)}, e.worker};
}
core::RunEvent ok(Script&, const core::ApplyMutation& e) { return core::MutationApplied{e.id, e.worker}; }
core::RunEvent ok(Script& s, const core::RunMutant& e) {
  return core::MutantFinished{outcome(e.id, e.request.worker, s.termination(core::RunEffect(e)))};
}
core::RunEvent ok(Script&, const core::ResetWorker& e) { return core::WorkerReset{e.id, e.worker}; }
core::RunEvent ok(Script&, const core::VerifyOriginals& e) { return core::OriginalsVerified{e.id, e.mode}; }
core::RunEvent ok(Script&, const core::LoadSession& e) {
  return core::SessionLoaded{e.id, std::nullopt, core::FreshReason::no_prior_run};
}
core::RunEvent ok(Script&, const core::LoadStoredResult& e) {
  return core::StoredResultLoaded{e.id, std::nullopt, e.worker};
}
core::RunEvent ok(Script&, const core::StartSession& e) { return core::SessionStarted{e.id, "session-run"}; }
core::RunEvent ok(Script&, const core::PersistResult& e) {
  return core::ResultPersisted{e.id, e.result.run_id, e.result.mutant_id, e.worker};
}
core::RunEvent ok(Script&, const core::FinishSession& e) { return core::SessionFinished{e.id}; }
core::RunEvent ok(Script& s, const core::EmitReport& e) {
  s.written.push_back(e.event);
  return core::OutputEmitted{e.id};
}
core::RunEvent ok(Script&, const core::Cleanup& e) { return core::CleanupFinished{e.id, e.release}; }

// Ends scripted work: answers, fails or throws as the script says.
core::RunEvent finish(Script& s, const core::RunEffect& effect) {
  // Counted before the throw, or World::run would wait for a match of started and ended that never
  // comes. A throw wins over a failure, and a failure over the normal answer.
  ++s.ended;
  if (s.throws(effect)) {
    throw std::runtime_error("executor broke");
  }
  if (auto failure = s.failure(effect)) {
    return core::EffectFailed{core::run_effect_id(effect), std::move(*failure)};
  }
  return answer_ok(s, effect);
}

}  // namespace

core::RunEvent answer_ok(Script& s, const core::RunEffect& effect) {
  // Overload resolution picks the answer, so an effect type without an ok overload does not
  // compile. Called directly, this counts nothing as ended.
  return std::visit([&](const auto& e) { return ok(s, e); }, effect);
}

asio::awaitable<core::RunEvent> FakeProcesses::run(core::RunEffect effect, wait::CancelSignal run_cancel,
                                                   wait::CancelSignal spawn_cancel) {
  // Copies in the coroutine frame keep the script and clock alive across the waits, even if the
  // executor goes away meanwhile.
  auto script = script_;
  auto clock = clock_;
  ++script->started;
  script->kinds.push_back(core::run_effect_kind(effect));
  {
    // The lock is held for the check and released before the first co_await, so the coroutine does
    // not suspend with it. A run refused here still counts as ended.
    auto gate = spawn_cancel.lock();
    if (spawn_cancel.is_cancelled()) {
      ++script->ended;
      co_return core::EffectFailed{core::run_effect_id(effect),
                                   core::RunError{core::RunError::Other{"process.cancelled.before_spawn",
                                                                        "process was cancelled before spawn"}}};
    }
  }
  auto wait = wait::ordered_select(wait::on_deadline(*clock, wait::deadline_after(clock->now(), script->delay(effect))),
                                   wait::on_cancel(run_cancel));
  auto woke = co_await std::move(wait);
  // Index 1 is the cancel. A process that ignores it waits its delay again from this moment: with
  // 5 s and a cancel at 2 s, it ends at 7 s.
  if (woke.index() == 1 && script->ignores_cancel(effect)) {
    auto rest = wait::wait_until(*clock, wait::deadline_after(clock->now(), script->delay(effect)));
    co_await std::move(rest);
  } else if (woke.index() == 1) {
    // A cancelled process does not pass through finish, so it is counted here and the script's
    // throws and failure have no say.
    ++script->cancelled_processes;
    ++script->ended;
    const auto& request = std::holds_alternative<core::RunMutant>(effect) ? std::get<core::RunMutant>(effect).request
                                                                          : std::get<core::RunBaseline>(effect).request;
    auto o = outcome(core::run_effect_id(effect), request.worker,
                     core::ProcessTermination::of(core::ProcessTermination::Kind::Cancelled));
    if (std::holds_alternative<core::RunMutant>(effect)) {
      co_return core::MutantFinished{o};
    }
    co_return core::BaselineFinished{o};
  }
  co_return finish(*script, effect);
}

core::RunEvent FakeWorkspaces::run(const core::RunEffect& effect, bool /*drains_proven*/) {
  ++script_->started;
  script_->kinds.push_back(core::run_effect_kind(effect));
  // The call returns only once the virtual clock has passed the delay; the loop's handlers run
  // inside it meanwhile.
  if (const wait::Duration delay = script_->workspace_delay(effect); delay > wait::Duration::zero()) {
    pass_time_(wait::deadline_after(clock_->now(), delay));
  }
  return finish(*script_, effect);
}

asio::awaitable<core::RunEvent> FakeDispatcher::dispatch(core::RunEffect effect, wait::CancelSignal run_cancel) {
  auto script = script_;
  auto clock = clock_;
  ++script->started;
  script->kinds.push_back(core::run_effect_kind(effect));
  auto delay = script->delay(effect);
  // The cancel answer is asked for before the wait. Only with one does the dispatch listen for the
  // cancel; if the deadline wins, that answer is dropped and finish decides.
  if (auto cancelled = script->answer_to_cancel(effect)) {
    auto wait = wait::ordered_select(wait::on_deadline(*clock, wait::deadline_after(clock->now(), delay)),
                                     wait::on_cancel(run_cancel));
    if (auto woke = co_await std::move(wait); woke.index() == 1) {
      ++script->ended;
      co_return core::EffectFailed{core::run_effect_id(effect), std::move(*cancelled)};
    }
  } else if (delay > wait::Duration::zero()) {
    auto wait = wait::wait_until(*clock, wait::deadline_after(clock->now(), delay));
    co_await std::move(wait);
  }
  co_return finish(*script, effect);
}

std::expected<std::optional<core::DiskStopReport>, std::string> FakeDisk::sample() {
  ++script_->samples;
  // With 3, samples 1 and 2 find nothing, while sample 3 and the ones after it report the stop.
  if (script_->disk_stop_at_sample != 0 && script_->samples >= script_->disk_stop_at_sample) {
    return core::DiskStopReport{core::DiskStopCode::workspace_size_exceeded, 10, 10, std::nullopt, {}};
  }
  return std::nullopt;
}

std::optional<wait::JobReceiver<DiskMonitor::SampleAnswer>> FakeDisk::start_worker_sample(
    std::uint32_t /*worker*/, CopyState state, const std::shared_ptr<const wait::Clock>& clock) {
  if (!script_->worker_samples_of_its_own) {
    return std::nullopt;
  }
  ++(state == CopyState::as_made ? script_->unused_copy_samples : script_->worker_samples);
  auto [sender, receiver] = wait::make_one_shot<wait::JobOutcome<SampleAnswer>>();
  sender.send(wait::JobOutcome<SampleAnswer>{SampleAnswer(std::optional<core::DiskStopReport>()), clock->now()});
  return std::move(receiver);
}

bool FakeDisk::stop(wait::Duration /*budget*/) {
  stopped_ = true;
  // Published before the return, so the loop can find these on the latch once stop is done, even
  // when the join is scripted to fail.
  for (const auto& stop : script_->stops_at_monitor_stop) {
    latch_.publish(stop);
  }
  return !script_->monitor_join_fails;
}

ProductRoots::ProductRoots(std::shared_ptr<wait::Clock> clock) {
  // A failure here or below ends construction with cleaner_ unset, and clean needs it.
  auto managed = workspace::bootstrap_managed_root(parent_.path().string());
  if (!managed) {
    ADD_FAILURE() << workspace::workspace_error_message(managed.error());
    return;
  }
  for (const auto owner : {workspace::WorkspaceOwner::public_execution, workspace::WorkspaceOwner::public_delivery}) {
    auto created = workspace::create_run_root(*managed, owner);
    if (!created) {
      ADD_FAILURE() << workspace::workspace_error_message(created.error());
      return;
    }
    auto root = std::make_shared<workspace::ManagedRunRoot>(std::move(*created));
    const bool execution = owner == workspace::WorkspaceOwner::public_execution;
    // Copied before the pointer is moved into the set below, and kept so that removed can still
    // name the directory after the root has been released.
    paths_[execution ? 0 : 1] = root->path;
    (execution ? set_->execution_root : set_->delivery_root) = std::move(root);
  }
  cleaner_ = std::make_unique<ShellRootCleaner>(
      set_, std::move(clock), [this](std::move_only_function<void()> job) { return start(std::move(job)); });
}

ProductRoots::~ProductRoots() {
  // A held job never answers; what it holds goes with it.
  held_.clear();
  // Members outlive this body, so the parent directory is still there while a root left in the set
  // is released. The result is dropped.
  for (const auto& root : {set_->execution_root, set_->delivery_root}) {
    if (root) {
      (void)workspace::release_run_root(*root, std::chrono::seconds(10));
    }
  }
}

std::expected<void, std::string> ProductRoots::start(std::move_only_function<void()> job) {
  // The first start after clean resets the count is the mark, each later one a release attempt. An
  // entry in faults is not used up: Release set to Refuse turns down every release attempt of that
  // root.
  const CleanupStep step = starts_in_call_++ == 0 ? CleanupStep::Mark : CleanupStep::Release;
  const auto fault = faults.find({cleaning_, step});
  switch (fault == faults.end() ? CleanupStart::Run : fault->second) {
    case CleanupStart::Run: job(); return {};
    case CleanupStart::Refuse: return std::unexpected(std::string("Resource temporarily unavailable (os error 11)"));
    case CleanupStart::Hold: held_.push_back(std::move(job)); return {};
  }
  return {};
}

asio::awaitable<RootCleanupOutcome> ProductRoots::clean(core::DiskRoot root, wait::Instant deadline, StopCause cause) {
  calls.emplace_back(root, deadline);
  // Set before the cleaner runs, as start reads both. They hold one call's state, so calls to
  // clean must not overlap.
  cleaning_ = root;
  starts_in_call_ = 0;
  auto cleaning = cleaner_->clean(root, deadline, cause);
  co_return co_await std::move(cleaning);
}

const std::string& ProductRoots::path(core::DiskRoot root) const {
  return paths_[root == core::DiskRoot::Execution ? 0 : 1];
}

bool ProductRoots::removed(core::DiskRoot root) const {
  const std::filesystem::path published(path(root));
  const std::string run = published.filename().string();
  // A name such as run-42 gives .deleting-42. Without a dash, npos + 1 wraps to 0 and the whole
  // name is kept.
  const std::filesystem::path deleting = published.parent_path() / (".deleting-" + run.substr(run.find('-') + 1));
  return !std::filesystem::exists(published) && !std::filesystem::exists(deleting);
}

void ProductRoots::block_cleanup_ready_mark(core::DiskRoot root) const {
  // Not empty: the mark cannot remove it as a stale marker.
  const std::filesystem::path blocker =
      std::filesystem::path(path(root)) / std::string(workspace::k_cleanup_ready_name);
  std::filesystem::create_directory(blocker);
  std::ofstream(blocker / "kept") << "x";
}

World::World(core::RunConfig c) : config(std::move(c)) {
  started_at = clock->now();
  total_deadline = wait::deadline_after(started_at, std::chrono::seconds(600));
}

void World::run(const std::function<void(World&)>& before_each_advance) {
  auto [ctrl_tx, ctrl_rx] = wait::make_one_shot<CtrlCAnswer>();
  ctrl_c.emplace(std::move(ctrl_tx));
  RunLoopContext context;
  context.executor = io.get_executor();
  context.blocking_executor = blocking_apart ? blocking_io.get_executor() : io.get_executor();
  context.clock = clock;
  context.interrupt = interrupt;
  context.ctrl_c = std::make_shared<wait::OneShotReceiver<CtrlCAnswer>>(std::move(ctrl_rx));
  context.total_deadline = total_deadline;
  context.jobs = static_cast<std::uint32_t>(config.limits.jobs);
  // Set before the loop starts, because the preflight answer is built from it.
  script->jobs = context.jobs;
  context.processes = std::make_shared<FakeProcesses>(script, clock);
  context.workspaces = std::make_shared<FakeWorkspaces>(script, clock, [this](wait::Instant at) { pass_time(at); });
  context.dispatcher = std::make_shared<FakeDispatcher>(script, clock);
  context.disk = disk;
  context.janitor = janitor;
  context.finalizer = std::make_shared<FakeFinalizer>(script);
  context.roots = roots;
  context.execution_root_path = execution_root_path;
  context.delivery_root_path = delivery_root_path;
  context.deadline_cap = deadline_cap;
  context.span = span;
  context.spawn_cleanup = [](std::move_only_function<void()> job) -> std::expected<void, std::string> {
    job();
    return {};
  };
  *end_state = core::run_end_new();
  context.end_state = end_state;
  auto machine = core::new_run_machine(config, "run-1", core::testing::hard_control());
  // Nothing of the loop runs yet: the coroutine is queued on io and begins with the first
  // settle_all.
  asio::co_spawn(io, run_effect_loop(std::move(context), std::move(machine)),
                 [this](std::exception_ptr error, std::expected<RunLoopOutcome, core::RunFailures> r) {
                   if (error) {
                     result = std::unexpected(core::RunFailures{{{}, "the loop threw"}});
                   } else {
                     result = std::move(r);
                   }
                   ended_at = clock->now();
                 });
  // Bounded: a loop that never ends fails the test instead of hanging it.
  for (int turns = 0; turns < 100000; ++turns) {
    settle_all();
    // A loop that has returned may leave effects still waiting on the clock; those are run out
    // too, so none is cut off mid-wait.
    if (result && script->started == script->ended) {
      return;
    }
    if (before_each_advance) {
      before_each_advance(*this);
      // What the callback injected takes effect at the present instant, before time moves, and may
      // itself end the run.
      settle_all();
      if (result && script->started == script->ended) {
        return;
      }
    }
    auto next = clock->next_wakeup();
    if (!next) {
      ADD_FAILURE() << "nothing left to wake the run";
      return;
    }
    clock->advance_to(*next);
    ++advances;
  }
  ADD_FAILURE() << "the run did not end";
}

std::size_t World::settle_all() {
  std::size_t total = 0;
  for (;;) {
    // An io_context that ran out of work stays stopped, and poll would then return 0 without
    // running what was queued since.
    io.restart();
    std::size_t ran = io.poll();
    if (blocking_apart) {
      blocking_io.restart();
      ran += blocking_io.poll();
    }
    // A handler on one context may queue work on the other, so only a round in which neither ran
    // anything ends the loop.
    if (ran == 0) {
      return total;
    }
    total += ran;
  }
}

void World::pass_time(wait::Instant at) {
  if (!blocking_apart) {
    ADD_FAILURE() << "a slow workspace operation needs the world's blocking_apart";
    return;
  }
  // The blocking context is busy with the caller: only the loop's own runs.
  for (int turns = 0; turns < 100000; ++turns) {
    // Settling comes before the check, so what falls due at the target instant runs before the
    // return. Polling blocking_io too would start other blocking work inside the job that is still
    // running.
    wait::testing::settle(io);
    if (clock->now() >= at) {
      return;
    }
    const auto next = clock->next_wakeup();
    // Does not step past the target: from 0 to a target of 10 s with wake-ups at 4 s and 12 s, the
    // clock goes to 4 s, then 10 s.
    clock->advance_to(next && *next < at ? *next : at);
    ++advances;
  }
  ADD_FAILURE() << "the slow operation never ended";
}

}  // namespace zorbek::cli::run::testing
