#pragma once
// The program's own output: every text a command writes to standard output or
// standard error goes through here, so a failed write is never lost silently.

#include <functional>
#include <string_view>

#include "platform/walk/ignore.hpp"

namespace zorbek::cli::commands {

// What introduces a failed write of standard output, before the system's text.
inline constexpr std::string_view k_standard_output_failure = "failed to write to standard output: ";

// The exit code of a command whose output could not be written.
inline constexpr int k_output_failure_exit_code = 2;

// Writes all of `text` to standard output. A failed write is reported on
// standard error as `failure`, the system's error text and a line feed, and
// the result is false.
[[nodiscard]] bool write_standard_output(std::string_view text, std::string_view failure = k_standard_output_failure);

// Writes all of `text` to standard error, waiting at most two seconds for
// it (a blocked standard error never holds the command). A failure there
// has nowhere left to be reported and is dropped.
void write_standard_error(std::string_view text);

// Tells the user, on standard error, of an ignore or Git configuration file
// that target discovery went on without, so that a rule it held is not
// missed silently.
void warn_skipped_input(const platform::SkippedInput& input);

// `warn_skipped_input` for one command, saying each file once however often
// it is met: target discovery and every `git` the command starts may each
// meet the same one. Safe to call from several threads.
[[nodiscard]] std::function<void(const platform::SkippedInput&)> skipped_input_warnings();

// `text` on standard output, then `exit_code`; a failed write is reported as
// by `write_standard_output` and ends the command with exit code 2 instead.
[[nodiscard]] int finish_with_output(std::string_view text, int exit_code,
                                     std::string_view failure = k_standard_output_failure);

}  // namespace zorbek::cli::commands
