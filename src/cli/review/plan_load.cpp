/*
 * Loads a saved plan for review by reading the file once and putting those bytes through parsing,
 * validation and a check of each candidate, stopping at the first failure. Only the project root
 * and the plan's own path are resolved through the system; recorded sources are compared by their
 * stored hashes and not opened.
 */
#include "cli/review/plan_load.hpp"

#include <string_view>
#include <unordered_map>
#include <utility>

#include "cli/plan/consistency.hpp"
#include "cli/review/input.hpp"
#include "core/mutant_id.hpp"
#include "util/hash.hpp"
#include "util/utf8.hpp"

namespace zorbek::cli::review {

std::expected<ReviewPlan, plan::PlanError> load_plan_for_review(platform::Sys& sys, const std::string& plan_path) {
  auto bytes = read_bounded_input(sys, plan_path, k_review_input_limit);
  // The prefix tells a system error from a refusal by kind or size, though both become the same
  // plan error.
  if (!bytes) {
    const std::string text = bytes.error().text();
    return std::unexpected(
        plan::manifest_invalid(bytes.error().is_io() ? "review I/O failed: " + text : "invalid review input: " + text));
  }
  auto manifest = plan::read_review_plan_manifest(*bytes);
  if (!manifest) {
    return std::unexpected(std::move(manifest).error());
  }
  if (auto valid = plan::validate_plan_manifest(*manifest); !valid) {
    return std::unexpected(std::move(valid).error());
  }
  auto root = canonical_path(manifest->normalized_config.root);
  if (!root) {
    return std::unexpected(plan::plan_error_manifest_io(root.error().text()));
  }
  if (!util::is_valid_utf8(*root)) {
    return std::unexpected(plan::manifest_invalid("project root is not UTF-8"));
  }
  // The manifest check made every recorded and candidate path normalized and
  // each recorded path unique, so equal paths are equal texts here.
  std::unordered_map<std::string_view, std::string_view> source_hashes;
  // The map holds views into the manifest, so the manifest may be moved out only after the last
  // lookup.
  source_hashes.reserve(manifest->sources.size());
  for (const auto& source : manifest->sources) {
    source_hashes.emplace(source.path, source.hash);
  }
  for (const auto& ranked : manifest->candidates) {
    const core::MutationCandidate& candidate = ranked.candidate;
    const core::CandidateDescriptor descriptor = core::candidate_descriptor_of(candidate);
    if (core::stable_mutant_id(core::mutant_identity_of(descriptor)) != candidate.id) {
      return std::unexpected(plan::manifest_invalid("candidate id does not match its descriptor"));
    }
    // Two cases share this message: a candidate whose path has no recorded source, and one whose
    // file hash differs from the recorded hash.
    const auto recorded = source_hashes.find(candidate.path);
    if (recorded == source_hashes.end() || recorded->second != candidate.file_hash) {
      return std::unexpected(plan::manifest_invalid("candidate source record is missing or inconsistent"));
    }
  }
  auto canonical = canonical_path(plan_path);
  if (!canonical) {
    return std::unexpected(plan::plan_error_manifest_io(canonical.error().text()));
  }
  // The digest is taken from the same bytes that were parsed, so it fits the checked manifest even
  // if the file changes meanwhile.
  return ReviewPlan{std::move(*manifest), std::move(*canonical), util::blake3_hex(*bytes), std::move(*root)};
}

}  // namespace zorbek::cli::review
