/*
 * Sends command text to the two standard streams and turns a failed write of standard output into
 * a message and an exit code. Standard output is written directly to its descriptor, while
 * standard error goes through the bounded printer.
 */
#include "cli/commands/output.hpp"

#include <unistd.h>

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <tuple>
#include <utility>

#include "cli/entry/bounded_print.hpp"
#include "json/writer.hpp"
#include "util/escape.hpp"

namespace zorbek::cli::commands {

bool write_standard_output(std::string_view text, std::string_view failure) {
  json::FdSink out(STDOUT_FILENO);
  auto written = out.write(text);
  if (written) {
    return true;
  }
  write_standard_error(std::string(failure) + written.error().message() + "\n");
  return false;
}

void write_standard_error(std::string_view text) { entry::print_to_standard_error(text); }

void warn_skipped_input(const platform::SkippedInput& input) {
  write_standard_error("warning: skipped Git configuration or ignore file " +
                       util::escaped(input.path, util::k_log_text) + ": " + input.reason + "\n");
}

std::function<void(const platform::SkippedInput&)> skipped_input_warnings() {
  struct Said {
    std::mutex mutex;
    std::set<std::pair<std::string, std::string>> inputs;
  };
  // The state is shared because a std::function must be copyable and a mutex is not; copies of the
  // returned function therefore use one set.
  return [said = std::make_shared<Said>()](const platform::SkippedInput& input) {
    {
      const std::lock_guard lock(said->mutex);
      // The key is path and reason together, so the same path with another reason is reported
      // again.
      if (!said->inputs.emplace(input.path, input.reason).second) {
        return;
      }
    }
    // Written after the lock is released, so a slow standard error does not hold up other threads
    // at the mutex.
    warn_skipped_input(input);
  };
}

int finish_with_output(std::string_view text, int exit_code, std::string_view failure) {
  return write_standard_output(text, failure) ? exit_code : k_output_failure_exit_code;
}

}  // namespace zorbek::cli::commands
