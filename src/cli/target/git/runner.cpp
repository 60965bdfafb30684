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

SystemGitLauncher::SystemGitLauncher(std::shared_ptr<platform::ProcessSpawner> spawner,
                                     std::vector<std::string> environment, SkippedConfigSink on_skipped)
    : spawner_(std::move(spawner)),
      environment_(std::move(environment)),
      program_(resolve_git(environment_)),
      on_skipped_(std::move(on_skipped)) {}

SystemGitLauncher::SystemGitLauncher(SkippedConfigSink on_skipped)
    : SystemGitLauncher(std::make_shared<platform::SystemProcessSpawner>(), platform::current_environment(),
                        std::move(on_skipped)) {}

std::expected<GitCommandResult, std::string> SystemGitLauncher::launch(const std::string& root,
                                                                       const std::vector<std::string>& args) const {
  if (!program_) {
    return std::unexpected(std::string("program not found"));
  }
  GitConfigChoice config = choose_git_configuration(git_child_environment(environment_, args),
                                                    repository_config_files(root), platform::look_at_config_file);
  if (config.refused) {
    return std::unexpected("git not started: the repository's " + config.refused->path + " " + config.refused->reason);
  }
  if (on_skipped_) {
    for (const auto& input : config.skipped) {
      on_skipped_(input);
    }
  }
  platform::SpawnRequest request;
  request.program = *program_;
  request.argv.reserve(args.size() + 1);
  request.argv.push_back("git");
  request.argv.insert(request.argv.end(), args.begin(), args.end());
  request.env = std::move(config.environment);
  request.working_directory = root;
  request.stdin_mode = platform::StdinMode::inherit;
  auto outcome = platform::run_to_completion(*spawner_, request);
  if (!outcome) {
    return std::unexpected(outcome.error().message);
  }
  return GitCommandResult{outcome->status, std::move(outcome->out.bytes), std::move(outcome->err.bytes)};
}

std::vector<std::string> git_child_environment(const std::vector<std::string>& environment,
                                               const std::vector<std::string>& args) {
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

GitResult<std::string> judge_git_result(const std::vector<std::string>& args, GitCommandResult result) {
  if (result.status.success()) {
    return std::move(result.out);
  }
  return git_failure(GitFailure::Code::Exit, git_failure_message(args, result.status, result.err));
}

}  // namespace zorbek::cli::target::git
