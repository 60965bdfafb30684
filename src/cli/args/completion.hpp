#pragma once
// Shell completion scripts generated from the command definition: bash, zsh,
// fish, elvish and PowerShell. Each completes the subcommands (nested ones
// too), every option, and the enumerated values in declaration order.

#include <string>
#include <string_view>

#include "cli/args/command_def.hpp"
#include "cli/args/enums.hpp"

namespace zorbek::cli::args {

// The script for `shell`, completing the command `bin_name`. The definition
// is finalized under that name first.
[[nodiscard]] std::string generate_completion_script(CompletionShell shell, CommandDef command,
                                                     std::string_view bin_name);

}  // namespace zorbek::cli::args
