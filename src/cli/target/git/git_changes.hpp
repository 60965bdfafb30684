#pragma once
// Which lines changed, as Git sees the working tree: against HEAD, or against
// the merge base of a diff base and HEAD, each change widened by the context
// lines; untracked Python files that no ignore rule matches count in full, and
// in a repository whose HEAD has no commit yet every tracked Python file does.
// The result is in the program's own line numbering, ready for the
// changed-line restriction. Everything here blocks.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/target/git/git_context.hpp"
#include "cli/target/git/types.hpp"
#include "cli/target/paths.hpp"
#include "cli/target/resolve.hpp"

namespace zorbek::cli::target::git {

// The 13 fixed hunk-diff arguments ("diff", "--unified=<context>", ...).
[[nodiscard]] std::vector<std::string> hunk_diff_arguments(std::uint32_t changed_context);
// The 8 fixed numstat-diff arguments ("diff", "--numstat", "-z", ...).
[[nodiscard]] std::vector<std::string> numstat_diff_arguments();

// Adds every Python file of an "ls-files -z" listing as changed from its
// first line to its last, appended after any ranges the path already has.
// With `targets`, only listed files that are targets count (and an empty list
// adds nothing, though the listing is still checked). On failure `changed`
// is unchanged.
[[nodiscard]] GitResult<void> add_listed_files(const std::vector<ResolvedTarget>* targets, const std::string& root,
                                               std::string_view listing, ChangedLineMap& changed);

// The changed lines of the selection root. `targets` null: every changed
// Python file counts; otherwise only the targets' files (compared by path
// key). Fails with NoGitRepository outside a work tree (Git finds none, and
// no `.git` lies in the root or above it), otherwise with `Git` carrying the
// Git failure's detail: Git's own refusal of a work tree that is there (its
// ownership, say) among them.
[[nodiscard]] TargetResult<ChangedLineMap> collect_changed_lines(const GitContext& context, const std::string& root,
                                                                 const std::optional<std::string>& diff_base,
                                                                 std::uint32_t changed_context,
                                                                 const std::vector<ResolvedTarget>* targets);

}  // namespace zorbek::cli::target::git
