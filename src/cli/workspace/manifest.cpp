#include "cli/workspace/manifest.hpp"

#include <algorithm>
#include <map>

#include "core/canonical.hpp"
#include "core/operators.hpp"
#include "util/hex.hpp"

namespace zorbek::cli::workspace {

const ManifestEntry* manifest_lookup(const CopyManifest& manifest, std::string_view path) {
  const auto it =
      std::lower_bound(manifest.begin(), manifest.end(), path,
                       [](const ManifestEntry& e, std::string_view p) { return manifest_path_order(e.path, p) < 0; });
  if (it == manifest.end() || manifest_path_order(it->path, path) != 0) {
    return nullptr;
  }
  return &*it;
}

std::expected<util::Digest32, core::EffectFailed> compute_run_fingerprint(
    const core::RunConfig& config, const std::vector<target::ResolvedTarget>& targets, std::uint8_t preflight_flag,
    const CopyManifest& manifest, core::EffectId effect) {
  core::RunFingerprintRecord fingerprint;
  fingerprint.target_hashes.reserve(targets.size());
  for (const auto& t : targets) {
    const ManifestEntry* entry = manifest_lookup(manifest, t.path);
    if (entry == nullptr) {
      return std::unexpected(
          core::effect_failed_other_owned(effect, "fingerprint.source.manifest_missing",
                                          "fingerprint source is not in the workspace manifest: " + t.path));
    }
    fingerprint.target_hashes.push_back({t.path, entry->hash});
  }
  fingerprint.targets = targets;
  fingerprint.operators = core::operator_set_names(config.operators);
  fingerprint.test_argv = config.test_argv;
  fingerprint.limits = config.limits;
  fingerprint.preflight_flag = preflight_flag;
  fingerprint.profile = config.profile;
  fingerprint.fingerprint_inputs = config.fingerprint_inputs;
  fingerprint.import_roots = config.import_roots;
  fingerprint.includes = config.selection.includes;
  fingerprint.excludes = config.selection.excludes;
  fingerprint.sources = config.selection.sources;
  fingerprint.fingerprint_env = config.fingerprint_env;
  fingerprint.fingerprint_env_hash = config.fingerprint_env_hash;
  return core::canonical_encoding_write(fingerprint);
}

target::FingerprintResult<ManifestComparison> verify_manifest_fingerprint_inputs(
    const std::vector<std::string>& includes, const std::vector<std::string>& files,
    const std::vector<core::FingerprintInputFile>& prepared, const CopyManifest& manifest,
    const std::set<std::string, ManifestPathLess>& required) {
  using Kind = target::FingerprintInputError::Kind;
  std::map<std::string, std::string, ManifestPathLess> built;
  for (const auto& pattern : includes) {
    auto matcher = target::build_glob_matcher(pattern);
    if (!matcher) {
      return std::unexpected(target::FingerprintInputError{Kind::IncludeInvalidGlob, std::move(matcher).error()});
    }
    for (const auto& entry : manifest) {
      if (matcher->matches(entry.path, false)) {
        built.insert_or_assign(entry.path, util::to_hex(entry.hash));
      }
    }
  }
  for (const auto& file : files) {
    auto normalized = target::normalize_fingerprint_file_path(file);
    if (!normalized) {
      return std::unexpected(std::move(normalized).error());
    }
    if (const ManifestEntry* entry = manifest_lookup(manifest, *normalized); entry != nullptr) {
      built.insert_or_assign(*normalized, util::to_hex(entry->hash));
    }
  }
  std::map<std::string, std::string, ManifestPathLess> recorded;
  for (const auto& input : prepared) {
    recorded.insert_or_assign(input.path, input.hash);
  }
  // Both directions: a recorded input that no longer resolves (deleted, or
  // now excluded from the copy) differs as much as a new one.
  if (built.size() != recorded.size()) {
    return ManifestComparison::Differ;
  }
  for (const auto& [path, hash] : built) {
    const auto it = recorded.find(path);
    if (it == recorded.end() || it->second != hash) {
      return ManifestComparison::Differ;
    }
  }
  for (const auto& path : required) {
    if (manifest_lookup(manifest, path) == nullptr) {
      return ManifestComparison::Differ;
    }
  }
  return ManifestComparison::Same;
}

}  // namespace zorbek::cli::workspace
