// Strict value readers: byte sizes, durations, line and symbol targets and
// unsigned decimals, each judged as one table of named cases.

#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "cli/args/byte_size.hpp"
#include "cli/args/duration.hpp"
#include "cli/args/option_values.hpp"
#include "cli/args/text.hpp"
#include "util/utf8.hpp"

namespace zorbek::cli::args {
namespace {

// One row of the byte size table. The name is there for SCOPED_TRACE, so a failing row can be told
// from the others; the views point at string literals and so outlive the loop.
struct ByteCase {
  std::string_view name;
  std::string_view text;
  std::optional<std::uint64_t> bytes;  // empty: refused
};

// Upper bound of the result type, spelled out in decimal as 18446744073709551615 in the rows that
// use it.
constexpr std::uint64_t k_max = UINT64_MAX;

// Units ending in iB are powers of 1024 and the others powers of 1000, so 1KiB is 1024 and 1KB is
// 1000. The limit applies to the product, not just the digits: 17179869183 times 2^30 is 2^64 -
// 2^30 and fits, while 17179869184 is 2^34 and its product is exactly 2^64, one too many. Units
// match by exact case and must touch the number.
TEST(ByteSize, TableOfTexts) {
  const ByteCase cases[] = {
      {"bare number", "1024", 1024},
      {"B unit", "1024B", 1024},
      {"KiB", "1KiB", 1024},
      {"KB", "1KB", 1000},
      {"plus sign", "+2GB", 2000000000},
      {"MiB", "3MiB", 3 * 1048576},
      {"MB", "3MB", 3000000},
      {"GiB", "1GiB", 1073741824},
      {"zero", "0", 0},
      {"zero bytes", "0B", 0},
      {"leading zeros are decimal", "010", 10},
      {"largest value", "18446744073709551615", k_max},
      {"largest value with B", "18446744073709551615B", k_max},
      {"one more than the largest", "18446744073709551616", std::nullopt},
      {"product overflows", "17179869184GiB", std::nullopt},
      {"largest GiB product", "17179869183GiB", 17179869183ULL * 1073741824ULL},
      {"lower-case unit", "1kb", std::nullopt},
      {"lower-case gb", "1gb", std::nullopt},
      {"space before unit", "1 KB", std::nullopt},
      {"fraction", "1.5GB", std::nullopt},
      {"minus", "-1", std::nullopt},
      {"unit alone", "KB", std::nullopt},
      {"binary unit alone", "KiB", std::nullopt},
      {"lone plus", "+", std::nullopt},
      {"sign and unit", "+KB", std::nullopt},
      {"iB", "iB", std::nullopt},
      {"empty", "", std::nullopt},
      {"two signs", "++1", std::nullopt},
      {"unknown unit", "1TB", std::nullopt},
      {"trailing space", "1B ", std::nullopt},
  };
  for (const ByteCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = parse_byte_size(c.text, "--max-memory");
    if (c.bytes) {
      // The assertion leaves the test before the next line could dereference a result that holds
      // an error.
      ASSERT_TRUE(result.has_value()) << cli_error_display(result.error());
      EXPECT_EQ(*result, *c.bytes);
    } else {
      // The streamed value is read only when this assertion fails, which is exactly when the
      // result holds one.
      ASSERT_FALSE(result.has_value()) << *result;
      // The refused text is echoed as typed, trailing space included. For the empty row nothing
      // stands between the colon and the semicolon: "invalid --max-memory: ; expected ...".
      EXPECT_EQ(cli_error_display(result.error()), "invalid --max-memory: " + std::string(c.text) +
                                                       "; expected bytes with one of: B, KB, MB, GB, KiB, MiB, GiB");
    }
  }
}

// One row of the duration table; an empty value means the text is refused. Whole seconds and the
// nanoseconds left over are kept apart, so 250ms is {0, 250000000}.
struct DurationCase {
  std::string_view name;
  std::string_view text;
  std::optional<core::Duration> value;
};

// Spans add up, with or without spaces between them: 1h 30m is 3600 + 1800 = 5400 seconds. Unit
// case decides the meaning, as 5m is 300 seconds but 1M is a month of 30.44 days, 2630016 seconds;
// a year is 365.25 days, 31557600 seconds. Zero is the one number accepted without a unit. Digits
// below a nanosecond are cut, not rounded: 1.9 ns gives 1. Seconds must fit 64 bits after scaling,
// which 584942417355 years do not.
TEST(Duration, TableOfTexts) {
  const DurationCase cases[] = {
      {"zero", "0", core::Duration{0, 0}},
      {"zero seconds", "0s", core::Duration{0, 0}},
      {"seconds", "90s", core::Duration{90, 0}},
      {"minutes", "5m", core::Duration{300, 0}},
      {"two spans", "1h 30m", core::Duration{5400, 0}},
      {"spans without space", "1h30m", core::Duration{5400, 0}},
      {"fraction", "1.5h", core::Duration{5400, 0}},
      {"space before unit", "5 m", core::Duration{300, 0}},
      {"surrounding space", "  2s  ", core::Duration{2, 0}},
      {"milliseconds", "250ms", core::Duration{0, 250000000}},
      {"micro sign", "3\xC2\xB5s", core::Duration{0, 3000}},
      {"nanoseconds", "7ns", core::Duration{0, 7}},
      {"long unit names", "2minutes 1second", core::Duration{121, 0}},
      {"month", "1M", core::Duration{2630016, 0}},
      {"year", "1y", core::Duration{31557600, 0}},
      {"week", "1w", core::Duration{604800, 0}},
      {"day", "1d", core::Duration{86400, 0}},
      {"fraction truncated to nanoseconds", "0.0000000019s", core::Duration{0, 1}},
      {"largest seconds", "18446744073709551615s", core::Duration{UINT64_MAX, 0}},
      {"beyond 64-bit seconds", "18446744073709551616s", std::nullopt},
      {"years overflow", "584942417355y", std::nullopt},
      {"number without unit", "30", std::nullopt},
      {"number then words", "5 minutes later", std::nullopt},
      {"unit case matters", "5S", std::nullopt},
      {"auto is not a duration", "auto", std::nullopt},
      {"Auto is not a duration", "Auto", std::nullopt},
      {"empty", "", std::nullopt},
      {"only spaces", "   ", std::nullopt},
      {"negative", "-5s", std::nullopt},
      {"plus sign", "+5s", std::nullopt},
      {"dot without digits", "1.s", std::nullopt},
      {"unit alone", "s", std::nullopt},
      {"unknown unit", "5fortnights", std::nullopt},
  };
  for (const DurationCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<core::Duration> value = parse_duration_text(c.text);
    // Equal presence is settled first, so the check on value below also covers dereferencing
    // c.value. This reader reports refusal as an empty optional; the error text comes from the
    // option readers tested next.
    ASSERT_EQ(value.has_value(), c.value.has_value());
    if (value) {
      EXPECT_EQ(value->secs, c.value->secs);
      EXPECT_EQ(value->nanos, c.value->nanos);
    }
  }
}

// Both option readers put the given option name into the same message. Only the mutant timeout
// reader takes the word auto; the plain duration reader refuses it in its capitalised form here,
// and the table above shows that auto is no duration either.
TEST(Duration, OptionReadersNameTheOptionTheyAreGiven) {
  auto refused = parse_duration_option("Auto", "--baseline-timeout");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(cli_error_display(refused.error()),
            "invalid --baseline-timeout: Auto; expected a duration such as 90s or 5m");
  struct Case {
    std::string_view name, text;
    std::optional<core::MutantTimeout> value;  // empty: refused
  };
  // The keyword must match exactly: "auto " is refused, although spaces around a real duration are
  // accepted. Zero has to come back as an explicit timeout of zero length, not be turned into a
  // refusal.
  const Case cases[] = {
      {"auto", "auto", core::MutantTimeout::automatic()},
      {"duration", "90s", core::MutantTimeout::of(core::Duration{90, 0})},
      {"zero", "0", core::MutantTimeout::of(core::Duration{0, 0})},
      {"capital auto", "Auto", std::nullopt},
      {"auto with space", "auto ", std::nullopt},
      {"bare number", "30", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = parse_mutant_timeout_option(c.text, "--mutant-timeout");
    if (c.value) {
      ASSERT_TRUE(result.has_value()) << cli_error_display(result.error());
      EXPECT_EQ(*result, *c.value);
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(cli_error_display(result.error()),
                "invalid --mutant-timeout: " + std::string(c.text) + "; expected a duration such as 90s or 5m");
    }
  }
}

// One row of the line target table. A single line is stored as a range whose start and end are
// equal, so 5 becomes {5, 5}.
struct LineCase {
  std::string_view name;
  std::string_view text;
  std::optional<LineSelection> selection;
};

// The last colon separates path from lines, which keeps drive letters and colons inside the path:
// a:b.py:1-2 gives a:b.py and {1, 2}. With only a drive colon, the part after it is no number and
// the text is refused. Backslashes in the path become slashes. Lines are 1-based and must fit 32
// bits, so 4294967295 is the last one accepted.
TEST(LineSelection, TableOfTexts) {
  const LineCase cases[] = {
      {"range", "src/a.py:3-7", LineSelection{"src/a.py", {3, 7}}},
      {"single line", "src/a.py:5", LineSelection{"src/a.py", {5, 5}}},
      {"plus signs", "src/a.py:+2-+4", LineSelection{"src/a.py", {2, 4}}},
      {"leading zeros", "src/a.py:007-8", LineSelection{"src/a.py", {7, 8}}},
      {"drive and backslashes", "C:\\proj\\a.py:2-5", LineSelection{"C:/proj/a.py", {2, 5}}},
      {"colon inside path", "a:b.py:1-2", LineSelection{"a:b.py", {1, 2}}},
      {"largest line", "src/a.py:4294967295", LineSelection{"src/a.py", {4294967295U, 4294967295U}}},
      {"drive colon only", "C:\\proj\\a.py", std::nullopt},
      {"zero start", "src/a.py:0-3", std::nullopt},
      {"start after end", "src/a.py:5-3", std::nullopt},
      {"no colon", "src/a.py", std::nullopt},
      {"empty path", ":1-2", std::nullopt},
      {"nothing after colon", "src/a.py:", std::nullopt},
      {"no start", "src/a.py:-3", std::nullopt},
      {"no end", "src/a.py:3-", std::nullopt},
      {"two dashes", "src/a.py:3-4-5", std::nullopt},
      {"space after colon", "src/a.py: 3-4", std::nullopt},
      {"beyond 32 bits", "src/a.py:4294967296", std::nullopt},
      {"lone plus", "src/a.py:+", std::nullopt},
      {"double plus", "src/a.py:++3", std::nullopt},
  };
  for (const LineCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = parse_line_selection(c.text, "--line");
    if (c.selection) {
      ASSERT_TRUE(result.has_value()) << cli_error_display(result.error());
      EXPECT_EQ(*result, *c.selection);
    } else {
      ASSERT_FALSE(result.has_value());
      // The message repeats the text before any path conversion, so the drive row is shown with
      // its backslashes.
      EXPECT_EQ(cli_error_display(result.error()),
                "invalid --line: " + std::string(c.text) + "; expected PATH:START-END with 1-based START <= END");
    }
  }
}

// Here the first colon splits, the opposite of line targets: a:b:c is module a with qualname b:c.
// Both sides must be non-empty.
TEST(SymbolSelection, TableOfTexts) {
  struct Case {
    std::string_view name, text;
    std::optional<SymbolSelection> selection;
  };
  const Case cases[] = {
      {"module and qualname", "pkg.mod:Class.method", SymbolSelection{"pkg.mod", "Class.method"}},
      {"first colon splits", "a:b:c", SymbolSelection{"a", "b:c"}},
      {"no colon", "pkg.mod", std::nullopt},
      {"empty module", ":f", std::nullopt},
      {"empty qualname", "pkg.mod:", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = parse_symbol_selection(c.text, "--symbol");
    if (c.selection) {
      ASSERT_TRUE(result.has_value());
      EXPECT_EQ(*result, *c.selection);
    } else {
      ASSERT_FALSE(result.has_value());
      // Unlike the other readers, this one adds no hint about the expected form, so the message
      // ends with the refused text.
      EXPECT_EQ(cli_error_display(result.error()), "invalid --symbol: " + std::string(c.text));
    }
  }
}

// Leading zeros do not switch to octal and 0x is no prefix; one plus sign is allowed. The two
// oversized numbers overflow at different points when read digit by digit: 18446744073709551616
// only when its last 6 is added, 99999999999999999999 already when multiplying by ten. A check on
// just one of those steps would let the other through.
TEST(UnsignedDecimal, StrictForms) {
  EXPECT_EQ(parse_unsigned_decimal("010"), 10U);
  EXPECT_EQ(parse_unsigned_decimal("+8"), 8U);
  EXPECT_EQ(parse_unsigned_decimal("18446744073709551615"), UINT64_MAX);
  EXPECT_EQ(parse_unsigned_decimal("18446744073709551616"), std::nullopt);
  EXPECT_EQ(parse_unsigned_decimal("99999999999999999999"), std::nullopt);
  EXPECT_EQ(parse_unsigned_decimal("-1"), std::nullopt);
  EXPECT_EQ(parse_unsigned_decimal(""), std::nullopt);
  EXPECT_EQ(parse_unsigned_decimal("+"), std::nullopt);
  EXPECT_EQ(parse_unsigned_decimal("1.5"), std::nullopt);
  EXPECT_EQ(parse_unsigned_decimal(" 1"), std::nullopt);
  EXPECT_EQ(parse_unsigned_decimal("0x10"), std::nullopt);
}

TEST(Utf8Text, LossyFormReplacesInvalidSequences) {
  EXPECT_TRUE(util::is_valid_utf8("json \xC2\xB5"));
  // The literal is split because a hex escape takes every hex digit after it; written together, b
  // would become part of the escape.
  EXPECT_FALSE(
      util::is_valid_utf8("a\xFF"
                          "b"));
  EXPECT_EQ(util::decode_utf8_lossy("a\xFF"
                                    "b"),
            "a\xEF\xBF\xBD"
            "b");
  // A lead byte whose continuation is absent at the end of the text yields one replacement
  // character, U+FFFD, rather than being dropped.
  EXPECT_EQ(util::decode_utf8_lossy("\xC3"), "\xEF\xBF\xBD");
}

// Control characters become visible text, so an escape sequence cannot act on the terminal and a
// newline cannot break the line. The two bytes C2 9B are the single control U+009B and are escaped
// as one code point, while the micro sign stays as it is. Invalid bytes become U+FFFD.
TEST(Utf8Text, PrintableFormEscapesControls) {
  EXPECT_EQ(printable_text("a\x1b[2Jb"), "a\\x1b[2Jb");
  EXPECT_EQ(printable_text("cr\rlf\n"), "cr\\x0dlf\\x0a");
  EXPECT_EQ(printable_text("c1\xC2\x9B"), "c1\\u{9b}");
  EXPECT_EQ(printable_text("\xC2\xB5s \xFF"), "\xC2\xB5s \xEF\xBF\xBD");
}

}  // namespace
}  // namespace zorbek::cli::args
