/*
 * Checks the unsigned decimal parser: which texts count as a number, when a leading plus may
 * stand, and that the range is that of the target type, here from 8 to 128 bits. A refusal is
 * nullopt, so one table can hold both accepted and refused texts.
 */
#include "util/decimal.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string_view>

namespace zorbek::util {
namespace {

TEST(UnsignedDecimal, StrictFormsWithAnAllowedPlus) {
  struct Case {
    std::string_view text;
    std::optional<std::uint64_t> expected;
  };
  // The refused rows include texts a lenient parser would skip into or stop within, such as
  // spaces, a point or "0x". The non-ASCII digit is U+0661, which a Unicode-aware parser could
  // read as 1.
  const Case cases[] = {
      {"0", 0},
      {"010", 10},  // leading zeros are decimal, never octal
      {"+8", 8},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},  // one past the range is refused, not clamped
      {"99999999999999999999", std::nullopt},
      {"-1", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"++1", std::nullopt},
      {"1.5", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"0x10", std::nullopt},
      {"\xD9\xA1", std::nullopt},  // a non-ASCII digit
  };
  for (const Case& c : cases) {
    // Printed with quotes, so that empty text and outer spaces can be seen in a failure.
    SCOPED_TRACE(::testing::PrintToString(c.text));
    EXPECT_EQ(parse_unsigned_decimal<std::uint64_t>(c.text, PlusSign::Allowed), c.expected);
  }
}

TEST(UnsignedDecimal, PlusIsRefusedUnlessAllowed) {
  EXPECT_EQ(parse_unsigned_decimal<std::uint64_t>("+8", PlusSign::Refused), std::nullopt);
  EXPECT_EQ(parse_unsigned_decimal<std::uint64_t>("8", PlusSign::Refused), 8U);
}

TEST(UnsignedDecimal, TheRangeIsTheTargetTypes) {
  EXPECT_EQ(parse_unsigned_decimal<std::uint32_t>("4294967295", PlusSign::Allowed), UINT32_MAX);
  EXPECT_EQ(parse_unsigned_decimal<std::uint32_t>("4294967296", PlusSign::Allowed), std::nullopt);
  // Twenty characters for a ten-digit value: leading zeros do not count toward the range, so
  // length alone cannot decide.
  EXPECT_EQ(parse_unsigned_decimal<std::uint32_t>("00000000004294967295", PlusSign::Allowed), UINT32_MAX);
  EXPECT_EQ(parse_unsigned_decimal<std::uint8_t>("255", PlusSign::Refused), 255U);
  // 256 leaves the range when its last digit is added (250 + 6), 260 already when 26 is multiplied
  // by 10, so both steps need to notice.
  EXPECT_EQ(parse_unsigned_decimal<std::uint8_t>("256", PlusSign::Refused), std::nullopt);
  EXPECT_EQ(parse_unsigned_decimal<std::uint8_t>("260", PlusSign::Refused), std::nullopt);

  using U128 = unsigned __int128;
  const U128 max = ~U128{0};
  const auto read = [](std::string_view text) { return parse_unsigned_decimal<U128>(text, PlusSign::Refused); };
  EXPECT_TRUE(read("340282366920938463463374607431768211455") == max);
  EXPECT_FALSE(read("340282366920938463463374607431768211456").has_value());
  EXPECT_FALSE(read("1000000000000000000000000000000000000000").has_value());
  // 2^64 is the first value that needs more than 64 bits, so an accumulator of that width would
  // fail here.
  EXPECT_TRUE(read("18446744073709551616") == (U128{1} << 64));
}

}  // namespace
}  // namespace zorbek::util
