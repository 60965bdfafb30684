#include "cli/target/git/git_context.hpp"

#include "cli/target/git/blocking.hpp"

namespace zorbek::cli::target::git {

boost::asio::awaitable<GitResult<GitCommandResult>> launch_git(const GitContext& context, std::string root,
                                                               std::vector<std::string> args) {
  std::shared_ptr<const GitLauncher> launcher = context.launcher;
  co_return co_await on_blocking_pool<GitCommandResult>(
      context.blocking, [launcher, root = std::move(root), args = std::move(args)]() {
        return launcher->launch(root, args);
      });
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
