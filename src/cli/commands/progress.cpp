/*
 * Runs the progress comparison with the real system calls and the process's two output
 * descriptors, passing its exit code through and turning an error value into one line and 2.
 */
#include "cli/commands/progress.hpp"

#include <unistd.h>

#include "cli/commands/output.hpp"
#include "cli/progress/progress_command.hpp"
#include "json/writer.hpp"
#include "platform/fd/sys.hpp"

namespace zorbek::cli::commands {

int progress_command(const args::RawProgressArgs& args) {
  json::FdSink out(STDOUT_FILENO);
  json::FdSink err(STDERR_FILENO);
  auto finished = progress::progress_command(args, platform::real_sys(), out, err);
  if (!finished) {
    write_standard_error(finished.error().display() + "\n");
    return 2;
  }
  return *finished;
}

}  // namespace zorbek::cli::commands
