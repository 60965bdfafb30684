#pragma once
// What the rest of the program uses to log: a cheap check, event emission,
// spans, and the stage, progress and exit events of the live status.
//
// Events go to the process-wide pipeline; with none installed, or when no
// layer wants an event, emission returns before formatting anything. Callers
// that must compute a field (render a path, say) test `enabled` first.

#include <cstdint>
#include <initializer_list>
#include <string_view>

#include "cli/log/event.hpp"
#include "cli/log/filter.hpp"

namespace zorbek::cli::log {

[[nodiscard]] bool enabled(Level level, std::string_view target) noexcept;

// Emits an event inside `span` (a root span: none).
void emit(Level level, std::string_view target, const Span& span, std::string_view message,
          std::initializer_list<Field> fields = {});

inline void debug(std::string_view target, const Span& span, std::string_view message,
                  std::initializer_list<Field> fields = {}) {
  emit(Level::Debug, target, span, message, fields);
}

// A DEBUG span; see Span::open.
[[nodiscard]] inline Span debug_span(std::string_view target, std::string_view name, const Span& parent,
                                     std::initializer_list<Field> fields = {}) {
  return Span::open(Level::Debug, target, name, parent, fields);
}

// The INFO event "execution stage" (target "zorbek_cli::progress") with the
// field stage: announces what the tool is doing now.
void live_progress_stage(std::string_view stage);

// The INFO event "execution progress" with stage and completed, inside
// `span` (the run's, when it has one).
void live_progress_update(std::string_view stage, std::uint64_t completed, const Span& span = Span());

// The INFO event "command finished" (target "zorbek_cli::progress", finished =
// true, exit_code), then the DEBUG event "command completed" (target
// "zorbek_cli", exit_code).
void emit_exit_events(std::int32_t exit_code);

}  // namespace zorbek::cli::log
