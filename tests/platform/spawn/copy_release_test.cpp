// The init's word that nothing of its test's working directory is open any
// more: given only once the directory's own mount could be unmounted, and
// then every write to it has been reported to a watch on it, whatever the
// test left behind.

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <string>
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

}  // namespace
}  // namespace zorbek::platform
