#pragma once
// Restricting targets to the lines Git reports as changed, and building the
// index of the lines selected with --line. Pure computations.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/target/paths.hpp"
#include "cli/target/resolve.hpp"
#include "cli/target/selection.hpp"
#include "core/ranking.hpp"

namespace zorbek::cli::target {

// Root-relative path (as Git printed it) to its changed line ranges, in path
// component order.
using ChangedLineMap = std::map<std::string, std::vector<LineRange>, PathComponentLess>;

// The same ranges keyed by path key.
using ChangedLinesByKey = std::map<std::string, std::vector<LineRange>, std::less<>>;

using core::LineIndex;

// Keeps only ranges with 1 <= start <= end, merged; drops emptied paths.
[[nodiscard]] ChangedLineMap normalize_changed_lines(const ChangedLineMap& changed);

// Intersects the targets with the changed lines (target order kept). With
// no targets, every changed path becomes a whole-change target.
[[nodiscard]] std::vector<ResolvedTarget> restrict_targets_to_changed_lines(const std::vector<ResolvedTarget>& targets,
                                                                            const ChangedLineMap& changed);

// One target against the re-keyed map: nullopt when nothing of it changed.
[[nodiscard]] std::optional<ResolvedTarget> restrict_target_to_changed_lines(const ResolvedTarget& target,
                                                                             const ChangedLinesByKey& changed);

// The index of the --line selections; invalid ranges and paths outside the
// root are left out silently (resolution has refused them already).
[[nodiscard]] LineIndex build_line_index(std::string_view root, const std::vector<LineSelection>& lines);

// What ranking reads of a selection and its resolved targets.
[[nodiscard]] core::RankingLookup ranking_lookup(const core::Selection& selection,
                                                 const std::vector<ResolvedTarget>& targets);

}  // namespace zorbek::cli::target
