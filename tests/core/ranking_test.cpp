// Deterministic ranking: reasons, order, the structural check and the
// recomputation check, and a property test over random candidate lists.
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/ranking.hpp"
#include "plan_candidate_fixture.hpp"

namespace zorbek::core {
namespace {

using testing::hex_id;

MutationCandidate candidate(unsigned n, std::string path, std::uint32_t line, std::string op) {
  return testing::plan_candidate(n, std::move(path), line, std::move(op));
}
using Reason = RankingReasonCode;

// No symbol, line or changed-line reason unless a test asks for one.
RankingLookup lookup(bool changed = false) { return build_ranking_lookup({}, {}, changed); }

// The --line index of one root-relative file.
LineIndex lines(std::string path, LineRange range) {
  LineIndex index;
  index.ranges[std::move(path)].push_back(range);
  return index;
}

// The ranking the comparator gives on its own: every candidate with its
// reasons and score, stably sorted, ranks counted from 1.
std::vector<RankedPlanCandidate> reference_ranking(const RankingLookup& l, const std::vector<MutationCandidate>& list) {
  std::vector<RankedPlanCandidate> expected;
  for (const auto& c : list) {
    auto reasons = ranking_reasons(l, c);
    std::uint32_t score = 0;
    for (const auto& r : reasons) {
      score += r.score;
    }
    expected.push_back({c, 0, score, std::move(reasons)});
  }
  std::stable_sort(expected.begin(), expected.end(),
                   [](const auto& a, const auto& b) { return compare_ranked_candidates(a, b) < 0; });
  for (std::size_t i = 0; i < expected.size(); ++i) {
    expected[i].rank = i + 1;
  }
  return expected;
}

std::vector<Reason> codes(const RankedPlanCandidate& r) {
  std::vector<Reason> out;
  for (const auto& reason : r.ranking_reasons) {
    out.push_back(reason.code);
  }
  return out;
}

TEST(PathComparator, ComponentOrder) {
  EXPECT_TRUE(compare_plan_paths("pkg/mod.py", "pkg.py") < 0);
  EXPECT_TRUE(compare_plan_paths("a", "a/b") < 0);
  EXPECT_TRUE(compare_plan_paths("a\\b", "a/b") == 0);
  EXPECT_TRUE(compare_plan_paths("b", "a/z") > 0);
  EXPECT_TRUE(compare_plan_paths("", "") == 0);
  EXPECT_TRUE(compare_plan_paths("", "a") < 0);
}

TEST(Ranking, OrderAndTieBreaks) {
  EXPECT_TRUE(rank_candidates(lookup(), {}).empty());
  auto ranked = rank_candidates(
      lookup(), {candidate(1, "pkg.py", 1, "compare_eq_ne"), candidate(2, "pkg/mod.py", 9, "compare_eq_ne"),
                 candidate(4, "a.py", 1, "identity"), candidate(3, "a.py", 1, "compare_order"),
                 candidate(5, "z.py", 1, "type_list_sequence")});
  std::vector<std::string> ids;
  for (const auto& r : ranked) {
    ids.push_back(r.candidate.id);
  }
  EXPECT_EQ(ids, (std::vector<std::string>{hex_id(3), hex_id(4), hex_id(2), hex_id(1), hex_id(5)}));
  for (std::size_t i = 0; i < ranked.size(); ++i) {
    EXPECT_EQ(ranked[i].rank, i + 1);
  }
  // Same operator everywhere: the smaller id first.
  auto same = rank_candidates(lookup(), {candidate(9, "a.py", 1, "identity"), candidate(8, "a.py", 1, "identity")});
  EXPECT_EQ(same[0].candidate.id, hex_id(8));
}

TEST(Ranking, Reasons) {
  std::vector<ResolvedTarget> targets{{"m.py", {}, {"Shop"}}, {"n.py", {}, {}}};
  const RankingLookup with_all = build_ranking_lookup(targets, lines("m.py", {10, 12}), true);
  auto all = candidate(1, "m.py", 10, "compare_eq_ne");
  all.symbol = "Shop.buy.inner";
  auto line13 = candidate(2, "m.py", 13, "compare_eq_ne");
  line13.symbol = "ShopItem";
  auto unknown_op = candidate(3, "n.py", 12, "no_such_operator");
  auto alias = candidate(4, "n.py", 1, "type_mapping");
  auto ranked = rank_candidates(with_all, {all, line13, unknown_op, alias});
  EXPECT_EQ(codes(ranked[0]), (std::vector<Reason>{Reason::ExplicitLine, Reason::ExplicitSymbol, Reason::ChangedLine,
                                                   Reason::HighValueControl}));
  EXPECT_EQ(ranked[0].score, 850U);
  EXPECT_EQ(codes(ranked[1]), (std::vector<Reason>{Reason::ChangedLine, Reason::HighValueControl}));
  EXPECT_EQ(ranked[1].score, 300U);
  // Neither a text that names no operator nor the JSON-only alias earns an operator reason.
  EXPECT_EQ(ranked[2].score, 200U);
  EXPECT_EQ(ranked[3].score, 200U);
  EXPECT_FALSE(validate_ranking(ranked));
}

TEST(Ranking, EveryOperatorHasOneReasonAndTheTableCounts) {
  std::array<int, 8> counts{};
  for (const auto& row : operator_rows()) {
    counts[static_cast<std::size_t>(operator_reason_code(row.op))]++;
  }
  EXPECT_EQ(counts, (std::array<int, 8>{0, 0, 0, 11, 7, 28, 20, 7}));
  EXPECT_EQ(operator_reason_code(MutationOperator::integer_literal_neighbor), Reason::Arithmetic);
  EXPECT_EQ(operator_reason_code(MutationOperator::while_condition_false), Reason::HighValueControl);
  EXPECT_EQ(operator_reason_code(MutationOperator::stdlib_conversion_call_remove), Reason::Behavioral);
}

TEST(Ranking, StructuralCheckMessages) {
  auto base = rank_candidates(lookup(true),
                              {candidate(1, "a.py", 1, "binary_add_sub"), candidate(2, "b.py", 1, "binary_add_sub")});
  ASSERT_TRUE(validate_ranking(base));
  struct Row {
    std::string_view name;
    std::function<void(std::vector<RankedPlanCandidate>&)> edit;
    std::string expected;
  };
  const Row rows[] = {
      {"rank 0", [](auto& v) { v[0].rank = 0; }, "candidate rank 0 is invalid at position 1"},
      {"order", [](auto& v) { std::swap(v[0].ranking_reasons[0], v[0].ranking_reasons[1]); },
       "ranking reasons are duplicated or out of order"},
      {"duplicate", [](auto& v) { v[0].ranking_reasons[1] = v[0].ranking_reasons[0]; },
       "ranking reasons are duplicated or out of order"},
      {"score", [](auto& v) { v[0].ranking_reasons[1].score = 71; },
       "ranking reason Arithmetic has score 71, expected 70"},
      {"two operator reasons",
       [](auto& v) {
         v[0].ranking_reasons.push_back({Reason::TypeAnnotation, 50});
       },
       "candidate ranking must contain exactly one operator reason, got 2"},
      {"no reasons", [](auto& v) { v[0].ranking_reasons.clear(); },
       "candidate ranking must contain exactly one operator reason, got 0"},
      {"sum", [](auto& v) { v[1].score = 1; }, "candidate ranking score 1 differs from reason sum 270"},
      {"out of order", [](auto& v) { std::swap(v[0].candidate, v[1].candidate); },
       "ranked candidates are out of deterministic order"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.name));
    auto edited = base;
    r.edit(edited);
    auto result = validate_ranking(edited);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), r.expected);
  }
}

TEST(Ranking, RecomputationCheck) {
  const RankingLookup with_symbol = build_ranking_lookup({{"a.py", {}, {"f"}}}, {}, false);
  auto c = candidate(1, "a.py", 1, "identity");
  c.symbol = "f";
  auto ranked = rank_candidates(with_symbol, {c});
  EXPECT_TRUE(check_deterministic_ranking(with_symbol, ranked));
  EXPECT_EQ(check_deterministic_ranking(lookup(), ranked).error(),
            "candidate ranking differs from the deterministic ranking rules");
}

// Random candidate lists: ranking always yields a ranking that passes the
// structural check and the recomputation check.
TEST(Ranking, PropertyRankThenValidate) {
  std::mt19937_64 rng(12345);
  const auto rows = operator_rows();
  const char* paths[] = {"a.py", "a/b.py", "a.b.py", "pkg/mod.py", "pkg.py", "z/y/x.py", "A.py"};
  for (int round = 0; round < 200; ++round) {
    const bool changed = rng() % 2 == 0;
    const RankingLookup l = build_ranking_lookup({{"pkg/mod.py", {}, {"C"}}},
                                                 rng() % 2 == 0 ? lines("a.py", {1, 3}) : LineIndex{}, changed);
    std::vector<MutationCandidate> list;
    const unsigned n = static_cast<unsigned>(rng() % 40);
    for (unsigned i = 0; i < n; ++i) {
      auto c = candidate(static_cast<unsigned>(rng() % 100000) * 64 + i, paths[rng() % 7],
                         static_cast<std::uint32_t>(rng() % 5), std::string(rows[rng() % rows.size()].name));
      c.column = static_cast<std::uint32_t>(rng() % 3);
      if (rng() % 3 == 0) {
        c.symbol = rng() % 2 == 0 ? "C.m" : "D";
      }
      list.push_back(std::move(c));
    }
    auto ranked = rank_candidates(l, list);
    ASSERT_EQ(ranked.size(), n);
    auto ok = validate_ranking(ranked);
    ASSERT_TRUE(ok) << ok.error() << " in round " << round;
    ASSERT_TRUE(check_deterministic_ranking(l, ranked));
    // The order does not depend on the input order.
    std::shuffle(list.begin(), list.end(), rng);
    ASSERT_EQ(rank_candidates(l, list), ranked);
  }
}

// The ranked order is the comparator's order, equal candidates kept in input
// order: checked against a stable sort by `compare_ranked_candidates` on lists
// crowded with ties at every level (score, path spelled either way, line,
// column, operator text, id), including candidates equal in every key.
TEST(Ranking, OrderIsTheComparatorsStableOrder) {
  std::mt19937_64 rng(777);
  const char* paths[] = {"a.py", "a/b.py", "a\\b.py", "a.b.py", "pkg/mod.py", "pkg.py", "B.py"};
  const char* operators[] = {"compare_eq_ne",     "compare_order",   "identity", "binary_add_sub",
                             "type_nullable_add", "not_an_operator", "",         "type_mapping"};
  for (int round = 0; round < 300; ++round) {
    const RankingLookup l = build_ranking_lookup({{"a/b.py", {}, {"C"}}},
                                                 rng() % 2 == 0 ? lines("a.py", {1, 2}) : LineIndex{}, rng() % 4 == 0);
    std::vector<MutationCandidate> list;
    const unsigned n = static_cast<unsigned>(rng() % 60);
    for (unsigned i = 0; i < n; ++i) {
      auto c = candidate(static_cast<unsigned>(rng() % 6), paths[rng() % 7], static_cast<std::uint32_t>(rng() % 3),
                         operators[rng() % 8]);
      c.column = static_cast<std::uint32_t>(rng() % 2);
      c.sequence = i + 1;  // tells equal candidates apart after ranking
      if (rng() % 3 == 0) {
        c.symbol = "C.f";
      }
      list.push_back(std::move(c));
    }
    ASSERT_EQ(rank_candidates(l, list), reference_ranking(l, list)) << "round " << round;
  }
}

// Lists ranked as one sequence give the stable comparator order of their
// joined candidates, however they are cut (empty lists included) and in
// whatever order the runner takes the pieces; enough candidates for several
// pieces, with paths spelled either way and operator texts outside the table.
TEST(Ranking, ListsRankAsTheirJoinedSequenceWhateverThePieceOrder) {
  std::mt19937_64 rng(4242);
  const char* paths[] = {"a.py", "a/b.py", "a\\b.py", "pkg/mod.py", "pkg.py", "B.py"};
  const char* operators[] = {"compare_eq_ne", "compare_order", "identity", "not_an_operator", "", "type_mapping"};
  const RankingLookup l = build_ranking_lookup({{"a/b.py", {}, {"C"}}}, lines("a.py", {1, 2}), false);
  std::vector<MutationCandidate> all;
  for (unsigned i = 0; i < 9000; ++i) {
    auto c = candidate(static_cast<unsigned>(rng() % 40), paths[rng() % 6], static_cast<std::uint32_t>(rng() % 4),
                       operators[rng() % 6]);
    c.column = static_cast<std::uint32_t>(rng() % 3);
    c.sequence = i + 1;
    if (rng() % 3 == 0) {
      c.symbol = "C.f";
    }
    all.push_back(std::move(c));
  }
  const std::vector<RankedPlanCandidate> expected = reference_ranking(l, all);
  const PieceRunner backwards = [](std::size_t count, const Piece& piece) {
    for (std::size_t i = count; i-- > 0;) {
      piece(i);
    }
  };
  const PieceRunner threads = [](std::size_t count, const Piece& piece) {
    std::vector<std::thread> running;
    for (std::size_t i = 0; i < count; ++i) {
      running.emplace_back([&piece, i] { piece(i); });
    }
    for (auto& t : running) {
      t.join();
    }
  };
  const PieceRunner runners[] = {backwards, PieceRunner{}, threads};
  for (int round = 0; round < 6; ++round) {
    CandidateLists lists(1);
    for (const auto& c : all) {
      while (rng() % 500 == 0) {
        lists.emplace_back();
      }
      lists.back().push_back(c);
    }
    lists.emplace_back();
    const PieceRunner& runner = runners[round % 3];
    const auto ranked = rank_candidate_lists(l, std::move(lists), runner);
    ASSERT_EQ(ranked, expected) << "round " << round;
    // Texts outside the operator table fault early on; the checks in pieces
    // find the same first fault.
    ASSERT_EQ(validate_ranking(ranked, runner), validate_ranking(ranked)) << "round " << round;
  }
  // A valid ranking broken twice, far apart: the checks in pieces, in
  // whatever order, report the first fault in list order.
  std::vector<MutationCandidate> canonical;
  for (const auto& c : all) {
    if (parse_mutation_operator(c.operator_name)) {
      canonical.push_back(c);
    }
  }
  const auto valid = rank_candidates(l, canonical);
  ASSERT_GT(valid.size(), 4300U);
  std::vector<RankedPlanCandidate> broken = valid;
  broken[4300].rank = 1;
  broken[700].score += 1;
  for (const PieceRunner& runner : runners) {
    ASSERT_TRUE(validate_ranking(valid, runner));
    const auto fault = validate_ranking(broken, runner);
    ASSERT_FALSE(fault);
    EXPECT_EQ(fault.error(), "candidate ranking score " + std::to_string(broken[700].score) +
                                 " differs from reason sum " + std::to_string(valid[700].score));
  }
}

}  // namespace
}  // namespace zorbek::core
