#include "cli/target/git/git_context.hpp"

#include "cli/target/git/blocking.hpp"

namespace zorbek::cli::target::git {

namespace {

struct LaunchJob {
  std::shared_ptr<const GitLauncher> launcher;
  std::string root;
  std::vector<std::string> args;
  GitResult<GitCommandResult> operator()() const { return launcher->launch(root, args); }
};

}  // namespace

boost::asio::awaitable<GitResult<GitCommandResult>> launch_git(const GitContext& context, std::string root,
                                                               std::vector<std::string> args) {
  // Jobs are named objects, never temporaries inside co_await: GCC 12
  // destroys such temporaries twice.
  LaunchJob job{context.launcher, std::move(root), std::move(args)};
  auto result = co_await on_blocking_pool<GitCommandResult>(context.blocking, std::move(job));
  co_return result;
}

boost::asio::awaitable<GitResult<std::string>> run_git(const GitContext& context, std::string root,
                                                       std::vector<std::string> args) {
  auto result = co_await launch_git(context, std::move(root), args);
  if (!result) {
    co_return std::unexpected(std::move(result).error());
  }
  co_return judge_git_result(args, std::move(*result));
}

}  // namespace zorbek::cli::target::git
