#pragma once
// Gitignore-syntax patterns: one line of an ignore file or one override glob,
// compiled once and matched against '/'-separated paths relative to the
// pattern's base directory. Matching is case-sensitive and byte-wise.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace zorbek::platform {

// How a compile treats a '[' that never closes. Ignore files and discovery
// overrides take it as a literal byte; callers that must refuse it ask for
// an error.
enum class UnclosedClass : std::uint8_t { literal, error };

// Why a pattern did not compile; `message` names the pattern.
struct GlobError {
  std::string message;
  friend bool operator==(const GlobError&, const GlobError&) = default;
};

// One compiled rule. `negated` is a "!" rule; `directory_only` came from a
// trailing '/'; `anchored` rules match the whole path from the base, the
// others match the final component at any depth.
class GlobRule {
 public:
  [[nodiscard]] bool negated() const { return negated_; }
  [[nodiscard]] bool directory_only() const { return directory_only_; }
  [[nodiscard]] bool anchored() const { return anchored_; }
  [[nodiscard]] const std::string& source() const { return source_; }

  // True when `path` (relative to the base, no leading '/') matches; a
  // directory-only rule never matches a non-directory. Negation is not
  // applied here: the caller decides what a match of a "!" rule means.
  [[nodiscard]] bool matches(std::string_view path, bool is_directory) const;

 private:
  friend std::expected<std::optional<GlobRule>, GlobError> compile_gitignore_line(std::string_view line,
                                                                                  UnclosedClass unclosed);
  enum class Shape : std::uint8_t { wildcard, literal, suffix };

  std::string source_;   // the line as given
  std::string pattern_;  // body after '!', leading '/' and trailing '/' removed
  std::string literal_;  // literal text for the literal and suffix shapes
  Shape shape_ = Shape::wildcard;
  bool negated_ = false;
  bool directory_only_ = false;
  bool anchored_ = false;
};

// Compiles one gitignore line. A blank line or a comment yields no rule
// (nullopt). Trailing spaces are dropped unless escaped with '\'.
[[nodiscard]] std::expected<std::optional<GlobRule>, GlobError> compile_gitignore_line(
    std::string_view line, UnclosedClass unclosed = UnclosedClass::literal);

// Matches `text` against a gitignore-style wildcard in pathname mode: '*',
// '?' and classes never match '/', "**" between separators spans
// directories, '\' escapes the next byte. Exposed for tests.
[[nodiscard]] bool wildcard_match(std::string_view pattern, std::string_view text);

}  // namespace zorbek::platform
