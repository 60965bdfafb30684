/*
 * Collects the changed lines of a work tree by running a fixed series of Git queries. It first
 * confirms that the root is inside a work tree, then picks the revision to compare with, reads the
 * tracked changes against it, and last adds untracked files in full. Without a commit to compare
 * with, the tracked files are listed and counted in full instead. The target list narrows each
 * step through path keys, and Git-side failures are turned into target errors on the way out.
 */
#include "cli/target/git/git_changes.hpp"

#include <fmt/format.h>
#include <limits.h>
#include <stdlib.h>

#include <algorithm>
#include <type_traits>

#include "cli/target/git/current_sources.hpp"
#include "cli/target/git/text.hpp"
#include "cli/target/git/tracked.hpp"
#include "platform/walk/git_repository.hpp"
#include "util/expected.hpp"
#include "util/hex.hpp"
#include "util/utf8.hpp"

namespace zorbek::cli::target::git {
namespace {

// The code stays on the Git side: every kind shows as the same target error.
TargetError git_error(GitFailure failure) { return TargetError{TargetError::Kind::Git, std::move(failure.detail), {}}; }

// A Git-side result as a target result: a failure becomes the `Git` target
// error.
template <typename T>
TargetResult<T> as_target(GitResult<T> result) {
  if (!result) {
    return std::unexpected(git_error(std::move(result).error()));
  }
  // A void result holds no value to move out, so it needs its own branch.
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*result);
  }
}

TargetError no_repository() { return TargetError{TargetError::Kind::NoGitRepository, {}, {}}; }

// Whether a `.git` entry of any kind lies in `root` or above it, as Git's own
// search would find it.
bool work_tree_in_sight(const std::string& root) {
  char resolved[PATH_MAX];
  // The path is resolved first so that the upward search follows the real parent directories and
  // not those of a symbolic link. If resolving fails, no work tree counts as in sight.
  return ::realpath(root.c_str(), resolved) != nullptr && platform::enclosing_work_tree(resolved).has_value();
}

GitPathFilter filter_of(const std::vector<ResolvedTarget>* targets) {
  // A null list and an empty one differ: null gives no filter, so every path counts, while an
  // empty list gives an empty set that no path can match.
  if (targets == nullptr) {
    return std::nullopt;
  }
  std::set<std::string> keys;
  for (const auto& target : *targets) {
    keys.insert(normalize_slash_path(target.path));
  }
  return keys;
}

bool is_hex_digit(char c) { return util::hex_value(c) >= 0; }

// A commit ID as rev-parse printed it: 40 (SHA-1) or 64 (SHA-256) hex digits.
GitResult<std::string> commit_id_of(std::string_view output) {
  // rev-parse ends its output with a line feed, which would spoil the length test below.
  std::string_view id = trim_ascii_whitespace(output);
  if (!util::is_valid_utf8(id)) {
    return git_failure(GitFailure::Code::Output, "Git commit ID is not valid UTF-8");
  }
  bool hex = std::all_of(id.begin(), id.end(), is_hex_digit);
  // The digit test passes for an empty text, so it is the length test that refuses one.
  if (!hex || (id.size() != 40 && id.size() != 64)) {
    return git_failure(GitFailure::Code::Output, "git rev-parse returned an invalid commit ID");
  }
  return std::string(id);
}

// The targets whose files a listing names, in target order (paths as the
// targets hold them).
std::vector<std::string> listed_target_paths(const std::vector<ResolvedTarget>& targets,
                                             const std::vector<std::string>& listed) {
  std::set<std::string> keys;
  for (const auto& path : listed) {
    keys.insert(normalize_slash_path(path));
  }
  std::vector<std::string> paths;
  for (const auto& target : targets) {
    if (keys.contains(normalize_slash_path(target.path))) {
      // Takes the target's own spelling and not the listed one, so results line up with the paths
      // the rest of the run uses.
      paths.push_back(target.path);
    }
  }
  return paths;
}

// Step of the repository check and the HEAD check: the exit status is
// judged here, not by the runner.
TargetResult<GitCommandResult> launch_checked(const GitContext& context, const std::string& root,
                                              const std::vector<std::string>& args) {
  return as_target(launch_git(context, root, args));
}

// The revision arguments of both diffs, or nothing when HEAD has no commit.
TargetResult<std::optional<std::vector<std::string>>> find_base(const GitContext& context, const std::string& root,
                                                                const std::optional<std::string>& diff_base) {
  using Base = std::optional<std::vector<std::string>>;
  if (diff_base) {
    // "--end-of-options" keeps a base that begins with a dash from being read as an option, and
    // "^{commit}" follows a tag to its commit and refuses anything that does not lead to one.
    std::vector<std::string> args = {"rev-parse", "--verify", "--end-of-options", *diff_base + "^{commit}"};
    ZORBEK_TRY_ASSIGN(std::string output, as_target(run_git(context, root, args)));
    ZORBEK_TRY_ASSIGN(std::string id, as_target(commit_id_of(output)));
    // Makes the diff start from the merge base of this commit and HEAD, so changes made only on
    // the base's side are left out.
    return Base(std::vector<std::string>{"--merge-base", std::move(id)});
  }
  // Not run_git, because an unsuccessful exit is an answer here: HEAD has no commit yet. A failure
  // to launch, or a query that was stopped, still comes back as an error.
  ZORBEK_TRY_ASSIGN(GitCommandResult head,
                    launch_checked(context, root, {"rev-parse", "--verify", "--quiet", "HEAD^{commit}"}));
  if (head.status.success()) {
    return Base(std::vector<std::string>{"HEAD"});
  }
  return Base();
}

// Tracked changes against an existing base, narrowed and renumbered.
TargetResult<ChangedLineMap> tracked_lines(const GitContext& context, const std::string& root,
                                           std::uint32_t changed_context, const std::vector<std::string>& base,
                                           const GitPathFilter& filter) {
  auto hunk_args = hunk_diff_arguments(changed_context);
  auto numstat_args = numstat_diff_arguments();
  // The revision goes last, after the fixed options, and is the same for both diffs so that they
  // describe the same set of changes.
  hunk_args.insert(hunk_args.end(), base.begin(), base.end());
  numstat_args.insert(numstat_args.end(), base.begin(), base.end());
  ZORBEK_TRY_ASSIGN(TrackedChanges tracked, as_target(collect_tracked_changes(context, root, hunk_args, numstat_args,
                                                                              filter, filter.has_value())));
  ChangedLineMap changed;
  // Ranges are dropped for paths that also appear in `lineless` and for paths outside the filter.
  // Only the remaining files are passed on for conversion.
  for (auto& [path, ranges] : tracked.changed) {
    bool narrowed_out = filter && !filter->contains(normalize_slash_path(path));
    if (!tracked.lineless.contains(path) && !narrowed_out) {
      changed.emplace(path, std::move(ranges));
    }
  }
  if (changed.empty()) {
    return changed;
  }
  return as_target(convert_changed_lines(root, changed));
}

}  // namespace

std::vector<std::string> hunk_diff_arguments(std::uint32_t changed_context) {
  return {"diff",
          fmt::format("--unified={}", changed_context),
          "--no-color",
          "--no-ext-diff",
          "--no-textconv",
          "--src-prefix=a/",
          "--dst-prefix=b/",
          "--find-renames",
          "--inter-hunk-context=0",
          "--diff-algorithm=myers",
          "--no-indent-heuristic",
          "-l0",
          "--relative"};
}

std::vector<std::string> numstat_diff_arguments() {
  // Rename detection and "--relative" must agree with the hunk diff, or the two outputs would name
  // the same file differently. "-z" gives the NUL-ended form that parse_numstat reads, with names
  // unquoted.
  return {"diff", "--numstat", "-z", "--no-ext-diff", "--no-textconv", "--find-renames", "-l0", "--relative"};
}

GitResult<void> add_listed_files(const std::vector<ResolvedTarget>* targets, const std::string& root,
                                 std::string_view listing, ChangedLineMap& changed) {
  // Read before the empty-list exit, so a malformed listing fails whatever the targets are.
  ZORBEK_TRY_ASSIGN(std::vector<std::string> listed, split_git_path_list(listing, filter_of(targets)));
  if (targets != nullptr && targets->empty()) {
    return {};
  }
  std::vector<std::string> paths = targets != nullptr ? listed_target_paths(*targets, listed) : std::move(listed);
  // Counted into a map of its own, so a failure part of the way leaves `changed` as it was.
  ZORBEK_TRY_ASSIGN(ChangedLineMap counted, count_untracked_lines(root, paths));
  for (auto& [path, ranges] : counted) {
    auto& existing = changed[path];
    existing.insert(existing.end(), ranges.begin(), ranges.end());
  }
  return {};
}

TargetResult<ChangedLineMap> collect_changed_lines(const GitContext& context, const std::string& root,
                                                   const std::optional<std::string>& diff_base,
                                                   std::uint32_t changed_context,
                                                   const std::vector<ResolvedTarget>* targets) {
  const std::vector<std::string> inside_args = {"rev-parse", "--is-inside-work-tree"};
  ZORBEK_TRY_ASSIGN(GitCommandResult inside, launch_checked(context, root, inside_args));
  if (!inside.status.success() && work_tree_in_sight(root)) {
    // Git refused a repository that is there (another user's checkout, say):
    // its own words say why, not "requires a Git repository".
    return std::unexpected(
        git_error(GitFailure{GitFailure::Code::Exit, git_failure_message(inside_args, inside.status, inside.err)}));
  }
  // Inside the `.git` directory itself the command succeeds but prints "false", so the exit status
  // alone is not enough.
  if (!inside.status.success() || trim_ascii_whitespace(inside.out) != "true") {
    return std::unexpected(no_repository());
  }
  GitPathFilter filter = filter_of(targets);
  ZORBEK_TRY_ASSIGN(std::optional<std::vector<std::string>> base, find_base(context, root, diff_base));
  ChangedLineMap changed;
  if (base) {
    ZORBEK_TRY_ASSIGN(changed, tracked_lines(context, root, changed_context, *base, filter));
  } else {
    // With no commit there is nothing to compare with, so the files in the index stand in for the
    // tracked changes.
    ZORBEK_TRY_ASSIGN(std::string tracked, as_target(run_git(context, root, {"ls-files", "-z"})));
    ZORBEK_TRY(as_target(add_listed_files(targets, root, tracked, changed)));
  }
  // Neither the diffs nor the plain listing name untracked files, so this query is needed on both
  // paths. "--exclude-standard" applies the usual ignore rules.
  ZORBEK_TRY_ASSIGN(std::string untracked,
                    as_target(run_git(context, root, {"ls-files", "--others", "--exclude-standard", "-z"})));
  ZORBEK_TRY(as_target(add_listed_files(targets, root, untracked, changed)));
  return changed;
}

}  // namespace zorbek::cli::target::git
