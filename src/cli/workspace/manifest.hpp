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
#include "util/path.hpp"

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

// Sorted by the path-component order of copy manifests.
using util::manifest_path_order;

struct ManifestPathLess {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const { return manifest_path_order(a, b) < 0; }
};

// The entry whose path compares equal to `path`, by binary search; nullptr
// when there is none.
[[nodiscard]] const ManifestEntry* manifest_lookup(const CopyManifest& manifest, std::string_view path);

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
