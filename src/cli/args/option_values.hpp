#pragma once
// The readers of the option values that the parser passes on as typed and the
// command conversion reads (the value kinds from `TextPath` on): paths that
// must be text, absolute metrics paths, line and symbol targets, durations.
// Byte sizes have their own file. Every reader takes the option's name as the
// table spells it and puts it in its error, so no reader knows an option.

#include <expected>
#include <string>
#include <string_view>

#include "cli/args/cli_error.hpp"
#include "core/run_config.hpp"
#include "core/selection.hpp"

namespace zorbek::cli::args {

using LineRange = core::LineRange;
using LineSelection = core::LineSelection;
using SymbolSelection = core::SymbolSelection;

// The path as text when it is valid UTF-8, else `NonUtf8` for the option.
[[nodiscard]] std::expected<std::string, CliError> path_text_option(std::string_view path, std::string_view option);

// An absolute path stays as typed; any other is joined to the current
// directory with no further normalization. A current directory that cannot be
// read gives `InvalidValue` for the option carrying the system's error text; a
// result that is not UTF-8 gives `NonUtf8`.
[[nodiscard]] std::expected<std::string, CliError> resolve_metrics_path(std::string_view path, std::string_view option);

// PATH:START-END or PATH:N, split at the last ":", every "\" in PATH made
// "/". Any failure is `InvalidValue` with the whole value.
[[nodiscard]] std::expected<LineSelection, CliError> parse_line_selection(std::string_view text,
                                                                          std::string_view option);

// MODULE:QUALNAME, split at the first ":"; neither part may be empty.
[[nodiscard]] std::expected<SymbolSelection, CliError> parse_symbol_selection(std::string_view text,
                                                                              std::string_view option);

// A duration, or `InvalidValue` with the text; the parser's reason is dropped.
[[nodiscard]] std::expected<core::Duration, CliError> parse_duration_option(std::string_view text,
                                                                            std::string_view option);

// Exactly "auto" (lower case) is automatic; any other text is a duration.
[[nodiscard]] std::expected<core::MutantTimeout, CliError> parse_mutant_timeout_option(std::string_view text,
                                                                                       std::string_view option);

}  // namespace zorbek::cli::args
