#pragma once
// The reader and writer of one ranked candidate: the candidate's eleven keys
// stand beside "rank", "score" and "ranking_reasons" in one object.
//
// Reading keeps the exact error precedence of the record: errors met while
// the entries are visited (in visiting order; only the three ranking keys are
// read then), the missing ranking keys, errors of the candidate's own entries
// (in visiting order), missing candidate keys (in field order), and last a
// key that neither record takes ("unknown field `k`", no list). Candidate
// entries are set aside unread: on text as slices of the document (no copy),
// on a tree as pointers to their values. A repeated key is an error on text;
// a parsed tree has kept only the last one.

#include <array>
#include <bitset>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/candidate_json.hpp"
#include "json/record.hpp"

namespace zorbek::cli::plan {

struct RankedPlanCandidate;

namespace detail {

inline constexpr std::array<std::string_view, 11> k_candidate_keys = {
    "id", "sequence", "path", "span", "original", "replacement", "operator", "line", "column", "symbol", "file_hash",
};
inline constexpr std::size_t k_symbol_field = 9;

inline std::size_t candidate_key_index(std::string_view key) {
  for (std::size_t i = 0; i < k_candidate_keys.size(); ++i) {
    if (k_candidate_keys[i] == key) {
      return i;
    }
  }
  return k_candidate_keys.size();
}

// One candidate field from a source positioned at its value.
template <class Src>
json::Result<void> read_candidate_field(Src& src, std::size_t field, core::MutationCandidate& c) {
  switch (field) {
    case 0: {
      ZORBEK_TRY_ASSIGN(c.id, json::text.read(src));
      return {};
    }
    case 1: {
      ZORBEK_TRY_ASSIGN(c.sequence, json::u64.read(src));
      return {};
    }
    case 2: {
      ZORBEK_TRY_ASSIGN(c.path, json::text.read(src));
      return {};
    }
    case 3: {
      ZORBEK_TRY_ASSIGN(c.span, json::read<core::ByteSpan>(src));
      return {};
    }
    case 4: {
      ZORBEK_TRY_ASSIGN(c.original, json::text.read(src));
      return {};
    }
    case 5: {
      ZORBEK_TRY_ASSIGN(c.replacement, json::text.read(src));
      return {};
    }
    case 6: {
      ZORBEK_TRY_ASSIGN(c.operator_name, json::text.read(src));
      return {};
    }
    case 7: {
      ZORBEK_TRY_ASSIGN(c.line, json::u32.read(src));
      return {};
    }
    case 8: {
      ZORBEK_TRY_ASSIGN(c.column, json::u32.read(src));
      return {};
    }
    case 9: {
      ZORBEK_TRY_ASSIGN(c.symbol, json::optional(json::text).read(src));
      return {};
    }
    default: {
      ZORBEK_TRY_ASSIGN(c.file_hash, json::text.read(src));
      return {};
    }
  }
}

}  // namespace detail

struct RankedCandidateKind {
  using value_type = RankedPlanCandidate;

  template <class Src>
  json::Result<RankedPlanCandidate> read(Src& src) const;
  void write(json::Writer& w, const RankedPlanCandidate& v) const;
};

}  // namespace zorbek::cli::plan
