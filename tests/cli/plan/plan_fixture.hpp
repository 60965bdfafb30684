#pragma once
// A small but complete plan shared by the manifest, selection and preview
// tests: every optional and conditional key of the records is exercised.

#include <string>
#include <vector>

#include "cli/plan/manifest.hpp"
#include "cli/plan/ranking.hpp"
#include "core/config_fixture.hpp"

namespace zorbek::cli::plan::testing {

inline std::string hex_id(unsigned n) {
  std::string digits(64, '0');
  for (int i = 63; i >= 0 && n > 0; --i, n >>= 4) {
    digits[static_cast<std::size_t>(i)] = "0123456789abcdef"[n & 15U];
  }
  return "m1_" + digits;
}

inline core::MutationCandidate candidate(unsigned n, std::string path, std::uint32_t line, std::string op) {
  core::MutationCandidate c;
  c.id = hex_id(n);
  c.sequence = n;
  c.path = std::move(path);
  c.span = {10U * n, 2};
  c.original = "==";
  c.replacement = "!=";
  c.operator_name = std::move(op);
  c.line = line;
  c.column = 4;
  c.file_hash = std::string(64, 'a');
  return c;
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
  m.candidates = rank_candidates(m.normalized_config.selection, targets, {a, b, c});
  m.truncated = true;
  m.diagnostics = {{"invalid_syntax", "src/bad.py", 3, 7, ""},
                   {"candidate_limit", std::nullopt, std::nullopt, std::nullopt, "limit reached"}};
  return m;
}

}  // namespace zorbek::cli::plan::testing
