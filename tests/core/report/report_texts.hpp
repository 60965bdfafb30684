/*
 * Builds JSON event texts and one filled RunConfig for tests that read reports. The events share
 * the run ID r and schema 4. The run and the baseline are fixed at sequences 1 and 2, so events
 * meant to follow them in order start at 3, with the number supplied by the caller. The texts are
 * joined by plain concatenation with no escaping, so arguments must already be fit to stand inside
 * JSON.
 */
#pragma once
// Small report pieces as text, shared by the document and JSON Lines reader
// tests.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/run_config.hpp"

namespace zorbek::core::report::testing {

inline const std::string k_run =
    R"({"kind":"run_started","schema_version":4,"sequence":1,"run_id":"r","normalized_config":null,)"
    R"("versions":{"os":"linux","zorbek":"0.1.0"},"resource_control":{"mode":"hard","mechanism":"m"}})";
inline const std::string k_baseline =
    R"({"kind":"baseline_finished","schema_version":4,"sequence":2,"run_id":"r","termination":{"Exit":0},)"
    R"("elapsed_ms":1,"resource_mode":"hard","output":{"token":"t","retained":0,"observed":0}})";

inline std::string mutant_started(int sequence, std::string_view id) {
  return R"({"kind":"mutant_started","schema_version":4,"sequence":)" + std::to_string(sequence) +
         R"(,"run_id":"r","mutant_id":")" + std::string(id) + R"(","mutant_sequence":0})";
}

// The status is put between quotes, but the termination goes in as raw JSON, so it can be an
// object, a quoted string or null. Nothing matches the two up: a caller who changes one has to
// change the other if they are to agree.
inline std::string mutant_finished(int sequence, std::string_view id, std::string_view status = "killed",
                                   std::string_view termination = R"({"Exit":1})") {
  return R"({"kind":"mutant_finished","schema_version":4,"sequence":)" + std::to_string(sequence) +
         R"(,"run_id":"r","candidate":{"id":")" + std::string(id) +
         R"(","sequence":0,"path":"a.py","span":{"start":0,"length":2},"original":"==","replacement":"!=",)"
         R"("operator":"compare_eq","line":1,"column":4,"symbol":null,"file_hash":"ff"},"status":")" +
         std::string(status) + R"(","termination":)" + std::string(termination) +
         R"(,"elapsed_ms":3,"resource_mode":"hard","output":{"token":"t","retained":0,"observed":0}})";
}

// run_finished appends this as its last member, and the legacy test cuts it out again by its
// size().
inline const std::string k_disk =
    R"({"configured_max_owned_bytes":1,"configured_min_free_bytes":2,"peak_owned_bytes":3,)"
    R"("minimum_available_bytes":null,"filesystems":[],"sample_count":0,"maximum_measurement_ms":0,)"
    R"("enforcement":[{"kind":"portable_guard"}],"stop":null,"cleanup":[],"removed_logical_bytes":null,)"
    R"("stale_roots_reclaimed":0})";

// Only killed varies among the counts, so the score killed / (killed + survived) is 1.0 for any
// positive number, and null for 0, where nothing was decided.
inline std::string run_finished(int sequence, int killed = 1) {
  return R"({"kind":"run_finished","schema_version":4,"sequence":)" + std::to_string(sequence) +
         R"(,"run_id":"r","counts":{"killed":)" + std::to_string(killed) +
         R"(,"survived":0,"timeout":0,"out_of_memory":0,"process_limit":0,"error":0,"not_run":0,)"
         R"("inconclusive":0,"score":)" +
         (killed > 0 ? "1.0" : "null") + R"(},"complete":true,"exit_code":0,"disk":)" + k_disk + "}";
}

// A complete, valid normalized configuration.
inline core::RunConfig run_config() {
  core::RunConfig c;
  c.root = "/srv/proj";
  c.selection.root = c.root;
  c.selection.lines = {{"pkg/mod.py", {3, 9}}};
  c.selection.diff_base = "main";
  c.limits.jobs = 2;
  c.limits.max_mutants = 50;
  c.limits.max_candidates = 1000;
  c.limits.analyzer_timeout = {30, 0};
  c.limits.baseline_timeout = {60, 500};
  c.limits.mutant_timeout = core::MutantTimeout::of({90, 0});
  c.limits.total_timeout = {3600, 0};
  c.limits.max_memory = 1ULL << 30;
  c.limits.max_output = 1ULL << 20;
  // The ULL suffix is needed here and on the next line: 1 << 32 doesn't fit a 32-bit int, while
  // 1ULL << 32 gives 4294967296.
  c.limits.max_copy_size = 1ULL << 32;
  c.limits.max_workspace_size = 1ULL << 33;
  c.limits.min_free_space = 1ULL << 20;
  c.limits.max_processes = 64;
  c.test_argv = {{core::CommandArg::Kind::Unix, "python3", {}}, {core::CommandArg::Kind::Unix, "-m", {}}};
  c.output.format = core::OutputFormat::jsonl;
  c.session = core::SessionConfig{"/srv/proj/.session.db"};
  c.operators = {core::MutationOperator::compare_eq_ne, core::MutationOperator::type_dict_mapping};
  c.fingerprint_includes = {"conf/*.toml"};
  c.fingerprint_inputs = {{"conf/a.toml", std::string(64, 'b')}};
  return c;
}

}  // namespace zorbek::core::report::testing
