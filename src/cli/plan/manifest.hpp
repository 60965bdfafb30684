#pragma once
// The plan manifest (schema version 5) and the record only it carries, the
// diagnostics; ranked candidates are the core's. `plan` writes the
// manifest as one line of compact JSON and a line feed, streamed to its sink;
// `review` and `verify` read it straight from text (keys in document order,
// a repeated key is an error, positions on errors), `verify` after a
// schema-version gate.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/candidate_json.hpp"
#include "core/config_json.hpp"
#include "core/pieces.hpp"
#include "core/ranked_candidate_json.hpp"
#include "json/record.hpp"

namespace zorbek::cli::plan {

inline constexpr std::uint32_t k_plan_schema_version = 5;
inline constexpr std::uint32_t k_ranking_rule_version = 4;
inline constexpr std::string_view k_plan_kind = "plan";

using core::RankedPlanCandidate;
using core::RankingReason;
using core::RankingReasonCode;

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
                         json::field("candidates", &M::candidates, json::long_list(core::RankedCandidateKind{})),
                         json::field("truncated", &M::truncated), json::field("diagnostics", &M::diagnostics));
}

// ---- Writing ------------------------------------------------------------------

// The manifest object alone (no line feed).
void plan_manifest_to_json(json::Writer& w, const PlanManifest& manifest);
// The same text, the candidates rendered in pieces through `pieces`; `w`
// is fed in order from the pieces, one at a time.
void plan_manifest_to_json(json::Writer& w, const PlanManifest& manifest, const core::PieceRunner& pieces);
// The manifest as `plan` emits it: one line of compact JSON and "\n",
// streamed; the first sink failure is returned, what was written stays.
// With `pieces`, the sink may be called from the pieces' threads, one call
// at a time.
[[nodiscard]] std::expected<void, std::error_code> write_plan_manifest_line(json::Sink& sink,
                                                                            const PlanManifest& manifest,
                                                                            const core::PieceRunner& pieces = {});

// ---- Reading --------------------------------------------------------------------

// Straight from text (what `review` and `verify` read): object or array
// form, errors with line and column, only white space may follow.
[[nodiscard]] json::Result<PlanManifest> plan_manifest_from_text(std::string_view text);
// From a parsed value tree: errors without position.
[[nodiscard]] json::Result<PlanManifest> plan_manifest_from_value(const json::Value& value);

}  // namespace zorbek::cli::plan
