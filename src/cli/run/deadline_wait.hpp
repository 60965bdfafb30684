#pragma once
// The one bounded wait of the run shell once a run stops: wait for one
// operation, but not past a deadline (the shutdown budget's, or the run
// deadline plus the grace). The operation wins a tie: a result that is there
// when the deadline has passed is still taken. Ending the wait never stops
// the work behind it; a blocking job or a task keeps running to its end and
// its late result is dropped.
//
// Two forms: a source the caller holds (a one-shot reply, the completion
// channel, any select branch), and an awaitable operation, which is started
// as a task job first so that it outlives the wait.

#include <expected>
#include <memory>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "cli/wait/blocking_job.hpp"
#include "cli/wait/clock.hpp"
#include "cli/wait/select.hpp"

namespace zorbek::cli::run {

// The deadline came before the operation.
struct Elapsed {
  bool operator==(const Elapsed&) const = default;
};

// The branch's result, or `Elapsed`. A closed channel or a dropped one-shot
// sender is the branch's own result, never `Elapsed`.
template <wait::SelectBranch B>
[[nodiscard]] boost::asio::awaitable<std::expected<typename B::result_type, Elapsed>> shell_await_deadline(
    B inner, wait::Clock& clock, wait::Instant deadline) {
  auto wait = wait::await_before_deadline(std::move(inner), clock, deadline);
  auto result = co_await std::move(wait);
  if (!result) {
    co_return std::unexpected(Elapsed{});
  }
  co_return std::move(*result);
}

// What an awaited operation gave: its value, or the failure it threw.
template <typename T>
using OperationResult = std::expected<T, wait::JobFailure>;

// Starts `operation` on `executor` and waits for it until `deadline`.
// `Elapsed` leaves the operation running; an operation that could not run at
// all (its executor stopped) shows as a `JobFailure`.
template <typename T>
[[nodiscard]] boost::asio::awaitable<std::expected<OperationResult<T>, Elapsed>> shell_await_deadline(
    boost::asio::awaitable<T> operation, boost::asio::any_io_executor executor, std::shared_ptr<wait::Clock> clock,
    wait::Instant deadline) {
  wait::JobReceiver<T> job = wait::start_task_job<T>(executor, clock, std::move(operation));
  auto wait = shell_await_deadline(wait::on_one_shot(job), *clock, deadline);
  auto reply = co_await std::move(wait);
  if (!reply) {
    co_return std::unexpected(Elapsed{});
  }
  if (!*reply) {
    co_return OperationResult<T>(std::unexpected(wait::JobFailure{"operation ended without a result"}));
  }
  co_return std::move(reply->value().result);
}

}  // namespace zorbek::cli::run
