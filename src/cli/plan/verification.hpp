#pragma once
// How `verify` chooses the candidates of a saved plan it runs: explicit IDs,
// the top N under a policy (strict rank order or an equal-score round robin
// over files or (file, line) groups), or a seeded sample (SplitMix64 driving
// a partial Fisher-Yates shuffle). The choice is recorded as a
// `VerificationSelection`, written in the verify preview and run reports (its
// JSON forms are in core/verification_json.hpp).
// Pure and deterministic: the only random input is the user's seed.

#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cli/plan/manifest.hpp"
#include "cli/plan/plan_error.hpp"
#include "core/run_report.hpp"

namespace zorbek::cli::plan {

// The selection record itself belongs to the run's report model; planning
// fills it.
using core::VerificationSampling;
using core::VerificationSelection;
using core::VerificationSelectionMode;
using core::VerificationSelectionPolicy;
using core::VerificationSelectionScope;

enum class TopPolicy : std::uint8_t { strict, diverse, line_diverse };

struct CandidateIdsRequest {
  std::vector<std::string> ids;
};
struct SampleRequest {
  std::uint64_t seed = 0;
  std::uint64_t count = 0;
};
struct TopRequest {
  std::uint64_t count = 0;
  std::optional<std::uint64_t> offset;
  TopPolicy policy = TopPolicy::strict;
};
using VerificationRequest = std::variant<CandidateIdsRequest, SampleRequest, TopRequest>;

// Explicit IDs come as an ordered set; top and sample as a list in order.
using SelectedIds = std::variant<std::set<std::string>, std::vector<std::string>>;

struct CandidateSelection {
  SelectedIds ids;
  VerificationSelection selection;
};

// What selection reads of the saved plan.
struct PlanView {
  std::span<const RankedPlanCandidate> candidates;
  bool truncated = false;
  std::uint64_t max_mutants = 0;
};

// "m1_" and 64 lowercase hexadecimal digits; upper case is refused.
bool is_valid_mutant_id(std::string_view id);

// Failures are plan.candidate.invalid. Explicit IDs are not looked up here.
[[nodiscard]] std::expected<CandidateSelection, PlanError> select_verification_candidates(
    const PlanView& plan, const VerificationRequest& request);

std::vector<std::string> select_top_candidates(std::span<const RankedPlanCandidate> candidates, std::uint64_t count,
                                               std::uint64_t offset, TopPolicy policy);

// Positions of the round-robin order over score tiers (diverse: by path;
// line_diverse: by path and line), each position once.
std::vector<std::size_t> select_diverse(std::span<const RankedPlanCandidate> candidates, TopPolicy policy);

// min(n, k) distinct positions in 0..n-1, in draw order (policy
// splitmix64_fisher_yates_v1).
std::vector<std::uint64_t> sample_indices(std::uint64_t n, std::uint64_t k, std::uint64_t seed);

}  // namespace zorbek::cli::plan
