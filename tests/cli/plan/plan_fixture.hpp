#pragma once
// A small but complete plan shared by the manifest, selection and preview
// tests: every optional and conditional key of the records is exercised.

#include <string>
#include <vector>

#include "cli/plan/manifest.hpp"
#include "cli/plan/ranking.hpp"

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

inline core::PlanConfig plan_config() {
  core::PlanConfig p;
  p.root = "/srv/proj";
  p.selection.root = p.root;
  p.selection.sources = {"src"};
  p.selection.lines = {{"src/pkg/mod.py", {3, 9}}};
  p.selection.symbols = {{"pkg.mod", "Shop.buy"}};
  p.selection.changed = true;
  p.selection.changed_context = 2;
  p.selection.diff_base = "main";
  p.selection.excludes = {"build/"};
  p.import_roots = {"src"};
  p.limits.jobs = 2;
  p.limits.max_mutants = 50;
  p.limits.max_candidates = 1000;
  p.limits.analyzer_timeout = {30, 0};
  p.limits.baseline_timeout = {60, 500};
  p.limits.mutant_timeout = core::MutantTimeout::of({90, 0});
  p.limits.total_timeout = {3600, 0};
  p.limits.max_memory = 1ULL << 30;
  p.limits.max_output = 1ULL << 20;
  p.limits.max_copy_size = 1ULL << 32;
  p.limits.max_workspace_size = 1ULL << 33;
  p.limits.min_free_space = 1ULL << 20;
  p.limits.max_processes = 64;
  p.test_argv = {{core::CommandArg::Kind::Unix, "python3", {}}, {core::CommandArg::Kind::Unix, "-m", {}},
                 {core::CommandArg::Kind::Unix, "pytest", {}}};
  p.output.format = core::OutputFormat::jsonl;
  p.operators = {core::MutationOperator::compare_eq_ne, core::MutationOperator::binary_add_sub,
                 core::MutationOperator::type_dict_mapping};
  p.profile = core::MutationProfile::focused;
  p.fingerprint_includes = {"conf/*.toml"};
  p.fingerprint_env = {"PYTHONHASHSEED"};
  p.fingerprint_inputs = {{"conf/a.toml", std::string(64, 'b')}};
  p.fingerprint_env_hash = std::string(64, 'c');
  return p;
}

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
  m.diagnostics = {{"invalid_syntax", "src/bad.py", 3, 7, ""}, {"candidate_limit", std::nullopt, std::nullopt,
                                                                std::nullopt, "limit reached"}};
  return m;
}

}  // namespace zorbek::cli::plan::testing
