/*
 * Starts one git child per launch and turns the way it ended into a result or a failure text. A
 * launch builds the child's environment, has the configuration files looked at, stops on a refused
 * one or reports the skipped ones, and only then runs the child under the caller's limits. Failed
 * starts, reached bounds and stops become failures there, while a non-zero exit is still a plain
 * result that judge_git_result converts afterwards. The program path is found once at
 * construction, and launches only read it and the stored environment.
 */
#include "cli/target/git/runner.hpp"

#include <fmt/format.h>

#include <array>

#include "cli/target/git/config_files.hpp"
#include "platform/spawn/program_path.hpp"
#include "util/utf8.hpp"

namespace zorbek::cli::target::git {
namespace {

constexpr std::array<std::string_view, 3> k_pathspec_variables = {"GIT_GLOB_PATHSPECS", "GIT_NOGLOB_PATHSPECS",
                                                                  "GIT_ICASE_PATHSPECS"};

// The entry must be longer than the name so that the index of '=' exists, and testing for '='
// keeps longer names apart: GIT_GLOB_PATHSPECS_X=1 does not match GIT_GLOB_PATHSPECS.
bool names_variable(std::string_view entry, std::string_view name) {
  return entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=';
}

std::optional<std::string> resolve_git(const std::vector<std::string>& environment) {
  // The first PATH entry wins, as getenv in the child would see it.
  std::string_view path;
  for (const auto& entry : environment) {
    if (entry.starts_with("PATH=")) {
      path = std::string_view(entry).substr(5);
      break;
    }
  }
  return platform::find_program_on_path("git", path);
}

}  // namespace

// program_ is resolved from the member environment_, because the parameter has been moved from by
// then; this relies on environment_ being declared before program_ in the class.
SystemGitLauncher::SystemGitLauncher(std::shared_ptr<platform::ProcessSpawner> spawner,
                                     std::vector<std::string> environment, SkippedConfigSink on_skipped)
    : spawner_(std::move(spawner)),
      environment_(std::move(environment)),
      program_(resolve_git(environment_)),
      on_skipped_(std::move(on_skipped)) {}

SystemGitLauncher::SystemGitLauncher(SkippedConfigSink on_skipped)
    : SystemGitLauncher(std::make_shared<platform::SystemProcessSpawner>(), platform::current_environment(),
                        std::move(on_skipped)) {}

GitResult<GitCommandResult> SystemGitLauncher::launch(const std::string& root, const std::vector<std::string>& args,
                                                      const GitQueryLimits& limits) const {
  // A program that was not found does not fail construction; each launch fails here instead,
  // before any configuration file is looked at.
  if (!program_) {
    return git_failure(GitFailure::Code::Launch, "program not found");
  }
  std::vector<std::string> environment = git_child_environment(environment_, args);
  // The user inputs and HOME are taken from the child's environment before it is moved into
  // choose_git_configuration; reading them after that would see a moved-from vector.
  const UserGitInputs user_inputs = user_git_inputs(environment);
  const auto home = [&]() -> std::optional<std::string> {
    for (const auto& entry : environment) {
      if (entry.starts_with("HOME=")) {
        return entry.substr(5);
      }
    }
    return std::nullopt;
  }();
  GitConfigChoice config = choose_git_configuration(std::move(environment), repository_config_files(root, home),
                                                    platform::look_at_config_file);
  keep_from_unusable_inputs(config, user_inputs, platform::look_at_config_file);
  // Refusal is tested before the sink is told, so a refused launch reports no skipped files.
  if (config.refused) {
    return git_failure(GitFailure::Code::Launch,
                       "git not started: the repository's " + config.refused->path + " " + config.refused->reason);
  }
  if (on_skipped_) {
    for (const auto& input : config.skipped) {
      on_skipped_(input);
    }
  }
  platform::SpawnRequest request;
  request.program = *program_;
  // The extra slot is for argv[0], the plain name "git"; the resolved path travels separately in
  // request.program.
  request.argv.reserve(args.size() + 1);
  request.argv.push_back("git");
  request.argv.insert(request.argv.end(), args.begin(), args.end());
  request.env = std::move(config.environment);
  request.working_directory = root;
  request.stdin_mode = platform::StdinMode::inherit;
  auto outcome = run_bounded_child(*spawner_, std::move(request), limits);
  if (!outcome) {
    return git_failure(GitFailure::Code::Launch, std::move(outcome).error());
  }
  switch (outcome->end) {
    case BoundedChildOutcome::End::bound:
      return git_failure(GitFailure::Code::Bound, git_bound_message(args, limits.bound));
    case BoundedChildOutcome::End::stopped: return git_failure(GitFailure::Code::Stopped, git_stopped_message(args));
    case BoundedChildOutcome::End::exited: break;
  }
  return GitCommandResult{outcome->status, std::move(outcome->out), std::move(outcome->err)};
}

std::vector<std::string> git_child_environment(const std::vector<std::string>& environment,
                                               const std::vector<std::string>& args) {
  // Only the first position counts: the same option later in args leaves the environment
  // untouched.
  if (args.empty() || args.front() != "--literal-pathspecs") {
    return environment;
  }
  std::vector<std::string> kept;
  kept.reserve(environment.size());
  for (const auto& entry : environment) {
    bool drop = false;
    for (auto name : k_pathspec_variables) {
      drop = drop || names_variable(entry, name);
    }
    if (!drop) {
      kept.push_back(entry);
    }
  }
  return kept;
}

std::string git_exit_status_text(const platform::ExitStatus& status) {
  if (status.kind == platform::ExitStatus::Kind::signaled) {
    return fmt::format("signal: {}", status.value);
  }
  // The unsigned cast makes a negative status show its bit pattern: -1 prints as 0xffffffff, while
  // 128 stays decimal.
  auto code = static_cast<std::uint32_t>(status.value);
  if ((code & 0x80000000u) != 0) {
    return fmt::format("exit code: 0x{:x}", code);
  }
  return fmt::format("exit code: {}", code);
}

std::string git_failure_message(const std::vector<std::string>& args, const platform::ExitStatus& status,
                                std::string_view err) {
  std::string decoded = util::decode_utf8_lossy(err);
  return fmt::format("git {} exited with {}: {}", fmt::join(args, " "), git_exit_status_text(status),
                     util::trim_unicode_white_space(decoded));
}

std::string git_bound_message(const std::vector<std::string>& args, std::chrono::milliseconds bound) {
  // 60000 ms gives "60s"; 1500 ms leaves a remainder of 500 and stays "1500ms", so no fraction is
  // lost.
  const std::string within =
      bound.count() % 1000 == 0 ? fmt::format("{}s", bound.count() / 1000) : fmt::format("{}ms", bound.count());
  return fmt::format("git {} did not finish within {}; it was killed", fmt::join(args, " "), within);
}

std::string git_stopped_message(const std::vector<std::string>& args) {
  return fmt::format("git {} was stopped before it finished", fmt::join(args, " "));
}

// The result is taken by value so that its output can be moved out instead of copied.
GitResult<std::string> judge_git_result(const std::vector<std::string>& args, GitCommandResult result) {
  if (result.status.success()) {
    return std::move(result.out);
  }
  return git_failure(GitFailure::Code::Exit, git_failure_message(args, result.status, result.err));
}

}  // namespace zorbek::cli::target::git
