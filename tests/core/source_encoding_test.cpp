/*
 * Tests the decoding of Python source bytes into UTF-8 text, and the way back for text to be
 * inserted by a mutation. The decoder picks a codec from the byte order mark or the coding
 * declaration, then yields the text with the means to map original byte offsets to decoded ones
 * through decoded_offset. UTF-8 input is borrowed, while Latin-1 input is transcoded into a buffer
 * of its own. A table covers codec choice and error texts, and a random test checks the offset
 * mapping against the line index. The rule for relative paths is tested here too.
 */
#include "core/source_encoding.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "core/line_index.hpp"

namespace zorbek::core {
namespace {

using namespace std::string_literals;

struct DecodeCase {
  std::string_view name;
  std::string input;
  // Also decides which branch the test takes: error and kind are compared only when this is
  // absent.
  std::optional<SourceEncoding> encoding;  // nullopt: decoding fails
  std::string error;                       // display of the failure
  // Most failures are of this kind; only rows that fail without any declaration name ImplicitUtf8.
  SourceDecodeError::Kind kind = SourceDecodeError::Kind::Encoding;
};

TEST(DecodePythonSource, CodecSelection) {
  const auto implicit = SourceDecodeError::Kind::ImplicitUtf8;
  // A declaration counts on the first two lines only, and on the second only if the first is blank
  // or a comment, so "x = 1" hides the one after it. After a byte order mark just "utf-8" is
  // accepted, although "utf8" is a valid name without the mark. The byte counts in the UTF-8
  // errors cover the part that could still have begun a character: E2 82 followed by "x" gives 2,
  // ED A0 gives 1, and input that ends too early is called incomplete.
  const DecodeCase cases[] = {
      {"empty", "", SourceEncoding::Utf8, ""},
      {"shebang then latin-1", "#!/usr/bin/env python\n# -*- coding: latin-1 -*-\nx = '\xe9'\n", SourceEncoding::Latin1,
       ""},
      {"code then declaration", "x = 1\n# -*- coding: latin-1 -*-\n", SourceEncoding::Utf8, ""},
      {"declaration after code on one line", "x = 1  # coding: latin-1\n\xe9", std::nullopt,
       "source encoding 'utf-8 (default)': bytes are not valid UTF-8: incomplete utf-8 byte sequence from index 25",
       implicit},
      {"modeline", "# vim: set fileencoding=latin-1 :\n\xe9", SourceEncoding::Latin1, ""},
      {"ascii without blank", "#coding=ascii\n", SourceEncoding::Ascii, ""},
      {"US_ASCII", "# coding: US_ASCII\n", SourceEncoding::Ascii, ""},
      {"646", "# coding: 646\n", SourceEncoding::Ascii, ""},
      {"Latin_1", "# coding: Latin_1\n", SourceEncoding::Latin1, ""},
      {"iso-8859-1 suffix", "# coding: iso-8859-1-unix\n", SourceEncoding::Latin1, ""},
      {"utf8 without mark", "# coding: utf8\n", SourceEncoding::Utf8, ""},
      {"utf-8 suffix", "# coding: UTF_8-sig\n", SourceEncoding::Utf8, ""},
      {"blank first line", " \t\f\n# coding: latin1\n", SourceEncoding::Latin1, ""},
      {"CR as line end", "\r# coding: latin1\r", SourceEncoding::Latin1, ""},
      {"third line not read", "\n\n# coding: latin1\n", SourceEncoding::Utf8, ""},
      {"empty name keeps searching", "# coding: , coding=ascii\n", SourceEncoding::Ascii, ""},
      {"cp1252", "# coding: cp1252\n", std::nullopt,
       "source encoding 'cp1252': unsupported or unknown codec; supported codecs are UTF-8, ASCII and Latin-1"},
      {"mark and utf-8", "\xEF\xBB\xBF# coding: utf-8\n", SourceEncoding::Utf8, ""},
      {"mark and utf8", "\xEF\xBB\xBF# coding: utf8\n", std::nullopt,
       "source encoding 'utf8': declaration conflicts with UTF-8 BOM"},
      {"mark and latin-1", "\xEF\xBB\xBF# coding: latin-1\n", std::nullopt,
       "source encoding 'latin-1': declaration conflicts with UTF-8 BOM"},
      {"mark only at start", "x\xEF\xBB\xBF", SourceEncoding::Utf8, ""},
      {"ascii with high byte", "# coding: ascii\n\x41\xe9", std::nullopt,
       "source encoding 'ascii': non-ASCII byte at original offset 17"},
      {"lone continuation", "\x80", std::nullopt,
       "source encoding 'utf-8 (default)': bytes are not valid UTF-8: invalid utf-8 sequence of 1 bytes from index 0",
       implicit},
      {"truncated three-byte", "ab\xe2\x82", std::nullopt,
       "source encoding 'utf-8 (default)': bytes are not valid UTF-8: incomplete utf-8 byte sequence from index 2",
       implicit},
      {"broken three-byte", "\xe2\x82x", std::nullopt,
       "source encoding 'utf-8 (default)': bytes are not valid UTF-8: invalid utf-8 sequence of 2 bytes from index 0",
       implicit},
      {"surrogate", "\xed\xa0\x80", std::nullopt,
       "source encoding 'utf-8 (default)': bytes are not valid UTF-8: invalid utf-8 sequence of 1 bytes from index 0",
       implicit},
      {"broken four-byte", "\xf0\x90\x80x", std::nullopt,
       "source encoding 'utf-8 (default)': bytes are not valid UTF-8: invalid utf-8 sequence of 3 bytes from index 0",
       implicit},
      {"overlong", "\xc0\x80", std::nullopt,
       "source encoding 'utf-8 (default)': bytes are not valid UTF-8: invalid utf-8 sequence of 1 bytes from index 0",
       implicit},
      {"declared utf-8 invalid", "# coding: utf-8\n\xff", std::nullopt,
       "source encoding 'utf-8': bytes are not valid UTF-8: invalid utf-8 sequence of 1 bytes from index 16"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = decode_python_source(c.input);
    if (c.encoding) {
      ASSERT_TRUE(decoded) << source_decode_error_display(decoded.error());
      EXPECT_EQ(decoded->encoding, *c.encoding);
      // Counts the bytes of the input, including a byte order mark, and not those of the decoded
      // text.
      EXPECT_EQ(decoded->original_len, c.input.size());
    } else {
      ASSERT_FALSE(decoded);
      // Offsets in the messages count from the start of the file: "# coding: ascii" and its line
      // break take 16 bytes, "A" is at 16, and the bad byte is at 17.
      EXPECT_EQ(source_decode_error_display(decoded.error()), c.error);
      EXPECT_EQ(decoded.error().kind, c.kind);
    }
  }
}

TEST(DecodePythonSource, Utf8BorrowsAndKeepsTheMark) {
  const std::string input = "\xEF\xBB\xBFx = 1\n";
  auto decoded = decode_python_source(input);
  ASSERT_TRUE(decoded);
  // The same address proves that nothing was copied, so the input must outlive the decoded source.
  EXPECT_EQ(decoded->text.data(), input.data());
  EXPECT_TRUE(decoded->text.starts_with("\xEF\xBB\xBF"));
  // UTF-8 text has the same offsets before and after decoding, so no table is kept.
  EXPECT_TRUE(decoded->offsets.empty());
  // An offset inside a character maps to nothing; the end maps to itself.
  const std::string accented = "\xc3\xa9=";
  auto d2 = decode_python_source(accented);
  ASSERT_TRUE(d2);
  EXPECT_EQ(decoded_offset(*d2, 1), std::nullopt);
  EXPECT_EQ(decoded_offset(*d2, 2), 2u);
  EXPECT_EQ(decoded_offset(*d2, 3), 3u);
  // One past the end of the three bytes is out of range, unlike the end itself.
  EXPECT_EQ(decoded_offset(*d2, 4), std::nullopt);
}

TEST(DecodePythonSource, Latin1Transcodes) {
  const std::string input = "# coding: latin-1\ncaf\xe9";
  auto decoded = decode_python_source(input);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->text, "# coding: latin-1\ncaf\xc3\xa9");
  // Position 21, the only byte that grows to two. Offsets up to it stay as they are, and each one
  // after it shifts by one, so 22 maps to 23.
  const std::uint64_t e = input.size() - 1;
  EXPECT_EQ(decoded->offsets, std::vector<std::uint64_t>{e});
  EXPECT_EQ(decoded_offset(*decoded, e), e);
  EXPECT_EQ(decoded_offset(*decoded, e + 1), e + 2);
  // Copies and moves keep pointing at their own transcoded text.
  DecodedSource copy = *decoded;
  DecodedSource moved = std::move(*decoded);
  EXPECT_EQ(copy.text, moved.text);
  EXPECT_EQ(copy.text.data(), copy.owned_text.data());
  EXPECT_EQ(moved.text.data(), moved.owned_text.data());
}

TEST(CheckMutationTextEncoding, PerCodec) {
  // The text goes in as UTF-8 and comes out in the codec of the source file, so the two bytes of
  // U+00E9 become one. U+20AC below has no Latin-1 byte and is refused instead of being replaced.
  EXPECT_EQ(*check_mutation_text_encoding(SourceEncoding::Latin1, "\xc3\xa9"), "\xe9");
  auto euro = check_mutation_text_encoding(SourceEncoding::Latin1, "\xe2\x82\xac");
  ASSERT_FALSE(euro);
  EXPECT_EQ(source_decode_error_display(euro.error()),
            "source encoding 'latin-1': mutation text contains a character outside U+0000..U+00FF");
  auto accent = check_mutation_text_encoding(SourceEncoding::Ascii, "\xc3\xa9");
  ASSERT_FALSE(accent);
  EXPECT_EQ(source_decode_error_display(accent.error()),
            "source encoding 'ascii': mutation text contains a non-ASCII character");
  EXPECT_EQ(*check_mutation_text_encoding(SourceEncoding::Utf8, "\xe2\x82\xac"), "\xe2\x82\xac");
}

TEST(NormalizedRelativePath, Rules) {
  struct Case {
    // A std::string so that the row with an embedded zero byte keeps all three characters; as a C
    // string it would end after "a" and count as valid.
    std::string path;
    bool valid;
  };
  // Dots are refused only as whole components: ".hidden" is an ordinary name, while "." and ".."
  // fail wherever they stand.
  const Case cases[] = {
      {"src/pkg/mod.py", true}, {"a", true},       {"", false},      {"/src", false},
      {"src/", false},          {"src//a", false}, {"./src", false}, {"src/../x", false},
      {"src\\a", false},        {"C:/x", false},   {"a\0b"s, false}, {"..", false},
      {".hidden/x.py", true},   {"a/./b", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_normalized_relative_path(c.path), c.valid) << c.path;
  }
}

// Random byte strings: decoding never crashes, and every original offset of
// a successful decoding maps monotonically onto character boundaries.
TEST(DecodePythonSource, RandomBytesProperty) {
  // The fixed seed gives the same inputs on every run, so a failure can be repeated.
  std::mt19937_64 rng(12345);
  const std::string prefixes[] = {"", "# coding: latin-1\n", "# coding: ascii\n", "\xEF\xBB\xBF"};
  for (int round = 0; round < 3000; ++round) {
    std::string bytes = prefixes[round % 4];
    const auto n = rng() % 40;
    for (std::uint64_t i = 0; i < n; ++i) {
      // Bias toward ASCII and line breaks so that some inputs decode.
      const auto r = rng() % 10;
      // Of ten equally likely values, six give a letter, one each a line feed and a carriage
      // return, and two an arbitrary byte.
      bytes.push_back(r < 6   ? static_cast<char>('a' + rng() % 3)
                      : r < 7 ? '\n'
                      : r < 8 ? '\r'
                              : static_cast<char>(rng() % 256));
    }
    auto decoded = decode_python_source(bytes);
    if (!decoded) {
      continue;
    }
    // Built from the decoded text, so it must be asked with mapped offsets and not with the
    // original ones.
    auto index = build_source_line_index(decoded->text);
    ASSERT_TRUE(index);
    std::optional<std::uint64_t> previous;
    // Includes the offset just past the last byte, which must map as well.
    for (std::uint64_t o = 0; o <= bytes.size(); ++o) {
      auto mapped = decoded_offset(*decoded, o);
      if (decoded->encoding == SourceEncoding::Latin1) {
        ASSERT_TRUE(mapped) << "every Latin-1 byte is a character";
      }
      // In UTF-8 input an offset within a character has no counterpart, and previous keeps the
      // last one that had.
      if (!mapped) {
        continue;
      }
      ASSERT_LE(*mapped, decoded->text.size());
      if (previous) {
        // Strictly greater: two original offsets may never land on the same place in the text.
        ASSERT_GT(*mapped, *previous);
      }
      previous = mapped;
      // Offsets 1 and 2 would fall within the three bytes of the mark, where the index is expected
      // to give no position.
      const bool inside_bom = index->starts_with_bom && (*mapped == 1 || *mapped == 2);
      ASSERT_EQ(source_line_column(*index, *mapped).has_value(), !inside_bom);
    }
    // The two sizes differ for Latin-1 input with high bytes, yet the end must still map to the
    // end.
    EXPECT_EQ(decoded_offset(*decoded, bytes.size()), decoded->text.size());
  }
}

}  // namespace
}  // namespace zorbek::core
