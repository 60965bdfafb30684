/*
 * Runs a DiskMonitor on scripted measurements and a clock moved by hand, and checks when it stops
 * a run, what the stop records and how requests for samples are answered. Harness gives the
 * monitor a ScriptedMeasurer that takes its results from a Script the test also holds, so a test
 * can change the next answer, count measurements or hold one at the gate while the monitor's
 * thread runs. The Script's mutex guards that shared state. By default the periodic wait is an
 * hour, which leaves the ticks to the test's own requests; tests of the periodic work pass an
 * interval of milliseconds. CopiesHarness adds registered worker copies, whose reports can answer
 * a request without a measurement of the whole run.
 */
#include "cli/workspace/disk_monitor.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <set>
#include <thread>
#include <tuple>
#include <vector>

#include "support/thread_cap.hpp"

namespace zorbek::cli::workspace {
namespace {

using namespace std::chrono_literals;
using Secondary = core::DiskSecondary;

// Time stands still until a test calls advance(). The count is atomic because the monitor's thread
// may read it while the test moves it on.
class FakeClock {
 public:
  [[nodiscard]] std::chrono::steady_clock::time_point now() const {
    return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(ns_.load()));
  }
  void advance(std::chrono::nanoseconds by) { ns_ += by.count(); }

 private:
  std::atomic<std::int64_t> ns_{1'000'000'000};
};

// Answers the scripted results in order, then repeats the last one. A gate,
// when closed, holds a measurement until it is opened.
struct Script {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::expected<DiskSample, DiskMeasureError>> results;
  // Index of the next result; it stops at results.size(), from where the last result is repeated.
  std::size_t next = 0;
  // Counts measurements that have passed the gate, so one still held there is not included.
  int measured = 0;
  bool gate_open = true;
  // With the gate open the mutex is not released between setting and clearing this, so another
  // thread that takes the mutex sees true only if a measurement was held.
  bool waiting = false;
  // What a measurement of the parts adds to the scripted sample, and what a
  // free-space query answers.
  std::uint64_t entries = 0;
  std::map<CopyRootId, CopyPart> parts;
  // Device 7 is also the one that sample() reports, so both sources speak of the same filesystem.
  std::expected<std::map<std::uint64_t, std::uint64_t>, DiskMeasureError> free{
      std::map<std::uint64_t, std::uint64_t>{{7, 50}}};
  int capacity_queries = 0;

  // Starts again at the first result but leaves `measured` as it is, so counts run on over a
  // change of script. The list needs at least one result, because measure() falls back on the
  // last.
  void set(std::vector<std::expected<DiskSample, DiskMeasureError>> r) {
    const std::lock_guard lock(mutex);
    results = std::move(r);
    next = 0;
  }
  int count() {
    const std::lock_guard lock(mutex);
    return measured;
  }
};

class ScriptedMeasurer final : public DiskMeasurer {
 public:
  explicit ScriptedMeasurer(std::shared_ptr<Script> script) : script_(std::move(script)) {}
  std::expected<DiskSample, DiskMeasureError> measure() override {
    std::unique_lock lock(script_->mutex);
    // Announced before the wait, so that a test can wait on the same condition variable until the
    // measurement is held.
    script_->waiting = true;
    script_->cv.notify_all();
    script_->cv.wait(lock, [&] { return script_->gate_open; });
    script_->waiting = false;
    ++script_->measured;
    // With two results, successive calls take index 0, 1, 1 and so on.
    const std::size_t i = std::min(script_->next, script_->results.size() - 1);
    if (script_->next < script_->results.size()) {
      ++script_->next;
    }
    return script_->results[i];
  }
  std::expected<DiskMeasurement, DiskMeasureError> measure_parts(const std::set<CopyRootId>& copies) override {
    // Going through measure() applies the gate, the count and the scripted failures here too.
    auto sample = measure();
    if (!sample) {
      return std::unexpected(sample.error());
    }
    // Taken only now because measure() locks the same mutex, which is not recursive.
    const std::lock_guard lock(script_->mutex);
    DiskMeasurement measured{*sample, script_->entries, {}};
    for (const auto& [root, part] : script_->parts) {
      // Parts are returned for the copies asked about, and a copy without a scripted part is left
      // out.
      if (copies.contains(root)) {
        measured.copies.emplace(root, part);
      }
    }
    return measured;
  }
  // Passes no gate and leaves `measured` alone, so tests can tell a free-space query from a
  // measurement of the run.
  std::expected<std::map<std::uint64_t, std::uint64_t>, DiskMeasureError> capacity() override {
    const std::lock_guard lock(script_->mutex);
    ++script_->capacity_queries;
    return script_->free;
  }

 private:
  std::shared_ptr<Script> script_;
};

// The time is given wholly in nanoseconds: 1000 ms becomes 0 s and 1,000,000,000 ns. The product
// is 32 bits wide, so `ms` may be 4,294 at most.
DiskSample sample(std::uint64_t owned, std::uint64_t free, std::uint32_t ms = 1) {
  return DiskSample{{0, ms * 1'000'000}, owned, {{7, free}}};
}

// The observation a stop should carry when it comes from sample() with the same arguments.
core::DiskObservation observed(std::uint64_t owned, std::uint64_t free, std::uint32_t ms = 1) {
  return {owned, free, {0, ms * 1'000'000}};
}

struct Harness {
  // Shared with the measurer and the callbacks inside the monitor, so the test and the monitor's
  // thread work on the same objects.
  std::shared_ptr<Script> script = std::make_shared<Script>();
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::shared_ptr<std::atomic<int>> refreshes = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<bool>> refresh_fails = std::make_shared<std::atomic<bool>>(false);

  // Only requested samples tick: the periodic wait is an hour.
  std::shared_ptr<CopyFootprints> footprints;

  // The first result is used up by the start itself: when this returns, one tick has been made and
  // its stop, if any, can be read.
  DiskMonitor start(std::vector<std::expected<DiskSample, DiskMeasureError>> first, std::uint64_t max_owned = 100,
                    std::uint64_t min_free = 10, std::chrono::nanoseconds interval = 1h) {
    // Has to come before the start, whose tick already takes a result.
    script->set(std::move(first));
    DiskMonitorSetup setup;
    // Null unless a derived harness has set it.
    setup.footprints = footprints;
    setup.measurer = std::make_unique<ScriptedMeasurer>(script);
    // Counts the attempt before deciding on failure, so failed refreshes are counted as well.
    setup.refresh_heartbeats = [count = refreshes, fails = refresh_fails]() -> std::expected<void, std::string> {
      ++*count;
      if (fails->load()) {
        return std::unexpected("heartbeat of run-1 could not be refreshed");
      }
      return {};
    };
    setup.clock = [clock = clock] { return clock->now(); };
    setup.interval = interval;
    setup.max_owned_bytes = max_owned;
    setup.min_free_bytes = min_free;
    auto monitor = DiskMonitor::start(std::move(setup));
    EXPECT_TRUE(monitor.has_value());
    return std::move(*monitor);
  }
};

TEST(DiskMonitor, StopsAtTheLimitsIncludingEquality) {
  struct Case {
    const char* name;
    std::uint64_t owned, free;
    std::optional<core::DiskStop> expected;
  };
  // The maximum is 100 and the reserve 10, and reaching either is enough: 99 owned and 11 free
  // pass, 100 or 10 do not. When both are reached, the reserve gives the stop its code and the
  // size becomes a secondary with the same observation.
  const Case cases[] = {
      {"within both", 99, 11, std::nullopt},
      {"owned equals the maximum", 100, 11,
       core::DiskStop{"workspace.size.exceeded",
                      {},
                      std::nullopt,
                      observed(100, 11),
                      core::DiskStopCode::workspace_size_exceeded}},
      {"free equals the reserve", 0, 10,
       core::DiskStop{"filesystem.reserve.reached",
                      {},
                      std::nullopt,
                      observed(0, 10),
                      core::DiskStopCode::filesystem_reserve_reached}},
      {"both at once", 150, 5,
       core::DiskStop{
           "filesystem.reserve.reached",
           {Secondary{Secondary::Observation{core::DiskStopCode::workspace_size_exceeded, observed(150, 5)}}},
           std::nullopt,
           observed(150, 5),
           core::DiskStopCode::filesystem_reserve_reached}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    auto monitor = h.start({sample(c.owned, c.free)});
    // The start's own tick has already found the breach.
    EXPECT_EQ(monitor.stop_signal().current(), c.expected);
    // The second, equal sample is counted but adds nothing to the stop.
    EXPECT_EQ(monitor.request_sample(), c.expected);
    EXPECT_EQ(monitor.accounting()->snapshot().sample_count, 2U);
    EXPECT_TRUE(monitor.stop(30s));
  }
}

TEST(DiskMonitor, KeepsTheFirstStopAndAddsOnlyNewFindings) {
  Harness h;
  // 120 owned bytes against a maximum of 100 make this the stop that all later findings are added
  // to.
  auto monitor = h.start({sample(120, 50, 1)});
  // A repeat of the same breach with another measuring time is the same finding.
  h.script->set({sample(120, 50, 2), sample(130, 50, 3), sample(20, 50), sample(130, 5, 4)});
  const auto same = monitor.request_sample();
  ASSERT_TRUE(same);
  EXPECT_TRUE(same->secondaries.empty());
  // 130 bytes owned instead of 120 is a new finding and becomes the first secondary.
  const auto grown = monitor.request_sample();
  ASSERT_TRUE(grown);
  ASSERT_EQ(grown->secondaries.size(), 1U);
  // Back within the limits: the stop stands.
  EXPECT_EQ(monitor.request_sample(), grown);
  // Free space of 5 adds the reserve. The size is added again too, because 130 owned with 5 free
  // differs from the earlier 130 with 50.
  const auto both = monitor.request_sample();
  ASSERT_TRUE(both);
  EXPECT_EQ(both->code, "workspace.size.exceeded");
  // Code and observation remain those of the first breach, including its measuring time of 1 ms.
  EXPECT_EQ(both->observation, observed(120, 50, 1));
  EXPECT_EQ(both->secondaries,
            (std::vector<Secondary>{
                {Secondary::Observation{core::DiskStopCode::workspace_size_exceeded, observed(130, 50, 3)}},
                {Secondary::Observation{core::DiskStopCode::filesystem_reserve_reached, observed(130, 5, 4)}},
                {Secondary::Observation{core::DiskStopCode::workspace_size_exceeded, observed(130, 5, 4)}},
            }));
  EXPECT_TRUE(monitor.stop(30s));
}

TEST(DiskMonitor, AMeasurementFailureStopsTheRunAndRepeatsAddNothing) {
  Harness h;
  const DiskMeasureError timed_out{DiskMeasureError::Kind::TimedOut, 0, "owned workspace scan exceeded five seconds"};
  const DiskMeasureError other{DiskMeasureError::Kind::Other, 0, "owned workspace entry count exceeds 250000"};
  auto monitor = h.start({std::unexpected(timed_out)});
  // The repeated timeout adds nothing, the other error is added once for its two occurrences, and
  // the good sample at the end does not lift the stop.
  h.script->set({std::unexpected(timed_out), std::unexpected(other), std::unexpected(other), sample(1, 50)});
  for (int i = 0; i < 4; ++i) {
    std::ignore = monitor.request_sample();
  }
  const auto stop = monitor.stop_signal().current();
  ASSERT_TRUE(stop);
  EXPECT_EQ(stop->code, "disk.measurement.failed");
  EXPECT_EQ(stop->stop_code, core::DiskStopCode::measurement_failed);
  EXPECT_EQ(stop->message, "owned workspace scan exceeded five seconds");
  EXPECT_EQ(stop->secondaries, (std::vector<Secondary>{{Secondary::Error{"disk.measurement.failed", other.message}}}));
  // Failed measurements are not counted: of five ticks, the last one alone gave a sample.
  EXPECT_EQ(monitor.accounting()->snapshot().sample_count, 1U);
  EXPECT_TRUE(monitor.stop(30s));
}

TEST(DiskMonitor, AccountsEachFilesystemAndStopsOnTheSmallerFreeSpace) {
  Harness h;
  // Two filesystems, 1 and 2, with a maximum of 1,000 owned bytes and a reserve of 10.
  auto monitor = h.start({DiskSample{{0, 5}, 10, {{1, 70}, {2, 500}}}}, 1000, 10);
  h.script->set({DiskSample{{2, 500'000'000}, 40, {{1, 60}, {2, 400}}}, DiskSample{{1, 0}, 30, {{1, 65}, {2, 9}}}});
  EXPECT_FALSE(monitor.request_sample());
  // Filesystem 2 is down to 9, below the reserve, although filesystem 1 still has 65.
  const auto stop = monitor.request_sample();
  ASSERT_TRUE(stop);
  EXPECT_EQ(stop->code, "filesystem.reserve.reached");
  EXPECT_EQ(stop->observation->available_bytes, 9U);
  const auto snapshot = monitor.accounting()->snapshot();
  EXPECT_EQ(snapshot.sample_count, 3U);
  // The peak comes from the second sample and the last value from the third, so the two have to be
  // kept apart.
  EXPECT_EQ(snapshot.peak_owned_bytes, 40U);
  EXPECT_EQ(snapshot.last_owned_bytes, 30U);
  EXPECT_EQ(snapshot.minimum_available_bytes, 9U);
  // The longest of 5 ns, 2.5 s and 1 s.
  EXPECT_EQ(snapshot.maximum_measurement, (core::Duration{2, 500'000'000}));
  // The three numbers are the first, the smallest and the latest free space: 70, then 60, then 65.
  EXPECT_EQ(snapshot.filesystems.at(1), (FilesystemAvailability{70, 60, 65}));
  EXPECT_EQ(snapshot.filesystems.at(2), (FilesystemAvailability{500, 9, 9}));
  EXPECT_TRUE(monitor.stop(30s));
}

TEST(DiskMonitor, RefreshesHeartbeatsOncePerMinuteAndStopsWhenARefreshFails) {
  Harness h;
  auto monitor = h.start({sample(1, 50)});
  EXPECT_EQ(h.refreshes->load(), 1);
  // One millisecond short of a minute after the refresh made at the start.
  h.clock->advance(59'999ms);
  std::ignore = monitor.request_sample();
  EXPECT_EQ(h.refreshes->load(), 1);
  h.clock->advance(1ms);
  std::ignore = monitor.request_sample();
  EXPECT_EQ(h.refreshes->load(), 2);

  h.refresh_fails->store(true);
  h.clock->advance(60s);
  // Noted before the request, to show that a tick whose refresh fails does not go on to measure.
  const int measured = h.script->count();
  const auto stop = monitor.request_sample();
  ASSERT_TRUE(stop);
  EXPECT_EQ(stop->message, "heartbeat of run-1 could not be refreshed");
  EXPECT_EQ(h.script->count(), measured);
  // The failed refresh is tried again on the next tick.
  std::ignore = monitor.request_sample();
  // One at the start, one after a minute, the failed one and its repeat. The clock did not move
  // before the repeat, so a failed refresh does not begin a new minute.
  EXPECT_EQ(h.refreshes->load(), 4);
  EXPECT_TRUE(monitor.stop(30s));
}

TEST(DiskMonitor, WithoutRootsEveryTickReportsNoCapacity) {
  DiskMonitorSetup setup;
  // The real measurer without roots succeeds with an empty filesystem map, and the monitor turns
  // that into a failure because it has no free space to judge.
  setup.measurer = prepare_disk_measurer({}, &std::chrono::steady_clock::now);
  setup.interval = 1h;
  setup.max_owned_bytes = 100;
  auto monitor = DiskMonitor::start(std::move(setup));
  ASSERT_TRUE(monitor);
  const auto stop = monitor->request_sample();
  ASSERT_TRUE(stop);
  EXPECT_EQ(stop->message, "disk measurement returned no filesystem capacity");
  // The start's tick found the same failure, so this second one adds nothing.
  EXPECT_TRUE(stop->secondaries.empty());
  EXPECT_TRUE(monitor->stop(30s));
}

TEST(DiskMonitor, AStopLongerThanTheBudgetIsReportedByALaterCall) {
  Harness h;
  auto monitor = h.start({sample(1, 50)});
  {
    const std::lock_guard lock(h.script->mutex);
    h.script->gate_open = false;
  }
  // request_sample blocks until its tick is done, so it needs a thread of its own while the gate
  // is closed.
  std::thread asker([&] { std::ignore = monitor.request_sample(); });
  {
    std::unique_lock lock(h.script->mutex);
    // Without this wait the stop could come before the measurement was held and succeed at once.
    ASSERT_TRUE(h.script->cv.wait_for(lock, 30s, [&] { return h.script->waiting; }));
  }
  // A budget of zero gives up immediately, but the request to stop stands and the thread ends once
  // the gate opens.
  EXPECT_FALSE(monitor.stop(0ns));
  {
    const std::lock_guard lock(h.script->mutex);
    h.script->gate_open = true;
    h.script->cv.notify_all();
  }
  asker.join();
  ASSERT_TRUE(monitor.stop_signal().wait_changed(monitor.stop_signal().version() + 1000, 30s));
  // The background join sets the outcome after the thread has ended.
  bool joined = false;
  // Tries for up to 3,000 times 10 ms, about 30 s.
  for (int i = 0; i < 3000 && !joined; ++i) {
    joined = monitor.stop(0ns);
    if (!joined) {
      std::this_thread::sleep_for(10ms);
    }
  }
  EXPECT_TRUE(joined);
  // Once the thread has been joined, further stops succeed even with no budget.
  EXPECT_TRUE(monitor.stop(0ns));
  // A request to an ended monitor is answered with a stop instead of blocking.
  EXPECT_EQ(monitor.request_sample()->message, "disk monitor thread is unavailable");
}

// A process that may start no further thread (its user's process budget
// used up) still stops its monitor: the stop learns of the thread's end
// without a thread of its own, within its budget and without ending the
// process, and a stop that waits for a busy thread gives up in time.
TEST(DiskMonitor, StopsWhenTheProcessCanStartNoThread) {
  Harness h;
  auto monitor = h.start({sample(1, 50)});
  // Both monitors share one script, so the gate must stay open until each has made its starting
  // tick.
  auto busy = h.start({sample(1, 50)});
  {
    const std::lock_guard lock(h.script->mutex);
    h.script->gate_open = false;
  }
  std::thread asker([&] { std::ignore = busy.request_sample(); });
  {
    std::unique_lock lock(h.script->mutex);
    ASSERT_TRUE(h.script->cv.wait_for(lock, 30s, [&] { return h.script->waiting; }));
  }
  // Set after the monitors and the asker are running, because no thread can be started from here
  // on.
  auto cap = testing::thread_cap_now();
  if (!cap) {
    {
      const std::lock_guard lock(h.script->mutex);
      h.script->gate_open = true;
      h.script->cv.notify_all();
    }
    // The skip returns from the test, and destroying a std::thread that is still joinable would
    // end the process, so the asker is let through and joined first.
    asker.join();
    EXPECT_TRUE(busy.stop(30s));
    GTEST_SKIP() << cap.error();
  }
  // Proves that the cap is in force; otherwise the stops below would show nothing.
  EXPECT_THROW(std::thread([] {}).join(), std::system_error);
  // This monitor sits in its periodic wait and can end at once, while the busy one is still held
  // at the gate.
  EXPECT_TRUE(monitor.stop(30s));
  EXPECT_FALSE(busy.stop(50ms));
  cap->lift();
  {
    const std::lock_guard lock(h.script->mutex);
    h.script->gate_open = true;
    h.script->cv.notify_all();
  }
  asker.join();
  bool joined = false;
  for (int i = 0; i < 3000 && !joined; ++i) {
    joined = busy.stop(0ns);
    if (!joined) {
      std::this_thread::sleep_for(10ms);
    }
  }
  EXPECT_TRUE(joined);
}

TEST(DiskMonitor, RequestsThatWaitTogetherShareTheNextTick) {
  Harness h;
  // The first tick answers the start; the second is held at the gate while
  // three more requests queue; the third finds the limit reached.
  auto monitor = h.start({sample(1, 50), sample(2, 50), sample(100, 50, 3), sample(3, 50)});
  {
    // Closed after the start's tick, so the next measurement is the first to be held.
    const std::lock_guard lock(h.script->mutex);
    h.script->gate_open = false;
  }
  std::thread first([&] { EXPECT_FALSE(monitor.request_sample().has_value()); });
  {
    std::unique_lock lock(h.script->mutex);
    ASSERT_TRUE(h.script->cv.wait_for(lock, 30s, [&] { return h.script->waiting; }));
  }
  std::atomic<int> asking{0};
  // Sized before the threads start, so each one writes its own element and nothing is moved
  // meanwhile.
  std::vector<std::optional<core::DiskStop>> answers(3);
  std::vector<std::thread> later;
  for (std::size_t i = 0; i < answers.size(); ++i) {
    later.emplace_back([&, i] {
      ++asking;
      answers[i] = monitor.request_sample();
    });
  }
  while (asking.load() < 3) {
    std::this_thread::sleep_for(1ms);
  }
  // A thread counts itself before it calls request_sample, so the count alone does not show that
  // its request is queued.
  std::this_thread::sleep_for(200ms);  // from the count to the queue is a few instructions
  {
    const std::lock_guard lock(h.script->mutex);
    h.script->gate_open = true;
    h.script->cv.notify_all();
  }
  first.join();
  for (auto& thread : later) {
    thread.join();
  }
  // One for the start, one for the first request and one for the three together; a tick for each
  // request would make 5.
  EXPECT_EQ(h.script->count(), 3);
  for (const auto& answer : answers) {
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->code, "workspace.size.exceeded");
    // The requests came while the second measurement was under way and are not answered by its 2
    // bytes, but by the sample that began after them.
    EXPECT_EQ(answer->observation, observed(100, 50, 3));
  }
  EXPECT_TRUE(monitor.stop(30s));
}

TEST(DiskMonitor, TicksOnItsOwnAndNamesItsThread) {
  Harness h;
  auto monitor = h.start({sample(1, 50)}, 100, 10, 1ms);
  bool named = false;
  for (int i = 0; i < 3000 && (monitor.accounting()->snapshot().sample_count < 3 || !named); ++i) {
    std::this_thread::sleep_for(10ms);
    // On Linux this directory has one entry for each thread of the process, and its comm file
    // holds the thread's name.
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
      std::ifstream comm(task.path() / "comm");
      std::string name;
      std::getline(comm, name);
      // Linux keeps 15 characters of a thread's name, which is exactly the length of this one.
      // Once seen, the name counts as found.
      named = named || name == "zorbek-disk-mon";
    }
  }
  EXPECT_GE(monitor.accounting()->snapshot().sample_count, 3U);
  EXPECT_TRUE(named);
  EXPECT_TRUE(monitor.stop(30s));
}

// Takes the mutex because the monitor's thread may be counting at the same time.
int capacity_queries(Script& script) {
  const std::lock_guard lock(script.mutex);
  return script.capacity_queries;
}

// Waits up to 30 s for `done`, looking every 10 ms.
template <typename Done>
bool eventually(Done done) {
  for (int i = 0; i < 3000 && !done(); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  // Looks once more, so a condition met during the last sleep still counts.
  return done();
}

TEST(DiskMonitor, MeasuresTheWholeRunEveryIntervalWhileAMeasurementIsCheap) {
  struct Case {
    const char* name;
    std::uint32_t measured_ms;
  };
  // Nine times the cost stays within the 20 ms interval.
  for (const Case c : {Case{"instant", 0}, Case{"a ninth of the interval", 2}}) {
    SCOPED_TRACE(c.name);
    Harness h;
    // At 2 ms a measurement, nine times the cost is 18 ms, which fits into the interval of 20 ms.
    auto monitor = h.start({sample(40, 50, c.measured_ms)}, 100, 10, 20ms);
    EXPECT_TRUE(eventually([&] { return h.script->count() >= 4; }));
    EXPECT_EQ(capacity_queries(*h.script), 0) << "checked the free space apart although a measurement was due";
    EXPECT_TRUE(monitor.stop(30s));
  }
}

TEST(DiskMonitor, ADearMeasurementWaitsNineTimesItsCostWhileTheFreeSpaceIsCheckedEveryInterval) {
  Harness h;
  // A measurement that took a second; the next is due nine seconds later.
  auto monitor = h.start({sample(40, 50, 1000)}, 100, 10, 2ms);
  // Waiting for five queries shows that ticks went on, so a count of one measurement is not just a
  // monitor that stood still.
  EXPECT_TRUE(eventually([&] { return capacity_queries(*h.script) >= 5; }));
  EXPECT_EQ(h.script->count(), 1) << "measured the whole run again within nine times its cost";
  EXPECT_EQ(monitor.stop_signal().current(), std::nullopt);
  // The filesystem fills up: the next check stops the run, with the owned
  // bytes as last measured.
  {
    const std::lock_guard lock(h.script->mutex);
    // Down from 50 to 5, below the reserve of 10; the scripted samples still say 50, so only the
    // query can show it.
    h.script->free = std::map<std::uint64_t, std::uint64_t>{{7, 5}};
  }
  EXPECT_TRUE(eventually([&] { return monitor.stop_signal().current().has_value(); }));
  EXPECT_EQ(monitor.stop_signal().current(), (core::DiskStop{"filesystem.reserve.reached",
                                                             {},
                                                             std::nullopt,
                                                             core::DiskObservation{40, 5, {}},
                                                             core::DiskStopCode::filesystem_reserve_reached}));
  EXPECT_EQ(h.script->count(), 1);
  // A sample asked for is still a measurement, at once.
  EXPECT_TRUE(monitor.request_sample().has_value());
  EXPECT_EQ(h.script->count(), 2);
  EXPECT_TRUE(monitor.stop(30s));
}

TEST(DiskMonitor, AFailedFreeSpaceCheckBetweenMeasurementsStopsTheRun) {
  Harness h;
  auto monitor = h.start({sample(40, 50, 1000)}, 100, 10, 2ms);
  {
    const std::lock_guard lock(h.script->mutex);
    // Set after the start, whose measurement has already succeeded.
    h.script->free = std::unexpected(DiskMeasureError{DiskMeasureError::Kind::Other, 0, "no volume here"});
  }
  EXPECT_TRUE(eventually([&] { return monitor.stop_signal().current().has_value(); }));
  const auto stop = monitor.stop_signal().current();
  ASSERT_TRUE(stop.has_value());
  EXPECT_EQ(stop->code, "disk.measurement.failed");
  EXPECT_EQ(stop->message, "no volume here");
  // No second measurement was made, so the failure came from the free-space query.
  EXPECT_EQ(h.script->count(), 1);
  EXPECT_TRUE(monitor.stop(30s));
}

// Samples after a test, with two worker copies counted apart: each copy
// made holding 10 entries and 100 bytes, and the rest of the run holding 80
// entries and 800 bytes.
struct CopiesHarness : Harness {
  const CopyRootId first{1, 11};
  const CopyRootId second{1, 12};
  // 10 entries and 100 bytes, with the deepest directory, pkg, one level below the copy's root.
  const CopyFootprint made{10, 100, 1, "pkg"};

  // Registers the copies before start() passes the footprints on, so the first measurement already
  // asks for both.
  CopiesHarness() {
    footprints = std::make_shared<CopyFootprints>();
    footprints->register_copy(first, RegisteredCopy{0, "/run/worker-a/workspace", made});
    footprints->register_copy(second, RegisteredCopy{1, "/run/worker-b/workspace", made});
    // 80 entries outside the copies and 10 in each. Tests pass 1,000 owned bytes for the same
    // reason: 800 + 100 + 100.
    script->entries = 100;
    script->parts = {{first, CopyPart{made, 2}}, {second, CopyPart{made, 2}}};
  }

  // Asks for the sample after worker `worker`'s test; the future is its answer.
  std::future<std::optional<core::DiskStop>> ask(DiskMonitor& monitor, std::uint32_t worker) {
    // A promise cannot be copied; holding it by shared_ptr keeps the callback copyable and the
    // promise alive after this function returns.
    auto promise = std::make_shared<std::promise<std::optional<core::DiskStop>>>();
    auto answer = promise->get_future();
    monitor.request_sample_after_test(
        worker, [promise](std::optional<core::DiskStop> stop) { promise->set_value(std::move(stop)); });
    return answer;
  }

  // What the reset of worker 0 finds: `left`, after a walk of 3 ms that
  // began now.
  CopyReport report(const CopyFootprint& left, std::uint32_t worker = 0) const {
    // `left` is what the test left behind and `made` what the copy holds after its reset. The
    // start of the walk is taken from the fake clock, so a test decides whether it lies before or
    // after a request.
    return CopyReport{worker, worker == 0 ? first : second, left, made, clock->now(), 3ms};
  }
};

// With no time given this is a mere look. A check that something is not yet answered spends the
// whole of `within`.
bool answered(const std::future<std::optional<core::DiskStop>>& answer, std::chrono::milliseconds within = 0ms) {
  return answer.wait_for(within) == std::future_status::ready;
}

TEST(DiskMonitorCopies, ASampleAfterATestTakesTheWorkersReportAndMeasuresNothing) {
  CopiesHarness h;
  auto monitor = h.start({sample(1000, 50)}, 2000, 10);
  ASSERT_EQ(h.script->count(), 1);
  auto answer = h.ask(monitor, 0);
  // Puts the start of the report's walk after the request; a report that began earlier would not
  // answer it.
  h.clock->advance(1ms);
  EXPECT_FALSE(answered(answer, 50ms)) << "answered before the worker's copy was seen";
  // The rest (800) and the other copy (100) as measured, and this copy as
  // the test left it (600): within the limits.
  h.footprints->report(h.report({15, 600, 2, "pkg/out"}));
  ASSERT_TRUE(answered(answer, 30s));
  EXPECT_EQ(answer.get(), std::nullopt);
  EXPECT_EQ(h.script->count(), 1) << "the whole run was measured for a worker's sample";
  // The free space is still asked for afresh, since a report says nothing about it.
  EXPECT_EQ(h.script->capacity_queries, 1);
  // The copy holds what the snapshot has again; the next test leaves 1,200
  // bytes, which together with the rest reach the maximum.
  auto again = h.ask(monitor, 0);
  h.clock->advance(1ms);
  h.footprints->report(h.report({20, 1200, 2, "pkg/out"}));
  ASSERT_TRUE(answered(again, 30s));
  const auto stop = again.get();
  ASSERT_TRUE(stop.has_value());
  EXPECT_EQ(stop->code, "workspace.size.exceeded");
  // 2,100 bytes against a maximum of 2,000; the 3 ms are the time of the worker's walk.
  EXPECT_EQ(stop->observation, observed(800 + 100 + 1200, 50, 3));
  EXPECT_EQ(h.script->count(), 1);
  // The start's measurement and the two reports' samples.
  EXPECT_EQ(monitor.accounting()->snapshot().sample_count, 3U);
  // Samples made from reports enter the accounting just like measured ones.
  EXPECT_EQ(monitor.accounting()->snapshot().peak_owned_bytes, 2100U);
  EXPECT_TRUE(monitor.stop(30s));
}

TEST(DiskMonitorCopies, WithoutAReportSinceItWasAskedTheNextMeasurementAnswers) {
  CopiesHarness h;
  auto monitor = h.start({sample(1000, 50), sample(1500, 50)}, 2000, 10);
  // A report whose walk began before the sample was asked for, and one of
  // another worker, answer nothing.
  const CopyReport earlier = h.report({15, 600, 2, "pkg/out"});
  h.clock->advance(1ms);
  auto answer = h.ask(monitor, 0);
  h.clock->advance(1ms);
  h.footprints->report(earlier);
  // This one is recent enough but belongs to worker 1, while the request is for worker 0.
  h.footprints->report(h.report({15, 600, 2, "pkg/out"}, 1));
  EXPECT_FALSE(answered(answer, 50ms));
  EXPECT_EQ(h.script->count(), 1);
  // A measurement asked for meanwhile answers it too.
  EXPECT_EQ(monitor.request_sample(), std::nullopt);
  ASSERT_TRUE(answered(answer, 30s));
  EXPECT_EQ(answer.get(), std::nullopt);
  // One more measurement answers both the direct request and the waiting one.
  EXPECT_EQ(h.script->count(), 2);
  EXPECT_TRUE(monitor.stop(30s));
}

// "d/d/.../d", `levels` deep.
std::string deep(int levels) {
  std::string path = "d";
  for (int level = 1; level < levels; ++level) {
    path += "/d";
  }
  return path;
}

TEST(DiskMonitorCopies, AReportBeyondTheMeasurementsBoundsFailsAsAMeasurementWould) {
  struct Case {
    const char* name;
    CopyFootprint left;
    std::string message;
  };
  // The copy's root is 2 levels below the run root, so 127 levels inside it make 129, one too
  // many. A path of 200 levels is cut to the same 127 in the message. In the last case 249,911
  // entries join the 80 of the rest and the 10 of the other copy, which makes 250,001.
  const Case cases[] = {
      {"a directory deeper than 128 below the run root",
       {200, 10, 127, deep(127)},
       "owned workspace depth exceeds 128: /run/worker-a/workspace/" + deep(127)},
      {"one far deeper: named where the limit is passed",
       {300, 10, 200, deep(200)},
       "owned workspace depth exceeds 128: /run/worker-a/workspace/" + deep(127)},
      {"more than 250,000 entries in all",
       {250'000 - 80 - 10 + 1, 10, 2, "d/d"},
       "owned workspace entry count exceeds 250000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CopiesHarness h;
    // A maximum of 1,048,576 bytes keeps the size limit out of these cases.
    auto monitor = h.start({sample(1000, 50)}, 1 << 20, 10);
    auto answer = h.ask(monitor, 0);
    h.clock->advance(1ms);
    h.footprints->report(h.report(c.left));
    ASSERT_TRUE(answered(answer, 30s));
    const auto stop = answer.get();
    ASSERT_TRUE(stop.has_value());
    EXPECT_EQ(stop->code, "disk.measurement.failed");
    EXPECT_EQ(stop->message, c.message);
    EXPECT_EQ(monitor.stop_signal().current(), stop);
    EXPECT_TRUE(monitor.stop(30s));
  }
  // One entry fewer passes.
  CopiesHarness h;
  auto monitor = h.start({sample(1000, 50)}, 1 << 20, 10);
  auto answer = h.ask(monitor, 0);
  h.clock->advance(1ms);
  // Both bounds are met exactly: 249,910 + 80 + 10 entries make 250,000, and 126 + 2 levels make
  // 128.
  h.footprints->report(h.report({250'000 - 80 - 10, 10, 126, "d/d"}));
  ASSERT_TRUE(answered(answer, 30s));
  EXPECT_EQ(answer.get(), std::nullopt);
  EXPECT_TRUE(monitor.stop(30s));
}

TEST(DiskMonitorCopies, AFailedFreeSpaceQueryStopsTheRunAsAFailedMeasurement) {
  CopiesHarness h;
  auto monitor = h.start({sample(1000, 50)}, 2000, 10);
  {
    const std::lock_guard lock(h.script->mutex);
    h.script->free = std::unexpected(DiskMeasureError{DiskMeasureError::Kind::Other, 0, "no volume here"});
  }
  auto answer = h.ask(monitor, 0);
  h.clock->advance(1ms);
  // The report by itself would pass with 800 + 100 + 600 = 1,500 bytes, so the failure is the
  // query's alone.
  h.footprints->report(h.report({15, 600, 2, "pkg/out"}));
  ASSERT_TRUE(answered(answer, 30s));
  const auto stop = answer.get();
  ASSERT_TRUE(stop.has_value());
  EXPECT_EQ(stop->code, "disk.measurement.failed");
  EXPECT_EQ(stop->message, "no volume here");
  EXPECT_TRUE(monitor.stop(30s));
}

TEST(DiskMonitorCopies, ACopyNoTestHasRunInIsCheckedAtOnceAsItWasMade) {
  CopiesHarness h;
  auto monitor = h.start({sample(1000, 50)}, 2000, 10);
  const auto ask_unused = [&monitor](std::uint32_t worker) {
    auto promise = std::make_shared<std::promise<std::optional<core::DiskStop>>>();
    auto answer = promise->get_future();
    // Needs neither a report nor a later clock reading: what the copy was made with is already
    // registered.
    monitor.request_sample_of_unused_copy(
        worker, [promise](std::optional<core::DiskStop> stop) { promise->set_value(std::move(stop)); });
    return answer;
  };
  auto within = ask_unused(0);
  // A look without waiting, because the answer has to be there when the request returns.
  ASSERT_TRUE(answered(within));
  EXPECT_EQ(within.get(), std::nullopt);
  // The rest (800) and both copies as made (100 each) on a filesystem that
  // has just filled up.
  {
    const std::lock_guard lock(h.script->mutex);
    h.script->free = std::map<std::uint64_t, std::uint64_t>{{7, 5}};
  }
  auto full = ask_unused(1);
  ASSERT_TRUE(answered(full));
  const auto stop = full.get();
  ASSERT_TRUE(stop.has_value());
  EXPECT_EQ(stop->code, "filesystem.reserve.reached");
  // The measuring time is zero because nothing was walked for this sample.
  EXPECT_EQ(stop->observation, (core::DiskObservation{1000, 5, {}}));
  EXPECT_EQ(h.script->count(), 1) << "the whole run was measured for a copy's sample";
  EXPECT_TRUE(monitor.stop(30s));
}

TEST(DiskMonitorCopies, ACopyMadeSinceTheLastMeasurementWaitsForTheNext) {
  CopiesHarness h;
  const CopyRootId third{1, 13};
  auto monitor = h.start({sample(1000, 50), sample(1100, 50)}, 2000, 10);
  // Registered after the start's measurement, whose 1,000 bytes therefore do not include this
  // copy.
  h.footprints->register_copy(third, RegisteredCopy{2, "/run/worker-c/workspace", h.made});
  std::promise<std::optional<core::DiskStop>> promise;
  auto answer = promise.get_future();
  h.clock->advance(1ms);
  monitor.request_sample_of_unused_copy(
      2, [&promise](std::optional<core::DiskStop> stop) { promise.set_value(std::move(stop)); });
  EXPECT_FALSE(answered(answer, 50ms)) << "counted before a measurement knew what else it holds";
  h.clock->advance(1ms);
  // The second scripted sample, 1,100 bytes, includes the new copy's 100 and answers the waiting
  // request as well.
  EXPECT_EQ(monitor.request_sample(), std::nullopt);
  ASSERT_TRUE(answered(answer, 30s));
  EXPECT_EQ(answer.get(), std::nullopt);
  EXPECT_TRUE(monitor.stop(30s));
}

TEST(DiskMonitorCopies, SamplesLeftWaitingWhenTheThreadEndsAreAbandoned) {
  CopiesHarness h;
  auto monitor = h.start({sample(1000, 50)}, 2000, 10);
  // No report follows, so this request is still open when the monitor stops.
  auto waiting = h.ask(monitor, 0);
  EXPECT_TRUE(monitor.stop(30s));
  ASSERT_TRUE(answered(waiting, 30s));
  EXPECT_EQ(waiting.get()->message, "disk monitor sample was abandoned");
  // After the stop there is no thread to wait for, so the request is answered on the spot and with
  // another message than the abandoned one.
  auto late = h.ask(monitor, 1);
  ASSERT_TRUE(answered(late));
  EXPECT_EQ(late.get()->message, "disk monitor thread is unavailable");
}

}  // namespace
}  // namespace zorbek::cli::workspace
