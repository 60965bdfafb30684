/*
 * Turns a verification request into the candidate IDs to run, plus the record of how they were
 * chosen. One entry point dispatches on the request's alternative to a handler, which checks the
 * request against the plan and its mutant limit before building the record. The top and sample
 * handlers lean on helpers that work with positions in the plan's stored candidate order, so that
 * order decides the result. Nothing is kept between calls.
 */
#include "cli/plan/verification.hpp"

#include <algorithm>
#include <deque>
#include <map>
#include <numeric>

#include <fmt/format.h>

#include "core/ranking.hpp"
#include "util/fatal.hpp"

namespace zorbek::cli::plan {
namespace {

// The increment is odd, so repeated addition modulo 2^64 passes through every 64-bit state before
// one repeats.
constexpr std::uint64_t k_golden_gamma = 0x9E3779B97F4A7C15ULL;

// Advances the caller's state by a fixed step and returns a scrambled copy of it; the scrambling
// never feeds back into the state. Changing a constant or a shift would make the same seed pick
// other candidates.
std::uint64_t splitmix64_next(std::uint64_t& state) {
  state += k_golden_gamma;
  std::uint64_t z = state;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

struct GroupKey {
  std::string_view path;
  std::uint32_t line = 0;
};
// Paths decide first and lines only break ties, so two keys fall into one group when their paths
// compare equal and their lines match.
struct GroupKeyOrder {
  bool operator()(const GroupKey& a, const GroupKey& b) const {
    const auto c = core::compare_plan_paths(a.path, b.path);
    return c != 0 ? c < 0 : a.line < b.line;
  }
};

std::expected<CandidateSelection, PlanError> select_ids(const PlanView& plan, const CandidateIdsRequest& request) {
  // Each ID is checked as given, before the set merges duplicates, so the error names the first
  // malformed one in request order.
  for (const auto& id : request.ids) {
    if (!is_valid_mutant_id(id)) {
      return std::unexpected(candidate_invalid(fmt::format("invalid requested candidate id {}", id)));
    }
  }
  // Repeated IDs collapse here, so the limit and both recorded counts refer to distinct IDs: three
  // IDs with one repeated count as 2.
  std::set<std::string> ids(request.ids.begin(), request.ids.end());
  if (ids.empty()) {
    return std::unexpected(candidate_invalid("at least one candidate id is required"));
  }
  if (ids.size() > plan.max_mutants) {
    return std::unexpected(
        candidate_invalid(fmt::format("requested {} candidates exceeds max_mutants {}", ids.size(), plan.max_mutants)));
  }
  VerificationSelection record{VerificationSelectionMode::candidate_ids,
                               VerificationSelectionPolicy::explicit_candidates,
                               ids.size(),
                               ids.size(),
                               VerificationSelectionScope::explicit_candidates,
                               plan.truncated,
                               std::nullopt};
  return CandidateSelection{std::move(ids), std::move(record)};
}

VerificationSelectionPolicy top_policy_record(TopPolicy policy) {
  switch (policy) {
    case TopPolicy::strict: return VerificationSelectionPolicy::strict;
    case TopPolicy::diverse: return VerificationSelectionPolicy::file_round_robin_v1;
    case TopPolicy::line_diverse: return VerificationSelectionPolicy::line_round_robin_v1;
  }
  return VerificationSelectionPolicy::strict;
}

std::expected<CandidateSelection, PlanError> select_top(const PlanView& plan, const TopRequest& request) {
  const std::uint64_t offset = request.offset.value_or(0);
  const std::uint64_t count = plan.candidates.size();
  // Offset 0 passes even for an empty plan, which leaves that case to the clearer message below.
  if (offset != 0 && offset >= count) {
    return std::unexpected(
        candidate_invalid(fmt::format("--offset {} is outside the {} retained candidates", offset, count)));
  }
  auto ids = select_top_candidates(plan.candidates, request.count, offset, request.policy);
  if (ids.empty()) {
    return std::unexpected(
        candidate_invalid("--top requires at least one candidate; the plan has no retained candidates"));
  }
  if (ids.size() > plan.max_mutants) {
    return std::unexpected(
        candidate_invalid(fmt::format("selected {} candidates exceeds max_mutants {}", ids.size(), plan.max_mutants)));
  }
  // Records the count asked for beside the count obtained: with 5 candidates, offset 2 and a count
  // of 10, these are 10 and 3.
  VerificationSelection record{VerificationSelectionMode::top,
                               top_policy_record(request.policy),
                               request.count,
                               ids.size(),
                               VerificationSelectionScope::retained_candidates,
                               plan.truncated,
                               std::nullopt};
  return CandidateSelection{std::move(ids), std::move(record)};
}

std::expected<CandidateSelection, PlanError> select_sample(const PlanView& plan, const SampleRequest& request) {
  // A truncated plan holds only part of the candidates, so a draw from it would not represent the
  // full population.
  if (plan.truncated) {
    return std::unexpected(candidate_invalid("--sample requires a complete plan; truncated plans cannot be sampled"));
  }
  const std::uint64_t population = plan.candidates.size();
  if (population == 0) {
    return std::unexpected(candidate_invalid("--sample requires at least one candidate; the plan is empty"));
  }
  // The limit is tested on the capped size before drawing, so asking for more than the population
  // is not an error in itself.
  const std::uint64_t taken = std::min(population, request.count);
  if (taken > plan.max_mutants) {
    return std::unexpected(
        candidate_invalid(fmt::format("selected {} candidates exceeds max_mutants {}", taken, plan.max_mutants)));
  }
  std::vector<std::string> ids;
  ids.reserve(taken);
  for (std::uint64_t position : sample_indices(population, request.count, request.seed)) {
    ids.push_back(plan.candidates[position].candidate.id);
  }
  // The record takes its own copy of the IDs in draw order; it must be built before the list is
  // moved into the result.
  VerificationSelection record{VerificationSelectionMode::sample,
                               VerificationSelectionPolicy::splitmix64_fisher_yates_v1,
                               request.count,
                               taken,
                               VerificationSelectionScope::sampled_candidates,
                               plan.truncated,
                               VerificationSampling{population, request.seed, ids}};
  return CandidateSelection{std::move(ids), std::move(record)};
}

}  // namespace

bool is_valid_mutant_id(std::string_view id) {
  // 67 is the 3-character prefix plus 64 digits; checking it first also keeps the `begin() + 3`
  // below in range.
  if (id.size() != 67 || !id.starts_with("m1_")) {
    return false;
  }
  return std::all_of(id.begin() + 3, id.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::expected<CandidateSelection, PlanError> select_verification_candidates(const PlanView& plan,
                                                                            const VerificationRequest& request) {
  if (const auto* ids = std::get_if<CandidateIdsRequest>(&request)) {
    return select_ids(plan, *ids);
  }
  if (const auto* top = std::get_if<TopRequest>(&request)) {
    return select_top(plan, *top);
  }
  return select_sample(plan, std::get<SampleRequest>(request));
}

// Within a tier each group gives one candidate per turn. If positions 0, 1 and 2 share a score and
// lie in files A, A and B, the order is 0, 2, 1. A lower tier never overtakes a higher one.
std::vector<std::size_t> select_diverse(std::span<const RankedPlanCandidate> candidates, TopPolicy policy) {
  std::vector<std::size_t> order;
  order.reserve(candidates.size());
  std::size_t cursor = 0;
  while (cursor < candidates.size()) {
    // One score tier: consecutive candidates of the cursor's score.
    std::size_t end = cursor;
    // Only neighbours are compared, so equal scores must be stored side by side to form one tier.
    while (end < candidates.size() && candidates[end].score == candidates[cursor].score) {
      ++end;
    }
    // Groups in order of first appearance in the tier, keyed by path (and
    // line for line_diverse); inside a group the stored order is kept.
    std::vector<std::deque<std::size_t>> groups;
    // The keys view the candidates' own path strings, which outlive this map.
    std::map<GroupKey, std::size_t, GroupKeyOrder> group_of;
    for (std::size_t i = cursor; i < end; ++i) {
      const auto& c = candidates[i].candidate;
      const GroupKey key{c.path, policy == TopPolicy::line_diverse ? c.line : 0};
      // The index offered is the one the next new group will get, so the map and `groups` stay in
      // step.
      auto [it, inserted] = group_of.try_emplace(key, groups.size());
      if (inserted) {
        groups.emplace_back();
      }
      groups[it->second].push_back(i);
    }
    std::deque<std::size_t> queue(groups.size());
    std::iota(queue.begin(), queue.end(), std::size_t{0});
    while (!queue.empty()) {
      auto& group = groups[queue.front()];
      // A group gets its first member as soon as it is created and is queued again only while it
      // has members, so an empty one here means broken bookkeeping.
      if (group.empty()) {
        util::fatal_internal("active groups contain candidates");
      }
      order.push_back(group.front());
      group.pop_front();
      // The index is copied because popping the queue destroys its front element.
      const std::size_t g = queue.front();
      queue.pop_front();
      if (!groups[g].empty()) {
        queue.push_back(g);
      }
    }
    cursor = end;
  }
  return order;
}

std::vector<std::string> select_top_candidates(std::span<const RankedPlanCandidate> candidates, std::uint64_t count,
                                               std::uint64_t offset, TopPolicy policy) {
  std::vector<std::string> ids;
  // Besides answering an offset past the end, this keeps the unsigned subtraction below from
  // wrapping around.
  if (offset >= candidates.size()) {
    return ids;
  }
  const std::uint64_t taken = std::min<std::uint64_t>(candidates.size() - offset, count);
  ids.reserve(taken);
  if (policy == TopPolicy::strict) {
    for (std::uint64_t i = 0; i < taken; ++i) {
      ids.push_back(candidates[offset + i].candidate.id);
    }
    return ids;
  }
  // The whole order is built before the offset applies, so offsets 0 and 2 with count 2 give
  // adjoining, non-overlapping pages of one sequence.
  const auto order = select_diverse(candidates, policy);
  for (std::uint64_t i = 0; i < taken; ++i) {
    ids.push_back(candidates[order[offset + i]].candidate.id);
  }
  return ids;
}

std::vector<std::uint64_t> sample_indices(std::uint64_t n, std::uint64_t k, std::uint64_t seed) {
  const std::uint64_t count = std::min(n, k);
  std::vector<std::uint64_t> a(n);
  std::iota(a.begin(), a.end(), std::uint64_t{0});
  std::uint64_t state = seed;
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::uint64_t m = n - i;
    // In unsigned arithmetic this is 2^64 mod m. Rejecting draws below it leaves a multiple of m
    // values, so `z % m` has no bias. For m = 10 it is 6, and draws 0 to 5 are repeated; for a
    // power of two it is 0.
    const std::uint64_t threshold = (0 - m) % m;
    std::uint64_t z = splitmix64_next(state);
    while (z < threshold) {
      z = splitmix64_next(state);
    }
    // Slots before i are already drawn and stay fixed. With n = 5 and i = 2, m is 3 and the
    // partner lies in 2 to 4, so no position comes up twice.
    std::swap(a[i], a[i + z % m]);
  }
  a.resize(count);
  return a;
}

}  // namespace zorbek::cli::plan
