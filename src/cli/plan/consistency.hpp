#pragma once
// Consistency checks of a plan manifest in itself (versions, kind,
// configuration, recorded files, ranking, candidate numbering and records),
// run on a freshly built plan, on a saved plan before `verify` trusts it and
// on a plan loaded for `review`; and the two readers of a manifest's bytes
// with their schema gate. Nothing here touches the project.

#include <cstdint>
#include <expected>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cli/plan/manifest.hpp"
#include "cli/plan/plan_error.hpp"
#include "core/pieces.hpp"
#include "core/ranking.hpp"

namespace zorbek::cli::plan {

// The checks in their fixed order; the first failure is returned. The
// candidates are checked in pieces through `pieces`, with the same result.
[[nodiscard]] std::expected<void, PlanError> validate_plan_manifest(const PlanManifest& manifest,
                                                                    const core::PieceRunner& pieces = {});
// The same checks on a new plan; on failure the manifest is dropped.
[[nodiscard]] std::expected<PlanManifest, PlanError> validate_built_plan(PlanManifest manifest,
                                                                         const core::PieceRunner& pieces = {});

// Root-relative paths with BLAKE3 hex digests, each path once (as paths).
[[nodiscard]] std::expected<void, PlanError> check_recorded_file_list(
    std::string_view field, std::span<const core::FingerprintInputFile> files);
// Sequence numbers must be a permutation of 1..=n (checked in pieces through
// `pieces`, with the same result).
[[nodiscard]] std::expected<void, PlanError> validate_candidate_sequences(
    std::span<const RankedPlanCandidate> candidates, const core::PieceRunner& pieces = {});
// 64 characters of 0-9 and a-f.
bool is_valid_recorded_hash(std::string_view hash);

// A recorded file list as path -> digest in path order (a path listed twice
// keeps its last digest); the views point into `files`.
using PathHashMap = std::map<std::string_view, std::string_view, core::PathComponentOrder>;
[[nodiscard]] PathHashMap path_hash_map(std::span<const core::FingerprintInputFile> files);

// The saved-plan reader of `verify`: the whole text checked as one JSON value,
// then the schema gate ("missing schema version" / "unsupported schema
// version v; ..."), then the record, read as `review` reads it. Every
// failure is plan.manifest.invalid.
[[nodiscard]] std::expected<PlanManifest, PlanError> read_saved_plan_manifest(std::string_view bytes);
// The reader of `review`: straight from text, positions on errors.
[[nodiscard]] std::expected<PlanManifest, PlanError> read_review_plan_manifest(std::string_view bytes);

}  // namespace zorbek::cli::plan
