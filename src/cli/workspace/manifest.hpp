#pragma once
// The copy manifest: one entry {path, size, BLAKE3 hash} per file copied into
// the shared snapshot, sorted in path-component order. It is the record of
// what the project held at copy time: mutations are checked against it, the
// fingerprint inputs are checked against it, and the run fingerprint (a
// BLAKE3 digest of a canonical, length-prefixed encoding, schema 11) is
// computed from it and the run configuration.

#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "cli/target/fingerprint_inputs.hpp"
#include "cli/target/resolve.hpp"
#include "core/run_config.hpp"
#include "core/run_error.hpp"
#include "util/hash.hpp"

namespace zorbek::cli::workspace {

// One copied regular file.
struct ManifestEntry {
  std::string path;        // root-relative, '/' separators, as the inventory produced it
  std::uint64_t size = 0;  // bytes read while hashing
  util::Digest32 hash{};
  bool operator==(const ManifestEntry&) const = default;
};

// Sorted by `manifest_path_order`, no two entries with equal paths.
using CopyManifest = std::vector<ManifestEntry>;

// Path-component order: components split at '/' or '\', empty and "."
// components ignored, each component compared as bytes, a proper component
// prefix first. Exact: no case folding.
[[nodiscard]] std::strong_ordering manifest_path_order(std::string_view a, std::string_view b) noexcept;

struct ManifestPathLess {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const { return manifest_path_order(a, b) < 0; }
};

// The entry whose path compares equal to `path`, by binary search; nullptr
// when there is none.
[[nodiscard]] const ManifestEntry* manifest_lookup(const CopyManifest& manifest, std::string_view path);

// The manifest hash of one resolved target.
struct TargetHash {
  std::string path;
  util::Digest32 hash{};
  bool operator==(const TargetHash&) const = default;
};

// Everything the run fingerprint covers. `jobs`, `max_mutants` and
// `max_output` of the limits are carried but not encoded; nothing else of the
// configuration (root, output, session, resume, ...) enters it.
struct RunFingerprint {
  std::vector<TargetHash> target_hashes;
  std::vector<target::ResolvedTarget> targets;
  std::vector<std::string> operators;  // snake_case operator names
  std::vector<core::CommandArg> test_argv;
  core::RunLimits limits;
  std::uint8_t preflight_flag = 0;
  core::MutationProfile profile = core::MutationProfile::full;
  std::vector<core::FingerprintInputFile> fingerprint_inputs;
  std::vector<std::string> import_roots;
  std::vector<std::string> includes;
  std::vector<std::string> excludes;
  std::vector<std::string> sources;
  std::vector<std::string> fingerprint_env;
  std::optional<std::string> fingerprint_env_hash;
};

inline constexpr std::uint8_t k_run_fingerprint_schema = 11;

// The canonical encoding (schema byte, then the thirteen tagged fields) and
// its BLAKE3 digest. Cannot fail.
[[nodiscard]] std::string canonical_encoding_bytes(const RunFingerprint& fingerprint);
[[nodiscard]] util::Digest32 canonical_encoding_write(const RunFingerprint& fingerprint);

// The run fingerprint of a configuration, its resolved targets and the
// preflight flag, with the target hashes taken from the manifest. A target
// missing from the manifest fails with "fingerprint.source.manifest_missing"
// for the effect `effect`.
[[nodiscard]] std::expected<util::Digest32, core::EffectFailed> compute_run_fingerprint(
    const core::RunConfig& config, const std::vector<target::ResolvedTarget>& targets, std::uint8_t preflight_flag,
    const CopyManifest& manifest, core::EffectId effect);

enum class ManifestComparison : std::uint8_t { Same, Differ };

// Resolves the include patterns (root-relative, gitignore syntax) and the
// named files against the manifest (never against the disk) and compares the result with the prepared
// inputs: the same paths with byte-identical hash texts, nothing more and
// nothing less, so an input deleted or newly excluded since preparation is
// a difference too. Every path of `required` must be in the manifest.
// An include that does not compile or a named file that is not a clean
// relative path is returned as its error.
[[nodiscard]] target::FingerprintResult<ManifestComparison> verify_manifest_fingerprint_inputs(
    const std::vector<std::string>& includes, const std::vector<std::string>& files,
    const std::vector<core::FingerprintInputFile>& prepared, const CopyManifest& manifest,
    const std::set<std::string, ManifestPathLess>& required);

}  // namespace zorbek::cli::workspace
