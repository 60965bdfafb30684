/*
 * Builds the plain text for help, usage errors and version requests from a CommandDef, which it
 * only reads. render_help collects subcommands, positionals and options as HelpRow lists, and
 * append_section lays each list out either as aligned columns or as indented blocks. usage_line
 * serves both help and error text, and arg_display spells arguments for the usage line, for groups
 * and for the positional rows.
 */
#include "cli/args/help.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace zorbek::cli::args {
namespace {

constexpr std::string_view k_help_subcommand_about = "Print this message or the help of the given subcommand(s)";

// One row of a help section: the name column and the text lines beside it.
struct HelpRow {
  std::string name;
  std::string text;                 // short help, or long help in long mode
  std::vector<std::string> extras;  // "[default: x]", "[possible values: ...]"
};

// Tells whether short and long help differ for this command, which decides if the help row points
// to the other form.
bool has_long_help(const CommandDef& command) {
  return std::any_of(command.args.begin(), command.args.end(), [](const ArgDef& a) { return !a.long_help.empty(); });
}

std::string option_name_column(const ArgDef& arg) {
  // The six spaces match the width of "  -h, ", so long names line up with those of the help and
  // version rows.
  std::string name = "      --" + arg.long_name;
  if (arg.kind != ValueKind::Flag) {
    name += " <" + arg.value_name + ">";
  }
  return name;
}

std::vector<std::string> option_extras(const ArgDef& arg) {
  std::vector<std::string> extras;
  // A flag's default is left out, as a flag shows no value in its name column either.
  if (arg.default_value && arg.kind != ValueKind::Flag) {
    extras.push_back("[default: " + *arg.default_value + "]");
  }
  if (!arg.possible_values.empty()) {
    std::string joined;
    for (const std::string& v : arg.possible_values) {
      joined += (joined.empty() ? "" : ", ") + v;
    }
    extras.push_back("[possible values: " + joined + "]");
  }
  return extras;
}

void append_short_section(std::string& out, std::string_view heading, const std::vector<HelpRow>& rows) {
  if (rows.empty()) {
    return;
  }
  // The widest name sets the column for the whole section: with names of 8 and 12 bytes, both
  // texts start after 14. Width is counted in bytes, not in displayed characters.
  std::size_t width = 0;
  for (const HelpRow& row : rows) {
    width = std::max(width, row.name.size());
  }
  out += fmt::format("{}:\n", heading);
  for (const HelpRow& row : rows) {
    std::string text = row.text;
    for (const std::string& extra : row.extras) {
      text += (text.empty() ? "" : " ") + extra;
    }
    // A row with nothing beside it skips the padding, which would only leave trailing blanks.
    if (text.empty()) {
      out += row.name + "\n";
    } else {
      out += fmt::format("{:<{}}  {}\n", row.name, width, text);
    }
  }
}

void append_long_section(std::string& out, std::string_view heading, const std::vector<HelpRow>& rows) {
  if (rows.empty()) {
    return;
  }
  out += fmt::format("{}:\n", heading);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const HelpRow& row = rows[i];
    out += row.name + "\n";
    std::string_view text = row.text;
    // Splits the text at line breaks and indents each line by ten spaces. Empty lines stay bare,
    // so "a\n\nb" gives a, a blank line and b; a single trailing break adds no extra line.
    while (!text.empty()) {
      std::size_t end = text.find('\n');
      std::string_view line = text.substr(0, end);
      out += line.empty() ? "\n" : fmt::format("          {}\n", line);
      text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    }
    // The blank line separates text from extras, so it is needed only when both are there.
    if (!row.extras.empty() && !row.text.empty()) {
      out += "\n";
    }
    for (const std::string& extra : row.extras) {
      out += fmt::format("          {}\n", extra);
    }
    // No blank line follows the last row, since append_section puts one before the next section.
    if (i + 1 < rows.size()) {
      out += "\n";
    }
  }
}

void append_section(std::string& out, std::string_view heading, const std::vector<HelpRow>& rows, HelpLength length) {
  // Must come before the newline below, or an empty section would leave a stray blank line.
  if (rows.empty()) {
    return;
  }
  out += "\n";
  if (length == HelpLength::Short) {
    append_short_section(out, heading, rows);
  } else {
    append_long_section(out, heading, rows);
  }
}

std::vector<HelpRow> command_rows(const CommandDef& command) {
  std::vector<HelpRow> rows;
  for (const CommandDef* sub : subcommands_in_display_order(command)) {
    rows.push_back({"  " + sub->name, sub->about, {}});
  }
  // The built-in help row comes last, and only when there are other subcommands to list.
  if (command.help_subcommand && !command.subcommands.empty()) {
    rows.push_back({"  help", std::string(k_help_subcommand_about), {}});
  }
  return rows;
}

// Long mode falls back to the short help for an argument that has no long one.
std::string help_text(const ArgDef& arg, HelpLength length) {
  return length == HelpLength::Long && !arg.long_help.empty() ? arg.long_help : arg.help;
}

std::vector<HelpRow> positional_rows(const CommandDef& command, HelpLength length) {
  std::vector<HelpRow> rows;
  for (const ArgDef& arg : command.args) {
    // An empty long name is what marks an argument as positional; option_rows takes the others.
    if (arg.long_name.empty()) {
      rows.push_back({"  " + arg_display(arg), help_text(arg, length), option_extras(arg)});
    }
  }
  return rows;
}

std::vector<HelpRow> option_rows(const CommandDef& command, HelpLength length) {
  std::vector<HelpRow> rows;
  for (const ArgDef& arg : command.args) {
    if (!arg.long_name.empty()) {
      rows.push_back({option_name_column(arg), help_text(arg, length), option_extras(arg)});
    }
  }
  std::string help = "Print help";
  // The hint names the opposite form, and is dropped when no argument has long help to show.
  if (has_long_help(command)) {
    help += length == HelpLength::Short ? " (see more with '--help')" : " (see a summary with '-h')";
  }
  rows.push_back({"  -h, --help", help, {}});
  if (!command.version.empty()) {
    rows.push_back({"  -V, --version", "Print version", {}});
  }
  return rows;
}

}  // namespace

// For a value name X, a single positional shows as "<X>" when required and "[X]" when not, and a
// repeated optional one as "[X]...".
std::string arg_display(const ArgDef& arg) {
  if (!arg.long_name.empty()) {
    return arg.kind == ValueKind::Flag ? "--" + arg.long_name : fmt::format("--{} <{}>", arg.long_name, arg.value_name);
  }
  std::string one = "<" + arg.value_name + ">";
  if (arg.occurrence == Occurrence::Once) {
    return arg.required ? one : "[" + arg.value_name + "]";
  }
  if (!arg.required) {
    return "[" + arg.value_name + "]...";
  }
  std::string shown;
  // Starts at 1 because the last copy is added after the loop: a minimum of 2 gives "<X> <X>...",
  // while 0 and 1 both give "<X>...".
  for (std::size_t i = 1; i < arg.min_values; ++i) {
    shown += one + " ";
  }
  return shown + one + "...";
}

std::string group_display(const CommandDef& command, const GroupDef& group) {
  std::string shown;
  for (const std::string& id : group.members) {
    // Ids that match no argument of the command are skipped. Two flags a and b give "<--a|--b>".
    if (const ArgDef* arg = find_arg(command, id)) {
      shown += (shown.empty() ? "" : "|") + arg_display(*arg);
    }
  }
  return "<" + shown + ">";
}

std::string usage_line(const CommandDef& command) {
  // The full path is preferred, with the bare name as fallback when no path has been set.
  std::string usage = command.bin_path.empty() ? command.name : command.bin_path;
  std::vector<std::string> grouped;
  for (const GroupDef& group : command.groups) {
    // Only groups that demand exactly one choice are printed as alternatives. Their members are
    // collected first, so that they do not bring up "[OPTIONS]" by themselves.
    if (group.required && !group.multiple) {
      grouped.insert(grouped.end(), group.members.begin(), group.members.end());
    }
  }
  auto in_required_group = [&](const ArgDef& arg) {
    return std::find(grouped.begin(), grouped.end(), arg.id) != grouped.end();
  };
  bool optional_options = false;
  for (const ArgDef& arg : command.args) {
    if (!arg.long_name.empty() && !arg.required && !in_required_group(arg)) {
      optional_options = true;
    }
  }
  if (optional_options) {
    usage += " [OPTIONS]";
  }
  for (const ArgDef& arg : command.args) {
    if (!arg.long_name.empty() && arg.required) {
      usage += " " + arg_display(arg);
    }
  }
  for (const GroupDef& group : command.groups) {
    if (group.required && !group.multiple) {
      usage += " " + group_display(command, group);
    }
  }
  for (const ArgDef& arg : command.args) {
    if (arg.long_name.empty()) {
      // An argument marked `last` is shown behind a literal "--", whatever its occurrence or
      // minimum says.
      usage += arg.last ? " [-- <" + arg.value_name + ">...]" : " " + arg_display(arg);
    }
  }
  if (!command.subcommands.empty()) {
    usage += command.subcommand_required ? " <COMMAND>" : " [COMMAND]";
  }
  return usage;
}

std::string render_help(const CommandDef& command, HelpLength length) {
  std::string out;
  if (!command.about.empty()) {
    out += command.about + "\n\n";
  }
  out += "Usage: " + usage_line(command) + "\n";
  // Subcommands keep the column layout even in long help; only arguments and options switch to
  // blocks.
  append_section(out, "Commands", command_rows(command), HelpLength::Short);
  append_section(out, "Arguments", positional_rows(command, length), length);
  append_section(out, "Options", option_rows(command, length), length);
  if (!command.after_help.empty()) {
    out += "\n" + command.after_help + "\n";
  }
  return out;
}

std::string render_usage_error(const CommandDef& command, std::string_view message, std::string_view tips) {
  // The tips follow the message directly, so they must bring their own separator; an empty view
  // adds nothing.
  return fmt::format("error: {}{}\n\nUsage: {}\n\nFor more information, try '--help'.\n", message, tips,
                     usage_line(command));
}

// Prints the command's own name, not the full path that the usage line prefers.
std::string render_version(const CommandDef& command) { return fmt::format("{} {}\n", command.name, command.version); }

}  // namespace zorbek::cli::args
