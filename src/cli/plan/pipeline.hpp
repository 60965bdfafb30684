#pragma once
// The steps of the plan pipeline that do not wait: the fingerprint data of
// the configuration, the hashed source records, the syntax gate and the
// assembly of the manifest from ranked candidates. The command body strings
// them together with target resolution and the timed analysis, in this
// order: prepare, resolve, read, analyse, gate, rank, assemble.
//
// Everything here blocks on the file system at most; a command body runs
// `fill_fingerprint_env` and `read_plan_sources` on the blocking pool.

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "cli/plan/manifest.hpp"
#include "cli/plan/plan_error.hpp"
#include "cli/target/fingerprint_inputs.hpp"
#include "cli/target/resolve.hpp"
#include "core/candidate.hpp"
#include "core/pieces.hpp"
#include "core/run_config.hpp"
#include "discovery/file_analysis.hpp"

namespace zorbek::cli::plan {

// A built plan and the exit code of `plan`: 4 when truncated, else 0.
struct BuiltPlan {
  PlanManifest manifest;
  int exit_code = 0;
};

// The configuration with its environment fingerprint and its fingerprint
// input files filled in (both replaced). The failure is the display text of
// the fingerprint or input error.
[[nodiscard]] std::expected<core::RunConfig, std::string> fill_fingerprint_env(
    core::RunConfig config, const target::HierarchyInputLister& hierarchy_inputs);

// One record per distinct target path, each the BLAKE3 digest of the file
// read in a stream through the root (no link followed, nothing but regular
// files), ordered by path components. plan.source.read "{path}: {error}"
// on the first file, in target order, that cannot be read. The files are
// read in pieces through `pieces`.
[[nodiscard]] std::expected<std::vector<core::FingerprintInputFile>, PlanError> read_plan_sources(
    const std::string& root, const std::vector<target::ResolvedTarget>& targets, const core::PieceRunner& pieces = {});

// plan.invalid_syntax naming the first file with an invalid_syntax
// diagnostic ("unknown source" without a path).
[[nodiscard]] std::expected<void, PlanError> check_syntax_gate(
    const std::vector<discovery::AnalyzerDiagnostic>& diagnostics);

// Ranks the candidates, fills the manifest from the prepared configuration
// and validates it as a saved plan would be. Ranking and validation run in
// pieces through `pieces`; the plan and any error are the same without.
[[nodiscard]] std::expected<BuiltPlan, PlanError> assemble_plan(
    core::RunConfig prepared, const std::vector<target::ResolvedTarget>& targets, core::CandidateLists candidates,
    std::vector<discovery::AnalyzerDiagnostic> diagnostics, bool truncated,
    std::vector<core::FingerprintInputFile> sources, const core::PieceRunner& pieces = {});

}  // namespace zorbek::cli::plan
