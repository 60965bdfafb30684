// The JSON forms of the verification selection: the written forms, the round
// trip of a sampled selection and the reading errors.
#include "core/verification_json.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <optional>
#include <string>

#include "record_cases.hpp"

namespace zorbek::core {
namespace {

using testing::run_table;
using testing::Setting;

TEST(VerificationSelectionRecord, FormsAndErrors) {
  // Sampling is nullopt here, and the expected text has no sampling key at all, not a null one.
  // Requested 3 and selected 2 differ, so swapping the two counts would show.
  VerificationSelection top{VerificationSelectionMode::top,
                            VerificationSelectionPolicy::strict,
                            3,
                            2,
                            VerificationSelectionScope::retained_candidates,
                            false,
                            std::nullopt};
  EXPECT_EQ(
      json::to_json(top),
      R"({"mode":"top","policy":"strict","requested":3,"selected":2,"scope":"retained_candidates","plan_truncated":false})");
  // The seed is the largest unsigned 64-bit value, 2^64 - 1. It must pass through as an integer: a
  // double would round it to 2^64 and the round trip would fail.
  VerificationSelection sample{VerificationSelectionMode::sample,
                               VerificationSelectionPolicy::splitmix64_fisher_yates_v1,
                               2,
                               2,
                               VerificationSelectionScope::sampled_candidates,
                               false,
                               VerificationSampling{5, 18446744073709551615ULL, {"a", "b"}}};
  const std::string text = json::to_json(sample);
  // Only the end of the text is compared, which also pins sampling as the last key. The equality
  // after it covers the other fields.
  EXPECT_TRUE(text.ends_with(R"("sampling":{"population":5,"seed":18446744073709551615,"selected_ids":["a","b"]}})"));
  EXPECT_EQ(deserialize_verification_selection(text).value(), sample);
  // Sampling may be null, or left off the end of the array, so six elements read and five do not,
  // although the error still speaks of 7. An unknown mode is reported at once, even though the
  // other fields of that row are absent too.
  run_table<VerificationSelection>(
      {
          {"sampling null",
           R"({"mode":"top","policy":"strict","requested":1,"selected":1,"scope":"retained_candidates","plan_truncated":true,"sampling":null})",
           ""},
          {"six elements", R"(["top","strict",1,1,"retained_candidates",false])", ""},
          {"no scope", R"({"mode":"top","policy":"strict","requested":1,"selected":1,"plan_truncated":true})",
           "missing field `scope`"},
          {"case", R"({"mode":"Top"})", "unknown variant `Top`, expected one of `candidate_ids`, `top`, `sample`"},
          {"five elements", R"(["top","strict",1,1,"retained_candidates"])",
           "invalid length 5, expected struct VerificationSelection with 7 elements"},
      },
      Setting::text);
  run_table<VerificationSampling>(
      {{"two elements", R"([1,2])", "invalid length 2, expected struct VerificationSampling with 3 elements"},
       {"missing ids", R"({"population":1,"seed":2})", "missing field `selected_ids`"}},
      Setting::text);
}

// Three sources of the same names are held together: the name functions, the member writers and
// the record. A name changed in one of them alone fails here.
TEST(VerificationSelectionNames, NamesAndMemberWritersAreTheRecordForms) {
  struct Row {
    VerificationSelectionMode mode;
    VerificationSelectionPolicy policy;
    VerificationSelectionScope scope;
    std::string expected;  // the three names as the record writes them
  };
  const Row rows[] = {
      {VerificationSelectionMode::candidate_ids, VerificationSelectionPolicy::explicit_candidates,
       VerificationSelectionScope::explicit_candidates, "candidate_ids explicit_candidates explicit_candidates"},
      {VerificationSelectionMode::top, VerificationSelectionPolicy::file_round_robin_v1,
       VerificationSelectionScope::retained_candidates, "top file_round_robin_v1 retained_candidates"},
      {VerificationSelectionMode::top, VerificationSelectionPolicy::line_round_robin_v1,
       VerificationSelectionScope::retained_candidates, "top line_round_robin_v1 retained_candidates"},
      {VerificationSelectionMode::sample, VerificationSelectionPolicy::splitmix64_fisher_yates_v1,
       VerificationSelectionScope::sampled_candidates, "sample splitmix64_fisher_yates_v1 sampled_candidates"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.expected);
    // Joined in the order mode, policy, scope, which is the order of the words in expected.
    const std::string names = std::string(verification_mode_name(r.mode)) + " " +
                              std::string(verification_policy_name(r.policy)) + " " +
                              std::string(verification_scope_name(r.scope));
    EXPECT_EQ(names, r.expected);
    // The policy is looked up inside a full record, as the member writers called below cover mode
    // and scope.
    const std::string record = json::to_json(VerificationSelection{r.mode, r.policy, 1, 1, r.scope, false, {}});
    std::string members;
    json::Writer w(members);
    w.begin_object();
    serialize_mode_field(w, "mode", r.mode);
    serialize_scope_field(w, "scope", r.scope);
    w.end_object();
    ASSERT_TRUE(w.finish());
    // Doubled braces are fmt's escape for literal ones, so the pattern gives one JSON object with
    // two names filled in.
    EXPECT_EQ(members, fmt::format(R"({{"mode":"{}","scope":"{}"}})", verification_mode_name(r.mode),
                                   verification_scope_name(r.scope)));
    // The quoted key is part of the search text, since explicit_candidates is both a policy and a
    // scope and the bare name could match the wrong member.
    EXPECT_NE(record.find(fmt::format(R"("policy":"{}")", verification_policy_name(r.policy))), std::string::npos);
  }
}

}  // namespace
}  // namespace zorbek::core
