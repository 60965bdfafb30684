#pragma once
// The diagnostics writer: the body of the thread "zorbek-diagnostics", the only
// writer of log and status lines to standard error.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <system_error>

#include "cli/log/format.hpp"
#include "cli/log/line_queue.hpp"
#include "cli/log/live_progress.hpp"
#include "util/clock.hpp"

namespace zorbek::cli::log {

// The target of the lines the writer adds itself.
inline constexpr std::string_view k_diagnostics_target = "zorbek_cli::log";

// What the writer adds to the lines it is sent.
struct WriterOptions {
  bool on_terminal = false;      // a status line about once a second and at the end
  Layout layout = Layout::Json;  // of its own log lines, as the sent lines are laid out
};

// Where the writer puts its lines; standard error in the program, a recorder
// in tests.
class DiagnosticsOutput {
 public:
  virtual ~DiagnosticsOutput() = default;
  virtual std::expected<void, std::error_code> write(std::string_view text) = 0;
  virtual std::expected<void, std::error_code> flush() = 0;
};

// Standard error, written unbuffered (paced_write.hpp): short writes, EINTR
// and a full non-blocking descriptor are waited out.
class StderrOutput final : public DiagnosticsOutput {
 public:
  std::expected<void, std::error_code> write(std::string_view text) override;
  std::expected<void, std::error_code> flush() override;
};

// Writes one status line and flushes when a status exists; else nothing.
std::expected<void, std::error_code> diagnostics_heartbeat(DiagnosticsOutput& out, const LiveProgressSlot& slot,
                                                           const util::MonotonicClock& clock);

// The WARN line (target "zorbek_cli::log") that says `count` lines were lost
// to a full queue: "<count> diagnostic lines dropped: the log queue was full".
[[nodiscard]] std::string dropped_lines_line(Layout layout, std::uint64_t count,
                                             std::chrono::system_clock::time_point at);

// Writes queued lines as they come until the stop flag is set or no sender
// is left, with a status line about once a second on a terminal; then drains
// at most 128 lines already queued, writes a last status line on a terminal
// and flushes. Whenever the queue has drained after lines were dropped on a
// full queue, one line says how many. Returns the first write error or the
// flush's result.
std::expected<void, std::error_code> diagnostics_writer_loop(DiagnosticsOutput& out, LineReceiver& lines,
                                                             const std::atomic<bool>& stop,
                                                             const LiveProgressSlot& slot, WriterOptions options,
                                                             const util::MonotonicClock& clock);

}  // namespace zorbek::cli::log
