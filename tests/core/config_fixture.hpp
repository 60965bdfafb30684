/*
 * Builds one fixed PlanConfig and returns it by value, so each test can change its own copy
 * without affecting others. The function is inline because several test sources may include the
 * header.
 */
#pragma once
// A complete plan configuration shared by the record tests of core and the
// plan tests: every optional and conditional key of the configuration is set.

#include <string>

#include "core/run_config.hpp"

namespace zorbek::core::testing {

inline PlanConfig plan_config() {
  PlanConfig p;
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
  p.limits.mutant_timeout = MutantTimeout::of({90, 0});
  p.limits.total_timeout = {3600, 0};
  p.limits.max_memory = 1ULL << 30;
  p.limits.max_output = 1ULL << 20;
  // The shift needs the 64-bit 1ULL: shifting a 32-bit int by 32 is undefined, and the value
  // exceeds 32 bits.
  p.limits.max_copy_size = 1ULL << 32;
  p.limits.max_workspace_size = 1ULL << 33;
  p.limits.min_free_space = 1ULL << 20;
  p.limits.max_processes = 64;
  p.test_argv = {{CommandArg::Kind::Unix, "python3", {}},
                 {CommandArg::Kind::Unix, "-m", {}},
                 {CommandArg::Kind::Unix, "pytest", {}}};
  p.output.format = OutputFormat::jsonl;
  p.operators = {MutationOperator::compare_eq_ne, MutationOperator::binary_add_sub,
                 MutationOperator::type_dict_mapping};
  p.profile = MutationProfile::focused;
  p.fingerprint_includes = {"conf/*.toml"};
  // The name list and the hash below are both set because the JSON form leaves out these keys when
  // they are empty; tests for the short form clear both.
  p.fingerprint_env = {"PYTHONHASHSEED"};
  p.fingerprint_inputs = {{"conf/a.toml", std::string(64, 'b')}};
  p.fingerprint_env_hash = std::string(64, 'c');
  return p;
}

}  // namespace zorbek::core::testing
