/*
 * Closes descriptors when their ownership ends, marks a moved-from or closed owner with -1, and
 * makes pipes whose ends are owned from the start.
 */
#include "platform/fd/unique_fd.hpp"

#include <fcntl.h>
#include <unistd.h>

namespace zorbek::platform {

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) {
    ::close(fd_);
  }
}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) {
      ::close(fd_);
    }
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

std::expected<void, int> UniqueFd::close() noexcept {
  int fd = std::exchange(fd_, -1);
  // EINTR counts as success: Linux has freed the descriptor by then, and a retry could close a
  // reused number.
  if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) {
    return std::unexpected(errno);
  }
  return {};
}

std::expected<OwnedPipe, int> make_cloexec_pipe() noexcept {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    return std::unexpected(errno);
  }
  return OwnedPipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

}  // namespace zorbek::platform
