#pragma once
// The command body: turns the process's arguments into a command, runs it and
// yields the process exit code. Runs on the asynchronous runtime.

#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace zorbek::cli::commands {

// `arguments` are the process's arguments; the first is the program path.
boost::asio::awaitable<int> run_command_body(std::vector<std::string> arguments);

}  // namespace zorbek::cli::commands
