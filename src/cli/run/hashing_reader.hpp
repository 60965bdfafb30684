#pragma once
// A reader that hashes what it reads: every byte handed out also goes into a
// BLAKE3 hasher, so a report artifact is digested in the same pass that
// copies it.

#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/fd/handle_ops.hpp"
#include "util/hash.hpp"

namespace zorbek::cli::run {

class HashingFileReader {
 public:
  // Reads from `fd`, which the caller keeps open for the reader's lifetime.
  HashingFileReader(platform::Sys& sys, int fd) : sys_(&sys), fd_(fd) {}

  // Reads up to `buffer.size()` bytes; 0 at the end of the file. A broken
  // pipe (the writer went away) counts as the end; interrupted reads are
  // retried; any other error is returned as it is.
  [[nodiscard]] platform::IoResult<std::size_t> read(std::span<std::uint8_t> buffer);

  [[nodiscard]] const util::Blake3Hasher& hasher() const noexcept { return hasher_; }

 private:
  platform::Sys* sys_;
  int fd_;
  util::Blake3Hasher hasher_;
};

}  // namespace zorbek::cli::run
