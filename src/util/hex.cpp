/*
 * Turns bytes into lowercase hex and back, and checks hex text of an exact length; decoding takes
 * each digit through hex_value and so accepts uppercase, which to_hex never writes and
 * is_lower_hex rejects.
 */
#include "util/hex.hpp"

namespace zorbek::util {
namespace {

constexpr char k_digits[] = "0123456789abcdef";

}  // namespace

std::string to_hex(std::span<const std::uint8_t> bytes) {
  std::string out(bytes.size() * 2, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    out[2 * i] = k_digits[bytes[i] >> 4];
    out[2 * i + 1] = k_digits[bytes[i] & 0x0f];
  }
  return out;
}

bool is_lower_hex(std::string_view text, std::size_t digits) {
  if (text.size() != digits) {
    return false;
  }
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

std::optional<std::vector<std::uint8_t>> from_hex(std::string_view text) {
  if (text.size() % 2 != 0) {
    return std::nullopt;
  }
  std::vector<std::uint8_t> out(text.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    int hi = hex_value(text[2 * i]);
    int lo = hex_value(text[2 * i + 1]);
    if (hi < 0 || lo < 0) {
      return std::nullopt;
    }
    // Both digits are known to be 0 to 15 here, so "a7" gives 10 << 4 | 7 = 167.
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return out;
}

}  // namespace zorbek::util
