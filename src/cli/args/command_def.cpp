/*
 * Supplies the lookups and the naming step for the command tree and its parse results. Returned
 * pointers refer into the tree or map they were taken from, so they last only while that object
 * lives and its containers stay unchanged.
 */
#include "cli/args/command_def.hpp"

#include <algorithm>

namespace zorbek::cli::args {
namespace {

void finalize_below(CommandDef& command, const std::string& path) {
  command.bin_path = path;
  for (CommandDef& sub : command.subcommands) {
    // Each level extends its parent's path, so list below review in zorbek becomes "zorbek review
    // list".
    finalize_below(sub, path + " " + sub.name);
  }
}

}  // namespace

void finalize_command(CommandDef& root, const std::string& bin_name) {
  root.name = bin_name;
  finalize_below(root, bin_name);
}

std::vector<const CommandDef*> subcommands_in_display_order(const CommandDef& command) {
  std::vector<const CommandDef*> ordered;
  for (const CommandDef& sub : command.subcommands) {
    ordered.push_back(&sub);
  }
  std::stable_sort(ordered.begin(), ordered.end(),
                   [](const CommandDef* a, const CommandDef* b) { return a->display_order < b->display_order; });
  return ordered;
}

const ArgDef* find_arg(const CommandDef& command, std::string_view id) {
  for (const ArgDef& arg : command.args) {
    if (arg.id == id) {
      return &arg;
    }
  }
  return nullptr;
}

bool Matches::contains(std::string_view id) const { return args.find(id) != args.end(); }

const ArgMatch* Matches::find(std::string_view id) const {
  auto it = args.find(id);
  return it == args.end() ? nullptr : &it->second;
}

ParseError raw_parse_error(ParseErrorKind kind, std::string message) {
  // The rendering must be built before the message is moved away below.
  std::string rendered = "error: " + message + "\n";
  return ParseError{kind, std::move(message), std::move(rendered)};
}

}  // namespace zorbek::cli::args
