#pragma once
// How the Git side reaches the outside: the launcher that starts `git`. One
// context serves every resolution. Everything on the Git side blocks (it
// waits for children and reads files), so it runs on the blocking pool as a
// part of target resolution, never on a runtime thread.

#include <memory>
#include <string>
#include <vector>

#include "cli/target/git/failure.hpp"
#include "cli/target/git/runner.hpp"

namespace zorbek::cli::target::git {

// Copyable; a copy shares the launcher, so a job that holds one owns what it
// uses.
struct GitContext {
  std::shared_ptr<const GitLauncher> launcher;
};

// Runs one command in `root` and waits for it. Fails (Launch) with the
// system's text when `git` cannot be started or waited for; the exit status
// is the caller's to judge.
[[nodiscard]] GitResult<GitCommandResult> launch_git(const GitContext& context, const std::string& root,
                                                     const std::vector<std::string>& args);

// launch_git, then the exit rule: standard output on exit code 0, otherwise
// an Exit failure "git <args> exited with <status>: <stderr>".
[[nodiscard]] GitResult<std::string> run_git(const GitContext& context, const std::string& root,
                                             const std::vector<std::string>& args);

}  // namespace zorbek::cli::target::git
