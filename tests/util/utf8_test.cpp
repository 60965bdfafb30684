#include "util/utf8.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace zorbek::util {
namespace {

// One table for validity, the fault position and the lossy form, so the three
// views of a sequence can never drift apart.
TEST(Utf8, SequencesAreJudgedByTheWellFormedTable) {
  struct Case {
    std::string text;
    std::optional<std::size_t> fault_index;  // nullopt: valid
    std::optional<std::size_t> fault_length;
    std::string lossy;
  };
  const std::string r = "\xEF\xBF\xBD";
  const Case cases[] = {
      {"", std::nullopt, std::nullopt, ""},
      {"plain ascii text", std::nullopt, std::nullopt, "plain ascii text"},
      {"\xC2\x80\xDF\xBF", std::nullopt, std::nullopt, "\xC2\x80\xDF\xBF"},                  // 2-byte bounds
      {"\xE0\xA0\x80\xEF\xBF\xBF", std::nullopt, std::nullopt, "\xE0\xA0\x80\xEF\xBF\xBF"},  // 3-byte bounds
      {"\xED\x9F\xBF\xEE\x80\x80", std::nullopt, std::nullopt, "\xED\x9F\xBF\xEE\x80\x80"},  // around surrogates
      {"\xF0\x90\x80\x80\xF4\x8F\xBF\xBF", std::nullopt, std::nullopt, "\xF0\x90\x80\x80\xF4\x8F\xBF\xBF"},
      {"\xC0\xAF", 0, 1, r + r},                  // overlong '/'
      {"\xC1\xBF", 0, 1, r + r},                  // overlong, lead C1
      {"\xE0\x80\xAF", 0, 1, r + r + r},          // overlong 3-byte
      {"\xF0\x8F\xBF\xBF", 0, 1, r + r + r + r},  // overlong 4-byte
      {"a\xED\xA0\x80", 1, 1, "a" + r + r + r},   // high surrogate
      {"\xED\xBF\xBF", 0, 1, r + r + r},          // low surrogate
      {"\xF4\x90\x80\x80", 0, 1, r + r + r + r},  // above U+10FFFF
      {"\xF5\x80\x80\x80", 0, 1, r + r + r + r},  // lead byte never valid
      {"\xFF", 0, 1, r},
      {"\x80x", 0, 1, r + "x"},                                    // lone continuation
      {"\xE2\x82x", 0, 2, r + "x"},                                // cut short before another character
      {"abcdefghij\xE2\x82", 10, std::nullopt, "abcdefghij" + r},  // truncated at the end
      {"abcdefghij\xF4\x90", 10, 1, "abcdefghij" + r + r},         // ill-formed, not truncated, at the end
      {"\xF0\x9F\x98", 0, std::nullopt, r},
      {"\xC3", 0, std::nullopt, r},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.text));
    auto fault = find_utf8_fault(c.text);
    EXPECT_EQ(is_valid_utf8(c.text), !c.fault_index.has_value());
    EXPECT_EQ(fault.has_value(), c.fault_index.has_value());
    if (fault && c.fault_index) {
      EXPECT_EQ(fault->index, *c.fault_index);
      EXPECT_EQ(fault->length, c.fault_length);
      const Utf8Sequence sequence = check_utf8_sequence(c.text, fault->index);
      EXPECT_EQ(sequence.kind, c.fault_length ? Utf8SequenceKind::IllFormed : Utf8SequenceKind::Truncated);
      EXPECT_EQ(sequence.length, c.fault_length.value_or(c.text.size() - fault->index));
    }
    EXPECT_EQ(decode_utf8_lossy(c.text), c.lossy);
  }
}

TEST(Utf8, WhiteSpaceSplitsAndTrims) {
  struct Case {
    std::string text;
    std::vector<std::string_view> pieces;
    std::string_view trimmed;
  };
  const Case cases[] = {
      {"", {}, ""},
      {" \t\n", {}, ""},
      {"a b", {"a", "b"}, "a b"},
      {"\xC2\xA0x\xE3\x80\x80y\xE2\x80\xA8", {"x", "y"}, "x\xE3\x80\x80y"},  // NBSP, U+3000, U+2028
      {"x\xE2\x80\x8By", {"x\xE2\x80\x8By"}, "x\xE2\x80\x8By"},              // U+200B is not White_Space
      {"a\xFF b", {"a\xFF", "b"}, "a\xFF b"},                                // ill-formed is not a separator
      {"a \xE2\x80", {"a", "\xE2\x80"}, "a \xE2\x80"},                       // truncated tail is kept
      {"\xE3\x80\x80x\xE3\x80\x80", {"x"}, "x"},                             // U+3000 on both sides
      {"\xC2\x85 a b \xE2\x80\xA9", {"a", "b"}, "a b"},                      // U+0085, U+2029
      {"x\xE3", {"x\xE3"}, "x\xE3"},                                         // ill-formed tail is kept
      {"\xC3\xA9 ", {"\xC3\xA9"}, "\xC3\xA9"},                               // multi-byte before a space
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.text));
    EXPECT_EQ(split_unicode_white_space(c.text), c.pieces);
    EXPECT_EQ(trim_unicode_white_space(c.text), c.trimmed);
  }
}

TEST(Utf8, ScalarsRoundTripThroughEncodeAndDecode) {
  const char32_t samples[] = {0x24, 0xA2, 0x939, 0x20AC, 0xD55C, 0x10348, 0x10FFFF};
  for (const char32_t c : samples) {
    SCOPED_TRACE(static_cast<std::uint32_t>(c));
    std::string text;
    append_utf8(text, c);
    const auto scalar = decode_utf8_scalar(text);
    ASSERT_TRUE(scalar);
    EXPECT_EQ(scalar->value, c);
    EXPECT_EQ(scalar->length, text.size());
    EXPECT_FALSE(find_utf8_fault(text));
  }
  EXPECT_FALSE(decode_utf8_scalar("\xF4\x90\x80\x80"));  // above U+10FFFF
  EXPECT_FALSE(decode_utf8_scalar("\xE0\x80\x80"));      // overlong
  EXPECT_FALSE(decode_utf8_scalar(""));
}

}  // namespace
}  // namespace zorbek::util
