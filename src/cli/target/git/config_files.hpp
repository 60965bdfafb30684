#pragma once
// The files a `git` child would open, looked at before it is started: its
// configuration, and the repository's and the user's other inputs (HEAD, the
// index, exclude and attributes files, ignore files). Git opens each one it
// finds with a blocking read, so a FIFO among them would hold the child until
// its bound. A user's or the system's file that cannot be used is kept from
// the child through Git's own variables, and the child goes on without it;
// the repository's own files cannot be done without, so the command is
// refused instead.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/walk/git_repository.hpp"
#include "platform/walk/ignore.hpp"

namespace zorbek::cli::target::git {

// The system-wide file Git reads unless told otherwise.
inline constexpr std::string_view k_system_git_config = "/etc/gitconfig";

// The repository files Git would open when started in a directory: its
// configuration (`config` of the common directory, `config.worktree` of the
// git directory) and what they include, HEAD and the index of the git
// directory, `info/exclude` and `info/attributes` of the common directory,
// and the `.gitignore` and `.gitattributes` of each directory from the top of
// the work tree down to the directory; and the files on the way to them found
// unusable.
struct RepositoryConfigFiles {
  std::vector<std::string> files;
  std::vector<platform::SkippedInput> unusable;
  bool operator==(const RepositoryConfigFiles&) const = default;
};

// The repository files of the work tree that holds `root`; none outside one.
// An include path that starts with "~/" is read below `home` (none: it is
// not followed).
[[nodiscard]] RepositoryConfigFiles repository_config_files(const std::string& root,
                                                            const std::optional<std::string>& home = std::nullopt);

// The `path` values of the `[include]` and `[includeIf "..."]` sections of
// one configuration text, in order, unquoted. Conditions are not weighed: a
// file Git might include is looked at all the same.
[[nodiscard]] std::vector<std::string> config_include_paths(std::string_view text);

// Of the ignore and configuration files a walk of `root` could not use, the
// `.gitignore` files of the work tree that holds `root` (not under its `.git`),
// each named by its absolute path: Git reads them as it lists untracked
// files. A path the walk gave relative is relative to `root`.
[[nodiscard]] std::vector<platform::SkippedInput> work_tree_ignore_files(
    const std::string& root, const std::vector<platform::SkippedInput>& unusable);

using ConfigLook = std::function<platform::ConfigFileLook(const std::string& path)>;

// How one `git` child is started.
struct GitConfigChoice {
  std::vector<std::string> environment;           // the child's environment ("NAME=value")
  std::vector<platform::SkippedInput> skipped;    // the files the child is kept from, system's first
  std::optional<platform::SkippedInput> refused;  // a repository file it would open: it is not started
};

// The child's environment, from `environment`: the system file
// (GIT_CONFIG_SYSTEM, else /etc/gitconfig, unless GIT_CONFIG_NOSYSTEM is true)
// that is unusable gives GIT_CONFIG_NOSYSTEM=1; an unusable global file
// (GIT_CONFIG_GLOBAL, else both $XDG_CONFIG_HOME/git/config or
// ~/.config/git/config and ~/.gitconfig) gives GIT_CONFIG_GLOBAL naming the
// other, readable, one, or /dev/null. A file that includes an unusable file
// (at any depth) counts as unusable, and the included one is named. A
// variable set replaces every entry of that name; nothing else changes. An
// unusable repository file refuses the child. `look` tells what each path is.
[[nodiscard]] GitConfigChoice choose_git_configuration(std::vector<std::string> environment,
                                                       const RepositoryConfigFiles& repository, const ConfigLook& look);

// The system-wide attributes file Git reads unless GIT_ATTR_NOSYSTEM is true.
inline constexpr std::string_view k_system_git_attributes = "/etc/gitattributes";

// The user's files Git reads besides the configuration.
struct UserGitInputs {
  std::optional<std::string> excludes_file;    // core.excludesFile, else $XDG_CONFIG_HOME/git/ignore
  std::optional<std::string> attributes_file;  // $XDG_CONFIG_HOME/git/attributes (or under ~/.config)
};

// The user's inputs of a child with `environment`: the excludes file as the
// walker finds it (this process's configuration), the attributes file from
// the environment's XDG_CONFIG_HOME or HOME.
[[nodiscard]] UserGitInputs user_git_inputs(const std::vector<std::string>& environment);

// Keeps a child that `choice` starts from each unusable one of `inputs` and
// of the system attributes file, and names each in `choice.skipped`: an
// excludes or attributes file through a configuration entry of the
// environment (GIT_CONFIG_COUNT, GIT_CONFIG_KEY_<n>, GIT_CONFIG_VALUE_<n>)
// that sets core.excludesFile or core.attributesFile to /dev/null; the
// system file through GIT_ATTR_NOSYSTEM=1. Nothing changes for a refused
// choice.
void keep_from_unusable_inputs(GitConfigChoice& choice, const UserGitInputs& inputs, const ConfigLook& look);

}  // namespace zorbek::cli::target::git
