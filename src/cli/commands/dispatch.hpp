#pragma once
// The dispatcher of every command the command body does not run itself:
// `plan`, `progress`, `review`, `completions`, and a command line that
// failed to parse or convert. It never fails: a failure becomes its text and
// a line feed on standard error and exit code 2.

#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "cli/args/cli_command.hpp"

namespace zorbek::cli::commands {

// "zorbek NAME: this command is not available yet in this build" on
// standard error, exit code 2: a command whose service is not built yet fails
// plainly rather than pretend a result.
[[nodiscard]] int command_not_available(std::string_view name);

// `command` is never `run` or `verify` (a fatal internal error if it is).
[[nodiscard]] boost::asio::awaitable<int> dispatch_command(args::CliCommand command);

}  // namespace zorbek::cli::commands
