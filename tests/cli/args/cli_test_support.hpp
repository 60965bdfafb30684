#pragma once
// Shared helpers of the command-line tests: parse a command line written as
// words, and pull out the parts a test looks at.

#include <initializer_list>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/args/cli_command.hpp"

namespace zorbek::cli::args::testing {

inline CliCommand parse_words(std::initializer_list<std::string> words) {
  std::vector<std::string> args{"zorbek"};
  args.insert(args.end(), words.begin(), words.end());
  return parse_root_cli(args);
}

inline CliCommand parse_words(const std::vector<std::string>& words) {
  std::vector<std::string> args{"zorbek"};
  args.insert(args.end(), words.begin(), words.end());
  return parse_root_cli(args);
}

// The parser error of a refused command line, or a failed expectation.
inline ParseError parse_error_of(const CliCommand& command) {
  const auto* error = std::get_if<CliCommand::Error>(&command.command);
  if (error == nullptr) {
    ADD_FAILURE() << "command line was accepted";
    return {};
  }
  const auto* parse = std::get_if<CliError::Parse>(&error->error.detail);
  if (parse == nullptr) {
    ADD_FAILURE() << "error is not a parse error: " << cli_error_display(error->error);
    return {};
  }
  return parse->error;
}

inline bool is_error(const CliCommand& command) { return std::holds_alternative<CliCommand::Error>(command.command); }

inline std::string error_text(const CliCommand& command) {
  const auto* error = std::get_if<CliCommand::Error>(&command.command);
  return error == nullptr ? std::string("<accepted>") : cli_error_display(error->error);
}

}  // namespace zorbek::cli::args::testing
