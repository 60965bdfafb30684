#pragma once
// Help screens and usage lines rendered from a command definition. The texts
// come from the definition; the layout (sections, aligned columns) is ours.

#include <string>

#include "cli/args/command_def.hpp"

namespace zorbek::cli::args {

enum class HelpLength { Short, Long };

// The complete help screen of a finalized command, ending with a line feed.
// Short help aligns options in two columns; long help puts each option's text
// on its own lines and prefers an option's long help.
[[nodiscard]] std::string render_help(const CommandDef& command, HelpLength length);

// "zorbek run [OPTIONS] [-- <TEST_ARGV>...]", without "Usage: ".
[[nodiscard]] std::string usage_line(const CommandDef& command);

// How an argument is named in help and errors: "--root <DIR>", "--changed",
// "<PLAN>", "<REPORT> <REPORT>...", "[TEST_ARGV]...".
[[nodiscard]] std::string arg_display(const ArgDef& arg);

// "<--candidate <ID>|--top <N>|--sample <N>>" for a group of a command.
[[nodiscard]] std::string group_display(const CommandDef& command, const GroupDef& group);

// "error: " + message + tips, the usage line and the pointer to --help.
[[nodiscard]] std::string render_usage_error(const CommandDef& command, std::string_view message,
                                             std::string_view tips);

// The version line: the command's name, a space, the version, a line feed.
[[nodiscard]] std::string render_version(const CommandDef& command);

}  // namespace zorbek::cli::args
