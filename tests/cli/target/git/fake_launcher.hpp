#pragma once
// A scripted `git`: answers each command through a function of its arguments
// and records every command it was asked to run, in order.

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "cli/target/git/runner.hpp"

namespace zorbek::cli::target::git::testing {

class FakeLauncher final : public GitLauncher {
 public:
  using Answer = std::function<GitCommandResult(const std::vector<std::string>&)>;
  explicit FakeLauncher(Answer answer) : answer_(std::move(answer)) {}

  GitResult<GitCommandResult> launch(const std::string&, const std::vector<std::string>& args,
                                     const GitQueryLimits&) const override {
    std::lock_guard lock(mutex_);
    commands_.push_back(args);
    return answer_(args);
  }
  [[nodiscard]] std::vector<std::vector<std::string>> commands() const {
    std::lock_guard lock(mutex_);
    return commands_;
  }

 private:
  Answer answer_;
  mutable std::mutex mutex_;
  mutable std::vector<std::vector<std::string>> commands_;
};

inline GitCommandResult ok(std::string out) { return GitCommandResult{platform::ExitStatus{}, std::move(out), {}}; }

inline bool has(const std::vector<std::string>& args, std::string_view arg) {
  return std::find(args.begin(), args.end(), arg) != args.end();
}

}  // namespace zorbek::cli::target::git::testing
