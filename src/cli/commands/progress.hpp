#pragma once
// The `progress` command: compares a chronological series of run reports
// and says whether the results improve, regress, stall or saturate.

#include "cli/args/records.hpp"

namespace zorbek::cli::commands {

// Reads the reports, writes warnings to standard error and the result to
// standard output, and returns the exit code: 0, 1 with --fail-on-regression
// when the latest state is regressing, or 2 after writing the failure's text
// and a line feed to standard error. Runs on the calling thread with
// blocking reads.
[[nodiscard]] int progress_command(const args::RawProgressArgs& args);

}  // namespace zorbek::cli::commands
