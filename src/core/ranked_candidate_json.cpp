/*
 * Writes a ranked candidate as one flat JSON object, the same whether called directly or through
 * its JSON kind.
 */
#include "core/ranked_candidate_json.hpp"

namespace zorbek::core {

void ranked_candidate_to_json(json::Writer& w, const RankedPlanCandidate& candidate) {
  w.begin_object();
  candidate_fields_to_json(w, candidate.candidate);
  w.key("rank");
  w.u64(candidate.rank);
  w.key("score");
  // The reader takes the score back as u32, so a larger number written here would not read.
  w.u64(candidate.score);
  w.key("ranking_reasons");
  json::write(w, candidate.ranking_reasons);
  w.end_object();
}

void RankedCandidateKind::write(json::Writer& w, const RankedPlanCandidate& v) const { ranked_candidate_to_json(w, v); }

}  // namespace zorbek::core
