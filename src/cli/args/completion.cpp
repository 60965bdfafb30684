/*
 * Generates shell completion scripts as text from the command table, with one generator for each
 * supported shell. The definition is first finalized under the program's name, then flattened into
 * nodes that pair a command with its path of names, and the generators walk these nodes to fill
 * the tables of their scripts. At completion time a script works out the current subcommand from
 * the words typed, then offers the values of the option before the cursor or the words of that
 * command. Quoting rules differ by shell, so help texts pass through an escaping helper of the
 * shell at hand.
 */
#include "cli/args/completion.hpp"

#include <vector>

#include <fmt/format.h>

#include "util/text.hpp"

namespace zorbek::cli::args {
namespace {

constexpr std::string_view k_help_about = "Print this message or the help of the given subcommand(s)";

// One command of the tree with its path of names from the root.
struct Node {
  std::vector<std::string> path;
  // Points into the command tree without owning it, so the tree must outlive the nodes and must
  // not be changed while they are in use.
  const CommandDef* def = nullptr;
};

// Walks depth first and records a command before its subcommands, so the root is the first node
// and siblings follow the help order.
void collect(const CommandDef& command, std::vector<std::string> path, std::vector<Node>& out) {
  // The node gets a copy of the path, because the loop below still extends it for each child.
  out.push_back({path, &command});
  for (const CommandDef* sub : subcommands_in_display_order(command)) {
    std::vector<std::string> child = path;
    child.push_back(sub->name);
    collect(*sub, std::move(child), out);
  }
}

std::vector<Node> all_nodes(const CommandDef& root) {
  std::vector<Node> nodes;
  collect(root, {root.name}, nodes);
  return nodes;
}

// The words a command offers by name: subcommands then "help".
std::vector<std::pair<std::string, std::string>> subcommand_words(const CommandDef& command) {
  std::vector<std::pair<std::string, std::string>> words;
  for (const CommandDef* sub : subcommands_in_display_order(command)) {
    words.emplace_back(sub->name, sub->about);
  }
  // The word is left out when there are no subcommands to explain, even if the flag is set.
  if (command.help_subcommand && !command.subcommands.empty()) {
    words.emplace_back("help", std::string(k_help_about));
  }
  return words;
}

std::vector<const ArgDef*> options(const CommandDef& command) {
  std::vector<const ArgDef*> out;
  for (const ArgDef& arg : command.args) {
    if (!arg.long_name.empty()) {
      out.push_back(&arg);
    }
  }
  return out;
}

// Only the first positional with a fixed value list is found; the scripts offer its values next to
// the subcommand names.
const ArgDef* positional_choice(const CommandDef& command) {
  for (const ArgDef& arg : command.args) {
    if (arg.long_name.empty() && !arg.possible_values.empty()) {
      return &arg;
    }
  }
  return nullptr;
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  // The search resumes after the inserted text. Starting again at the same place would never end
  // when the replacement contains the searched text, as when ' becomes ''.
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// ---------------------------------------------------------------- bash

std::string bash_function_key(const Node& node) { return util::join(node.path, "__"); }

// Fills two case tables for one bash function. The walk table moves cmd from command to command as
// the typed words are read, and the dispatch table lists what the command finally reached can
// offer. Both use the node key, so they must spell it alike.
std::string bash_script(const CommandDef& root) {
  std::vector<Node> nodes = all_nodes(root);
  std::string walk;
  std::string dispatch;
  for (const Node& node : nodes) {
    std::string key = bash_function_key(node);
    for (const CommandDef* sub : subcommands_in_display_order(*node.def)) {
      // For review below zorbek this emits the pattern "zorbek,review" and sets cmd to
      // "zorbek__review", which is also the key that the child node gets from bash_function_key.
      walk += fmt::format("            {},{})\n                cmd=\"{}__{}\"\n                ;;\n", key, sub->name,
                          key, sub->name);
    }
    if (node.def->help_subcommand && !node.def->subcommands.empty()) {
      // The help word has no node of its own, so its key is made here and gets its dispatch entry
      // in the second loop below.
      walk += fmt::format("            {},help)\n                cmd=\"{}__help\"\n                ;;\n", key, key);
    }
    std::vector<std::string> value_options;
    for (const ArgDef* arg : options(*node.def)) {
      if (arg->kind != ValueKind::Flag) {
        value_options.push_back(key + ",--" + arg->long_name);
      }
    }
    if (!value_options.empty()) {
      // Stepping over the word after a value-taking option keeps an option value that happens to
      // equal a subcommand name from changing cmd.
      walk += fmt::format("            {})\n                i=$((i + 1))\n                ;;\n",
                          util::join(value_options, "|"));
    }
    std::vector<std::string> words;
    for (const auto& [name, about] : subcommand_words(*node.def)) {
      words.push_back(name);
    }
    if (const ArgDef* choice = positional_choice(*node.def)) {
      words.insert(words.end(), choice->possible_values.begin(), choice->possible_values.end());
    }
    for (const ArgDef* arg : options(*node.def)) {
      words.push_back("--" + arg->long_name);
    }
    words.push_back("-h");
    words.push_back("--help");
    if (!node.def->version.empty()) {
      words.push_back("-V");
      words.push_back("--version");
    }
    std::string values;
    for (const ArgDef* arg : options(*node.def)) {
      if (arg->kind == ValueKind::Flag) {
        continue;
      }
      // Three cases: a fixed list is filtered by the current word, a path kind completes file
      // names, and any other value gets an empty reply because nothing useful can be suggested.
      std::string reply =
          arg->possible_values.empty()
              ? (is_path_kind(arg->kind) ? "COMPREPLY=($(compgen -f -- \"${cur}\"))" : "COMPREPLY=()")
              : fmt::format("COMPREPLY=($(compgen -W \"{}\" -- \"${{cur}}\"))", util::join(arg->possible_values, " "));
      values += fmt::format(
          "                --{})\n                    {}\n                    return 0\n                    ;;\n",
          arg->long_name, reply);
    }
    dispatch += fmt::format("        {})\n            opts=\"{}\"\n", key, util::join(words, " "));
    if (!values.empty()) {
      // This inner case runs before the general word list. Its branches return at once, so after a
      // value-taking option the script does not offer subcommands or other options.
      dispatch += fmt::format("            case \"${{prev}}\" in\n{}            esac\n", values);
    }
    dispatch += "            ;;\n";
  }
  // Help pseudo-commands offer the names of the commands they can explain.
  for (const Node& node : nodes) {
    if (node.def->help_subcommand && !node.def->subcommands.empty()) {
      std::vector<std::string> names;
      // Only real subcommands are listed here, without the word help that subcommand_words would
      // add.
      for (const CommandDef* sub : subcommands_in_display_order(*node.def)) {
        names.push_back(sub->name);
      }
      dispatch += fmt::format("        {}__help)\n            opts=\"{}\"\n            ;;\n", bash_function_key(node),
                              util::join(names, " "));
    }
  }
  // Doubled braces are literal braces to fmt; {0} is the program name, {1} the walk table and {2}
  // the dispatch table. Once a "--" has been passed, the script stops tracking commands and
  // completes file names. The version test at the end is there because complete accepts nosort
  // only from bash 4.4 on; older shells register without it.
  return fmt::format(R"(_{0}() {{
    local cur prev cmd i w after_dash_dash
    COMPREPLY=()
    cur="${{COMP_WORDS[COMP_CWORD]}}"
    prev=""
    if [[ ${{COMP_CWORD}} -gt 0 ]]; then
        prev="${{COMP_WORDS[COMP_CWORD - 1]}}"
    fi
    cmd="{0}"
    after_dash_dash=0
    for ((i = 1; i < COMP_CWORD; i++)); do
        w="${{COMP_WORDS[i]}}"
        if [[ ${{after_dash_dash}} -eq 1 ]]; then
            continue
        fi
        if [[ "${{w}}" == "--" ]]; then
            after_dash_dash=1
            continue
        fi
        case "${{cmd}},${{w}}" in
{1}        esac
    done
    if [[ ${{after_dash_dash}} -eq 1 ]]; then
        COMPREPLY=($(compgen -f -- "${{cur}}"))
        return 0
    fi
    local opts=""
    case "${{cmd}}" in
{2}    esac
    COMPREPLY=($(compgen -W "${{opts}}" -- "${{cur}}"))
    return 0
}}

if [[ "${{BASH_VERSINFO[0]}}" -eq 4 && "${{BASH_VERSINFO[1]}}" -ge 4 || "${{BASH_VERSINFO[0]}}" -gt 4 ]]; then
    complete -F _{0} -o nosort -o bashdefault -o default {0}
else
    complete -F _{0} -o bashdefault -o default {0}
fi
)",
                     root.name, walk, dispatch);
}

// ---------------------------------------------------------------- zsh

std::string zsh_escape(const std::string& text) {
  // Backslashes must be doubled first, or the ones added by the later steps would be doubled too.
  // Brackets and colons are escaped because they delimit the parts of an _arguments spec, and a
  // single quote closes, escapes and reopens the quoted string.
  std::string out = replace_all(text, "\\", "\\\\");
  out = replace_all(out, "'", "'\\''");
  out = replace_all(out, "[", "\\[");
  out = replace_all(out, "]", "\\]");
  out = replace_all(out, ":", "\\:");
  return out;
}

std::string zsh_function(const Node& node) { return "_" + util::join(node.path, "__"); }

// Values are offered in declaration order (an unsorted group), as the help
// lists them; a plain "(a b c)" action would sort them.
std::string zsh_values_action(const ArgDef& arg) {
  return "{compadd -V " + arg.value_name + " -- " + util::join(arg.possible_values, " ") + "}";
}

// Builds one quoted _arguments spec. A leading * lets an option be given again, the brackets hold
// the help, and for a value-taking option the two fields after them are the value's name and the
// action that completes it. The single space as action means that nothing is suggested.
std::string zsh_arg_spec(const ArgDef& arg) {
  std::string repeat = arg.occurrence == Occurrence::Repeated ? "*" : "";
  if (!arg.long_name.empty()) {
    if (arg.kind == ValueKind::Flag) {
      return fmt::format("'{}--{}[{}]'", repeat, arg.long_name, zsh_escape(arg.help));
    }
    std::string action = !arg.possible_values.empty() ? zsh_values_action(arg)
                         : is_path_kind(arg.kind)     ? "_files"
                                                      : " ";
    return fmt::format("'{}--{}=[{}]:{}:{}'", repeat, arg.long_name, zsh_escape(arg.help), arg.value_name, action);
  }
  std::string action = !arg.possible_values.empty() ? zsh_values_action(arg) : "_files";
  // A positional that follows "--" takes all remaining words and completes them as files, even if
  // it has a fixed value list.
  if (arg.last) {
    return fmt::format("'*::{}:_files'", arg.value_name);
  }
  return fmt::format("'{}:{}:{}'", arg.occurrence == Occurrence::Repeated ? "*" : "1", arg.value_name, action);
}

std::string zsh_command(const Node& node) {
  const CommandDef& def = *node.def;
  std::vector<std::string> specs;
  for (const ArgDef& arg : def.args) {
    specs.push_back(zsh_arg_spec(arg));
  }
  // The (- *) prefix tells _arguments to offer no further options or arguments once this one is
  // present.
  specs.push_back("'(- *)'{-h,--help}'[Print help]'");
  if (!def.version.empty()) {
    specs.push_back("'(- *)'{-V,--version}'[Print version]'");
  }
  std::string body;
  if (def.subcommands.empty()) {
    body = "    _arguments -s -S \\\n        " + util::join(specs, " \\\n        ") + "\n";
  } else {
    // The first positional is completed by the _commands helper emitted further down. The next
    // spec then hands the remaining words to the args state, where the case on $line[1] calls the
    // function of the chosen subcommand.
    specs.push_back("': :" + zsh_function(node) + "_commands'");
    specs.push_back("'*::arg:->args'");
    std::string cases;
    for (const CommandDef* sub : subcommands_in_display_order(def)) {
      // The function called must have the name that zsh_function gives the child node: both give
      // _zorbek__review for review below zorbek.
      cases += fmt::format("                ({}) {}__{} ;;\n", sub->name, zsh_function(node), sub->name);
    }
    body = fmt::format(
        "    local curcontext=\"$curcontext\" state line\n    _arguments -C -s -S \\\n        {}\n"
        "    case $state in\n        (args)\n            case $line[1] in\n{}            esac\n            ;;\n"
        "    esac\n",
        util::join(specs, " \\\n        "), cases);
  }
  std::string out = fmt::format("{}() {{\n{}}}\n\n", zsh_function(node), body);
  if (!def.subcommands.empty()) {
    std::string entries;
    for (const auto& [name, about] : subcommand_words(def)) {
      // The first plain colon separates name from description, so colons inside the description
      // have to be escaped.
      entries += fmt::format("        '{}:{}'\n", name, zsh_escape(about));
    }
    out += fmt::format(
        "{}_commands() {{\n    local commands; commands=(\n{}    )\n    _describe -t commands '{} commands' commands "
        "\"$@\"\n}}\n\n",
        zsh_function(node), entries, util::join(node.path, " "));
  }
  return out;
}

std::string zsh_script(const CommandDef& root) {
  std::string out = fmt::format("#compdef {}\n\n", root.name);
  for (const Node& node : all_nodes(root)) {
    out += zsh_command(node);
  }
  // When zsh autoloads the script as the completion function itself, the function is on top of
  // funcstack and must complete right away. When the script is sourced instead, it only registers
  // the function with compdef.
  out += fmt::format("if [ \"$funcstack[1]\" = \"_{0}\" ]; then\n    _{0} \"$@\"\nelse\n    compdef _{0} {0}\nfi\n",
                     root.name);
  return out;
}

// ---------------------------------------------------------------- fish

std::string fish_quote(const std::string& text) {
  // Backslashes go first, so that the one put before a quote is not doubled: it's becomes 'it\'s'.
  return "'" + replace_all(replace_all(text, "\\", "\\\\"), "'", "\\'") + "'";
}

// The condition under which a node's words are offered.
std::string fish_condition(const Node& node) {
  // The root's words are offered only until a subcommand has been typed.
  if (node.path.size() == 1) {
    return "__fish_use_subcommand";
  }
  std::vector<std::string> parts;
  // Starts at 1 to skip the program name. For zorbek review list, both review and list must have
  // been seen.
  for (std::size_t i = 1; i < node.path.size(); ++i) {
    parts.push_back("__fish_seen_subcommand_from " + node.path[i]);
  }
  if (!node.def->subcommands.empty()) {
    std::vector<std::string> names;
    for (const auto& [name, about] : subcommand_words(*node.def)) {
      names.push_back(name);
    }
    // A command with subcommands stops offering its own words once one of them has been typed, and
    // the child's condition takes over.
    parts.push_back("not __fish_seen_subcommand_from " + util::join(names, " "));
  }
  return util::join(parts, "; and ");
}

// Value lists carry -k so fish keeps their declaration order.
std::string fish_script(const CommandDef& root) {
  std::vector<Node> nodes = all_nodes(root);
  std::string out;
  for (const Node& node : nodes) {
    std::string prefix = fmt::format("complete -c {} -n {}", root.name, fish_quote(fish_condition(node)));
    for (const ArgDef* arg : options(*node.def)) {
      std::string line = prefix + " -l " + arg->long_name;
      if (arg->kind != ValueKind::Flag) {
        // -r marks the option as needing a value. A fixed list adds -f to shut out file names, a
        // path kind forces them with -F, and other kinds add nothing more.
        line += " -r";
        line += !arg->possible_values.empty() ? " -f -k -a " + fish_quote(util::join(arg->possible_values, " "))
                : is_path_kind(arg->kind)     ? " -F"
                                              : "";
      }
      if (!arg->help.empty()) {
        line += " -d " + fish_quote(arg->help);
      }
      out += line + "\n";
    }
    out += prefix + " -s h -l help -d 'Print help'\n";
    if (!node.def->version.empty()) {
      out += prefix + " -s V -l version -d 'Print version'\n";
    }
    if (const ArgDef* choice = positional_choice(*node.def)) {
      out += prefix + " -f -k -a " + fish_quote(util::join(choice->possible_values, " ")) + "\n";
    }
    for (const auto& [name, about] : subcommand_words(*node.def)) {
      out += fmt::format("{} -f -a {} -d {}\n", prefix, fish_quote(name), fish_quote(about));
    }
  }
  return out;
}

// ---------------------------------------------------------------- elvish

std::string elvish_quote(const std::string& text) { return "'" + replace_all(text, "'", "''") + "'"; }

// Every command key ("zorbek;review;list"), so that the scripts step into a
// subcommand only for a word that names one, not for a positional value.
std::vector<std::string> command_keys(const CommandDef& root) {
  std::vector<std::string> keys;
  for (const Node& node : all_nodes(root)) {
    // The ";" has to match the separator with which the elvish and PowerShell scripts join words
    // to the current command, or their lookups would find nothing.
    keys.push_back(util::join(node.path, ";"));
  }
  return keys;
}

// Fills three tables of the script: the known command keys, the value lists keyed by command and
// option, and one block of candidates for each command.
std::string elvish_script(const CommandDef& root) {
  std::string candidates;
  std::string values;
  std::string known;
  for (const std::string& key : command_keys(root)) {
    known += fmt::format("        &{}= $true\n", elvish_quote(key));
  }
  for (const Node& node : all_nodes(root)) {
    std::string key = util::join(node.path, ";");
    std::string body;
    if (const ArgDef* choice = positional_choice(*node.def)) {
      for (const std::string& v : choice->possible_values) {
        body += fmt::format("            cand {} {}\n", elvish_quote(v), elvish_quote(choice->help));
      }
    }
    for (const auto& [name, about] : subcommand_words(*node.def)) {
      body += fmt::format("            cand {} {}\n", elvish_quote(name), elvish_quote(about));
    }
    for (const ArgDef* arg : options(*node.def)) {
      body += fmt::format("            cand --{} {}\n", arg->long_name, elvish_quote(arg->help));
      if (!arg->possible_values.empty()) {
        std::vector<std::string> quoted;
        for (const std::string& v : arg->possible_values) {
          quoted.push_back(elvish_quote(v));
        }
        // An option --kind of review list with fixed values would be stored under
        // "zorbek;review;list;--kind", the key the script builds from the current command and the
        // word before the cursor.
        values +=
            fmt::format("        &{}= [{}]\n", elvish_quote(key + ";--" + arg->long_name), util::join(quoted, " "));
      }
    }
    body += "            cand -h 'Print help'\n            cand --help 'Print help'\n";
    if (!node.def->version.empty()) {
      body += "            cand -V 'Print version'\n            cand --version 'Print version'\n";
    }
    candidates += fmt::format("        &{}= {{\n{}        }}\n", elvish_quote(key), body);
  }
  // The tables appear in the script in a different order from the arguments: {3} holds the known
  // commands, {2} the values and {1} the candidates. The slice 1..-1 leaves out the program name
  // and the word still being typed, and $words[-2] is the word just before that one. A match in
  // values wins over the command's candidates.
  return fmt::format(R"(set edit:completion:arg-completer[{0}] = {{|@words|
    fn cand {{|text desc|
        edit:complex-candidate $text &display=$text' '$desc
    }}
    var commands = [
{3}    ]
    var command = '{0}'
    for word $words[1..-1] {{
        if (has-key $commands $command';'$word) {{
            set command = $command';'$word
        }}
    }}
    var values = [
{2}    ]
    var completions = [
{1}    ]
    var key = $command';'$words[-2]
    if (has-key $values $key) {{
        for value $values[$key] {{
            put $value
        }}
    }} elif (has-key $completions $command) {{
        $completions[$command]
    }}
}}
)",
                     root.name, candidates, values, known);
}

// ---------------------------------------------------------------- PowerShell

std::string ps_quote(const std::string& text) { return "'" + replace_all(text, "'", "''") + "'"; }

std::string ps_result(const std::string& text, std::string_view type, const std::string& about) {
  // CompletionResult refuses an empty tooltip, so an entry without help text shows its own name
  // instead.
  std::string tooltip = about.empty() ? text : about;
  return fmt::format("            [CompletionResult]::new({}, {}, [CompletionResultType]::{}, {})\n", ps_quote(text),
                     ps_quote(text), type, ps_quote(tooltip));
}

// Builds the same three tables as the elvish generator in PowerShell syntax: an array of known
// commands, a hash table of option values and a switch with one case for each command.
std::string powershell_script(const CommandDef& root) {
  std::string cases;
  std::string values;
  std::vector<std::string> known;
  for (const std::string& key : command_keys(root)) {
    known.push_back(ps_quote(key));
  }
  for (const Node& node : all_nodes(root)) {
    std::string key = util::join(node.path, ";");
    std::string body;
    if (const ArgDef* choice = positional_choice(*node.def)) {
      for (const std::string& v : choice->possible_values) {
        body += ps_result(v, "ParameterValue", choice->help);
      }
    }
    for (const ArgDef* arg : options(*node.def)) {
      body += ps_result("--" + arg->long_name, "ParameterName", arg->help);
      if (!arg->possible_values.empty()) {
        std::vector<std::string> quoted;
        for (const std::string& v : arg->possible_values) {
          quoted.push_back(ps_quote(v));
        }
        values += fmt::format("        {} = @({})\n", ps_quote(key + ";--" + arg->long_name), util::join(quoted, ", "));
      }
    }
    body += ps_result("-h", "ParameterName", "Print help") + ps_result("--help", "ParameterName", "Print help");
    if (!node.def->version.empty()) {
      body +=
          ps_result("-V", "ParameterName", "Print version") + ps_result("--version", "ParameterName", "Print version");
    }
    for (const auto& [name, about] : subcommand_words(*node.def)) {
      body += ps_result(name, "ParameterValue", about);
    }
    // The break ends the switch after a match; without it PowerShell would go on testing the
    // remaining cases.
    cases += fmt::format("        {} {{\n{}            break\n        }}\n", ps_quote(key), body);
  }
  // The loop ignores elements equal to the word being completed, so a subcommand name still under
  // the cursor does not move the command. A non-empty word is itself the last element and is not
  // counted when looking for the previous one: in "zorbek run --format js" the count drops from 4
  // to 3, element 2 is --format and the key becomes "zorbek;run;--format". If that key has values,
  // the script returns before it builds the general list.
  return fmt::format(R"(using namespace System.Management.Automation
using namespace System.Management.Automation.Language

Register-ArgumentCompleter -Native -CommandName '{0}' -ScriptBlock {{
    param($wordToComplete, $commandAst, $cursorPosition)

    $commandElements = $commandAst.CommandElements
    $commands = @({3})
    $command = '{0}'
    for ($i = 1; $i -lt $commandElements.Count; $i++) {{
        $element = $commandElements[$i]
        if ($element -isnot [StringConstantExpressionAst] -or
            $element.StringConstantType -ne [StringConstantType]::BareWord -or
            $element.Value -eq $wordToComplete) {{
            continue
        }}
        if ($commands -contains ($command + ';' + $element.Value)) {{
            $command = $command + ';' + $element.Value
        }}
    }}

    $values = @{{
{2}    }}
    $previous = ''
    $count = $commandElements.Count
    if ($wordToComplete -ne '') {{ $count = $count - 1 }}
    if ($count -ge 1) {{ $previous = $commandElements[$count - 1].ToString() }}
    $key = $command + ';' + $previous
    if ($values.ContainsKey($key)) {{
        $values[$key] | Where-Object {{ $_ -like "$wordToComplete*" }} | ForEach-Object {{
            [CompletionResult]::new($_, $_, [CompletionResultType]::ParameterValue, $_)
        }}
        return
    }}

    $completions = @(switch ($command) {{
{1}    }})

    $completions.Where{{ $_.CompletionText -like "$wordToComplete*" }}
}}
)",
                     root.name, cases, values, util::join(known, ", "));
}

}  // namespace

std::string generate_completion_script(CompletionShell shell, CommandDef command, std::string_view bin_name) {
  // Must run before a generator does, since the generators take the program name and all key
  // prefixes from root.name. The command is a by-value parameter, so the caller's definition keeps
  // its own names.
  finalize_command(command, std::string(bin_name));
  using Generator = std::string (*)(const CommandDef&);
  // Indexed by CompletionShell: bash, elvish, fish, powershell, zsh.
  static constexpr Generator k_generators[] = {bash_script, elvish_script, fish_script, powershell_script, zsh_script};
  // The enum value is used directly as the index, so a new shell needs its generator at the same
  // position in the table as in the enum.
  return k_generators[static_cast<std::size_t>(shell)](command);
}

}  // namespace zorbek::cli::args
