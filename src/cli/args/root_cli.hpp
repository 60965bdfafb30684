#pragma once
// The zorbek command line as one definition table: the root command, its six
// subcommands with every option, and the read-back of a parse result into the
// raw argument records.

#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "cli/args/command_def.hpp"
#include "cli/args/records.hpp"

namespace zorbek::cli::args {

inline constexpr std::string_view k_root_about = "Bounded mutation testing for focused Python changes";

// The 16-line run contract shown after the root's help.
[[nodiscard]] std::string_view root_after_help();

// "Mutation operator IDs and selector families:" and the names, four to a row,
// rows indented by two spaces; no line feed after the last name.
[[nodiscard]] std::string operator_list_text(std::span<const std::string> names);

// The complete root command definition, built anew on every call and
// finalized under the command name "zorbek".
[[nodiscard]] CommandDef root_cli_command();

// Reads the chosen subcommand and its record out of a successful parse.
[[nodiscard]] std::expected<RawCommand, ParseError> raw_command_from_matches(Matches matches);

// The record readers, exposed for the read-back guarantees they give.
[[nodiscard]] std::expected<RawMutationArgs, ParseError> read_mutation_args(const Matches& matches);
[[nodiscard]] std::expected<RawRunArgs, ParseError> read_run_args(const Matches& matches);
[[nodiscard]] std::expected<RawPlanArgs, ParseError> read_plan_args(const Matches& matches);
[[nodiscard]] std::expected<RawVerifyArgs, ParseError> read_verify_args(const Matches& matches);
[[nodiscard]] std::expected<RawProgressArgs, ParseError> read_progress_args(const Matches& matches);
[[nodiscard]] std::expected<ReviewCommand, ParseError> read_review_command(const Matches& matches);
[[nodiscard]] std::expected<CompletionsArgs, ParseError> read_completions_args(const Matches& matches);

}  // namespace zorbek::cli::args
