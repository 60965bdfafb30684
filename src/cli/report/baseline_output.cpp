#include "cli/report/baseline_output.hpp"

#include <cerrno>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "platform/fd/unique_fd.hpp"
#include "util/utf8.hpp"
#include "util/uuid.hpp"

namespace zorbek::cli::report {
namespace {

constexpr std::size_t k_read_size = 16384;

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

bool baseline_output_emit_warning(std::string_view run_id, WarningDelivery& delivery, std::string_view code,
                                  std::string_view message) {
  return delivery.deliver(diagnostic_event_new(run_id, k_no_effect, "warning", code, message));
}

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

std::string baseline_output_sanitize(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b == '\r') {
      out.append("\\r");
    } else if ((b < 0x20 && b != '\t' && b != '\n') || b == 0x7F) {
      fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", b);
    } else if (b == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      // U+0080 to U+009F, encoded C2 80 to C2 9F.
      fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", static_cast<unsigned char>(text[i + 1]));
      ++i;
    } else {
      out.push_back(static_cast<char>(b));
    }
  }
  return out;
}

void report_baseline_output(std::string_view run_id, WarningDelivery& delivery, const std::filesystem::path& output_dir,
                            const core::OutputSpoolRef& spool) {
  auto warn = [&](std::string_view code, std::string_view message) {
    return baseline_output_emit_warning(run_id, delivery, code, message);
  };
  if (!util::is_uuid_v4_text(spool.token)) {
    warn("baseline.output.read", fmt::format("invalid output spool token: {}", spool.token));
    return;
  }
  const std::filesystem::path path = output_dir / (spool.token + ".bin");
  platform::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!file.valid()) {
    warn("baseline.output.read", errno_text());
    return;
  }
  if (!warn("baseline.output",
            fmt::format("captured baseline stdout/stderr token={} retained={} observed={} truncated={} "
                        "encoding=utf-8-lossy",
                        spool.token, spool.retained, spool.observed, spool.retained < spool.observed))) {
    return;
  }
  std::uint64_t remaining = spool.retained;
  std::uint64_t offset = 0;
  std::string buffer(k_read_size, '\0');
  std::string pending;
  pending.reserve(k_read_size + 3);
  while (remaining > 0) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, k_read_size));
    ssize_t n = ::read(file.get(), buffer.data(), want);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      warn("baseline.output.read", errno_text());
      return;
    }
    if (n == 0) {
      warn("baseline.output.read", fmt::format("baseline spool ended with {} retained bytes missing", remaining));
      return;
    }
    remaining -= static_cast<std::uint64_t>(n);
    pending.append(buffer.data(), static_cast<std::size_t>(n));
    LossyText decoded = baseline_output_decode_lossy(pending, remaining == 0);
    if (decoded.consumed == 0) {
      continue;
    }
    if (!warn("baseline.output", fmt::format("baseline token={} offset={}:\n{}", spool.token, offset,
                                             baseline_output_sanitize(decoded.text)))) {
      return;
    }
    offset += decoded.consumed;
    pending.erase(0, decoded.consumed);
  }
}

}  // namespace zorbek::cli::report
