/*
 * Gives the parsed command standard output as its sink, and turns an error value into one line and
 * exit code 2.
 */
#include "cli/commands/review.hpp"

#include <unistd.h>

#include "cli/commands/output.hpp"
#include "cli/review/command.hpp"
#include "json/writer.hpp"

namespace zorbek::cli::commands {

int review_command(const args::ReviewCommand& command) {
  json::FdSink out(STDOUT_FILENO);
  auto done = review::review_command(command, out);
  if (!done) {
    write_standard_error(review::review_error_display(done.error()) + "\n");
    return 2;
  }
  return 0;
}

}  // namespace zorbek::cli::commands
