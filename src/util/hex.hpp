#pragma once
// Hexadecimal digits: the value of one digit, and lowercase encoding and
// decoding of byte strings.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zorbek::util {

// The value of one hexadecimal digit of either case; -1 for any other byte.
[[nodiscard]] constexpr int hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

// Two lowercase hex digits per byte.
[[nodiscard]] std::string to_hex(std::span<const std::uint8_t> bytes);

// True when `text` is exactly `digits` lowercase hex digits (no uppercase).
[[nodiscard]] bool is_lower_hex(std::string_view text, std::size_t digits);

// Decodes lowercase or uppercase hex; nullopt on odd length or a non-hex digit.
[[nodiscard]] std::optional<std::vector<std::uint8_t>> from_hex(std::string_view text);

}  // namespace zorbek::util
