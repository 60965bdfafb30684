#pragma once
// The list of files the exception-hierarchy analysis reads: every Python
// file of the project under the configuration's include and exclude
// patterns, discovered as target discovery does (ignore rules, workspace
// policy) and capped at 4096 files. Fingerprint preparation records them,
// so that a plan made with `exception_hierarchy` is refused once any of
// them changes.

#include <expected>
#include <string>
#include <vector>

#include "core/run_config.hpp"

namespace zorbek::cli::analysis {

// Root-relative paths in discovery order, or "analyzer.exception_hierarchy: "
// and the discovery error's text.
[[nodiscard]] std::expected<std::vector<std::string>, std::string> exception_hierarchy_input_paths(
    const core::RunConfig& config);

}  // namespace zorbek::cli::analysis
