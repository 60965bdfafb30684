/*
 * Routes a parsed command to its handler by testing the variant's alternatives one after another,
 * and yields the handler's exit code. Only `plan` is awaited; the other handlers run to completion
 * inside the coroutine before it returns. Parse errors travel the same path as a command
 * alternative, which is how help and version text get printed.
 */
#include "cli/commands/dispatch.hpp"

#include <string>
#include <string_view>
#include <utility>

#include "cli/commands/completions.hpp"
#include "cli/commands/output.hpp"
#include "cli/commands/plan.hpp"
#include "cli/commands/progress.hpp"
#include "cli/commands/review.hpp"
#include "util/fatal.hpp"

namespace zorbek::cli::commands {
namespace {

using args::CliCommand;

// Help and the version go to standard output, where a failed write ends the
// command with exit code 2; every other error goes to standard error.
int print_cli_error(const args::CliError& error) {
  args::CliErrorOutput output = args::cli_error_output(error);
  if (output.to_stdout) {
    // The error's own exit code is kept only if the write succeeds.
    return finish_with_output(output.text, output.exit_code);
  }
  write_standard_error(output.text);
  return output.exit_code;
}

}  // namespace

int command_not_available(std::string_view name) {
  write_standard_error("zorbek " + std::string(name) + ": this command is not available yet in this build\n");
  return 2;
}

boost::asio::awaitable<int> dispatch_command(CliCommand command) {
  if (auto* p = std::get_if<CliCommand::Plan>(&command.command)) {
    auto planning = plan_command(std::move(p->request));  // named: see plan.cpp
    co_return co_await std::move(planning);
  }
  if (auto* p = std::get_if<CliCommand::Progress>(&command.command)) {
    co_return progress_command(p->args);
  }
  if (auto* r = std::get_if<CliCommand::Review>(&command.command)) {
    co_return review_command(r->command);
  }
  if (auto* c = std::get_if<CliCommand::Completions>(&command.command)) {
    co_return completions_command(c->shell);
  }
  if (auto* e = std::get_if<CliCommand::Error>(&command.command)) {
    co_return print_cli_error(e->error);
  }
  // Reached when no branch above matched, so a new command alternative needs its own branch before
  // this line.
  util::fatal_internal("run and verify are not dispatched");
}

}  // namespace zorbek::cli::commands
