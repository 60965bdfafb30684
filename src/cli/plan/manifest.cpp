#include "cli/plan/manifest.hpp"

#include <array>

namespace zorbek::cli::plan {
namespace {

constexpr std::array<std::string_view, 8> k_reason_variants = {
    "ExplicitLine",      "ExplicitSymbol", "ChangedLine", "HighValueControl",
    "ExceptionHandling", "Behavioral",     "Arithmetic",  "TypeAnnotation",
};

constexpr auto k_reason_kind = json_kind(json::Tag<RankingReasonCode>{});

}  // namespace

std::string_view ranking_reason_code_name(RankingReasonCode code) { return k_reason_kind.name_of(code); }

std::string_view ranking_reason_code_variant(RankingReasonCode code) {
  return k_reason_variants[static_cast<std::size_t>(code)];
}

std::optional<RankingReasonCode> ranking_reason_code_from_name(std::string_view name) {
  for (const auto& entry : k_reason_kind.entries) {
    if (entry.name == name) {
      return entry.value;
    }
  }
  return std::nullopt;
}

void ranking_reason_to_json(json::Writer& w, const RankingReason& reason) { json::write(w, reason); }
void RankedCandidateKind::write(json::Writer& w, const RankedPlanCandidate& v) const {
  w.begin_object();
  core::candidate_fields_to_json(w, v.candidate);
  w.key("rank");
  w.u64(v.rank);
  w.key("score");
  w.u64(v.score);
  w.key("ranking_reasons");
  json::write(w, v.ranking_reasons);
  w.end_object();
}

void ranked_candidate_to_json(json::Writer& w, const RankedPlanCandidate& candidate) { json::write(w, candidate); }
void plan_diagnostic_to_json(json::Writer& w, const PlanDiagnostic& diagnostic) { json::write(w, diagnostic); }
void plan_manifest_to_json(json::Writer& w, const PlanManifest& manifest) { json::write(w, manifest); }

std::expected<void, std::error_code> write_plan_manifest_line(json::Sink& sink, const PlanManifest& manifest) {
  {
    json::Writer w(sink);
    plan_manifest_to_json(w, manifest);
    ZORBEK_TRY(w.finish());
  }
  return sink.write("\n");
}

json::Result<PlanManifest> plan_manifest_from_text(std::string_view text) {
  return json::read_text<PlanManifest>(text);
}

json::Result<PlanManifest> plan_manifest_from_value(const json::Value& value) {
  return json::read_value<PlanManifest>(value);
}

json::Result<PlanManifest> plan_manifest_from_document(const json::Document& document) {
  json::DocumentCursor cursor(document, json::Path::parsed);
  return json::read<PlanManifest>(cursor);
}

json::Result<RankingReason> deserialize_ranking_reason(std::string_view text) {
  return json::read_text<RankingReason>(text);
}

json::Result<RankedPlanCandidate> deserialize_ranked_candidate(std::string_view text) {
  return json::read_text<RankedPlanCandidate>(text);
}

json::Result<PlanDiagnostic> plan_diagnostic_from_text(std::string_view text) {
  return json::read_text<PlanDiagnostic>(text);
}

json::Result<PlanDiagnostic> plan_diagnostic_from_value(const json::Value& value) {
  return json::read_value<PlanDiagnostic>(value);
}

}  // namespace zorbek::cli::plan
