#include "util/fatal.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <string>

namespace zorbek::util {
namespace {

std::atomic<FatalExitHook> g_exit_hook{nullptr};
std::atomic<bool> g_hook_claimed{false};

}  // namespace

void set_fatal_exit_hook(FatalExitHook hook) noexcept { g_exit_hook.store(hook); }

void fatal_internal(std::string_view text) noexcept {
  std::string line;
  try {
    line.reserve(text.size() + 17);
    line.append("internal error: ").append(text).push_back('\n');
  } catch (...) {
    line.clear();
  }
  std::string_view out = line.empty() ? std::string_view("internal error\n") : line;
  while (!out.empty()) {
    ssize_t n = ::write(STDERR_FILENO, out.data(), out.size());
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      break;
    }
    out.remove_prefix(static_cast<size_t>(n));
  }
  // The first failing thread runs the hook; a second one (or the hook failing
  // in turn) ends the process at once.
  if (FatalExitHook hook = g_exit_hook.load(); hook != nullptr && !g_hook_claimed.exchange(true)) {
    hook();
  }
  std::_Exit(k_internal_error_exit_code);
}

}  // namespace zorbek::util
