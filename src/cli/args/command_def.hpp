#pragma once
// The declarative command-line model: commands, their arguments, value kinds,
// groups and relations. One table built from these types drives parsing, both
// help screens and every completion script; nothing else knows option names.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zorbek::cli::args {

// How one typed value is judged and what it becomes. The first six kinds are
// judged by the parser, whose refusals carry the usage text. The others are
// read when the parse result becomes a command: the parser takes them as text
// (valid UTF-8) or, for the path kinds, as bytes; their refusals name the
// option ("invalid --max-memory: ...") and come after the command's own
// presence checks.
enum class ValueKind {
  Flag,            // takes no value
  Text,            // any valid UTF-8 text
  Path,            // any byte string, passed on as bytes
  NativeString,    // any byte string, passed on exactly (the test command)
  Unsigned,        // decimal digits with an optional leading "+", within [min, max]
  Choice,          // exactly one of `possible_values`, case-sensitive
  TextPath,        // a path that must be valid UTF-8
  AbsolutePath,    // a TextPath joined to the current directory unless absolute
  LineRange,       // PATH:START-END or PATH:N
  Symbol,          // MODULE:QUALNAME
  Duration,        // see duration.hpp
  DurationOrAuto,  // exactly "auto", or a duration
  ByteSize,        // see byte_size.hpp
};

// The kinds whose values are file names: completed as files by the shells,
// taken as bytes by the parser.
[[nodiscard]] constexpr bool is_path_kind(ValueKind kind) {
  return kind == ValueKind::Path || kind == ValueKind::TextPath || kind == ValueKind::AbsolutePath;
}

enum class Occurrence { Once, Repeated };

struct ArgDef {
  std::string id;          // field name; the key of the parse result
  std::string long_name;   // without "--"; empty for a positional argument
  std::string value_name;  // shown as <VALUE_NAME>; empty for a flag
  std::string help;        // short help; empty shows only the name
  std::string long_help;   // shown by --help instead of `help` when set
  ValueKind kind = ValueKind::Text;
  Occurrence occurrence = Occurrence::Once;
  std::optional<std::string> default_value;  // the text a typed default reads as
  std::vector<std::string> possible_values;  // Choice: in declaration order
  std::uint64_t min = 0;
  std::uint64_t max = UINT64_MAX;
  std::optional<char> delimiter;  // split every value at this character
  bool required = false;
  std::size_t min_values = 1;              // positional: fewest values when present or required
  bool last = false;                       // positional: takes values only after the first "--"
  std::vector<std::string> requires_ids;   // explicit presence needs these ids
  std::vector<std::string> conflicts_ids;  // mutual: never given together
};

// How errors outside the parser name an option: "--" and its long name.
[[nodiscard]] inline std::string option_name(const ArgDef& arg) { return "--" + arg.long_name; }

// A named set of argument ids. `required` means at least one member must be
// given; `multiple == false` means at most one may be given.
struct GroupDef {
  std::string id;
  std::vector<std::string> members;
  bool required = false;
  bool multiple = true;
};

struct CommandDef {
  std::string name;
  std::string about;
  std::string after_help;
  std::string version;  // non-empty: the command has -V/--version
  std::vector<ArgDef> args;
  std::vector<GroupDef> groups;
  std::vector<CommandDef> subcommands;  // stored order; help sorts by display_order
  int display_order = 0;
  bool subcommand_required = false;
  bool help_when_no_args = false;
  bool help_subcommand = false;  // offers the built-in "help" subcommand
  std::string bin_path;          // full name for usage lines ("zorbek review list"); set by finalize
};

// Sets every command's full name from its parents' names; the parser and the
// completion generators finalize a definition before they read it.
void finalize_command(CommandDef& root, const std::string& bin_name);

// Stored order of `subcommands` need not be help order: this gives the help
// (and completion) order, by display position, stable.
std::vector<const CommandDef*> subcommands_in_display_order(const CommandDef& command);

[[nodiscard]] const ArgDef* find_arg(const CommandDef& command, std::string_view id);

// What the parser found for one argument. Only explicitly given arguments are
// `explicit_given`; defaults fill `values` without it.
struct ArgMatch {
  std::vector<std::string> values;
  std::size_t occurrences = 0;
  bool explicit_given = false;
};

// The parse result of one command level; the chosen subcommand nests.
struct Matches {
  std::map<std::string, ArgMatch, std::less<>> args;
  std::string subcommand_name;
  std::shared_ptr<Matches> subcommand;  // null when no subcommand was chosen

  [[nodiscard]] bool contains(std::string_view id) const;
  [[nodiscard]] const ArgMatch* find(std::string_view id) const;
};

// The parser's error kinds; help and version requests come back as errors too
// so that the caller decides on streams and exit codes in one place.
enum class ParseErrorKind {
  DisplayHelp,
  DisplayVersion,
  DisplayHelpOnMissingArgumentOrSubcommand,
  UnknownArgument,
  InvalidSubcommand,
  InvalidValue,
  NoValue,
  UnexpectedValue,
  ArgumentRepeated,
  ArgumentConflict,
  MissingRequiredArgument,
  MissingSubcommand,
  TooFewValues,
  InvalidUtf8,
};

struct ParseError {
  ParseErrorKind kind;
  std::string message;   // the bare message, without "error: " or usage
  std::string rendered;  // exactly what is printed, final line feed included

  // Help and version go to standard output with exit code 0; all else is a
  // usage failure on standard error with exit code 2.
  [[nodiscard]] bool is_display_request() const {
    return kind == ParseErrorKind::DisplayHelp || kind == ParseErrorKind::DisplayVersion;
  }
};

// An error outside any command context (the read-back of a parse result).
[[nodiscard]] ParseError raw_parse_error(ParseErrorKind kind, std::string message);

}  // namespace zorbek::cli::args
