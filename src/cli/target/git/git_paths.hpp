#pragma once
// Deciding which paths that Git prints concern the run, and reading the
// NUL-separated path lists of "ls-files -z".

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "cli/target/git/failure.hpp"

namespace zorbek::cli::target::git {

// Absent: every path counts. Present: the path keys (normalize_slash_path) of
// the resolved targets; only paths whose key is a member count.
using GitPathFilter = std::optional<std::set<std::string>>;

// The filter of a target list: the path key of every path.
[[nodiscard]] std::set<std::string> path_keys(const std::vector<std::string>& paths);

// Accept (the path exactly as Git printed it), skip (nothing), or a failure:
// with a filter, a path holding a backslash or whose key is not a member is
// skipped; without one, a backslash fails (Path) with "path contains an
// unsupported literal backslash: " + path.
[[nodiscard]] GitResult<std::optional<std::string>> filter_git_path(const GitPathFilter& filter, std::string_view path);

// The accepted Python paths of a NUL-separated listing, in listing order
// (duplicates kept). A last item without NUL counts; empty items are skipped.
// Fails (Output) with "Git path is not valid UTF-8", or with the filter's
// failure.
[[nodiscard]] GitResult<std::vector<std::string>> split_git_path_list(std::string_view output,
                                                                      const GitPathFilter& filter);

}  // namespace zorbek::cli::target::git
