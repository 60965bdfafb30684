#pragma once
// A small but complete plan shared by the manifest, selection and preview
// tests: every optional and conditional key of the records is exercised.

#include <string>
#include <utility>
#include <vector>

#include "cli/plan/manifest.hpp"
#include "cli/target/changed_lines.hpp"
#include "core/config_fixture.hpp"
#include "core/plan_candidate_fixture.hpp"
#include "core/ranking.hpp"

namespace zorbek::cli::plan::testing {

using core::testing::hex_id;

inline core::MutationCandidate candidate(unsigned n, std::string path, std::uint32_t line, std::string op) {
  return core::testing::plan_candidate(n, std::move(path), line, std::move(op));
}

using core::testing::plan_config;

// Three candidates ranked under the fixture's selection.
inline PlanManifest plan_manifest() {
  PlanManifest m;
  m.normalized_config = plan_config();
  m.sources = {{"src/pkg/mod.py", std::string(64, 'a')}};
  m.fingerprint_inputs = m.normalized_config.fingerprint_inputs;
  auto a = candidate(1, "src/pkg/mod.py", 4, "compare_eq_ne");
  a.symbol = "Shop.buy";
  auto b = candidate(2, "src/pkg/mod.py", 20, "binary_add_sub");
  b.original = "a \"quoted\"\nline\x01";
  auto c = candidate(3, "src/pkg/mod.py", 12, "type_dict_mapping");
  std::vector<target::ResolvedTarget> targets{{"src/pkg/mod.py", {}, {"Shop.buy"}}};
  m.candidates = core::rank_candidates(target::ranking_lookup(m.normalized_config.selection, targets), {a, b, c});
  m.truncated = true;
  m.diagnostics = {{"invalid_syntax", "src/bad.py", 3, 7, ""},
                   {"candidate_limit", std::nullopt, std::nullopt, std::nullopt, "limit reached"}};
  return m;
}

}  // namespace zorbek::cli::plan::testing
