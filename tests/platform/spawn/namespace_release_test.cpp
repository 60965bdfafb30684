// The batched closer behind the release of held mount namespaces: a batch
// is closed once it is full (its closes in flight together, so that the
// kernel's waits they make are shared), once its first descriptor has
// waited its longest, on a flush, or with the closer; a caller past the
// limit keeps its descriptor.

#include "platform/spawn/namespace_release.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace zorbek::platform {
namespace {

using namespace std::chrono_literals;

// Counts the closes; with `together` set, each close waits (within a bound)
// until that many are in flight at once, and remembers the most it saw.
struct CloseWatch {
  std::mutex mutex;
  std::condition_variable changed;
  std::size_t together = 0;
  std::size_t in_flight = 0;
  std::size_t most_in_flight = 0;
  bool reached = false;  // `together` were in flight at once
  std::size_t closed = 0;

  std::function<void(UniqueFd)> hook() {
    return [this](UniqueFd fd) {
      std::unique_lock hold(mutex);
      ++in_flight;
      most_in_flight = std::max(most_in_flight, in_flight);
      reached = reached || in_flight >= together;
      changed.notify_all();
      changed.wait_for(hold, 20s, [this] { return reached; });
      ASSERT_TRUE(fd.close().has_value());
      --in_flight;
      ++closed;
      changed.notify_all();
    };
  }
  bool wait_closed(std::size_t count) {
    std::unique_lock hold(mutex);
    return changed.wait_for(hold, 20s, [&] { return closed >= count; });
  }
  std::size_t closed_now() {
    std::lock_guard hold(mutex);
    return closed;
  }
};

UniqueFd a_descriptor() {
  int ends[2];
  EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  ::close(ends[1]);
  return UniqueFd(ends[0]);
}

constexpr auto k_never = std::chrono::hours(1);

TEST(BatchedCloser, AFullBatchIsClosedWithItsClosesInFlightTogether) {
  CloseWatch watch;
  watch.together = 3;
  BatchedCloser closer({3, k_never, 64}, watch.hook());
  for (int i = 0; i < 2; ++i) {
    UniqueFd fd = a_descriptor();
    ASSERT_TRUE(closer.enqueue(fd));
    EXPECT_FALSE(fd.valid());
  }
  EXPECT_EQ(watch.closed_now(), 0U) << "a batch that is not full waits for its time";
  UniqueFd third = a_descriptor();
  ASSERT_TRUE(closer.enqueue(third));
  ASSERT_TRUE(watch.wait_closed(3));
  std::lock_guard hold(watch.mutex);
  EXPECT_EQ(watch.most_in_flight, 3U);
}

TEST(BatchedCloser, WhatWaitsIsClosedAtItsTimeOnAFlushOrWithTheCloser) {
  struct Case {
    const char* name;
    std::chrono::milliseconds longest_wait;
    enum class End { waiting, flush, destruction } end;
  };
  const std::vector<Case> cases = {
      {"its longest wait passes", 5ms, Case::End::waiting},
      {"a flush", k_never, Case::End::flush},
      {"the closer's end", k_never, Case::End::destruction},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CloseWatch watch;
    auto closer = std::make_unique<BatchedCloser>(BatchedCloser::Settings{8, c.longest_wait, 64}, watch.hook());
    for (int i = 0; i < 2; ++i) {
      UniqueFd fd = a_descriptor();
      ASSERT_TRUE(closer->enqueue(fd));
    }
    switch (c.end) {
      case Case::End::waiting: EXPECT_TRUE(watch.wait_closed(2)); break;
      case Case::End::flush:
        closer->flush(20s);
        EXPECT_EQ(watch.closed_now(), 2U) << "a flush returns once what waited is closed";
        break;
      case Case::End::destruction:
        closer.reset();
        EXPECT_EQ(watch.closed_now(), 2U);
        break;
    }
  }
}

TEST(BatchedCloser, PastItsLimitTheCallerKeepsItsDescriptor) {
  CloseWatch watch;
  BatchedCloser closer({8, k_never, 2}, watch.hook());
  for (int i = 0; i < 2; ++i) {
    UniqueFd fd = a_descriptor();
    ASSERT_TRUE(closer.enqueue(fd));
  }
  UniqueFd kept = a_descriptor();
  EXPECT_FALSE(closer.enqueue(kept));
  EXPECT_TRUE(kept.valid());
  closer.flush(20s);
  EXPECT_EQ(watch.closed_now(), 2U);
  // Room again once the waiting ones are gone.
  EXPECT_TRUE(closer.enqueue(kept));
  closer.flush(20s);
  EXPECT_EQ(watch.closed_now(), 3U);
}

// A child forked from a process whose closer has threads waiting has none of
// them, and its copy of their wake-ups could hold it for ever: it closes its
// own, at once.
TEST(BatchedCloser, AForkedChildClosesItsOwn) {
  CloseWatch watch;
  BatchedCloser closer({8, k_never, 64}, watch.hook());
  UniqueFd waiting = a_descriptor();
  ASSERT_TRUE(closer.enqueue(waiting));
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    UniqueFd own = a_descriptor();
    const bool taken = closer.enqueue(own);
    closer.flush(k_never);
    ::_exit(!taken && own.valid() ? 0 : 1);
  }
  int status = -1;
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (::waitpid(child, &status, WNOHANG) == 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(1ms);
  }
  if (!WIFEXITED(status)) {
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
    FAIL() << "the forked child did not end";
  }
  EXPECT_EQ(WEXITSTATUS(status), 0);
  closer.flush(20s);
  EXPECT_EQ(watch.closed_now(), 1U);
}

}  // namespace
}  // namespace zorbek::platform
