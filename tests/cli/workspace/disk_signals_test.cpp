#include "cli/workspace/disk_signals.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "cli/workspace/disk_monitor.hpp"
#include "cli/workspace/roots/run_root.hpp"
#include "support/temp_dir.hpp"

namespace zorbek::cli::workspace {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A clock that moves only when the test moves it.
struct HandClock {
  std::chrono::steady_clock::time_point at{std::chrono::seconds(1)};
  [[nodiscard]] util::MonotonicClock reader() {
    return [this] { return at; };
  }
};

CopyRootId signalled_root_id(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return CopyRootId{st.st_dev, st.st_ino};
}

std::vector<ScanRoot> signalled_roots(const fs::path& path) {
  ManagedRunRoot run_root;
  run_root.path = path.string();
  run_root.root = platform::UniqueFd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  EXPECT_TRUE(run_root.root.valid());
  auto root = open_scan_root(run_root);
  EXPECT_TRUE(root.has_value());
  std::vector<ScanRoot> roots;
  roots.push_back(std::move(*root));
  return roots;
}

void append_to(const fs::path& path, std::size_t bytes) {
  std::ofstream(path, std::ios::app) << std::string(bytes, 'g');
}

// A run root with a snapshot and two worker copies, measured by signals
// over a budget of `watches`, whose whole walk falls due only when the
// clock is moved past an hour.
struct SignalledRun {
  testing::TempDir run;
  HandClock clock;
  std::shared_ptr<platform::WatchBudget> budget;
  SignalledMeasurement signals;
  std::vector<ScanRoot> roots;
  CopyRootId first;
  CopyRootId second;

  explicit SignalledRun(std::size_t watches)
      : budget(std::make_shared<platform::WatchBudget>(watches)), signals([this] { return budget; }, 1h) {
    run.write("marker.json", "{}");
    run.write("snapshot-1/workspace/pkg/a.py", "snapshot");
    run.write("worker-1/workspace/pkg/a.py", "first");
    run.write("worker-1/workspace/pkg/deep/b.txt", std::string(100, 'b'));
    run.write("worker-2/workspace/pkg/a.py", "second");
    first = signalled_root_id(run.path() / "worker-1/workspace");
    second = signalled_root_id(run.path() / "worker-2/workspace");
    roots = signalled_roots(run.path());
  }

  fs::path at(const std::string& relative) const { return run.path() / relative; }

  // Measures through the signals and checks the figures against a plain
  // walk of everything made right after.
  void measure_exactly() {
    const auto measured = signals.measure(roots, clock.reader(), {first, second});
    ASSERT_TRUE(measured.has_value()) << measured.error().display();
    const auto plain = measure_owned_workspace(roots, clock.reader(), std::set<CopyRootId>{first, second});
    ASSERT_TRUE(plain.has_value()) << plain.error().display();
    EXPECT_EQ(measured->sample.owned_bytes, plain->sample.owned_bytes);
    EXPECT_EQ(measured->entries, plain->entries);
    EXPECT_EQ(measured->copies, plain->copies);
    EXPECT_EQ(measured->sample.filesystems.size(), plain->sample.filesystems.size());
  }

  [[nodiscard]] std::uint64_t walks_of(CopyRootId id) const {
    const auto found = signals.walks().copies.find(id);
    return found == signals.walks().copies.end() ? 0 : found->second;
  }
};

TEST(SignalledMeasurement, QuietPartsAreNotWalkedAgain) {
  SignalledRun f(1000);
  for (int tick = 0; tick < 4; ++tick) {
    f.measure_exactly();
  }
  // One walk of each part, the first; every later measurement held them.
  EXPECT_EQ(f.signals.walks().rest, 1u);
  EXPECT_EQ(f.walks_of(f.first), 1u);
  EXPECT_EQ(f.walks_of(f.second), 1u);
  EXPECT_GT(f.signals.watches(), 0u);
  // Reading the copies changes nothing.
  EXPECT_EQ(f.run.read("worker-1/workspace/pkg/a.py"), "first");
  f.measure_exactly();
  EXPECT_EQ(f.walks_of(f.first), 1u);
}

TEST(SignalledMeasurement, AChangeInACopyWalksThatCopyAloneAtTheNextMeasurement) {
  struct Case {
    const char* name;
    std::function<void(const SignalledRun&)> change;
  };
  const Case cases[] = {
      {"a file grows", [](const SignalledRun& f) { append_to(f.at("worker-1/workspace/pkg/deep/b.txt"), 5000); }},
      {"a file is made", [](const SignalledRun& f) { f.run.write("worker-1/workspace/pkg/new.bin", "new"); }},
      {"a file at the root is made", [](const SignalledRun& f) { f.run.write("worker-1/workspace/top", "t"); }},
      {"a file goes", [](const SignalledRun& f) { fs::remove(f.at("worker-1/workspace/pkg/a.py")); }},
      {"a folder goes", [](const SignalledRun& f) { fs::remove_all(f.at("worker-1/workspace/pkg/deep")); }},
      {"a file is truncated",
       [](const SignalledRun& f) { fs::resize_file(f.at("worker-1/workspace/pkg/deep/b.txt"), 1); }},
      {"a file moves in",
       [](const SignalledRun& f) { fs::rename(f.at("marker.json"), f.at("worker-1/workspace/pkg/deep/marker.json")); }},
      {"a folder is made", [](const SignalledRun& f) { fs::create_directory(f.at("worker-1/workspace/pkg/d")); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SignalledRun f(1000);
    f.measure_exactly();
    c.change(f);
    f.measure_exactly();
    EXPECT_EQ(f.walks_of(f.first), 2u);
    EXPECT_EQ(f.walks_of(f.second), 1u);
    // Quiet again: held.
    f.measure_exactly();
    EXPECT_EQ(f.walks_of(f.first), 2u);
  }
}

TEST(SignalledMeasurement, AFileGrowingInAFolderMadeSinceTheLastWalkIsSeen) {
  SignalledRun f(1000);
  f.measure_exactly();
  f.run.write("worker-2/workspace/made/deeper/log.txt", "x");
  f.measure_exactly();
  // The walk that found the new folders watches them: a later growth in
  // them is news.
  for (int round = 0; round < 3; ++round) {
    append_to(f.at("worker-2/workspace/made/deeper/log.txt"), 4096);
    f.measure_exactly();
  }
  EXPECT_EQ(f.walks_of(f.second), 5u);
  f.measure_exactly();
  EXPECT_EQ(f.walks_of(f.second), 5u);
  EXPECT_EQ(f.walks_of(f.first), 1u);
}

TEST(SignalledMeasurement, AChangeOutsideTheCopiesWalksOnlyTheFolderItIsIn) {
  SignalledRun f(1000);
  f.measure_exactly();
  // The snapshot's folder and the two around the copies.
  EXPECT_EQ(f.signals.walks().folders, 3u);
  append_to(f.at("snapshot-1/workspace/pkg/a.py"), 300);
  f.measure_exactly();
  EXPECT_EQ(f.signals.walks().rest, 1u);
  EXPECT_EQ(f.signals.walks().folders, 4u);
  // A new folder of the run root: its entries are walked, the quiet
  // folders beside it are not.
  f.run.write("spool/out.log", "spooled");
  f.measure_exactly();
  EXPECT_EQ(f.signals.walks().rest, 2u);
  EXPECT_EQ(f.signals.walks().folders, 5u);
  append_to(f.at("spool/out.log"), 3000);
  f.measure_exactly();
  EXPECT_EQ(f.signals.walks().rest, 2u);
  EXPECT_EQ(f.signals.walks().folders, 6u);
  EXPECT_EQ(f.walks_of(f.first), 1u);
  EXPECT_EQ(f.walks_of(f.second), 1u);
}

TEST(SignalledMeasurement, WithoutWatchesEveryPartIsWalkedEveryTime) {
  // No share at all, and a share that runs out inside the first copy.
  for (const std::size_t watches : {std::size_t{0}, std::size_t{6}}) {
    SCOPED_TRACE(watches);
    SignalledRun f(watches);
    for (int tick = 0; tick < 3; ++tick) {
      append_to(f.at("worker-1/workspace/pkg/a.py"), 10);
      f.measure_exactly();
    }
    EXPECT_EQ(f.walks_of(f.first), 3u);
    EXPECT_LE(f.signals.watches(), watches);
    EXPECT_EQ(f.budget->left() + f.signals.watches(), watches);
  }
}

TEST(SignalledMeasurement, TheWholeWalkFallsDueWhateverTheSignalsSay) {
  SignalledRun f(1000);
  f.measure_exactly();
  f.measure_exactly();
  f.clock.at += 1h;
  f.measure_exactly();
  EXPECT_EQ(f.signals.walks().rest, 2u);
  EXPECT_EQ(f.walks_of(f.first), 2u);
  EXPECT_EQ(f.walks_of(f.second), 2u);
}

TEST(SignalledMeasurement, APartThatChangesAgainWaitsNineWholeWalksBeforeItIsWalkedAgain) {
  SignalledRun f(1000);
  // The clock moves a millisecond at every reading, so that the whole walk
  // has a cost; a reading made by hand moves it on further.
  std::chrono::steady_clock::time_point at{std::chrono::seconds(1)};
  const util::MonotonicClock stepping = [&at] { return at += 1ms; };
  ASSERT_TRUE(f.signals.measure(f.roots, stepping, {f.first, f.second}).has_value());
  append_to(f.at("worker-1/workspace/pkg/a.py"), 100);
  // Too soon after its last walk: held, and its change kept for later.
  const auto soon = f.signals.measure(f.roots, stepping, {f.first, f.second});
  ASSERT_TRUE(soon.has_value());
  EXPECT_EQ(f.walks_of(f.first), 1u);
  EXPECT_EQ(soon->copies.at(f.first).held.bytes, 105u);
  at += 10min;
  const auto later = f.signals.measure(f.roots, stepping, {f.first, f.second});
  ASSERT_TRUE(later.has_value());
  EXPECT_EQ(f.walks_of(f.first), 2u);
  EXPECT_EQ(later->copies.at(f.first).held.bytes, 205u);
  EXPECT_EQ(f.walks_of(f.second), 1u);
}

TEST(SignalledMeasurement, WatchesOfFoldersThatGoAreGivenBack) {
  SignalledRun f(1000);
  f.measure_exactly();
  const std::size_t before = f.signals.watches();
  for (int round = 0; round < 3; ++round) {
    f.run.write("worker-1/workspace/tmp/a/b/c", "x");
    f.measure_exactly();
    fs::remove_all(f.at("worker-1/workspace/tmp"));
    f.measure_exactly();
  }
  EXPECT_EQ(f.signals.watches(), before);
  EXPECT_EQ(f.budget->left() + f.signals.watches(), 1000u);
}

TEST(SignalledMeasurement, ACopyNewToTheMeasurementIsFoundByAWalkOfTheRest) {
  SignalledRun f(1000);
  f.measure_exactly();
  f.run.write("worker-3/workspace/a.py", "third");
  const CopyRootId third = signalled_root_id(f.at("worker-3/workspace"));
  const auto measured = f.signals.measure(f.roots, f.clock.reader(), {f.first, f.second, third});
  ASSERT_TRUE(measured.has_value());
  EXPECT_EQ(measured->copies.at(third).held.bytes, 5u);
  EXPECT_EQ(f.signals.walks().rest, 2u);
  EXPECT_EQ(f.walks_of(f.first), 1u);
  // Its folders were the rest's while it was made; once it counts apart, a
  // change in it is its own and walks it alone.
  append_to(f.at("worker-3/workspace/a.py"), 20);
  const auto again = f.signals.measure(f.roots, f.clock.reader(), {f.first, f.second, third});
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->copies.at(third).held.bytes, 25u);
  EXPECT_EQ(f.signals.walks().rest, 2u);
  EXPECT_EQ(f.walks_of(third), 2u);
}

TEST(SignalledMeasurement, TheMonitorStopsATestThatKeepsWritingBetweenTwoQuietMeasurements) {
  // The monitor over the signalled measurer of a run root with one copy:
  // quiet measurements hold the copy, and a test that then writes past the
  // limit is stopped by the next one, the same as by a whole walk.
  testing::TempDir run;
  run.write("snapshot-1/workspace/a.py", "snapshot");
  run.write("worker-1/workspace/a.py", "copy");
  const CopyRootId copy = signalled_root_id(run.path() / "worker-1/workspace");
  auto budget = std::make_shared<platform::WatchBudget>(1000);
  auto footprints = std::make_shared<CopyFootprints>();
  footprints->share_watch_budget(budget);
  footprints->register_copy(copy, RegisteredCopy{1, (run.path() / "worker-1/workspace").string(), {}});
  auto signals = std::make_unique<SignalledMeasurement>([footprints] { return footprints->watch_budget(); });
  const SignalledMeasurement* seen = signals.get();
  DiskMonitorSetup setup;
  setup.measurer = std::make_unique<OwnedWorkspaceMeasurer>(signalled_roots(run.path()),
                                                            &std::chrono::steady_clock::now, std::move(signals));
  setup.interval = 5ms;
  setup.max_owned_bytes = 64 * 1024;
  setup.footprints = footprints;
  auto monitor = DiskMonitor::start(std::move(setup));
  ASSERT_TRUE(monitor.has_value());
  EXPECT_EQ(monitor->request_sample(), std::nullopt);
  EXPECT_EQ(monitor->request_sample(), std::nullopt);
  const std::uint64_t version = monitor->stop_signal().version();
  append_to(run.path() / "worker-1/workspace/grows.log", 100 * 1024);
  ASSERT_TRUE(monitor->stop_signal().wait_changed(version, 30s));
  const auto stop = monitor->stop_signal().current();
  ASSERT_TRUE(stop.has_value());
  EXPECT_EQ(stop->stop_code, core::DiskStopCode::workspace_size_exceeded);
  ASSERT_TRUE(stop->observation.has_value());
  EXPECT_GE(stop->observation->owned_bytes, 100u * 1024);
  EXPECT_TRUE(monitor->stop(30s));
  // The copy was walked for its change, not for every tick.
  EXPECT_GE(seen->walks().copies.at(copy), 2u);
}

TEST(SignalledMeasurement, AFolderAroundACopyWalkedAloneMeetsTheCopyWithoutCountingItAgain) {
  SignalledRun f(1000);
  f.measure_exactly();
  // A new mode on the copy's root speaks in the folder around it too (as a
  // reset putting the root's mode back does); the run roots stay quiet, so
  // that folder is walked alone.
  ASSERT_EQ(::chmod(f.at("worker-1/workspace").c_str(), 0700), 0);
  f.measure_exactly();
  EXPECT_EQ(f.signals.walks().rest, 1u);
  EXPECT_EQ(f.signals.walks().folders, 4u);
}

}  // namespace
}  // namespace zorbek::cli::workspace
