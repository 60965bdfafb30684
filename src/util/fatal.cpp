/*
 * Ends the process on an internal error: the message goes to standard error first, then the exit
 * hook runs, then the process exits. Neither a failed allocation nor a failed write stops that
 * sequence.
 */
#include "util/fatal.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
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
    // 16 bytes of prefix and the newline.
    line.reserve(text.size() + 17);
    line.append("internal error: ").append(text).push_back('\n');
  } catch (...) {
    // An empty line selects the fixed text below, which needs no memory.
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
  // Skips atexit handlers and static destructors, which other threads' state could upset.
  std::_Exit(k_internal_error_exit_code);
}

void fatal_internal_exception(const char* what, const std::exception& error) noexcept {
  std::array<char, 512> text{};
  const int n = std::snprintf(text.data(), text.size(), "%s: %s", what, error.what());
  // snprintf returns the untruncated length: 600 is cut to 511, the characters the buffer holds
  // before its terminator.
  fatal_internal(std::string_view(text.data(), n < 0 ? 0 : std::min(static_cast<std::size_t>(n), text.size() - 1)));
}

}  // namespace zorbek::util
