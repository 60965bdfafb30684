/*
 * Turns option texts that were stored as typed into typed values, or into a CliError that carries
 * the option's name. The readers share no state and can be called in any order. Metrics paths go
 * through path_text_option as their last step, and both duration readers rest on
 * parse_duration_text.
 */
#include "cli/args/option_values.hpp"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <utility>

#include "cli/args/duration.hpp"
#include "cli/args/text.hpp"
#include "util/utf8.hpp"

namespace zorbek::cli::args {
namespace {

// An unsigned 32-bit line number: optional "+", digits, at most 4294967295.
std::optional<std::uint32_t> line_number(std::string_view text) {
  std::optional<std::uint64_t> value = parse_unsigned_decimal(text);
  // The bound is tested on the 64-bit value before the cast; 4294967296 would otherwise wrap to 0.
  if (!value || *value > UINT32_MAX) {
    return std::nullopt;
  }
  return static_cast<std::uint32_t>(*value);
}

}  // namespace

std::expected<std::string, CliError> path_text_option(std::string_view path, std::string_view option) {
  if (!util::is_valid_utf8(path)) {
    return std::unexpected(non_utf8_error(std::string(option)));
  }
  return std::string(path);
}

std::expected<std::string, CliError> resolve_metrics_path(std::string_view path, std::string_view option) {
  std::string resolved;
  if (!path.empty() && path.front() == '/') {
    resolved = std::string(path);
  } else {
    std::error_code ec;
    std::filesystem::path cwd = std::filesystem::current_path(ec);
    if (ec) {
      return std::unexpected(invalid_value_error(ec.message(), std::string(option), ValueKind::AbsolutePath));
    }
    // A relative path keeps its dots: "../m.json" under /work becomes "/work/../m.json". An empty
    // path is no error here and gives "/work/".
    resolved = (cwd / std::filesystem::path(std::string(path))).native();
  }
  // The check covers the joined result, because the current directory may itself contain bytes
  // that are not UTF-8.
  return path_text_option(resolved, option);
}

std::expected<LineSelection, CliError> parse_line_selection(std::string_view text, std::string_view option) {
  auto fail = [&] {
    return std::unexpected(invalid_value_error(std::string(text), std::string(option), ValueKind::LineRange));
  };
  std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos || colon == 0) {
    return fail();
  }
  std::string_view range = text.substr(colon + 1);
  std::size_t dash = range.find('-');
  // Without a dash both ends read the same text, so "f.py:7" selects 7 to 7.
  std::string_view start_text = dash == std::string_view::npos ? range : range.substr(0, dash);
  std::string_view end_text = dash == std::string_view::npos ? range : range.substr(dash + 1);
  std::optional<std::uint32_t> start = line_number(start_text);
  std::optional<std::uint32_t> end = line_number(end_text);
  // Lines count from 1 and the range is inclusive, so 0 and a reversed range such as 5-3 are
  // refused.
  if (!start || !end || *start < 1 || *start > *end) {
    return fail();
  }
  std::string path(text.substr(0, colon));
  std::replace(path.begin(), path.end(), '\\', '/');
  return LineSelection{std::move(path), LineRange{*start, *end}};
}

std::expected<SymbolSelection, CliError> parse_symbol_selection(std::string_view text, std::string_view option) {
  std::size_t colon = text.find(':');
  // A colon in first or last place leaves one part empty. Later colons stay in the second part:
  // "a:b:c" gives "a" and "b:c".
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == text.size()) {
    return std::unexpected(invalid_value_error(std::string(text), std::string(option), ValueKind::Symbol));
  }
  return SymbolSelection{std::string(text.substr(0, colon)), std::string(text.substr(colon + 1))};
}

std::expected<core::Duration, CliError> parse_duration_option(std::string_view text, std::string_view option) {
  std::optional<core::Duration> value = parse_duration_text(text);
  if (!value) {
    return std::unexpected(invalid_value_error(std::string(text), std::string(option), ValueKind::Duration));
  }
  return *value;
}

std::expected<core::MutantTimeout, CliError> parse_mutant_timeout_option(std::string_view text,
                                                                         std::string_view option) {
  if (text == "auto") {
    return core::MutantTimeout::automatic();
  }
  std::optional<core::Duration> value = parse_duration_text(text);
  if (!value) {
    return std::unexpected(invalid_value_error(std::string(text), std::string(option), ValueKind::DurationOrAuto));
  }
  return core::MutantTimeout::of(*value);
}

}  // namespace zorbek::cli::args
