/*
 * Checks how a run's share of watches is worked out from the kernel's limit and how grants draw on
 * a budget. A grant takes its whole amount or nothing, holds it while it lives, and gives it back
 * when destroyed.
 */
#include "platform/watch/watch_budget.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>

namespace zorbek::platform {
namespace {

TEST(WatchBudget, TheRunsShareIsAQuarterOfTheLimitTheKernelNames) {
  struct Case {
    std::string_view text;
    std::optional<std::size_t> share;
  };
  // Division rounds down: 192493 gives 48123 and 3 gives 0. A real zero differs from text that is
  // no plain number, which gives no share at all.
  const Case cases[] = {
      {"8192\n", 2048},
      {"192493\n", 48123},
      {"524288", 131072},
      {"3\n", 0},
      {"0\n", 0},
      {"", std::nullopt},
      {"\n", std::nullopt},
      {"-1\n", std::nullopt},
      {"12x\n", std::nullopt},
      {" 12\n", std::nullopt},
      {"99999999999999999999999\n", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(WatchBudget::share_of_text(c.text), c.share);
  }
  // This machine's limit reads as one.
  EXPECT_GT(WatchBudget::share_of_user_limit(), 0u);
}

TEST(WatchBudget, GrantsTakeAllOrNothingAndGiveBackWhenTheyGo) {
  auto budget = std::make_shared<WatchBudget>(10);
  std::optional<WatchGrant> six = WatchGrant::take(budget, 6);
  ASSERT_TRUE(six);
  EXPECT_EQ(six->watches(), 6u);
  EXPECT_EQ(budget->left(), 4u);
  EXPECT_FALSE(WatchGrant::take(budget, 5));
  EXPECT_EQ(budget->left(), 4u);
  {
    std::optional<WatchGrant> four = WatchGrant::take(budget, 4);
    ASSERT_TRUE(four);
    EXPECT_EQ(budget->left(), 0u);
    WatchGrant moved = std::move(*four);
    // The moved-from grant has nothing to give back; the 4 return once, when moved goes at the end
    // of the block.
    four.reset();
    EXPECT_EQ(budget->left(), 0u);
  }
  EXPECT_EQ(budget->left(), 4u);
  six.reset();
  EXPECT_EQ(budget->left(), 10u);
  EXPECT_FALSE(WatchGrant::take(nullptr, 1));
}

}  // namespace
}  // namespace zorbek::platform
