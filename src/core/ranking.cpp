#include "core/ranking.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <functional>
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

bool ranges_contain(const std::vector<LineRange>& ranges, std::uint32_t line) {
  auto after = std::upper_bound(ranges.begin(), ranges.end(), line,
                                [](std::uint32_t value, const LineRange& r) { return value < r.start; });
  return after != ranges.begin() && std::prev(after)->end >= line;
}

// What the reasons of one file's candidates read of the lookup, found once
// for the file rather than once for each of its candidates.
struct FileLookup {
  const std::vector<LineRange>* lines = nullptr;   // none: no line of the file was selected
  const std::set<std::string>* symbols = nullptr;  // none: no symbol of the file was selected
};

FileLookup file_lookup(const RankingLookup& lookup, std::string_view path) {
  FileLookup out;
  if (!lookup.explicit_lines.ranges.empty()) {
    const auto it = lookup.explicit_lines.ranges.find(util::normalize_slash_path(path));
    if (it != lookup.explicit_lines.ranges.end()) {
      out.lines = &it->second;
    }
  }
  if (const auto it = lookup.symbols_by_file.find(path); it != lookup.symbols_by_file.end() && !it->second.empty()) {
    out.symbols = &it->second;
  }
  return out;
}

// The file lookup of a stream of candidates, found again only when the path
// changes: candidates come file by file.
class FileLookupCache {
 public:
  explicit FileLookupCache(const RankingLookup& lookup) : lookup_(lookup) {}
  const FileLookup& of(std::string_view path) {
    if (!valid_ || path != path_) {
      file_ = file_lookup(lookup_, path);
      path_ = path;
      valid_ = true;
    }
    return file_;
  }

 private:
  const RankingLookup& lookup_;
  std::string_view path_;
  FileLookup file_;
  bool valid_ = false;
};

// A candidate's reasons as a set: bit i stands for the code of value i. Each
// code has its fixed score, so the set says everything the list says.
using ReasonSet = std::uint8_t;

ReasonSet reason_set(const RankingLookup& lookup, const FileLookup& file, const MutationCandidate& candidate) {
  const auto bit = [](RankingReasonCode code) { return static_cast<ReasonSet>(1U << static_cast<unsigned>(code)); };
  ReasonSet set = 0;
  if (file.lines != nullptr && ranges_contain(*file.lines, candidate.line)) {
    set |= bit(RankingReasonCode::ExplicitLine);
  }
  if (candidate.symbol && file.symbols != nullptr && symbol_selected(*file.symbols, *candidate.symbol)) {
    set |= bit(RankingReasonCode::ExplicitSymbol);
  }
  if (lookup.changed) {
    set |= bit(RankingReasonCode::ChangedLine);
  }
  if (auto op = parse_mutation_operator(candidate.operator_name)) {
    set |= bit(operator_reason_code(*op));
  }
  return set;
}

std::uint32_t reason_set_score(ReasonSet set) {
  std::uint32_t sum = 0;
  for (std::size_t code = 0; code < k_fixed_scores.size(); ++code) {
    if ((static_cast<std::uint32_t>(set) >> code & 1U) != 0) {
      sum += k_fixed_scores[code];  // at most 850: cannot overflow
    }
  }
  return sum;
}

// The reasons of a set in code order.
std::vector<RankingReason> reason_list(ReasonSet set) {
  std::vector<RankingReason> out;
  out.reserve(static_cast<std::size_t>(std::popcount(set)));
  for (std::size_t code = 0; code < k_fixed_scores.size(); ++code) {
    if ((static_cast<std::uint32_t>(set) >> code & 1U) != 0) {
      out.push_back({static_cast<RankingReasonCode>(code), k_fixed_scores[code]});
    }
  }
  return out;
}

std::uint32_t reason_sum(const std::vector<RankingReason>& reasons) {
  std::uint32_t sum = 0;
  for (const auto& r : reasons) {
    sum += r.score;  // at most 850: cannot overflow
  }
  return sum;
}

// What `compare_ranked_candidates` reads of one candidate, as integers: the
// path as its place among the distinct paths (paths equal as paths share
// one) and the operator text as its place among the distinct texts, byte
// order. Only the id, the last key, is read from the candidate, and only
// between candidates equal in all the rest. 32 bytes, so a sort of many
// candidates moves little.
struct OrderKey {
  std::uint64_t score_path = 0;   // the score's complement, then the path's place
  std::uint64_t line_column = 0;  // the line, then the column
  std::uint32_t operator_place = 0;
  ReasonSet reasons = 0;  // carried along to the ranked candidate
  std::size_t position = 0;
};

std::uint64_t pair_key(std::uint32_t high, std::uint32_t low) { return std::uint64_t{high} << 32 | low; }

// Numbers the texts `text(i)`, i in [0, n), by their order under `Less`
// and hands each number to `place(i, number)`: texts equal under that order
// share a number, a smaller text has a smaller one. A text is looked up only
// where it differs from the one before.
template <class Less, class Text, class Place>
void number_texts(std::size_t n, Text text, Place place) {
  std::map<std::string_view, std::uint32_t, Less> distinct;
  std::vector<const std::uint32_t*> numbers;
  numbers.reserve(n);
  std::string_view last;
  const std::uint32_t* number = nullptr;
  for (std::size_t i = 0; i < n; ++i) {
    const std::string_view t = text(i);
    if (number == nullptr || t != last) {
      last = t;
      number = &distinct.try_emplace(t, 0).first->second;
    }
    numbers.push_back(number);
  }
  std::uint32_t next = 0;
  for (auto& entry : distinct) {
    entry.second = next++;
  }
  for (std::size_t i = 0; i < n; ++i) {
    place(i, *numbers[i]);
  }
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
  return it != index.ranges.end() && ranges_contain(it->second, line);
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
  return reason_list(reason_set(lookup, file_lookup(lookup, candidate.path), candidate));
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
  const std::size_t n = candidates.size();
  std::vector<OrderKey> keys(n);
  FileLookupCache files(lookup);
  for (std::size_t i = 0; i < n; ++i) {
    const MutationCandidate& c = candidates[i];
    OrderKey& k = keys[i];
    k.reasons = reason_set(lookup, files.of(c.path), c);
    k.score_path = pair_key(~reason_set_score(k.reasons), 0);
    k.line_column = pair_key(c.line, c.column);
    k.position = i;
  }
  number_texts<PathComponentOrder>(
      n, [&](std::size_t i) { return std::string_view(candidates[i].path); },
      [&](std::size_t i, std::uint32_t place) { keys[i].score_path |= place; });
  number_texts<std::less<>>(
      n, [&](std::size_t i) { return std::string_view(candidates[i].operator_name); },
      [&](std::size_t i, std::uint32_t place) { keys[i].operator_place = place; });
  // Equal candidates keep their input order, so the order is total.
  std::sort(keys.begin(), keys.end(), [&](const OrderKey& a, const OrderKey& b) {
    if (a.score_path != b.score_path) {
      return a.score_path < b.score_path;
    }
    if (a.line_column != b.line_column) {
      return a.line_column < b.line_column;
    }
    if (a.operator_place != b.operator_place) {
      return a.operator_place < b.operator_place;
    }
    if (const int c = candidates[a.position].id.compare(candidates[b.position].id); c != 0) {
      return c < 0;
    }
    return a.position < b.position;
  });
  // Each candidate moves once, straight to its place.
  std::vector<RankedPlanCandidate> ranked;
  ranked.reserve(n);
  for (const OrderKey& k : keys) {
    ranked.push_back(RankedPlanCandidate{std::move(candidates[k.position]), ranked.size() + 1,
                                         reason_set_score(k.reasons), reason_list(k.reasons)});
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
  FileLookupCache files(lookup);
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const auto& c = candidates[i];
    const auto reasons = reason_list(reason_set(lookup, files.of(c.candidate.path), c.candidate));
    const bool differs = c.rank != i + 1 || c.score != reason_sum(reasons) || c.ranking_reasons != reasons ||
                         (i > 0 && compare_ranked_candidates(candidates[i - 1], c) > 0);
    if (differs) {
      return std::unexpected(std::string("candidate ranking differs from the deterministic ranking rules"));
    }
  }
  return {};
}

}  // namespace zorbek::core
