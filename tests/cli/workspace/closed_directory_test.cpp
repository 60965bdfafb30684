// A directory a test closed to its owner, met by the two walks of a worker
// copy that run at the same time: the disk measurement, which only reads,
// and the worker's reset, which opens the directory for its owner and puts
// the project's mode back. A mode shuts out an owner who is not root only,
// so these cases run as an ordinary user.

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "cli/workspace/disk_measure.hpp"
#include "cli/workspace/worker_copy.hpp"
#include "file_mode.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace zorbek::cli::workspace {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using zorbek::testing::mode_of;
using zorbek::testing::read_file;

// The directory at `path` as the measurement walks it.
ScanRoot scan_root_at(const fs::path& path) {
  return ScanRoot{path.string(), platform::UniqueFd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC))};
}

// Who an ordinary user is when the suite runs as root.
constexpr uid_t k_ordinary_id = 65534;
constexpr int k_no_ordinary_user = 77;
// Only a guard against a walk that never comes: the meetings below are
// ordered by the walks themselves, not by time.
constexpr auto k_meeting_guard = 60s;

enum class ChildRun : std::uint8_t { Passed, Failed, Skipped };

// Runs `body` in a child process as an ordinary user: under root the child
// takes uid and gid 65534 without supplementary groups, otherwise it stays
// the suite's user. Its temporary directories go below one handed to that
// user, which the suite removes. The child prints its own failures; Skipped
// when no ordinary user can be taken here.
ChildRun as_ordinary_user(const std::function<void()>& body) {
  const testing::TempDir home;
  const bool root = ::geteuid() == 0;
  if (root && ::chown(home.path().c_str(), k_ordinary_id, k_ordinary_id) != 0) {
    return ChildRun::Skipped;
  }
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t child = ::fork();
  if (child < 0) {
    ADD_FAILURE() << "fork: " << std::strerror(errno);
    return ChildRun::Failed;
  }
  if (child == 0) {
    if (root && (::setgroups(0, nullptr) != 0 || ::setresgid(k_ordinary_id, k_ordinary_id, k_ordinary_id) != 0 ||
                 ::setresuid(k_ordinary_id, k_ordinary_id, k_ordinary_id) != 0)) {
      ::_exit(k_no_ordinary_user);
    }
    if (::access(home.path().c_str(), R_OK | W_OK | X_OK) != 0 || ::setenv("TMPDIR", home.path().c_str(), 1) != 0) {
      ::_exit(k_no_ordinary_user);
    }
    body();
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  int status = 0;
  if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) {
    return ChildRun::Failed;
  }
  if (WEXITSTATUS(status) == k_no_ordinary_user) {
    return ChildRun::Skipped;
  }
  return WEXITSTATUS(status) == 0 ? ChildRun::Passed : ChildRun::Failed;
}

bool owner_may_enter(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && (st.st_mode & (S_IRUSR | S_IXUSR)) == (S_IRUSR | S_IXUSR);
}

// The clock of a measurement, read between its system calls; it never moves
// (no deadline trips) and notes the mode `watched` has at each reading, as a
// test process would find it then.
class ModeWatchingClock {
 public:
  explicit ModeWatchingClock(fs::path watched) : watched_(std::move(watched)) {}
  [[nodiscard]] std::chrono::steady_clock::time_point now() const {
    struct stat st {};
    if (::lstat(watched_.c_str(), &st) == 0) {
      seen_.insert(st.st_mode & 07777);
    }
    return {};
  }
  [[nodiscard]] const std::set<mode_t>& seen() const { return seen_; }

 private:
  fs::path watched_;
  mutable std::set<mode_t> seen_;
};

struct ClosedCase {
  std::string_view name;
  mode_t mode;
  std::uint64_t owned_bytes;  // what the measurement may read: the 5 bytes outside, and inside only when it may enter
};

TEST(ClosedDirectory, AMeasurementLeavesEveryModeAsTheTestSetItAndCountsWhatItMayRead) {
  static constexpr ClosedCase k_cases[] = {
      {"closed to everyone", 0000, 5},
      {"searchable, not listable", 0300, 5},
      {"listable, not searchable", 0400, 5},
      {"read-only to its owner", 0500, 1005},
  };
  const ChildRun run = as_ordinary_user([] {
    for (const auto& c : k_cases) {
      SCOPED_TRACE(std::string(c.name));
      const testing::TempDir tree;
      tree.write("a.txt", "12345");
      tree.write("shut/inside.txt", std::string(1000, 'x'));
      const fs::path shut = tree.path() / "shut";
      ASSERT_EQ(::chmod(shut.c_str(), c.mode), 0);
      std::vector<ScanRoot> roots;
      roots.push_back(scan_root_at(tree.path()));
      ASSERT_TRUE(roots.back().fd.valid());
      const ModeWatchingClock clock(shut);
      const auto sample = measure_owned_workspace(roots, [&clock] { return clock.now(); });
      ASSERT_TRUE(sample) << sample.error().display();
      EXPECT_EQ(sample->owned_bytes, c.owned_bytes);
      // A test that looks while it is measured, or after, finds its own mode.
      EXPECT_EQ(clock.seen(), std::set<mode_t>{c.mode});
      EXPECT_EQ(mode_of(shut), c.mode);
    }
  });
  if (run == ChildRun::Skipped) {
    GTEST_SKIP() << "no ordinary user can be taken here";
  }
  EXPECT_TRUE(run == ChildRun::Passed) << "the ordinary user's run failed (its failures are printed above)";
}

// Where a measurement and a reset of the same copy meet. The measurement's
// clock holds it at its first reading at which the closed directory lets
// its owner in, which only a walk that opened it for itself brings about;
// the reset, once it has opened that directory, lets the measurement go on
// and waits for its end. So a measurement that opens a closed directory
// leaves it while the reset is inside, and one that does not never waits.
class Meeting {
 public:
  explicit Meeting(fs::path closed) : closed_(std::move(closed)) {}

  [[nodiscard]] const fs::path& closed() const { return closed_; }

  void hold_if_opened() {
    std::unique_lock lock(mutex_);
    if (held_ || !owner_may_enter(closed_)) {
      return;
    }
    held_ = true;
    changed_.notify_all();
    if (!changed_.wait_for(lock, k_meeting_guard, [this] { return released_; })) {
      ADD_FAILURE() << "the reset never opened the directory the measurement opened";
    }
  }
  void wait_held_or_ended() {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, k_meeting_guard, [this] { return held_ || ended_; })) {
      ADD_FAILURE() << "the measurement neither ended nor opened the closed directory";
    }
  }
  void release_and_wait_end() {
    std::unique_lock lock(mutex_);
    if (!held_ || released_) {
      return;
    }
    released_ = true;
    changed_.notify_all();
    if (!changed_.wait_for(lock, k_meeting_guard, [this] { return ended_; })) {
      ADD_FAILURE() << "the measurement did not end";
    }
  }
  void end() {
    const std::lock_guard lock(mutex_);
    ended_ = true;
    changed_.notify_all();
  }

 private:
  fs::path closed_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool held_ = false;
  bool released_ = false;
  bool ended_ = false;
};

class MeetingClock {
 public:
  explicit MeetingClock(Meeting& meeting) : meeting_(meeting) {}
  [[nodiscard]] std::chrono::steady_clock::time_point now() const {
    meeting_.hold_if_opened();
    return {};
  }

 private:
  Meeting& meeting_;
};

// The reset's system calls: a directory opened under the closed one's name
// is where the reset meets the measurement.
class MeetingSys final : public platform::Sys {
 public:
  explicit MeetingSys(Meeting& meeting) : meeting_(meeting) {}
  int openat(int dir, const char* name, int flags, mode_t mode) override {
    const int fd = Sys::openat(dir, name, flags, mode);
    if (fd >= 0 && (flags & O_DIRECTORY) != 0 && meeting_.closed().filename() == name) {
      meeting_.release_and_wait_end();
    }
    return fd;
  }

 private:
  Meeting& meeting_;
};

TEST(ClosedDirectory, AResetBesideAMeasurementPutsBackTheDirectoryATestClosed) {
  const ChildRun run = as_ordinary_user([] {
    const testing::TempDir project;
    const testing::TempDir parent;
    project.write("src/calc.py", "def add(a, b):\n    return a + b\n");
    project.write("data/keep.txt", "kept\n");
    ASSERT_EQ(::chmod((project.path() / "data").c_str(), 0755), 0);
    PreflightContext context;
    context.config.root = project.path().string();
    context.config.selection.root = context.config.root;
    auto snapshot = create_shared_snapshot(project.path().string(), core::EffectId{1}, 1, {}, parent.path().string(),
                                           std::nullopt, context);
    ASSERT_TRUE(snapshot) << "snapshot";
    auto worker = create_worker_workspace(
        *snapshot, {snapshot->preflight, core::ReservationId{1}, snapshot->aggregate_allowance, 0});
    ASSERT_TRUE(worker) << workspace_error_message(worker.error());
    // What the test command did before it ended.
    const fs::path data = fs::path(worker->capability().root_path) / "data";
    ASSERT_EQ(::chmod(data.c_str(), 0), 0);

    std::vector<ScanRoot> roots;
    roots.push_back(scan_root_at(parent.path()));
    ASSERT_TRUE(roots.back().fd.valid());
    Meeting meeting(data);
    const MeetingClock clock(meeting);
    std::optional<std::expected<DiskSample, DiskMeasureError>> sample;
    std::thread measurer([&] {
      sample = measure_owned_workspace(roots, [&clock] { return clock.now(); });
      meeting.end();
    });
    meeting.wait_held_or_ended();
    MeetingSys sys(meeting);
    platform::Sys* const real = worker->directory->root.sys;
    worker->directory->root.sys = &sys;
    const auto reset = reset_worker_workspace(*worker);
    worker->directory->root.sys = real;
    meeting.release_and_wait_end();
    measurer.join();

    ASSERT_TRUE(sample.has_value());
    EXPECT_TRUE(*sample) << sample->error().display();
    ASSERT_TRUE(reset) << workspace_error_message(reset.error());
    EXPECT_EQ(mode_of(data), 0755u);
    EXPECT_EQ(read_file(data / "keep.txt"), "kept\n");
  });
  if (run == ChildRun::Skipped) {
    GTEST_SKIP() << "no ordinary user can be taken here";
  }
  EXPECT_TRUE(run == ChildRun::Passed) << "the ordinary user's run failed (its failures are printed above)";
}

}  // namespace
}  // namespace zorbek::cli::workspace
