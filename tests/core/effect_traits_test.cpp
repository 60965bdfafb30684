/*
 * Checks that the effect table can be indexed by effect, with one row per alternative of
 * RunEffect, and that run_event_is_stop picks out stops and failures from ordinary events.
 */
#include "core/effect_traits.hpp"

#include <set>

#include <gtest/gtest.h>

namespace zorbek::core {
namespace {

// The loop finds an effect's row by its index: a row out of place would
// give an effect another's treatment.
TEST(EffectTraits, EveryEffectHasItsOwnRowInItsPlace) {
  std::set<RunEventKind> kinds;
  for (std::size_t i = 0; i < k_effect_traits.size(); ++i) {
    EXPECT_EQ(static_cast<std::size_t>(k_effect_traits[i].kind), i) << "row " << i;
    kinds.insert(k_effect_traits[i].kind);
  }
  // Counting distinct kinds against the variant catches an effect added without a row, which the
  // position check alone would miss.
  EXPECT_EQ(kinds.size(), std::variant_size_v<RunEffect>);
  EXPECT_EQ(effect_traits(RunEffect{RunMutant{}}).kind, RunEventKind::MutantFinished);
  EXPECT_EQ(effect_traits(RunEffect{Cleanup{}}).kind, RunEventKind::CleanupFinished);
}

// Failed effects count as stops alongside disk stops, timeouts and interrupts; starts and
// successful completions do not.
TEST(EffectTraits, OnlyStopsAndFailuresAreStopLike) {
  struct Case {
    const char* name;
    RunEvent event;
    bool stop;
  };
  const Case cases[] = {
      {"failed effect", EffectFailed{EffectId{1}, RunError{RunError::Other{"x.y", "m"}}}, true},
      {"disk stop", DiskStopped{}, true},
      {"total timeout", TotalTimeoutExpired{}, true},
      {"interrupt", Interrupted{}, true},
      {"start", Start{}, false},
      {"output emitted", OutputEmitted{EffectId{2}}, false},
      {"cleanup finished", CleanupFinished{}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(run_event_is_stop(c.event), c.stop) << c.name;
  }
}

}  // namespace
}  // namespace zorbek::core
