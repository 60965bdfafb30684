// The piece runner over the blocking pool: every piece once, whatever the
// pool does with the helpers (runs them, drops them, refuses to start
// them), a piece's exception after all the others, and pieces that run
// pieces of their own through the same runner.
#include "cli/entry/piece_runner.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "runtime_fixture.hpp"

namespace zorbek::cli::entry {
namespace {

using testing::make_runtime;

// How many times each piece ran.
std::vector<int> run_counts(const core::PieceRunner& runner, std::size_t count) {
  std::vector<std::atomic<int>> runs(count);
  runner(count, [&](std::size_t i) { runs[i].fetch_add(1); });
  std::vector<int> out;
  for (const auto& r : runs) {
    out.push_back(r.load());
  }
  return out;
}

TEST(PieceRunner, RunsEveryPieceOnceWhateverBecomesOfTheHelpers) {
  auto runtime = make_runtime(2, 3);
  struct Row {
    std::string name;
    core::PieceRunner runner;
  };
  const Row rows[] = {
      {"blocking pool, machine width", blocking_piece_runner(runtime->handle())},
      {"blocking pool, 2 threads", blocking_piece_runner(runtime->handle(), 2)},
      {"one thread", blocking_piece_runner(runtime->handle(), 1)},
      {"helpers dropped unstarted", make_piece_runner([](std::function<void()>) {}, 8)},
      {"helpers refused", make_piece_runner([](std::function<void()>) { throw std::runtime_error("no thread"); }, 8)},
      {"helpers on their own threads",
       make_piece_runner([](std::function<void()> helper) { std::thread(std::move(helper)).detach(); }, 4)},
  };
  for (const Row& row : rows) {
    for (const std::size_t count : std::vector<std::size_t>{0, 1, 2, 7, 300}) {
      SCOPED_TRACE(row.name + ", " + std::to_string(count) + " pieces");
      EXPECT_EQ(run_counts(row.runner, count), std::vector<int>(count, 1));
    }
  }
}

TEST(PieceRunner, ThrowsTheFirstExceptionOnlyAfterEveryPieceHasReturned) {
  auto runtime = make_runtime(2, 4);
  const core::PieceRunner runner = blocking_piece_runner(runtime->handle(), 4);
  std::atomic<int> finished = 0;
  try {
    runner(64, [&](std::size_t i) {
      if (i == 5) {
        throw std::runtime_error("piece 5");
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      finished.fetch_add(1);
    });
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "piece 5");
  }
  EXPECT_EQ(finished.load(), 63);
}

// A pool of one busy thread: the nested call must still finish, on the
// threads that call it.
TEST(PieceRunner, APieceMayRunPiecesThroughTheSameRunnerOnABusyPool) {
  auto runtime = make_runtime(2, 1);
  const core::PieceRunner runner = blocking_piece_runner(runtime->handle(), 8);
  std::vector<std::atomic<int>> runs(8 * 50);
  runner(8, [&](std::size_t outer) { runner(50, [&](std::size_t inner) { runs[outer * 50 + inner].fetch_add(1); }); });
  for (const auto& r : runs) {
    ASSERT_EQ(r.load(), 1);
  }
}

}  // namespace
}  // namespace zorbek::cli::entry
