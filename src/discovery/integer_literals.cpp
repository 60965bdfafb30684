/*
 * Splits the text of a Python integer literal into a radix and bare digits, and turns digits into
 * a 64-bit value. The literal route strips underscores and prefix first, then evaluates in the
 * radix it found. The plain decimal route skips the stripping, so an underscore or a prefix makes
 * it fail. Both end in the same digit loop, which refuses anything past 2^64 - 1.
 */
#include "discovery/integer_literals.hpp"

#include <limits>

namespace zorbek::discovery {

IntegerLiteralDigits integer_literal_digits(std::string_view text) {
  IntegerLiteralDigits out;
  out.digits.reserve(text.size());
  for (const char c : text) {
    if (c != '_') {
      out.digits.push_back(c);
    }
  }
  if (out.digits.size() >= 2 && out.digits[0] == '0') {
    switch (out.digits[1]) {
      case 'x':
      case 'X': out.radix = 16; break;
      case 'o':
      case 'O': out.radix = 8; break;
      case 'b':
      case 'B': out.radix = 2; break;
      default: break;
    }
    // Underscores are already gone, so `0x_ff` gives radix 16 and digits `ff`; a bare `0x` leaves
    // no digits and later has no value.
    if (out.radix != 10) {
      out.digits.erase(0, 2);
    }
  }
  return out;
}

std::optional<unsigned> integer_digit_value(char c, unsigned radix) noexcept {
  // Starting at the radix makes a character that is no digit fail the final test, just as `9` does
  // in radix 8.
  unsigned d = radix;
  if (c >= '0' && c <= '9') {
    d = static_cast<unsigned>(c - '0');
  } else if (c >= 'a' && c <= 'f') {
    d = static_cast<unsigned>(c - 'a') + 10;
  } else if (c >= 'A' && c <= 'F') {
    d = static_cast<unsigned>(c - 'A') + 10;
  }
  return d < radix ? std::optional(d) : std::nullopt;
}

namespace {

std::optional<std::uint64_t> digits_in_radix_u64(std::string_view digits, unsigned radix) noexcept {
  if (digits.empty()) {
    return std::nullopt;
  }
  unsigned __int128 value = 0;
  for (const char c : digits) {
    const std::optional<unsigned> d = integer_digit_value(c, radix);
    if (!d) {
      return std::nullopt;
    }
    // The value so far is at most 2^64 - 1, so one more step in a radix up to 16 cannot overflow
    // 128 bits before the check.
    value = value * radix + *d;
    if (value > std::numeric_limits<std::uint64_t>::max()) {
      return std::nullopt;
    }
  }
  return static_cast<std::uint64_t>(value);
}

}  // namespace

std::optional<std::uint64_t> integer_digits_u64(const IntegerLiteralDigits& literal) noexcept {
  return digits_in_radix_u64(literal.digits, literal.radix);
}

std::optional<std::uint64_t> integer_literal_u64(std::string_view text) {
  return integer_digits_u64(integer_literal_digits(text));
}

std::optional<std::uint64_t> plain_decimal_u64(std::string_view text) noexcept { return digits_in_radix_u64(text, 10); }

}  // namespace zorbek::discovery
