#include "cli/plan/pipeline.hpp"

#include <fmt/format.h>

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
    const std::string& root, const std::vector<target::ResolvedTarget>& targets) {
  std::map<std::string, std::string, core::PathComponentOrder> records;
  if (targets.empty()) {
    return std::vector<core::FingerprintInputFile>{};
  }
  auto root_fd = platform::open_directory(root);
  if (!root_fd) {
    return std::unexpected(plan_error(PlanError::Kind::SourceRead, root_fd.error().message));
  }
  for (const target::ResolvedTarget& t : targets) {
    auto digest = platform::hash_file_at(root_fd->get(), t.path);
    if (!digest) {
      return std::unexpected(
          plan_error(PlanError::Kind::SourceRead, fmt::format("{}: {}", t.path, digest.error().message)));
    }
    records.insert_or_assign(t.path, util::to_hex(*digest));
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
                                                  bool truncated, std::vector<core::FingerprintInputFile> sources) {
  PlanManifest manifest;
  manifest.candidates =
      core::rank_candidate_lists(target::ranking_lookup(prepared.selection, targets), std::move(candidates));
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
  ZORBEK_TRY_ASSIGN(PlanManifest valid, validate_built_plan(std::move(manifest)));
  const int code = valid.truncated ? 4 : 0;
  return BuiltPlan{std::move(valid), code};
}

}  // namespace zorbek::cli::plan
