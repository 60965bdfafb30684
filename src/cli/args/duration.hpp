#pragma once
// Duration option values: "0", or spans of a number (with an optional
// fraction) and a unit from nanoseconds to years, such as "90s" or "1h 30m".

#include <optional>
#include <string_view>

#include "core/duration.hpp"

namespace zorbek::cli::args {

// Empty when the text is not a duration or exceeds 64-bit seconds. Spans add
// up; white space before, between and after spans and between a number and
// its unit is ignored; units are case-sensitive; a fraction is truncated to
// whole nanoseconds.
[[nodiscard]] std::optional<core::Duration> parse_duration_text(std::string_view text);

}  // namespace zorbek::cli::args
