/*
 * Scores mutation candidates, puts them in one total order, and checks rankings that were stored
 * earlier. A `RankingLookup` built from the selection and its targets yields a list of reasons per
 * candidate; their fixed scores add up to the candidate's score, and the comparator turns scores
 * and source positions into ranks. The two checks reuse the same score table and comparator, so a
 * change to either also changes which stored plans are accepted. The structural check needs only
 * the candidates, while the other rebuilds the lookup and derives the reasons again.
 */
#include "cli/plan/ranking.hpp"

#include <algorithm>
#include <array>
#include <numeric>

#include <fmt/format.h>

namespace zorbek::cli::plan {
namespace {

// One letter per operator number: H high_value_control, E exception_handling,
// B behavioral, A arithmetic, T type_annotation.
constexpr std::string_view k_operator_reason_letters =
    "HHHHHAAAAAAAHHHBBBBBBBBBAAAAAAAAAAABBBBBBBEEEEEEETTTTTTTBAHBBABBHHBBBBBBB";
// The string is indexed by operator number, so a new operator needs its letter at the matching
// position. This assertion catches a wrong length but not a wrong order.
static_assert(k_operator_reason_letters.size() == core::k_operator_count);

constexpr RankingReasonCode letter_code(char c) {
  switch (c) {
    case 'H': return RankingReasonCode::HighValueControl;
    case 'E': return RankingReasonCode::ExceptionHandling;
    case 'B': return RankingReasonCode::Behavioral;
    case 'A': return RankingReasonCode::Arithmetic;
    // 'T' has no case of its own: a mistyped letter also lands here and still compiles.
    default: return RankingReasonCode::TypeAnnotation;
  }
}

constexpr auto k_operator_reasons = [] {
  std::array<RankingReasonCode, core::k_operator_count> codes{};
  for (std::size_t i = 0; i < codes.size(); ++i) {
    codes[i] = letter_code(k_operator_reason_letters[i]);
  }
  return codes;
}();

// Indexed by the numeric value of `RankingReasonCode`, so the entries must follow the enum's
// order.
constexpr std::array<std::uint32_t, 8> k_fixed_scores = {300, 250, 200, 100, 90, 80, 70, 50};

bool is_operator_reason(RankingReasonCode code) { return code >= RankingReasonCode::HighValueControl; }

std::strong_ordering compare_bytes(std::string_view a, std::string_view b) {
  const int c = a.compare(b);
  return c < 0 ? std::strong_ordering::less : (c > 0 ? std::strong_ordering::greater : std::strong_ordering::equal);
}

// Tries the symbol, then each enclosing dotted prefix. With "Outer" selected, "Outer.Inner.run" is
// tried whole, then as "Outer.Inner", then as "Outer", which matches. "Outer2.run" fails because
// only whole components are cut off.
bool symbol_selected(const std::set<std::string>& selected, std::string_view symbol) {
  for (;;) {
    if (selected.find(std::string(symbol)) != selected.end()) {
      return true;
    }
    const auto dot = symbol.rfind('.');
    if (dot == std::string_view::npos) {
      return false;
    }
    symbol = symbol.substr(0, dot);
  }
}

std::uint32_t reason_sum(const std::vector<RankingReason>& reasons) {
  std::uint32_t sum = 0;
  for (const auto& r : reasons) {
    // The largest sum is one of each non-operator reason plus the best operator reason: 300 + 250
    // + 200 + 100 = 850.
    sum += r.score;  // at most 850: cannot overflow
  }
  return sum;
}

}  // namespace

std::uint32_t ranking_reason_fixed_score(RankingReasonCode code) {
  return k_fixed_scores[static_cast<std::size_t>(code)];
}

RankingReasonCode operator_reason_code(core::MutationOperator op) {
  return k_operator_reasons[static_cast<std::size_t>(op)];
}

RankingLookup build_ranking_lookup(const core::Selection& selection,
                                   const std::vector<target::ResolvedTarget>& targets) {
  RankingLookup lookup;
  for (const auto& t : targets) {
    // A target without symbols leaves no entry, so it gives no `ExplicitSymbol` reason. Several
    // targets for one path merge their symbols into one set.
    if (t.symbols.empty()) {
      continue;
    }
    auto& set = lookup.symbols_by_file[t.path];
    set.insert(t.symbols.begin(), t.symbols.end());
  }
  lookup.explicit_lines = target::build_line_index(selection.root, selection.lines);
  lookup.changed = selection.changed;
  return lookup;
}

std::vector<RankingReason> ranking_reasons(const RankingLookup& lookup, const core::MutationCandidate& candidate) {
  std::vector<RankingReason> out;
  // Calls to `add` must stay in ascending code order, because `validate_ranking` refuses a list
  // that does not strictly rise.
  auto add = [&](RankingReasonCode code) { out.push_back({code, ranking_reason_fixed_score(code)}); };
  if (target::line_index_contains(lookup.explicit_lines, candidate.path, candidate.line)) {
    add(RankingReasonCode::ExplicitLine);
  }
  if (candidate.symbol) {
    const auto it = lookup.symbols_by_file.find(candidate.path);
    if (it != lookup.symbols_by_file.end() && !it->second.empty() && symbol_selected(it->second, *candidate.symbol)) {
      add(RankingReasonCode::ExplicitSymbol);
    }
  }
  // This flag belongs to the whole selection, so when it is set every candidate gets the reason,
  // whatever its line.
  if (lookup.changed) {
    add(RankingReasonCode::ChangedLine);
  }
  if (auto op = core::parse_mutation_operator(candidate.operator_name)) {
    add(operator_reason_code(*op));
  }
  return out;
}

std::strong_ordering compare_ranked_candidates(const RankedPlanCandidate& a, const RankedPlanCandidate& b) {
  if (a.score != b.score) {
    // The operands are swapped so that the higher score sorts first.
    return b.score <=> a.score;
  }
  const auto& x = a.candidate;
  const auto& y = b.candidate;
  if (auto c = compare_plan_paths(x.path, y.path); c != 0) {
    return c;
  }
  if (x.line != y.line) {
    return x.line <=> y.line;
  }
  if (x.column != y.column) {
    return x.column <=> y.column;
  }
  if (auto c = compare_bytes(x.operator_name, y.operator_name); c != 0) {
    return c;
  }
  return compare_bytes(x.id, y.id);
}

std::vector<RankedPlanCandidate> rank_candidates(const core::Selection& selection,
                                                 const std::vector<target::ResolvedTarget>& targets,
                                                 std::vector<core::MutationCandidate> candidates) {
  const RankingLookup lookup = build_ranking_lookup(selection, targets);
  std::vector<RankedPlanCandidate> ranked;
  ranked.reserve(candidates.size());
  for (auto& c : candidates) {
    RankedPlanCandidate r;
    // Reasons are derived before the move below, which empties `c`.
    r.ranking_reasons = ranking_reasons(lookup, c);
    r.score = reason_sum(r.ranking_reasons);
    r.candidate = std::move(c);
    ranked.push_back(std::move(r));
  }
  // Sorted as positions, a tie keeping the input order; then each candidate
  // moves once, along the cycles of the permutation, instead of at every
  // step of a sort.
  std::vector<std::size_t> order(ranked.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    const std::strong_ordering c = compare_ranked_candidates(ranked[a], ranked[b]);
    // `std::sort` is not stable, so the input position decides between candidates that compare
    // equal.
    return c != 0 ? c < 0 : a < b;
  });
  // Position p takes the candidate at order[p]; a placed position is marked
  // by order[p] == p.
  for (std::size_t start = 0; start < order.size(); ++start) {
    if (order[start] == start) {
      continue;
    }
    RankedPlanCandidate held = std::move(ranked[start]);
    std::size_t p = start;
    for (;;) {
      const std::size_t from = order[p];
      order[p] = p;
      if (from == start) {
        ranked[p] = std::move(held);
        break;
      }
      ranked[p] = std::move(ranked[from]);
      p = from;
    }
  }
  // Ranks are positions in the final order, so they can be set only once the permutation is done.
  for (std::size_t i = 0; i < ranked.size(); ++i) {
    ranked[i].rank = i + 1;
  }
  return ranked;
}

std::expected<void, std::string> validate_ranking(std::span<const RankedPlanCandidate> candidates) {
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const auto& c = candidates[i];
    const std::uint64_t position = i + 1;
    if (c.rank != position) {
      return std::unexpected(fmt::format("candidate rank {} is invalid at position {}", c.rank, position));
    }
    std::uint32_t sum = 0;
    std::uint64_t operator_reasons = 0;
    for (std::size_t k = 0; k < c.ranking_reasons.size(); ++k) {
      const auto& r = c.ranking_reasons[k];
      // Strictly rising codes rule out duplicates and disorder in one comparison.
      if (k > 0 && r.code <= c.ranking_reasons[k - 1].code) {
        return std::unexpected(std::string("ranking reasons are duplicated or out of order"));
      }
      const std::uint32_t fixed = ranking_reason_fixed_score(r.code);
      if (r.score != fixed) {
        return std::unexpected(fmt::format("ranking reason {} has score {}, expected {}",
                                           ranking_reason_code_variant(r.code), r.score, fixed));
      }
      if (is_operator_reason(r.code)) {
        ++operator_reasons;
      }
      if (__builtin_add_overflow(sum, r.score, &sum)) {
        return std::unexpected(std::string("ranking score overflow"));
      }
    }
    // A candidate whose operator name did not parse has no operator reason and is refused here,
    // although `rank_candidates` accepts it. Whether the reason fits the operator name is left to
    // `check_deterministic_ranking`.
    if (operator_reasons != 1) {
      return std::unexpected(
          fmt::format("candidate ranking must contain exactly one operator reason, got {}", operator_reasons));
    }
    if (c.score != sum) {
      return std::unexpected(fmt::format("candidate ranking score {} differs from reason sum {}", c.score, sum));
    }
    // Comparing neighbours is enough because the order is transitive. Equal neighbours pass.
    if (i > 0 && compare_ranked_candidates(candidates[i - 1], c) > 0) {
      return std::unexpected(std::string("ranked candidates are out of deterministic order"));
    }
  }
  return {};
}

std::expected<void, std::string> check_deterministic_ranking(const core::Selection& selection,
                                                             const std::vector<target::ResolvedTarget>& targets,
                                                             std::span<const RankedPlanCandidate> candidates) {
  const RankingLookup lookup = build_ranking_lookup(selection, targets);
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const auto& c = candidates[i];
    const auto reasons = ranking_reasons(lookup, c.candidate);
    // The order test comes last because it reads stored scores: by then this candidate's score
    // and, from the previous round, its predecessor's have both matched the recomputed sums.
    const bool differs = c.rank != i + 1 || c.score != reason_sum(reasons) || c.ranking_reasons != reasons ||
                         (i > 0 && compare_ranked_candidates(candidates[i - 1], c) > 0);
    if (differs) {
      return std::unexpected(std::string("candidate ranking differs from the deterministic ranking rules"));
    }
  }
  return {};
}

}  // namespace zorbek::cli::plan
