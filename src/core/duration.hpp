#pragma once
// A non-negative span of time as the run records hold it: whole seconds and
// the nanoseconds below one second. Plain value; no clock is read here.

#include <compare>
#include <cstdint>
#include <limits>

namespace zorbek::core {

struct Duration {
  std::uint64_t secs = 0;
  std::uint32_t nanos = 0;  // 0 to 999,999,999

  static constexpr Duration max() { return {std::numeric_limits<std::uint64_t>::max(), 999'999'999}; }
  static constexpr Duration seconds(std::uint64_t s) { return {s, 0}; }
  constexpr bool is_zero() const { return secs == 0 && nanos == 0; }
  auto operator<=>(const Duration&) const = default;
};

// Whole milliseconds, the remainder dropped, held at 2^64 - 1 instead of overflowing.
constexpr std::uint64_t duration_millis_saturating(Duration d) {
  constexpr auto saturated = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t from_nanos = d.nanos / 1'000'000;
  if (d.secs > (saturated - from_nanos) / 1000) {
    return saturated;
  }
  return d.secs * 1000 + from_nanos;
}

}  // namespace zorbek::core
