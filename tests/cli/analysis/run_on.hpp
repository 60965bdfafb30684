#pragma once
// Runs one awaitable to its end on a real runtime and hands back its value.

#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "cli/entry/runtime.hpp"

namespace zorbek::cli::analysis::testing {

template <typename T>
boost::asio::awaitable<int> store_result(boost::asio::awaitable<T> task, std::optional<T>* out) {
  out->emplace(co_await std::move(task));
  co_return 0;
}

template <typename T>
T run_on(entry::Runtime& runtime, boost::asio::awaitable<T> task) {
  std::optional<T> out;
  auto body = store_result(std::move(task), &out);
  runtime.block_on(std::move(body));
  return std::move(*out);
}

}  // namespace zorbek::cli::analysis::testing
