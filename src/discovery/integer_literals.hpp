#pragma once
// The one reader of Python integer literal texts that the operators and the
// fact passes share: the radix and digits of a literal, and its value when
// it fits 64 bits.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zorbek::discovery {

struct IntegerLiteralDigits {
  unsigned radix = 10;
  std::string digits;  // underscores and the radix prefix removed
};

// The radix (a "0x", "0o" or "0b" prefix in either case, 10 otherwise) and
// the digits of an integer literal's text; the digits are not checked.
[[nodiscard]] IntegerLiteralDigits integer_literal_digits(std::string_view text);

// The value of one digit character in `radix`; none when it is no digit of it.
[[nodiscard]] std::optional<unsigned> integer_digit_value(char c, unsigned radix) noexcept;

// The value of the digits when it fits 64 bits; none for no digits, a wider
// value or a character that is no digit of the radix.
[[nodiscard]] std::optional<std::uint64_t> integer_digits_u64(const IntegerLiteralDigits& literal) noexcept;

// The value of an integer literal's text, in any radix and with
// underscores, when it fits 64 bits.
[[nodiscard]] std::optional<std::uint64_t> integer_literal_u64(std::string_view text);

// The value of a text of decimal digits alone (no radix prefix, no
// underscore) when it fits 64 bits.
[[nodiscard]] std::optional<std::uint64_t> plain_decimal_u64(std::string_view text) noexcept;

}  // namespace zorbek::discovery
