#pragma once
// The zorbek command line as one definition table: the root command, its six
// subcommands with every option, and the read-back of a parse result into the
// command it stands for.

#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "cli/args/cli_command.hpp"
#include "cli/args/cli_error.hpp"
#include "cli/args/command_def.hpp"
#include "cli/args/records.hpp"
#include "core/run_config.hpp"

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

// The command a successful parse stands for: the chosen subcommand's record
// read back through its fields, every value read by its kind. The first
// failure replaces the whole command.
[[nodiscard]] std::expected<CliCommand, CliError> command_from_matches(const Matches& matches);

// The record readers, exposed for the read-back guarantees they give. `run`
// and `plan` check for a target selector, then for a test command, then read
// every value in the check steps of fields.hpp.
[[nodiscard]] std::expected<core::RunRequest, CliError> read_run_request(const Matches& matches);
[[nodiscard]] std::expected<core::RunRequest, CliError> read_plan_request(const Matches& matches);
[[nodiscard]] std::expected<RawVerifyArgs, CliError> read_verify_args(const Matches& matches);
[[nodiscard]] std::expected<RawProgressArgs, CliError> read_progress_args(const Matches& matches);
[[nodiscard]] std::expected<ReviewCommand, CliError> read_review_command(const Matches& matches);
[[nodiscard]] std::expected<CompletionsArgs, CliError> read_completions_args(const Matches& matches);

}  // namespace zorbek::cli::args
