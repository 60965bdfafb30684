#include "cli/commands/command_body.hpp"

#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "cli/args/cli_command.hpp"
#include "cli/commands/completions.hpp"
#include "cli/commands/output.hpp"
#include "util/overloaded.hpp"

namespace zorbek::cli::commands {
namespace {

using args::CliCommand;

// Help and the version go to standard output, where a failed write ends the
// command with exit code 2; every other error goes to standard error.
int print_cli_error(const args::CliError& error) {
  args::CliErrorOutput output = args::cli_error_output(error);
  if (output.to_stdout) {
    return finish_with_output(output.text, output.exit_code);
  }
  write_standard_error(output.text);
  return output.exit_code;
}

// The body of a command that is not part of the program yet (verify,
// progress, review; run and plan after their options): say so plainly and
// fail, rather than pretend a result.
int not_available(std::string_view name) {
  write_standard_error("zorbek " + std::string(name) + ": this command is not available yet in this build\n");
  return 2;
}

// `run` and `plan`: the request is normalized into the run configuration, so
// a bad option is reported as it will be once the bodies exist.
int run_or_plan(std::string_view name, core::RunRequest request) {
  auto config = args::normalize_run_args(std::move(request));
  if (!config) {
    return print_cli_error(config.error());
  }
  return not_available(name);
}

}  // namespace

boost::asio::awaitable<int> run_command_body(std::vector<std::string> arguments) {
  CliCommand command = args::parse_root_cli(arguments);
  int code = std::visit(util::Overloaded{
                            [](CliCommand::Run& c) { return run_or_plan("run", std::move(c.request)); },
                            [](CliCommand::Plan& c) { return run_or_plan("plan", std::move(c.request)); },
                            [](CliCommand::Verify&) { return not_available("verify"); },
                            [](CliCommand::Progress&) { return not_available("progress"); },
                            [](CliCommand::Review&) { return not_available("review"); },
                            [](CliCommand::Completions& c) { return completions_command(c.shell); },
                            [](CliCommand::Error& c) { return print_cli_error(c.error); },
                        },
                        command.command);
  co_return code;
}

}  // namespace zorbek::cli::commands
