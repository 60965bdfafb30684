#include "cli/log/writer.hpp"

#include <unistd.h>

#include <cerrno>

namespace zorbek::cli::log {
namespace {

using std::chrono::seconds;

constexpr seconds k_status_interval{1};

std::expected<void, std::error_code> write_line(DiagnosticsOutput& out, std::string_view line) {
  if (line.empty()) {
    return {};
  }
  return out.write(line);
}

}  // namespace

std::expected<void, std::error_code> StderrOutput::write(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      return std::unexpected(std::error_code(errno, std::system_category()));
    }
    if (n == 0) {
      return std::unexpected(std::make_error_code(std::errc::io_error));
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Nothing is buffered in user space; a flush has nothing to do.
std::expected<void, std::error_code> StderrOutput::flush() { return {}; }

std::expected<void, std::error_code> diagnostics_heartbeat(DiagnosticsOutput& out, const LiveProgressSlot& slot,
                                                           const Clock& clock) {
  auto status = slot.snapshot();
  if (!status) {
    return {};
  }
  if (auto written = out.write(status_line(*status, clock.now())); !written) {
    return written;
  }
  return out.flush();
}

std::expected<void, std::error_code> diagnostics_writer_loop(DiagnosticsOutput& out, LineReceiver& lines,
                                                             const std::atomic<bool>& stop,
                                                             const LiveProgressSlot& slot, bool on_terminal,
                                                             const Clock& clock) {
  auto next_status = clock.now() + k_status_interval;
  while (!stop.load(std::memory_order_acquire)) {
    auto now = clock.now();
    auto wait = next_status > now ? next_status - now : std::chrono::steady_clock::duration::zero();
    Received got = lines.receive_for(wait);
    if (got.kind == Received::Kind::Line) {
      if (auto written = write_line(out, got.line); !written) {
        return written;
      }
    } else if (got.kind == Received::Kind::Closed) {
      break;
    }
    now = clock.now();
    if (now >= next_status) {
      if (on_terminal) {
        if (auto beat = diagnostics_heartbeat(out, slot, clock); !beat) {
          return beat;
        }
      }
      next_status = clock.now() + k_status_interval;
    }
  }
  for (std::size_t i = 0; i < k_line_queue_capacity; ++i) {
    auto line = lines.try_receive();
    if (!line) {
      break;
    }
    if (auto written = write_line(out, *line); !written) {
      return written;
    }
  }
  if (on_terminal) {
    if (auto beat = diagnostics_heartbeat(out, slot, clock); !beat) {
      return beat;
    }
  }
  return out.flush();
}

}  // namespace zorbek::cli::log
