#include "core/ranked_candidate_json.hpp"

namespace zorbek::core {

void RankedCandidateKind::write(json::Writer& w, const RankedPlanCandidate& v) const {
  w.begin_object();
  candidate_fields_to_json(w, v.candidate);
  w.key("rank");
  w.u64(v.rank);
  w.key("score");
  w.u64(v.score);
  w.key("ranking_reasons");
  json::write(w, v.ranking_reasons);
  w.end_object();
}

void ranked_candidate_to_json(json::Writer& w, const RankedPlanCandidate& candidate) { json::write(w, candidate); }

}  // namespace zorbek::core
