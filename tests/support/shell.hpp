#pragma once
// Running a shell command from a test and reading what it prints, for tests
// that check against a real program (python3, git, a shell).

#include <filesystem>
#include <optional>
#include <string>

namespace zorbek::testing {

struct ShellResult {
  int status = -1;     // as pclose gives it; -1 when the command could not start
  std::string output;  // its standard output
};

// Runs `command` with /bin/sh and waits for it.
[[nodiscard]] ShellResult run_shell(const std::string& command);

// The standard output of `command` when it exits with status 0.
[[nodiscard]] std::optional<std::string> shell_output(const std::string& command);

// The directory of the machine's python3 standard library; nullopt when there
// is no python3 or it names no directory.
[[nodiscard]] std::optional<std::filesystem::path> python_stdlib_dir();

}  // namespace zorbek::testing
