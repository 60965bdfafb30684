/*
 * Replays a captured output file as a series of warning diagnostics, one for each call of `next`.
 * The first call opens the file and describes the capture; later calls read a block, decode it as
 * UTF-8 and hold back an unfinished character until more bytes come. A failure is itself returned
 * as a diagnostic and ends the series, after which calls give nothing.
 */
#include "cli/report/baseline_output.hpp"

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "util/escape.hpp"
#include "util/utf8.hpp"
#include "util/uuid.hpp"

namespace zorbek::cli::report {
namespace {

constexpr std::size_t k_read_size = 16384;

// Read `errno` before another system call can change it: callers build this text as an argument,
// so it exists before `finish` closes the file.
std::string errno_text() { return std::error_code(errno, std::system_category()).message(); }

}  // namespace

core::report::Diagnostic diagnostic_event_new(std::string_view run_id, std::uint64_t sequence, std::string_view level,
                                              std::string_view code, std::string_view message) {
  core::report::Diagnostic d;
  d.header.schema_version = core::report::k_schema_version;
  d.header.sequence = sequence;
  d.header.run_id = std::string(run_id);
  d.level = std::string(level);
  d.code = std::string(code);
  d.message = std::string(message);
  return d;
}

// `last` decides the fate of an unfinished character at the end. With "a" and the first two bytes
// of a three-byte character, it is left over when more may come (text "a", consumed 1) and
// replaced by U+FFFD when nothing will. The caller must keep the bytes from `consumed` on.
LossyText baseline_output_decode_lossy(std::string_view bytes, bool last) {
  LossyText out;
  out.text.reserve(bytes.size() + 3);
  std::size_t i = 0;
  while (i < bytes.size()) {
    const util::Utf8Sequence seq = util::check_utf8_sequence(bytes, i);
    if (seq.kind == util::Utf8SequenceKind::Complete) {
      out.text.append(bytes.substr(i, seq.length));
    } else if (seq.kind == util::Utf8SequenceKind::IllFormed || last) {
      out.text.append("\xEF\xBF\xBD");
    } else {
      break;  // the rest of a sequence may come with the next read
    }
    i += seq.length;
  }
  out.consumed = i;
  return out;
}

// `remaining_` is taken from the member, as the parameter has been moved from by then; `spool_`
// must therefore be declared before it. A token that is not a UUID leaves the path empty, so it
// never becomes part of a file name.
BaselineOutputReader::BaselineOutputReader(std::string run_id, const std::filesystem::path& output_dir,
                                           core::OutputSpoolRef spool)
    : run_id_(std::move(run_id)), spool_(std::move(spool)), remaining_(spool_.retained) {
  if (util::is_uuid_v4_text(spool_.token)) {
    path_ = output_dir / (spool_.token + ".bin");
  }
}

core::report::Diagnostic BaselineOutputReader::warning(std::string_view code, std::string_view message) {
  return diagnostic_event_new(run_id_, k_no_effect, "warning", code, message);
}

std::optional<core::report::Diagnostic> BaselineOutputReader::finish(std::string_view code, std::string_view message) {
  done_ = true;
  (void)file_.close();
  return warning(code, message);
}

std::optional<core::report::Diagnostic> BaselineOutputReader::next() {
  if (done_) {
    return std::nullopt;
  }
  if (!started_) {
    started_ = true;
    if (path_.empty()) {
      return finish("baseline.output.read", fmt::format("invalid output spool token: {}", spool_.token));
    }
    // A symbolic link as the last part of the path is refused, and opening a FIFO does not wait
    // for a writer.
    file_ = platform::UniqueFd(::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!file_.valid()) {
      return finish("baseline.output.read", errno_text());
    }
    pending_.reserve(k_read_size + 3);
    return warning("baseline.output",
                   fmt::format("captured baseline stdout/stderr token={} retained={} observed={} truncated={} "
                               "encoding=utf-8-lossy",
                               spool_.token, spool_.retained, spool_.observed, spool_.retained < spool_.observed));
  }
  std::string buffer(k_read_size, '\0');
  while (remaining_ > 0) {
    // Never asks for more than was retained: 40000 bytes are read as at most 16384, 16384 and
    // 7232.
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, k_read_size));
    const ssize_t n = ::read(file_.get(), buffer.data(), want);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return finish("baseline.output.read", errno_text());
    }
    if (n == 0) {
      return finish("baseline.output.read",
                    fmt::format("baseline spool ended with {} retained bytes missing", remaining_));
    }
    remaining_ -= static_cast<std::uint64_t>(n);
    pending_.append(buffer.data(), static_cast<std::size_t>(n));
    // Once nothing remains, a character cut off at the end is replaced and not held back for a
    // read that will not come.
    LossyText decoded = baseline_output_decode_lossy(pending_, remaining_ == 0);
    if (decoded.consumed == 0) {
      continue;  // only the start of a character so far
    }
    // Offsets count raw bytes of the file, not decoded or escaped text. If a block of 16384 ends
    // in the first byte of a character, 16383 are consumed and the next offset is 16383.
    const std::uint64_t at = offset_;
    offset_ += decoded.consumed;
    pending_.erase(0, decoded.consumed);
    return warning("baseline.output", fmt::format("baseline token={} offset={}:\n{}", spool_.token, at,
                                                  util::escaped(decoded.text, util::k_test_output)));
  }
  // Reached on the call after the last block, or on the second call when nothing was retained.
  done_ = true;
  (void)file_.close();
  return std::nullopt;
}

}  // namespace zorbek::cli::report
