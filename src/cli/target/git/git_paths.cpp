/*
 * Decides path by path whether a name printed by Git counts for the run, and applies that decision
 * to NUL-separated listings.
 */
#include "cli/target/git/git_paths.hpp"

#include "cli/target/paths.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace zorbek::cli::target::git {

std::set<std::string> path_keys(const std::vector<std::string>& paths) {
  std::set<std::string> keys;
  for (const auto& path : paths) {
    keys.insert(normalize_slash_path(path));
  }
  return keys;
}

GitResult<std::optional<std::string>> filter_git_path(const GitPathFilter& filter, std::string_view path) {
  bool has_backslash = path.find('\\') != std::string_view::npos;
  if (filter) {
    // The backslash test comes first, so "a\b.py" is skipped even if its key would be a member.
    if (has_backslash || !filter->contains(normalize_slash_path(path))) {
      return std::nullopt;
    }
  }
  // Reached with a backslash only when there is no filter, since the branch above has already
  // skipped such paths.
  if (has_backslash) {
    return git_failure(GitFailure::Code::Path, "path contains an unsupported literal backslash: " + std::string(path));
  }
  return std::string(path);
}

GitResult<std::vector<std::string>> split_git_path_list(std::string_view output, const GitPathFilter& filter) {
  std::vector<std::string> paths;
  util::NulFields fields(output);
  while (!fields.empty()) {
    const std::string_view item = fields.next().text;
    if (item.empty()) {
      continue;
    }
    if (!util::is_valid_utf8(item)) {
      return git_failure(GitFailure::Code::Output, "Git path is not valid UTF-8");
    }
    auto accepted = filter_git_path(filter, item);
    if (!accepted) {
      return std::unexpected(std::move(accepted).error());
    }
    // The Python test comes after the filter, so without a filter a backslash in the name of some
    // other kind of file still fails the whole listing.
    if (*accepted && is_python_path(**accepted)) {
      paths.push_back(std::move(**accepted));
    }
  }
  return paths;
}

}  // namespace zorbek::cli::target::git
