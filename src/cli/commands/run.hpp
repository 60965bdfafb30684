#pragma once
// The `run` command: the request normalized, the stage "preparing run", the
// environment fingerprint and fingerprint input files completed, the run
// prepared on the blocking pool and then executed. Every failure before the
// execution is one line on standard error (and a second saying the metrics
// are missing, when the run was given a metrics destination) and exit code 2.
//
// Ctrl+C is the run's from the command's start. A press before the roots
// exist ends the command before the next step with the line "interrupted
// before the run started" and 130; one while they are made stops the
// execution at its start, which removes them and reports the run as
// interrupted (130).

#include <expected>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "cli/commands/verify.hpp"
#include "cli/entry/runtime.hpp"
#include "core/run_config.hpp"

namespace zorbek::cli::commands {

// Writes `text` and a line feed to standard error from the blocking pool,
// waiting at most 2 seconds for it (a blocked or failing standard error
// never holds the command), then the missing-metrics line when `metrics`
// names a destination, and answers exit code 2.
[[nodiscard]] boost::asio::awaitable<int> report_command_failure(entry::RuntimeHandle runtime, std::string text,
                                                                 const std::optional<std::string>& metrics);

// The whole command; its exit code.
[[nodiscard]] boost::asio::awaitable<int> run_command(core::RunRequest request);

// The run of a verified plan's selection, with the plan's own configuration
// (its fingerprints are the plan's, not computed again): the exit code, or
// the failure text of its preparation. Ctrl+C is the run's from its start,
// as in `run`.
[[nodiscard]] boost::asio::awaitable<std::expected<int, std::string>> run_selected_candidates(
    SelectedRun run, entry::RuntimeHandle runtime);

}  // namespace zorbek::cli::commands
