/*
 * Tests ASCII case folding, joining and the reading of NUL-separated fields. The two case
 * functions are tied together: an input must equal its lowered form when case is ignored. The
 * field reader advances with each call, so its test reads the fields in order and then once past
 * the end.
 */
#include "util/text.hpp"

#include <gtest/gtest.h>

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zorbek::util {
namespace {

using namespace std::string_view_literals;

TEST(AsciiCase, FoldsOnlyTheAsciiCapitals) {
  struct Case {
    std::string_view name, input, lowered;
  };
  // '@' and '[' sit just outside 'A' to 'Z' and catch a range that is off by one. 0xC1 and 0xDA
  // are 'A' and 'Z' with the top bit set, and must not fold.
  const Case cases[] = {
      {"empty", "", ""},
      {"capitals and small letters", "LevelFilter", "levelfilter"},
      {"the bytes around A and Z", "@AZ[`az{", "@az[`az{"},
      {"digits and punctuation", "A1_B-2.PY", "a1_b-2.py"},
      {"a UTF-8 capital is left alone", "\xC3\x84X", "\xC3\x84x"},
      {"high bytes are not signed letters", "\xC1\xDA", "\xC1\xDA"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ascii_lower(c.input), c.lowered);
    EXPECT_TRUE(equals_ascii_ignoring_case(c.input, c.lowered));
  }
}

TEST(AsciiCase, ComparesWholeTextsOfOneLength) {
  struct Case {
    std::string_view name, a, b;
    bool equal;
  };
  // '[' and '{' differ only in bit 0x20, as 'A' and 'a' do, and so do the last bytes of the UTF-8
  // pair; ignoring that bit without checking for a letter would call them equal.
  const Case cases[] = {
      {"same text", "debug", "debug", true},
      {"case differs", "Debug", "DEBUG", true},
      {"a prefix is not equal", "DEBUG", "DEBUGX", false},
      {"letters differ", "warn", "worn", false},
      {"a capital is not its neighbour byte", "[", "{", false},
      {"UTF-8 capitals do not fold", "\xC3\x84", "\xC3\xA4", false},
      {"both empty", "", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(equals_ascii_ignoring_case(c.a, c.b), c.equal);
    EXPECT_EQ(equals_ascii_ignoring_case(c.b, c.a), c.equal);
  }
}

TEST(Join, PutsTheSeparatorBetweenItemsOnly) {
  EXPECT_EQ(join(std::vector<std::string>{}, ", "), "");
  EXPECT_EQ(join(std::vector<std::string>{"one"}, ", "), "one");
  EXPECT_EQ(join(std::vector<std::string>{"a", "b", "c"}, "; "), "a; b; c");
  // Empty items still get their separators.
  EXPECT_EQ(join(std::vector<std::string>{"", "", ""}, "/"), "//");
  const std::vector<std::string_view> views{"pkg", "mod", "Class"};
  EXPECT_EQ(join(std::span(views).first(2), "."), "pkg.mod");
  EXPECT_EQ(join(views, ""), "pkgmodClass");
}

TEST(NulFields, ReadsEachFieldAndSaysWhetherANulEndedIt) {
  struct Case {
    std::string_view name, input;
    std::vector<NulField> fields;
  };
  // The sv suffix keeps the literal's full length; a view built from a char pointer would end at
  // the first NUL.
  const Case cases[] = {
      {"empty input has no fields", "", {}},
      {"terminated fields", "M\0a.py\0"sv, {{"M", true}, {"a.py", true}}},
      {"a last field without its NUL", "M\0a.py"sv, {{"M", true}, {"a.py", false}}},
      {"empty fields are fields", "\0\0x\0"sv, {{"", true}, {"", true}, {"x", true}}},
      {"no NUL at all", "plain", {{"plain", false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NulFields reader(c.input);
    for (const NulField& expected : c.fields) {
      ASSERT_FALSE(reader.empty());
      const NulField field = reader.next();
      EXPECT_EQ(field.text, expected.text);
      EXPECT_EQ(field.terminated, expected.terminated);
    }
    EXPECT_TRUE(reader.empty());
    // Reading past the end yields an empty, unterminated field, whereas a real empty field ended
    // by a NUL has terminated set.
    const NulField past_end = reader.next();
    EXPECT_EQ(past_end.text, "");
    EXPECT_FALSE(past_end.terminated);
  }
}

}  // namespace
}  // namespace zorbek::util
