/*
 * Checks that trimming removes Unicode white space from both ends, that a scalar survives encoding
 * and decoding with its byte length, and that ill-formed bytes are refused or located.
 */
#include "core/utf8.hpp"

#include <gtest/gtest.h>

#include <string>

namespace zorbek::core {
namespace {

TEST(Utf8, TrimUnicodeWhiteSpace) {
  struct Case {
    std::string input;
    std::string expected;
  };
  const Case cases[] = {
      {"", ""},
      {" \t\n", ""},
      {"\xe3\x80\x80x\xe3\x80\x80", "x"},         // U+3000 on both sides
      {"\xc2\x85 a b \xe2\x80\xa9", "a b"},        // U+0085, U+2029
      {"\xe2\x80\x8bx", "\xe2\x80\x8bx"},          // U+200B is not White_Space
      {"x\xe3", "x\xe3"},                          // ill-formed tail is kept
      {"\xc3\xa9 ", "\xc3\xa9"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trim_unicode_white_space(c.input), c.expected) << c.input;
  }
}

TEST(Utf8, DecodeAndEncodeScalars) {
  // The samples cover encodings of one, two, three and four bytes, up to the last scalar U+10FFFF.
  const char32_t samples[] = {0x24, 0xA2, 0x939, 0x20AC, 0xD55C, 0x10348, 0x10FFFF};
  for (auto c : samples) {
    std::string text;
    append_utf8(text, c);
    auto scalar = decode_utf8_scalar(text);
    ASSERT_TRUE(scalar);
    EXPECT_EQ(scalar->value, c);
    EXPECT_EQ(scalar->length, text.size());
    EXPECT_FALSE(find_utf8_fault(text));
  }
  EXPECT_FALSE(decode_utf8_scalar("\xf4\x90\x80\x80"));  // above U+10FFFF
  EXPECT_FALSE(decode_utf8_scalar("\xe0\x80\x80"));      // overlong
  EXPECT_FALSE(decode_utf8_scalar(""));
  // After F4 the next byte may be at most 8F, so 90 cannot continue it. The fault is therefore F4
  // alone: index 10, after ten letters, and length 1.
  auto fault = find_utf8_fault("abcdefghij\xf4\x90");
  ASSERT_TRUE(fault);
  EXPECT_EQ(fault->index, 10u);
  EXPECT_EQ(fault->length, 1u);
}

}  // namespace
}  // namespace zorbek::core
