/*
 * Vets what a review draft may hold and whether a stored key really names its candidate, and
 * builds such keys. The draft check goes from the references to the reason to the evidence and
 * returns at the first group that fails, so a draft with several problems reports just one
 * message.
 */
#include "cli/review/input_records.hpp"

#include <string>

#include "cli/review/input.hpp"
#include "core/mutant_id.hpp"
#include "core/source_encoding.hpp"

namespace zorbek::cli::review {
namespace {

bool valid_reference(const ArtifactReference& reference) {
  return !reference.path.empty() && is_lowercase_hex_digest(reference.content_hash);
}

// The size test comes first, so an oversized text is turned away before its characters are
// scanned. The limit counts bytes, not characters: 2048 two-byte letters just fill a limit of
// 4096.
bool valid_person_text(std::string_view text, std::size_t limit) {
  return text.size() <= limit && is_nonblank(text) && is_safe_text(text);
}

}  // namespace

ReviewResult<void> review_check_draft(const ReviewDraft& draft) {
  const bool plan_ok = valid_reference(draft.plan) && !draft.plan.run_id;
  // The order of the tests matters: the report and its run ID are each dereferenced only once they
  // are known to be present.
  const bool report_ok = !draft.report || (valid_reference(*draft.report) && draft.report->run_id &&
                                           valid_person_text(*draft.report->run_id, k_run_id_limit));
  if (!plan_ok || !report_ok) {
    return std::unexpected(ReviewError::invalid_input("invalid review artifact reference"));
  }
  if (!valid_person_text(draft.reason, k_reason_limit)) {
    return std::unexpected(
        ReviewError::invalid_input("reason must be nonblank, safe text of at most 4096 UTF-8 bytes"));
  }
  // Too many texts, nine for instance, make this false at once, and the loop then skips the checks
  // of the texts.
  bool evidence_ok = draft.evidence.size() <= k_evidence_count_limit;
  for (const std::string& text : draft.evidence) {
    evidence_ok = evidence_ok && text.size() <= k_evidence_text_limit && is_safe_text(text);
  }
  if (!evidence_ok) {
    return std::unexpected(
        ReviewError::invalid_input("evidence permits at most 8 safe strings of 2048 UTF-8 bytes each"));
  }
  return {};
}

ReviewResult<void> review_check_stored_key(const ReviewKey& key, std::string_view project) {
  const core::CandidateDescriptor& d = key.descriptor;
  // The ID is computed again from the descriptor, so an ID that was stored with another mutation's
  // descriptor does not pass.
  const bool valid =
      same_path(key.project, project) && key.candidate_id == core::stable_mutant_id(core::mutant_identity_of(d)) &&
      core::is_normalized_relative_path(d.path) && d.path.find(':') == std::string::npos && d.schema_version == 1;
  if (!valid) {
    return std::unexpected(ReviewError::invalid_input("invalid stored candidate identity"));
  }
  return {};
}

ReviewKey build_review_key(std::string_view project, const core::MutationCandidate& candidate) {
  return ReviewKey{std::string(project), candidate.id, core::candidate_descriptor_of(candidate)};
}

}  // namespace zorbek::cli::review
