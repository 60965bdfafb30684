/*
 * Moves a process's two output pipes into one shared spool on the event loop, then winds the
 * readers down and finishes the spool. Each pipe has a read loop that runs until end of file or an
 * error, and its result arrives through that reader's one-shot receiver. The drain awaits stdout,
 * then stderr, then the spool's finish, and reports a reader's failure ahead of the spool's own.
 * The read loops and the finishing job touch the spool only while holding its mutex.
 */
#include "cli/process/output_capture.hpp"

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

asio::awaitable<ReadResult> read_process_pipe(std::shared_ptr<Descriptor> pipe, std::shared_ptr<SharedSpool> spool) {
  std::vector<char> buffer(k_pipe_read_size);
  for (;;) {
    auto op = pipe->async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
    // as_tuple hands the error back as a value instead of throwing, so end of file can end the
    // loop as a plain success.
    auto [error, count] = co_await std::move(op);
    if (error == asio::error::eof) {
      co_return ReadResult{};
    }
    if (error) {
      co_return std::unexpected(io_failure_os(error.value()));
    }
    // Taken after the await and released at the end of the pass, so the lock is never held across
    // a suspension and the other reader can push between two chunks.
    std::lock_guard lock(spool->mutex);
    spool->spool.push(std::string_view(buffer.data(), count));
  }
}

asio::awaitable<void> stop_reader(Reader& reader) {
  boost::system::error_code ignored;
  // Closing cancels a read in progress, so a loop waiting on a silent pipe ends with an error
  // instead of waiting on.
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
    // The reader is stopped and awaited before the timeout is returned, so it no longer pushes
    // when the caller goes on to finish the spool.
    auto stop_op = stop_reader(reader);
    co_await std::move(stop_op);
    co_return std::unexpected(close_timeout(ctx.id));
  }
  std::string prefix = "process." + std::string(label);
  // The result is nested: first whether the deadline held, then whether the task delivered
  // anything, then whether the job itself failed, and innermost what the read loop returned.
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

asio::awaitable<CaptureOutcome> finish_output_capture(const Context& ctx, wait::Instant deadline,
                                                      std::shared_ptr<SharedSpool> spool) {
  // The job owns a share of the spool, which keeps it alive if the wait below gives up first.
  auto receiver = wait::start_blocking_job_on(ctx.blocking, ctx.clock, [spool] {
    std::lock_guard lock(spool->mutex);
    return spool->spool.finish();
  });
  auto op = wait::await_before_deadline(wait::on_one_shot(receiver), *ctx.clock, deadline);
  auto ended = co_await std::move(op);
  if (!ended) {
    // The only return with completed false: the job may still be working on the file, while the
    // later ones follow its end.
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

asio::awaitable<CaptureOutcome> drain_output(const Context& ctx, Capture& capture) {
  // Computed once, so the stages share it: with a timeout of 5 s, a stdout that takes 3 s leaves 2
  // s for stderr and the finish together.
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
  // Runs even after a reader failed, so the spool file still gets closed. Both read loops have
  // ended on every path to here, so no chunk follows the finish. A reader's failure then replaces
  // the result below, but completed keeps its value.
  auto capture_op = finish_output_capture(ctx, drain_deadline, capture.spool);
  CaptureOutcome captured = co_await std::move(capture_op);
  if (!out_drained) {
    captured.result = std::unexpected(std::move(out_drained.error()));
  } else if (err_failure) {
    captured.result = std::unexpected(std::move(*err_failure));
  }
  co_return captured;
}

}  // namespace zorbek::cli::process::lifecycle
