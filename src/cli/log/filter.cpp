/*
 * Parses comma-separated directives into a filter and decides whether a level and target pass it.
 * Parsing trims each item and stops at the first bad one; the constructor then orders the
 * directives so that a query can let the first covering one decide. Queries change nothing, so
 * threads may share a finished filter.
 */
#include "cli/log/filter.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "util/text.hpp"
#include "util/utf8.hpp"

namespace zorbek::cli::log {
namespace {

struct LevelName {
  std::string_view name;
  LevelFilter level;
};

constexpr std::array<LevelName, 6> k_level_names{{
    {"off", LevelFilter::Off},
    {"error", LevelFilter::Error},
    {"warn", LevelFilter::Warn},
    {"info", LevelFilter::Info},
    {"debug", LevelFilter::Debug},
    {"trace", LevelFilter::Trace},
}};

// Indexed by the level's value minus one, so the order must follow `Level`, which starts with
// Error at 1.
constexpr std::array<std::string_view, 5> k_upper_names{"ERROR", "WARN", "INFO", "DEBUG", "TRACE"};

std::optional<LevelFilter> level_from_name(std::string_view text) {
  for (const auto& row : k_level_names) {
    if (util::equals_ascii_ignoring_case(text, row.name)) {
      return row.level;
    }
  }
  return std::nullopt;
}

bool is_target_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == ':' ||
         c == '-' || c == '.';
}

bool is_valid_target(std::string_view target) {
  return !target.empty() && std::all_of(target.begin(), target.end(), is_target_char);
}

std::string_view trim(std::string_view text) {
  constexpr std::string_view k_space = " \t\r\n";
  size_t first = text.find_first_not_of(k_space);
  if (first == std::string_view::npos) {
    return {};
  }
  size_t last = text.find_last_not_of(k_space);
  return text.substr(first, last - first + 1);
}

std::expected<Directive, FilterError> parse_directive(std::string_view item) {
  auto invalid = [&] { return std::unexpected(FilterError{"invalid log directive '" + std::string(item) + "'"}); };
  size_t eq = item.find('=');
  if (eq == std::string_view::npos) {
    // Level names are tried before targets, so `info` alone sets the default for all targets; a
    // target of that name needs the `info=debug` form.
    if (auto level = level_from_name(item)) {
      return Directive{"", *level};
    }
    if (!is_valid_target(item)) {
      return invalid();
    }
    return Directive{std::string(item), LevelFilter::Trace};
  }
  std::string_view target = trim(item.substr(0, eq));
  auto level = level_from_name(trim(item.substr(eq + 1)));
  // Only the first '=' splits the item, so `a=b=info` fails on the level text `b=info`. An empty
  // target, as in `=info`, is refused as well: the default is written as a bare level.
  if (!level || !is_valid_target(target)) {
    return invalid();
  }
  return Directive{std::string(target), *level};
}

// A target directive covers its own target and the module paths below it.
bool covers(std::string_view directive_target, std::string_view target) {
  if (directive_target.empty()) {
    return true;
  }
  if (!target.starts_with(directive_target)) {
    return false;
  }
  // The prefix must end where a path segment ends: `zorbek_cli` covers `zorbek_cli::plan` but not
  // `zorbek_client`.
  return target.size() == directive_target.size() || target.substr(directive_target.size()).starts_with("::");
}

}  // namespace

std::string_view level_name(Level level) noexcept { return k_upper_names[static_cast<size_t>(level) - 1]; }

LogFilter::LogFilter(std::vector<Directive> directives) : directives_(std::move(directives)) {
  // Longest target first, so the first covering directive is the most specific;
  // among equal targets the later directive wins, as a user writing it expects.
  std::reverse(directives_.begin(), directives_.end());
  // The sort must be stable to keep the reversed order among targets of equal length.
  // `info,a=warn,a=debug` becomes `a=debug`, `a=warn`, `info`, so `a=debug` decides for `a`. The
  // default has an empty target and therefore ends up last.
  std::stable_sort(directives_.begin(), directives_.end(),
                   [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
  for (const auto& d : directives_) {
    max_level_ = std::max(max_level_, d.level);
  }
}

bool LogFilter::enabled(Level level, std::string_view target) const noexcept {
  // Refuses without a scan what no directive could allow. Both enums share their numbering, and
  // Off is 0 while levels start at 1, so Off refuses every level.
  if (static_cast<uint8_t>(level) > static_cast<uint8_t>(max_level_)) {
    return false;
  }
  for (const auto& d : directives_) {
    if (covers(d.target, target)) {
      // The most specific directive decides alone, even if a broader one allows more: with
      // `trace,zorbek_cli::plan=off`, plan events are refused.
      return static_cast<uint8_t>(level) <= static_cast<uint8_t>(d.level);
    }
  }
  return false;
}

std::expected<LogFilter, FilterError> parse_log_filter(std::string_view text) {
  std::vector<Directive> directives;
  while (true) {
    size_t comma = text.find(',');
    // For the last item `comma` is npos, and `substr` then takes the rest of the text.
    std::string_view item = trim(text.substr(0, comma));
    if (!item.empty()) {
      auto directive = parse_directive(item);
      if (!directive) {
        return std::unexpected(std::move(directive).error());
      }
      directives.push_back(std::move(*directive));
    }
    if (comma == std::string_view::npos) {
      break;
    }
    text.remove_prefix(comma + 1);
  }
  return LogFilter(std::move(directives));
}

LogFilter log_filter_from_env(const char* value) {
  // The null test must come first, since the calls after it read `value` as a string.
  if (value == nullptr || !util::is_valid_utf8(value)) {
    return LogFilter();
  }
  auto parsed = parse_log_filter(value);
  return parsed ? std::move(*parsed) : LogFilter();
}

}  // namespace zorbek::cli::log
