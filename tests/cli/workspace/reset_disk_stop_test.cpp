// The workspace maximum reached through a worker's reset: the bytes a test
// left in its copy stop the run when, with everything else the run owns,
// they reach the maximum, the stop names the owned bytes a measurement of
// the whole run finds at that moment, and the disk guard walks nothing for
// it. Real copies, a real measurement as the oracle.

#include <fcntl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>

#include "cli/workspace/copy.hpp"
#include "cli/workspace/disk_measure.hpp"
#include "cli/workspace/disk_monitor.hpp"
#include "cli/workspace/worker_copy.hpp"
#include "support/temp_dir.hpp"

namespace zorbek::cli::workspace {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The measurement of the run's parent directory, counting how often the
// whole run was walked.
class CountingWorkspaceMeasurer final : public DiskMeasurer {
 public:
  CountingWorkspaceMeasurer(const fs::path& parent, std::shared_ptr<std::atomic<int>> walks)
      : walks_(std::move(walks)) {
    std::vector<ScanRoot> roots;
    roots.push_back(
        ScanRoot{parent.string(), platform::UniqueFd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC))});
    real_ = std::make_unique<OwnedWorkspaceMeasurer>(std::move(roots), &std::chrono::steady_clock::now);
  }
  std::expected<DiskSample, DiskMeasureError> measure() override {
    ++*walks_;
    return real_->measure();
  }
  std::expected<DiskMeasurement, DiskMeasureError> measure_parts(const std::set<CopyRootId>& copies) override {
    ++*walks_;
    return real_->measure_parts(copies);
  }
  std::expected<std::map<std::uint64_t, std::uint64_t>, DiskMeasureError> capacity() override {
    return real_->capacity();
  }

 private:
  std::unique_ptr<OwnedWorkspaceMeasurer> real_;
  std::shared_ptr<std::atomic<int>> walks_;
};

// A project of a few files, its snapshot, and one worker copy registered
// with the run's copies.
struct LimitFixture {
  testing::TempDir project;
  testing::TempDir parent;
  PreflightContext context;
  std::shared_ptr<CopyFootprints> footprints = std::make_shared<CopyFootprints>();
  std::optional<SharedSnapshot> snapshot;
  std::optional<WorkerWorkspace> worker;

  LimitFixture() {
    project.write("pkg/mod.py", "x = 1\n");
    project.write("pkg/data/table.txt", std::string(400, 't'));
    project.write("setup.cfg", "[metadata]\n");
    context.config.root = project.path().string();
    context.config.selection.root = context.config.root;
    auto made = create_shared_snapshot(project.path().string(), core::EffectId{1}, 1, {}, parent.path().string(),
                                       std::nullopt, context);
    EXPECT_TRUE(made.has_value());
    snapshot.emplace(std::move(*made));
    snapshot->footprints = footprints;
    auto copy = create_worker_workspace(
        *snapshot, {snapshot->preflight, core::ReservationId{1}, snapshot->aggregate_allowance, 0});
    EXPECT_TRUE(copy.has_value());
    worker.emplace(std::move(*copy));
  }

  fs::path root() const { return worker->capability().root_path; }

  // What a measurement of the whole run finds now.
  std::uint64_t owned_now() const {
    std::vector<ScanRoot> roots;
    roots.push_back(ScanRoot{parent.path().string(),
                             platform::UniqueFd(::open(parent.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC))});
    const auto measured = measure_owned_workspace(roots, &std::chrono::steady_clock::now);
    EXPECT_TRUE(measured.has_value());
    return measured ? measured->owned_bytes : 0;
  }
};

TEST(ResetDiskStop, BytesATestLeftStopTheRunAtTheMaximumAsAMeasurementCountsThem) {
  struct Case {
    const char* name;
    std::int64_t past_maximum;  // the owned bytes after the test, less the maximum
    bool stops;
  };
  const Case cases[] = {
      {"one byte short", -1, false},
      {"exactly at the maximum", 0, true},
      {"past it", 500, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LimitFixture f;
    const std::uint64_t before = f.owned_now();
    // The test grows a snapshot file by 100 bytes and leaves a folder with
    // a file of 2,000 bytes and an empty one.
    const std::uint64_t left = 100 + 2000;
    const auto maximum = static_cast<std::uint64_t>(static_cast<std::int64_t>(before + left) - c.past_maximum);
    auto walks = std::make_shared<std::atomic<int>>(0);
    DiskMonitorSetup setup;
    setup.measurer = std::make_unique<CountingWorkspaceMeasurer>(f.parent.path(), walks);
    setup.interval = 1h;
    setup.max_owned_bytes = maximum;
    setup.min_free_bytes = 0;
    setup.footprints = f.footprints;
    auto monitor = DiskMonitor::start(std::move(setup));
    ASSERT_TRUE(monitor.has_value());
    ASSERT_EQ(monitor->stop_signal().current(), std::nullopt);

    std::promise<std::optional<core::DiskStop>> promise;
    auto answer = promise.get_future();
    monitor->request_sample_after_test(
        0, [&promise](std::optional<core::DiskStop> stop) { promise.set_value(std::move(stop)); });
    std::ofstream(f.root() / "pkg/data/table.txt", std::ios::app) << std::string(100, 'u');
    fs::create_directories(f.root() / "pkg/out/empty");
    std::ofstream(f.root() / "pkg/out/result.bin") << std::string(2000, 'r');
    const std::uint64_t measured = f.owned_now();
    ASSERT_EQ(measured, before + left);

    ASSERT_TRUE(reset_worker_workspace(*f.worker).has_value());
    ASSERT_EQ(answer.wait_for(30s), std::future_status::ready);
    const auto stop = answer.get();
    EXPECT_EQ(walks->load(), 1) << "the whole run was walked for the sample after a test";
    if (!c.stops) {
      EXPECT_EQ(stop, std::nullopt);
    } else {
      ASSERT_TRUE(stop.has_value());
      EXPECT_EQ(stop->code, "workspace.size.exceeded");
      ASSERT_TRUE(stop->observation.has_value());
      EXPECT_EQ(stop->observation->owned_bytes, measured);
      EXPECT_EQ(monitor->stop_signal().current(), stop);
    }
    // The copy is pristine again, and a measurement agrees.
    EXPECT_EQ(f.owned_now(), before);
    EXPECT_TRUE(monitor->stop(30s));
  }
}

}  // namespace
}  // namespace zorbek::cli::workspace
