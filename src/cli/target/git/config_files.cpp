#include "cli/target/git/config_files.hpp"

#include <limits.h>
#include <stdlib.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <set>
#include <tuple>

#include "cli/target/git/text.hpp"
#include "util/text.hpp"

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

// Git stops following includes this deep.
constexpr int k_include_depth = 10;

// A value as Git reads it: a comment outside quotes ends it, quotes are
// dropped and a backslash takes the next character as it is.
std::string config_value(std::string_view raw) {
  std::string value;
  bool quoted = false;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (c == '"') {
      quoted = !quoted;
    } else if (!quoted && (c == '#' || c == ';')) {
      break;
    } else if (c == '\\' && i + 1 < raw.size()) {
      value.push_back(raw[++i]);
    } else {
      value.push_back(c);
    }
  }
  return std::string(trim_ascii_whitespace(value));
}

std::string directory_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string(".") : path.substr(0, std::max<std::size_t>(slash, 1));
}

// Adds the files `config` includes, and theirs, to `files`.
void add_includes(const std::string& config, const std::optional<std::string>& home, int depth,
                  std::set<std::string>& seen, std::vector<std::string>& files) {
  if (depth >= k_include_depth || platform::look_at_config_file(config).kind != ConfigFileLook::Kind::readable) {
    return;
  }
  std::vector<SkippedInput> unread;  // a file that cannot be read is looked at on its own
  const auto text = platform::read_ignore_input(config, unread);
  if (!text) {
    return;
  }
  for (const std::string& path : config_include_paths(*text)) {
    std::string target;
    if (path.starts_with("~/")) {
      if (!home) {
        continue;
      }
      target = *home + path.substr(1);
    } else if (path.starts_with("/")) {
      target = path;
    } else if (!path.empty()) {
      target = directory_of(config) + "/" + path;
    }
    if (!target.empty() && seen.insert(target).second) {
      files.push_back(target);
      add_includes(target, home, depth + 1, seen, files);
    }
  }
}

// What a look at a user's or the system's configuration file shows, its
// includes counted: unusable when it is, or when a file it includes (at any
// depth) is, since Git opens those too; `unusable` names the one.
struct ConfigSeen {
  ConfigFileLook::Kind kind = ConfigFileLook::Kind::absent;
  std::optional<SkippedInput> unusable;
};

ConfigSeen look_with_includes(const std::string& file, const std::optional<std::string>& home, const ConfigLook& look) {
  auto seen = look(file);
  if (seen.kind == ConfigFileLook::Kind::unusable) {
    return {seen.kind, SkippedInput{file, std::move(seen.reason)}};
  }
  if (seen.kind == ConfigFileLook::Kind::absent) {
    return {seen.kind, std::nullopt};
  }
  std::set<std::string> visited;
  std::vector<std::string> included;
  add_includes(file, home, 0, visited, included);
  for (const auto& target : included) {
    if (auto inner = look(target); inner.kind == ConfigFileLook::Kind::unusable) {
      return {inner.kind, SkippedInput{target, std::move(inner.reason)}};
    }
  }
  return {ConfigFileLook::Kind::readable, std::nullopt};
}

}  // namespace

std::vector<std::string> config_include_paths(std::string_view text) {
  std::vector<std::string> paths;
  bool in_include = false;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      end = text.size();
    }
    std::string_view line = trim_ascii_whitespace(text.substr(start, end - start));
    start = end + 1;
    if (line.starts_with('[')) {
      std::size_t name_end = 1;
      while (name_end < line.size() && line[name_end] != ']' && line[name_end] != '"' && line[name_end] != ' ' &&
             line[name_end] != '\t') {
        ++name_end;
      }
      const std::string name = util::ascii_lower(line.substr(1, name_end - 1));
      in_include = name == "include" || name == "includeif";
      const std::size_t close = line.find(']', name_end);
      line = close == std::string_view::npos ? std::string_view() : trim_ascii_whitespace(line.substr(close + 1));
    }
    if (!in_include || line.empty() || line.front() == '#' || line.front() == ';') {
      continue;
    }
    const std::size_t eq = line.find('=');
    if (eq != std::string_view::npos && util::ascii_lower(trim_ascii_whitespace(line.substr(0, eq))) == "path") {
      paths.push_back(config_value(line.substr(eq + 1)));
    }
  }
  return paths;
}

RepositoryConfigFiles repository_config_files(const std::string& root, const std::optional<std::string>& home) {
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
    std::set<std::string> seen;
    for (std::string config : {directories->common_dir + "/config", directories->git_dir + "/config.worktree"}) {
      out.files.push_back(config);
      add_includes(config, home, 0, seen, out.files);
    }
    out.files.push_back(directories->git_dir + "/HEAD");
    out.files.push_back(directories->git_dir + "/index");
    out.files.push_back(directories->common_dir + "/info/exclude");
    out.files.push_back(directories->common_dir + "/info/attributes");
  }
  // The ignore and attributes files of each directory on the way down.
  const std::string below(resolved);
  for (std::string dir = *top;;) {
    const std::string prefix = dir == "/" ? std::string() : dir;
    out.files.push_back(prefix + "/.gitignore");
    out.files.push_back(prefix + "/.gitattributes");
    if (dir.size() >= below.size()) {
      break;
    }
    dir = below.substr(0, below.find('/', dir.size() + 1));
  }
  return out;
}

std::vector<SkippedInput> work_tree_ignore_files(const std::string& root, const std::vector<SkippedInput>& unusable) {
  std::vector<SkippedInput> found;
  char resolved[PATH_MAX];
  if (unusable.empty() || ::realpath(root.c_str(), resolved) == nullptr) {
    return found;
  }
  const auto top = platform::enclosing_work_tree(resolved);
  if (!top) {
    return found;
  }
  const std::string inside = *top == "/" ? std::string("/") : *top + "/";
  for (const SkippedInput& input : unusable) {
    std::string path = input.path;
    if (!path.starts_with('/')) {
      path = std::string(resolved) + "/" + (path.starts_with("./") ? path.substr(2) : path);
    }
    const bool ignore_file = path.ends_with("/.gitignore");
    const bool in_tree = path.starts_with(inside) && !path.substr(inside.size()).starts_with(".git/");
    if (ignore_file && in_tree) {
      found.push_back(SkippedInput{std::move(path), input.reason});
    }
  }
  return found;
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

  const auto home_variable = variable(environment, "HOME");
  const std::optional<std::string> home =
      home_variable ? std::optional<std::string>(*home_variable) : std::optional<std::string>();
  const auto nosystem = variable(environment, "GIT_CONFIG_NOSYSTEM");
  if (!nosystem || !is_true(*nosystem)) {
    const std::string system(variable(environment, "GIT_CONFIG_SYSTEM").value_or(k_system_git_config));
    if (auto seen = look_with_includes(system, home, look); seen.unusable) {
      choice.skipped.push_back(std::move(*seen.unusable));
      set_variable(environment, "GIT_CONFIG_NOSYSTEM", "1");
    }
  }

  const auto global = variable(environment, "GIT_CONFIG_GLOBAL");
  const std::vector<std::string> files =
      global ? std::vector<std::string>{std::string(*global)} : default_global_files(environment);
  std::optional<std::string> readable;
  bool kept_out = false;
  for (const auto& file : files) {
    auto seen = look_with_includes(file, home, look);
    if (seen.unusable) {
      choice.skipped.push_back(std::move(*seen.unusable));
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

UserGitInputs user_git_inputs(const std::vector<std::string>& environment) {
  UserGitInputs inputs;
  inputs.excludes_file = platform::global_git_excludes().path;
  const auto xdg = variable(environment, "XDG_CONFIG_HOME");
  const auto home = variable(environment, "HOME");
  if (xdg && !xdg->empty()) {
    inputs.attributes_file = std::string(*xdg) + "/git/attributes";
  } else if (home) {
    inputs.attributes_file = std::string(*home) + "/.config/git/attributes";
  }
  return inputs;
}

void keep_from_unusable_inputs(GitConfigChoice& choice, const UserGitInputs& inputs, const ConfigLook& look) {
  if (choice.refused) {
    return;
  }
  std::vector<std::string>& environment = choice.environment;
  auto keep_from = [&](const std::optional<std::string>& file, std::string_view key) {
    if (!file) {
      return;
    }
    auto seen = look(*file);
    if (seen.kind != ConfigFileLook::Kind::unusable) {
      return;
    }
    choice.skipped.push_back(SkippedInput{*file, std::move(seen.reason)});
    // Entries of the environment come after every file, so this one holds.
    std::uint32_t count = 0;
    if (const auto given = variable(environment, "GIT_CONFIG_COUNT")) {
      std::ignore = std::from_chars(given->data(), given->data() + given->size(), count);
    }
    set_variable(environment, "GIT_CONFIG_KEY_" + std::to_string(count), key);
    set_variable(environment, "GIT_CONFIG_VALUE_" + std::to_string(count), "/dev/null");
    set_variable(environment, "GIT_CONFIG_COUNT", std::to_string(count + 1));
  };
  keep_from(inputs.excludes_file, "core.excludesFile");
  keep_from(inputs.attributes_file, "core.attributesFile");
  const auto nosystem = variable(environment, "GIT_ATTR_NOSYSTEM");
  if (!nosystem || !is_true(*nosystem)) {
    const std::string system(k_system_git_attributes);
    if (auto seen = look(system); seen.kind == ConfigFileLook::Kind::unusable) {
      choice.skipped.push_back(SkippedInput{system, std::move(seen.reason)});
      set_variable(environment, "GIT_ATTR_NOSYSTEM", "1");
    }
  }
}

}  // namespace zorbek::cli::target::git
