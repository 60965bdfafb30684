#include "cli/args/cli_error.hpp"

#include <array>
#include <utility>

#include "cli/args/text.hpp"
#include "util/overloaded.hpp"

namespace zorbek::cli::args {
namespace {

constexpr std::string_view k_line_suffix = "; expected PATH:START-END with 1-based START <= END";
constexpr std::string_view k_duration_suffix = "; expected a duration such as 90s or 5m";
constexpr std::string_view k_bytes_suffix = "; expected bytes with one of: B, KB, MB, GB, KiB, MiB, GiB";

// The explanation that follows an invalid value, chosen by option name.
constexpr std::array<std::pair<std::string_view, std::string_view>, 10> k_value_suffixes{{
    {"--line", k_line_suffix},
    {"--analyzer-timeout", k_duration_suffix},
    {"--baseline-timeout", k_duration_suffix},
    {"--mutant-timeout", k_duration_suffix},
    {"--total-timeout", k_duration_suffix},
    {"--max-memory", k_bytes_suffix},
    {"--max-output", k_bytes_suffix},
    {"--max-copy-size", k_bytes_suffix},
    {"--max-workspace-size", k_bytes_suffix},
    {"--min-free-space", k_bytes_suffix},
}};

std::string_view value_suffix(std::string_view option) {
  for (const auto& [name, suffix] : k_value_suffixes) {
    if (name == option) {
      return suffix;
    }
  }
  return {};
}

}  // namespace

CliError invalid_value_error(std::string value, std::string option) {
  return CliError{CliError::InvalidValue{std::move(value), std::move(option)}};
}

CliError non_utf8_error(std::string option) { return CliError{CliError::NonUtf8{std::move(option)}}; }

std::string cli_error_display(const CliError& error) {
  return std::visit(
      util::Overloaded{
          [](const CliError::Parse& e) { return e.error.rendered; },
          [](const CliError::ProgressHasNoRunConfig&) {
            return std::string("the `progress` command does not produce a run configuration");
          },
          [](const CliError::MissingTargetSelector&) { return std::string("at least one target selector is required"); },
          [](const CliError::MissingTestArgv&) {
            return std::string("at least one test argv element is required after `--`");
          },
          [](const CliError::InvalidValue& e) {
            return "invalid " + e.option + ": " + e.value + std::string(value_suffix(e.option));
          },
          [](const CliError::NonUtf8& e) { return e.option + " must be valid UTF-8"; },
          [](const CliError::InvalidRunConfig& e) { return core::run_config_error_display(e.error); },
      },
      error.detail);
}

CliErrorOutput cli_error_output(const CliError& error) {
  if (const auto* parse = std::get_if<CliError::Parse>(&error.detail)) {
    bool display = parse->error.is_display_request();
    return {display, parse->error.rendered, display ? 0 : 2};
  }
  // Values echoed in the message are the user's; keep them from reaching
  // the terminal as control characters.
  return {false, printable_text(cli_error_display(error)) + "\n", 2};
}

}  // namespace zorbek::cli::args
