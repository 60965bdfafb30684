#include "cli/commands/output.hpp"

#include <unistd.h>

#include <string>
#include <tuple>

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

int finish_with_output(std::string_view text, int exit_code, std::string_view failure) {
  return write_standard_output(text, failure) ? exit_code : k_output_failure_exit_code;
}

}  // namespace zorbek::cli::commands
