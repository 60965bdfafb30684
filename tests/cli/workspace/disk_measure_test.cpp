/*
 * Builds real directory trees in temporary directories and checks the byte totals, filesystem maps
 * and error texts that the workspace scan gives for them. run_root_at opens a directory as a run
 * root, root_at turns that into a ScanRoot, and the direct tests pass a vector of these to
 * measure_owned_workspace. They bring their own clock, so elapsed time depends on how often it is
 * read and not on the machine. The last two tests go through prepare_disk_measurer with the real
 * steady clock and check what the measurer keeps of the run roots.
 */
#include "cli/workspace/disk_measure.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>
#include <atomic>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>

#include "cli/workspace/roots/run_root.hpp"
#include "support/faulty_sys.hpp"
#include "support/temp_dir.hpp"

namespace zorbek::cli::workspace {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Each reading moves the clock on by `step`.
class SteppingClock {
 public:
  explicit SteppingClock(std::chrono::nanoseconds step) : step_(step) {}
  // With a step of 400 ms the readings are 400 ms, 800 ms, 1,200 ms and so on; a step of 0 makes
  // time stand still.
  [[nodiscard]] std::chrono::steady_clock::time_point now() const {
    return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(ticks_++ * step_.count()));
  }

 private:
  std::chrono::nanoseconds step_;
  // Mutable because now() is const yet has to move the count on.
  mutable std::atomic<std::int64_t> ticks_{1};
};

// A run root over the directory at `path`, measured through `sys`.
std::shared_ptr<ManagedRunRoot> run_root_at(const fs::path& path, platform::Sys& sys = platform::real_sys()) {
  auto root = std::make_shared<ManagedRunRoot>();
  root->path = path.string();
  // O_DIRECTORY makes the open fail on anything but a directory, and the UniqueFd takes over the
  // descriptor.
  root->root = platform::UniqueFd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  EXPECT_TRUE(root->root.valid());
  // Kept as a plain pointer, so a `sys` passed in has to outlive the root.
  root->sys = &sys;
  return root;
}

ScanRoot root_at(const fs::path& path) {
  // The run root is a temporary that is gone after this statement, so the ScanRoot has to hold all
  // it needs for the scan itself.
  auto root = open_scan_root(*run_root_at(path));
  EXPECT_TRUE(root.has_value());
  return std::move(*root);
}

std::uint64_t device_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return static_cast<std::uint64_t>(st.st_dev);
}

TEST(OwnedWorkspaceMeasurement, SumsRegularFilesAndFollowsNoLink) {
  testing::TempDir outside;
  // If either link below were followed, these 10,000 bytes would show in the sum.
  outside.write("big", std::string(10000, 'x'));
  testing::TempDir dir;
  dir.write("a.txt", "12345");
  dir.write("pkg/sub/b.bin", std::string(1000, 'b'));
  dir.write("pkg/empty", "");
  fs::create_directories(dir.path() / "empty-dir");
  fs::create_symlink(outside.path() / "big", dir.path() / "pkg/link");
  fs::create_directory_symlink(outside.path(), dir.path() / "dirlink");
  ASSERT_EQ(::mkfifo((dir.path() / "fifo").c_str(), 0600), 0);
  {
    // Sizes are logical: a sparse file counts its whole length.
    const int fd = ::open((dir.path() / "sparse").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    // Sets the length to 1 GiB without writing any data.
    ASSERT_EQ(::ftruncate(fd, 1 << 30), 0);
    ::close(fd);
  }
  std::vector<ScanRoot> roots;
  roots.push_back(root_at(dir.path()));
  const SteppingClock clock(1ms);
  const auto sample = measure_owned_workspace(roots, [&clock] { return clock.now(); });
  ASSERT_TRUE(sample.has_value()) << sample.error().display();
  // 5 + 1,000 + 1,073,741,824 bytes; the empty file, the links, the FIFO and the directories add
  // nothing.
  EXPECT_EQ(sample->owned_bytes, 5U + 1000U + (1U << 30));
  ASSERT_EQ(sample->filesystems.size(), 1U);
  EXPECT_EQ(sample->filesystems.begin()->first, device_of(dir.path()));
  // Two different readings of this clock are at least 1 ms apart, so the time cannot come out as
  // zero.
  EXPECT_GT(sample->measured_in, core::Duration{});
}

TEST(OwnedWorkspaceMeasurement, CountsFilesystemsOncePerDevice) {
  testing::TempDir a;
  testing::TempDir b;
  // A clock that stands still lets the measuring time be compared with exactly zero.
  const SteppingClock clock(0ns);
  const auto none = measure_owned_workspace({}, [&clock] { return clock.now(); });
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->owned_bytes, 0U);
  EXPECT_TRUE(none->filesystems.empty());
  EXPECT_EQ(none->measured_in, core::Duration{});

  std::vector<ScanRoot> roots;
  roots.push_back(root_at(a.path()));
  roots.push_back(root_at(b.path()));
  const auto two = measure_owned_workspace(roots, [&clock] { return clock.now(); });
  ASSERT_TRUE(two.has_value());
  EXPECT_EQ(two->owned_bytes, 0U);
  // The two temporary directories may or may not share a device, so the expected number is worked
  // out from stat.
  EXPECT_EQ(two->filesystems.size(), device_of(a.path()) == device_of(b.path()) ? 1U : 2U);
  const auto capacity = measure_owned_root_capacity(roots);
  ASSERT_TRUE(capacity.has_value());
  EXPECT_EQ(capacity->size(), two->filesystems.size());
}

// A copy is known by the device and inode of its root directory, not by its path.
CopyRootId copy_root_id(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return CopyRootId{st.st_dev, st.st_ino};
}

TEST(OwnedWorkspaceMeasurement, CountsTheCopiesItIsToldOfApart) {
  testing::TempDir run;
  run.write("marker.json", "{}");
  run.write("snapshot-1/workspace/a.py", "123");
  run.write("worker-1/workspace/a.py", "1234");
  run.write("worker-1/workspace/pkg/deep/b.bin", std::string(100, 'b'));
  run.write("worker-1/workspace/nested/workspace/more/c.txt", "cc");
  run.write("worker-2/workspace/a.py", "12345");
  // Below this root lie 8 entries: a.py, pkg, pkg/deep, b.bin, nested, nested/workspace, more and
  // c.txt, with 4 + 100 + 2 = 106 bytes. The deepest directory is nested/workspace/more, 3 levels
  // down, and the root itself is 2 levels below the run root.
  const CopyRootId first = copy_root_id(run.path() / "worker-1/workspace");
  const CopyRootId second = copy_root_id(run.path() / "worker-2/workspace");
  const CopyRootId inside = copy_root_id(run.path() / "worker-1/workspace/nested/workspace");
  // Stands for a copy that the scan does not come across.
  const CopyRootId absent{first.device, first.inode + 1'000'000};
  std::vector<ScanRoot> roots;
  roots.push_back(root_at(run.path()));
  const SteppingClock clock(1ms);
  const auto measured =
      measure_owned_workspace(roots, [&clock] { return clock.now(); }, {first, second, inside, absent});
  ASSERT_TRUE(measured.has_value()) << measured.error().display();
  // The copies met, each with what lies below its root; one inside another
  // counts to the outer one, and one never met is not listed.
  EXPECT_EQ(measured->copies,
            (std::map<CopyRootId, CopyPart>{{first, CopyPart{{8, 106, 3, "nested/workspace/more"}, 2}},
                                            {second, CopyPart{{1, 5, 0, ""}, 2}}}));
  // marker.json, the 3 copies' directories and their 3 workspaces,
  // snapshot-1's a.py, and the worker copies' 9 entries.
  EXPECT_EQ(measured->entries, 1 + 3 + 3 + 1 + 8 + 1);
  // The nested copy's 2 bytes are part of the 106 and are not added a second time, which gives
  // 116.
  EXPECT_EQ(measured->sample.owned_bytes, 2 + 3 + 106 + 5);
  // Without a set of copies the call returns the bare sample; telling copies apart must not change
  // the total.
  const auto plain = measure_owned_workspace(roots, [&clock] { return clock.now(); });
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->owned_bytes, measured->sample.owned_bytes);
}

TEST(OwnedWorkspaceMeasurement, AllowsFilesAtDepth128ButNoDeeperDirectory) {
  testing::TempDir dir;
  fs::path deepest = dir.path();
  // Makes a chain of 128 directories, so the last one is exactly at the limit and the file in it
  // lies one level further down.
  for (int i = 0; i < 128; ++i) {
    deepest /= "d";
  }
  fs::create_directories(deepest);
  std::ofstream(deepest / "f") << "abc";
  std::vector<ScanRoot> roots;
  roots.push_back(root_at(dir.path()));
  const SteppingClock clock(0ns);
  const auto passes = measure_owned_workspace(roots, [&clock] { return clock.now(); });
  ASSERT_TRUE(passes.has_value()) << passes.error().display();
  EXPECT_EQ(passes->owned_bytes, 3U);

  // An empty directory at level 129 is enough to fail the scan, and the error names that
  // directory.
  fs::create_directory(deepest / "x");
  const auto fails = measure_owned_workspace(roots, [&clock] { return clock.now(); });
  ASSERT_FALSE(fails.has_value());
  EXPECT_EQ(fails.error().message, "owned workspace depth exceeds 128: " + (deepest / "x").string());
}

TEST(OwnedWorkspaceMeasurement, FailsAtFiveSecondsWhateverWasSummed) {
  testing::TempDir dir;
  // At 400 ms a reading, 13 readings after the first make 5.2 s, so this small tree runs out of
  // time if the clock is read along the way.
  for (int i = 0; i < 20; ++i) {
    dir.write("f" + std::to_string(i), "x");
  }
  std::vector<ScanRoot> roots;
  roots.push_back(root_at(dir.path()));
  const SteppingClock slow(400ms);
  const auto result = measure_owned_workspace(roots, [&slow] { return slow.now(); });
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, DiskMeasureError::Kind::TimedOut);
  EXPECT_EQ(result.error().display(), "owned workspace scan exceeded five seconds");
}

// The measurer holds its own descriptions of the run roots: it measures the
// directories they were made over, whatever becomes of the roots' paths and
// descriptors.
TEST(OwnedWorkspaceMeasurement, APreparedMeasurerMeasuresTheRunRootsItWasGiven) {
  testing::TempDir execution;
  testing::TempDir delivery;
  execution.write("worker/a.py", "12345");
  delivery.write("report/r.json", "12");
  auto execution_root = run_root_at(execution.path() / "worker");
  auto delivery_root = run_root_at(delivery.path() / "report");
  auto measurer = prepare_disk_measurer({execution_root, delivery_root}, &std::chrono::steady_clock::now);
  const auto first = measurer->measure();
  ASSERT_TRUE(first.has_value()) << first.error().display();
  EXPECT_EQ(first->owned_bytes, 7U);

  // A rename keeps the inode, so a descriptor opened earlier still leads to the moved directory.
  fs::rename(execution.path() / "worker", execution.path() / "moved");
  ASSERT_TRUE(execution_root->root.close().has_value());
  // A measurer that went back to the old path would find these 1,000 bytes and report 1,002
  // instead of 10.
  execution.write("worker/other.py", std::string(1000, 'x'));
  execution.write("moved/b.py", "678");
  const auto second = measurer->measure();
  ASSERT_TRUE(second.has_value()) << second.error().display();
  // 5 + 3 bytes in the moved directory and 2 in the report.
  EXPECT_EQ(second->owned_bytes, 10U);
}

TEST(OwnedWorkspaceMeasurement, ARunRootThatCannotBeReopenedMakesEveryMeasurementFail) {
  testing::TempDir dir;
  testing::TempDir other;
  // Declared before the roots, since `failing` keeps a pointer to it.
  zorbek::testing::FaultySys sys;
  auto working = run_root_at(dir.path());
  // run_root_at calls ::open directly, so the fault set next is still unused when the measurer is
  // prepared.
  auto failing = run_root_at(other.path(), sys);
  sys.fail_nth(platform::SysCall::Open, 1, EMFILE);
  auto measurer = prepare_disk_measurer({working, failing}, &std::chrono::steady_clock::now);
  // Just one open is made to fail, yet both measurements report it: the error is kept, and the
  // working root's bytes are not passed off as the whole.
  for (int i = 0; i < 2; ++i) {
    const auto result = measurer->measure();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, DiskMeasureError::Kind::Os);
    EXPECT_EQ(result.error().os_error, EMFILE);
    EXPECT_EQ(result.error().display(), "open owned root " + other.path().string() + ": " + std::strerror(EMFILE));
  }
  // The same working root measures well when it is alone.
  EXPECT_TRUE(prepare_disk_measurer({working}, &std::chrono::steady_clock::now)->measure().has_value());
}

}  // namespace
}  // namespace zorbek::cli::workspace
