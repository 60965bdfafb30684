/*
 * Checks how byte offsets in source text turn into line and column pairs. The line starts are
 * found first, then a lookup picks the line an offset falls in; lines count from 1 and columns
 * from 0. The full index counts columns in characters, while the bare line starts count bytes.
 */
#include "core/line_index.hpp"

#include <gtest/gtest.h>

#include <string>

namespace zorbek::core {
namespace {

TEST(SourceLineStarts, LineBreaks) {
  struct Case {
    std::string text;
    LineStarts starts;
  };
  // A lone CR ends a line, but CR LF together end only one: the last text breaks at CR, CR LF and
  // LF, so new lines start at 1, 3 and 4.
  const Case cases[] = {
      {"", {0}},        {"a", {0}},      {"a\n", {0, 2}},     {"a\r\nb", {0, 3}},
      {"a\rb", {0, 2}}, {"a\r", {0, 2}}, {"\n\n", {0, 1, 2}}, {"\r\r\n\n", {0, 1, 3, 4}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(*source_line_starts(c.text), c.starts) << c.text;
  }
}

TEST(SourceLineColumn, Lookups) {
  struct Case {
    std::string_view name;
    std::string text;
    std::uint64_t offset;
    std::optional<LineColumn> expected;
  };
  const Case cases[] = {
      {"empty text", "", 0, LineColumn{1, 0}},
      {"lone CR", "a\rb", 2, LineColumn{2, 0}},
      {"end after newline", "ab\n", 3, LineColumn{2, 0}},
      {"beyond end", "ab", 3, std::nullopt},
      {"after mark", "\xEF\xBB\xBFx", 3, LineColumn{1, 0}},
      {"at mark", "\xEF\xBB\xBFx", 0, LineColumn{1, 0}},
      {"inside mark 1", "\xEF\xBB\xBFx", 1, std::nullopt},
      {"inside mark 2", "\xEF\xBB\xBFx", 2, std::nullopt},
      {"after mark char", "\xEF\xBB\xBFxy", 4, LineColumn{1, 1}},
      {"accent then equals", "\xc3\xa9 =", 3, LineColumn{1, 2}},
      {"four-byte char", "\xf0\x9f\x98\x80=", 4, LineColumn{1, 1}},
      {"inside two-byte", "\xc3\xa9", 1, std::nullopt},
      {"second line ignores first line's extras", "\xc3\xa9\xc3\xa9\nab", 6, LineColumn{2, 1}},
      {"second line with its own extras", "x\n\xe2\x82\xac=", 5, LineColumn{2, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto index = build_source_line_index(c.text);
    ASSERT_TRUE(index);
    EXPECT_EQ(source_line_column(*index, c.offset), c.expected);
  }
}

TEST(LineStartsColumn, CountsBytes) {
  auto starts = *source_line_starts("ab\n\xe9\xe9x");
  EXPECT_EQ(line_starts_column(starts, 5), (LineColumn{2, 2}));
  EXPECT_EQ(line_starts_column(starts, 0), (LineColumn{1, 0}));
  EXPECT_EQ(line_starts_column(starts, 4294967296ULL), std::nullopt);
}

TEST(SourceLineIndex, MultibytePairs) {
  auto index = *build_source_line_index("a\xc3\xa9\xe2\x82\xac");
  // A pair holds the offset just past a multibyte character and the extra bytes counted so far:
  // the first ends at 3 with 1 extra, the second at 6 with 1 + 2 = 3.
  EXPECT_EQ(index.multibyte, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{3, 1}, {6, 3}}));
  EXPECT_EQ(index.length, 6u);
  EXPECT_FALSE(index.starts_with_bom);
  EXPECT_TRUE(build_source_line_index("\xEF\xBB\xBF")->starts_with_bom);
}

}  // namespace
}  // namespace zorbek::core
