#include "core/ranking.hpp"

#include <algorithm>
#include <array>
#include <iterator>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace zorbek::core {
namespace {

constexpr std::array<std::uint32_t, 8> k_fixed_scores = {300, 250, 200, 100, 90, 80, 70, 50};

constexpr std::array<std::string_view, 8> k_reason_variants = {
    "ExplicitLine",      "ExplicitSymbol", "ChangedLine", "HighValueControl",
    "ExceptionHandling", "Behavioral",     "Arithmetic",  "TypeAnnotation",
};

bool is_operator_reason(RankingReasonCode code) { return code >= RankingReasonCode::HighValueControl; }

std::strong_ordering compare_bytes(std::string_view a, std::string_view b) {
  const int c = a.compare(b);
  return c < 0 ? std::strong_ordering::less : (c > 0 ? std::strong_ordering::greater : std::strong_ordering::equal);
}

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
    sum += r.score;  // at most 850: cannot overflow
  }
  return sum;
}

// What `compare_ranked_candidates` reads of one candidate, with the path as
// its place among the distinct paths (paths equal as paths share one).
struct OrderKey {
  std::uint32_t score = 0;
  std::uint32_t path = 0;
  std::uint32_t line = 0;
  std::uint32_t column = 0;
  std::string_view operator_name;
  std::string_view id;
  std::size_t position = 0;
};

bool key_before(const OrderKey& a, const OrderKey& b) {
  if (a.score != b.score) {
    return a.score > b.score;
  }
  if (a.path != b.path) {
    return a.path < b.path;
  }
  if (a.line != b.line) {
    return a.line < b.line;
  }
  if (a.column != b.column) {
    return a.column < b.column;
  }
  if (const int c = a.operator_name.compare(b.operator_name); c != 0) {
    return c < 0;
  }
  if (const int c = a.id.compare(b.id); c != 0) {
    return c < 0;
  }
  return a.position < b.position;
}

// The positions of `candidates` in ranked order (`scores` by position),
// equal candidates in their input order. The keys view the candidates'
// texts, which stay in place.
std::vector<std::size_t> ranked_order(const std::vector<MutationCandidate>& candidates,
                                      const std::vector<std::uint32_t>& scores) {
  // Candidates come file by file: a path is looked up when it changes.
  std::map<std::string_view, std::uint32_t, PathComponentOrder> paths;
  std::string_view last;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    if (i == 0 || candidates[i].path != last) {
      last = candidates[i].path;
      paths.emplace(last, 0);
    }
  }
  std::uint32_t next = 0;
  for (auto& [path, place] : paths) {
    place = next++;
  }
  std::vector<OrderKey> keys;
  keys.reserve(candidates.size());
  std::uint32_t place = 0;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const MutationCandidate& c = candidates[i];
    if (i == 0 || c.path != last) {
      last = c.path;
      place = paths.find(last)->second;
    }
    keys.push_back(OrderKey{scores[i], place, c.line, c.column, c.operator_name, c.id, i});
  }
  std::sort(keys.begin(), keys.end(), key_before);
  std::vector<std::size_t> order;
  order.reserve(keys.size());
  for (const OrderKey& k : keys) {
    order.push_back(k.position);
  }
  return order;
}

}  // namespace

std::string_view ranking_reason_code_variant(RankingReasonCode code) {
  return k_reason_variants[static_cast<std::size_t>(code)];
}

std::uint32_t ranking_reason_fixed_score(RankingReasonCode code) {
  return k_fixed_scores[static_cast<std::size_t>(code)];
}

RankingReasonCode operator_reason_code(MutationOperator op) {
  using C = OperatorRankingClass;
  switch (operator_ranking_class(op)) {
    case C::high_value_control: return RankingReasonCode::HighValueControl;
    case C::exception_handling: return RankingReasonCode::ExceptionHandling;
    case C::behavioral: return RankingReasonCode::Behavioral;
    case C::arithmetic: return RankingReasonCode::Arithmetic;
    case C::type_annotation: return RankingReasonCode::TypeAnnotation;
  }
  return RankingReasonCode::TypeAnnotation;
}

bool line_index_contains(const LineIndex& index, std::string_view path, std::uint32_t line) {
  if (index.ranges.empty()) {
    return false;
  }
  const auto it = index.ranges.find(util::normalize_slash_path(path));
  if (it == index.ranges.end()) {
    return false;
  }
  const auto& ranges = it->second;
  auto after = std::upper_bound(ranges.begin(), ranges.end(), line,
                                [](std::uint32_t value, const LineRange& r) { return value < r.start; });
  return after != ranges.begin() && std::prev(after)->end >= line;
}

RankingLookup build_ranking_lookup(const std::vector<ResolvedTarget>& targets, LineIndex explicit_lines, bool changed) {
  RankingLookup lookup;
  for (const auto& t : targets) {
    if (t.symbols.empty()) {
      continue;
    }
    auto& set = lookup.symbols_by_file[t.path];
    set.insert(t.symbols.begin(), t.symbols.end());
  }
  lookup.explicit_lines = std::move(explicit_lines);
  lookup.changed = changed;
  return lookup;
}

std::vector<RankingReason> ranking_reasons(const RankingLookup& lookup, const MutationCandidate& candidate) {
  std::vector<RankingReason> out;
  auto add = [&](RankingReasonCode code) { out.push_back({code, ranking_reason_fixed_score(code)}); };
  if (line_index_contains(lookup.explicit_lines, candidate.path, candidate.line)) {
    add(RankingReasonCode::ExplicitLine);
  }
  if (candidate.symbol) {
    const auto it = lookup.symbols_by_file.find(candidate.path);
    if (it != lookup.symbols_by_file.end() && !it->second.empty() && symbol_selected(it->second, *candidate.symbol)) {
      add(RankingReasonCode::ExplicitSymbol);
    }
  }
  if (lookup.changed) {
    add(RankingReasonCode::ChangedLine);
  }
  if (auto op = parse_mutation_operator(candidate.operator_name)) {
    add(operator_reason_code(*op));
  }
  return out;
}

std::strong_ordering compare_ranked_candidates(const RankedPlanCandidate& a, const RankedPlanCandidate& b) {
  if (a.score != b.score) {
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

std::vector<RankedPlanCandidate> rank_candidates(const RankingLookup& lookup,
                                                 std::vector<MutationCandidate> candidates) {
  std::vector<std::vector<RankingReason>> reasons;
  std::vector<std::uint32_t> scores;
  reasons.reserve(candidates.size());
  scores.reserve(candidates.size());
  for (const MutationCandidate& c : candidates) {
    reasons.push_back(ranking_reasons(lookup, c));
    scores.push_back(reason_sum(reasons.back()));
  }
  // The order is decided on small keys; then each candidate moves once,
  // straight to its place.
  const std::vector<std::size_t> order = ranked_order(candidates, scores);
  std::vector<RankedPlanCandidate> ranked;
  ranked.reserve(candidates.size());
  for (const std::size_t from : order) {
    RankedPlanCandidate& r = ranked.emplace_back();
    r.candidate = std::move(candidates[from]);
    r.rank = ranked.size();
    r.score = scores[from];
    r.ranking_reasons = std::move(reasons[from]);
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
    if (operator_reasons != 1) {
      return std::unexpected(
          fmt::format("candidate ranking must contain exactly one operator reason, got {}", operator_reasons));
    }
    if (c.score != sum) {
      return std::unexpected(fmt::format("candidate ranking score {} differs from reason sum {}", c.score, sum));
    }
    if (i > 0 && compare_ranked_candidates(candidates[i - 1], c) > 0) {
      return std::unexpected(std::string("ranked candidates are out of deterministic order"));
    }
  }
  return {};
}

std::expected<void, std::string> check_deterministic_ranking(const RankingLookup& lookup,
                                                             std::span<const RankedPlanCandidate> candidates) {
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const auto& c = candidates[i];
    const auto reasons = ranking_reasons(lookup, c.candidate);
    const bool differs = c.rank != i + 1 || c.score != reason_sum(reasons) || c.ranking_reasons != reasons ||
                         (i > 0 && compare_ranked_candidates(candidates[i - 1], c) > 0);
    if (differs) {
      return std::unexpected(std::string("candidate ranking differs from the deterministic ranking rules"));
    }
  }
  return {};
}

}  // namespace zorbek::core
