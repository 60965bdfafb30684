#include "core/ranking.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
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

// The reasons of a candidate whose operator text is `op` parsed.
ReasonSet reason_set(const RankingLookup& lookup, const FileLookup& file, const MutationCandidate& candidate,
                     std::optional<MutationOperator> op) {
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
  if (op) {
    set |= bit(operator_reason_code(*op));
  }
  return set;
}

ReasonSet reason_set(const RankingLookup& lookup, const FileLookup& file, const MutationCandidate& candidate) {
  return reason_set(lookup, file, candidate, parse_mutation_operator(candidate.operator_name));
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

// Positions in a sequence of lists: position p is lists[l][p - start(l)] for
// the list l holding it.
class ListPositions {
 public:
  explicit ListPositions(CandidateLists& lists) : lists_(lists) {
    starts_.reserve(lists.size());
    for (const auto& list : lists) {
      starts_.push_back(size_);
      size_ += list.size();
    }
  }
  [[nodiscard]] std::size_t size() const { return size_; }
  // The list holding position p (< size()) and p's index in it. An empty list
  // shares its start with the next one, so the last list starting at or
  // before p is the one holding it.
  [[nodiscard]] std::pair<std::size_t, std::size_t> locate(std::size_t p) const {
    const auto after = std::upper_bound(starts_.begin(), starts_.end(), p);
    const auto l = static_cast<std::size_t>(after - starts_.begin()) - 1;
    return {l, p - starts_[l]};
  }
  [[nodiscard]] MutationCandidate& at(std::size_t p) const {
    const auto [l, i] = locate(p);
    return lists_[l][i];
  }
  // Calls f(p, candidate) for p in [begin, end), walking the lists.
  template <class F>
  void for_each(std::size_t begin, std::size_t end, F f) const {
    if (begin >= end) {
      return;
    }
    auto [l, i] = locate(begin);
    for (std::size_t p = begin; p < end; ++p, ++i) {
      while (i == lists_[l].size()) {
        ++l;
        i = 0;
      }
      f(p, lists_[l][i]);
    }
  }

 private:
  CandidateLists& lists_;
  std::vector<std::size_t> starts_;
  std::size_t size_ = 0;
};

// Candidates per piece of the ranking's parallel steps: enough that a piece
// outweighs its hand-over, few enough that the pieces spread over threads.
constexpr std::size_t k_rank_piece = 4096;

// The texts one piece of candidates met, numbered locally: a path once per
// run of equal paths, a canonical operator by its table index, any other
// operator text once per run. The local numbers stand in the keys until the
// places among all pieces' texts replace them.
struct PieceTexts {
  std::vector<std::string_view> paths;
  std::array<bool, k_operator_count> canonical{};
  std::vector<std::string_view> other_operators;
  std::vector<std::uint32_t> path_places;      // by local path number
  std::vector<std::uint32_t> operator_places;  // by local operator number
};

// The keys of positions [begin, end) with local text numbers.
void key_piece(const RankingLookup& lookup, const ListPositions& positions, std::size_t begin, std::size_t end,
               std::vector<OrderKey>& keys, PieceTexts& texts) {
  FileLookupCache files(lookup);
  positions.for_each(begin, end, [&](std::size_t p, const MutationCandidate& c) {
    OrderKey& k = keys[p];
    const std::optional<MutationOperator> op = parse_mutation_operator(c.operator_name);
    k.reasons = reason_set(lookup, files.of(c.path), c, op);
    if (texts.paths.empty() || c.path != texts.paths.back()) {
      texts.paths.push_back(c.path);
    }
    k.score_path = pair_key(~reason_set_score(k.reasons), static_cast<std::uint32_t>(texts.paths.size() - 1));
    k.line_column = pair_key(c.line, c.column);
    if (op) {
      const auto index = static_cast<std::size_t>(*op);
      texts.canonical[index] = true;
      k.operator_place = static_cast<std::uint32_t>(index);
    } else {
      if (texts.other_operators.empty() || c.operator_name != texts.other_operators.back()) {
        texts.other_operators.push_back(c.operator_name);
      }
      k.operator_place = static_cast<std::uint32_t>(k_operator_count + texts.other_operators.size() - 1);
    }
    k.position = p;
  });
}

// Replaces the local text numbers of every piece by places among the texts
// of all pieces: equal texts (paths equal as paths) share a place, a smaller
// text has a smaller one.
void place_texts(std::vector<PieceTexts>& pieces) {
  std::map<std::string_view, std::uint32_t, PathComponentOrder> paths;
  std::map<std::string_view, std::uint32_t, std::less<>> operators;
  for (const PieceTexts& piece : pieces) {
    for (const std::string_view path : piece.paths) {
      paths.try_emplace(path, 0);
    }
    for (std::size_t i = 0; i < k_operator_count; ++i) {
      if (piece.canonical[i]) {
        operators.try_emplace(operator_name(static_cast<MutationOperator>(i)), 0);
      }
    }
    for (const std::string_view text : piece.other_operators) {
      operators.try_emplace(text, 0);
    }
  }
  std::uint32_t next = 0;
  for (auto& entry : paths) {
    entry.second = next++;
  }
  next = 0;
  for (auto& entry : operators) {
    entry.second = next++;
  }
  for (PieceTexts& piece : pieces) {
    for (const std::string_view path : piece.paths) {
      piece.path_places.push_back(paths.find(path)->second);
    }
    piece.operator_places.assign(k_operator_count + piece.other_operators.size(), 0);
    for (std::size_t i = 0; i < k_operator_count; ++i) {
      if (piece.canonical[i]) {
        piece.operator_places[i] = operators.find(operator_name(static_cast<MutationOperator>(i)))->second;
      }
    }
    for (std::size_t i = 0; i < piece.other_operators.size(); ++i) {
      piece.operator_places[k_operator_count + i] = operators.find(piece.other_operators[i])->second;
    }
  }
}

// Sorts the keys by `less`, a total order, in pieces: each piece's run on
// its own, then runs merged pairwise, the merges of one round side by side.
// A total order has one sorted result, however the work is cut.
template <class Less>
void sort_keys(std::vector<OrderKey>& keys, const PieceRunner& pieces, Less less) {
  const std::size_t n = keys.size();
  run_piece_ranges(pieces, n, k_rank_piece, [&](std::size_t begin, std::size_t end) {
    std::sort(keys.begin() + static_cast<std::ptrdiff_t>(begin), keys.begin() + static_cast<std::ptrdiff_t>(end), less);
  });
  if (n <= k_rank_piece) {
    return;
  }
  std::vector<OrderKey> merged(n);
  for (std::size_t width = k_rank_piece; width < n; width *= 2) {
    run_piece_ranges(pieces, n, 2 * width, [&](std::size_t begin, std::size_t end) {
      const auto at = [](std::vector<OrderKey>& v, std::size_t i) {
        return v.begin() + static_cast<std::ptrdiff_t>(i);
      };
      const std::size_t middle = std::min(end, begin + width);
      std::merge(at(keys, begin), at(keys, middle), at(keys, middle), at(keys, end), at(merged, begin), less);
    });
    keys.swap(merged);
  }
}

// The keys of every position in ranked order. Equal candidates keep their
// input order, so the order is total.
std::vector<OrderKey> ordered_keys(const RankingLookup& lookup, const ListPositions& positions,
                                   const PieceRunner& pieces) {
  const std::size_t n = positions.size();
  std::vector<OrderKey> keys(n);
  const std::size_t piece_count = (n + k_rank_piece - 1) / k_rank_piece;
  std::vector<PieceTexts> texts(piece_count);
  run_pieces(pieces, piece_count, [&](std::size_t i) {
    key_piece(lookup, positions, i * k_rank_piece, std::min(n, (i + 1) * k_rank_piece), keys, texts[i]);
  });
  place_texts(texts);
  run_pieces(pieces, piece_count, [&](std::size_t i) {
    const PieceTexts& piece = texts[i];
    for (std::size_t p = i * k_rank_piece; p < std::min(n, (i + 1) * k_rank_piece); ++p) {
      OrderKey& k = keys[p];
      k.score_path = (k.score_path & ~std::uint64_t{0xFFFFFFFF}) | piece.path_places[k.score_path & 0xFFFFFFFF];
      k.operator_place = piece.operator_places[k.operator_place];
    }
  });
  texts = {};
  sort_keys(keys, pieces, [&](const OrderKey& a, const OrderKey& b) {
    if (a.score_path != b.score_path) {
      return a.score_path < b.score_path;
    }
    if (a.line_column != b.line_column) {
      return a.line_column < b.line_column;
    }
    if (a.operator_place != b.operator_place) {
      return a.operator_place < b.operator_place;
    }
    if (const int c = positions.at(a.position).id.compare(positions.at(b.position).id); c != 0) {
      return c < 0;
    }
    return a.position < b.position;
  });
  return keys;
}

// The first fault of the candidate at `i` as a stored ranking: its rank,
// its reasons and score, and its order after the one before it.
std::optional<std::string> ranked_fault_at(std::span<const RankedPlanCandidate> candidates, std::size_t i) {
  const auto& c = candidates[i];
  const std::uint64_t position = i + 1;
  if (c.rank != position) {
    return fmt::format("candidate rank {} is invalid at position {}", c.rank, position);
  }
  std::uint32_t sum = 0;
  std::uint64_t operator_reasons = 0;
  for (std::size_t k = 0; k < c.ranking_reasons.size(); ++k) {
    const auto& r = c.ranking_reasons[k];
    if (k > 0 && r.code <= c.ranking_reasons[k - 1].code) {
      return std::string("ranking reasons are duplicated or out of order");
    }
    const std::uint32_t fixed = ranking_reason_fixed_score(r.code);
    if (r.score != fixed) {
      return fmt::format("ranking reason {} has score {}, expected {}", ranking_reason_code_variant(r.code), r.score,
                         fixed);
    }
    if (is_operator_reason(r.code)) {
      ++operator_reasons;
    }
    if (__builtin_add_overflow(sum, r.score, &sum)) {
      return std::string("ranking score overflow");
    }
  }
  if (operator_reasons != 1) {
    return fmt::format("candidate ranking must contain exactly one operator reason, got {}", operator_reasons);
  }
  if (c.score != sum) {
    return fmt::format("candidate ranking score {} differs from reason sum {}", c.score, sum);
  }
  if (i > 0 && compare_ranked_candidates(candidates[i - 1], c) > 0) {
    return std::string("ranked candidates are out of deterministic order");
  }
  return std::nullopt;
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
  CandidateLists lists;
  lists.push_back(std::move(candidates));
  return rank_candidate_lists(lookup, std::move(lists));
}

std::vector<RankedPlanCandidate> rank_candidate_lists(const RankingLookup& lookup, CandidateLists lists,
                                                      const PieceRunner& pieces) {
  const ListPositions positions(lists);
  const std::size_t n = positions.size();
  // The ranked list's storage is new memory that costs a page fault every
  // few candidates: it is made while the keys are found and sorted.
  std::vector<RankedPlanCandidate> ranked;
  std::vector<OrderKey> keys;
  run_pieces(pieces, 2, [&](std::size_t i) {
    if (i == 0) {
      ranked = std::vector<RankedPlanCandidate>(n);
    } else {
      keys = ordered_keys(lookup, positions, pieces);
    }
  });
  // Each candidate moves once, straight from its list to its place; the
  // places are filled in pieces.
  run_piece_ranges(pieces, n, k_rank_piece, [&](std::size_t begin, std::size_t end) {
    for (std::size_t p = begin; p < end; ++p) {
      const OrderKey& k = keys[p];
      RankedPlanCandidate& r = ranked[p];
      r.candidate = std::move(positions.at(k.position));
      r.rank = p + 1;
      r.score = reason_set_score(k.reasons);
      r.ranking_reasons = reason_list(k.reasons);
    }
  });
  return ranked;
}

std::expected<void, std::string> validate_ranking(std::span<const RankedPlanCandidate> candidates,
                                                  const PieceRunner& pieces) {
  // The first fault of each piece; the first piece with one holds the first
  // fault of the whole list.
  std::vector<std::optional<std::string>> faults((candidates.size() + k_rank_piece - 1) / k_rank_piece);
  run_piece_ranges(pieces, candidates.size(), k_rank_piece, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end && !faults[begin / k_rank_piece]; ++i) {
      faults[begin / k_rank_piece] = ranked_fault_at(candidates, i);
    }
  });
  for (std::optional<std::string>& fault : faults) {
    if (fault) {
      return std::unexpected(std::move(*fault));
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
