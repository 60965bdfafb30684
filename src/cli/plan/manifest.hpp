#pragma once
// The plan manifest (schema version 5) and the records only it carries:
// ranking reasons, ranked candidates and diagnostics. `plan` writes the
// manifest as one line of compact JSON and a line feed, streamed to its sink;
// `review` reads it straight from text (keys in document order, a repeated
// key is an error, positions on errors) and `verify` from a parsed document
// tree (keys in byte order, a repeated key keeps its last value) after a
// schema-version gate.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "cli/plan/ranked_candidate_json.hpp"
#include "core/candidate_json.hpp"
#include "core/config_json.hpp"
#include "json/document.hpp"
#include "json/record.hpp"

namespace zorbek::cli::plan {

inline constexpr std::uint32_t k_plan_schema_version = 5;
inline constexpr std::uint32_t k_ranking_rule_version = 4;
inline constexpr std::string_view k_plan_kind = "plan";

// Variant order is numeric value and the order in which reasons are listed.
enum class RankingReasonCode : std::uint8_t {
  ExplicitLine,
  ExplicitSymbol,
  ChangedLine,
  HighValueControl,
  ExceptionHandling,
  Behavioral,
  Arithmetic,
  TypeAnnotation,
};

struct RankingReason {
  RankingReasonCode code = RankingReasonCode::ExplicitLine;
  std::uint32_t score = 0;
  bool operator==(const RankingReason&) const = default;
};

// A candidate with its place in the ranked list. In JSON the candidate's
// eleven keys stand beside "rank", "score" and "ranking_reasons".
struct RankedPlanCandidate {
  core::MutationCandidate candidate;
  std::uint64_t rank = 0;
  std::uint32_t score = 0;
  std::vector<RankingReason> ranking_reasons;
  bool operator==(const RankedPlanCandidate&) const = default;
};

// A remark of the analysis kept in the manifest. The code is held as text:
// readers accept any code name.
struct PlanDiagnostic {
  std::string code;
  std::optional<std::string> path;
  std::optional<std::uint32_t> line;
  std::optional<std::uint32_t> column;
  std::string message;
  bool operator==(const PlanDiagnostic&) const = default;
};

struct PlanManifest {
  std::uint32_t schema_version = k_plan_schema_version;
  std::string kind{k_plan_kind};
  std::uint32_t ranking_rule_version = k_ranking_rule_version;
  core::PlanConfig normalized_config;
  std::vector<core::FingerprintInputFile> sources;
  std::vector<core::FingerprintInputFile> fingerprint_inputs;
  std::vector<RankedPlanCandidate> candidates;
  bool truncated = false;
  std::vector<PlanDiagnostic> diagnostics;
  bool operator==(const PlanManifest&) const = default;
};

// ---- Record tables ------------------------------------------------------------

// The JSON names ("explicit_line" ...); the CamelCase variant names are the
// texts used inside ranking-check messages.
std::string_view ranking_reason_code_name(RankingReasonCode code);
std::string_view ranking_reason_code_variant(RankingReasonCode code);
std::optional<RankingReasonCode> ranking_reason_code_from_name(std::string_view name);

constexpr auto json_kind(json::Tag<RankingReasonCode>) {
  using C = RankingReasonCode;
  return json::enumeration<C>({{"explicit_line", C::ExplicitLine},
                               {"explicit_symbol", C::ExplicitSymbol},
                               {"changed_line", C::ChangedLine},
                               {"high_value_control", C::HighValueControl},
                               {"exception_handling", C::ExceptionHandling},
                               {"behavioral", C::Behavioral},
                               {"arithmetic", C::Arithmetic},
                               {"type_annotation", C::TypeAnnotation}});
}

constexpr auto json_record(json::Tag<RankingReason>) {
  return json::record<RankingReason>("RankingReason", json::UnknownKeys::reject,
                                     json::field("code", &RankingReason::code),
                                     json::field("score", &RankingReason::score));
}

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

constexpr auto json_record(json::Tag<PlanDiagnostic>) {
  using D = PlanDiagnostic;
  return json::record<D>("PlanDiagnostic", json::UnknownKeys::reject, json::field("code", &D::code),
                         json::field("path", &D::path, json::path), json::field("line", &D::line),
                         json::field("column", &D::column), json::field("message", &D::message));
}

constexpr auto json_record(json::Tag<PlanManifest>) {
  using M = PlanManifest;
  return json::record<M>("PlanManifest", json::UnknownKeys::reject, json::field("schema_version", &M::schema_version),
                         json::field("kind", &M::kind), json::field("ranking_rule_version", &M::ranking_rule_version),
                         json::field("normalized_config", &M::normalized_config), json::field("sources", &M::sources),
                         json::field("fingerprint_inputs", &M::fingerprint_inputs),
                         json::field("candidates", &M::candidates, json::long_list(RankedCandidateKind{})),
                         json::field("truncated", &M::truncated), json::field("diagnostics", &M::diagnostics));
}

// ---- Writing ------------------------------------------------------------------

void ranking_reason_to_json(json::Writer& w, const RankingReason& reason);
void ranked_candidate_to_json(json::Writer& w, const RankedPlanCandidate& candidate);
void plan_diagnostic_to_json(json::Writer& w, const PlanDiagnostic& diagnostic);
// The manifest object alone (no line feed).
void plan_manifest_to_json(json::Writer& w, const PlanManifest& manifest);
// The manifest as `plan` emits it: one line of compact JSON and "\n",
// streamed; the first sink failure is returned, what was written stays.
[[nodiscard]] std::expected<void, std::error_code> write_plan_manifest_line(json::Sink& sink,
                                                                            const PlanManifest& manifest);

// ---- Reading --------------------------------------------------------------------

// Straight from text (the `review` setting): object or array form, errors
// with line and column, only white space may follow.
[[nodiscard]] json::Result<PlanManifest> plan_manifest_from_text(std::string_view text);
// From a parsed document tree (the `verify` setting): errors without position.
[[nodiscard]] json::Result<PlanManifest> plan_manifest_from_value(const json::Value& value);
// The same from a parsed document: the same results, faster on large plans.
[[nodiscard]] json::Result<PlanManifest> plan_manifest_from_document(const json::Document& document);

[[nodiscard]] json::Result<RankingReason> deserialize_ranking_reason(std::string_view text);
[[nodiscard]] json::Result<RankedPlanCandidate> deserialize_ranked_candidate(std::string_view text);
[[nodiscard]] json::Result<PlanDiagnostic> plan_diagnostic_from_text(std::string_view text);
[[nodiscard]] json::Result<PlanDiagnostic> plan_diagnostic_from_value(const json::Value& value);

}  // namespace zorbek::cli::plan
