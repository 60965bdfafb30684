#pragma once
// Running one blocking job of the Git side on the blocking pool and awaiting
// its result. A job that throws (it failed to complete) becomes a Git-side
// failure carrying the exception's text. Internal to the Git side.

#include <exception>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "cli/target/git/git_paths.hpp"

namespace zorbek::cli::target::git {

// The job lives in this coroutine's frame (a parameter), never in a lambda
// capture that could die before the coroutine runs.
template <typename T, typename Job>
boost::asio::awaitable<GitResult<T>> run_job(Job job) {
  co_return job();
}

template <typename T, typename Job>
boost::asio::awaitable<GitResult<T>> on_blocking_pool(boost::asio::any_io_executor pool, Job job) {
  try {
    auto work = run_job<T>(std::move(job));
    auto result = co_await boost::asio::co_spawn(pool, std::move(work), boost::asio::use_awaitable);
    co_return result;
  } catch (const std::exception& failure) {
    co_return std::unexpected(GitFailure(failure.what()));
  }
}

}  // namespace zorbek::cli::target::git
