#pragma once
// Target resolution: a Selection plus the files discovered on disk become
// the ordered list of files (with their line and symbol restrictions) that a
// plan analyses. Pure computation: no files are read here.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "cli/target/paths.hpp"
#include "cli/target/selection.hpp"

namespace zorbek::cli::target {

// One file found by discovery: its root-relative path as on disk, and
// whether its extension is "py" in any ASCII case.
struct DiscoveredFile {
  std::string path;
  bool is_python = false;
  friend bool operator==(const DiscoveredFile&, const DiscoveredFile&) = default;
};

// Path key to discovered path, Python files only; the first of two paths
// with one key wins.
using PythonFileMap = std::map<std::string, std::string, std::less<>>;

// Every source of the selection made root-relative, in order.
[[nodiscard]] TargetResult<std::vector<std::string>> resolve_source_roots(const Selection& selection);

// A files or lines path made root-relative; with source roots it must lie in
// one of them (OutsideSourceRoots carrying the path as given).
[[nodiscard]] TargetResult<std::string> resolve_file_target_path(std::string_view root,
                                                                 const std::vector<std::string>& source_roots,
                                                                 std::string_view path);

// The discovered path under the key of `path`, else NotPythonFile.
[[nodiscard]] TargetResult<std::string> lookup_python_file(const PythonFileMap& files, std::string_view path);

// Sorts by (start, end) and merges overlapping and adjacent ranges in place.
void merge_line_ranges(std::vector<LineRange>& ranges);

// The targets of `selection` among `discovered`, in path order, or the
// first error (bad source, then files, lines, symbols; each in given order).
[[nodiscard]] TargetResult<std::vector<ResolvedTarget>> resolve_selection_targets(
    const Selection& selection, const std::vector<DiscoveredFile>& discovered);

}  // namespace zorbek::cli::target
