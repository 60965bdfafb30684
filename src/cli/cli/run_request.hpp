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

#include "cli/cli/cli_command.hpp"
#include "cli/cli/cli_error.hpp"
#include "cli/cli/duration.hpp"

namespace zorbek::cli {

// Inclusive 1-based line numbers; built only with 1 <= start <= end.
struct LineRange {
  std::uint32_t start = 0;
  std::uint32_t end = 0;

  bool operator==(const LineRange&) const = default;
};

struct LineSelection {
  std::string path;  // as typed, every "\" written as "/"
  LineRange range;

  bool operator==(const LineSelection&) const = default;
};

struct SymbolSelection {
  std::string module;
  std::string qualname;

  bool operator==(const SymbolSelection&) const = default;
};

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
  OutputFormat format = OutputFormat::Json;
  std::optional<std::string> session;  // as typed, never made absolute
  std::optional<DurationValue> mutant_timeout;  // empty: automatic
  DurationValue analyzer_timeout;
  DurationValue baseline_timeout;
  DurationValue total_timeout;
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
  MutationProfile profile = MutationProfile::Full;
};

// Parses one "--line" value, PATH:START-END or PATH:N, splitting at the last
// ":". Any failure is `InvalidValue` for "--line" with the whole value.
[[nodiscard]] std::expected<LineSelection, CliError> parse_line_selection(std::string_view text);

// Parses one "--symbol" value, MODULE:QUALNAME, splitting at the first ":".
[[nodiscard]] std::expected<SymbolSelection, CliError> parse_symbol_selection(std::string_view text);

// A duration, or `InvalidValue` with the text and option name.
[[nodiscard]] std::expected<DurationValue, CliError> parse_duration_option(std::string_view text,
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

}  // namespace zorbek::cli
