#pragma once
// Starting `git`. One place starts it: the launcher runs one command in the
// selection root, without a shell, within the query's limits, and hands back
// the exit status with both output streams; `judge_git_result` turns a
// non-zero exit into the failure text users see. The program is resolved
// once, from the absolute entries of PATH only, so a `git` inside the project
// is never run.

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/target/git/bounded_child.hpp"
#include "cli/target/git/failure.hpp"
#include "platform/spawn/spawn.hpp"
#include "platform/walk/ignore.hpp"

namespace zorbek::cli::target::git {

// What one finished `git` child did.
struct GitCommandResult {
  platform::ExitStatus status;
  std::string out;  // standard output, exactly as written
  std::string err;  // standard error, exactly as written
};

// The seam through which every `git` command runs. `launch` blocks until the
// child has exited and both streams reached their end, or until the limits
// ended it (Bound, Stopped: the child and its group are gone by then); a
// start or wait failure is Launch with the system's own text. Safe to call
// from several threads at once.
class GitLauncher {
 public:
  virtual ~GitLauncher() = default;
  [[nodiscard]] virtual GitResult<GitCommandResult> launch(const std::string& root,
                                                           const std::vector<std::string>& args,
                                                           const GitQueryLimits& limits) const = 0;
};

// Told of each configuration file a `git` child was kept from; may be empty.
using SkippedConfigSink = std::function<void(const platform::SkippedInput&)>;

// Runs the real `git` (`run_bounded_child`): standard input inherited, both
// streams drained together, the environment given at construction less the
// pathspec variables when the first argument is "--literal-pathspecs".
// Before each start the files the child would open are looked at
// (`choose_git_configuration`, `keep_from_unusable_inputs`): a user's or the
// system's file that is not a regular file is kept from the child and told to
// `on_skipped` (on every launch: a sink that prints says each once), and a
// repository file that is not one fails the launch, naming it, without
// starting `git`.
class SystemGitLauncher final : public GitLauncher {
 public:
  // Resolves `git` on the PATH of `environment` ("NAME=value" entries).
  SystemGitLauncher(std::shared_ptr<platform::ProcessSpawner> spawner, std::vector<std::string> environment,
                    SkippedConfigSink on_skipped = {});
  // The process's own environment and the real spawner.
  explicit SystemGitLauncher(SkippedConfigSink on_skipped = {});

  [[nodiscard]] GitResult<GitCommandResult> launch(const std::string& root, const std::vector<std::string>& args,
                                                   const GitQueryLimits& limits) const override;
  // The resolved program, or nothing when no absolute PATH entry holds one.
  [[nodiscard]] const std::optional<std::string>& program() const { return program_; }

 private:
  std::shared_ptr<platform::ProcessSpawner> spawner_;
  std::vector<std::string> environment_;
  std::optional<std::string> program_;
  SkippedConfigSink on_skipped_;
};

// The environment a `git` child gets: `environment` unchanged, except that a
// first argument of exactly "--literal-pathspecs" drops GIT_GLOB_PATHSPECS,
// GIT_NOGLOB_PATHSPECS and GIT_ICASE_PATHSPECS. Nothing is added here (the
// launcher adds what keeps an unusable configuration file out).
[[nodiscard]] std::vector<std::string> git_child_environment(const std::vector<std::string>& environment,
                                                             const std::vector<std::string>& args);

// "exit code: N" (decimal; "0x" and lowercase hex when bit 31 is set), or
// "signal: N" for a child killed by a signal.
[[nodiscard]] std::string git_exit_status_text(const platform::ExitStatus& status);

// "git <args joined by spaces> exited with <status>: <stderr>", standard error
// decoded lossily as UTF-8 and trimmed of Unicode white space.
[[nodiscard]] std::string git_failure_message(const std::vector<std::string>& args, const platform::ExitStatus& status,
                                              std::string_view err);

// "git <args> did not finish within <bound>; it was killed", the bound in
// whole seconds ("60s") or else in milliseconds ("250ms").
[[nodiscard]] std::string git_bound_message(const std::vector<std::string>& args, std::chrono::milliseconds bound);
// "git <args> was stopped before it finished".
[[nodiscard]] std::string git_stopped_message(const std::vector<std::string>& args);

// Standard output on success; otherwise an Exit failure with the failure
// message.
[[nodiscard]] GitResult<std::string> judge_git_result(const std::vector<std::string>& args, GitCommandResult result);

}  // namespace zorbek::cli::target::git
