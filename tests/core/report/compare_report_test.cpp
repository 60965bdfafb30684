/*
 * Exercises the comparison of two consecutive mutation reports and the progress state it builds
 * up. Small hand-made reports go into compare_report_pair, which returns the relation between the
 * two ID sets and optional details, and records counts, scores and state in a tracker passed by
 * the caller. Because the tracker keeps the run of stalls between calls, the order of calls on one
 * tracker matters, and tests that look at a single pair start with a new one. Mutants are paired
 * by ID when both reports hold the same set, and otherwise by a location key, which is tested on
 * its own.
 */
#include "core/report/compare_report.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "status_letters.hpp"

namespace zorbek::core::report {
namespace {

using core::MutationStatus;
using core::report::MutantFinished;

using testing::K;
using testing::S;
using testing::T;

// A mutant whose location is its `place` and whose ID is `id`.
MutantFinished mutant(std::string id, MutationStatus status, std::string place = "",
                      std::optional<std::string> symbol = std::nullopt) {
  MutantFinished m;
  m.candidate.id = std::move(id);
  m.candidate.path = "pkg/mod.py";
  m.candidate.original = "==";
  // The place is carried by the replacement text, which is part of the location key. Without a
  // place the ID takes its role, so mutants with different IDs also get different locations. It
  // must be read from the candidate, since the parameter has been moved from by now.
  m.candidate.replacement = place.empty() ? "!=" + m.candidate.id : "!=" + place;
  m.candidate.operator_name = "compare_eq_ne";
  m.candidate.line = 3;
  m.candidate.column = 7;
  m.candidate.symbol = std::move(symbol);
  m.status = status;
  return m;
}

// No unusable reason is set, which is what makes the report take part in a comparison.
ValidatedReport usable(std::vector<MutantFinished> mutants) {
  return ValidatedReport{"r.json", std::nullopt, std::move(mutants)};
}

ValidatedReport unusable() { return ValidatedReport{"u.json", UnusableReason::baseline_failed, {}}; }

ProgressTracker tracker_with(std::uint64_t patience) {
  ProgressTracker t;
  t.patience = patience;
  return t;
}

TEST(CompareReportPair, CountsEveryKindOfChangeBetweenMatchingReports) {
  // a: survived->killed, b: killed->survived, c: survived->survived,
  // d: killed->killed, e: killed->timeout.
  auto previous = usable({mutant("a", S), mutant("b", K), mutant("c", S), mutant("d", K), mutant("e", K)});
  // Both sides hold the IDs a to e, which makes the relation matching.
  auto current = usable({mutant("a", K), mutant("b", S), mutant("c", S), mutant("d", K), mutant("e", T)});
  ProgressTracker t = tracker_with(3);
  const PairOutcome outcome = compare_report_pair(t, previous, current, false, 100);
  ASSERT_EQ(outcome.relation, IdentityRelation::matching);
  // The limit of 100 has no effect while the flag before it is false: no details are collected at
  // all.
  EXPECT_FALSE(outcome.details);
  ASSERT_EQ(t.comparisons.size(), 1U);
  const ProgressComparison& c = t.comparisons[0];
  EXPECT_EQ(c.common, 5U);
  EXPECT_EQ(c.added, 0U);
  EXPECT_EQ(c.removed, 0U);
  // Mutant e went from killed to timeout. It still counts as common, but it is neither a
  // regression nor part of the score.
  EXPECT_EQ(c.inconclusive, 1U);
  EXPECT_EQ(c.improvements, 1U);
  EXPECT_EQ(c.regressions, 1U);
  EXPECT_EQ(c.carried_survivors, 1U);
  // Over the four common conclusive mutants: before 2 killed, after 2 killed.
  EXPECT_EQ(c.previous_score, 0.5);
  // Before, b and d were killed, now a and d are: 2 of 4 each time.
  EXPECT_EQ(c.current_score, 0.5);
  EXPECT_EQ(c.score_delta, 0.0);
  // The unchanged score hides that b was lost; one regression is enough to decide the state.
  EXPECT_EQ(c.state, ProgressState::regressing);
  EXPECT_EQ(t.latest, ProgressState::regressing);
}

TEST(CompareReportPair, StateOfOnePairFollowsItsFirstMatchingRule) {
  struct Case {
    const char* name;
    std::vector<MutantFinished> previous;
    std::vector<MutantFinished> current;
    ProgressState state;
  };
  // The last row gains a kill and still ends indeterminate, because the added mutant makes the ID
  // sets differ. The row before it has a single mutant that timed out on one side, so nothing is
  // left to judge.
  const std::vector<Case> cases = {
      {"one survivor killed",
       {mutant("a", S), mutant("b", K)},
       {mutant("a", K), mutant("b", K)},
       ProgressState::improving},
      {"nothing moved", {mutant("a", S), mutant("b", K)}, {mutant("a", S), mutant("b", K)}, ProgressState::stalled},
      {"one regression beats five improvements",
       {mutant("a", S), mutant("b", S), mutant("c", S), mutant("d", S), mutant("e", S), mutant("f", K)},
       {mutant("a", K), mutant("b", K), mutant("c", K), mutant("d", K), mutant("e", K), mutant("f", S)},
       ProgressState::regressing},
      {"no common conclusive mutant", {mutant("a", T)}, {mutant("a", K)}, ProgressState::indeterminate},
      {"a mutant was added", {mutant("a", S)}, {mutant("a", K), mutant("b", K)}, ProgressState::indeterminate},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new tracker with patience 3 keeps a single stall from already counting as saturated.
    ProgressTracker t = tracker_with(3);
    std::ignore = compare_report_pair(t, usable(c.previous), usable(c.current), false, 0);
    ASSERT_EQ(t.comparisons.size(), 1U);
    EXPECT_EQ(t.comparisons[0].state, c.state);
  }
}

TEST(CompareReportPair, StallsSaturateAtPatienceAndAnyOtherOutcomeResets) {
  const auto same = usable({mutant("a", S)});
  const auto better = usable({mutant("a", K)});
  struct Case {
    std::uint64_t patience;
    std::vector<ProgressState> latest_after_each_stall;
  };
  // Saturation starts with the stall that brings the count up to the patience: with 3, two stalls
  // stay stalled and the third saturates. A patience of 0 acts like 1, since the state is only
  // judged after a stall has been counted.
  const std::vector<Case> cases = {
      {0, {ProgressState::saturated, ProgressState::saturated}},
      {1, {ProgressState::saturated, ProgressState::saturated}},
      {2, {ProgressState::stalled, ProgressState::saturated, ProgressState::saturated}},
      {3, {ProgressState::stalled, ProgressState::stalled, ProgressState::saturated, ProgressState::saturated}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.patience);
    ProgressTracker t = tracker_with(c.patience);
    for (std::size_t i = 0; i < c.latest_after_each_stall.size(); ++i) {
      std::ignore = compare_report_pair(t, same, same, false, 0);
      // The counter is not capped at the patience: the fourth stall under patience 3 leaves it at
      // 4.
      EXPECT_EQ(t.consecutive_stalls, i + 1);
      EXPECT_EQ(t.latest, c.latest_after_each_stall[i]);
    }
    // One improvement clears the whole run of stalls, even after saturation.
    std::ignore = compare_report_pair(t, same, better, false, 0);
    EXPECT_EQ(t.consecutive_stalls, 0U);
    EXPECT_EQ(t.latest, ProgressState::improving);
  }
}

TEST(CompareReportPair, AnUnusableSideIsNotComparedAndBreaksTheChain) {
  const auto same = usable({mutant("a", S)});
  ProgressTracker t = tracker_with(5);
  // Leaves one comparison, one relation and one stall behind, so the checks below can show what
  // the unusable reports change and what they leave alone.
  std::ignore = compare_report_pair(t, same, same, false, 0);
  ASSERT_EQ(t.latest, ProgressState::stalled);
  // The unusable report stands first on the current side and then on the previous side, as when it
  // lies between two good ones.
  const PairOutcome into = compare_report_pair(t, same, unusable(), true, 10);
  const PairOutcome out_of = compare_report_pair(t, unusable(), same, true, 10);
  EXPECT_FALSE(into.relation);
  EXPECT_FALSE(into.details);
  EXPECT_FALSE(out_of.relation);
  // The single entry is the one from the first call; pairs with an unusable side add nothing to
  // either list.
  EXPECT_EQ(t.comparisons.size(), 1U);
  EXPECT_EQ(t.relations.size(), 1U);
  EXPECT_EQ(t.consecutive_stalls, 0U);
  EXPECT_EQ(t.latest, ProgressState::indeterminate);
}

TEST(CompareReportPair, DifferentIdSetsAreMatchedByLocation) {
  // The file hash changed, so every ID changed; the locations still match.
  auto previous = usable({mutant("old-a", S, "x"), mutant("old-b", K, "y"), mutant("gone", K, "z")});
  // No ID occurs on both sides. Places x and y pair up, z exists only before and w only now.
  auto current = usable({mutant("new-a", K, "x"), mutant("new-b", K, "y"), mutant("fresh", S, "w")});
  ProgressTracker t = tracker_with(3);
  const PairOutcome outcome = compare_report_pair(t, previous, current, true, 10);
  EXPECT_EQ(outcome.relation, IdentityRelation::different);
  const ProgressComparison& c = t.comparisons[0];
  EXPECT_EQ(c.common, 2U);
  EXPECT_EQ(c.removed, 1U);
  EXPECT_EQ(c.added, 1U);
  EXPECT_EQ(c.improvements, 1U);
  // One survivor was killed, but with differing ID sets the counts are reported without a verdict.
  EXPECT_EQ(c.state, ProgressState::indeterminate);
  // The improvement was matched by location: it has no identity of its own.
  ASSERT_TRUE(outcome.details);
  EXPECT_TRUE(outcome.details->transitions.empty());
  // The two sides carry the IDs old-a and new-a, so no single ID could name the change. It is
  // counted here instead of being listed.
  EXPECT_EQ(outcome.details->unidentified, 1U);
}

TEST(CompareReportPair, RepeatedIdsMakeADuplicatePairWhoseRepeatedLocationsAreAmbiguous) {
  // Hand-built: validation refuses a report with a repeated ID, so only such
  // a report reaches this relation.
  auto previous = usable({mutant("a", S, "x"), mutant("a", K, "x"), mutant("b", S, "y")});
  // Place x occurs twice before, once surviving and once killed, so its current kill cannot be
  // assigned to either.
  auto current = usable({mutant("a", K, "x"), mutant("b", K, "y"), mutant("c", T, "z")});
  ProgressTracker t = tracker_with(3);
  const PairOutcome outcome = compare_report_pair(t, previous, current, true, 10);
  EXPECT_EQ(outcome.relation, IdentityRelation::duplicate);
  const ProgressComparison& c = t.comparisons[0];
  EXPECT_EQ(c.ambiguous, 1U);  // x, left out of every other count
  EXPECT_EQ(c.common, 1U);     // y
  EXPECT_EQ(c.added, 1U);      // z
  // This is c, a timeout that exists only in the current report, so the count is not limited to
  // common mutants.
  EXPECT_EQ(c.inconclusive, 1U);
  EXPECT_EQ(c.improvements, 1U);
  EXPECT_EQ(c.state, ProgressState::indeterminate);
  ASSERT_TRUE(outcome.details);
  EXPECT_EQ(outcome.details->available, 1U);  // b is not repeated
  ASSERT_EQ(outcome.details->transitions.size(), 1U);
  EXPECT_EQ(outcome.details->transitions[0].id, "b");
}

TEST(CompareReportPair, AllCommonMutantsInconclusiveLeaveNoScore) {
  auto previous = usable({mutant("a", T), mutant("b", K)});
  // Each mutant is inconclusive on one side only, a before and b now, and that is enough to take
  // it out of the score.
  auto current = usable({mutant("a", K), mutant("b", MutationStatus::NotRun)});
  ProgressTracker t = tracker_with(3);
  std::ignore = compare_report_pair(t, previous, current, false, 0);
  const ProgressComparison& c = t.comparisons[0];
  EXPECT_EQ(c.inconclusive, 2U);
  EXPECT_EQ(c.common, 2U);
  // With nothing to divide by, the score is absent and not 0, which would read as nothing killed.
  EXPECT_FALSE(c.previous_score);
  EXPECT_FALSE(c.current_score);
  EXPECT_FALSE(c.score_delta);
  EXPECT_EQ(c.state, ProgressState::indeterminate);
}

TEST(MutantLocationKey, AnAbsentSymbolDiffersFromAnEmptyOne) {
  const auto none = mutant("a", K, "x");
  const auto empty = mutant("a", K, "x", "");
  const auto named = mutant("b", K, "x", "f");
  EXPECT_NE(mutant_location_key(none.candidate), mutant_location_key(empty.candidate));
  // The IDs differ too, but the shared place x keeps the replacement equal, so the symbol alone
  // makes the difference.
  EXPECT_NE(mutant_location_key(empty.candidate), mutant_location_key(named.candidate));
  // Span, line, column, hash, sequence and ID take no part.
  auto moved = named;
  moved.candidate.id = "other";
  moved.candidate.line = 90;
  moved.candidate.span = {4, 2};
  moved.candidate.file_hash = "ff";
  EXPECT_EQ(mutant_location_key(moved.candidate), mutant_location_key(named.candidate));
  // Field boundaries count: ("ab","c") is not ("a","bc").
  auto left = none;
  auto right = none;
  // Both pairs join to "abc", so a key made by plain concatenation would confuse them.
  left.candidate.path = "ab";
  left.candidate.original = "c";
  right.candidate.path = "a";
  right.candidate.original = "bc";
  EXPECT_NE(mutant_location_key(left.candidate), mutant_location_key(right.candidate));
}

TEST(DetailsOfTheFinalPair, KeepTheSmallestIdsWhateverTheOrder) {
  struct Case {
    std::uint64_t limit;
    std::vector<std::string> kept;
  };
  // The limit only cuts the list. With 2 the details hold m0 and m1 and report 4 omitted; with 0
  // they are present but empty, with all 6 omitted.
  const std::vector<Case> cases = {{0, {}}, {2, {"m0", "m1"}}, {9, {"m0", "m1", "m2", "m3", "m4", "m5"}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit);
    std::vector<MutantFinished> previous;
    std::vector<MutantFinished> current;
    for (const char* id : {"m4", "m2", "m5", "m1", "m3"}) {
      previous.push_back(mutant(id, S));
      current.push_back(mutant(id, K));
    }
    // m0 goes in last although its ID is the smallest, so keeping the first entries met would drop
    // it under a limit of 2.
    previous.push_back(mutant("m0", K));
    current.push_back(mutant("m0", S));
    // The move changes the location but not the ID. As both reports hold the same IDs, m0 is still
    // paired with its earlier self.
    current.back().candidate.path = "pkg/moved.py";
    current.back().candidate.line = 8;
    ProgressTracker t = tracker_with(3);
    const PairOutcome outcome = compare_report_pair(t, usable(previous), usable(current), true, c.limit);
    ASSERT_TRUE(outcome.details);
    // m0 regressed and sorts first.
    std::vector<std::string> ids;
    for (const auto& transition : outcome.details->transitions) {
      ids.push_back(transition.id);
    }
    EXPECT_EQ(ids, c.kept);
    EXPECT_EQ(outcome.details->available, 6U);
    EXPECT_EQ(outcome.details->omitted, 6U - ids.size());
    EXPECT_EQ(outcome.details->unidentified, 0U);
    // With limit 0 there is no first entry to look at.
    if (!outcome.details->transitions.empty()) {
      const ProgressTransition& first = outcome.details->transitions[0];
      EXPECT_EQ(first.classification(), "regression");
      EXPECT_EQ(first.path, "pkg/moved.py");
      EXPECT_EQ(first.line, 8U);
      EXPECT_EQ(first.previous_path, "pkg/mod.py");
      EXPECT_EQ(first.previous_line, 3U);
    }
  }
}

}  // namespace
}  // namespace zorbek::core::report
