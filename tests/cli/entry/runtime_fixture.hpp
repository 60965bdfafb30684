#pragma once
// A real runtime for the suites that run bodies on its threads.

#include <gtest/gtest.h>

#include <cstddef>
#include <memory>
#include <utility>

#include "cli/entry/runtime.hpp"

namespace zorbek::cli::entry::testing {

// A runtime with `workers` worker threads and `blocking` blocking threads. A
// runtime that cannot be built fails the test that asked for it.
inline std::unique_ptr<Runtime> make_runtime(std::size_t workers, std::size_t blocking) {
  auto runtime = Runtime::create(RuntimeOptions{.worker_threads = workers, .blocking_threads = blocking});
  EXPECT_TRUE(runtime) << runtime.error().message;
  return std::move(*runtime);
}

}  // namespace zorbek::cli::entry::testing
