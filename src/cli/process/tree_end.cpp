#include "cli/process/tree_end.hpp"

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
#include <tuple>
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

asio::awaitable<std::expected<bool, platform::SpawnError>> wait_root_exit(const Context& ctx, Root& root,
                                                                          wait::Duration wait) {
  auto op = wait::await_before_deadline(ExitBranch(*root.child, root.watch), *ctx.clock,
                                        wait::deadline_after(ctx.clock->now(), wait));
  auto seen = co_await std::move(op);
  if (!seen) {
    co_return false;
  }
  if (!*seen) {
    co_return std::unexpected(seen->error());
  }
  co_return true;
}

IoFailure spawn_failure(const platform::SpawnError& error) {
  if (error.error_number == 0) {
    return io_failure_own(error.message);
  }
  // The script is there: its interpreter is what the system did not find.
  if (!error.interpreter.empty()) {
    return io_failure_own("bad interpreter " + error.interpreter + ": " +
                          io_failure_text(io_failure_os(error.error_number)));
  }
  return io_failure_os(error.error_number);
}

std::optional<Failure> kill_root(const Context& ctx, Root& root, std::string_view operation) {
  if (root.child->reaped()) {
    return std::nullopt;
  }
  auto killed = root.child->send_signal(SIGKILL, platform::SignalTarget::process);
  if (!killed) {
    return effect_failed_io(ctx.id, "process.kill", operation, std::nullopt, spawn_failure(killed.error()));
  }
  return std::nullopt;
}

Result<bool> termination_result(const Context& ctx, const std::expected<bool, platform::ResourceError>& done) {
  if (!done) {
    return std::unexpected(effect_failed_resource(ctx.id, "process.resource.terminate",
                                                  "terminate supervised process tree", done.error()));
  }
  return *done;
}

asio::awaitable<Result<bool>> terminate_tree(const Context& ctx, const Job& job) {
  auto op = on_blocking(ctx, [job] { return job->terminate(); });
  auto done = co_await std::move(op);
  if (!done) {
    co_return std::unexpected(resource_join(ctx.id, done.error()));
  }
  co_return termination_result(ctx, *done);
}

asio::awaitable<Result<bool>> verify_quiescence(const Context& ctx, const Job& job) {
  auto deadline = wait::deadline_after(ctx.clock->now(), ctx.timings.quiescence_budget);
  for (;;) {
    auto op = on_blocking(ctx, [job] { return job->query_empty(); });
    auto empty = co_await std::move(op);
    if (!empty) {
      co_return std::unexpected(resource_join(ctx.id, empty.error()));
    }
    if (!*empty) {
      co_return std::unexpected(effect_failed_resource(
          ctx.id, "process.resource.quiescence", "verify process-tree quiescence after root reap", empty->error()));
    }
    if (**empty) {
      co_return true;
    }
    if (ctx.clock->now() >= deadline) {
      co_return false;
    }
    auto pause = wait::wait_until(*ctx.clock, wait::deadline_after(ctx.clock->now(), k_quiescence_poll));
    co_await std::move(pause);
  }
}

asio::awaitable<Result<void>> reap_root(const Context& ctx, Root& root) {
  auto first_op = wait_root_exit(ctx, root, ctx.timings.root_exit_wait);
  auto first = co_await std::move(first_op);
  if (!first) {
    co_return std::unexpected(effect_failed_io(ctx.id, "process.wait", "wait after process termination", std::nullopt,
                                               spawn_failure(first.error())));
  }
  if (*first) {
    co_return Result<void>{};
  }
  auto kill = kill_root(ctx, root, "kill root after wait timeout");
  auto second_op = wait_root_exit(ctx, root, ctx.timings.root_exit_wait);
  auto second = co_await std::move(second_op);
  std::optional<Failure> wait_failure;
  if (!second) {
    wait_failure =
        effect_failed_io(ctx.id, "process.wait", "wait after root kill", std::nullopt, spawn_failure(second.error()));
  } else if (!*second) {
    wait_failure = other(ctx.id, "process.wait.timeout", "timed out reaping root after kill");
  }
  if (kill) {
    if (wait_failure) {
      append_secondary_failure(*kill, k_context_root_wait_also, *wait_failure);
    }
    co_return std::unexpected(std::move(*kill));
  }
  if (wait_failure) {
    co_return std::unexpected(std::move(*wait_failure));
  }
  co_return Result<void>{};
}

asio::awaitable<void> let_init_end(const Context& ctx, Root& root) {
  if (!root.child || root.child->reaped() || !root.child->ask_to_end()) {
    co_return;
  }
  // Whatever this wait finds (an end, none in time, a failed look), the
  // stop that follows meets it as it would have without the word.
  auto op = wait_root_exit(ctx, root, ctx.timings.init_end_wait);
  std::ignore = co_await std::move(op);
}

asio::awaitable<Result<bool>> stop_process_tree(const Context& ctx, const Job& job, Root& root) {
  // What the init ends, it ends with its copy released; the stop below then
  // finds nothing or ends what is left, as ever.
  auto init_op = let_init_end(ctx, root);
  co_await std::move(init_op);
  auto first_op = terminate_tree(ctx, job);
  auto first = co_await std::move(first_op);
  if (first) {
    auto reap_op = reap_root(ctx, root);
    auto reaped = co_await std::move(reap_op);
    if (!reaped) {
      co_return std::unexpected(std::move(reaped.error()));
    }
    auto verify_op = verify_quiescence(ctx, job);
    co_return co_await std::move(verify_op);
  }
  Failure primary = std::move(first.error());
  auto kill = kill_root(ctx, root, "kill root after supervisor termination failure");
  auto retry_op = terminate_tree(ctx, job);
  auto retry = co_await std::move(retry_op);
  auto reap_op = reap_root(ctx, root);
  auto reaped = co_await std::move(reap_op);
  if (kill) {
    append_secondary_failure(primary, k_context_direct_kill, *kill);
  }
  if (!retry) {
    append_secondary_failure(primary, k_context_termination_retry, retry.error());
  }
  if (!reaped) {
    append_secondary_failure(primary, k_context_root_reap, reaped.error());
  }
  co_return std::unexpected(std::move(primary));
}

core::ProcessTermination classified(platform::LimitHit hit, const platform::ExitStatus& status) {
  switch (hit) {
    case platform::LimitHit::memory: return core::ProcessTermination::of(core::ProcessTermination::Kind::OutOfMemory);
    case platform::LimitHit::processes:
      return core::ProcessTermination::of(core::ProcessTermination::Kind::ProcessLimit);
    case platform::LimitHit::none: break;
  }
  return core::ProcessTermination::exit(status.exit_code());
}

Released release_now(Job job, std::shared_ptr<platform::HeldProcess> child) {
  std::optional<platform::SpawnError> failure;
  if (!child->reaped()) {
    if (auto reaped = child->try_reap(); !reaped) {
      failure = reaped.error();
    }
  }
  const bool reaped = child->reaped();
  job.reset();
  child.reset();
  return failure ? Released(std::unexpected(*failure)) : Released(reaped);
}

Result<bool> release_result(const Context& ctx, const std::expected<Released, std::string>& released) {
  if (!released) {
    return std::unexpected(resource_join(ctx.id, released.error()));
  }
  if (!*released) {
    return std::unexpected(
        effect_failed_io(ctx.id, "process.wait", "reap process", std::nullopt, spawn_failure(released->error())));
  }
  return **released;
}

asio::awaitable<Result<core::ProcessTermination>> finish_exited(const Context& ctx, Job& job, Root& root,
                                                                const platform::ExitStatus& status, bool& quiescent,
                                                                std::optional<Result<bool>>& released) {
  // An init ends what the root left before it is reaped: what it counted
  // stands for the count of them that can no longer be taken.
  if (const auto left = root.child->left_behind()) {
    job->note_left_behind(*left);
  }
  // The classification, the first end of what is left and, once nothing is,
  // the release, one after the other on one trip to the blocking pool: each
  // trip saved is a wake-up of each side less a test, which a machine whose
  // cores all run tests pays for in the tests' time.
  struct Ended {
    std::expected<platform::LimitHit, platform::ResourceError> hit;
    std::expected<bool, platform::ResourceError> terminated;
    std::optional<Released> released;
    Job job;
    std::shared_ptr<platform::HeldProcess> child;
  };
  auto ended_op = on_blocking(ctx, [job = job, child = root.child]() mutable {
    Ended ended{job->classify(), job->terminate(), std::nullopt, nullptr, nullptr};
    if (ended.terminated && *ended.terminated) {
      ended.released = release_now(std::move(job), std::move(child));
    } else {
      ended.job = std::move(job);
      ended.child = std::move(child);
    }
    return ended;
  });
  // The trip holds the only references while it runs, so that a release
  // there is the group's end. The watch on the root's exit goes first, as
  // before any release: the reap can wake the pidfd once more, and a wake that
  // reaches the reactor as the watch goes can land on the next descriptor
  // given the watch's place, whose wait then ends before its process does.
  root.watch.reset();
  job.reset();
  root.child.reset();
  auto ended = co_await std::move(ended_op);
  if (!ended) {
    // The task never answered, and took the group and the root with it: the
    // group's destruction ended what was left, but nothing proves it.
    released = false;
    quiescent = false;
    co_return std::unexpected(resource_join(ctx.id, ended.error()));
  }
  if (ended->released) {
    released = release_result(ctx, std::expected<Released, std::string>(std::move(*ended->released)));
  } else {
    job = std::move(ended->job);
    root.child = std::move(ended->child);
  }
  Result<core::ProcessTermination> outcome = std::unexpected(Failure{});
  if (!ended->hit) {
    outcome = std::unexpected(effect_failed_resource(ctx.id, "process.resource.classify",
                                                     "classify process termination", ended->hit.error()));
  } else {
    outcome = classified(*ended->hit, status);
  }
  Result<bool> terminated = termination_result(ctx, ended->terminated);

  std::optional<Failure> tree_failure;
  quiescent = false;
  if (terminated && *terminated) {
    quiescent = true;
  } else if (terminated) {
    auto verify_op = verify_quiescence(ctx, job);
    auto verified = co_await std::move(verify_op);
    if (verified) {
      quiescent = *verified;
    } else {
      tree_failure = std::move(verified.error());
    }
  } else {
    tree_failure = std::move(terminated.error());
    auto retry_op = terminate_tree(ctx, job);
    auto retry = co_await std::move(retry_op);
    if (!retry) {
      append_secondary_failure(*tree_failure, k_context_termination_retry, retry.error());
    }
  }
  if (!outcome) {
    if (tree_failure) {
      append_secondary_failure(outcome.error(), k_context_termination_also, *tree_failure);
    }
    co_return outcome;
  }
  if (tree_failure) {
    co_return std::unexpected(std::move(*tree_failure));
  }
  co_return outcome;
}

asio::awaitable<Result<bool>> release_supervisor(const Context& ctx, Job job, Root root) {
  std::shared_ptr<platform::HeldProcess> child = std::move(root.child);
  root.watch.reset();
  auto op = on_blocking(ctx, [job = std::move(job), child = std::move(child)]() mutable {
    return release_now(std::move(job), std::move(child));
  });
  auto released = co_await std::move(op);
  co_return release_result(ctx, released);
}

asio::awaitable<void> abandon_process(const Context& ctx, Job job, Root root) {
  auto stop_op = stop_process_tree(ctx, job, root);
  auto stopped = co_await std::move(stop_op);
  (void)stopped;
  auto release_op = release_supervisor(ctx, std::move(job), std::move(root));
  auto released = co_await std::move(release_op);
  (void)released;
}

}  // namespace zorbek::cli::process::lifecycle
