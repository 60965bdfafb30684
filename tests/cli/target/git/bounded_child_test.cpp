/*
 * Runs `run_git` against a shell script that stands in for `git` and checks how a hung query is
 * ended: by its bound, a stop or the process teardown. The script appends its own pid and its
 * child's to a file, from which the tests learn that both started and whether both are gone. To
 * end a query from outside, a test blocks `run_git` in a second thread, waits for the pids and
 * then acts. The last test holds up the real `git` instead.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cli/entry/teardown.hpp"
#include "cli/target/git/git_context.hpp"
#include "cli/target/git/runner.hpp"
#include "failure_print.hpp"
#include "git_fixture.hpp"

namespace zorbek::cli::target::git {
namespace {

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

// A stop that a test fires by hand, from any thread.
class ManualStop {
 public:
  // The callable shares the state, so it may outlive this object. There is one slot: a callback
  // registered before the fire replaces an earlier one, so each running query needs its own
  // ManualStop.
  GitStop stop() {
    return [state = state_](std::function<void()> on_stop) {
      {
        std::lock_guard lock(state->mutex);
        if (!state->fired) {
          state->waiting = std::move(on_stop);
          return wait::Subscription([state] {
            std::lock_guard inner(state->mutex);
            state->waiting = nullptr;
          });
        }
      }
      // Already fired: the callback runs at once in the registering thread. The lock is released
      // first, as a callback that came back to this state would deadlock on the non-recursive
      // mutex.
      on_stop();
      return wait::Subscription();
    };
  }
  void fire() {
    std::function<void()> waiting;
    {
      std::lock_guard lock(state_->mutex);
      state_->fired = true;
      // Taken in the same locked step that sets `fired`, so no registration can slip in between
      // and be missed.
      waiting = std::move(state_->waiting);
    }
    if (waiting) {
      waiting();
    }
  }

 private:
  struct State {
    std::mutex mutex;
    bool fired = false;
    std::function<void()> waiting;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Whether `pid` has ended (gone, or a zombie its new parent has not reaped
// yet), waiting a little for a kill just sent to land.
bool process_gone(pid_t pid) {
  for (int tries = 0; tries < 500; ++tries) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) {
      return true;
    }
    // The file reads like `123 (sleep) S 1 ...`: the state letter sits two characters past the
    // start of the `) ` that closes the name.
    const auto state = line.find(") ");
    if (state != std::string::npos && state + 2 < line.size() && (line[state + 2] == 'Z' || line[state + 2] == 'X')) {
      return true;
    }
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// The pids a fake `git` wrote to `file` (its own, then what it started), once
// it has written them all.
std::vector<pid_t> wait_for_pids(const std::filesystem::path& file, std::size_t count) {
  // Tries for about 10s, opening the file afresh since it may not exist yet. Running out of tries
  // gives an empty list, which a size check catches.
  for (int tries = 0; tries < 2000; ++tries) {
    std::ifstream in(file);
    std::vector<pid_t> pids;
    for (pid_t pid = 0; in >> pid;) {
      pids.push_back(pid);
    }
    if (pids.size() >= count) {
      return pids;
    }
    std::this_thread::sleep_for(5ms);
  }
  return {};
}

// A `git` of our own that hangs, or leaves a process behind, in its group.
class BoundedGitTest : public testing::GitFixture {
 protected:
  std::shared_ptr<SystemGitLauncher> fake(const std::string& script) {
    auto bin = home_.path() / "fakebin";
    std::filesystem::create_directories(bin);
    home_.write("fakebin/git", "#!/bin/sh\n" + script);
    ::chmod((bin / "git").c_str(), 0755);
    return std::make_shared<SystemGitLauncher>(std::make_shared<platform::SystemProcessSpawner>(),
                                               Strings{"PATH=" + bin.string() + ":/usr/bin:/bin"});
  }
  std::filesystem::path pids() const { return home_.path() / "pids"; }
  // A script that records its pid and a child's, then waits on the child.
  std::string hanging() const {
    // `$$` is the shell and `$!` the background `sleep`. `wait` keeps the shell alive too, so a
    // kill that reached only one of them would show in the pids.
    return "echo $$ >> " + pids().string() + "\nsleep 30 &\necho $! >> " + pids().string() + "\nwait\n";
  }
};

const Strings k_untracked = {"ls-files", "--others", "--exclude-standard", "-z"};

TEST_F(BoundedGitTest, AQueryPastItsBoundIsKilledWithItsGroupAndNamed) {
  auto launcher = fake(hanging());
  GitContext context{launcher, {.bound = 1s}};
  auto result = run_git(context, root_.string(), k_untracked);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(),
            (GitFailure{GitFailure::Code::Bound,
                        "git ls-files --others --exclude-standard -z did not finish within 1s; it was killed"}));
  const auto started = wait_for_pids(pids(), 2);
  ASSERT_EQ(started.size(), 2u);
  for (pid_t pid : started) {
    EXPECT_TRUE(process_gone(pid)) << pid;
  }
}

TEST_F(BoundedGitTest, AStopEndsAHungQueryAndAStopBeforeStartsNothing) {
  auto launcher = fake(hanging());
  ManualStop stop;
  // Chosen against the script's 30s sleep: a 60s bound cannot end the query first, and the 20s
  // wait below is too short for the sleep to run out, so an end in time comes from the stop.
  GitContext context{launcher, {.bound = 60s, .stop = stop.stop()}};
  auto running = std::async(std::launch::async, [&] { return run_git(context, root_.string(), k_untracked); });
  const auto started = wait_for_pids(pids(), 2);
  ASSERT_EQ(started.size(), 2u);
  stop.fire();
  ASSERT_EQ(running.wait_for(20s), std::future_status::ready);
  auto result = running.get();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), (GitFailure{GitFailure::Code::Stopped,
                                        "git ls-files --others --exclude-standard -z was stopped before it finished"}));
  for (pid_t pid : started) {
    EXPECT_TRUE(process_gone(pid)) << pid;
  }

  // With the old file gone, a new one could only come from a script started again. The stop has
  // already fired, so the query must fail before that.
  std::filesystem::remove(pids());
  auto again = run_git(context, root_.string(), {"status"});
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().code, GitFailure::Code::Stopped);
  EXPECT_FALSE(std::filesystem::exists(pids()));
}

TEST_F(BoundedGitTest, WhatAFinishedQueryLeftInItsGroupIsKilledAndItsOutputKept) {
  // The process left behind holds standard output open: waiting for the
  // stream's end alone would wait for it.
  auto launcher =
      fake("echo $$ >> " + pids().string() + "\nsleep 30 &\necho $! >> " + pids().string() + "\necho listed\nexit 0\n");
  // Shorter than the 30s sleep: waiting for the stream to close would run into this bound and fail
  // instead of returning the output.
  GitContext context{launcher, {.bound = 20s}};
  auto result = run_git(context, root_.string(), {"ls-files", "-z"});
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(*result, "listed\n");
  for (pid_t pid : wait_for_pids(pids(), 2)) {
    EXPECT_TRUE(process_gone(pid)) << pid;
  }
}

TEST_F(BoundedGitTest, TheProcessTeardownKillsARunningQuery) {
  auto launcher = fake(hanging());
  GitContext context{launcher, {.bound = 60s}};
  auto running = std::async(std::launch::async, [&] { return run_git(context, root_.string(), k_untracked); });
  const auto started = wait_for_pids(pids(), 2);
  ASSERT_EQ(started.size(), 2u);
  entry::run_teardowns();
  ASSERT_EQ(running.wait_for(20s), std::future_status::ready);
  auto result = running.get();
  ASSERT_FALSE(result.has_value());
  // The teardown is neither a bound nor a stop, so the kill shows as an exit by signal 9
  // (SIGKILL). The script wrote no error output to follow the last colon.
  EXPECT_EQ(result.error().detail, "git ls-files --others --exclude-standard -z exited with signal: 9: ");
  for (pid_t pid : started) {
    EXPECT_TRUE(process_gone(pid)) << pid;
  }
}

TEST_F(BoundedGitTest, ACommandsTimeLimitCapsEachBoundAndEitherOfTwoStopsEndsAQuery) {
  // The smaller of the two wins: 60s against 1s plus 500,000,000ns gives 1500ms, and 90s leaves
  // 60s. The largest Duration must leave 60s as well, without overflowing in the conversion.
  const struct {
    std::chrono::milliseconds bound;
    core::Duration limit;
    std::chrono::milliseconds capped;
  } caps[] = {
      {60s, core::Duration::seconds(2), 2s},
      {60s, core::Duration::seconds(90), 60s},
      {60s, core::Duration{1, 500'000'000}, 1500ms},
      {60s, core::Duration::max(), 60s},
  };
  for (const auto& c : caps) {
    EXPECT_EQ(capped_by(GitContext{nullptr, {.bound = c.bound}}, c.limit).limits.bound, c.capped);
  }

  auto launcher = fake(hanging());
  ManualStop first;
  ManualStop second;
  const GitContext context = also_stopped_by(GitContext{launcher, {.bound = 60s, .stop = first.stop()}}, second.stop());
  auto running = std::async(std::launch::async, [&] { return run_git(context, root_.string(), k_untracked); });
  ASSERT_EQ(wait_for_pids(pids(), 2).size(), 2u);
  second.fire();
  ASSERT_EQ(running.wait_for(20s), std::future_status::ready);
  auto result = running.get();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().code, GitFailure::Code::Stopped);
}

// The real `git`, held by a FIFO that no look before its start can find: an
// ignore file deep in the tree.
TEST_F(BoundedGitTest, TheRealGitHeldByAFifoEndsAtTheBound) {
  init_repository();
  write("a.py", "a = 1\n");
  commit_all("first");
  std::filesystem::create_directories(root_ / "pkg/deep");
  write("pkg/deep/new.py", "b = 2\n");
  // Made after the commit, so that `git add -A` does not meet it. Opening a FIFO to read blocks
  // until a writer comes, and none does here.
  ASSERT_EQ(::mkfifo((root_ / "pkg/deep/.gitignore").c_str(), 0600), 0);
  GitContext bounded{launcher_, {.bound = 300ms}};
  auto result = run_git(bounded, root_.string(), k_untracked);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(),
            (GitFailure{GitFailure::Code::Bound,
                        "git ls-files --others --exclude-standard -z did not finish within 300ms; it was killed"}));
}

}  // namespace
}  // namespace zorbek::cli::target::git
