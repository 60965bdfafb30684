#pragma once
// Restricting targets to the lines Git reports as changed, and the index
// that answers whether a line was selected with --line. Pure computations.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/target/paths.hpp"
#include "cli/target/resolve.hpp"
#include "cli/target/selection.hpp"

namespace zorbek::cli::target {

// Root-relative path (as Git printed it) to its changed line ranges, in path
// component order.
using ChangedLineMap = std::map<std::string, std::vector<LineRange>, PathComponentLess>;

// The same ranges keyed by path key.
using ChangedLinesByKey = std::map<std::string, std::vector<LineRange>, std::less<>>;

// Path key to the sorted, merged ranges selected for that file. An empty
// index answers every question with false.
struct LineIndex {
  std::map<std::string, std::vector<LineRange>, std::less<>> ranges;
};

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

// True when `line` lies in a selected range of the root-relative `path`.
[[nodiscard]] bool line_index_contains(const LineIndex& index, std::string_view path, std::uint32_t line);

}  // namespace zorbek::cli::target
