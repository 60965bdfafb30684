#pragma once
// Duration option values: "0", or spans of a number (with an optional
// fraction) and a unit from nanoseconds to years, such as "90s" or "1h 30m".

#include <cstdint>
#include <optional>
#include <string_view>

namespace zorbek::cli {

struct DurationValue {
  std::uint64_t seconds = 0;
  std::uint32_t nanos = 0;  // below one second

  bool operator==(const DurationValue&) const = default;
};

// Empty when the text is not a duration or exceeds 64-bit seconds. Spans add
// up; white space before, between and after spans and between a number and
// its unit is ignored; units are case-sensitive; a fraction is truncated to
// whole nanoseconds.
[[nodiscard]] std::optional<DurationValue> parse_duration_text(std::string_view text);

}  // namespace zorbek::cli
