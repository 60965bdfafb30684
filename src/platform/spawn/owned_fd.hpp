#pragma once
// Move-only owner of one file descriptor. Closing is explicit when its result
// matters (close()), implicit and silent in the destructor.

#include <cerrno>
#include <expected>
#include <utility>

namespace zorbek::platform {

class OwnedFd {
 public:
  OwnedFd() = default;
  explicit OwnedFd(int fd) noexcept : fd_(fd) {}
  ~OwnedFd();
  OwnedFd(OwnedFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  OwnedFd& operator=(OwnedFd&& other) noexcept;
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;

  [[nodiscard]] int get() const noexcept { return fd_; }
  [[nodiscard]] bool valid() const noexcept { return fd_ >= 0; }
  // Gives up ownership; the caller closes the returned descriptor.
  [[nodiscard]] int release() noexcept { return std::exchange(fd_, -1); }
  // Closes now; the error is the errno of a failed close (the descriptor is
  // gone either way, as Linux promises).
  std::expected<void, int> close() noexcept;

 private:
  int fd_ = -1;
};

// Both ends of a pipe made with O_CLOEXEC.
struct OwnedPipe {
  OwnedFd read;
  OwnedFd write;
};

// pipe2(O_CLOEXEC); the error is errno.
[[nodiscard]] std::expected<OwnedPipe, int> make_cloexec_pipe() noexcept;

}  // namespace zorbek::platform
