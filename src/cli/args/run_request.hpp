#pragma once
// The options of `run` and `plan` turned from typed text into values, in a
// fixed order of checks where the first failure wins: paths checked to be
// text, line and symbol targets parsed, the metrics path made absolute,
// durations and byte sizes read. The result is what the core's run-request
// normalization receives.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/args/cli_command.hpp"
#include "cli/args/cli_error.hpp"
#include "cli/args/duration.hpp"
#include "core/run_config.hpp"
#include "core/selection.hpp"

namespace zorbek::cli::args {

using LineRange = core::LineRange;
using LineSelection = core::LineSelection;
using SymbolSelection = core::SymbolSelection;

// The options after this layer's own checks, before the core's rules.
struct ParsedRunArgs {
  std::string root;
  std::vector<std::string> sources;
  std::vector<std::string> import_roots;
  std::vector<std::string> files;
  std::vector<LineSelection> lines;
  std::vector<SymbolSelection> symbols;
  std::vector<std::string> includes;
  std::vector<std::string> excludes;
  std::vector<std::string> fingerprint_includes;
  std::vector<std::string> fingerprint_files;
  std::vector<std::string> fingerprint_env;
  std::vector<std::string> operators;
  std::vector<std::string> exclude_operators;
  std::vector<std::string> test_argv;  // bytes, passed on exactly
  std::optional<std::string> diff_base;
  std::optional<std::string> metrics;  // absolute
  OutputFormat format = OutputFormat::json;
  std::optional<std::string> session;  // as typed, never made absolute
  std::optional<core::Duration> mutant_timeout;  // empty: automatic
  core::Duration analyzer_timeout;
  core::Duration baseline_timeout;
  core::Duration total_timeout;
  std::uint64_t max_memory = 0;
  std::uint64_t max_output = 0;
  std::uint64_t max_copy_size = 0;
  std::uint64_t max_workspace_size = 0;
  std::uint64_t min_free_space = 0;
  std::uint64_t jobs = 0;
  std::uint64_t max_mutants = 0;
  std::uint64_t max_candidates = 0;
  std::uint64_t max_processes = 0;
  std::uint32_t changed_context = 0;
  bool changed = false;
  bool allow_best_effort_memory = false;
  bool resume = false;
  MutationProfile profile = MutationProfile::full;
};

// Parses one "--line" value, PATH:START-END or PATH:N, splitting at the last
// ":". Any failure is `InvalidValue` for "--line" with the whole value.
[[nodiscard]] std::expected<LineSelection, CliError> parse_line_selection(std::string_view text);

// Parses one "--symbol" value, MODULE:QUALNAME, splitting at the first ":".
[[nodiscard]] std::expected<SymbolSelection, CliError> parse_symbol_selection(std::string_view text);

// A duration, or `InvalidValue` with the text and option name.
[[nodiscard]] std::expected<core::Duration, CliError> parse_duration_option(std::string_view text,
                                                                           std::string_view option);

// The path as text when it is valid UTF-8, else `NonUtf8` for the option.
[[nodiscard]] std::expected<std::string, CliError> path_text_option(std::string_view path, std::string_view option);

// An absolute path stays as typed; any other is joined to the current
// directory with no further normalization. A current directory that cannot be
// read gives `InvalidValue` for "--metrics" carrying the system's error text;
// a result that is not UTF-8 gives `NonUtf8` for "--metrics".
[[nodiscard]] std::expected<std::string, CliError> resolve_metrics_path(std::string_view path);

// Every check of this layer, in order; the first failure is returned.
[[nodiscard]] std::expected<ParsedRunArgs, CliError> parse_run_args(RunArgs args);

// The request the core normalizes: the test command as Unix arguments, the
// output and session settings, the limits.
[[nodiscard]] core::RunRequest run_request_from_parsed(ParsedRunArgs parsed);

// `parse_run_args`, then the core's normalization; a `RunConfigError` comes
// back as `InvalidRunConfig`.
[[nodiscard]] std::expected<core::RunConfig, CliError> normalize_run_args(RunArgs args);

}  // namespace zorbek::cli::args
