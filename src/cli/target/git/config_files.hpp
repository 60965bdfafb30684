#pragma once
// The configuration files a `git` child would open, looked at before it is
// started. Git opens each one it finds with a blocking read, so a FIFO among
// them would hold the child (and the command waiting on it) for ever. A
// user's or the system's file that cannot be used is kept from the child
// through Git's own variables, and the child goes on without it; the
// repository's own configuration cannot be done without, so the command is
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
// git directory), and the files on the way to them found unusable.
struct RepositoryConfigFiles {
  std::vector<std::string> files;
  std::vector<platform::SkippedInput> unusable;
  bool operator==(const RepositoryConfigFiles&) const = default;
};

// The repository files of the work tree that holds `root`; none outside one.
[[nodiscard]] RepositoryConfigFiles repository_config_files(const std::string& root);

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
// other, readable, one, or /dev/null. A variable set replaces every entry of
// that name; nothing else changes. An unusable repository file refuses the
// child. `look` tells what each path is.
[[nodiscard]] GitConfigChoice choose_git_configuration(std::vector<std::string> environment,
                                                       const RepositoryConfigFiles& repository, const ConfigLook& look);

}  // namespace zorbek::cli::target::git
