/*
 * Fills in a run's fingerprint data, hashes its source files, stops on syntax errors and builds
 * the checked plan. The functions share no state; what one returns is handed on by the caller, so
 * the hashed records of `read_plan_sources` come back as `sources` in `assemble_plan`. Failures
 * return as values, and the first one ends the step that met it.
 */
#include "cli/plan/pipeline.hpp"

#include <fmt/format.h>

#include <atomic>
#include <map>
#include <utility>

#include "cli/plan/consistency.hpp"
#include "cli/plan/diagnostics.hpp"
#include "cli/target/changed_lines.hpp"
#include "cli/target/fingerprint_env.hpp"
#include "core/ranking.hpp"
#include "core/run_config_rules.hpp"
#include "platform/fd/rooted_file.hpp"
#include "util/expected.hpp"
#include "util/hex.hpp"

namespace zorbek::cli::plan {

// The environment hash is set before the input files are resolved, so the resolver sees a
// configuration that already carries it. The configuration is taken by value: on failure the
// caller gets only the text, never a half-filled copy.
std::expected<core::RunConfig, std::string> fill_fingerprint_env(core::RunConfig config,
                                                                 const target::HierarchyInputLister& hierarchy_inputs) {
  auto env_hash = target::fingerprint_env_hash(config.fingerprint_env);
  if (!env_hash) {
    return std::unexpected(core::run_config_error_display(env_hash.error()));
  }
  config.fingerprint_env_hash = std::move(*env_hash);
  auto inputs = target::resolve_fingerprint_inputs(config, hierarchy_inputs);
  if (!inputs) {
    return std::unexpected(inputs.error().display());
  }
  config.fingerprint_inputs = std::move(*inputs);
  return config;
}

std::expected<std::vector<core::FingerprintInputFile>, PlanError> read_plan_sources(
    const std::string& root, const std::vector<target::ResolvedTarget>& targets, const core::PieceRunner& pieces) {
  // Without targets the root is not opened, so an unreadable root is no error here.
  if (targets.empty()) {
    return std::vector<core::FingerprintInputFile>{};
  }
  auto root_fd = platform::open_directory(root);
  if (!root_fd) {
    return std::unexpected(plan_error(PlanError::Kind::SourceRead, root_fd.error().message));
  }
  // The files are hashed in pieces; the error is that of the first file, in
  // target order, that cannot be read, as when they are hashed one by one.
  constexpr std::size_t k_files_per_piece = 8;
  // Each index has its own slot, so the pieces store results without a lock. The placeholder error
  // stays in slots that are skipped after a failure.
  std::vector<std::expected<util::Digest32, platform::RootedFileError>> digests(
      targets.size(), std::unexpected(platform::RootedFileError{}));
  // The lowest index that failed so far; `targets.size()` means none. It only ever goes down, and
  // files below it are still hashed, since one of them may fail too and would then be the one to
  // report.
  std::atomic<std::size_t> first_failure = targets.size();
  core::run_piece_ranges(pieces, targets.size(), k_files_per_piece, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end && i < first_failure.load(std::memory_order_relaxed); ++i) {
      digests[i] = platform::hash_file_at(root_fd->get(), targets[i].path);
      if (!digests[i]) {
        std::size_t seen = first_failure.load(std::memory_order_relaxed);
        // Lowers the minimum. If 10 is stored and file 3 fails, 3 replaces it; if 3 is stored and
        // 10 fails, nothing changes. A failed exchange reloads `seen`, so the comparison is made
        // again with the current value.
        while (i < seen && !first_failure.compare_exchange_weak(seen, i, std::memory_order_relaxed)) {
        }
        // Later files of this piece have higher indexes and could not change the result.
        return;
      }
    }
  });
  if (const std::size_t i = first_failure; i < targets.size()) {
    return std::unexpected(
        plan_error(PlanError::Kind::SourceRead, fmt::format("{}: {}", targets[i].path, digests[i].error().message)));
  }
  // The map drops repeated paths and gives the component order; for a path listed twice the later
  // target's digest stays.
  std::map<std::string, std::string, core::PathComponentOrder> records;
  for (std::size_t i = 0; i < targets.size(); ++i) {
    records.insert_or_assign(targets[i].path, util::to_hex(*digests[i]));
  }
  std::vector<core::FingerprintInputFile> out;
  out.reserve(records.size());
  for (auto& [path, hash] : records) {
    out.push_back(core::FingerprintInputFile{path, std::move(hash)});
  }
  return out;
}

std::expected<void, PlanError> check_syntax_gate(const std::vector<discovery::AnalyzerDiagnostic>& diagnostics) {
  for (const discovery::AnalyzerDiagnostic& d : diagnostics) {
    if (d.code == PlanDiagnosticCode::invalid_syntax) {
      return std::unexpected(
          plan_error(PlanError::Kind::InvalidSyntax, d.path.empty() ? std::string("unknown source") : d.path));
    }
  }
  return {};
}

std::expected<BuiltPlan, PlanError> assemble_plan(core::RunConfig prepared,
                                                  const std::vector<target::ResolvedTarget>& targets,
                                                  core::CandidateLists candidates,
                                                  std::vector<discovery::AnalyzerDiagnostic> diagnostics,
                                                  bool truncated, std::vector<core::FingerprintInputFile> sources,
                                                  const core::PieceRunner& pieces) {
  PlanManifest manifest;
  // Ranking reads `prepared.selection`, so it comes before anything is moved out of `prepared`.
  manifest.candidates =
      core::rank_candidate_lists(target::ranking_lookup(prepared.selection, targets), std::move(candidates), pieces);
  manifest.diagnostics.reserve(diagnostics.size());
  for (discovery::AnalyzerDiagnostic& d : diagnostics) {
    manifest.diagnostics.push_back(plan_diagnostic_from_analyzer(AnalyzerDiagnostic{.path = std::move(d.path),
                                                                                    .message = std::move(d.message),
                                                                                    .line = d.line,
                                                                                    .column = d.column,
                                                                                    .code = d.code}));
  }
  // The copy for the normalized configuration is taken before the inputs
  // move out, so both lists are equal.
  manifest.normalized_config = core::plan_config_from_run_config(prepared);
  manifest.fingerprint_inputs = std::move(prepared.fingerprint_inputs);
  manifest.sources = std::move(sources);
  manifest.truncated = truncated;
  ZORBEK_TRY_ASSIGN(PlanManifest valid, validate_built_plan(std::move(manifest), pieces));
  // Read from `valid`, since `manifest` has been moved from. A truncated plan is still returned
  // whole; only the exit code tells it apart.
  const int code = valid.truncated ? 4 : 0;
  return BuiltPlan{std::move(valid), code};
}

}  // namespace zorbek::cli::plan
