#pragma once
// Running one blocking job of the Git side on the blocking pool and awaiting
// its result. A job that throws (it failed to complete) becomes a Git-side
// failure carrying the exception's text. Internal to the Git side.

#include <exception>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "cli/target/git/paths.hpp"

namespace zorbek::cli::target::git {

template <typename T, typename Job>
boost::asio::awaitable<GitResult<T>> on_blocking_pool(boost::asio::any_io_executor pool, Job job) {
  try {
    co_return co_await boost::asio::co_spawn(
        pool, [job = std::move(job)]() mutable -> boost::asio::awaitable<GitResult<T>> { co_return job(); },
        boost::asio::use_awaitable);
  } catch (const std::exception& failure) {
    co_return std::unexpected(GitFailure(failure.what()));
  }
}

}  // namespace zorbek::cli::target::git
