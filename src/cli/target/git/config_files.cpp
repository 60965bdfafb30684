#include "cli/target/git/config_files.hpp"

#include <limits.h>
#include <stdlib.h>

#include <algorithm>
#include <cctype>
#include <charconv>

namespace zorbek::cli::target::git {
namespace {

using platform::ConfigFileLook;
using platform::SkippedInput;

// The value the child would read with getenv: the first entry of the name.
std::optional<std::string_view> variable(const std::vector<std::string>& environment, std::string_view name) {
  for (const auto& entry : environment) {
    if (entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=') {
      return std::string_view(entry).substr(name.size() + 1);
    }
  }
  return std::nullopt;
}

void set_variable(std::vector<std::string>& environment, std::string_view name, std::string_view value) {
  std::erase_if(environment, [name](const std::string& entry) {
    return entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=';
  });
  environment.push_back(std::string(name) + "=" + std::string(value));
}

// Git's reading of a boolean variable: "true", "yes", "on" (any case) or a
// non-zero number.
bool is_true(std::string_view value) {
  std::string lower(value);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (lower == "true" || lower == "yes" || lower == "on") {
    return true;
  }
  long number = 0;
  const auto [end, error] = std::from_chars(lower.data(), lower.data() + lower.size(), number);
  return error == std::errc() && end == lower.data() + lower.size() && number != 0;
}

// The global files Git reads when GIT_CONFIG_GLOBAL is not set, in its order.
std::vector<std::string> default_global_files(const std::vector<std::string>& environment) {
  std::vector<std::string> files;
  const auto home = variable(environment, "HOME");
  const auto xdg = variable(environment, "XDG_CONFIG_HOME");
  if (xdg && !xdg->empty()) {
    files.push_back(std::string(*xdg) + "/git/config");
  } else if (home) {
    files.push_back(std::string(*home) + "/.config/git/config");
  }
  if (home) {
    files.push_back(std::string(*home) + "/.gitconfig");
  }
  return files;
}

}  // namespace

RepositoryConfigFiles repository_config_files(const std::string& root) {
  RepositoryConfigFiles out;
  char resolved[PATH_MAX];
  if (::realpath(root.c_str(), resolved) == nullptr) {
    return out;  // git fails at once without a working directory
  }
  const auto top = platform::enclosing_work_tree(resolved);
  if (!top) {
    return out;
  }
  if (auto directories = platform::git_directories(*top, out.unusable)) {
    out.files.push_back(directories->common_dir + "/config");
    out.files.push_back(directories->git_dir + "/config.worktree");
  }
  return out;
}

GitConfigChoice choose_git_configuration(std::vector<std::string> environment, const RepositoryConfigFiles& repository,
                                         const ConfigLook& look) {
  GitConfigChoice choice;
  if (!repository.unusable.empty()) {
    choice.refused = repository.unusable.front();
  }
  for (const auto& file : repository.files) {
    if (choice.refused) {
      break;
    }
    if (auto seen = look(file); seen.kind == ConfigFileLook::Kind::unusable) {
      choice.refused = SkippedInput{file, std::move(seen.reason)};
    }
  }
  if (choice.refused) {
    choice.environment = std::move(environment);
    return choice;
  }

  const auto nosystem = variable(environment, "GIT_CONFIG_NOSYSTEM");
  if (!nosystem || !is_true(*nosystem)) {
    const std::string system(variable(environment, "GIT_CONFIG_SYSTEM").value_or(k_system_git_config));
    if (auto seen = look(system); seen.kind == ConfigFileLook::Kind::unusable) {
      choice.skipped.push_back(SkippedInput{system, std::move(seen.reason)});
      set_variable(environment, "GIT_CONFIG_NOSYSTEM", "1");
    }
  }

  const auto global = variable(environment, "GIT_CONFIG_GLOBAL");
  const std::vector<std::string> files =
      global ? std::vector<std::string>{std::string(*global)} : default_global_files(environment);
  std::optional<std::string> readable;
  bool kept_out = false;
  for (const auto& file : files) {
    auto seen = look(file);
    if (seen.kind == ConfigFileLook::Kind::unusable) {
      choice.skipped.push_back(SkippedInput{file, std::move(seen.reason)});
      kept_out = true;
    } else if (seen.kind == ConfigFileLook::Kind::readable) {
      readable = file;
    }
  }
  // The child reads the readable one of the two files, or none.
  if (kept_out) {
    set_variable(environment, "GIT_CONFIG_GLOBAL", readable.value_or("/dev/null"));
  }
  choice.environment = std::move(environment);
  return choice;
}

}  // namespace zorbek::cli::target::git
