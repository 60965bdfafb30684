#pragma once
// How the Git side reaches the outside: the launcher that starts `git`, and
// the blocking pool on which children are waited for and files are read, so
// that no runtime thread ever blocks. One context serves every resolution.

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "cli/target/git/git_paths.hpp"
#include "cli/target/git/runner.hpp"

namespace zorbek::cli::target::git {

struct GitContext {
  std::shared_ptr<const GitLauncher> launcher;
  boost::asio::any_io_executor blocking;  // the blocking pool's executor
};

// Runs one command in `root` and waits for it off the runtime. The error is
// the system's text when `git` cannot be started or waited for, or the text of
// a task that failed to complete.
[[nodiscard]] boost::asio::awaitable<GitResult<GitCommandResult>> launch_git(const GitContext& context,
                                                                             std::string root,
                                                                             std::vector<std::string> args);

// launch_git, then the exit rule: standard output on exit code 0, otherwise
// "git <args> exited with <status>: <stderr>".
[[nodiscard]] boost::asio::awaitable<GitResult<std::string>> run_git(const GitContext& context, std::string root,
                                                                     std::vector<std::string> args);

}  // namespace zorbek::cli::target::git
