#pragma once
// The reading stack of one `progress` input: the open file, a SHA-256 of
// every byte taken from it, and an 8192-byte buffer above that. Each byte is
// read from the file once; what a reader classifies stays in the caller's
// byte buffer, so the digest covers exactly the file's bytes once the stack
// has read to the end.
//
// Inputs are regular files and pipes (a shell's process substitution among
// them). A directory, socket or device is refused before any byte is read,
// and opening never blocks: a FIFO is opened without waiting for a writer and
// only then read with ordinary blocking reads.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "cli/progress/read_jsonl.hpp"
#include "platform/fd/handle_ops.hpp"
#include "platform/fd/sys.hpp"
#include "platform/fd/unique_fd.hpp"
#include "util/hash.hpp"

namespace zorbek::cli::progress {

inline constexpr std::size_t k_input_buffer_size = 8192;
// Far longer than any event line of a report.
inline constexpr std::size_t k_long_line = 64 * 1024;

// The line reader that the JSON Lines validator reads the rest of a report
// through, once the loader has read its first non-blank line.
class ReportInputReader final : public ReportLineReader {
 public:
  // Opens `path` for reading (links followed, as the user named it). A path
  // that is neither a regular file nor a pipe is refused with an InvalidInput
  // error naming what it is. `sys` must outlive the reader.
  [[nodiscard]] static platform::IoResult<ReportInputReader> open(platform::Sys& sys, const std::string& path);

  // Appends the next line, through its line feed or to the end of the file,
  // to `out`; false (nothing appended) when the file has ended. Interrupted
  // reads are retried; any other read failure is returned. A line that
  // reaches `k_long_line` bytes is most likely a whole document on one line:
  // `out` is then made room for the rest of the file.
  [[nodiscard]] platform::IoResult<bool> read_line(std::string& out) override;
  // Appends everything not yet handed out (buffered bytes first) to `out`,
  // made room for the rest of the file first.
  [[nodiscard]] platform::IoResult<void> read_to_end(std::string& out);
  // The SHA-256 of every byte read from the file so far; ends the hash.
  [[nodiscard]] util::Digest32 finish_digest();

 private:
  ReportInputReader(platform::Sys& sys, platform::UniqueFd fd, std::uint64_t file_size);
  // Lets `out` grow once to hold the rest of a regular file (the buffered
  // bytes included) instead of by a doubling series of copies; a file that
  // grows after opening still reads whole.
  void reserve_rest(std::string& out) const;
  // Refills the buffer; false at the end of the file.
  platform::IoResult<bool> fill();

  platform::Sys* sys_;
  platform::UniqueFd fd_;
  std::unique_ptr<util::Sha256Hasher> hasher_;
  std::unique_ptr<std::array<char, k_input_buffer_size>> buffer_;
  std::uint64_t file_size_ = 0;  // a regular file's size when opened; 0 for a pipe
  std::uint64_t filled_ = 0;     // bytes taken from the file into the buffer
  std::size_t start_ = 0;
  std::size_t end_ = 0;
  bool eof_ = false;
};

}  // namespace zorbek::cli::progress
