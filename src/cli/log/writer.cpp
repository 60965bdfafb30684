/*
 * Runs the loop that moves queued lines to an output and mixes in its own loss notices and, on a
 * terminal, status lines. Each pass waits for a line no longer than until the next status is due,
 * then writes, reports losses and checks the clock. Once stopped or closed, it drains a bounded
 * rest and flushes. The first write error ends the loop and is returned.
 */
#include "cli/log/writer.hpp"

#include "cli/log/paced_write.hpp"

#include <unistd.h>

#include <fmt/format.h>

namespace zorbek::cli::log {
namespace {

using std::chrono::seconds;

constexpr seconds k_status_interval{1};

std::expected<void, std::error_code> write_line(DiagnosticsOutput& out, std::string_view line) {
  // An empty line is only a wake-up that makes the loop read the stop flag again.
  if (line.empty()) {
    return {};
  }
  return out.write(line);
}

// Says once how many lines a full queue cost, when the queue has drained.
std::expected<void, std::error_code> report_dropped(DiagnosticsOutput& out, LineReceiver& lines, Layout layout) {
  // Taking the count also resets it, so each loss is reported once.
  std::uint64_t dropped = lines.take_dropped_when_drained();
  if (dropped == 0) {
    return {};
  }
  return out.write(dropped_lines_line(layout, dropped, std::chrono::system_clock::now()));
}

}  // namespace

std::string dropped_lines_line(Layout layout, std::uint64_t count, std::chrono::system_clock::time_point at) {
  std::string message =
      fmt::format("{} diagnostic {} dropped: the log queue was full", count, count == 1 ? "line" : "lines");
  return format_event(layout, Event{Level::Warn, k_diagnostics_target, message, {}}, nullptr, at);
}

std::expected<void, std::error_code> StderrOutput::write(std::string_view text) {
  // The writer's own thread may wait for a slow reader; a descriptor made
  // non-blocking by another holder is waited for too, not failed.
  const PacedWrite written = write_paced(STDERR_FILENO, text, {});
  // Part of the text may already be out when an error is returned.
  if (written.error) {
    return std::unexpected(written.error);
  }
  return {};
}

// Nothing is buffered in user space; a flush has nothing to do.
std::expected<void, std::error_code> StderrOutput::flush() { return {}; }

std::expected<void, std::error_code> diagnostics_heartbeat(DiagnosticsOutput& out, const LiveProgressSlot& slot,
                                                           const util::MonotonicClock& clock) {
  // Works on a copy, so a slow write does not hold the slot's lock against emitting threads.
  auto status = slot.snapshot();
  if (!status) {
    return {};
  }
  if (auto written = out.write(status_line(*status, clock())); !written) {
    return written;
  }
  return out.flush();
}

std::expected<void, std::error_code> diagnostics_writer_loop(DiagnosticsOutput& out, LineReceiver& lines,
                                                             const std::atomic<bool>& stop,
                                                             const LiveProgressSlot& slot, WriterOptions options,
                                                             const util::MonotonicClock& clock) {
  auto next_status = clock() + k_status_interval;
  while (!stop.load(std::memory_order_acquire)) {
    auto now = clock();
    // With the status due at 10.0 s and now 9.7 s, the wait is 0.3 s. When overdue it is zero, and
    // the receiver then only looks at the queue.
    auto wait = next_status > now ? next_status - now : std::chrono::steady_clock::duration::zero();
    Received got = lines.receive_for(wait);
    if (got.kind == Received::Kind::Line) {
      if (auto written = write_line(out, got.line); !written) {
        return written;
      }
    } else if (got.kind == Received::Kind::Closed) {
      break;
    }
    if (auto reported = report_dropped(out, lines, options.layout); !reported) {
      return reported;
    }
    now = clock();
    if (now >= next_status) {
      if (options.on_terminal) {
        if (auto beat = diagnostics_heartbeat(out, slot, clock); !beat) {
          return beat;
        }
      }
      // Counted from a fresh clock reading, so a write that stalls from 10 s to 14 s is followed
      // by a status at 15 s, not by a burst of late ones. It advances off a terminal too, as the
      // wait would otherwise stay zero and the loop would spin.
      next_status = clock() + k_status_interval;
    }
  }
  // Senders may still be adding lines after the stop, so the bound is what makes this drain end.
  for (std::size_t i = 0; i < k_line_queue_capacity; ++i) {
    auto line = lines.try_receive();
    if (!line) {
      break;
    }
    if (auto written = write_line(out, *line); !written) {
      return written;
    }
  }
  if (auto reported = report_dropped(out, lines, options.layout); !reported) {
    return reported;
  }
  if (options.on_terminal) {
    if (auto beat = diagnostics_heartbeat(out, slot, clock); !beat) {
      return beat;
    }
  }
  return out.flush();
}

}  // namespace zorbek::cli::log
