/*
 * Builds the whole script in memory from the command-line table before writing it, so the success
 * code is returned only after the write succeeded.
 */
#include "cli/commands/completions.hpp"

#include <string>
#include <string_view>

#include "cli/args/completion.hpp"
#include "cli/args/root_cli.hpp"
#include "cli/commands/output.hpp"

namespace zorbek::cli::commands {
namespace {

constexpr std::string_view k_completion_write_failure = "failed to write completion file: ";

}  // namespace

int completions_command(args::CompletionShell shell) {
  std::string script = args::generate_completion_script(shell, args::root_cli_command(), "zorbek");
  return finish_with_output(script, 0, k_completion_write_failure);
}

}  // namespace zorbek::cli::commands
