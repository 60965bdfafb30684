/*
 * Tries each absolute entry of a search path in order and returns the first one holding an
 * executable regular file of the given name.
 */
#include "platform/spawn/program_path.hpp"

#include <sys/stat.h>
#include <unistd.h>

namespace zorbek::platform {

std::optional<std::string> find_program_on_path(std::string_view name, std::string_view search_path) {
  if (name.empty() || name.find('/') != std::string_view::npos) {
    return std::nullopt;
  }
  std::size_t start = 0;
  // With "/bin" the only entry ends at 4, so start becomes 5 and the loop stops; a trailing ":"
  // yields one more, empty entry, which is skipped.
  while (start <= search_path.size()) {
    std::size_t end = search_path.find(':', start);
    if (end == std::string_view::npos) {
      end = search_path.size();
    }
    std::string_view entry = search_path.substr(start, end - start);
    start = end + 1;
    if (entry.empty() || entry.front() != '/') {
      continue;
    }
    std::string candidate(entry);
    if (candidate.back() != '/') {
      candidate.push_back('/');
    }
    candidate.append(name);
    struct stat info {};
    if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return std::nullopt;
}

}  // namespace zorbek::platform
