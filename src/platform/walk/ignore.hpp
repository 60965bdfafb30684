#pragma once
// Rule lists: the rules of one ignore file, and override glob sets given on
// the command line. Both answer, for one root-relative path, whether the
// path is ignored, explicitly kept, or not mentioned.

#include <cstddef>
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

// An ignore or Git configuration file that exists but could not be used, so
// the walk went on without it: `path` as opened, `reason` as in "is a FIFO,
// not a regular file".
struct SkippedInput {
  std::string path;
  std::string reason;
  bool operator==(const SkippedInput&) const = default;
};

// The most bytes one ignore or configuration file may hold; such files are
// small, and a larger one is skipped rather than read into memory.
inline constexpr std::size_t k_max_ignore_input_bytes = 8 * 1024 * 1024;

// Reads one ignore or configuration file that lies outside the walked tree
// (the user's configuration, info/exclude, a parent's .gitignore). Links are
// followed, as Git follows them there; a FIFO, socket or device is never
// waited on. Nothing when the file is absent; when it exists but is not a
// regular file, is too large or cannot be read, it is added to `skipped` and
// nothing is returned.
[[nodiscard]] std::optional<std::string> read_ignore_input(const std::string& path, std::vector<SkippedInput>& skipped);

// The user's global Git excludes file and the configuration files skipped on
// the way to it.
struct GlobalExcludes {
  std::optional<std::string> path;
  std::vector<SkippedInput> skipped;
};

// The user's global Git excludes file: core.excludesFile of the user's Git
// configuration, else $XDG_CONFIG_HOME/git/ignore or ~/.config/git/ignore.
// No path when no home is known. Reads the environment and config files only;
// a configuration file that cannot be used counts as having no setting.
[[nodiscard]] GlobalExcludes global_git_excludes();

}  // namespace zorbek::platform
