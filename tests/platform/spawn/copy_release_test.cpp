// The init's word that nothing of its test's working directory is open any
// more: given only once the directory's own mount could be unmounted, and
// then every write to it has been reported to a watch on it, whatever the
// test left behind.

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/fd/unique_fd.hpp"
#include "platform/spawn/isolation_probe.hpp"
#include "platform/spawn/spawn.hpp"
#include "support/temp_dir.hpp"

namespace zorbek::platform {
namespace {

namespace fs = std::filesystem;

// A write through a shared mapping whose descriptor is parked in a socket
// cycle no process holds: the kernel closes it whenever it collects the
// cycle, which may be after the test's last process is gone.
constexpr char k_parked_mapping[] = R"(
import mmap, os, socket
fd = os.open("data.txt", os.O_RDWR)
mapped = mmap.mmap(fd, 4)
a, b = socket.socketpair()
socket.send_fds(a, [b"x"], [fd, b.fileno()])
a.close(); b.close(); os.close(fd)
mapped[0:4] = b"XXXX"
)";

class CopyRelease : public ::testing::TestWithParam<ChildIsolation> {
 protected:
  static void SetUpTestSuite() { ::prctl(PR_SET_DUMPABLE, 0); }
  static void TearDownTestSuite() { ::prctl(PR_SET_DUMPABLE, 1); }

  void SetUp() override {
    const ChildIsolation found = probe_child_isolation();
    if (found == ChildIsolation::none) {
      GTEST_SKIP() << "namespaces cannot be made here";
    }
    if (GetParam() == ChildIsolation::own_namespaces && found != ChildIsolation::own_namespaces) {
      GTEST_SKIP() << "only root is given namespaces without a user namespace";
    }
    temp_.write("workspaces/run-1/worker-1/workspace/data.txt", "data");
  }

  [[nodiscard]] fs::path copy() const { return temp_.path() / "workspaces/run-1/worker-1/workspace"; }

  SpawnRequest test(std::vector<std::string> argv, bool covered = true) const {
    SpawnRequest request{argv.front(), argv, {"PATH=/usr/bin:/bin"}, {}, StdinMode::null, SessionMode::own_session};
    request.isolation = GetParam();
    request.working_directory = copy().string();
    if (covered) {
      request.covered_directory = (temp_.path() / "workspaces").string();
    }
    return request;
  }

  // Runs `request` to its end; whether its init said the copy was released.
  bool released(const SpawnRequest& request) {
    SystemProcessSpawner spawner;
    auto child = spawner.spawn_held(request);
    EXPECT_TRUE(child.has_value()) << child.error().message;
    if (!child) {
      return false;
    }
    EXPECT_TRUE((*child)->release().has_value());
    auto outcome = (*child)->wait_and_drain({});
    EXPECT_TRUE(outcome.has_value()) << outcome.error().message;
    EXPECT_TRUE(outcome && outcome->status.success()) << (outcome ? outcome->err.bytes : "");
    return (*child)->copy_released();
  }

  // Starts `request`, lets it run until it has made "started" in the copy,
  // and stops it as a run stops a test: its init is asked to end it, given
  // `bound` to do so, and whatever is left is then killed. Whether the copy
  // was released, and whether the init ended within the bound.
  std::pair<bool, bool> stopped(const SpawnRequest& request, std::chrono::milliseconds bound,
                                bool freeze_init = false) {
    SystemProcessSpawner spawner;
    auto child = spawner.spawn_held(request);
    EXPECT_TRUE(child.has_value()) << child.error().message;
    if (!child) {
      return {false, false};
    }
    HeldProcess& held = **child;
    EXPECT_TRUE(held.release().has_value());
    const fs::path marker = copy() / "started";
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!fs::exists(marker) && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(fs::exists(marker));
    if (freeze_init) {
      EXPECT_TRUE(held.send_signal(SIGSTOP, SignalTarget::process).has_value());
    }
    bool ended = false;
    if (held.ask_to_end()) {
      pollfd exit_watch{held.exit_descriptor(), POLLIN, 0};
      ended = ::poll(&exit_watch, 1, static_cast<int>(bound.count())) == 1;
    }
    if (!ended) {
      EXPECT_TRUE(held.send_signal(SIGKILL, SignalTarget::process).has_value());
    }
    auto outcome = held.wait_and_drain({});
    EXPECT_TRUE(outcome.has_value()) << outcome.error().message;
    fs::remove(marker);
    return {held.copy_released(), ended};
  }

  zorbek::testing::TempDir temp_;
};

std::string isolation_of(const ::testing::TestParamInfo<ChildIsolation>& param) {
  return param.param == ChildIsolation::own_namespaces ? "own_namespaces" : "with_user_namespace";
}

INSTANTIATE_TEST_SUITE_P(Isolations, CopyRelease,
                         ::testing::Values(ChildIsolation::own_namespaces, ChildIsolation::with_user_namespace),
                         isolation_of);

TEST_P(CopyRelease, TheCopyIsReleasedOnlyWhenNothingCanStillReachIt) {
  struct Case {
    std::vector<std::string> argv;
    bool covered;
    bool released;
  };
  const std::vector<Case> cases{
      {{"/bin/sh", "-c", "cat data.txt >/dev/null"}, true, true},
      // What the test left running is ended first, whatever it holds open.
      {{"/bin/sh", "-c", "sleep 30 <data.txt & exit 0"}, true, true},
      // Without the cover the copy is reachable through other mounts.
      {{"/bin/sh", "-c", "exit 0"}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.argv.back());
    EXPECT_EQ(released(test(c.argv, c.covered)), c.released);
  }
}

// A test the run stops (at its timeout, its limits, the run's end) is ended
// by its own init when asked, which releases the copy as after a plain end,
// whatever the test was doing; without the cover there is nothing to
// release and the init is not asked.
TEST_P(CopyRelease, AStoppedTestsInitEndsItAndReleasesTheCopy) {
  struct Case {
    const char* name;
    std::string script;
    bool covered;
    bool released;
  };
  const std::vector<Case> cases{
      {"sleeping", "touch started; exec sleep 30", true, true},
      {"busy", "touch started; while :; do :; done", true, true},
      {"a tree of children", "sleep 30 & (sleep 30 & wait) & touch started; wait", true, true},
      {"a child that ignores SIGTERM", "(trap '' TERM; sleep 30 <data.txt) & touch started; wait", true, true},
      {"a stopped child", "sleep 30 <data.txt & kill -STOP $!; touch started; wait", true, true},
      {"uncovered", "touch started; exec sleep 30", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Generous: a loaded machine may take long to schedule the init.
    const auto [copy_released, ended] = stopped(test({"/bin/sh", "-c", c.script}, c.covered), std::chrono::seconds(30));
    EXPECT_EQ(copy_released, c.released);
    EXPECT_EQ(ended, c.released);
  }
}

// An init that cannot answer (here stopped, as a frozen group stops it) is
// ended from outside once the bound has passed, its copy not released.
TEST_P(CopyRelease, AnInitThatDoesNotAnswerIsEndedFromOutsideWithoutARelease) {
  const auto [copy_released, ended] =
      stopped(test({"/bin/sh", "-c", "touch started; exec sleep 30"}), std::chrono::milliseconds(100), true);
  EXPECT_FALSE(ended);
  EXPECT_FALSE(copy_released);
}

// A test that may mount (root in its namespace) can pin its copy with a
// mount inside it, or put another mount over it: neither is the copy
// released.
TEST_P(CopyRelease, AMountInsideOrOverTheCopyKeepsItUnreleased) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "only a test run by root may mount";
  }
  for (const char* script : {"mkdir -p inner && mount -t tmpfs none inner", "mount -t tmpfs none \"$PWD\""}) {
    SCOPED_TRACE(script);
    EXPECT_FALSE(released(test({"/bin/sh", "-c", script})));
  }
}

// Whenever the copy is said to be released, the write through the parked
// mapping has been reported: a watch that reports no opens sees the close
// of the written file before the init's word arrives.
TEST_P(CopyRelease, AReleasedCopyHasHadEveryWriteReportedEvenThroughAParkedMapping) {
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    temp_.write("workspaces/run-1/worker-1/workspace/data.txt", "data");
    UniqueFd watch(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    ASSERT_TRUE(watch.valid());
    ASSERT_GE(::inotify_add_watch(watch.get(), copy().c_str(), IN_CLOSE_WRITE | IN_MODIFY), 0);
    const bool copy_released = released(test({"/usr/bin/python3", "-c", k_parked_mapping}));
    std::array<char, 4096> events{};
    const ssize_t size = ::read(watch.get(), events.data(), events.size());
    bool closed_after_write = false;
    for (ssize_t at = 0; at < size;) {
      const auto* event = reinterpret_cast<const inotify_event*>(events.data() + at);
      closed_after_write = closed_after_write || (event->mask & IN_CLOSE_WRITE) != 0;
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
    if (copy_released) {
      EXPECT_TRUE(closed_after_write);
    }
  }
}

// The same when the test is stopped while the mapping's descriptor is still
// parked: a release the init reports for a stopped test holds as much.
TEST_P(CopyRelease, AStoppedTestsReleasedCopyHasHadEveryWriteReportedEvenThroughAParkedMapping) {
  const std::string parked_then_waits = std::string(k_parked_mapping) + R"(
open("started", "w").close()
import time
time.sleep(30)
)";
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    temp_.write("workspaces/run-1/worker-1/workspace/data.txt", "data");
    UniqueFd watch(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    ASSERT_TRUE(watch.valid());
    ASSERT_GE(::inotify_add_watch(watch.get(), copy().c_str(), IN_CLOSE_WRITE | IN_MODIFY), 0);
    const bool copy_released =
        stopped(test({"/usr/bin/python3", "-c", parked_then_waits}), std::chrono::seconds(30)).first;
    std::array<char, 4096> events{};
    const ssize_t size = ::read(watch.get(), events.data(), events.size());
    bool data_closed_after_write = false;
    for (ssize_t at = 0; at < size;) {
      const auto* event = reinterpret_cast<const inotify_event*>(events.data() + at);
      data_closed_after_write = data_closed_after_write || ((event->mask & IN_CLOSE_WRITE) != 0 && event->len > 0 &&
                                                            std::string(event->name) == "data.txt");
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
    if (copy_released) {
      EXPECT_TRUE(data_closed_after_write);
    }
  }
}

}  // namespace
}  // namespace zorbek::platform
