#pragma once
// The checks of the review records themselves: what a draft may hold (its
// references, reason and evidence) and whether a stored key names the
// candidate it claims, run on every append and every load of the store;
// and the key a candidate is stored under.

#include <string_view>

#include "cli/review/records.hpp"
#include "core/candidate.hpp"

namespace zorbek::cli::review {

// Limits of the texts a person types.
inline constexpr std::size_t k_reason_limit = 4096;
inline constexpr std::size_t k_evidence_count_limit = 8;
inline constexpr std::size_t k_evidence_text_limit = 2048;
inline constexpr std::size_t k_run_id_limit = 4096;

// In order: the plan reference (a path, a lowercase digest, no run ID) and
// the report reference when present (also a nonblank, safe run ID of at most
// 4096 bytes), both "invalid review artifact reference"; the reason
// (nonblank, safe, at most 4096 bytes); the evidence (at most 8 safe texts of
// at most 2048 bytes). The assessment and the timestamp are not judged.
[[nodiscard]] ReviewResult<void> review_check_draft(const ReviewDraft& draft);

// The key belongs to `project` (compared as paths), its ID is its
// descriptor's mutant ID, its path is root-relative and its descriptor of
// schema 1; else "invalid stored candidate identity".
[[nodiscard]] ReviewResult<void> review_check_stored_key(const ReviewKey& key, std::string_view project);

// The key of `candidate` in the store of `project`.
[[nodiscard]] ReviewKey build_review_key(std::string_view project, const core::MutationCandidate& candidate);

}  // namespace zorbek::cli::review
