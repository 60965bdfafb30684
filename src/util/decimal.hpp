#pragma once
// The one strict decimal reader. Strict means: ASCII digits only, no spaces,
// a leading "+" only where the caller allows it, leading zeros read as
// decimal (never octal), and a value past the type's range refused, never
// clamped. Callers keep their own error texts; this only says whether and
// what the text reads.

#include <cstdint>
#include <optional>
#include <string_view>
#include <type_traits>

namespace zorbek::util {

enum class PlusSign : std::uint8_t { Refused, Allowed };

// The unsigned integer `text` spells; nullopt when it is empty (after an
// allowed "+"), holds a byte that is no digit, or exceeds T. T is a standard
// unsigned type or unsigned __int128.
template <class T>
requires(std::is_unsigned_v<T> || std::is_same_v<T, unsigned __int128>)
    [[nodiscard]] constexpr std::optional<T> parse_unsigned_decimal(std::string_view text, PlusSign plus) noexcept {
  if (plus == PlusSign::Allowed && text.starts_with('+')) {
    text.remove_prefix(1);
  }
  if (text.empty()) {
    return std::nullopt;
  }
  // Constant bounds keep the check free of a (128-bit) division per digit.
  constexpr T k_max = static_cast<T>(~T{0});
  constexpr T k_limit = k_max / 10;
  constexpr T k_last_digit = k_max % 10;
  T value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
    const auto digit = static_cast<T>(c - '0');
    if (value > k_limit || (value == k_limit && digit > k_last_digit)) {
      return std::nullopt;
    }
    value = static_cast<T>(value * 10 + digit);
  }
  return value;
}

}  // namespace zorbek::util
