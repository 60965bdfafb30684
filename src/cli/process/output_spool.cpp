/*
 * Keeps the newest bytes of a stream in a file of bounded size by writing it as a ring, and puts
 * the ring in order when the stream ends. Pushing advances a write position modulo the limit and
 * counts the bytes seen; finishing compares that count with the limit to tell whether the ring
 * must be reordered through a temporary file beside it. Failures while pushing are held back until
 * the finish returns the first one. Nothing here locks, so callers must serialise pushes and the
 * finish. Two free functions build a spool's path from a checked token and delete the file.
 */
#include "cli/process/output_spool.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <limits>

namespace zorbek::cli::process {
namespace {

// Loops because pwrite may take only part: if 60 of 100 bytes are accepted, the next pass writes
// the other 40 at offset + 60. An empty result means success.
std::optional<IoFailure> write_all_at(int fd, std::uint64_t offset, const char* bytes, std::size_t count) {
  while (count > 0) {
    ssize_t n = ::pwrite(fd, bytes, count, static_cast<off_t>(offset));
    if (n < 0) {
      // An interrupted call wrote nothing, so the same piece is tried again.
      if (errno == EINTR) {
        continue;
      }
      return io_failure_os(errno);
    }
    if (n == 0) {
      return io_failure_own("failed to write whole buffer");
    }
    bytes += n;
    count -= static_cast<std::size_t>(n);
    offset += static_cast<std::uint64_t>(n);
  }
  return std::nullopt;
}

// Copies `count` bytes from `from` at `offset` to `to` at `to_offset`.
std::optional<IoFailure> copy_range(int from, std::uint64_t offset, int to, std::uint64_t to_offset,
                                    std::uint64_t count) {
  std::array<char, k_spool_copy_piece> buffer;
  while (count > 0) {
    auto want = static_cast<std::size_t>(std::min<std::uint64_t>(count, buffer.size()));
    ssize_t n = ::pread(from, buffer.data(), want, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return io_failure_os(errno);
    }
    // End of file while bytes are still owed: the source is shorter than the caller computed, and
    // looping on would never finish.
    if (n == 0) {
      return io_failure_own("output ring was shorter than its retained byte count");
    }
    auto got = static_cast<std::size_t>(n);
    if (auto failed = write_all_at(to, to_offset, buffer.data(), got)) {
      return failed;
    }
    offset += got;
    to_offset += got;
    count -= got;
  }
  return std::nullopt;
}

bool is_hex(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); });
}

// Strips the prefix or braces, then judges by length. What passes holds no slash and no dot, so a
// path built from it stays directly in the output directory.
bool reads_as_uuid(std::string_view token) {
  if (token.starts_with("urn:uuid:")) {
    token.remove_prefix(9);
  } else if (token.size() == 38 && token.front() == '{' && token.back() == '}') {
    token = token.substr(1, 36);
  }
  if (token.size() == 32) {
    return is_hex(token);
  }
  if (token.size() != 36) {
    return false;
  }
  for (std::size_t at : {8u, 13u, 18u, 23u}) {
    if (token[at] != '-') {
      return false;
    }
  }
  // The groups start one past each hyphen, so together with the hyphen check every one of the 36
  // characters is covered.
  return is_hex(token.substr(0, 8)) && is_hex(token.substr(9, 4)) && is_hex(token.substr(14, 4)) &&
         is_hex(token.substr(19, 4)) && is_hex(token.substr(24, 12));
}

}  // namespace

OutputSpool::OutputSpool(std::string spool_path, std::string token, std::uint64_t limit)
    : spool_path_(std::move(spool_path)), token_(std::move(token)), limit_(limit) {
  // A dot counts as an extension only after the last slash: "/a/c.bin" gives "/a/c.finalizing",
  // but "/a.b/c" gives "/a.b/c.finalizing".
  auto dot = spool_path_.rfind('.');
  auto slash = spool_path_.rfind('/');
  finalizing_path_ = (dot != std::string::npos && (slash == std::string::npos || dot > slash))
                         ? spool_path_.substr(0, dot) + ".finalizing"
                         : spool_path_ + ".finalizing";
  ring_ = platform::UniqueFd(::open(spool_path_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!ring_.valid()) {
    remember(io_failure_os(errno));
  }
}

void OutputSpool::remember(IoFailure failure) {
  if (!first_error_) {
    first_error_ = std::move(failure);
  }
}

void OutputSpool::push(std::string_view chunk) {
  auto n = static_cast<std::uint64_t>(chunk.size());
  // Compares with the room left instead of adding first; a wrapped sum would make a long stream
  // look as if it had fitted the limit.
  observed_ = n > std::numeric_limits<std::uint64_t>::max() - observed_ ? std::numeric_limits<std::uint64_t>::max()
                                                                        : observed_ + n;
  if (!ring_.valid() || n == 0 || limit_ == 0) {
    return;
  }
  // Bytes that the same chunk would overwrite are never written.
  std::uint64_t take = std::min(n, limit_);
  // With limit 10 and position 7, a chunk of 5 puts 3 bytes at 7 and 2 at 0, leaving position 2. A
  // chunk of 25 skips its first 15 bytes, starts at (7 + 15) % 10 = 2, writes 8 there and 2 at 0,
  // and also ends at position 2.
  std::uint64_t skip = n - take;
  std::uint64_t start = (position_ + skip) % limit_;
  std::uint64_t first = std::min(take, limit_ - start);
  const char* bytes = chunk.data() + skip;
  auto failed = write_all_at(ring_.get(), start, bytes, static_cast<std::size_t>(first));
  if (!failed && first < take) {
    failed = write_all_at(ring_.get(), 0, bytes + first, static_cast<std::size_t>(take - first));
  }
  if (failed) {
    remember(std::move(*failed));
    // After a failed write the position no longer describes the file, so the ring is given up; the
    // invalid descriptor turns later pushes into counting alone.
    ring_.close();
    return;
  }
  position_ = (position_ + n % limit_) % limit_;
}

std::optional<IoFailure> OutputSpool::rewrite_truncated() {
  // Writes go straight to the file (pwrite, no user-space buffer), so there
  // is nothing to flush between the steps.
  std::uint64_t marker = limit_ >= k_truncation_marker.size() + 1 ? k_truncation_marker.size() : 0;
  std::uint64_t count = limit_ - marker;
  // The oldest retained bytes make room for the marker.
  std::uint64_t start = (position_ + marker) % limit_;
  // O_EXCL makes a file already under this name an error instead of overwriting it, and the early
  // return leaves that file in place.
  platform::UniqueFd finalizing(::open(finalizing_path_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!finalizing.valid()) {
    return io_failure_os(errno);
  }
  auto steps = [&]() -> std::optional<IoFailure> {
    if (marker > 0) {
      if (auto failed = write_all_at(finalizing.get(), 0, k_truncation_marker.data(), k_truncation_marker.size())) {
        return failed;
      }
    }
    // With limit 100 and position 20, the oldest byte is at 20 and the 35-byte marker moves the
    // start to 55. The first piece is the 45 bytes up to the ring's end, the second the 20 bytes
    // from offset 0, which makes the 65 that fit.
    std::uint64_t first = std::min(limit_ - start, count);
    if (auto failed = copy_range(ring_.get(), start, finalizing.get(), marker, first)) {
      return failed;
    }
    if (count > first) {
      if (auto failed = copy_range(ring_.get(), 0, finalizing.get(), marker + first, count - first)) {
        return failed;
      }
    }
    // Rewritten in place: the spool file is never replaced by another.
    if (::ftruncate(ring_.get(), 0) != 0) {
      return io_failure_os(errno);
    }
    return copy_range(finalizing.get(), 0, ring_.get(), 0, limit_);
  };
  auto failed = steps();
  finalizing.close();
  // The temporary file is removed after a failed step too, and a failure to remove it counts only
  // when nothing failed before.
  if (::unlink(finalizing_path_.c_str()) != 0 && !failed) {
    failed = io_failure_os(errno);
  }
  return failed;
}

std::expected<core::OutputSpoolRef, IoFailure> OutputSpool::finish() {
  std::uint64_t retained = std::min(observed_, limit_);
  if (ring_.valid()) {
    std::optional<IoFailure> failed;
    // Limit 0 has its own branch because the rewrite divides by the limit. Output that fits the
    // limit never wrapped, so it is already in order and needs only the close.
    if (observed_ > limit_ && limit_ == 0) {
      if (::ftruncate(ring_.get(), 0) != 0) {
        failed = io_failure_os(errno);
      }
    } else if (observed_ > limit_) {
      failed = rewrite_truncated();
    }
    if (failed) {
      remember(std::move(*failed));
    }
    ring_.close();
  }
  if (first_error_) {
    return std::unexpected(*first_error_);
  }
  return core::OutputSpoolRef{token_, retained, observed_};
}

std::expected<std::string, core::EffectFailed> spool_path_for_token(core::EffectId id, std::string_view output_dir,
                                                                    std::string_view token) {
  if (!reads_as_uuid(token)) {
    return std::unexpected(core::effect_failed_other_owned(id, "process.output.token",
                                                           "invalid output spool token: " + std::string(token)));
  }
  std::string path(output_dir);
  // An empty directory gets no slash, which keeps the path relative instead of placing it under
  // the root.
  if (!path.empty() && !path.ends_with('/')) {
    path += '/';
  }
  path += token;
  path += ".bin";
  return path;
}

std::optional<IoFailure> remove_spool_file(const std::string& spool_path) {
  if (::unlink(spool_path.c_str()) != 0 && errno != ENOENT) {
    return io_failure_os(errno);
  }
  return std::nullopt;
}

}  // namespace zorbek::cli::process
