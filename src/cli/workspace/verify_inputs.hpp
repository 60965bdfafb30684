#pragma once
// The fingerprint-input check of a workspace copy: the inputs the prepared
// configuration recorded must resolve to the same files and hashes inside
// the shared snapshot, both on disk and in the snapshot's copy manifest,
// before any mutant runs there.

#include <expected>
#include <set>
#include <string>

#include "cli/target/fingerprint_inputs.hpp"
#include "cli/workspace/manifest.hpp"
#include "core/run_config.hpp"
#include "core/run_error.hpp"

namespace zorbek::cli::workspace {

inline constexpr std::string_view k_fingerprint_input_changed = "plan.fingerprint_input.changed";
inline constexpr std::string_view k_fingerprint_input_differ_message =
    "resolved fingerprint input records differ from prepared configuration";

// Resolves the configuration again at `snapshot_directory` and compares with
// its recorded `fingerprint_inputs`; then checks the same inputs against
// `manifest` and that every path of `required` is in it (the second check
// runs only when the first passed). A difference or a resolution error fails
// with "plan.fingerprint_input.changed" for the effect `effect`, the message
// being the fixed differ text or the error's display text.
[[nodiscard]] std::expected<void, core::EffectFailed> verify_fingerprint_inputs(
    const core::RunConfig& config, const std::string& snapshot_directory, const CopyManifest& manifest,
    const std::set<std::string, ManifestPathLess>& required, core::EffectId effect,
    const target::HierarchyInputLister& hierarchy_inputs);

}  // namespace zorbek::cli::workspace
