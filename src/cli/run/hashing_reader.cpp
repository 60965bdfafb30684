/*
 * One read call fills the caller's buffer and advances the running digest together.
 */
#include "cli/run/hashing_reader.hpp"

#include <cerrno>

namespace zorbek::cli::run {

platform::IoResult<std::size_t> HashingFileReader::read(std::span<std::uint8_t> buffer) {
  long count = 0;
  do {
    count = sys_->read(fd_, buffer.data(), buffer.size());
  } while (count < 0 && errno == EINTR);
  if (count < 0) {
    if (errno == EPIPE) {
      return 0;
    }
    return std::unexpected(platform::IoError::os(errno));
  }
  const auto read_bytes = static_cast<std::size_t>(count);
  // A short read leaves the buffer's tail untouched, so only the filled prefix may enter the
  // digest.
  hasher_.update(buffer.first(read_bytes));
  return read_bytes;
}

}  // namespace zorbek::cli::run
