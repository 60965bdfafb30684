#pragma once
// The argument parser: judges an argument list against a finalized command
// definition. Values are checked while they are read (strict numbers, exact
// choices, UTF-8 where text is needed); relations are checked afterwards,
// conflicts before missing requirements; defaults fill what was not given.

#include <expected>
#include <span>
#include <string>

#include "cli/args/command_def.hpp"

namespace zorbek::cli::args {

// `args` excludes the program path. Help and version requests, like every
// refusal, come back as a `ParseError` with its rendered text.
[[nodiscard]] std::expected<Matches, ParseError> parse_command_line(const CommandDef& root,
                                                                    std::span<const std::string> args);

}  // namespace zorbek::cli::args
