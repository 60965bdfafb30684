/*
 * Turns ignore text and override patterns into rule lists, answers for a path by scanning a list
 * from its last rule back, and finds the user's global excludes file. parse_ignore_text drops
 * lines that fail to compile, while OverrideGlobs::add hands the error to its caller.
 * global_git_excludes reads its configuration through read_ignore_input, which records an unusable
 * file and lets the lookup go on.
 */
#include "platform/walk/ignore.hpp"

#include <cctype>
#include <cstdlib>

#include "platform/fd/rooted_file.hpp"
#include "util/text.hpp"

namespace zorbek::platform {
namespace {

std::string_view trim(std::string_view text) {
  // std::isspace is undefined for negative values other than EOF, hence the cast to unsigned char.
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front())) != 0) {
    text.remove_prefix(1);
  }
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())) != 0) {
    text.remove_suffix(1);
  }
  return text;
}

// The value of core.excludesFile in one Git config text, if set there. Only
// the plain `[core]` section form and simple or double-quoted values are
// understood; anything else leaves the default in force.
std::optional<std::string> excludes_file_in_config(std::string_view text) {
  std::optional<std::string> found;
  bool in_core = false;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      end = text.size();
    }
    std::string_view line = trim(text.substr(start, end - start));
    // Moved on before any `continue`, so a skipped line cannot be read again. After the last line
    // `start` exceeds the text size and the loop ends.
    start = end + 1;
    if (line.empty() || line.front() == '#' || line.front() == ';') {
      continue;
    }
    if (line.front() == '[') {
      const std::size_t close = line.find(']');
      in_core = close != std::string_view::npos && util::ascii_lower(trim(line.substr(1, close - 1))) == "core";
      continue;
    }
    const std::size_t eq = line.find('=');
    if (!in_core || eq == std::string_view::npos || util::ascii_lower(trim(line.substr(0, eq))) != "excludesfile") {
      continue;
    }
    std::string_view value = trim(line.substr(eq + 1));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      value = value.substr(1, value.size() - 2);
    }
    // A later setting replaces an earlier one. An empty value still counts as set: it keeps the
    // default path out, and the walker then reads no global excludes.
    found = std::string(value);
  }
  return found;
}

}  // namespace

IgnoreVerdict IgnoreRules::verdict(std::string_view path, bool is_directory) const {
  for (auto it = rules_.rbegin(); it != rules_.rend(); ++it) {
    if (it->matches(path, is_directory)) {
      return it->negated() ? IgnoreVerdict::whitelist : IgnoreVerdict::ignore;
    }
  }
  return IgnoreVerdict::none;
}

IgnoreRules parse_ignore_text(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) {
    text.remove_prefix(3);
  }
  IgnoreRules rules;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      end = text.size();
    }
    auto rule = compile_gitignore_line(text.substr(start, end - start), UnclosedClass::literal);
    // The outer test fails for a line that does not compile, the inner one for a blank line or
    // comment.
    if (rule && *rule) {
      rules.add(std::move(**rule));
    }
    start = end + 1;
  }
  return rules;
}

std::expected<void, GlobError> OverrideGlobs::add(std::string_view pattern, UnclosedClass unclosed) {
  auto rule = compile_gitignore_line(pattern, unclosed);
  if (!rule) {
    return std::unexpected(std::move(rule).error());
  }
  if (*rule) {
    // Only a plain pattern turns on the rule that unmatched files are ignored; a set of "!"
    // patterns alone leaves them unmentioned.
    has_whitelist_ = has_whitelist_ || !(*rule)->negated();
    rules_.push_back(std::move(**rule));
  }
  return {};
}

// The verdicts are the reverse of those in IgnoreRules. After adding "*.cpp" and then "!gen.cpp",
// "gen.cpp" is ignored, "a.cpp" is whitelisted, "a.hpp" is ignored for want of a match, and a
// directory "src" gets `none`, so files below it can still be reached.
IgnoreVerdict OverrideGlobs::verdict(std::string_view path, bool is_directory) const {
  for (auto it = rules_.rbegin(); it != rules_.rend(); ++it) {
    if (it->matches(path, is_directory)) {
      return it->negated() ? IgnoreVerdict::ignore : IgnoreVerdict::whitelist;
    }
  }
  if (has_whitelist_ && !is_directory) {
    return IgnoreVerdict::ignore;
  }
  return IgnoreVerdict::none;
}

std::optional<std::string> read_ignore_input(const std::string& path, std::vector<SkippedInput>& skipped) {
  auto text = read_bounded_file(path, k_max_ignore_input_bytes, FinalLink::follow);
  if (text) {
    return std::move(*text);
  }
  if (text.error().kind != RootedFileError::Kind::not_found) {
    skipped.push_back(SkippedInput{path, std::move(text).error().message});
  }
  return std::nullopt;
}

GlobalExcludes global_git_excludes() {
  GlobalExcludes out;
  const char* home = std::getenv("HOME");
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  std::string xdg_dir;
  // An empty variable is treated like an unset one, here and for HOME.
  if (xdg != nullptr && *xdg != '\0') {
    xdg_dir = xdg;
  } else if (home != nullptr && *home != '\0') {
    xdg_dir = std::string(home) + "/.config";
  }
  std::optional<std::string> configured;
  // Later files win, as in Git: the XDG file, then ~/.gitconfig.
  if (!xdg_dir.empty()) {
    if (auto text = read_ignore_input(xdg_dir + "/git/config", out.skipped)) {
      if (auto value = excludes_file_in_config(*text)) {
        configured = value;
      }
    }
  }
  if (home != nullptr && *home != '\0') {
    if (auto text = read_ignore_input(std::string(home) + "/.gitconfig", out.skipped)) {
      if (auto value = excludes_file_in_config(*text)) {
        configured = value;
      }
    }
  }
  if (configured) {
    // Only the '~' is replaced: with HOME "/h", "~/ignore" becomes "/h/ignore".
    if (configured->starts_with("~/") && home != nullptr) {
      out.path = std::string(home) + configured->substr(1);
    } else {
      out.path = std::move(configured);
    }
  } else if (!xdg_dir.empty()) {
    out.path = xdg_dir + "/git/ignore";
  }
  return out;
}

}  // namespace zorbek::platform
