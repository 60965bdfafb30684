#include "cli/plan/manifest.hpp"

namespace zorbek::cli::plan {

void ranking_reason_to_json(json::Writer& w, const RankingReason& reason) { json::write(w, reason); }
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
