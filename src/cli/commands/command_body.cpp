#include "cli/commands/command_body.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <tuple>
#include <string_view>
#include <variant>

#include "cli/args/cli_command.hpp"
#include "cli/args/completion.hpp"
#include "cli/args/root_cli.hpp"
#include "cli/args/run_request.hpp"
#include "util/overloaded.hpp"

namespace zorbek::cli::commands {
using namespace args;

namespace {

// Writes the whole text; a failed write is reported as false.
bool write_all(std::FILE* stream, std::string_view text) {
  return std::fwrite(text.data(), 1, text.size(), stream) == text.size() && std::fflush(stream) == 0;
}

int print_cli_error(const CliError& error) {
  CliErrorOutput output = cli_error_output(error);
  std::ignore = write_all(output.to_stdout ? stdout : stderr, output.text);
  return output.exit_code;
}

// A command whose body is not part of the program yet: say so plainly and
// fail, rather than pretend a result.
int not_available(std::string_view name) {
  std::ignore = write_all(stderr, "zorbek " + std::string(name) + ": this command is not available yet in this build\n");
  return 2;
}

int completions(CompletionShell shell) {
  std::string script = generate_completion_script(shell, root_cli_command(), "zorbek");
  if (!write_all(stdout, script)) {
    std::ignore = write_all(stderr, std::string("failed to write completion file: ") + std::strerror(errno) + "\n");
    return 2;
  }
  return 0;
}

// `run` and `plan`: the options are normalized into the run configuration,
// so a bad option is reported as it will be once the bodies exist.
int run_or_plan(std::string_view name, RunArgs args) {
  auto config = normalize_run_args(std::move(args));
  if (!config) {
    return print_cli_error(config.error());
  }
  return not_available(name);
}

}  // namespace

boost::asio::awaitable<int> run_command_body(std::vector<std::string> args) {
  CliCommand command = parse_root_cli(args);
  int code = std::visit(util::Overloaded{
                            [](CliCommand::Run& c) { return run_or_plan("run", std::move(c.args)); },
                            [](CliCommand::Plan& c) { return run_or_plan("plan", std::move(c.args)); },
                            [](CliCommand::Verify&) { return not_available("verify"); },
                            [](CliCommand::Progress&) { return not_available("progress"); },
                            [](CliCommand::Review&) { return not_available("review"); },
                            [](CliCommand::Completions& c) { return completions(c.shell); },
                            [](CliCommand::Error& c) { return print_cli_error(c.error); },
                        },
                        command.command);
  co_return code;
}

}  // namespace zorbek::cli::commands
