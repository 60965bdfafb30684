#pragma once
// The spool of one test process's output: standard output and standard error
// interleaved chunk by chunk, of which at most `limit` bytes (the newest) are
// kept. While output arrives the spool file itself is a ring of `limit`
// bytes, so retained output never piles up in memory; when more than `limit`
// bytes came, `finish` rewrites the file in order, led by the truncation
// marker when at least one byte of output follows it.
//
// Content after `finish`, with N observed bytes and limit L:
//   N <= L: the whole output; N > L, L >= 36: the marker, then the newest
//   L - 35 bytes; N > L, 1 <= L <= 35: the newest L bytes; L = 0: nothing.
//
// This is the spool's file work alone, done on the calling thread; the pipe
// readers and the channel that feed it belong to the process lifecycle.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "cli/process/process_error.hpp"
#include "core/run_error.hpp"
#include "core/status.hpp"
#include "platform/fd/unique_fd.hpp"

namespace zorbek::cli::process {

// "\n[... zorbek output truncated ...]\n": 35 bytes.
inline constexpr std::string_view k_truncation_marker = "\n[... zorbek output truncated ...]\n";
inline constexpr std::size_t k_spool_copy_piece = 8192;

class OutputSpool {
 public:
  // Creates or empties the spool file. A failure to open it is remembered:
  // the spool then only counts, and `finish` returns that failure.
  OutputSpool(std::string spool_path, std::string token, std::uint64_t limit);

  // Counts the chunk (saturating) and writes what of it stays retained. A
  // failed write is remembered and ends retention; counting goes on.
  void push(std::string_view chunk);

  // Puts the retained bytes in order and closes the file; the reference, or
  // the first failure met.
  std::expected<core::OutputSpoolRef, IoFailure> finish();

  [[nodiscard]] std::uint64_t observed() const { return observed_; }

 private:
  std::optional<IoFailure> rewrite_truncated();
  void remember(IoFailure failure);

  std::string spool_path_;
  std::string finalizing_path_;
  std::string token_;
  std::uint64_t limit_;
  platform::UniqueFd ring_;  // invalid: no retention
  std::uint64_t position_ = 0;
  std::uint64_t observed_ = 0;
  std::optional<IoFailure> first_error_;
};

// The spool file of a token: "<dir>/<token>.bin". A token that does not read
// as a UUID (32 hexadecimal digits, hyphenated, in braces, or "urn:uuid:")
// is the failure "process.output.token".
std::expected<std::string, core::EffectFailed> spool_path_for_token(core::EffectId id, std::string_view output_dir,
                                                                    std::string_view token);

// Removes the spool file of a finished capture; a file already gone is no
// failure. Only the finished capture's file may go: a capture still running
// writes on into whatever the name holds.
std::optional<IoFailure> remove_spool_file(const std::string& spool_path);

}  // namespace zorbek::cli::process
