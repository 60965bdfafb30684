#include "platform/spawn/held_child_program.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>

#include "platform/fd/unique_fd.hpp"
#include "platform/spawn/held_child_image.hpp"

namespace zorbek::platform {
namespace {

// memfd_create's flag for an executable file (linux/memfd.h of kernels
// from 6.3; older kernels refuse it as unknown, and make every memory file
// executable).
constexpr unsigned k_memfd_executable = 0x0010U;

std::expected<int, int> write_held_child_program() {
  constexpr const char* k_name = "zorbek-held-child";
  UniqueFd file(::memfd_create(k_name, MFD_CLOEXEC | MFD_ALLOW_SEALING | k_memfd_executable));
  if (!file.valid() && errno == EINVAL) {
    file = UniqueFd(::memfd_create(k_name, MFD_CLOEXEC | MFD_ALLOW_SEALING));
  }
  if (!file.valid()) {
    return std::unexpected(errno);
  }
  const auto image = held_child_image();
  for (std::size_t written = 0; written < image.size();) {
    const ssize_t n = ::write(file.get(), image.data() + written, image.size() - written);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return std::unexpected(n < 0 ? errno : EIO);
    }
    written += static_cast<std::size_t>(n);
  }
  // Sealed, nobody can change the program under a child about to exec it.
  if (::fcntl(file.get(), F_ADD_SEALS, F_SEAL_WRITE | F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL) != 0) {
    return std::unexpected(errno);
  }
  return file.release();
}

}  // namespace

std::expected<int, int> held_child_program() {
  static const std::expected<int, int> program = write_held_child_program();
  return program;
}

}  // namespace zorbek::platform
