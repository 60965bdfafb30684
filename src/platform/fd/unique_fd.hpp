#pragma once
// The one owner of a file descriptor in the program, and the close-on-exec
// pipe built from it. Move-only; closing is explicit when its result matters
// (close()), implicit and silent in the destructor.

#include <cerrno>
#include <expected>
#include <utility>

namespace zorbek::platform {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  ~UniqueFd();
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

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
  UniqueFd read;
  UniqueFd write;
};

// pipe2(O_CLOEXEC); the error is errno.
[[nodiscard]] std::expected<OwnedPipe, int> make_cloexec_pipe() noexcept;

}  // namespace zorbek::platform
