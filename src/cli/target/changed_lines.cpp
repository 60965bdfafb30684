/*
 * Narrows resolved targets to changed line ranges and gathers the ranges that ranking looks up.
 * Changed lines are first cleaned and merged, then regrouped under slash-normalized keys, and each
 * target is intersected with the ranges found under its own key. An empty range list on a target
 * stands for the whole file, so a target left without ranges is dropped rather than returned with
 * none.
 */
#include "cli/target/changed_lines.hpp"

#include <algorithm>

namespace zorbek::cli::target {

ChangedLineMap normalize_changed_lines(const ChangedLineMap& changed) {
  ChangedLineMap out;
  for (const auto& [path, ranges] : changed) {
    std::vector<LineRange> valid;
    std::copy_if(ranges.begin(), ranges.end(), std::back_inserter(valid),
                 [](const LineRange& r) { return r.start >= 1 && r.start <= r.end; });
    merge_line_ranges(valid);
    if (!valid.empty()) {
      out.emplace(path, std::move(valid));
    }
  }
  return out;
}

std::optional<ResolvedTarget> restrict_target_to_changed_lines(const ResolvedTarget& target,
                                                               const ChangedLinesByKey& changed) {
  // The map must be keyed with normalize_slash_path too, or a changed target is taken for an
  // unchanged one.
  const auto it = changed.find(normalize_slash_path(target.path));
  if (it == changed.end()) {
    return std::nullopt;
  }
  std::vector<LineRange> ranges;
  if (target.line_ranges.empty()) {
    ranges = it->second;
  } else {
    for (const auto& mine : target.line_ranges) {
      for (const auto& theirs : it->second) {
        const LineRange overlap{std::max(mine.start, theirs.start), std::min(mine.end, theirs.end)};
        if (overlap.start <= overlap.end) {
          ranges.push_back(overlap);
        }
      }
    }
  }
  merge_line_ranges(ranges);
  if (ranges.empty()) {
    return std::nullopt;
  }
  return ResolvedTarget{target.path, std::move(ranges), target.symbols};
}

std::vector<ResolvedTarget> restrict_targets_to_changed_lines(const std::vector<ResolvedTarget>& targets,
                                                              const ChangedLineMap& changed) {
  const ChangedLineMap clean = normalize_changed_lines(changed);
  std::vector<ResolvedTarget> out;
  // Only an empty list asks for every changed path; a list whose targets all miss the changes
  // gives an empty result.
  if (targets.empty()) {
    for (const auto& [path, ranges] : clean) {
      out.push_back(ResolvedTarget{path, ranges, {}});
    }
    return out;
  }
  ChangedLinesByKey by_key;
  for (const auto& [path, ranges] : clean) {
    // Two paths can share one key after normalization, so their ranges are appended here and
    // merged again below.
    auto& list = by_key[normalize_slash_path(path)];
    list.insert(list.end(), ranges.begin(), ranges.end());
  }
  for (auto& [key, ranges] : by_key) {
    merge_line_ranges(ranges);
  }
  for (const auto& target : targets) {
    if (auto kept = restrict_target_to_changed_lines(target, by_key)) {
      out.push_back(std::move(*kept));
    }
  }
  return out;
}

LineIndex build_line_index(std::string_view root, const std::vector<LineSelection>& lines) {
  LineIndex index;
  for (const auto& line : lines) {
    if (line.range.end < line.range.start) {
      continue;
    }
    auto relative = target_root_relative_path(root, line.path);
    if (!relative) {
      continue;
    }
    index.ranges[normalize_slash_path(*relative)].push_back(line.range);
  }
  for (auto& [key, ranges] : index.ranges) {
    merge_line_ranges(ranges);
  }
  return index;
}

core::RankingLookup ranking_lookup(const core::Selection& selection, const std::vector<ResolvedTarget>& targets) {
  return core::build_ranking_lookup(targets, build_line_index(selection.root, selection.lines), selection.changed);
}

}  // namespace zorbek::cli::target
