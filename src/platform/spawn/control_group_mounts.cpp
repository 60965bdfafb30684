/*
 * Reads the kernel's mount table as text and picks the control-group mount points out of it. Lines
 * and fields are views into that text; only a matching mount point is copied, decoded, into a
 * string that outlives it. The parser keeps no state, while the process-wide list is built through
 * it once, on first use.
 */
#include "platform/spawn/control_group_mounts.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

namespace zorbek::platform {
namespace {

// "\040" and the like back to their bytes; anything else as it stands.
std::string unescaped(std::string_view field) {
  std::string text;
  text.reserve(field.size());
  for (std::size_t i = 0; i < field.size(); ++i) {
    // A first digit of at most 3 keeps the value within a byte: "\040" gives 0 * 64 + 4 * 8 + 0 =
    // 32, a blank.
    if (field[i] == '\\' && i + 3 < field.size() && field[i + 1] >= '0' && field[i + 1] <= '3' && field[i + 2] >= '0' &&
        field[i + 2] <= '7' && field[i + 3] >= '0' && field[i + 3] <= '7') {
      text.push_back(static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0')));
      i += 3;
      continue;
    }
    text.push_back(field[i]);
  }
  return text;
}

// The blank-separated fields of one line.
std::vector<std::string_view> fields_of(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t at = 0;
  while (at < line.size()) {
    const std::size_t end = line.find(' ', at);
    const std::size_t stop = end == std::string_view::npos ? line.size() : end;
    // Skips the empty fields that repeated blanks would give, which would shift the later indexes.
    if (stop > at) {
      fields.push_back(line.substr(at, stop - at));
    }
    at = stop + 1;
  }
  return fields;
}

std::string read_mountinfo() {
  const int fd = ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return {};
  }
  std::string text;
  char buffer[8192];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    // A read error ends the text like end of file, keeping what came before.
    if (got <= 0) {
      break;
    }
    text.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return text;
}

}  // namespace

std::vector<std::string> control_group_mounts_in(std::string_view mountinfo) {
  std::vector<std::string> mounts;
  std::size_t at = 0;
  while (at < mountinfo.size()) {
    const std::size_t end = mountinfo.find('\n', at);
    const std::size_t stop = end == std::string_view::npos ? mountinfo.size() : end;
    const auto fields = fields_of(mountinfo.substr(at, stop - at));
    // Advanced before the checks below, whose `continue` would otherwise repeat this line forever.
    at = stop + 1;
    // id, parent, device, root, mount point, options, optional fields up to
    // "-", then the file system type.
    std::size_t separator = 6;
    while (separator < fields.size() && fields[separator] != "-") {
      ++separator;
    }
    // Also catches a line without "-", where the search stops at the end.
    if (fields.size() < 5 || separator + 1 >= fields.size()) {
      continue;
    }
    const std::string_view type = fields[separator + 1];
    if (type == "cgroup" || type == "cgroup2") {
      // Decoded only after the split, since a decoded blank would cut the path in two.
      mounts.push_back(unescaped(fields[4]));
    }
  }
  return mounts;
}

const std::vector<std::string>& control_group_mounts() {
  // Never destroyed: a spawn on another thread may read it while the
  // process ends.
  static const auto* mounts = new std::vector<std::string>(control_group_mounts_in(read_mountinfo()));
  return *mounts;
}

}  // namespace zorbek::platform
