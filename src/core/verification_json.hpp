#pragma once
// JSON forms of the verification selection that `verify` records in its
// preview and run reports: the mode, policy and scope names, the sampling
// record and the selection record. Writers keep declared key order and leave
// out "sampling" when absent; readers skip unknown keys and accept the array
// form too. How the selection is made is planning's business, not this
// file's.

#include <string_view>

#include "core/run_report.hpp"
#include "json/record.hpp"

namespace zorbek::core {

constexpr auto json_kind(json::Tag<VerificationSelectionMode>) {
  using M = VerificationSelectionMode;
  return json::enumeration<M>({{"candidate_ids", M::candidate_ids}, {"top", M::top}, {"sample", M::sample}});
}
constexpr auto json_kind(json::Tag<VerificationSelectionPolicy>) {
  using P = VerificationSelectionPolicy;
  return json::enumeration<P>({{"explicit_candidates", P::explicit_candidates},
                               {"strict", P::strict},
                               {"file_round_robin_v1", P::file_round_robin_v1},
                               {"line_round_robin_v1", P::line_round_robin_v1},
                               {"splitmix64_fisher_yates_v1", P::splitmix64_fisher_yates_v1}});
}
constexpr auto json_kind(json::Tag<VerificationSelectionScope>) {
  using S = VerificationSelectionScope;
  return json::enumeration<S>({{"explicit_candidates", S::explicit_candidates},
                               {"retained_candidates", S::retained_candidates},
                               {"sampled_candidates", S::sampled_candidates}});
}
constexpr auto json_record(json::Tag<VerificationSampling>) {
  using S = VerificationSampling;
  return json::record<S>("VerificationSampling", json::UnknownKeys::ignore,
                         json::field("population", &S::population, json::usize), json::field("seed", &S::seed),
                         json::field("selected_ids", &S::selected_ids));
}
constexpr auto json_record(json::Tag<VerificationSelection>) {
  using V = VerificationSelection;
  return json::record<V>("VerificationSelection", json::UnknownKeys::ignore, json::field("mode", &V::mode),
                         json::field("policy", &V::policy), json::field("requested", &V::requested, json::usize),
                         json::field("selected", &V::selected, json::usize), json::field("scope", &V::scope),
                         json::field("plan_truncated", &V::plan_truncated),
                         json::field("sampling", &V::sampling, json::defaulted, json::omit_when_empty));
}

// The written names ("top", "strict", "retained_candidates", ...).
std::string_view verification_mode_name(VerificationSelectionMode mode);
std::string_view verification_policy_name(VerificationSelectionPolicy policy);
std::string_view verification_scope_name(VerificationSelectionScope scope);

// One member of an open object, as the run report writer uses them.
void serialize_mode_field(json::Writer& w, std::string_view key, VerificationSelectionMode mode);
void serialize_scope_field(json::Writer& w, std::string_view key, VerificationSelectionScope scope);

// Text readers (whole document, position on errors).
[[nodiscard]] json::Result<VerificationSelection> deserialize_verification_selection(std::string_view text);

}  // namespace zorbek::core
