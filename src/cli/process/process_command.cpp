/*
 * Turns a test process request into a spawn request without starting anything. It copies the
 * arguments, takes the working directory and environment either from the request or from this
 * process, and then resolves the program. The environment has to be complete before that last
 * step, because a bare program name is looked up on the PATH just collected. Failures return early
 * and carry the request's effect id.
 */
#include "cli/process/process_command.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "cli/log/log.hpp"
#include "cli/process/lifecycle_context.hpp"
#include "cli/process/output_spool.hpp"
#include "cli/process/process_error.hpp"
#include "cli/process/process_outcome.hpp"
#include "cli/wait/blocking_job.hpp"
#include "cli/wait/select.hpp"
#include "platform/spawn/program_path.hpp"
#include "util/uuid.hpp"

namespace zorbek::cli::process::lifecycle {

namespace {

constexpr std::string_view k_bytecode_variable = "PYTHONDONTWRITEBYTECODE";

// An entry without "=" counts as all name, since find then returns npos and substr takes the whole
// text.
std::string_view variable_name(std::string_view entry) { return entry.substr(0, entry.find('=')); }

std::optional<std::string> search_path_of(const std::vector<std::string>& env) {
  for (const auto& entry : env) {
    if (variable_name(entry) == "PATH") {
      return entry.substr(5);
    }
  }
  return std::nullopt;
}

}  // namespace

Result<platform::SpawnRequest> build_command(const TestProcessRequest& request) {
  core::EffectId id = request.effect_id;
  platform::SpawnRequest command;
  for (const auto& arg : request.request.argv) {
    // One foreign argument rejects the whole command, since leaving it out would shift the
    // arguments after it.
    if (arg.kind != core::CommandArg::Kind::Unix) {
      return std::unexpected(other(id, "process.argv.invalid", "Windows command argument used on Linux"));
    }
    command.argv.push_back(arg.bytes);
  }
  if (command.argv.empty()) {
    return std::unexpected(other(id, "process.argv.empty", "process argv must not be empty"));
  }
  if (request.environment) {
    command.working_directory = request.environment->worker_root;
    command.covered_directory = request.environment->covered_directory;
    for (const auto& [name, value] : request.environment->variables) {
      if (name != k_bytecode_variable) {
        command.env.push_back(name + "=" + value);
      }
    }
  } else {
    command.working_directory = request.request.root;
    for (auto& entry : platform::current_environment()) {
      if (variable_name(entry) != k_bytecode_variable) {
        command.env.push_back(std::move(entry));
      }
    }
  }
  // Both branches left this name out, so this is its only entry and an inherited value cannot
  // compete with it. Python writes no .pyc files while it is set.
  command.env.push_back(std::string(k_bytecode_variable) + "=1");
  command.stdin_mode = platform::StdinMode::null;

  // The program: an absolute path as it stands, a relative one from the
  // working directory (where the child execs), a bare name on the child's
  // own search path.
  const std::string& program = command.argv.front();
  if (program.starts_with('/')) {
    command.program = program;
  } else if (program.find('/') != std::string::npos) {
    // Joined to the child's working directory, so this process's own does not matter: "/work" and
    // "./bin/../run" give "/work/run". The normalising works on the text alone and does not
    // consult the file system or resolve symbolic links.
    command.program = (std::filesystem::path(command.working_directory) / program).lexically_normal().string();
  } else {
    auto search = search_path_of(command.env);
    auto found = platform::find_program_on_path(program, search ? *search : "");
    if (!found) {
      // No system call failed here; ENOENT is supplied so that a missing program reads like an
      // exec of a missing file.
      return std::unexpected(effect_failed_io(id, "process.spawn", "spawn process", program, io_failure_os(ENOENT)));
    }
    command.program = std::move(*found);
  }
  return command;
}

}  // namespace zorbek::cli::process::lifecycle
