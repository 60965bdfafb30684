#pragma once
// The `completions` command: the completion script of one shell, generated
// from the command-line table, on standard output.

#include "cli/args/enums.hpp"

namespace zorbek::cli::commands {

// Exit code 0 once the whole script is written; a failed write is reported as
// "failed to write completion file: " and the system's error text, exit code 2.
[[nodiscard]] int completions_command(args::CompletionShell shell);

}  // namespace zorbek::cli::commands
