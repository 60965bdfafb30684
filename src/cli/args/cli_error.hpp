#pragma once
// The error type of the whole command line. Its display texts are what users
// see; the command body prints them and decides the exit code.

#include <string>
#include <variant>

#include "cli/args/command_def.hpp"
#include "core/run_config_rules.hpp"

namespace zorbek::cli::args {

struct CliError {
  // The parser refused the arguments, or help or the version was asked for.
  struct Parse {
    ParseError error;
  };
  struct ProgressHasNoRunConfig {};
  struct MissingTargetSelector {};
  struct MissingTestArgv {};
  // `option` is the option's name as the table spells it ("--line", ...);
  // `kind` chooses the explanation that follows the value.
  struct InvalidValue {
    std::string value;
    std::string option;
    ValueKind kind = ValueKind::Text;
  };
  struct NonUtf8 {
    std::string option;
  };

  struct InvalidRunConfig {
    core::RunConfigError error;
  };

  std::variant<Parse, ProgressHasNoRunConfig, MissingTargetSelector, MissingTestArgv, InvalidValue, NonUtf8,
               InvalidRunConfig>
      detail;
};

[[nodiscard]] CliError invalid_value_error(std::string value, std::string option, ValueKind kind = ValueKind::Text);
[[nodiscard]] CliError non_utf8_error(std::string option);

// The error's text alone: no prefix, no line feed. A parse error shows the
// parser's rendering.
[[nodiscard]] std::string cli_error_display(const CliError& error);

// What reaches the user for an error, and the exit code that follows.
struct CliErrorOutput {
  bool to_stdout = false;  // help and version requests
  std::string text;        // written exactly, final line feed included
  int exit_code = 2;
};

[[nodiscard]] CliErrorOutput cli_error_output(const CliError& error);

}  // namespace zorbek::cli::args
