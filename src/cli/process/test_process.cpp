#include "cli/process/test_process.hpp"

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

namespace zorbek::cli::process {
namespace {

namespace asio = boost::asio;
using Descriptor = asio::posix::stream_descriptor;
using Failure = core::EffectFailed;
template <typename T>
using Result = std::expected<T, Failure>;
using ExitResult = std::expected<platform::ExitStatus, platform::SpawnError>;

constexpr std::string_view k_cancelled_code = "process.cancelled.before_spawn";
constexpr std::string_view k_cancelled_message = "process was cancelled before spawn";
constexpr std::string_view k_bytecode_variable = "PYTHONDONTWRITEBYTECODE";
constexpr std::string_view k_log_target = "zorbek_cli::process";
// A memory limit at or above this is no limit.
constexpr std::uint64_t k_unlimited_memory = std::uint64_t{1} << 62;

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

// What every step of one lifecycle shares.
struct Context {
  core::EffectId id;
  std::shared_ptr<wait::Clock> clock;
  asio::any_io_executor blocking;
  ProcessTimings timings;
};

// One registration in a live counter of the runtime, released exactly once:
// with proof, or without it, which sets the matching flag for good.
class Lease {
 public:
  Lease(std::shared_ptr<std::atomic<std::uint64_t>> counter, std::shared_ptr<std::atomic<bool>> unproven)
      : counter_(std::move(counter)), unproven_(std::move(unproven)) {
    counter_->fetch_add(1, std::memory_order_acq_rel);
  }
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  ~Lease() { release(false); }

  void release(bool proven) {
    if (!held_) {
      return;
    }
    held_ = false;
    if (!proven) {
      unproven_->store(true, std::memory_order_release);
    }
    counter_->fetch_sub(1, std::memory_order_acq_rel);
  }

 private:
  std::shared_ptr<std::atomic<std::uint64_t>> counter_;
  std::shared_ptr<std::atomic<bool>> unproven_;
  bool held_ = true;
};

Failure other(core::EffectId id, std::string_view code, std::string message) {
  return core::effect_failed_other_owned(id, code, std::move(message));
}

Failure resource_join(core::EffectId id, const std::string& text) {
  return other(id, "process.resource.join", "owned resource operation failed: " + text);
}

// Runs `work` on the blocking pool; the text of a task that threw or never
// ran as the error.
template <typename F>
asio::awaitable<std::expected<std::invoke_result_t<F&>, std::string>> on_blocking(const Context& ctx, F work) {
  auto receiver = wait::start_blocking_job_on(ctx.blocking, ctx.clock, std::move(work));
  auto op = wait::receive(receiver);
  auto reply = co_await std::move(op);
  if (!reply) {
    co_return std::unexpected(std::string("blocking task ended without a result"));
  }
  if (!reply->result) {
    co_return std::unexpected(reply->result.error().message);
  }
  co_return std::move(*reply->result);
}

// The root's exit as a select branch: ready once the child has ended (seen
// through its pidfd, never reaped here); a failed look is ready too and
// carries the error.
class ExitBranch {
 public:
  using result_type = ExitResult;
  ExitBranch(platform::HeldProcess& child, std::shared_ptr<Descriptor> watch)
      : child_(&child), watch_(std::move(watch)) {}
  [[nodiscard]] bool enabled() const { return true; }
  [[nodiscard]] bool ready() {
    auto seen = child_->peek_exit();
    if (!seen) {
      seen_ = std::unexpected(seen.error());
      return true;
    }
    if (seen->has_value()) {
      seen_ = **seen;
      return true;
    }
    return false;
  }
  [[nodiscard]] ExitResult take() { return std::move(*seen_); }
  [[nodiscard]] wait::Subscription subscribe(std::function<void()> wake) {
    watch_->async_wait(Descriptor::wait_read, [wake = std::move(wake)](const boost::system::error_code&) { wake(); });
    return wait::Subscription([watch = watch_] {
      boost::system::error_code ignored;
      watch->cancel(ignored);
    });
  }

 private:
  platform::HeldProcess* child_;
  std::shared_ptr<Descriptor> watch_;
  std::optional<ExitResult> seen_;
};

// The root child with the watch on its exit; both live on the lifecycle's
// strand.
struct Root {
  std::shared_ptr<platform::HeldProcess> child;
  std::shared_ptr<Descriptor> watch;
};

// Whether the root ended within `wait` (an exit seen together with the end
// of the wait counts as an exit); the error of a failed look.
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

// SIGKILL to the root alone; an ended (or reaped) root counts as killed.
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

using Job = std::shared_ptr<platform::ProcessJob>;

// A termination's answer as the lifecycle's result.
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

// Polls the group until it is empty, for at most the quiescence budget; false
// (not a failure) when the budget ran out first.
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

// Waits for the killed root to end: one bounded wait, then a direct kill and
// a second bounded wait.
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

// Ends a root that has not ended by itself and its whole tree: whether the
// tree was then seen empty, or the failure (the fallback after a failed
// termination always fails).
asio::awaitable<Result<bool>> stop_process_tree(const Context& ctx, const Job& job, Root& root) {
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

using Released = std::expected<bool, platform::SpawnError>;

// On the blocking pool: reaps the root unless it is reaped, then drops the
// child and the group, whose destruction kills what is left and removes it.
// Whether the root is reaped.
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

// The answer of a release's trip as the lifecycle's result.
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

// After the root ended by itself: its classification, then the end of what
// it left behind. Sets `quiescent`. A tree that the first end leaves empty
// (the common case) is released on the same trip, and `released` then holds
// what the release would have answered; otherwise the job and the root are
// handed back for the verification and the release that follow.
asio::awaitable<Result<core::ProcessTermination>> finish_exited(const Context& ctx, Job& job, Root& root,
                                                                const platform::ExitStatus& status, bool& quiescent,
                                                                std::optional<Result<bool>>& released) {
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

// Reaps the root (it has ended, or was given its bounded waits) and drops the
// child and the group on the blocking pool: the group's destruction kills
// what is left and removes it. Nothing there blocks the event loop. Whether
// the root is reaped.
asio::awaitable<Result<bool>> release_supervisor(const Context& ctx, Job job, Root root) {
  std::shared_ptr<platform::HeldProcess> child = std::move(root.child);
  root.watch.reset();
  auto op = on_blocking(ctx, [job = std::move(job), child = std::move(child)]() mutable {
    return release_now(std::move(job), std::move(child));
  });
  auto released = co_await std::move(op);
  co_return release_result(ctx, released);
}

// Ends a process that runs but cannot be supervised further (its output
// cannot be taken): the tree is stopped and the group released; the tree's
// lease stays unproven.
asio::awaitable<void> abandon_process(const Context& ctx, Job job, Root root) {
  auto stop_op = stop_process_tree(ctx, job, root);
  auto stopped = co_await std::move(stop_op);
  (void)stopped;
  auto release_op = release_supervisor(ctx, std::move(job), std::move(root));
  auto released = co_await std::move(release_op);
  (void)released;
}

// ---- output --------------------------------------------------------------

// The spool both readers feed, chunk by chunk in the order they arrive.
struct SharedSpool {
  std::mutex mutex;
  OutputSpool spool;
  SharedSpool(std::string path, std::string token, std::uint64_t limit)
      : spool(std::move(path), std::move(token), limit) {}
};

using ReadResult = std::expected<void, IoFailure>;

asio::awaitable<ReadResult> read_process_pipe(std::shared_ptr<Descriptor> pipe, std::shared_ptr<SharedSpool> spool) {
  std::vector<char> buffer(k_pipe_read_size);
  for (;;) {
    auto op = pipe->async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
    auto [error, count] = co_await std::move(op);
    if (error == asio::error::eof) {
      co_return ReadResult{};
    }
    if (error) {
      co_return std::unexpected(io_failure_os(error.value()));
    }
    std::lock_guard lock(spool->mutex);
    spool->spool.push(std::string_view(buffer.data(), count));
  }
}

struct Reader {
  std::shared_ptr<Descriptor> pipe;
  wait::JobReceiver<ReadResult> done;
};

// Stops a reader at its next read and waits for its actual end.
asio::awaitable<void> stop_reader(Reader& reader) {
  boost::system::error_code ignored;
  reader.pipe->close(ignored);
  if (!reader.done.taken()) {
    auto op = wait::receive(reader.done);
    auto discarded = co_await std::move(op);
    (void)discarded;
  }
}

Failure close_timeout(core::EffectId id) {
  return other(id, k_output_close_timeout_code, "timed out draining process output after termination");
}

asio::awaitable<Result<void>> drain_process_pipe(const Context& ctx, wait::Instant deadline, std::string_view label,
                                                 Reader& reader) {
  auto op = wait::await_before_deadline(wait::on_one_shot(reader.done), *ctx.clock, deadline);
  auto ended = co_await std::move(op);
  if (!ended) {
    auto stop_op = stop_reader(reader);
    co_await std::move(stop_op);
    co_return std::unexpected(close_timeout(ctx.id));
  }
  std::string prefix = "process." + std::string(label);
  if (!*ended) {
    co_return std::unexpected(other(ctx.id, prefix + ".join", "pipe reader task ended without a result"));
  }
  if (!(*ended)->result) {
    co_return std::unexpected(other(ctx.id, prefix + ".join", (*ended)->result.error().message));
  }
  if (!*(*ended)->result) {
    co_return std::unexpected(effect_failed_io_owned_code(ctx.id, prefix + ".read", "drain process pipe", std::nullopt,
                                                          (*ended)->result->error()));
  }
  co_return Result<void>{};
}

struct CaptureOutcome {
  Result<core::OutputSpoolRef> result;
  bool completed = false;
};

// Puts the spool in order on the blocking pool, within the drain deadline. A
// finish that outlasts it still runs to its end; its reference is dropped.
asio::awaitable<CaptureOutcome> finish_output_capture(const Context& ctx, wait::Instant deadline,
                                                      std::shared_ptr<SharedSpool> spool) {
  auto receiver = wait::start_blocking_job_on(ctx.blocking, ctx.clock, [spool] {
    std::lock_guard lock(spool->mutex);
    return spool->spool.finish();
  });
  auto op = wait::await_before_deadline(wait::on_one_shot(receiver), *ctx.clock, deadline);
  auto ended = co_await std::move(op);
  if (!ended) {
    co_return CaptureOutcome{std::unexpected(close_timeout(ctx.id)), false};
  }
  if (!*ended) {
    co_return CaptureOutcome{
        std::unexpected(other(ctx.id, "process.output.join", "capture task ended without a result")), true};
  }
  if (!(*ended)->result) {
    co_return CaptureOutcome{std::unexpected(other(ctx.id, "process.output.join", (*ended)->result.error().message)),
                             true};
  }
  if (!*(*ended)->result) {
    co_return CaptureOutcome{std::unexpected(effect_failed_io(ctx.id, "process.output.write", "write output spool",
                                                              std::nullopt, (*ended)->result->error())),
                             true};
  }
  co_return CaptureOutcome{std::move(**(*ended)->result), true};
}

// ---- command -------------------------------------------------------------

std::string_view variable_name(std::string_view entry) { return entry.substr(0, entry.find('=')); }

std::optional<std::string> search_path_of(const std::vector<std::string>& env) {
  for (const auto& entry : env) {
    if (variable_name(entry) == "PATH") {
      return entry.substr(5);
    }
  }
  return std::nullopt;
}

// The spawn request of a test process, before the backend adds its part.
Result<platform::SpawnRequest> build_command(const TestProcessRequest& request) {
  core::EffectId id = request.effect_id;
  platform::SpawnRequest command;
  for (const auto& arg : request.request.argv) {
    if (arg.kind != core::CommandArg::Kind::Unix) {
      return std::unexpected(other(id, "process.argv.invalid", "Windows command argument used on Linux"));
    }
    command.argv.push_back(arg.bytes);
  }
  if (command.argv.empty()) {
    return std::unexpected(other(id, "process.argv.empty", "process argv must not be empty"));
  }
  if (request.environment) {
    command.working_directory = request.environment->worker_root;
    command.covered_directory = request.environment->covered_directory;
    for (const auto& [name, value] : request.environment->variables) {
      if (name != k_bytecode_variable) {
        command.env.push_back(name + "=" + value);
      }
    }
  } else {
    command.working_directory = request.request.root;
    for (auto& entry : platform::current_environment()) {
      if (variable_name(entry) != k_bytecode_variable) {
        command.env.push_back(std::move(entry));
      }
    }
  }
  command.env.push_back(std::string(k_bytecode_variable) + "=1");
  command.stdin_mode = platform::StdinMode::null;

  // The program: an absolute path as it stands, a relative one from the
  // working directory (where the child execs), a bare name on the child's
  // own search path.
  const std::string& program = command.argv.front();
  if (program.starts_with('/')) {
    command.program = program;
  } else if (program.find('/') != std::string::npos) {
    command.program = (std::filesystem::path(command.working_directory) / program).lexically_normal().string();
  } else {
    auto search = search_path_of(command.env);
    auto found = platform::find_program_on_path(program, search ? *search : "");
    if (!found) {
      return std::unexpected(effect_failed_io(id, "process.spawn", "spawn process", program, io_failure_os(ENOENT)));
    }
    command.program = std::move(*found);
  }
  return command;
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

// ---- the lifecycle -------------------------------------------------------

// The spawn request with the process group it is to run in.
struct Supervision {
  platform::SpawnRequest command;
  platform::JobLimits limits;
  Job job;
};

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

// A stop that came while the child was still on its way to its program.
enum class EarlyStop { none, cancelled, deadline };

// The root child, running its program in its group.
struct Placed {
  Root root;
  // A memory limit too small for the child to reach its program ends it in
  // its group before exec: that is the test's out-of-memory end, not a
  // failure to spawn.
  bool start_out_of_memory = false;
  // Stopped before its program ran (the root is killed already): the
  // process ends as that stop, with no wait for its end.
  EarlyStop stopped = EarlyStop::none;
};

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

// The held spawn under the gates, the watch on its exit, the child's word
// that it runs in its groups, the attach to the group, then the release to
// exec and its answer. Both answers are waited for on the loop against the
// test's cancellation and deadline, which end a child still on its way to
// its program there (`Placed::stopped`). The tree is registered in `tree`
// from the spawn on; a failure after the spawn releases the group and the
// tree's lease.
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

// The output of a running process: both pipes feed one spool under a fresh
// token.
struct Capture {
  std::string token;
  std::shared_ptr<SharedSpool> spool;
  Reader out;
  Reader err;
};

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
    // An init ends what the root left before it is reaped: what it counted
    // stands for the count of them that can no longer be taken.
    if (const auto left = root.child->left_behind()) {
      job->note_left_behind(*left);
    }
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

// The drain: one deadline for both readers and the spool's finish. The first
// failure of a reader is the output's; a failed stdout stops the stderr
// reader at once.
asio::awaitable<CaptureOutcome> drain_output(const Context& ctx, Capture& capture) {
  const wait::Instant drain_deadline = wait::deadline_after(ctx.clock->now(), ctx.timings.output_close_timeout);
  auto out_op = drain_process_pipe(ctx, drain_deadline, "stdout", capture.out);
  auto out_drained = co_await std::move(out_op);
  if (!out_drained) {
    auto stop_op = stop_reader(capture.err);
    co_await std::move(stop_op);
  }
  std::optional<Failure> err_failure;
  if (out_drained) {
    auto err_op = drain_process_pipe(ctx, drain_deadline, "stderr", capture.err);
    auto err_drained = co_await std::move(err_op);
    if (!err_drained) {
      err_failure = std::move(err_drained.error());
    }
  }
  auto capture_op = finish_output_capture(ctx, drain_deadline, capture.spool);
  CaptureOutcome captured = co_await std::move(capture_op);
  if (!out_drained) {
    captured.result = std::unexpected(std::move(out_drained.error()));
  } else if (err_failure) {
    captured.result = std::unexpected(std::move(*err_failure));
  }
  co_return captured;
}

// The process's end and its output as one outcome, with its worker, its
// time since `started` and the backend's resource mode.
Result<core::ProcessOutcome> finished_outcome(const Context& ctx, const ProcessRuntime& runtime,
                                              const TestProcessRequest& request, const log::Span& span,
                                              wait::Instant started, Result<core::ProcessTermination> termination,
                                              Result<core::OutputSpoolRef> output, const std::string& token) {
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
  if (log::enabled(log::Level::Debug, k_log_target)) {
    log::debug(k_log_target, span, "test process finished",
               {{"termination", core::process_termination_debug(result.termination)},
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
  auto end_op =
      end_process_tree(ctx, supervision.job, root, end, placed->start_out_of_memory, quiescent, released_early);
  Result<core::ProcessTermination> outcome = co_await std::move(end_op);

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
                             output->token);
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
