/*
 * Runs commands through popen in three layers: raw status and output, then the output only on
 * success, then a printed path that is checked on disk.
 */
#include "support/shell.hpp"

#include <stdio.h>

#include <system_error>

namespace zorbek::testing {

ShellResult run_shell(const std::string& command) {
  ShellResult result;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) {
    return result;
  }
  char buffer[4096];
  // The pipe is drained before pclose; closed early, a command still printing could be ended by
  // SIGPIPE.
  for (std::size_t n = 0; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
    result.output.append(buffer, n);
  }
  result.status = ::pclose(pipe);
  return result;
}

std::optional<std::string> shell_output(const std::string& command) {
  ShellResult result = run_shell(command);
  // The status is a wait status, so 0 means a normal exit with code 0; the -1 of a command that
  // did not start is refused here too.
  if (result.status != 0) {
    return std::nullopt;
  }
  return std::move(result.output);
}

std::optional<std::filesystem::path> python_stdlib_dir() {
  std::optional<std::string> out =
      shell_output("python3 -c \"import sysconfig; print(sysconfig.get_paths()['stdlib'])\" 2>/dev/null");
  if (!out) {
    return std::nullopt;
  }
  // print ends its line with a newline, which would otherwise become part of the path.
  while (!out->empty() && (out->back() == '\n' || out->back() == '\r')) {
    out->pop_back();
  }
  std::error_code ec;
  if (out->empty() || !std::filesystem::is_directory(*out, ec)) {
    return std::nullopt;
  }
  return std::filesystem::path(*out);
}

}  // namespace zorbek::testing
