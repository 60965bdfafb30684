#include "cli/target/git/git_context.hpp"

namespace zorbek::cli::target::git {

GitResult<GitCommandResult> launch_git(const GitContext& context, const std::string& root,
                                       const std::vector<std::string>& args) {
  auto result = context.launcher->launch(root, args);
  if (!result) {
    return git_failure(GitFailure::Code::Launch, std::move(result).error());
  }
  return std::move(*result);
}

GitResult<std::string> run_git(const GitContext& context, const std::string& root,
                               const std::vector<std::string>& args) {
  auto result = launch_git(context, root, args);
  if (!result) {
    return std::unexpected(std::move(result).error());
  }
  return judge_git_result(args, std::move(*result));
}

}  // namespace zorbek::cli::target::git
