/*
 * Checks the slot that holds the current progress status and the line printed from it. Each
 * event's fields become an update through progress_update_from, apply merges that into the slot at
 * a given time, and snapshot returns the status, or nothing before a stage was announced.
 */
#include "cli/log/live_progress.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

namespace zorbek::cli::log {
namespace {

using namespace std::chrono_literals;
using TimePoint = std::chrono::steady_clock::time_point;

// Not the clock's epoch, so a start time left at its default would not compare equal.
const TimePoint k_t0 = TimePoint(100s);

void apply(LiveProgressSlot& slot, std::initializer_list<Field> fields, TimePoint at) {
  std::vector<Field> owned(fields);
  slot.apply(progress_update_from(owned), at);
}

TEST(LiveProgressTest, ElapsedCountsFromTheFirstStage) {
  LiveProgressSlot slot;
  apply(slot, {{"stage", "preparing run"}}, k_t0);
  apply(slot, {{"stage", "testing mutants"}, {"completed", std::uint64_t{3}}}, k_t0 + 5s);
  auto status = slot.snapshot();
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, (LiveProgressStatus{"testing mutants", k_t0, 3}));
  // Elapsed time is cut to whole seconds, so 7.9 s shows as 7.
  EXPECT_EQ(status_line(*status, k_t0 + 7900ms), "zorbek: testing mutants | 3 completed | elapsed 7s\n");
  // A time before the start shows as 0, not as a negative number.
  EXPECT_EQ(status_line(*status, k_t0 - 1s), "zorbek: testing mutants | 3 completed | elapsed 0s\n");
}

TEST(LiveProgressTest, OnlyAStageCreatesTheStatus) {
  LiveProgressSlot slot;
  apply(slot, {{"completed", std::uint64_t{4}}, {"finished", true}}, k_t0);
  EXPECT_FALSE(slot.snapshot()) << "no stage and no status: nothing changes";
  apply(slot, {{"stage", "copying project"}, {"completed", std::uint64_t{2}}}, k_t0 + 1s);
  // The start is the time of this event, not that of the earlier one that was ignored.
  EXPECT_EQ(slot.snapshot(), (LiveProgressStatus{"copying project", k_t0 + 1s, 2}));
}

TEST(LiveProgressTest, FinishedReplacesTheStageAndKeepsTheCount) {
  LiveProgressSlot slot;
  apply(slot, {{"stage", "testing mutants"}, {"completed", std::uint64_t{9}}}, k_t0);
  apply(slot, {{"finished", true}, {"exit_code", 1}}, k_t0 + 3s);
  EXPECT_EQ(slot.snapshot(), (LiveProgressStatus{"finished", k_t0, 9}));
}

TEST(LiveProgressTest, FieldsOfOtherTypesAreIgnored) {
  LiveProgressSlot slot;
  // A field counts only with the expected type: stage as text, completed as an unsigned number,
  // finished as a bool.
  apply(slot, {{"stage", 5}, {"completed", -3}, {"finished", "yes"}}, k_t0);
  EXPECT_FALSE(slot.snapshot());
  apply(slot, {{"stage", "a"}, {"completed", -3}, {"finished", "yes"}}, k_t0);
  EXPECT_EQ(slot.snapshot(), (LiveProgressStatus{"a", k_t0, 0}));
}

}  // namespace
}  // namespace zorbek::cli::log
