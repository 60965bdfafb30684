/*
 * Opens a report input and hands out its bytes by line or all at once while hashing them. Both
 * ways of reading drain one shared buffer and refill it through fill(), the one place that reads
 * the descriptor and feeds the hash, so they can be mixed: read_to_end continues where read_line
 * stopped. The digest has to be taken last, after the end was reached, or it covers just the part
 * read so far.
 */
#include "cli/progress/load_input.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/fd/rooted_file.hpp"

namespace zorbek::cli::progress {
namespace {

bool readable_kind(mode_t mode) { return S_ISREG(mode) || S_ISFIFO(mode); }

platform::IoError refused_kind(mode_t mode) {
  return platform::IoError::custom(
      platform::IoError::Kind::InvalidInput,
      "is a " + std::string(platform::file_kind_word(mode)) + ", not a regular file or pipe");
}

}  // namespace

ReportInputReader::ReportInputReader(platform::Sys& sys, platform::UniqueFd fd, std::uint64_t file_size)
    : sys_(&sys),
      fd_(std::move(fd)),
      hasher_(std::make_unique<util::Sha256Hasher>()),
      buffer_(std::make_unique<std::array<char, k_input_buffer_size>>()),
      file_size_(file_size) {}

platform::IoResult<ReportInputReader> ReportInputReader::open(platform::Sys& sys, const std::string& path) {
  // The kind is judged before opening: opening a device can already act on
  // it, and a directory or socket is never worth a descriptor.
  struct stat before {};
  if (sys.fstatat(AT_FDCWD, path.c_str(), &before, 0) != 0) {
    return std::unexpected(platform::IoError::os(errno));
  }
  if (!readable_kind(before.st_mode)) {
    return std::unexpected(refused_kind(before.st_mode));
  }
  // O_NONBLOCK keeps the open of a FIFO from waiting for its writer.
  const int raw = sys.openat(AT_FDCWD, path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0);
  if (raw < 0) {
    return std::unexpected(platform::IoError::os(errno));
  }
  platform::UniqueFd fd(raw);
  // The name may have been swapped between the two looks: judge what is open.
  auto opened = platform::stat_fd(sys, fd.get());
  if (!opened) {
    return std::unexpected(std::move(opened).error());
  }
  if (!readable_kind(opened->st_mode)) {
    return std::unexpected(refused_kind(opened->st_mode));
  }
  if (S_ISFIFO(opened->st_mode)) {
    // Reads of a pipe wait for its writer like any stream read.
    const int flags = ::fcntl(fd.get(), F_GETFL);
    // Left non-blocking, a read from a pipe that is empty but still has a writer would fail with
    // EAGAIN, which fill() reports as an error. Other flags are kept.
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
      return std::unexpected(platform::IoError::os(errno));
    }
  }
  // A size of 0 makes reserve_rest do nothing for a pipe, whose length is unknown.
  const std::uint64_t size = S_ISREG(opened->st_mode) ? static_cast<std::uint64_t>(opened->st_size) : 0;
  return ReportInputReader(sys, std::move(fd), size);
}

platform::IoResult<bool> ReportInputReader::fill() {
  if (eof_) {
    return false;
  }
  for (;;) {
    const long got = sys_->read(fd_.get(), buffer_->data(), buffer_->size());
    if (got < 0) {
      if (errno == EINTR) {
        continue;
      }
      return std::unexpected(platform::IoError::os(errno));
    }
    if (got == 0) {
      eof_ = true;
      return false;
    }
    start_ = 0;
    end_ = static_cast<std::size_t>(got);
    // The count and the hash advance with the buffer, so both include bytes not yet handed out.
    filled_ += end_;
    hasher_->update(std::string_view(buffer_->data(), end_));
    return true;
  }
}

platform::IoResult<bool> ReportInputReader::read_line(std::string& out) {
  bool any = false;
  for (;;) {
    if (start_ == end_) {
      auto more = fill();
      if (!more) {
        return std::unexpected(std::move(more).error());
      }
      if (!*more) {
        // A last line without a line feed still answers true here; the next call then finds
        // nothing and answers false.
        return any;
      }
    }
    const char* begin = buffer_->data() + start_;
    const std::size_t available = end_ - start_;
    const void* newline = std::memchr(begin, '\n', available);
    const std::size_t take =
        newline == nullptr ? available : static_cast<std::size_t>(static_cast<const char*>(newline) - begin) + 1;
    // The length counts whatever `out` held before the call. Starting empty with full 8192-byte
    // chunks, the eighth chunk reaches 65536 and triggers the reservation; later chunks ask for
    // the same total, so the string does not grow again.
    if (newline == nullptr && out.size() + take >= k_long_line) {
      reserve_rest(out);
    }
    out.append(begin, take);
    start_ += take;
    any = true;
    if (newline != nullptr) {
      return true;
    }
  }
}

void ReportInputReader::reserve_rest(std::string& out) const {
  const std::size_t buffered = end_ - start_;
  // The first test keeps the unsigned subtraction from wrapping when the file has grown past its
  // opening size. For a 20000-byte file with 8192 bytes taken, 3000 of them still buffered and
  // 5192 in `out`, the request is 5192 + 3000 + 11808 = 20000.
  if (file_size_ > filled_ && file_size_ - filled_ <= out.max_size() - out.size() - buffered) {
    out.reserve(out.size() + buffered + static_cast<std::size_t>(file_size_ - filled_));
  }
}

platform::IoResult<void> ReportInputReader::read_to_end(std::string& out) {
  reserve_rest(out);
  for (;;) {
    // The buffer must be emptied before fill(), which overwrites it from the start.
    out.append(buffer_->data() + start_, end_ - start_);
    start_ = end_;
    auto more = fill();
    if (!more) {
      return std::unexpected(std::move(more).error());
    }
    if (!*more) {
      return {};
    }
  }
}

util::Digest32 ReportInputReader::finish_digest() { return hasher_->finalize(); }

}  // namespace zorbek::cli::progress
