/*
 * Starts Git queries through the context's launcher and builds contexts with tighter limits. The
 * two limit functions take the context by value and return the changed copy, so they can be
 * chained and the caller's own context keeps its limits.
 */
#include "cli/target/git/git_context.hpp"

#include <algorithm>
#include <memory>
#include <utility>

namespace zorbek::cli::target::git {

GitContext capped_by(GitContext context, core::Duration limit) {
  const std::uint64_t millis = core::duration_millis_saturating(limit);
  // The cast expects a bound that is not negative. The smaller value wins: a bound of 30000 ms
  // with a limit of 5 s gives 5000, and with a limit of 60 s stays 30000.
  const auto bound = static_cast<std::uint64_t>(context.limits.bound.count());
  context.limits.bound =
      std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(std::min(millis, bound)));
  return context;
}

GitContext also_stopped_by(GitContext context, GitStop stop) {
  if (!stop) {
    return context;
  }
  if (!context.limits.stop) {
    context.limits.stop = std::move(stop);
    return context;
  }
  context.limits.stop = [first = std::move(context.limits.stop),
                         second = std::move(stop)](std::function<void()> on_stop) {
    // Both stops receive the same callback, so either can end the query. The returned subscription
    // shares ownership of the two inner ones and releases both when it ends.
    auto one = std::make_shared<wait::Subscription>(first(on_stop));
    auto other = std::make_shared<wait::Subscription>(second(std::move(on_stop)));
    return wait::Subscription([one, other] {
      one->reset();
      other->reset();
    });
  };
  return context;
}

GitResult<GitCommandResult> launch_git(const GitContext& context, const std::string& root,
                                       const std::vector<std::string>& args) {
  // Checked before the launcher is touched; only the first refused file is named.
  if (!context.refused_files.empty()) {
    const platform::SkippedInput& refused = context.refused_files.front();
    return git_failure(GitFailure::Code::Launch,
                       "git not started: the repository's " + refused.path + " " + refused.reason);
  }
  return context.launcher->launch(root, args, context.limits);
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
