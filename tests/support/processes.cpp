/*
 * Decides whether a process has ended by polling two sources in turn: a null signal, which tells
 * whether the pid exists, and the state letter in /proc, which tells a zombie from a live process.
 */
#include "support/processes.hpp"

#include <signal.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

namespace zorbek::testing {
namespace {

// The state letter of /proc/<pid>/stat follows the command name's closing
// parenthesis; 0 when the process is not there.
char process_state(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  const std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // A command name may itself hold ')' or spaces, so the last ')' ends it: in "7 (a) b) S 1" the
  // letter two past it is 'S'.
  const auto close = text.rfind(')');
  if (close == std::string::npos || close + 2 >= text.size()) {
    return 0;
  }
  return text[close + 2];
}

}  // namespace

bool process_gone(pid_t pid, std::chrono::milliseconds within) {
  const auto until = std::chrono::steady_clock::now() + within;
  while (true) {
    // Signal 0 delivers nothing. A zombie still answers it and EPERM means the process exists, so
    // only ESRCH settles it.
    if (::kill(pid, 0) != 0 && errno == ESRCH) {
      return true;
    }
    const char state = process_state(pid);
    if (state == 0 || state == 'Z') {
      return true;
    }
    // Checked after the probes, so a `within` of zero still looks once.
    if (std::chrono::steady_clock::now() >= until) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace zorbek::testing
