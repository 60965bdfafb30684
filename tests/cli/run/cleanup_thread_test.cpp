/*
 * Checks that cleanup work runs on a thread of its own with a fixed name, and that the cleanup
 * worker gives an answer even when the code it calls throws. The first test moves a promise into
 * the thread and reads the name back through its future. The second calls the worker directly with
 * two callbacks: a release, tried first, and a namespace cleanup, which is handed the error text
 * when the release throws.
 */
#include "cli/run/cleanup_thread.hpp"

#include <pthread.h>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <future>
#include <new>
#include <stdexcept>

namespace zorbek::cli::run {
namespace {

constexpr auto k_generous = std::chrono::seconds(60);

TEST(SpawnCleanupThread, RunsTheJobOnceOnANamedDetachedThread) {
  std::promise<std::string> name;
  auto seen = name.get_future();
  // A promise can only be moved, so the job has to be accepted as a move-only callable. A second
  // run of it would throw in set_value, because a promise takes one value.
  ASSERT_TRUE(spawn_cleanup_thread([name = std::move(name)]() mutable {
    // Linux keeps at most 15 characters of a thread name plus the terminator. zorbek-cleanup has
    // 14, so it comes back whole.
    std::array<char, 32> buffer{};
    ::pthread_getname_np(::pthread_self(), buffer.data(), buffer.size());
    name.set_value(buffer.data());
  }));
  // The thread is detached and cannot be joined, so the future is the one way to learn that the
  // job ran.
  ASSERT_EQ(seen.wait_for(k_generous), std::future_status::ready);
  EXPECT_EQ(seen.get(), "zorbek-cleanup");
}

core::RootCleanupOutcome outcome_with(core::DiskCleanupStatus status, std::string detail) {
  core::RootCleanupOutcome outcome;
  outcome.status = status;
  outcome.details.push_back(std::move(detail));
  return outcome;
}

TEST(RunRootCleanupWorker, AnswersEvenWhenTheReleaseThrows) {
  struct Case {
    const char* name;
    bool release_throws;
    bool fallback_throws;
    core::DiskCleanupStatus status;
    std::string detail;
  };
  const Case cases[] = {
      {"release answers", false, false, core::DiskCleanupStatus::clean, "released after 1ms"},
      {"release throws", true, false, core::DiskCleanupStatus::deferred,
       "namespace: workspace.cleanup.failed: cleanup worker panicked: std::bad_alloc"},
      {"both throw", true, true, core::DiskCleanupStatus::failed,
       "workspace.cleanup.failed: cleanup worker panicked: std::bad_alloc"},
  };
  for (const Case& c : cases) {
    RunRootCleanupJob job;
    job.remaining = std::chrono::milliseconds(1);
    job.root = core::DiskRoot::Delivery;
    job.release = [&c](wait::Duration remaining) {
      if (c.release_throws) {
        throw std::bad_alloc();
      }
      return outcome_with(core::DiskCleanupStatus::clean,
                          "released after " +
                              std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(remaining).count()) +
                              "ms");
    };
    // The prefix added here shows, in the second case, that the answer came through this callback
    // and that it was given the release's error text.
    job.namespace_cleanup = [&c](std::string detail) {
      if (c.fallback_throws) {
        throw std::runtime_error("again");
      }
      return outcome_with(core::DiskCleanupStatus::deferred, "namespace: " + detail);
    };
    const core::RootCleanupOutcome outcome = run_root_cleanup_worker(job);
    EXPECT_EQ(outcome.status, c.status) << c.name;
    // The last answer still names the root it is about.
    if (c.fallback_throws) {
      EXPECT_EQ(outcome.root_id, "delivery") << c.name;
    }
    // When both callbacks throw, the single detail keeps the release's std::bad_alloc, and the
    // text of the second exception does not appear.
    EXPECT_EQ(outcome.details, std::vector<std::string>{c.detail}) << c.name;
  }
}

}  // namespace
}  // namespace zorbek::cli::run
