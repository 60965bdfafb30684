#include "cli/commands/command_body.hpp"

#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "cli/args/cli_command.hpp"
#include "cli/commands/dispatch.hpp"
#include "cli/commands/output.hpp"
#include "cli/commands/run.hpp"
#include "cli/commands/verify.hpp"
#include "cli/entry/interrupt.hpp"

namespace zorbek::cli::commands {
namespace {

using args::CliCommand;

}  // namespace

boost::asio::awaitable<int> run_command_body(std::vector<std::string> arguments) {
  CliCommand command = args::parse_root_cli(arguments);
  if (auto* run = std::get_if<CliCommand::Run>(&command.command)) {
    // `run` watches Ctrl+C itself, from before anything of it exists.
    auto running = run_command(std::move(run->request));  // named: see run.cpp
    co_return co_await std::move(running);
  }
  // `plan`, and `verify` until it runs candidates (when it watches as `run`
  // does), end on a press with the interrupted exit code, never by the
  // signal; every other command ends on a press as any program does.
  const bool ends_on_press = std::holds_alternative<CliCommand::Verify>(command.command) ||
                             std::holds_alternative<CliCommand::Plan>(command.command);
  if (ends_on_press) {
    entry::process_interrupts().exit_on_press();
  } else {
    entry::process_interrupts().take_default_action();
  }
  if (auto* verify = std::get_if<CliCommand::Verify>(&command.command)) {
    auto verifying = verify_command(std::move(verify->args), &run_selected_candidates);
    co_return co_await std::move(verifying);
  }
  // Named, never a temporary inside co_await: GCC 12 destroys those twice.
  auto dispatched = dispatch_command(std::move(command));
  co_return co_await std::move(dispatched);
}

}  // namespace zorbek::cli::commands
