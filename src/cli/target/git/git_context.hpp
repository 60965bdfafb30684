#pragma once
// How the Git side reaches the outside: the launcher that starts `git`, and
// the limits of each query (its bound, the command's stop). One context
// serves every resolution of a command. Everything on the Git side blocks (it
// waits for children and reads files), so it runs on the blocking pool as a
// part of target resolution, never on a runtime thread.

#include <memory>
#include <string>
#include <vector>

#include "cli/target/git/failure.hpp"
#include "cli/target/git/runner.hpp"
#include "core/duration.hpp"

namespace zorbek::cli::target::git {

// Copyable; a copy shares the launcher, so a job that holds one owns what it
// uses.
struct GitContext {
  std::shared_ptr<const GitLauncher> launcher;
  GitQueryLimits limits;
  // Files of the repository found unusable before the Git side ran (by the
  // walk of the project): Git would wait on them, so no query starts.
  std::vector<platform::SkippedInput> refused_files;
};

// The context with each query's bound held to at most `limit` (a command's
// own time limit, such as its analyzer timeout).
[[nodiscard]] GitContext capped_by(GitContext context, core::Duration limit);

// The context whose queries also end at `stop` (an empty one adds nothing).
[[nodiscard]] GitContext also_stopped_by(GitContext context, GitStop stop);

// Runs one command in `root` and waits for it within the context's limits.
// Fails (Launch) with the system's text when `git` cannot be started or
// waited for, or naming the first refused file without starting it, and
// with Bound or Stopped, naming the command, when the limits ended it; the
// exit status is the caller's to judge.
[[nodiscard]] GitResult<GitCommandResult> launch_git(const GitContext& context, const std::string& root,
                                                     const std::vector<std::string>& args);

// launch_git, then the exit rule: standard output on exit code 0, otherwise
// an Exit failure "git <args> exited with <status>: <stderr>".
[[nodiscard]] GitResult<std::string> run_git(const GitContext& context, const std::string& root,
                                             const std::vector<std::string>& args);

}  // namespace zorbek::cli::target::git
