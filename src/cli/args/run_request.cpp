/*
 * Turns the raw strings and numbers of the run arguments into a request the core accepts, or into
 * the first error met on the way. normalize_run_args drives the whole path: parse_run_args checks
 * and converts the text values, run_request_from_parsed rearranges the result without any further
 * check, and core::normalize_run_config has the last word. Values are taken by value and moved
 * from stage to stage, so a stage must not read its input after handing it on. With several bad
 * options, the order of the steps in parse_run_args decides which one is reported.
 */
#include "cli/args/run_request.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <algorithm>
#include <utility>

#include "cli/args/byte_size.hpp"
#include "cli/args/text.hpp"
#include "core/run_config_rules.hpp"
#include "util/expected.hpp"
#include "util/utf8.hpp"

namespace zorbek::cli::args {
namespace {

// An unsigned 32-bit line number: optional "+", digits, at most 4294967295.
std::optional<std::uint32_t> line_number(std::string_view text) {
  // The value is held in 64 bits until the range test, so 4294967296 is rejected here instead of
  // wrapping to 0 in the cast.
  std::optional<std::uint64_t> value = parse_unsigned_decimal(text);
  if (!value || *value > UINT32_MAX) {
    return std::nullopt;
  }
  return static_cast<std::uint32_t>(*value);
}

// Checks the paths in the order given and keeps that order; the first bad one ends the loop and
// the texts gathered so far are dropped.
std::expected<std::vector<std::string>, CliError> path_texts(const std::vector<std::string>& paths,
                                                             std::string_view option) {
  std::vector<std::string> out;
  out.reserve(paths.size());
  for (const std::string& path : paths) {
    ZORBEK_TRY_ASSIGN(std::string text, path_text_option(path, option));
    out.push_back(std::move(text));
  }
  return out;
}

// Uses the error-code overload, so a failed lookup does not throw; error_text is written only when
// the result is empty.
std::optional<std::string> current_directory(std::string& error_text) {
  std::error_code ec;
  std::filesystem::path cwd = std::filesystem::current_path(ec);
  if (ec) {
    error_text = ec.message();
    return std::nullopt;
  }
  return cwd.native();
}

// Steps 8 to 12: the four durations (auto aside) and the five byte sizes.
std::expected<void, CliError> parse_limits(const RawMutationArgs& m, ParsedRunArgs& out) {
  // A failure returns at once and leaves the earlier fields of out filled, which does no harm
  // because parse_run_args then returns the error and drops out.
  ZORBEK_TRY_ASSIGN(out.analyzer_timeout, parse_duration_option(m.analyzer_timeout, "--analyzer-timeout"));
  ZORBEK_TRY_ASSIGN(out.baseline_timeout, parse_duration_option(m.baseline_timeout, "--baseline-timeout"));
  // "auto" leaves the optional unset, and run_request_from_parsed later turns unset into
  // MutantTimeout::automatic().
  if (m.mutant_timeout != "auto") {
    ZORBEK_TRY_ASSIGN(out.mutant_timeout, parse_duration_option(m.mutant_timeout, "--mutant-timeout"));
  }
  ZORBEK_TRY_ASSIGN(out.total_timeout, parse_duration_option(m.total_timeout, "--total-timeout"));
  ZORBEK_TRY_ASSIGN(out.max_memory, parse_byte_size(m.max_memory, "--max-memory"));
  ZORBEK_TRY_ASSIGN(out.max_output, parse_byte_size(m.max_output, "--max-output"));
  ZORBEK_TRY_ASSIGN(out.max_copy_size, parse_byte_size(m.max_copy_size, "--max-copy-size"));
  ZORBEK_TRY_ASSIGN(out.max_workspace_size, parse_byte_size(m.max_workspace_size, "--max-workspace-size"));
  ZORBEK_TRY_ASSIGN(out.min_free_space, parse_byte_size(m.min_free_space, "--min-free-space"));
  return {};
}

// Empties the lists and strings of args into out, so it has to run after the steps that still read
// args.
void move_plain_values(RunArgs& args, ParsedRunArgs& out) {
  RawMutationArgs& m = args.mutation;
  out.includes = std::move(m.include);
  out.excludes = std::move(m.exclude);
  out.fingerprint_includes = std::move(m.fingerprint_include);
  out.fingerprint_files = std::move(m.fingerprint_file);
  out.fingerprint_env = std::move(m.fingerprint_env);
  out.operators = std::move(m.operators);
  out.exclude_operators = std::move(m.exclude_operators);
  out.diff_base = std::move(m.diff_base);
  out.test_argv = std::move(args.test_argv);
  out.format = args.format;
  out.jobs = m.jobs;
  out.max_mutants = m.max_mutants;
  out.max_candidates = m.max_candidates;
  out.max_processes = m.max_processes;
  out.changed_context = m.changed_context;
  out.changed = m.changed;
  out.allow_best_effort_memory = m.allow_best_effort_memory;
  out.resume = args.resume;
  out.profile = m.profile;
}

}  // namespace

std::expected<LineSelection, CliError> parse_line_selection(std::string_view text) {
  auto fail = [&] { return std::unexpected(invalid_value_error(std::string(text), "--line")); };
  std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos || colon == 0) {
    return fail();
  }
  std::string_view range = text.substr(colon + 1);
  std::size_t dash = range.find('-');
  // Without a dash both ends read the same text, so "a.py:7" selects 7 to 7.
  std::string_view start_text = dash == std::string_view::npos ? range : range.substr(0, dash);
  std::string_view end_text = dash == std::string_view::npos ? range : range.substr(dash + 1);
  std::optional<std::uint32_t> start = line_number(start_text);
  std::optional<std::uint32_t> end = line_number(end_text);
  // Lines count from 1 and both ends may be equal; "7-3" and "0-4" fail.
  if (!start || !end || *start < 1 || *start > *end) {
    return fail();
  }
  std::string path(text.substr(0, colon));
  // Backslashes become slashes in the stored path, while an error quotes the text as it was typed.
  std::replace(path.begin(), path.end(), '\\', '/');
  return LineSelection{std::move(path), LineRange{*start, *end}};
}

std::expected<SymbolSelection, CliError> parse_symbol_selection(std::string_view text) {
  // Splits at the first colon, unlike a line selection, so later colons stay in the symbol:
  // "a.py:B:c" gives "a.py" and "B:c". Both sides must be non-empty.
  std::size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == text.size()) {
    return std::unexpected(invalid_value_error(std::string(text), "--symbol"));
  }
  return SymbolSelection{std::string(text.substr(0, colon)), std::string(text.substr(colon + 1))};
}

std::expected<core::Duration, CliError> parse_duration_option(std::string_view text, std::string_view option) {
  std::optional<core::Duration> value = parse_duration_text(text);
  if (!value) {
    return std::unexpected(invalid_value_error(std::string(text), std::string(option)));
  }
  return *value;
}

std::expected<std::string, CliError> path_text_option(std::string_view path, std::string_view option) {
  if (!util::is_valid_utf8(path)) {
    // The error carries just the option name, since the path's bytes are not valid text to quote.
    return std::unexpected(non_utf8_error(std::string(option)));
  }
  return std::string(path);
}

std::expected<std::string, CliError> resolve_metrics_path(std::string_view path) {
  std::string resolved;
  if (!path.empty() && path.front() == '/') {
    resolved = std::string(path);
  } else {
    std::string error_text;
    std::optional<std::string> cwd = current_directory(error_text);
    if (!cwd) {
      // There is no resolved path to show here, so the system's message takes the place of the
      // value in the error.
      return std::unexpected(invalid_value_error(std::move(error_text), "--metrics"));
    }
    // The join is purely textual: "../m.json" in "/w/p" becomes "/w/p/../m.json", with the dots
    // kept.
    resolved = (std::filesystem::path(*cwd) / std::filesystem::path(std::string(path))).native();
  }
  // Checked after the join because the working directory can bring in bytes that are not UTF-8
  // even when the option's own text is fine.
  return path_text_option(resolved, "--metrics");
}

std::expected<ParsedRunArgs, CliError> parse_run_args(RunArgs args) {
  ParsedRunArgs out;
  // A reference into args, not a copy, so it sees the emptied values once move_plain_values has
  // run.
  const RawMutationArgs& m = args.mutation;
  ZORBEK_TRY_ASSIGN(out.root, path_text_option(m.root, "--root"));
  ZORBEK_TRY_ASSIGN(out.sources, path_texts(m.source, "--source"));
  ZORBEK_TRY_ASSIGN(out.files, path_texts(m.file, "--file"));
  for (const std::string& line : m.line) {
    ZORBEK_TRY_ASSIGN(LineSelection selection, parse_line_selection(line));
    out.lines.push_back(std::move(selection));
  }
  for (const std::string& symbol : m.symbol) {
    ZORBEK_TRY_ASSIGN(SymbolSelection selection, parse_symbol_selection(symbol));
    out.symbols.push_back(std::move(selection));
  }
  if (args.session) {
    ZORBEK_TRY_ASSIGN(out.session, path_text_option(*args.session, "--session"));
  }
  if (args.metrics) {
    ZORBEK_TRY_ASSIGN(out.metrics, resolve_metrics_path(*args.metrics));
  }
  ZORBEK_TRY(parse_limits(m, out));
  ZORBEK_TRY_ASSIGN(out.import_roots, path_texts(m.import_root, "--import-root"));
  // Must stay last: it moves values out of the object m refers to.
  move_plain_values(args, out);
  return out;
}

core::RunRequest run_request_from_parsed(ParsedRunArgs parsed) {
  core::RunRequest request;
  request.root = std::move(parsed.root);
  request.sources = std::move(parsed.sources);
  request.files = std::move(parsed.files);
  request.lines = std::move(parsed.lines);
  request.symbols = std::move(parsed.symbols);
  request.includes = std::move(parsed.includes);
  request.excludes = std::move(parsed.excludes);
  request.diff_base = std::move(parsed.diff_base);
  request.changed_context = parsed.changed_context;
  request.changed = parsed.changed;
  request.import_roots = std::move(parsed.import_roots);
  request.fingerprint_includes = std::move(parsed.fingerprint_includes);
  request.fingerprint_files = std::move(parsed.fingerprint_files);
  request.fingerprint_env = std::move(parsed.fingerprint_env);
  request.operators = std::move(parsed.operators);
  request.exclude_operators = std::move(parsed.exclude_operators);
  for (std::string& arg : parsed.test_argv) {
    request.test_argv.push_back(core::CommandArg{core::CommandArg::Kind::Unix, std::move(arg), {}});
  }
  request.output = core::OutputConfig{parsed.format, std::move(parsed.metrics)};
  if (parsed.session) {
    request.session = core::SessionConfig{std::move(*parsed.session)};
  }
  // The values are matched by position, so their order must follow the members of core::RunLimits;
  // swapping two of the same type, such as the analyzer and baseline timeouts, would still
  // compile.
  request.limits = core::RunLimits{
      parsed.jobs,
      parsed.max_mutants,
      parsed.max_candidates,
      parsed.analyzer_timeout,
      parsed.baseline_timeout,
      parsed.mutant_timeout ? core::MutantTimeout::of(*parsed.mutant_timeout) : core::MutantTimeout::automatic(),
      parsed.total_timeout,
      parsed.max_memory,
      parsed.max_output,
      parsed.max_copy_size,
      parsed.max_workspace_size,
      parsed.min_free_space,
      parsed.max_processes,
  };
  request.allow_best_effort_memory = parsed.allow_best_effort_memory;
  request.profile = parsed.profile;
  request.resume = parsed.resume;
  return request;
}

std::expected<core::RunConfig, CliError> normalize_run_args(RunArgs args) {
  ZORBEK_TRY_ASSIGN(ParsedRunArgs parsed, parse_run_args(std::move(args)));
  auto config = core::normalize_run_config(run_request_from_parsed(std::move(parsed)));
  if (!config) {
    // Wraps the core's error unchanged, so callers handle one error type for both parsing and
    // normalizing.
    return std::unexpected(CliError{CliError::InvalidRunConfig{std::move(config).error()}});
  }
  return std::move(*config);
}

}  // namespace zorbek::cli::args
