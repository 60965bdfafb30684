#include "cli/commands/command_body.hpp"

#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "cli/args/cli_command.hpp"
#include "cli/commands/dispatch.hpp"
#include "cli/commands/output.hpp"
#include "cli/commands/verify.hpp"

namespace zorbek::cli::commands {
namespace {

using args::CliCommand;

// `run`: the request is normalized into the run configuration, so a bad
// option is reported as it will be once the run exists.
int run_body(core::RunRequest request) {
  auto config = args::normalize_run_args(std::move(request));
  if (!config) {
    args::CliErrorOutput output = args::cli_error_output(config.error());
    write_standard_error(output.text);
    return output.exit_code;
  }
  return command_not_available("run");
}

}  // namespace

boost::asio::awaitable<int> run_command_body(std::vector<std::string> arguments) {
  CliCommand command = args::parse_root_cli(arguments);
  if (auto* run = std::get_if<CliCommand::Run>(&command.command)) {
    co_return run_body(std::move(run->request));
  }
  if (auto* verify = std::get_if<CliCommand::Verify>(&command.command)) {
    // The run path is not connected yet: verify validates and previews, and
    // reports that running is not available.
    auto verifying = verify_command(std::move(verify->args), SelectedRunExecutor());
    co_return co_await std::move(verifying);
  }
  // Named, never a temporary inside co_await: GCC 12 destroys those twice.
  auto dispatched = dispatch_command(std::move(command));
  co_return co_await std::move(dispatched);
}

}  // namespace zorbek::cli::commands
