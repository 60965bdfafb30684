#include "cli/target/git/git_changes.hpp"

// GCC 12 reports Asio's coroutine frame allocation as a mismatched new/delete
// in large coroutines at -O2; the frame is allocated and freed by the same
// class-specific operators.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>

#include <algorithm>

#include "cli/target/git/blocking.hpp"
#include "cli/target/git/current_sources.hpp"
#include "cli/target/git/text.hpp"
#include "util/utf8.hpp"
#include "cli/target/git/tracked.hpp"
#include "util/expected.hpp"
#include "util/hex.hpp"

namespace zorbek::cli::target::git {
namespace {

TargetError git_error(GitFailure text) { return TargetError{TargetError::Kind::Git, std::move(text), {}}; }

TargetError no_repository() { return TargetError{TargetError::Kind::NoGitRepository, {}, {}}; }

GitPathFilter filter_of(const std::vector<ResolvedTarget>* targets) {
  if (targets == nullptr) {
    return std::nullopt;
  }
  std::set<std::string> keys;
  for (const auto& target : *targets) {
    keys.insert(normalize_slash_path(target.path));
  }
  return keys;
}

// Blocking jobs as named types: GCC 12 mishandles lambda temporaries inside
// co_await expressions.
struct ConvertJob {
  std::string root;
  ChangedLineMap changed;
  GitResult<ChangedLineMap> operator()() const { return convert_changed_lines(root, changed); }
};

struct CountJob {
  std::string root;
  std::vector<std::string> paths;
  GitResult<ChangedLineMap> operator()() const { return count_untracked_lines(root, paths); }
};

bool is_hex_digit(char c) { return util::hex_value(c) >= 0; }

// A commit ID as rev-parse printed it: 40 (SHA-1) or 64 (SHA-256) hex digits.
GitResult<std::string> commit_id_of(std::string_view output) {
  std::string_view id = trim_ascii_whitespace(output);
  if (!util::is_valid_utf8(id)) {
    return std::unexpected(GitFailure("Git commit ID is not valid UTF-8"));
  }
  bool hex = std::all_of(id.begin(), id.end(), is_hex_digit);
  if (!hex || (id.size() != 40 && id.size() != 64)) {
    return std::unexpected(GitFailure("git rev-parse returned an invalid commit ID"));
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
      paths.push_back(target.path);
    }
  }
  return paths;
}

// Step of the repository check and the HEAD check: the exit status is
// judged here, not by the runner.
boost::asio::awaitable<TargetResult<GitCommandResult>> launch_checked(const GitContext& context,
                                                                      const std::string& root,
                                                                      std::vector<std::string> args) {
  auto result = co_await launch_git(context, root, std::move(args));
  if (!result) {
    co_return std::unexpected(git_error(std::move(result).error()));
  }
  co_return std::move(*result);
}

// The revision arguments of both diffs, or nothing when HEAD has no commit.
boost::asio::awaitable<TargetResult<std::optional<std::vector<std::string>>>> find_base(
    const GitContext& context, const std::string& root, const std::optional<std::string>& diff_base) {
  using Base = std::optional<std::vector<std::string>>;
  if (diff_base) {
    // Argument lists are built before co_await: GCC 12 miscompiles braced lists there.
    std::vector<std::string> args = {"rev-parse", "--verify", "--end-of-options", *diff_base + "^{commit}"};
    auto output = co_await run_git(context, root, std::move(args));
    if (!output) {
      co_return std::unexpected(git_error(std::move(output).error()));
    }
    auto id = commit_id_of(*output);
    if (!id) {
      co_return std::unexpected(git_error(std::move(id).error()));
    }
    Base found;
    found.emplace();
    found->push_back("--merge-base");
    found->push_back(std::move(*id));
    co_return found;
  }
  std::vector<std::string> head_args = {"rev-parse", "--verify", "--quiet", "HEAD^{commit}"};
  auto head = co_await launch_checked(context, root, std::move(head_args));
  if (!head) {
    co_return std::unexpected(std::move(head).error());
  }
  Base found;
  if (head->status.success()) {
    found.emplace(1, "HEAD");
  }
  co_return found;
}

// Tracked changes against an existing base, narrowed and renumbered.
boost::asio::awaitable<TargetResult<ChangedLineMap>> tracked_lines(const GitContext& context, const std::string& root,
                                                                   std::uint32_t changed_context,
                                                                   const std::vector<std::string>& base,
                                                                   const GitPathFilter& filter) {
  auto hunk_args = hunk_diff_arguments(changed_context);
  auto numstat_args = numstat_diff_arguments();
  hunk_args.insert(hunk_args.end(), base.begin(), base.end());
  numstat_args.insert(numstat_args.end(), base.begin(), base.end());
  auto tracked = co_await collect_tracked_changes(context, root, std::move(hunk_args), std::move(numstat_args),
                                                  filter, filter.has_value());
  if (!tracked) {
    co_return std::unexpected(git_error(std::move(tracked).error()));
  }
  ChangedLineMap changed;
  for (auto& [path, ranges] : tracked->changed) {
    bool narrowed_out = filter && !filter->contains(normalize_slash_path(path));
    if (!tracked->lineless.contains(path) && !narrowed_out) {
      changed.emplace(path, std::move(ranges));
    }
  }
  if (changed.empty()) {
    co_return changed;
  }
  ConvertJob job{root, std::move(changed)};
  auto converted = co_await on_blocking_pool<ChangedLineMap>(context.blocking, std::move(job));
  if (!converted) {
    co_return std::unexpected(git_error(std::move(converted).error()));
  }
  co_return std::move(*converted);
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
  return {"diff", "--numstat", "-z", "--no-ext-diff", "--no-textconv", "--find-renames", "-l0", "--relative"};
}

boost::asio::awaitable<GitResult<void>> add_listed_files(const GitContext& context,
                                                         const std::vector<ResolvedTarget>* targets, std::string root,
                                                         std::string listing, ChangedLineMap& changed) {
  ZORBEK_CO_TRY_ASSIGN(std::vector<std::string> listed, split_git_path_list(listing, filter_of(targets)));
  if (targets != nullptr && targets->empty()) {
    co_return GitResult<void>{};
  }
  std::vector<std::string> paths = targets != nullptr ? listed_target_paths(*targets, listed) : std::move(listed);
  CountJob job{std::move(root), std::move(paths)};
  auto counted = co_await on_blocking_pool<ChangedLineMap>(context.blocking, std::move(job));
  if (!counted) {
    co_return std::unexpected(std::move(counted).error());
  }
  for (auto& [path, ranges] : *counted) {
    auto& existing = changed[path];
    existing.insert(existing.end(), ranges.begin(), ranges.end());
  }
  co_return GitResult<void>{};
}

boost::asio::awaitable<TargetResult<ChangedLineMap>> collect_changed_lines(const GitContext& context,
                                                                           std::string root,
                                                                           std::optional<std::string> diff_base,
                                                                           std::uint32_t changed_context,
                                                                           const std::vector<ResolvedTarget>* targets) {
  std::vector<std::string> inside_args = {"rev-parse", "--is-inside-work-tree"};
  auto inside = co_await launch_checked(context, root, std::move(inside_args));
  if (!inside) {
    co_return std::unexpected(std::move(inside).error());
  }
  if (!inside->status.success() || trim_ascii_whitespace(inside->out) != "true") {
    co_return std::unexpected(no_repository());
  }
  GitPathFilter filter = filter_of(targets);
  auto base = co_await find_base(context, root, diff_base);
  if (!base) {
    co_return std::unexpected(std::move(base).error());
  }
  ChangedLineMap changed;
  if (*base) {
    auto tracked = co_await tracked_lines(context, root, changed_context, **base, filter);
    if (!tracked) {
      co_return std::unexpected(std::move(tracked).error());
    }
    changed = std::move(*tracked);
  } else {
    std::vector<std::string> tracked_args = {"ls-files", "-z"};
    auto listing = co_await run_git(context, root, std::move(tracked_args));
    if (!listing) {
      co_return std::unexpected(git_error(std::move(listing).error()));
    }
    if (auto added = co_await add_listed_files(context, targets, root, std::move(*listing), changed); !added) {
      co_return std::unexpected(git_error(std::move(added).error()));
    }
  }
  std::vector<std::string> untracked_args = {"ls-files", "--others", "--exclude-standard", "-z"};
  auto untracked = co_await run_git(context, root, std::move(untracked_args));
  if (!untracked) {
    co_return std::unexpected(git_error(std::move(untracked).error()));
  }
  if (auto added = co_await add_listed_files(context, targets, root, std::move(*untracked), changed); !added) {
    co_return std::unexpected(git_error(std::move(added).error()));
  }
  co_return changed;
}

}  // namespace zorbek::cli::target::git
