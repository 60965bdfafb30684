#pragma once
// Log levels and the directive filter that decides which events are logged.
//
// A filter is a list of directives separated by commas, each `target=level`,
// a bare `level` (the default for every target) or a bare `target` (everything
// of that target). A target directive covers the target itself and the targets
// below it (`zorbek_cli` covers `zorbek_cli::process`); the longest matching
// target wins, then the default. Without any matching directive nothing passes.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorbek::cli::log {

// Severity of an event or span; a higher value is more verbose.
enum class Level : std::uint8_t { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// The most verbose level a directive lets through; `Off` lets nothing through.
enum class LevelFilter : std::uint8_t { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

struct Directive {
  std::string target;  // empty: the default for all targets
  LevelFilter level = LevelFilter::Off;

  bool operator==(const Directive&) const = default;
};

struct FilterError {
  std::string message;  // names the directive that failed to parse
};

// The upper-case name of a level as log lines show it ("DEBUG").
[[nodiscard]] std::string_view level_name(Level level) noexcept;

class LogFilter {
 public:
  // A filter that lets nothing through (the directive "off").
  LogFilter() = default;
  explicit LogFilter(std::vector<Directive> directives);

  // Whether an event or span of `level` with `target` passes.
  [[nodiscard]] bool enabled(Level level, std::string_view target) const noexcept;
  // The most verbose level any directive allows; Off when nothing can pass.
  [[nodiscard]] LevelFilter max_level() const noexcept { return max_level_; }
  [[nodiscard]] const std::vector<Directive>& directives() const noexcept { return directives_; }

 private:
  std::vector<Directive> directives_;  // longest target first
  LevelFilter max_level_ = LevelFilter::Off;
};

// Parses comma-separated directives. Empty items are skipped; level names are
// case-insensitive; anything else (an unknown level, span or field selectors,
// characters that cannot be part of a target) is an error.
[[nodiscard]] std::expected<LogFilter, FilterError> parse_log_filter(std::string_view text);

// The filter taken from the log-filter variable's value: unset, not valid
// UTF-8, or unparsable all mean "off". Never fails.
[[nodiscard]] LogFilter log_filter_from_env(const char* value);

// The name of the log-filter environment variable.
inline constexpr const char* k_log_filter_variable = "ZORBEK_LOG";

}  // namespace zorbek::cli::log
