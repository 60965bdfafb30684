// The one count timer of a run's running trees, on a virtual clock: trees
// watched at different moments are counted at the same ticks; a tree past
// its limit, or whose count failed, is told once and counted no more while
// the others go on; a dropped watch is counted no more, and with no tree
// left no tick stays armed.

#include "cli/process/process_counts.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/virtual_clock.hpp"

namespace zorbek::cli::process {
namespace {

using namespace std::chrono_literals;

// A tree whose counts are counted, and what the next one finds.
class CountedJob final : public platform::ProcessJob {
 public:
  void prepare(platform::SpawnRequest&) const override {}
  std::expected<void, platform::ResourceError> attach(pid_t) override { return {}; }
  std::expected<platform::LimitHit, platform::ResourceError> classify() override { return platform::LimitHit::none; }
  std::expected<bool, platform::ResourceError> terminate() override { return true; }
  std::expected<bool, platform::ResourceError> query_empty() override { return true; }
  std::expected<bool, platform::ResourceError> process_limit_exceeded() override {
    const std::lock_guard hold(mutex);
    ++counts;
    return next;
  }

  std::mutex mutex;
  int counts = 0;
  ProcessCounts::Finding next = false;
};

struct Told {
  std::vector<ProcessCounts::Finding> findings;
  std::function<void(ProcessCounts::Finding)> hook() {
    return [this](ProcessCounts::Finding finding) { findings.push_back(std::move(finding)); };
  }
};

int counts_of(CountedJob& job) {
  const std::lock_guard hold(job.mutex);
  return job.counts;
}

TEST(ProcessCounts, TreesShareTheTicksAndAFindingIsToldOnceWhileTheOthersGoOn) {
  struct Case {
    const char* name;
    ProcessCounts::Finding found;
  };
  const std::vector<Case> cases = {
      {"past the limit", true},
      {"a failed count", std::unexpected(platform::resource_os_error("read pids.current", EIO))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto clock = std::make_shared<zorbek::testing::VirtualClock>();
    ProcessCounts counts;
    auto first = std::make_shared<CountedJob>();
    auto second = std::make_shared<CountedJob>();
    Told first_told;
    Told second_told;
    const auto start = clock->now();
    auto first_watch = counts.watch(clock, first, first_told.hook());
    clock->advance(5ms);
    auto second_watch = counts.watch(clock, second, second_told.hook());
    // One tick for both, armed by the first.
    EXPECT_EQ(clock->next_wakeup(), start + k_process_count_poll);
    clock->advance_to(*clock->next_wakeup());
    EXPECT_EQ(counts_of(*first), 1);
    EXPECT_EQ(counts_of(*second), 1);
    EXPECT_TRUE(first_told.findings.empty());
    EXPECT_TRUE(second_told.findings.empty());

    {
      const std::lock_guard hold(second->mutex);
      second->next = c.found;
    }
    clock->advance_to(*clock->next_wakeup());
    ASSERT_EQ(second_told.findings.size(), 1U);
    EXPECT_EQ(second_told.findings[0], c.found);
    EXPECT_EQ(counts.watched(), 1U);

    clock->advance_to(*clock->next_wakeup());
    EXPECT_EQ(counts_of(*first), 3);
    EXPECT_EQ(counts_of(*second), 2) << "a tree once told is counted no more";
    EXPECT_EQ(second_told.findings.size(), 1U);
    EXPECT_TRUE(first_told.findings.empty());
  }
}

TEST(ProcessCounts, ADroppedWatchIsCountedNoMoreAndTheLastOneTakesTheTickWithIt) {
  auto clock = std::make_shared<zorbek::testing::VirtualClock>();
  ProcessCounts counts;
  auto kept = std::make_shared<CountedJob>();
  auto dropped = std::make_shared<CountedJob>();
  Told told;
  auto kept_watch = counts.watch(clock, kept, told.hook());
  auto dropped_watch = counts.watch(clock, dropped, told.hook());
  clock->advance_to(*clock->next_wakeup());
  dropped_watch.reset();
  clock->advance_to(*clock->next_wakeup());
  EXPECT_EQ(counts_of(*kept), 2);
  EXPECT_EQ(counts_of(*dropped), 1);

  kept_watch.reset();
  EXPECT_EQ(counts.watched(), 0U);
  EXPECT_EQ(clock->next_wakeup(), std::nullopt) << "no tick is left armed with no tree to count";
  clock->advance(1s);
  EXPECT_EQ(counts_of(*kept), 2);

  // A tree watched afterwards arms the ticks again, from its own moment.
  auto again = counts.watch(clock, kept, told.hook());
  EXPECT_EQ(clock->next_wakeup(), clock->now() + k_process_count_poll);
  clock->advance_to(*clock->next_wakeup());
  EXPECT_EQ(counts_of(*kept), 3);
  EXPECT_TRUE(told.findings.empty());
}

}  // namespace
}  // namespace zorbek::cli::process
