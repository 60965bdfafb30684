#pragma once
// Changed lines of tracked files between a base and the working tree. With a
// target filter the name-status inventory comes first and only the changed
// target paths are diffed, in batches of literal pathspecs without rename
// detection; without a filter, or when the inventory holds changes per-path
// diffs cannot reproduce, the whole tree is diffed once as the caller built
// the arguments. Commands run one after another; the first failure ends the
// collection and nothing partial is returned. Blocks.

#include <string>
#include <vector>

#include "cli/target/git/git_context.hpp"
#include "cli/target/git/git_paths.hpp"
#include "cli/target/git/types.hpp"

namespace zorbek::cli::target::git {

struct TrackedChanges {
  ChangedLineMap changed;    // new-side hunk ranges, Git's numbering
  LinelessPathSet lineless;  // deleted and binary Python files
};

// `hunk_args` begins with "diff", holds one "--unified=" argument and
// "--find-renames"; `numstat_args` holds "--numstat", "-z" and
// "--find-renames"; both end with the base. `inventory_first` is set exactly
// when `filter` is present.
[[nodiscard]] GitResult<TrackedChanges> collect_tracked_changes(const GitContext& context, const std::string& root,
                                                                const std::vector<std::string>& hunk_args,
                                                                const std::vector<std::string>& numstat_args,
                                                                const GitPathFilter& filter, bool inventory_first);

}  // namespace zorbek::cli::target::git
