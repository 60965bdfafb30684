#pragma once
// The two layouts of a log line. Both end with a newline, never carry colour
// or other escape sequences, and show the enclosing spans outermost first.
//
// Text:  2026-01-02T03:04:05.123456Z DEBUG plan{files=3}:analyze_file{path="a.py"}:
//        zorbek_cli::analyzer: analyzing file key=value ...
// JSON:  {"timestamp":...,"level":"DEBUG","fields":{"message":...,<fields>},
//         "target":...,"span":{"name":...,<fields>},"spans":[{...},...]}
// ("span" and "spans" only inside spans; "span" is the innermost).

#include <chrono>
#include <string>

#include "cli/log/event.hpp"

namespace zorbek::cli::log {

enum class Layout : std::uint8_t { Text, Json };

// RFC 3339 in UTC with microseconds: "2026-01-02T03:04:05.123456Z".
[[nodiscard]] std::string format_timestamp(std::chrono::system_clock::time_point at);

// The whole line for `event` inside `span` (null: no span), newline included.
[[nodiscard]] std::string format_event(Layout layout, const Event& event, const SpanNode* span,
                                       std::chrono::system_clock::time_point at);

}  // namespace zorbek::cli::log
