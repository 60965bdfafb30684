/*
 * Exercises a budget that hands out numbered reservations against separate limits for memory, copy
 * bytes and processes. The budget's state is a map of active reservations plus an optional next
 * identifier; reserving adds to both, releasing removes from the map. The tests check that refused
 * calls leave that state alone, since callers rely on it to retry or unwind. The last test goes
 * through the workspace preflight, which checks a report's arithmetic before it reserves copy
 * bytes.
 */
#include "core/budget.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace zorbek::core {
namespace {

constexpr auto k_max_count = std::numeric_limits<std::uint64_t>::max();

TEST(ResourceBudget, IdentifiersAreNeverReused) {
  ResourceBudget budget(10, 10, 10);
  EXPECT_EQ(budget.reserve(BudgetResource::Memory, 1)->value, 0u);
  EXPECT_EQ(budget.reserve(BudgetResource::Memory, 1)->value, 1u);
  EXPECT_EQ(budget.reserve(BudgetResource::Memory, 1)->value, 2u);
  // Identifier 1 is now free, yet the next reservation gets 3: numbers come from a counter, so a
  // stale identifier cannot come to mean a newer reservation.
  EXPECT_EQ(budget.release({ReservationId{1}}), ReleaseResult::Released);
  EXPECT_EQ(budget.reserve(BudgetResource::Memory, 1)->value, 3u);
  EXPECT_EQ(reservation_id_debug(ReservationId{7}), "ReservationId(7)");
}

TEST(ResourceBudget, ExhaustionCountsOnlyActiveReservationsOfTheResource) {
  ResourceBudget budget(0, 100, 0);
  auto first = budget.reserve(BudgetResource::Copy, 60);
  ASSERT_TRUE(first);
  auto refused = budget.reserve(BudgetResource::Copy, 50);
  ASSERT_FALSE(refused);
  // With 60 of 100 held, 40 remains and 50 does not fit. Once the 60 is released, the same request
  // succeeds.
  EXPECT_EQ(refused.error(), (ReserveError{ReserveError::Kind::Exhausted, BudgetResource::Copy, 50, 40}));
  EXPECT_EQ(reserve_error_message(refused.error()), "Copy budget exhausted: requested 50, only 40 remains");
  EXPECT_EQ(budget.next_id, 1u) << "a refused reservation changes nothing";
  EXPECT_EQ(budget.release({*first}), ReleaseResult::Released);
  EXPECT_TRUE(budget.reserve(BudgetResource::Copy, 50));
  // A zero limit still takes a zero amount; another resource is unaffected.
  EXPECT_TRUE(budget.reserve(BudgetResource::Memory, 0));
  EXPECT_FALSE(budget.reserve(BudgetResource::Processes, 1));
}

TEST(ResourceBudget, ReleaseIsAllOrNothing) {
  struct Case {
    std::string_view name;
    std::vector<ReservationId> ids;
    ReleaseResult expected;
  };
  // Before each case identifiers 0 and 1 are active, 2 is released and 9 was never issued. Naming
  // 0 twice counts as releasing it a second time, so the whole list is refused.
  const Case cases[] = {
      {"empty list", {}, ReleaseResult::Released},
      {"listed twice", {ReservationId{0}, ReservationId{0}}, ReleaseResult::AlreadyReleased},
      {"already released", {ReservationId{2}}, ReleaseResult::AlreadyReleased},
      {"never issued", {ReservationId{9}}, ReleaseResult::Unknown},
      {"valid then unknown", {ReservationId{0}, ReservationId{9}}, ReleaseResult::Unknown},
      {"valid then released", {ReservationId{1}, ReservationId{2}}, ReleaseResult::AlreadyReleased},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResourceBudget budget(10, 10, 10);
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(budget.reserve(BudgetResource::Memory, 1));
    }
    ASSERT_EQ(budget.release({ReservationId{2}}), ReleaseResult::Released);
    const auto before = budget;
    EXPECT_EQ(budget.release(c.ids), c.expected);
    // In the "valid then unknown" case identifier 0 must still be active afterwards, which the
    // comparison with the earlier copy proves.
    if (c.expected != ReleaseResult::Released) {
      EXPECT_EQ(budget, before);
    }
  }
}

TEST(ResourceBudget, IdentifierSpaceRunsOut) {
  ResourceBudget budget(10, 10, 10);
  // The counter is set directly because issuing 2^64 identifiers is not practical.
  budget.next_id = k_max_count;
  EXPECT_EQ(budget.reserve(BudgetResource::Copy, 1)->value, k_max_count);
  // After the last identifier the counter becomes empty. Wrapping to 0 would hand out a used
  // number again.
  EXPECT_EQ(budget.next_id, std::nullopt);
  auto refused = budget.reserve(BudgetResource::Copy, 1);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ReserveError::Kind::IdSpaceExhausted);
  EXPECT_EQ(reserve_error_message(refused.error()), "reservation identifier space is exhausted");
}

TEST(ResourceBudget, WorkspacePreflight) {
  struct Case {
    std::string_view name;
    std::uint64_t copy_limit;
    PreflightReport report;
    std::string message;  // empty: accepted
  };
  // In the overflow row 2^63 x 2 is 2^64, which wraps to 0 and would equal the reported aggregate
  // of 0, so the overflow must be detected before comparing. Its copy limit is the maximum, which
  // rules out the budget as the cause.
  const Case cases[] = {
      {"mismatch", 100, {7, 10, 31, 3}, "workspace preflight aggregate mismatch: 10 x 3 != 31"},
      {"overflow",
       k_max_count,
       {7, std::uint64_t{1} << 63, 0, 2},
       "workspace preflight aggregate byte count overflowed"},
      {"over budget", 25, {7, 10, 30, 3}, "Copy budget exhausted: requested 30, only 25 remains"},
      {"fits", 30, {7, 10, 30, 3}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResourceBudget budget(0, c.copy_limit, 0);
    auto result = reserve_workspace_preflight(budget, c.report);
    if (c.message.empty()) {
      ASSERT_TRUE(result);
      EXPECT_EQ(*result, (PreflightReservation{7, ReservationId{0}, 30, 10, 3}));
      // The amount charged is the aggregate 30, not the 10 per worker, and a limit of exactly 30
      // is enough.
      EXPECT_EQ(budget.active.at(ReservationId{0}), (Reservation{30, BudgetResource::Copy}));
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(preflight_error_message(result.error()), c.message);
      EXPECT_TRUE(budget.active.empty());
    }
  }
}

}  // namespace
}  // namespace zorbek::core
