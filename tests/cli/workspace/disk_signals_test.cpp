#include "cli/workspace/disk_signals.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <utility>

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

// A file rewritten in place, as a mutation is written: same inode, new
// bytes from offset 0, then the new length.
void overwrite_in_place(const fs::path& path, const std::string& bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(::pwrite(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
  EXPECT_EQ(::ftruncate(fd, static_cast<off_t>(bytes.size())), 0);
  EXPECT_EQ(::close(fd), 0);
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

  // What a walk of everything finds in copy `id` now: the exact figure a
  // reset or a mutation settles it at.
  [[nodiscard]] CopyFootprint exact(CopyRootId id) const {
    const auto plain =
        measure_owned_workspace(roots, &std::chrono::steady_clock::now, std::set<CopyRootId>{first, second});
    EXPECT_TRUE(plain.has_value());
    return plain ? plain->copies.at(id).held : CopyFootprint{};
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

TEST(SignalledMeasurement, ACopySettledAfterZorbeksOwnWriteIsHeldNotWalked) {
  struct Case {
    const char* name;
    std::function<void(const SignalledRun&)> write;
  };
  const Case cases[] = {
      {"a mutation rewrites a file in place",
       [](const SignalledRun& f) {
         ASSERT_EQ(::chmod(f.at("worker-1/workspace/pkg/a.py").c_str(), 0644), 0);
         overwrite_in_place(f.at("worker-1/workspace/pkg/a.py"), "first, mutated");
       }},
      {"a reset puts a file back in place",
       [](const SignalledRun& f) {
         overwrite_in_place(f.at("worker-1/workspace/pkg/a.py"), "first, mutated");
         overwrite_in_place(f.at("worker-1/workspace/pkg/a.py"), "first");
       }},
      {"a reset puts a file back by a rename over it",
       [](const SignalledRun& f) {
         append_to(f.at("worker-1/workspace/pkg/deep/b.txt"), 300);
         f.run.write("worker-1/workspace/pkg/deep/.restore", std::string(100, 'b'));
         fs::rename(f.at("worker-1/workspace/pkg/deep/.restore"), f.at("worker-1/workspace/pkg/deep/b.txt"));
       }},
      {"a reset removes what a test left",
       [](const SignalledRun& f) {
         f.run.write("worker-1/workspace/pkg/deep/litter.log", std::string(4096, 'l'));
         fs::remove(f.at("worker-1/workspace/pkg/deep/litter.log"));
       }},
      {"a reset puts the root's mode back",
       [](const SignalledRun& f) { ASSERT_EQ(::chmod(f.at("worker-1/workspace").c_str(), 0700), 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SignalledRun f(1000);
    f.measure_exactly();
    c.write(f);
    EXPECT_TRUE(f.signals.settle(f.first, f.exact(f.first)));
    f.measure_exactly();
    f.measure_exactly();
    EXPECT_EQ(f.walks_of(f.first), 1u);
    EXPECT_EQ(f.walks_of(f.second), 1u);
    // What the next test writes comes after the drain: it is seen.
    append_to(f.at("worker-1/workspace/pkg/deep/b.txt"), 700);
    f.measure_exactly();
    EXPECT_EQ(f.walks_of(f.first), 2u);
  }
}

TEST(SignalledMeasurement, ASettledFigureReplacesAChangeHeldForLater) {
  // A copy that changed too soon after its last walk is held with its
  // change kept for later; a settle after that change vouches for it.
  SignalledRun f(1000);
  std::chrono::steady_clock::time_point at{std::chrono::seconds(1)};
  const util::MonotonicClock stepping = [&at] { return at += 1ms; };
  ASSERT_TRUE(f.signals.measure(f.roots, stepping, {f.first, f.second}).has_value());
  append_to(f.at("worker-1/workspace/pkg/a.py"), 100);
  ASSERT_TRUE(f.signals.measure(f.roots, stepping, {f.first, f.second}).has_value());
  EXPECT_EQ(f.walks_of(f.first), 1u);
  overwrite_in_place(f.at("worker-1/workspace/pkg/a.py"), "first");
  EXPECT_TRUE(f.signals.settle(f.first, f.exact(f.first)));
  at += 10min;
  const auto later = f.signals.measure(f.roots, stepping, {f.first, f.second});
  ASSERT_TRUE(later.has_value());
  EXPECT_EQ(f.walks_of(f.first), 1u);
  EXPECT_EQ(later->copies.at(f.first).held, f.exact(f.first));
}

TEST(SignalledMeasurement, ASettleThatFindsAFolderMadeAgainLeavesTheCopyToAWalk) {
  // A folder the test removed and the reset made again holds no watch
  // until a walk enters it: the copy is walked, and what later tests write
  // in that folder is seen.
  const std::function<void(const SignalledRun&)> writes[] = {
      [](const SignalledRun& f) {
        fs::remove_all(f.at("worker-1/workspace/pkg/deep"));
        f.run.write("worker-1/workspace/pkg/deep/b.txt", std::string(100, 'b'));
      },
      [](const SignalledRun& f) {
        fs::rename(f.at("worker-1/workspace/pkg/deep"), f.at("worker-1/workspace/pkg/moved"));
        fs::rename(f.at("worker-1/workspace/pkg/moved"), f.at("worker-1/workspace/pkg/deep"));
      },
  };
  for (const auto& write : writes) {
    SignalledRun f(1000);
    f.measure_exactly();
    write(f);
    EXPECT_FALSE(f.signals.settle(f.first, f.exact(f.first)));
    f.measure_exactly();
    EXPECT_EQ(f.walks_of(f.first), 2u);
    append_to(f.at("worker-1/workspace/pkg/deep/b.txt"), 5000);
    f.measure_exactly();
    EXPECT_EQ(f.walks_of(f.first), 3u);
  }
}

TEST(SignalledMeasurement, ACopyWithoutASignalOrNotWalkedYetIsNotSettled) {
  {
    SignalledRun f(1000);
    EXPECT_FALSE(f.signals.settle(f.first, f.exact(f.first)));
    f.measure_exactly();
    EXPECT_EQ(f.walks_of(f.first), 1u);
  }
  {
    SignalledRun f(0);
    f.measure_exactly();
    overwrite_in_place(f.at("worker-1/workspace/pkg/a.py"), "first, mutated");
    EXPECT_FALSE(f.signals.settle(f.first, f.exact(f.first)));
    f.measure_exactly();
    EXPECT_EQ(f.walks_of(f.first), 2u);
  }
}

TEST(SignalledMeasurement, AWalkThatBeganBeforeASettleDoesNotReplaceItsFigure) {
  // A test's litter, then a measurement that walks the copy; the reset
  // takes the litter away and settles while that walk is still counting.
  struct Case {
    const char* name;
    std::function<void(const SignalledRun&)> reset;
    bool settled;
  };
  const Case cases[] = {
      {"a settle", [](const SignalledRun& f) { fs::remove(f.at("worker-1/workspace/pkg/deep/litter.log")); }, true},
      {"a settle that finds a folder made again",
       [](const SignalledRun& f) {
         fs::remove_all(f.at("worker-1/workspace/pkg/deep"));
         f.run.write("worker-1/workspace/pkg/deep/b.txt", std::string(100, 'b'));
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SignalledRun f(1000);
    f.measure_exactly();
    f.run.write("worker-1/workspace/pkg/deep/litter.log", std::string(8192, 'l'));
    bool armed = true;
    f.signals.listen_walked([&](CopyRootId walked) {
      if (walked == f.first && std::exchange(armed, false)) {
        c.reset(f);
        EXPECT_EQ(f.signals.settle(f.first, f.exact(f.first)), c.settled);
      }
    });
    ASSERT_TRUE(f.signals.measure(f.roots, f.clock.reader(), {f.first, f.second}).has_value());
    EXPECT_FALSE(armed);
    EXPECT_EQ(f.walks_of(f.first), 2u);
    // Settled: held at the settle's figure, not at what the walk saw.
    // Not settled: walked again.
    f.measure_exactly();
    EXPECT_EQ(f.walks_of(f.first), c.settled ? 2u : 3u);
    append_to(f.at("worker-1/workspace/pkg/deep/b.txt"), 5000);
    f.measure_exactly();
  }
}

TEST(SignalledMeasurement, TheMonitorHoldsACopyItsWorkerSettlesThroughTheRegistry) {
  // The settles come through the copies' registry from another thread
  // than the monitor's, which measures meanwhile as often as it is asked;
  // once they stop, the copy is held at what a walk finds.
  testing::TempDir run;
  run.write("snapshot-1/workspace/a.py", "snapshot");
  run.write("worker-1/workspace/a.py", "copy");
  const fs::path file = run.path() / "worker-1/workspace/a.py";
  const CopyRootId copy = signalled_root_id(run.path() / "worker-1/workspace");
  auto budget = std::make_shared<platform::WatchBudget>(1000);
  auto footprints = std::make_shared<CopyFootprints>();
  footprints->share_watch_budget(budget);
  footprints->register_copy(copy, RegisteredCopy{1, (run.path() / "worker-1/workspace").string(), {}});
  auto signals = std::make_unique<SignalledMeasurement>([footprints] { return footprints->watch_budget(); },
                                                        std::chrono::hours(1));
  const SignalledMeasurement* seen = signals.get();
  DiskMonitorSetup setup;
  setup.measurer = std::make_unique<OwnedWorkspaceMeasurer>(signalled_roots(run.path()),
                                                            &std::chrono::steady_clock::now, std::move(signals));
  setup.interval = 1h;
  setup.max_owned_bytes = std::uint64_t{1} << 40;
  setup.footprints = footprints;
  auto monitor = DiskMonitor::start(std::move(setup));
  ASSERT_TRUE(monitor.has_value());
  EXPECT_EQ(monitor->request_sample(), std::nullopt);
  const auto roots = signalled_roots(run.path());
  auto exact = [&] {
    const auto plain = measure_owned_workspace(roots, &std::chrono::steady_clock::now, std::set<CopyRootId>{copy});
    EXPECT_TRUE(plain.has_value());
    return plain ? plain->copies.at(copy).held : CopyFootprint{};
  };
  std::atomic<bool> done = false;
  std::thread worker([&] {
    for (int mutant = 0; mutant < 200; ++mutant) {
      overwrite_in_place(file, mutant % 2 == 0 ? "copy, mutated" : "copy");
      footprints->settle(copy, exact());
    }
    done = true;
  });
  while (!done) {
    EXPECT_EQ(monitor->request_sample(), std::nullopt);
  }
  worker.join();
  const std::uint64_t walked = seen->walks().copies.at(copy);
  overwrite_in_place(file, "copy, mutated");
  footprints->settle(copy, exact());
  for (int tick = 0; tick < 3; ++tick) {
    EXPECT_EQ(monitor->request_sample(), std::nullopt);
  }
  EXPECT_EQ(seen->walks().copies.at(copy), walked);
  const auto accounted = disk_accounting_snapshot(*monitor->accounting());
  ASSERT_TRUE(accounted.last_owned_bytes.has_value());
  const auto plain = measure_owned_workspace(roots, &std::chrono::steady_clock::now);
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(*accounted.last_owned_bytes, plain->owned_bytes);
  EXPECT_TRUE(monitor->stop(30s));
}

}  // namespace
}  // namespace zorbek::cli::workspace
