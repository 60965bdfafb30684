/*
 * Builds command-line errors and turns them into the text, stream and exit code that the user
 * gets. The display function picks a message by the variant's active member, and the output
 * function makes that message printable and ends the line, except for parser errors, whose
 * finished text goes out unchanged.
 */
#include "cli/args/cli_error.hpp"

#include <utility>

#include "cli/args/text.hpp"
#include "util/overloaded.hpp"

namespace zorbek::cli::args {
namespace {

// The explanation that follows an invalid value of a kind; empty where the
// value speaks for itself.
std::string_view value_suffix(ValueKind kind) {
  switch (kind) {
    case ValueKind::LineRange: return "; expected PATH:START-END with 1-based START <= END";
    case ValueKind::Duration:
    case ValueKind::DurationOrAuto: return "; expected a duration such as 90s or 5m";
    case ValueKind::ByteSize: return "; expected bytes with one of: B, KB, MB, GB, KiB, MiB, GiB";
    default: return {};
  }
}

}  // namespace

CliError invalid_value_error(std::string value, std::string option, ValueKind kind) {
  return CliError{CliError::InvalidValue{std::move(value), std::move(option), kind}};
}

CliError non_utf8_error(std::string option) { return CliError{CliError::NonUtf8{std::move(option)}}; }

std::string cli_error_display(const CliError& error) {
  // The visitor has one lambda for each member of the variant, so a newly added error does not
  // compile until it is given its text here.
  return std::visit(util::Overloaded{
                        [](const CliError::Parse& e) { return e.error.rendered; },
                        [](const CliError::ProgressHasNoRunConfig&) {
                          return std::string("the `progress` command does not produce a run configuration");
                        },
                        [](const CliError::MissingTargetSelector&) {
                          return std::string("at least one target selector is required");
                        },
                        [](const CliError::MissingTestArgv&) {
                          return std::string("at least one test argv element is required after `--`");
                        },
                        [](const CliError::InvalidValue& e) {
                          // Value 5XB for --max-memory with kind ByteSize gives "invalid
                          // --max-memory: 5XB; expected bytes with one of: B, KB, MB, GB, KiB,
                          // MiB, GiB".
                          return "invalid " + e.option + ": " + e.value + std::string(value_suffix(e.kind));
                        },
                        [](const CliError::NonUtf8& e) { return e.option + " must be valid UTF-8"; },
                        [](const CliError::InvalidRunConfig& e) { return core::run_config_error_display(e.error); },
                    },
                    error.detail);
}

CliErrorOutput cli_error_output(const CliError& error) {
  if (const auto* parse = std::get_if<CliError::Parse>(&error.detail)) {
    // One flag decides both the stream and the exit code, so the two cannot disagree for a help or
    // version request.
    bool display = parse->error.is_display_request();
    return {display, parse->error.rendered, display ? 0 : 2};
  }
  // Values echoed in the message are the user's; keep them from reaching
  // the terminal as control characters.
  return {false, printable_text(cli_error_display(error)) + "\n", 2};
}

}  // namespace zorbek::cli::args
