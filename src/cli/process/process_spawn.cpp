#include "cli/process/process_spawn.hpp"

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

namespace zorbek::cli::process::lifecycle {

namespace {

// A memory limit at or above this is no limit.
constexpr std::uint64_t k_unlimited_memory = std::uint64_t{1} << 62;

// The child's next answer as a select branch: ready once it is in (the
// child takes it without blocking); a failed take is ready too and carries
// the error. The watch is a descriptor of its own on what the child awaits,
// armed again after each wake that found the answer still out.
class AnswerBranch {
 public:
  using result_type = std::expected<void, platform::SpawnError>;
  AnswerBranch(platform::HeldProcess& child, std::shared_ptr<Descriptor> watch)
      : child_(&child), state_(std::make_shared<State>()) {
    state_->watch = std::move(watch);
  }
  [[nodiscard]] bool enabled() const { return true; }
  [[nodiscard]] bool ready() {
    auto answered = child_->take_answer();
    if (!answered) {
      seen_ = std::unexpected(answered.error());
      return true;
    }
    if (*answered) {
      seen_ = result_type{};
      return true;
    }
    arm();
    return false;
  }
  [[nodiscard]] result_type take() { return std::move(*seen_); }
  [[nodiscard]] wait::Subscription subscribe(std::function<void()> wake) {
    state_->wake = std::move(wake);
    arm();
    return wait::Subscription([state = state_] {
      state->wake = nullptr;
      boost::system::error_code ignored;
      state->watch->cancel(ignored);
    });
  }

 private:
  struct State {
    std::shared_ptr<Descriptor> watch;
    std::function<void()> wake;
    bool armed = false;
  };
  // On the lifecycle's strand, as the select and the watch's handler are.
  void arm() {
    const auto awaited = child_->awaited();
    if (!state_->wake || state_->armed || !awaited) {
      return;
    }
    state_->armed = true;
    state_->watch->async_wait(awaited->writable ? Descriptor::wait_write : Descriptor::wait_read,
                              [state = state_](const boost::system::error_code&) {
                                state->armed = false;
                                if (state->wake) {
                                  state->wake();
                                }
                              });
  }

  platform::HeldProcess* child_;
  std::shared_ptr<State> state_;
  std::optional<result_type> seen_;
};

// How the wait for a child's answer ended: the answer (or why it failed),
// or the stop that came first. A failure of the wait itself is an IoFailure.
struct AnswerEnd {
  EarlyStop stopped = EarlyStop::none;
  std::expected<void, platform::SpawnError> answer;
};

// Waits for the child's next answer on the loop, against the test's
// cancellation and deadline (first in that order): what the child does
// meanwhile (a freezer, an exec the kernel holds) holds no thread.
asio::awaitable<std::expected<AnswerEnd, IoFailure>> await_answer(const Context& ctx,
                                                                  const asio::any_io_executor& executor,
                                                                  const TestProcessRequest& request,
                                                                  wait::Instant deadline,
                                                                  platform::HeldProcess& child) {
  // Most answers are in by the time they are asked for.
  auto answered = child.take_answer();
  if (!answered || *answered) {
    co_return AnswerEnd{EarlyStop::none,
                        answered ? std::expected<void, platform::SpawnError>() : std::unexpected(answered.error())};
  }
  const auto awaited = child.awaited();
  if (!awaited) {
    co_return AnswerEnd{EarlyStop::none, {}};
  }
  const int watch_fd = ::fcntl(awaited->descriptor, F_DUPFD_CLOEXEC, 3);
  if (watch_fd < 0) {
    co_return std::unexpected(io_failure_os(errno));
  }
  auto watch = std::make_shared<Descriptor>(executor, watch_fd);
  auto op = wait::ordered_select(wait::on_cancel(request.cancel), wait::on_deadline(*ctx.clock, deadline),
                                 AnswerBranch(child, watch));
  auto woke = co_await std::move(op);
  if (woke.index() == 0) {
    co_return AnswerEnd{EarlyStop::cancelled, {}};
  }
  if (woke.index() == 1) {
    co_return AnswerEnd{EarlyStop::deadline, {}};
  }
  co_return AnswerEnd{EarlyStop::none, std::move(std::get<2>(woke))};
}

// The gates of `spawn_cancel`, then `cancel`, held from the last
// cancellation check until the spawn has returned: a cancellation comes
// before the spawn, or after it, never between. The spawn waits for nothing
// the child does, so neither does a cancellation.
class SpawnGates {
 public:
  // Takes both gates; false when either signal is already cancelled.
  [[nodiscard]] bool take(const TestProcessRequest& request) {
    if (request.spawn_cancel) {
      spawn_ = request.spawn_cancel->lock();
      if (request.spawn_cancel->is_cancelled()) {
        return false;
      }
    }
    cancel_ = request.cancel.lock();
    if (request.cancel.is_cancelled()) {
      release();
      return false;
    }
    return true;
  }
  void release() {
    if (cancel_.owns_lock()) {
      cancel_.unlock();
    }
    if (spawn_.owns_lock()) {
      spawn_.unlock();
    }
  }

 private:
  wait::CancelSignal::Guard spawn_;
  wait::CancelSignal::Guard cancel_;
};

// Ends a held child that could not be placed in its group or watched: it
// never ran the test command. It is killed while held, waited for, and its
// group released; the failure carries what that cleanup met. The tree's
// lease is proven once the child is gone.
asio::awaitable<Failure> discard_held_child(const Context& ctx, Job& job, Root& root,
                                            const std::expected<void, platform::ResourceError>& attached,
                                            std::optional<IoFailure> watch_failure, Lease& tree,
                                            std::optional<Failure> answer_failure = std::nullopt) {
  std::optional<IoFailure> cleanup = watch_failure;
  auto killed = root.child->send_signal(SIGKILL, platform::SignalTarget::process);
  if (!killed) {
    cleanup = spawn_failure(killed.error());
  } else if (!watch_failure) {
    auto wait_op = wait_root_exit(ctx, root, ctx.timings.root_exit_wait);
    auto ended = co_await std::move(wait_op);
    if (!ended) {
      cleanup = spawn_failure(ended.error());
    } else if (!*ended) {
      cleanup = io_failure_own("timed out waiting for unattached child termination");
    }
  }
  auto release_op = release_supervisor(ctx, std::move(job), std::move(root));
  auto released = co_await std::move(release_op);
  Failure failure = answer_failure ? std::move(*answer_failure)
                    : !attached
                        ? effect_failed_attach(ctx.id, attached.error(), cleanup)
                        : effect_failed_io(ctx.id, "process.wait", "watch process exit", std::nullopt, *watch_failure);
  if (!released) {
    append_secondary_failure(failure, k_context_supervisor_destruction, released.error());
  }
  tree.release(!cleanup && released && *released);
  co_return failure;
}

// After a failed release to exec: whether the child's end is the test's
// out-of-memory end (a memory limit it could not start under, seen by its
// group or by the error of the exec), or else the spawn's failure, the group
// and the tree then released.
asio::awaitable<Result<bool>> end_before_exec(const Context& ctx, Supervision& supervision, Root& root,
                                              const platform::SpawnError& exec, Lease& tree) {
  // The child ended before exec (a missing program, a working directory that
  // is gone, a memory limit it cannot start under): it exits by itself.
  Job& job = supervision.job;
  auto wait_op = wait_root_exit(ctx, root, ctx.timings.root_exit_wait);
  auto ended = co_await std::move(wait_op);
  if (ended && *ended && supervision.limits.memory_bytes < k_unlimited_memory) {
    auto classify_op = on_blocking(ctx, [job] { return job->classify(); });
    auto hit = co_await std::move(classify_op);
    if ((hit && *hit && **hit == platform::LimitHit::memory) || exec.error_number == ENOMEM) {
      co_return true;
    }
  }
  auto second_wait_op = wait_root_exit(ctx, root, ctx.timings.root_exit_wait);
  auto second = co_await std::move(second_wait_op);
  auto release_op = release_supervisor(ctx, std::move(job), std::move(root));
  auto released = co_await std::move(release_op);
  tree.release(second && *second && released && *released);
  const platform::SpawnRequest& command = supervision.command;
  co_return std::unexpected(effect_failed_io(ctx.id, "process.spawn", "spawn process",
                                             exec.at_exec ? command.program : command.working_directory,
                                             spawn_failure(exec)));
}

}  // namespace

asio::awaitable<Result<Placed>> spawn_into_group(const Context& ctx, const asio::any_io_executor& executor,
                                                 const ProcessRuntime& runtime, const TestProcessRequest& request,
                                                 Supervision& supervision, wait::Instant deadline,
                                                 std::optional<Lease>& tree) {
  SpawnGates gates;
  if (!gates.take(request)) {
    co_return std::unexpected(other(ctx.id, k_cancelled_code, std::string(k_cancelled_message)));
  }
  tree.emplace(runtime.live_supervised_trees, runtime.unproven_tree);
  auto spawned = runtime.spawner->spawn_held(supervision.command);
  // Spawned, or not at all: a cancellation from here on finds the child,
  // however far it has come, and ends it.
  gates.release();
  if (!spawned) {
    tree->release(true);
    co_return std::unexpected(effect_failed_io(ctx.id, "process.spawn", "spawn process", request.request.root,
                                               spawn_failure(spawned.error())));
  }
  Root root{std::shared_ptr<platform::HeldProcess>(std::move(*spawned)), std::make_shared<Descriptor>(executor)};
  int watch_fd = ::fcntl(root.child->exit_descriptor(), F_DUPFD_CLOEXEC, 3);
  const std::expected<void, platform::ResourceError> not_attached;
  if (watch_fd < 0) {
    auto discard_op = discard_held_child(ctx, supervision.job, root, not_attached, io_failure_os(errno), *tree);
    co_return std::unexpected(co_await std::move(discard_op));
  }
  root.watch->assign(watch_fd);
  // The child's program has not run: killing the root ends all there is.
  auto stopped_early = [&](EarlyStop stop) -> Result<Placed> {
    std::ignore = kill_root(ctx, root, "kill process stopped before its program ran");
    return Placed{std::move(root), false, stop};
  };
  auto placement_op = await_answer(ctx, executor, request, deadline, *root.child);
  auto placement = co_await std::move(placement_op);
  if (!placement || !placement->answer) {
    auto failure = !placement ? effect_failed_io(ctx.id, "process.wait", "wait for the child's answer", std::nullopt,
                                                 placement.error())
                              : effect_failed_io(ctx.id, "process.spawn", "spawn process", request.request.root,
                                                 spawn_failure(placement->answer.error()));
    auto discard_op = discard_held_child(ctx, supervision.job, root, not_attached, std::nullopt, *tree, failure);
    co_return std::unexpected(co_await std::move(discard_op));
  }
  if (placement->stopped != EarlyStop::none) {
    co_return stopped_early(placement->stopped);
  }
  auto attached = supervision.job->attach(root.child->pid());
  if (!attached) {
    auto discard_op = discard_held_child(ctx, supervision.job, root, attached, std::nullopt, *tree);
    co_return std::unexpected(co_await std::move(discard_op));
  }

  // Placed: the exec may take milliseconds on a loaded machine and never end
  // on a file system that hangs; the test's deadline and stops hold over it.
  std::expected<void, platform::SpawnError> exec = root.child->start_release();
  if (exec) {
    auto exec_op = await_answer(ctx, executor, request, deadline, *root.child);
    auto answered = co_await std::move(exec_op);
    if (!answered) {
      exec = std::unexpected(platform::SpawnError{EIO, io_failure_text(answered.error())});
    } else if (answered->stopped != EarlyStop::none) {
      co_return stopped_early(answered->stopped);
    } else {
      exec = std::move(answered->answer);
    }
  }
  Placed placed{std::move(root), false};
  if (!exec) {
    auto end_op = end_before_exec(ctx, supervision, placed.root, exec.error(), *tree);
    auto out_of_memory = co_await std::move(end_op);
    if (!out_of_memory) {
      co_return std::unexpected(std::move(out_of_memory.error()));
    }
    placed.start_out_of_memory = true;
  }
  co_return placed;
}

}  // namespace zorbek::cli::process::lifecycle
