#pragma once
// Rule lists: the rules of one ignore file, and override glob sets given on
// the command line. Both answer, for one root-relative path, whether the
// path is ignored, explicitly kept, or not mentioned.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/walk/glob.hpp"

namespace zorbek::platform {

// What the last matching rule said about a path.
enum class IgnoreVerdict : std::uint8_t { none, ignore, whitelist };

// The rules of one ignore file, in file order; the last match decides. A
// plain rule ignores, a "!" rule keeps.
class IgnoreRules {
 public:
  void add(GlobRule rule) { rules_.push_back(std::move(rule)); }
  [[nodiscard]] bool empty() const { return rules_.empty(); }
  [[nodiscard]] IgnoreVerdict verdict(std::string_view path, bool is_directory) const;

 private:
  std::vector<GlobRule> rules_;
};

// Parses ignore-file text: one rule per line, a leading UTF-8 byte-order
// mark skipped, lines that do not compile dropped (as Git drops them).
[[nodiscard]] IgnoreRules parse_ignore_text(std::string_view text);

// Override globs, relative to the walk root: a plain pattern whitelists, a
// "!" pattern ignores, the pattern added last decides. Once any plain
// pattern exists, a file that matches none is ignored; a directory that
// matches none is still entered.
class OverrideGlobs {
 public:
  // Adds one pattern as written; a pattern that does not compile is refused
  // and leaves the set unchanged.
  std::expected<void, GlobError> add(std::string_view pattern, UnclosedClass unclosed = UnclosedClass::literal);
  [[nodiscard]] bool empty() const { return rules_.empty(); }
  [[nodiscard]] IgnoreVerdict verdict(std::string_view path, bool is_directory) const;

 private:
  std::vector<GlobRule> rules_;
  bool has_whitelist_ = false;
};

// The user's global Git excludes file: core.excludesFile of the user's Git
// configuration, else $XDG_CONFIG_HOME/git/ignore or ~/.config/git/ignore.
// Nullopt when no home is known. Reads the environment and config files only.
[[nodiscard]] std::optional<std::string> global_git_excludes_path();

}  // namespace zorbek::platform
