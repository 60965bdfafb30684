#include "util/fatal.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

namespace zorbek::util {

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
  std::_Exit(k_internal_error_exit_code);
}

}  // namespace zorbek::util
