#include "cli/entry/entry.hpp"

#include <fcntl.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "cli/entry/interrupt.hpp"
#include "cli/entry/runtime.hpp"
#include "cli/entry/teardown.hpp"
#include "cli/log/log.hpp"
#include "cli/log/pipeline.hpp"
#include "platform/job/sentinel.hpp"
#include "util/fatal.hpp"

namespace zorbek::cli::entry {
namespace {

void ignore_signal(int) {}

// Runs the command body to completion on the runtime. An exception escaping
// the body is an internal failure: the writer thread is stopped the usual way
// first so the lines before it are not lost.
int run_command(Runtime& runtime, CommandBody body, std::vector<std::string> args,
                std::optional<log::DiagnosticsHandle>& diagnostics) {
  std::string failure;
  try {
    return runtime.block_on(body(std::move(args)));
  } catch (const std::exception& e) {
    failure = std::string("command failed unexpectedly: ") + e.what();
  } catch (...) {
    failure = "command failed unexpectedly";
  }
  if (diagnostics) {
    diagnostics->shutdown();
  }
  std::fflush(stdout);
  util::fatal_internal(failure);
}

}  // namespace

bool reopen_closed_standard_descriptors() noexcept {
  bool ok = true;
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) {
      continue;
    }
    // The lowest free descriptor is `fd` itself, as the lower ones are open.
    // Opened for reading only: standard input reads as empty, and a write to
    // standard output or error still fails (EBADF) as it would on the closed
    // descriptor, so it is reported instead of vanishing into /dev/null.
    int opened = ::open("/dev/null", O_RDONLY);
    if (opened != fd) {
      ok = false;
      if (opened >= 0) {
        ok = ::dup2(opened, fd) == fd;
        ::close(opened);
      }
    }
  }
  return ok;
}

void make_broken_pipes_errors() noexcept {
  struct sigaction action {};
  action.sa_handler = ignore_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGPIPE, &action, nullptr);
}

void program_main(int argc, char** argv, CommandBody body) {
  // Not dumpable, before anything is opened: no process of our user (a test
  // first of all) may trace us or open our descriptors through /proc, so our
  // spools and reports cannot be rewritten from outside; nor is a core of
  // our memory written. The sentinel is this program too.
  ::prctl(PR_SET_DUMPABLE, 0);
  // A run's sentinel is this program started again with an internal marker:
  // it must watch its pipe before anything of a command starts.
  if (std::optional<int> sentinel = platform::sentinel_main(argc, argv)) {
    std::_Exit(*sentinel);
  }
  // Without descriptors 0 to 2 there is nothing sensible to report to; the
  // program goes on and its writes fail as errors.
  std::ignore = reopen_closed_standard_descriptors();
  make_broken_pipes_errors();
  // Before any thread: every thread started later inherits the block, so a
  // press from this instant on is the command's to handle.
  start_interrupt_watch(process_interrupts());
  std::vector<std::string> args(argv, argv + argc);
  bool on_terminal = ::isatty(STDERR_FILENO) == 1;

  std::optional<log::DiagnosticsHandle> diagnostics = log::start_diagnostics(
      log::DiagnosticsSetup{.on_terminal = on_terminal, .filter_value = std::getenv(log::k_log_filter_variable)});

  auto runtime = Runtime::create();
  if (!runtime) {
    util::fatal_internal("cannot build the asynchronous runtime: " + runtime.error().message);
  }
  // Lives until _Exit: the runtime is never torn down.
  Runtime& rt = **runtime;
  std::ignore = runtime->release();
  install_async_runtime(rt.handle());

  install_teardown_on_fatal_error();
  int code = run_command(rt, body, std::move(args), diagnostics);
  // A run has killed its test processes by now; whatever a failure left
  // registered is killed here, before the process ends.
  run_teardowns();
  log::emit_exit_events(code);
  if (diagnostics) {
    diagnostics->shutdown();
  }
  std::fflush(stdout);
  std::_Exit(code);
}

}  // namespace zorbek::cli::entry
