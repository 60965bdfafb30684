#include "cli/process/process_lifecycle.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "cli/log/log.hpp"
#include "cli/process/output_spool.hpp"
#include "cli/process/process_error.hpp"
#include "cli/process/process_outcome.hpp"
#include "cli/wait/blocking_job.hpp"
#include "cli/wait/select.hpp"
#include "platform/spawn/program_path.hpp"
#include "util/uuid.hpp"

#include "cli/process/output_capture.hpp"
#include "cli/process/process_command.hpp"
#include "cli/process/process_spawn.hpp"
#include "cli/process/tree_end.hpp"

namespace zorbek::cli::process {
namespace {

using namespace lifecycle;

constexpr std::string_view k_log_target = "zorbek_cli::process";

// The span of one test process: its effect, and its worker and mutant when
// it has them.
log::Span process_span(const TestProcessRequest& request) {
  const auto& worker = request.request.worker;
  const auto& mutant = request.request.mutant;
  const std::uint64_t effect = request.effect_id.value;
  if (worker && mutant) {
    return log::debug_span(k_log_target, "test_process", log::Span(),
                           {{"effect_id", effect}, {"worker", *worker}, {"mutant_id", *mutant}});
  }
  if (worker) {
    return log::debug_span(k_log_target, "test_process", log::Span(), {{"effect_id", effect}, {"worker", *worker}});
  }
  if (mutant) {
    return log::debug_span(k_log_target, "test_process", log::Span(), {{"effect_id", effect}, {"mutant_id", *mutant}});
  }
  return log::debug_span(k_log_target, "test_process", log::Span(), {{"effect_id", effect}});
}

wait::Duration timeout_of(const core::Duration& timeout) {
  using namespace std::chrono;
  auto limit = duration_cast<seconds>(wait::k_longest_wait).count();
  if (timeout.secs >= static_cast<std::uint64_t>(limit)) {
    return wait::k_longest_wait;
  }
  return seconds(static_cast<std::int64_t>(timeout.secs)) + nanoseconds(timeout.nanos);
}

core::Duration core_duration(wait::Duration span) {
  if (span.count() < 0) {
    return {};
  }
  auto count = static_cast<std::uint64_t>(span.count());
  return core::Duration{count / 1'000'000'000u, static_cast<std::uint32_t>(count % 1'000'000'000u)};
}

std::expected<void, int> create_directories(const std::string& path) {
  std::error_code error;
  std::filesystem::create_directories(path, error);
  if (error) {
    return std::unexpected(error.value() != 0 ? error.value() : EIO);
  }
  return {};
}

// The cancellation check and the command, then the output directory and the
// process group in one trip to the blocking pool: each is a system call or
// two, and under load a trip costs more than both. Each keeps its own
// failure.
asio::awaitable<Result<Supervision>> prepare_supervision(const Context& ctx, const ProcessRuntime& runtime,
                                                         const TestProcessRequest& request) {
  const core::EffectId id = ctx.id;
  if (request.cancel.is_cancelled()) {
    co_return std::unexpected(other(id, k_cancelled_code, std::string(k_cancelled_message)));
  }
  auto command = build_command(request);
  if (!command) {
    co_return std::unexpected(std::move(command.error()));
  }

  using Setup = std::expected<std::unique_ptr<platform::ProcessJob>, platform::ResourceError>;
  struct Prepared {
    std::expected<void, int> made;
    std::optional<std::expected<Setup, std::string>> setup;  // the text of a setup that threw
  };
  const platform::JobLimits limits{request.request.max_memory, request.request.max_processes};
  auto prepare_op = on_blocking(ctx, [dir = runtime.output_dir, backend = runtime.backend, limits] {
    Prepared prepared{create_directories(dir), std::nullopt};
    if (prepared.made && backend) {
      try {
        prepared.setup.emplace(backend->create_process_job(limits));
      } catch (const std::exception& e) {
        prepared.setup.emplace(std::unexpect, e.what());
      } catch (...) {
        prepared.setup.emplace(std::unexpect, "unknown exception");
      }
    }
    return prepared;
  });
  auto prepared = co_await std::move(prepare_op);
  if (!prepared || !prepared->made) {
    IoFailure cause = !prepared ? io_failure_own("background task failed") : io_failure_os(prepared->made.error());
    co_return std::unexpected(
        effect_failed_io(id, "process.output.create", "create output directory", runtime.output_dir, cause));
  }

  if (!runtime.backend) {
    co_return std::unexpected(other(id, "process.resource.setup", "no resource backend"));
  }
  auto& setup = *prepared->setup;
  if (!setup) {
    co_return std::unexpected(resource_join(id, setup.error()));
  }
  if (!*setup) {
    co_return std::unexpected(
        effect_failed_resource(id, "process.resource.setup", "prepare resource supervisor", setup->error()));
  }
  Job job(std::move(**setup));
  job->prepare(*command);
  co_return Supervision{std::move(*command), limits, std::move(job)};
}

// Takes the child's pipes and starts a reader on each. The capture is
// registered in `capture` before its readers start; a process whose output
// cannot be taken is abandoned.
asio::awaitable<Result<Capture>> start_output_capture(const Context& ctx, const asio::any_io_executor& executor,
                                                      const ProcessRuntime& runtime, const TestProcessRequest& request,
                                                      Supervision& supervision, Root& root,
                                                      std::optional<Lease>& capture) {
  const core::EffectId id = ctx.id;
  auto pipes = root.child->take_output_pipes();
  auto token = util::random_uuid_v4();
  std::optional<Failure> unsupervised;
  std::expected<std::string, Failure> path = std::unexpected(Failure{});
  if (!pipes || !pipes->first.valid()) {
    unsupervised = other(id, "process.stdout.missing", "stdout pipe was not created");
  } else if (!pipes->second.valid()) {
    unsupervised = other(id, "process.stderr.missing", "stderr pipe was not created");
  } else if (!token) {
    unsupervised = other(id, "process.output.token", "cannot draw an output spool token: " + token.error());
  } else {
    path = spool_path_for_token(id, runtime.output_dir, *token);
    if (!path) {
      unsupervised = std::move(path.error());
    }
  }
  if (unsupervised) {
    auto abandon_op = abandon_process(ctx, std::move(supervision.job), std::move(root));
    co_await std::move(abandon_op);
    co_return std::unexpected(std::move(*unsupervised));
  }
  capture.emplace(runtime.live_output_captures, runtime.unproven_output);
  auto spool = std::make_shared<SharedSpool>(*path, *token, request.request.max_output);
  auto make_reader = [&](platform::UniqueFd fd) {
    auto pipe = std::make_shared<Descriptor>(executor, fd.release());
    auto done = wait::start_task_job(executor, ctx.clock, read_process_pipe(pipe, spool));
    return Reader{std::move(pipe), std::move(done)};
  };
  Reader out = make_reader(std::move(pipes->first));
  Reader err = make_reader(std::move(pipes->second));
  co_return Capture{std::move(*token), std::move(spool), std::move(out), std::move(err)};
}

// The counts of a running tree's processes as a select branch: the run's
// one count timer counts the tree where the clock wakes, and wakes the wait
// only when the tree is past its limit or the count failed (process_counts.hpp):
// a tree within its limit wakes neither the wait nor the blocking pool.
class CountBranch {
 public:
  // Past the limit (true), or the count's failure.
  using result_type = ProcessCounts::Finding;
  CountBranch(ProcessCounts& counts, std::shared_ptr<wait::Clock> clock, std::shared_ptr<platform::ProcessJob> job)
      : counts_(&counts), clock_(std::move(clock)), job_(std::move(job)), state_(std::make_shared<State>()) {}
  [[nodiscard]] bool enabled() const { return true; }
  [[nodiscard]] bool ready() const {
    const std::lock_guard hold(state_->mutex);
    return state_->found.has_value();
  }
  [[nodiscard]] result_type take() const {
    const std::lock_guard hold(state_->mutex);
    return *state_->found;
  }
  [[nodiscard]] wait::Subscription subscribe(std::function<void()> wake) {
    {
      const std::lock_guard hold(state_->mutex);
      state_->wake = std::move(wake);
    }
    auto watch = std::make_shared<wait::Subscription>(
        counts_->watch(clock_, job_, [weak = std::weak_ptr<State>(state_)](result_type finding) {
          auto state = weak.lock();
          if (!state) {
            return;
          }
          std::function<void()> wake_wait;
          {
            const std::lock_guard hold(state->mutex);
            state->found = std::move(finding);
            wake_wait = state->wake;
          }
          if (wake_wait) {
            wake_wait();
          }
        }));
    // Once the watch is dropped no count runs any more: the job is the
    // wait's again.
    return wait::Subscription([state = state_, watch] {
      watch->reset();
      const std::lock_guard hold(state->mutex);
      state->wake = nullptr;
    });
  }

 private:
  struct State {
    std::mutex mutex;
    std::function<void()> wake;
    std::optional<result_type> found;
  };

  ProcessCounts* counts_;
  std::shared_ptr<wait::Clock> clock_;
  std::shared_ptr<platform::ProcessJob> job_;
  std::shared_ptr<State> state_;
};

// What woke the wait, by the branches' priority: cancellation, the
// deadline, the root's exit, a count of the tree's processes that is due.
using WaitWoke =
    wait::SelectResult<wait::CancelBranch, wait::DeadlineBranch, ExitBranch, wait::OptionalBranch<CountBranch>>;

// How the wait ended: the branch that woke it, and whether a count of
// the tree's processes ended it (over the limit, or a failed count).
struct WaitEnd {
  WaitWoke woke;
  bool over_process_limit = false;
  std::optional<Failure> count_failure;
};

// A deadline seen together with the root's end, when the wait could not
// look in time (we were stopped, or the whole machine was): a test that
// ended before its deadline is no timeout, so the root's end counts when it
// came first, or when the child cannot tell when it came. The end, or
// nothing for a root that runs on or ended past its deadline.
std::optional<ExitResult> ended_by_deadline(Root& root, wait::Instant deadline) {
  auto seen = root.child->peek_exit();
  if (!seen || !seen->has_value()) {
    return std::nullopt;
  }
  if (auto ended = root.child->ended_at(); ended && *ended > deadline) {
    return std::nullopt;
  }
  return ExitResult(**seen);
}

// The wait for the first of cancellation, deadline and exit, whenever
// several are ready at once in that order (but for a root that ended in
// time, above); a hard backend's process count is polled meanwhile, last of
// all.
asio::awaitable<WaitEnd> wait_for_end(const Context& ctx, const ProcessRuntime& runtime,
                                      const TestProcessRequest& request, wait::Instant deadline, const Job& job,
                                      Root& root) {
  const bool counts_processes = platform::job_mechanism_is_hard(runtime.backend->mechanism());
  WaitEnd end;
  auto wait_op = wait::ordered_select(
      wait::on_cancel(request.cancel), wait::on_deadline(*ctx.clock, deadline), ExitBranch(*root.child, root.watch),
      wait::optional_branch(counts_processes, CountBranch(*runtime.counts, ctx.clock, job)));
  end.woke = co_await std::move(wait_op);
  if (end.woke.index() == 1) {
    if (auto ended = ended_by_deadline(root, deadline)) {
      end.woke.emplace<2>(std::move(*ended));
    }
  }
  if (auto* counted = std::get_if<3>(&end.woke)) {
    if (!*counted) {
      end.count_failure =
          effect_failed_resource(ctx.id, "process.resource.count", "count the processes of the tree", counted->error());
    } else {
      end.over_process_limit = **counted;
    }
  }
  co_return end;
}

// The end of the tree after the wait, and how the process ended: a tree over
// its process limit or whose count failed, a cancelled one and one past its
// deadline are stopped; after an exit the root is classified and what it
// left behind is ended. Sets `quiescent` when the tree was seen empty, and
// `released` when the group and the root were released on the way.
asio::awaitable<Result<core::ProcessTermination>> end_process_tree(const Context& ctx, Job& job, Root& root,
                                                                   WaitEnd& end, bool start_out_of_memory,
                                                                   bool& quiescent,
                                                                   std::optional<Result<bool>>& released) {
  Result<core::ProcessTermination> outcome = std::unexpected(Failure{});
  if (end.over_process_limit || end.count_failure) {
    auto stop_op = stop_process_tree(ctx, job, root);
    auto stopped = co_await std::move(stop_op);
    if (stopped) {
      quiescent = *stopped;
    }
    if (end.count_failure) {
      if (!stopped) {
        append_secondary_failure(*end.count_failure, k_context_cleanup_after_wait, stopped.error());
      }
      outcome = std::unexpected(std::move(*end.count_failure));
    } else if (stopped) {
      outcome = core::ProcessTermination::of(core::ProcessTermination::Kind::ProcessLimit);
    } else {
      outcome = std::unexpected(std::move(stopped.error()));
    }
  } else if (end.woke.index() == 0 || end.woke.index() == 1) {
    auto stop_op = stop_process_tree(ctx, job, root);
    auto stopped = co_await std::move(stop_op);
    if (stopped) {
      quiescent = *stopped;
      outcome = core::ProcessTermination::of(end.woke.index() == 0 ? core::ProcessTermination::Kind::Cancelled
                                                                   : core::ProcessTermination::Kind::Timeout);
    } else {
      outcome = std::unexpected(std::move(stopped.error()));
    }
  } else if (auto* exit = std::get_if<2>(&end.woke); exit != nullptr && *exit) {
    auto finish_op = finish_exited(ctx, job, root, **exit, quiescent, released);
    outcome = co_await std::move(finish_op);
    if (start_out_of_memory && outcome && outcome->kind == core::ProcessTermination::Kind::Exit) {
      outcome = core::ProcessTermination::of(core::ProcessTermination::Kind::OutOfMemory);
    }
  } else {
    Failure failure =
        effect_failed_io(ctx.id, "process.wait", "wait for process", std::nullopt,
                         exit != nullptr ? spawn_failure(exit->error()) : io_failure_own("process wait ended"));
    auto stop_op = stop_process_tree(ctx, job, root);
    auto stopped = co_await std::move(stop_op);
    if (stopped) {
      quiescent = *stopped;
    } else {
      append_secondary_failure(failure, k_context_cleanup_after_wait, stopped.error());
    }
    outcome = std::unexpected(std::move(failure));
  }
  co_return outcome;
}

// The process's end and its output as one outcome, with its worker, its
// time since `started` and the backend's resource mode.
Result<core::ProcessOutcome> finished_outcome(const Context& ctx, const ProcessRuntime& runtime,
                                              const TestProcessRequest& request, const log::Span& span,
                                              wait::Instant started, Result<core::ProcessTermination> termination,
                                              Result<core::OutputSpoolRef> output, const std::string& token,
                                              bool copy_released) {
  auto combined = combine_process_outcome(std::move(termination), std::move(output), request.request.mutant.has_value(),
                                          core::OutputSpoolRef{token, 0, 0});
  if (!combined) {
    return std::unexpected(std::move(combined.error()));
  }
  core::ProcessOutcome result;
  result.output = std::move(combined->output);
  result.worker = request.request.worker;
  result.termination = combined->termination;
  result.elapsed = core_duration(ctx.clock->now() - started);
  result.id = ctx.id;
  result.output_close_timed_out = combined->output_state == core::ProcessOutputState::close_timed_out;
  result.copy_released = copy_released;
  if (log::enabled(log::Level::Debug, k_log_target)) {
    log::debug(k_log_target, span, "test process finished",
               {{"termination", core::process_termination_debug(result.termination)},
                {"copy_released", result.copy_released},
                {"elapsed_ms", core::duration_millis_saturating(result.elapsed)}});
  }
  result.resource_mode = platform::job_mechanism_is_hard(runtime.backend->mechanism())
                             ? core::ResourceMode::hard
                             : core::ResourceMode::best_effort;
  return result;
}

// One test process, phase by phase: its group, the spawn into it, the
// output capture, the wait, the end of the tree, the release of the group
// and the drain. The tree's and the capture's leases are released with the
// proof their phases brought (a lease dropped on a failure stays unproven).
asio::awaitable<Result<core::ProcessOutcome>> run_supervised_process(ProcessRuntime runtime, TestProcessRequest request,
                                                                     log::Span span) {
  auto executor = co_await asio::this_coro::executor;
  Context ctx{request.effect_id, runtime.clock, runtime.blocking, runtime.timings};

  auto prepare_op = prepare_supervision(ctx, runtime, request);
  auto prepared = co_await std::move(prepare_op);
  if (!prepared) {
    co_return std::unexpected(std::move(prepared.error()));
  }
  Supervision& supervision = *prepared;
  const wait::Instant started = ctx.clock->now();
  const wait::Instant deadline = wait::deadline_after(ctx.clock->now(), timeout_of(request.request.timeout));

  std::optional<Lease> tree;
  auto spawn_op = spawn_into_group(ctx, executor, runtime, request, supervision, deadline, tree);
  auto placed = co_await std::move(spawn_op);
  if (!placed) {
    co_return std::unexpected(std::move(placed.error()));
  }
  Root& root = placed->root;
  std::optional<Lease> capture;
  auto capture_op = start_output_capture(ctx, executor, runtime, request, supervision, root, capture);
  auto output = co_await std::move(capture_op);
  if (!output) {
    co_return std::unexpected(std::move(output.error()));
  }

  WaitEnd end;
  if (placed->stopped == EarlyStop::cancelled) {
    end.woke.emplace<0>();
  } else if (placed->stopped == EarlyStop::deadline) {
    end.woke.emplace<1>();
  } else {
    auto wait_op = wait_for_end(ctx, runtime, request, deadline, supervision.job, root);
    end = co_await std::move(wait_op);
  }
  bool quiescent = false;
  std::optional<Result<bool>> released_early;
  // Its init's word, read with its end: the end of a tree that ended on its
  // own lets go of the root, a stopped one keeps it until its release, and
  // its init may have ended it and released its copy on the way.
  bool copy_released = end.woke.index() == 2 && root.child && root.child->copy_released();
  auto end_op =
      end_process_tree(ctx, supervision.job, root, end, placed->start_out_of_memory, quiescent, released_early);
  Result<core::ProcessTermination> outcome = co_await std::move(end_op);
  copy_released = copy_released || (root.child && root.child->copy_released());

  Result<bool> released = std::unexpected(Failure{});
  if (released_early) {
    released = std::move(*released_early);
  } else {
    auto release_op = release_supervisor(ctx, std::move(supervision.job), std::move(root));
    released = co_await std::move(release_op);
  }
  if (!released || !*released) {
    quiescent = false;
  }
  if (!released) {
    if (outcome) {
      outcome = std::unexpected(std::move(released.error()));
    } else {
      append_secondary_failure(outcome.error(), k_context_supervisor_destruction, released.error());
    }
  }
  tree->release(quiescent);

  auto drain_op = drain_output(ctx, *output);
  CaptureOutcome drained = co_await std::move(drain_op);
  capture->release(drained.completed);
  co_return finished_outcome(ctx, runtime, request, span, started, std::move(outcome), std::move(drained.result),
                             output->token, copy_released && quiescent);
}

}  // namespace

asio::awaitable<Result<core::ProcessOutcome>> run_test_process(ProcessRuntime runtime, TestProcessRequest request) {
  auto executor = co_await asio::this_coro::executor;
  // One strand per process: the lifecycle, its readers and its exit watch
  // never run at the same time, so they share their descriptors safely.
  asio::any_io_executor strand = asio::make_strand(executor);
  if (!runtime.clock) {
    runtime.clock = std::make_shared<wait::SteadyClock>(strand);
  }
  if (!runtime.blocking) {
    runtime.blocking = reserved_process_executor();
  }
  if (!runtime.spawner) {
    runtime.spawner = std::make_shared<platform::SystemProcessSpawner>();
  }
  if (!runtime.counts) {
    runtime.counts = std::make_shared<ProcessCounts>();
  }
  const core::EffectId id = request.effect_id;
  log::Span span = process_span(request);
  log::debug(k_log_target, span, "starting test process");
  auto clock = runtime.clock;
  auto receiver = wait::start_task_job(strand, clock,
                                       run_supervised_process(std::move(runtime), std::move(request), std::move(span)));
  auto op = wait::receive(receiver);
  auto reply = co_await std::move(op);
  if (!reply) {
    co_return std::unexpected(
        other(id, "process.lifecycle.join", "owned process lifecycle task failed: task ended without a result"));
  }
  if (!reply->result) {
    co_return std::unexpected(
        other(id, "process.lifecycle.join", "owned process lifecycle task failed: " + reply->result.error().message));
  }
  co_return std::move(*reply->result);
}

}  // namespace zorbek::cli::process
