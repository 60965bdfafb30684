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
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

#include "core/candidate_json.hpp"
#include "core/ranking.hpp"
#include "json/document.hpp"
#include "json/record.hpp"
#include "json/value.hpp"

namespace zorbek::core {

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
json::Result<void> read_candidate_field(Src& src, std::size_t field, MutationCandidate& c) {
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
      ZORBEK_TRY_ASSIGN(c.span, json::read<ByteSpan>(src));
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

constexpr RankedCandidateKind json_kind(json::Tag<RankedPlanCandidate>) { return {}; }

namespace detail {
// What a ranked candidate's reader holds of a candidate key's value until
// the ranking keys are read: the text, or the node of a tree.
template <class Src>
struct HeldValue {
  using type = std::string_view;
};
template <>
struct HeldValue<json::ValueCursor> {
  using type = const json::Value*;
};
template <>
struct HeldValue<json::DocumentCursor> {
  using type = const json::Node*;
};
inline json::ValueCursor buffered_cursor(const json::ValueCursor&, const json::Value& value) {
  return json::ValueCursor(value, json::Path::buffered);
}
inline json::DocumentCursor buffered_cursor(const json::DocumentCursor& src, const json::Node& node) {
  return json::DocumentCursor(src.document(), node, json::Path::buffered);
}
}  // namespace detail

template <class Src>
json::Result<RankedPlanCandidate> RankedCandidateKind::read(Src& src) const {
  constexpr bool on_text = std::is_same_v<Src, json::TextReader>;
  using Held = typename detail::HeldValue<Src>::type;
  struct Pending {
    std::size_t field = 0;  // candidate field, or the key count for a key neither record takes
    std::string unknown_key;
    Held value{};
  };
  ZORBEK_TRY_ASSIGN(json::Kind kind, src.peek());
  if (kind != json::Kind::object) {
    return std::unexpected(json::mismatch(src, "struct RankedPlanCandidate"));
  }
  static constexpr std::string_view ranking_keys[] = {"rank", "score", "ranking_reasons"};
  RankedPlanCandidate out;
  // The fourteen keys of a well-formed object fit inline; more spill over.
  std::array<Pending, 12> inline_pending;
  std::size_t inline_count = 0;
  std::vector<Pending> spilled;
  auto hold = [&](Pending&& p) {
    if (inline_count < inline_pending.size()) {
      inline_pending[inline_count++] = std::move(p);
    } else {
      spilled.push_back(std::move(p));
    }
  };
  std::bitset<3> seen;
  ZORBEK_TRY(src.begin_object());
  for (;;) {
    ZORBEK_TRY_ASSIGN(std::optional<std::string_view> key, src.next_key());
    if (!key) {
      break;
    }
    const std::size_t r = *key == ranking_keys[0] ? 0 : *key == ranking_keys[1] ? 1 : *key == ranking_keys[2] ? 2 : 3;
    if (r < 3) {
      if (seen[r]) {
        return std::unexpected(src.error(json::duplicate_field(*key)));
      }
      seen[r] = true;
      if (r == 0) {
        ZORBEK_TRY_ASSIGN(out.rank, json::u64.read(src));
      } else if (r == 1) {
        ZORBEK_TRY_ASSIGN(out.score, json::u32.read(src));
      } else {
        ZORBEK_TRY_ASSIGN(out.ranking_reasons, json::read<std::vector<RankingReason>>(src));
      }
      continue;
    }
    Pending p;
    p.field = detail::candidate_key_index(*key);
    if (p.field == detail::k_candidate_keys.size()) {
      p.unknown_key = std::string(*key);
    }
    if constexpr (on_text) {
      ZORBEK_TRY_ASSIGN(p.value, src.raw());
    } else {
      p.value = &src.current();
      ZORBEK_TRY(src.skip());
    }
    hold(std::move(p));
  }
  for (std::size_t r = 0; r < 3; ++r) {
    if (!seen[r]) {
      return std::unexpected(src.error(json::missing_field(ranking_keys[r])));
    }
  }
  std::bitset<11> taken;
  const Pending* unknown = nullptr;
  const auto held = std::span<const Pending>(inline_pending.data(), inline_count);
  for (std::size_t i = 0; i < held.size() + spilled.size(); ++i) {
    const Pending& p = i < held.size() ? held[i] : spilled[i - held.size()];
    if (p.field == detail::k_candidate_keys.size()) {
      unknown = unknown != nullptr ? unknown : &p;
      continue;
    }
    if (taken[p.field]) {
      return std::unexpected(src.error(json::duplicate_field(detail::k_candidate_keys[p.field])));
    }
    taken[p.field] = true;
    json::Result<void> read;
    if constexpr (on_text) {
      json::TextReader slice(p.value);
      if (p.field == 3 && p.value.front() != '{') {
        // A held span is read as a buffered copy, as every held entry is. In
        // object form both paths raise the same texts, so only the array form
        // (whose over-long error differs) needs the copy.
        ZORBEK_TRY_ASSIGN(json::Value copy, json::read_tree(slice, json::Path::buffered));
        json::ValueCursor cursor(copy, json::Path::buffered);
        read = detail::read_candidate_field(cursor, p.field, out.candidate);
      } else {
        read = detail::read_candidate_field(slice, p.field, out.candidate);
      }
    } else {
      auto cursor = detail::buffered_cursor(src, *p.value);
      read = detail::read_candidate_field(cursor, p.field, out.candidate);
    }
    if (!read) {
      return std::unexpected(src.error(std::move(read.error().message)));
    }
  }
  for (std::size_t f = 0; f < detail::k_candidate_keys.size(); ++f) {
    if (!taken[f] && f != detail::k_symbol_field) {
      return std::unexpected(src.error(json::missing_field(detail::k_candidate_keys[f])));
    }
  }
  if (unknown != nullptr) {
    return std::unexpected(src.error(fmt::format("unknown field `{}`", unknown->unknown_key)));
  }
  return out;
}

// Opening brace, the candidate's fields, "rank", "score", the reasons in
// list order, closing brace.
void ranked_candidate_to_json(json::Writer& w, const RankedPlanCandidate& candidate);

}  // namespace zorbek::core
