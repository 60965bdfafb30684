#pragma once
// The `review` command: lists, shows or records human assessments of plan
// candidates in a review store.

#include "cli/args/records.hpp"

namespace zorbek::cli::commands {

// Writes the document to standard output and returns 0, or writes the
// failure's text and a line feed to standard error and returns 2. Runs on
// the calling thread with blocking file and database calls.
[[nodiscard]] int review_command(const args::ReviewCommand& command);

}  // namespace zorbek::cli::commands
