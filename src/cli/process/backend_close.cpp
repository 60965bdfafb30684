#include "cli/process/backend_close.hpp"

#include <chrono>
#include <exception>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "cli/wait/blocking_job.hpp"
#include "cli/wait/select.hpp"
#include "platform/spawn/namespace_release.hpp"

namespace zorbek::cli::process {

namespace {
constexpr std::string_view k_close_code = "process.resource.close";
constexpr std::chrono::milliseconds k_namespace_flush_budget{1000};
}  // namespace

boost::asio::awaitable<BackendCloseOutcome> close_resource_backend(ProcessRuntime runtime, wait::Duration budget) {
  auto executor = co_await boost::asio::this_coro::executor;
  std::shared_ptr<wait::Clock> clock = runtime.clock;
  if (!clock) {
    clock = std::make_shared<wait::SteadyClock>(executor);
  }
  // A process at its task limit may have no thread for the pool: the close
  // then runs here, on the loop's thread, which is better than leaving the
  // tests' groups for the teardown at exit.
  std::optional<boost::asio::any_io_executor> blocking;
  if (runtime.blocking) {
    blocking = runtime.blocking;
  } else {
    try {
      blocking = reserved_process_executor();
    } catch (const std::system_error&) {
    }
  }
  const wait::Instant deadline = wait::deadline_after(clock->now(), budget);

  while (runtime.live_supervised_trees->load(std::memory_order_acquire) != 0 ||
         runtime.live_output_captures->load(std::memory_order_acquire) != 0) {
    if (clock->now() >= deadline) {
      co_return BackendCloseOutcome{};
    }
    auto pause = wait::wait_until(*clock, wait::deadline_after(clock->now(), k_close_poll));
    co_await std::move(pause);
  }
  BackendCloseOutcome outcome;
  outcome.process_drain_proven = !runtime.unproven_tree->load(std::memory_order_acquire);
  outcome.output_drain_proven = !runtime.unproven_output->load(std::memory_order_acquire);
  if (!runtime.backend) {
    co_return outcome;
  }

  // Every backend kills what is left: there is no kill-on-close on Linux,
  // and the portable backend's registry may still hold a group. The mount
  // namespaces of the run's ended tests, which their release closes in
  // batches, are all let go of then, before the run's cleanup removes the
  // copies they still show.
  auto close = [backend = runtime.backend] {
    auto terminated = backend->terminate();
    platform::flush_mount_namespace_releases(k_namespace_flush_budget);
    return terminated;
  };
  const auto close_failed = [&outcome](std::string message, core::RunFailureKind kind) {
    outcome.messages.push_back({std::string(k_close_code), std::move(message), kind});
  };
  if (!blocking) {
    std::expected<void, platform::ResourceError> closed;
    try {
      closed = close();
    } catch (const std::exception& e) {
      close_failed(std::string("process resource close task failed: ") + e.what(), core::RunFailureKind::Failed);
      co_return outcome;
    }
    if (!closed) {
      close_failed(platform::resource_error_text(closed.error()), core::RunFailureKind::Failed);
    }
    co_return outcome;
  }
  auto receiver = wait::start_blocking_job_on(*blocking, clock, std::move(close));
  auto wait = wait::await_before_deadline(wait::on_one_shot(receiver), *clock, deadline);
  auto ended = co_await std::move(wait);
  if (!ended) {
    close_failed("process resource close exceeded shutdown budget", core::RunFailureKind::Deferred);
  } else if (!*ended) {
    close_failed("process resource close task failed: task ended without a result", core::RunFailureKind::Failed);
  } else if (!(*ended)->result) {
    close_failed("process resource close task failed: " + (*ended)->result.error().message,
                 core::RunFailureKind::Failed);
  } else if (!*(*ended)->result) {
    close_failed(platform::resource_error_text((*ended)->result->error()), core::RunFailureKind::Failed);
  }
  co_return outcome;
}

}  // namespace zorbek::cli::process
