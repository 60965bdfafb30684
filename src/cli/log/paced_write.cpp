#include "cli/log/paced_write.hpp"

#include <limits.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

namespace zorbek::cli::log {
namespace {

// A regular file or a block device never waits for a reader: written as a
// whole, as the kernel takes it.
bool waits_for_a_reader(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    return true;
  }
  return !S_ISREG(st.st_mode) && !S_ISBLK(st.st_mode);
}

// Milliseconds poll may wait: the limit left (rounded up, so a wait of
// under a millisecond still waits), or a recheck slice without one.
int poll_wait(const std::optional<std::chrono::nanoseconds>& left) {
  if (!left) {
    return static_cast<int>(k_paced_recheck.count());
  }
  if (left->count() <= 0) {
    return 0;
  }
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(*left);
  return static_cast<int>(std::min<std::int64_t>(ms.count(), k_paced_recheck.count()));
}

}  // namespace

PacedWrite write_paced(int fd, std::string_view bytes, const WaitLeft& left,
                       const std::function<void(std::size_t)>& taken) {
  PacedWrite result;
  const bool paced = waits_for_a_reader(fd);
  while (!bytes.empty()) {
    if (paced) {
      const std::optional<std::chrono::nanoseconds> wait = left ? left() : std::nullopt;
      pollfd target{fd, POLLOUT, 0};
      const int ready = ::poll(&target, 1, poll_wait(wait));
      if (ready < 0 && errno == EINTR) {
        continue;
      }
      if (ready < 0) {
        result.error = std::error_code(errno, std::system_category());
        return result;
      }
      if (ready == 0) {
        if (wait && wait->count() <= 0) {
          result.error = std::make_error_code(std::errc::timed_out);
          return result;
        }
        continue;
      }
      // An error or a hang-up shows in the write below as the system's
      // error (EPIPE for a reader that left).
    }
    const std::size_t piece = paced ? std::min<std::size_t>(bytes.size(), PIPE_BUF) : bytes.size();
    const ssize_t n = ::write(fd, bytes.data(), piece);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) {
      // Another writer took the room first, or the descriptor is
      // non-blocking and the room went: wait for it again.
      continue;
    }
    if (n < 0) {
      result.error = std::error_code(errno, std::system_category());
      return result;
    }
    if (n == 0) {
      result.error = std::make_error_code(std::errc::io_error);
      return result;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
    result.written += static_cast<std::size_t>(n);
    if (taken) {
      taken(static_cast<std::size_t>(n));
    }
  }
  return result;
}

}  // namespace zorbek::cli::log
