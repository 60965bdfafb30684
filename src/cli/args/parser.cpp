/*
 * Reads an argument list from left to right against a command definition and collects the values
 * by argument id. One LevelParser handles one command; on a subcommand name it hands the remaining
 * words to a nested parser and stores that result inside its own. After the words are read,
 * relations, the required subcommand and defaults follow in that order. Help and version requests
 * travel the same error path as refusals, so the first of either ends the parse at every level.
 */
#include "cli/args/parser.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "cli/args/help.hpp"
#include "cli/args/text.hpp"
#include "util/utf8.hpp"

namespace zorbek::cli::args {
namespace {

using Result = std::expected<void, ParseError>;

// The text is rendered before the message is moved into the result; the other order would render
// an emptied message.
ParseError usage_error(const CommandDef& command, ParseErrorKind kind, std::string message,
                       std::string_view tips = {}) {
  std::string rendered = render_usage_error(command, message, tips);
  return ParseError{kind, std::move(message), std::move(rendered)};
}

std::string tip(std::string_view text) { return fmt::format("\n\n  tip: {}", text); }

// A token that stands for an option rather than a value: "-x", "--x", but not
// "-" alone or a negative number, which are taken as values.
bool looks_like_option(std::string_view token) {
  // Digits after the dash make a value, so "-5" is one and "-x" is not. A bare "--" counts as an
  // option here, so it cannot serve as the value of a preceding option.
  if (token.size() < 2 || token[0] != '-') {
    return false;
  }
  return !(token[1] >= '0' && token[1] <= '9');
}

// Returns the positional reserved for words after "--", or null when the command has none.
const ArgDef* last_positional(const CommandDef& command) {
  for (const ArgDef& arg : command.args) {
    if (arg.long_name.empty() && arg.last) {
      return &arg;
    }
  }
  return nullptr;
}

// Parses one command level; a chosen subcommand consumes the rest of the list.
class LevelParser {
 public:
  // The command and the words are borrowed and must outlive the parser. An object serves for one
  // run, since run moves the matches out and leaves the position and flags as they ended.
  LevelParser(const CommandDef& command, std::span<const std::string> args) : command_(command), args_(args) {}

  // Drives one level from its first word to the finished matches. A nested level completes its own
  // checks inside the loop, so its errors come before those of this level.
  std::expected<Matches, ParseError> run() {
    if (args_.empty() && command_.help_when_no_args) {
      std::string help = render_help(command_, HelpLength::Short);
      return std::unexpected(ParseError{ParseErrorKind::DisplayHelpOnMissingArgumentOrSubcommand,
                                        "help shown because arguments are missing", help});
    }
    for (pos_ = 0; pos_ < args_.size() && !done_; ++pos_) {
      Result step = step_one(args_[pos_]);
      if (!step) {
        return std::unexpected(std::move(step).error());
      }
    }
    // Defaults must wait until the relations are judged: the minimum-count check in check_missing
    // looks at every stored positional entry, typed or not.
    if (Result checked = check_relations(); !checked) {
      return std::unexpected(std::move(checked).error());
    }
    if (Result checked = check_subcommand(); !checked) {
      return std::unexpected(std::move(checked).error());
    }
    fill_defaults();
    return std::move(matches_);
  }

 private:
  // The order of the tests matters. After "--" even "--help" is a plain word, and "--" itself must
  // be caught before the test for the "--" prefix, which it would also pass. In a command with
  // subcommands, a bare word before "--" is read as a subcommand name.
  Result step_one(const std::string& token) {
    if (after_dash_dash_) {
      return take_positional(token);
    }
    if (token == "--") {
      after_dash_dash_ = true;
      return {};
    }
    if (token.starts_with("--")) {
      return take_long(token);
    }
    if (looks_like_option(token)) {
      return take_short(token);
    }
    if (!command_.subcommands.empty() && matches_.subcommand == nullptr) {
      return take_subcommand(token);
    }
    return take_positional(token);
  }

  // Short options are compared as whole tokens, so "-hV" is unknown, and so is "-V" in a command
  // without a version text.
  Result take_short(const std::string& token) {
    if (token == "-h") {
      return std::unexpected(
          ParseError{ParseErrorKind::DisplayHelp, "help requested", render_help(command_, HelpLength::Short)});
    }
    if (token == "-V" && !command_.version.empty()) {
      return std::unexpected(ParseError{ParseErrorKind::DisplayVersion, "version requested", render_version(command_)});
    }
    return unknown_argument(token);
  }

  Result unknown_argument(const std::string& token) {
    std::string shown = printable_text(token);
    std::string tips;
    if (token.starts_with("--")) {
      std::vector<std::string> names;
      for (const ArgDef& arg : command_.args) {
        if (!arg.long_name.empty()) {
          names.push_back(option_name(arg));
        }
      }
      // "--help" is handled in take_long and is not in the argument list, so it is added by hand
      // to be suggested.
      names.push_back("--help");
      // Cutting at "=" keeps a value out of the comparison: "--rot=src" is matched as "--rot".
      std::string typed = token.substr(0, token.find('='));
      if (auto similar = best_suggestion(typed, names)) {
        tips += tip(fmt::format("a similar argument exists: '{}'", *similar));
      }
    }
    if (last_positional(command_) != nullptr) {
      tips += tip(fmt::format("to pass '{}' as a value, use '-- {}'", shown, shown));
    }
    return std::unexpected(usage_error(command_, ParseErrorKind::UnknownArgument,
                                       fmt::format("unexpected argument '{}' found", shown), tips));
  }

  Result take_long(const std::string& token) {
    // The first "=" splits the token: in "--root=src" it stands at 6, so the name is the 4
    // characters from 2 and the value is "src". Later "=" signs belong to the value, and "--root="
    // gives an empty value, which differs from no value at all.
    std::size_t equals = token.find('=');
    std::string name = token.substr(2, equals == std::string::npos ? std::string::npos : equals - 2);
    std::optional<std::string> inline_value;
    if (equals != std::string::npos) {
      inline_value = token.substr(equals + 1);
    }
    if (name == "help" && !inline_value) {
      return std::unexpected(
          ParseError{ParseErrorKind::DisplayHelp, "help requested", render_help(command_, HelpLength::Long)});
    }
    if (name == "version" && !inline_value && !command_.version.empty()) {
      return std::unexpected(ParseError{ParseErrorKind::DisplayVersion, "version requested", render_version(command_)});
    }
    const ArgDef* arg = nullptr;
    for (const ArgDef& candidate : command_.args) {
      // Positionals have an empty long name. Skipping them keeps "--=x", whose name is empty too,
      // from matching one.
      if (!candidate.long_name.empty() && candidate.long_name == name) {
        arg = &candidate;
      }
    }
    if (arg == nullptr) {
      return unknown_argument(token);
    }
    // Indexing creates the entry before the value is known. That is harmless on failure, because
    // an error discards the whole set of matches.
    ArgMatch& match = matches_.args[arg->id];
    // This must precede note_given, which sets explicit_given; after it, the first use would
    // already look like a repeat.
    if (match.explicit_given && arg->occurrence == Occurrence::Once) {
      return std::unexpected(
          usage_error(command_, ParseErrorKind::ArgumentRepeated,
                      fmt::format("the argument '{}' cannot be used multiple times", arg_display(*arg))));
    }
    note_given(*arg, match);
    // A flag leaves the next word alone and refuses even "--changed=true". Its value is assigned,
    // not appended, so it stays a single text.
    if (arg->kind == ValueKind::Flag) {
      if (inline_value) {
        return std::unexpected(usage_error(command_, ParseErrorKind::UnexpectedValue,
                                           fmt::format("unexpected value '{}' for '{}' found; no more were expected",
                                                       printable_text(*inline_value), arg_display(*arg))));
      }
      match.values = {"true"};
      return {};
    }
    if (!inline_value) {
      // A value that looks like an option must be attached: "--include -x" fails with NoValue,
      // while "--include=-x" is accepted.
      if (pos_ + 1 >= args_.size() || looks_like_option(args_[pos_ + 1])) {
        return std::unexpected(
            usage_error(command_, ParseErrorKind::NoValue,
                        fmt::format("a value is required for '{}' but none was supplied", arg_display(*arg))));
      }
      // The position moves onto the value here, and the loop in run then steps past it.
      inline_value = args_[++pos_];
    }
    return store_value(*arg, match, *inline_value);
  }

  Result take_subcommand(const std::string& token) {
    // The built-in "help" is tested first, so it would hide a subcommand of the same name.
    if (token == "help" && command_.help_subcommand) {
      done_ = true;
      return help_for_path(args_.subspan(pos_ + 1));
    }
    for (const CommandDef& sub : command_.subcommands) {
      if (sub.name == token) {
        // The nested parser gets the words after the name: for "run --file a.py" it sees the last
        // two. Setting done_ afterwards stops this level from reading those words a second time.
        auto nested = LevelParser(sub, args_.subspan(pos_ + 1)).run();
        if (!nested) {
          return std::unexpected(std::move(nested).error());
        }
        matches_.subcommand_name = sub.name;
        matches_.subcommand = std::make_shared<Matches>(std::move(*nested));
        done_ = true;
        return {};
      }
    }
    return unknown_subcommand(command_, token);
  }

  // Takes the command as a parameter because help_for_path may fail on a command below this one,
  // and the usage text must then be that command's.
  static Result unknown_subcommand(const CommandDef& command, const std::string& token) {
    std::vector<std::string> names;
    for (const CommandDef* sub : subcommands_in_display_order(command)) {
      names.push_back(sub->name);
    }
    std::string tips;
    if (auto similar = best_suggestion(token, names)) {
      tips = tip(fmt::format("a similar subcommand exists: '{}'", *similar));
    }
    return std::unexpected(usage_error(command, ParseErrorKind::InvalidSubcommand,
                                       fmt::format("unrecognized subcommand '{}'", printable_text(token)), tips));
  }

  // "help run", "help review list": the long help of the named command.
  Result help_for_path(std::span<const std::string> path) {
    // With no names after "help" the target stays this command. Each name goes one level down, and
    // an unknown one is reported against the level reached so far.
    const CommandDef* target = &command_;
    for (const std::string& name : path) {
      auto it = std::find_if(target->subcommands.begin(), target->subcommands.end(),
                             [&](const CommandDef& sub) { return sub.name == name; });
      if (it == target->subcommands.end()) {
        return unknown_subcommand(*target, name);
      }
      target = &*it;
    }
    return std::unexpected(
        ParseError{ParseErrorKind::DisplayHelp, "help requested", render_help(*target, HelpLength::Long)});
  }

  Result take_positional(const std::string& token) {
    // A command without a reserved last positional falls through, so words after "--" then fill
    // its ordinary positionals.
    if (after_dash_dash_) {
      if (const ArgDef* last = last_positional(command_)) {
        ArgMatch& match = matches_.args[last->id];
        note_given(*last, match);
        return store_value(*last, match, token);
      }
    }
    // positional_index_ counts the single positionals already filled. With two of them, the second
    // word skips index 0, since 0 < 1, and fills index 1. A repeatable positional does not advance
    // the count and so takes every further word, which means a positional listed after it is not
    // reached.
    std::size_t index = 0;
    for (const ArgDef& arg : command_.args) {
      if (!arg.long_name.empty() || arg.last) {
        continue;
      }
      if (index++ < positional_index_) {
        continue;
      }
      ArgMatch& match = matches_.args[arg.id];
      note_given(arg, match);
      if (arg.occurrence == Occurrence::Once) {
        ++positional_index_;
      }
      return store_value(arg, match, token);
    }
    std::string shown = printable_text(token);
    std::string tips;
    // The tip is left out after "--", where the user has already done what it advises.
    if (!after_dash_dash_ && last_positional(command_) != nullptr) {
      tips = tip(fmt::format("to pass '{}' as a value, use '-- {}'", shown, shown));
    }
    return std::unexpected(usage_error(command_, ParseErrorKind::UnknownArgument,
                                       fmt::format("unexpected argument '{}' found", shown), tips));
  }

  // Records an argument once in given_order_, at its first use, and counts each use. The relation
  // checks follow that order, so it decides which conflict is reported.
  void note_given(const ArgDef& arg, ArgMatch& match) {
    if (!match.explicit_given) {
      given_order_.push_back(&arg);
    }
    match.explicit_given = true;
    ++match.occurrences;
  }

  Result store_value(const ArgDef& arg, ArgMatch& match, const std::string& value) {
    // The check sees the whole text before it is split at the delimiter.
    if (Result checked = check_value(arg, value); !checked) {
      return checked;
    }
    if (!arg.delimiter) {
      match.values.push_back(value);
      return {};
    }
    // Splitting keeps empty pieces: "a,,b" stores "a", "" and "b", and an empty text stores one
    // empty piece.
    std::size_t start = 0;
    while (true) {
      std::size_t cut = value.find(*arg.delimiter, start);
      match.values.push_back(value.substr(start, cut == std::string::npos ? std::string::npos : cut - start));
      if (cut == std::string::npos) {
        return {};
      }
      start = cut + 1;
    }
  }

  // The reason follows the closing quote directly, so callers begin it with ": " or a line feed.
  Result invalid_value(const ArgDef& arg, const std::string& value, std::string_view reason,
                       std::string_view tips = {}) {
    return std::unexpected(usage_error(
        command_, ParseErrorKind::InvalidValue,
        fmt::format("invalid value '{}' for '{}'{}", printable_text(value), arg_display(arg), reason), tips));
  }

  // Judges the text by kind. Path kinds pass unchecked because their bytes may be no valid text;
  // for targets, durations and sizes only the encoding is checked, and their form is left to the
  // later readers.
  Result check_value(const ArgDef& arg, const std::string& value) {
    switch (arg.kind) {
      case ValueKind::Path:
      case ValueKind::TextPath:
      case ValueKind::AbsolutePath:
      case ValueKind::NativeString:
      case ValueKind::Flag: return {};
      case ValueKind::Text:
      case ValueKind::LineRange:
      case ValueKind::Symbol:
      case ValueKind::Duration:
      case ValueKind::DurationOrAuto:
      case ValueKind::ByteSize:
        if (!util::is_valid_utf8(value)) {
          return std::unexpected(usage_error(command_, ParseErrorKind::InvalidUtf8,
                                             fmt::format("invalid UTF-8 was detected in the value '{}' for '{}'",
                                                         printable_text(value), arg_display(arg))));
        }
        return {};
      case ValueKind::Unsigned: return check_unsigned(arg, value);
      case ValueKind::Choice: return check_choice(arg, value);
    }
    // A kind without a case in the switch would end here and be accepted.
    return {};
  }

  Result check_unsigned(const ArgDef& arg, const std::string& value) {
    std::optional<std::uint64_t> number = parse_unsigned_decimal(value);
    if (!number) {
      // Tells overflow from malformed text: 18446744073709551616 has only digits, so it was too
      // large, while "+" leaves no digits and counts as malformed.
      std::string_view digits = value.starts_with('+') ? std::string_view(value).substr(1) : std::string_view(value);
      bool all_digits =
          !digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
      return invalid_value(arg, value,
                           all_digits ? ": number too large to fit in an unsigned 64-bit integer"
                                      : ": expected an unsigned decimal integer such as 8");
    }
    // Both bounds are inclusive; with a minimum of 1, the value 0 is refused.
    if (*number < arg.min || *number > arg.max) {
      return invalid_value(arg, value, fmt::format(": {} is not in {}..={}", *number, arg.min, arg.max));
    }
    return {};
  }

  Result check_choice(const ArgDef& arg, const std::string& value) {
    // Choices match exactly, including case; a near miss only produces a tip.
    if (util::is_valid_utf8(value) &&
        std::find(arg.possible_values.begin(), arg.possible_values.end(), value) != arg.possible_values.end()) {
      return {};
    }
    std::string listed;
    for (const std::string& v : arg.possible_values) {
      listed += (listed.empty() ? "" : ", ") + v;
    }
    std::string tips;
    if (auto similar = best_suggestion(value, arg.possible_values)) {
      tips = tip(fmt::format("a similar value exists: '{}'", *similar));
    }
    return invalid_value(arg, value, fmt::format("\n  [possible values: {}]", listed), tips);
  }

  // An entry alone is not proof that the user typed the argument, since defaults have entries too;
  // explicit_given decides.
  bool given(std::string_view id) const {
    const ArgMatch* match = matches_.find(id);
    return match != nullptr && match->explicit_given;
  }

  Result conflict(const ArgDef& a, const ArgDef& b) {
    return std::unexpected(
        usage_error(command_, ParseErrorKind::ArgumentConflict,
                    fmt::format("the argument '{}' cannot be used with '{}'", arg_display(a), arg_display(b))));
  }

  // Conflicts first (declared either way round, or two members of an
  // exclusive group), then every missing requirement in one list.
  Result check_relations() {
    // One declaration is enough, and the declaring argument is named first. If --sample declares a
    // conflict with --offset, then "--offset 1 --sample 2" finds it through declares(b, a) and
    // reports --sample against --offset.
    for (const ArgDef* a : given_order_) {
      for (const ArgDef* b : given_order_) {
        if (a == b) {
          continue;
        }
        auto declares = [](const ArgDef* x, const ArgDef* y) {
          return std::find(x->conflicts_ids.begin(), x->conflicts_ids.end(), y->id) != x->conflicts_ids.end();
        };
        if (declares(a, b)) {
          return conflict(*a, *b);
        }
        if (declares(b, a)) {
          return conflict(*b, *a);
        }
      }
    }
    for (const GroupDef& group : command_.groups) {
      if (group.multiple) {
        continue;
      }
      // The later of two members is named first: "--top 5 --sample 3" reports --sample against
      // --top. A repeated option appears once in given_order_ and so does not conflict with
      // itself.
      const ArgDef* first = nullptr;
      for (const ArgDef* a : given_order_) {
        if (std::find(group.members.begin(), group.members.end(), a->id) == group.members.end()) {
          continue;
        }
        if (first != nullptr) {
          return conflict(*a, *first);
        }
        first = a;
      }
    }
    return check_missing();
  }

  // Gathers what given arguments need, then required arguments, then required groups, without
  // repeats. For verify with only "--offset 2" the list is --top, the plan and the selection
  // group. The minimum count of positional values is judged only when nothing is missing.
  Result check_missing() {
    std::vector<std::string> missing;
    auto add = [&](std::string shown) {
      if (std::find(missing.begin(), missing.end(), shown) == missing.end()) {
        missing.push_back(std::move(shown));
      }
    };
    for (const ArgDef& arg : command_.args) {
      if (!given(arg.id)) {
        continue;
      }
      for (const std::string& needed : arg.requires_ids) {
        const ArgDef* other = find_arg(command_, needed);
        // A required id that names no argument of this command is skipped.
        if (other != nullptr && !given(needed)) {
          add(arg_display(*other));
        }
      }
    }
    for (const ArgDef& arg : command_.args) {
      if (arg.required && !given(arg.id)) {
        add(arg_display(arg));
      }
    }
    for (const GroupDef& group : command_.groups) {
      bool any =
          std::any_of(group.members.begin(), group.members.end(), [&](const std::string& id) { return given(id); });
      if (group.required && !any) {
        add(group_display(command_, group));
      }
    }
    if (!missing.empty()) {
      std::string message = "the following required arguments were not provided:";
      for (const std::string& shown : missing) {
        message += "\n  " + shown;
      }
      return std::unexpected(usage_error(command_, ParseErrorKind::MissingRequiredArgument, message));
    }
    for (const ArgDef& arg : command_.args) {
      const ArgMatch* match = matches_.find(arg.id);
      // One report where two are needed is caught here; with no report at all there is no entry,
      // and the missing list has already refused it.
      if (arg.long_name.empty() && match != nullptr && match->values.size() < arg.min_values) {
        return std::unexpected(
            usage_error(command_, ParseErrorKind::TooFewValues,
                        fmt::format("{} values required by '{}'; only {} {} provided", arg.min_values, arg_display(arg),
                                    match->values.size(), match->values.size() == 1 ? "was" : "were")));
      }
    }
    return {};
  }

  Result check_subcommand() {
    if (!command_.subcommand_required || matches_.subcommand != nullptr) {
      return {};
    }
    std::string names;
    for (const CommandDef* sub : subcommands_in_display_order(command_)) {
      names += (names.empty() ? "" : ", ") + sub->name;
    }
    // "help" is not a stored subcommand, so it is appended by hand.
    if (command_.help_subcommand) {
      names += ", help";
    }
    return std::unexpected(
        usage_error(command_, ParseErrorKind::MissingSubcommand,
                    fmt::format("'{}' requires a subcommand but one was not provided\n  [subcommands: {}]",
                                command_.bin_path, names)));
  }

  // Completes the entries of arguments that were not typed. Defaults go in as one unsplit text
  // without check_value, and explicit_given stays false.
  void fill_defaults() {
    for (const ArgDef& arg : command_.args) {
      ArgMatch& match = matches_.args[arg.id];
      if (match.explicit_given) {
        continue;
      }
      if (arg.kind == ValueKind::Flag) {
        match.values = {"false"};
      } else if (arg.default_value) {
        match.values = {*arg.default_value};
      } else {
        // Indexing above created an entry; removing it again lets a missing entry mean "not given
        // and no default".
        matches_.args.erase(arg.id);
      }
    }
  }

  const CommandDef& command_;
  std::span<const std::string> args_;
  std::size_t pos_ = 0;
  bool done_ = false;
  bool after_dash_dash_ = false;
  std::size_t positional_index_ = 0;
  // Points into the argument list of command_, which must not change while parsing.
  std::vector<const ArgDef*> given_order_;
  Matches matches_;
};

}  // namespace

std::expected<Matches, ParseError> parse_command_line(const CommandDef& root, std::span<const std::string> args) {
  return LevelParser(root, args).run();
}

}  // namespace zorbek::cli::args
