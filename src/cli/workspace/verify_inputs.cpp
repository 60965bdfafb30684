/*
 * Runs the disk comparison first and the manifest comparison second, and turns an error or a plain
 * difference from either into one effect failure through the `changed` overloads, so the failure
 * code is the same throughout and only the message varies.
 */
#include "cli/workspace/verify_inputs.hpp"

#include "core/operators.hpp"

namespace zorbek::cli::workspace {
namespace {

core::EffectFailed changed(core::EffectId effect, std::string message) {
  return core::effect_failed_other_owned(effect, k_fingerprint_input_changed, std::move(message));
}

// Keeps the error's own display text, so a comparison that could not be completed reads
// differently from one that found a difference.
core::EffectFailed changed(core::EffectId effect, const target::FingerprintInputError& error) {
  return changed(effect, error.display());
}

}  // namespace

std::expected<void, core::EffectFailed> verify_fingerprint_inputs(
    const core::RunConfig& config, const std::string& snapshot_directory, const CopyManifest& manifest,
    const std::set<std::string, ManifestPathLess>& required, core::EffectId effect,
    const target::HierarchyInputLister& hierarchy_inputs) {
  const auto at_directory = target::compare_fingerprint_inputs_at(config, snapshot_directory, hierarchy_inputs);
  if (!at_directory) {
    return std::unexpected(changed(effect, at_directory.error()));
  }
  // The result has two layers: the dereference is valid only because the error case has already
  // returned.
  if (*at_directory == target::FingerprintComparison::differ) {
    return std::unexpected(changed(effect, std::string(k_fingerprint_input_differ_message)));
  }
  // With the exception hierarchy selected, resolution added its inputs to the
  // explicit files; only the recorded list still names them.
  std::vector<std::string> files;
  if (core::operator_set_contains(config.operators, core::MutationOperator::exception_hierarchy)) {
    files.reserve(config.fingerprint_inputs.size());
    // With explicit files {a} and recorded inputs {a, b}, this passes {a, b}; `fingerprint_files`
    // would leave out b.
    for (const auto& input : config.fingerprint_inputs) {
      files.push_back(input.path);
    }
  } else {
    files = config.fingerprint_files;
  }
  const auto in_manifest = verify_manifest_fingerprint_inputs(config.fingerprint_includes, files,
                                                              config.fingerprint_inputs, manifest, required);
  if (!in_manifest) {
    return std::unexpected(changed(effect, in_manifest.error()));
  }
  // Same text as the disk difference above, so the message does not tell which comparison found
  // it.
  if (*in_manifest == ManifestComparison::Differ) {
    return std::unexpected(changed(effect, std::string(k_fingerprint_input_differ_message)));
  }
  return {};
}

}  // namespace zorbek::cli::workspace
