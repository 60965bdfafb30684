// The escaping styles: one table per style, each row a decision in which the
// style differs from another (ill-formed bytes, short forms, which characters
// show by code and how, quoting).

#include "util/escape.hpp"

#include <span>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace zorbek::util {
namespace {

using namespace std::literals;

// One row: an input and its exact expected form. Texts holding a NUL need the sv suffix, since a
// view made from a plain literal stops at the first NUL.
struct EscapeCase {
  const char* name;
  std::string_view text;
  std::string_view shown;
};

// Runs each row under its name in the trace; the check is not fatal, so later rows still run after
// a mismatch.
void expect_table(const EscapeStyle& style, std::span<const EscapeCase> cases) {
  for (const EscapeCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(escaped(c.text, style), c.shown);
  }
}

TEST(Escape, LogTextShowsControlsAsHexAndBracedCodes) {
  const EscapeCase cases[] = {
      {"escape sequence", "\x1b[2J", "\\x1b[2J"},
      {"tab, CR and LF", "a\tb\rc\nd", "a\\tb\\rc\\nd"},
      {"NUL and DEL", "\0\x7f"sv, "\\x00\\x7f"},
      {"C1 control", "\xc2\x85", "\\u{85}"},
      {"quotes unquoted", "\"x\\\"", "\"x\\\""},
      {"ill-formed byte by byte", "a\xe2\x82", "a\\xe2\\x82"},
      {"bidirectional override kept", "\xe2\x80\xae", "\xe2\x80\xae"},
  };
  expect_table(k_log_text, cases);
  // The quoted form adds the outer quotes and escapes inner quotes and backslashes, which the
  // unquoted form leaves alone.
  EXPECT_EQ(escaped("say \"hi\" \\", k_log_text_quoted), R"("say \"hi\" \\")");
}

TEST(Escape, LogJsonEscapesAsJsonAndReplacesEachIllFormedByte) {
  // Backspace takes the four-digit form although JSON has \b for it. DEL and C1 are escaped too,
  // which JSON does not require. The two bytes e2 82 become two U+FFFD, each written ef bf bd.
  const EscapeCase cases[] = {
      {"quotes", "say \"hi\" \\ \xc3\xa9", "say \\\"hi\\\" \\\\ \xc3\xa9"},
      {"controls in four digits", "\x1b\x7f\xc2\x85\b"sv, "\\u001b\\u007f\\u0085\\u0008"},
      {"short forms", "\t\r\n", "\\t\\r\\n"},
      {"one U+FFFD a byte", "\xe2\x82", "\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  expect_table(k_log_json, cases);
}

// Characters that cannot be seen, such as U+00A0 and U+2028, show by code while é and € stay.
// Unlike the JSON log style, a cut-off e2 82 becomes a single U+FFFD, as the two bytes form one
// valid beginning.
TEST(Escape, ReportTextShowsInvisibleCharactersAndReplacesInvalidSubparts) {
  const EscapeCase cases[] = {
      {"escape sequence", "\x1b[2J", "\\u{1b}[2J"},
      {"line feed and carriage return", "a\nb\rc", "a\\nb\\rc"},
      {"quotes left alone unquoted", "\"x\"", "\"x\""},
      {"C1 control", "\xc2\x85", "\\u{85}"},
      {"line separator", "\xe2\x80\xa8", "\\u{2028}"},
      {"bidirectional override", "\xe2\x80\xae", "\\u{202e}"},
      {"no-break space", "\xc2\xa0", "\\u{a0}"},
      {"invalid byte", "a\xff", "a\xEF\xBF\xBD"},
      {"cut-off sequence as one", "a\xe2\x82", "a\xEF\xBF\xBD"},
      {"ordinary non-ASCII", "\xc3\xa9\xe2\x82\xac", "\xc3\xa9\xe2\x82\xac"},
  };
  expect_table(k_report_text, cases);
  // Quoting makes quotes and backslashes ambiguous, so both are escaped: the four characters of
  // the first row come out as nine, outer quotes included.
  const EscapeCase quoted[] = {
      {"quotes in quoted text", "\"x\\\"", "\"\\\"x\\\\\\\"\""},
      {"NUL", "\0"sv, "\"\\0\""},
  };
  expect_table(k_report_text_quoted, quoted);
}

TEST(Escape, TerminalTextEscapesBackslashesButNotQuotes) {
  // A doubled backslash keeps a literal "\r" in the text apart from an escaped carriage return.
  // The no-break space stays, where report text shows its code.
  const EscapeCase cases[] = {
      {"escape sequence and CR", "a\x1b[2Jb\rc", "a\\u{1b}[2Jb\\rc"},
      {"backslash and quote", "\\\"", "\\\\\""},
      {"ill-formed byte as hex", "\xff", "\\xff"},
      {"no-break space kept", "\xc2\xa0", "\xc2\xa0"},
  };
  expect_table(k_terminal_text, cases);
  // One input runs through the kinds in turn: short forms for tab and NUL, braces for U+0085 and
  // U+202E, \x for the ill-formed byte, and é untouched.
  EXPECT_EQ(escaped("\\\"\t\0\xc2\x85\xe2\x80\xae\xff\xc3\xa9"sv, k_quoted_literal),
            R"("\\\"\t\0\u{85}\u{202e}\xffé")");
}

TEST(Escape, ReviewQuotedShowsFormatCharactersAndIllFormedBytesByCode) {
  const EscapeCase cases[] = {
      {"plain", "plain", "\"plain\""},
      {"empty", "", "\"\""},
      {"quotes", "say \"hi\" \\ it's", "\"say \\\"hi\\\" \\\\ it's\""},
      {"short forms", "t\tr\rn\nz\0"sv, "\"t\\tr\\rn\\nz\\0\""},
      {"C0 and DEL", "\x1b[2J\x7f", "\"\\u{1b}[2J\\u{7f}\""},
      {"C1", "c1\xC2\x9B", "\"c1\\u{9b}\""},
      {"bidirectional controls",
       "bidi\xE2\x80\xAE"
       "x\xE2\x81\xA6",
       "\"bidi\\u{202e}x\\u{2066}\""},
      {"zero width", "zero\xE2\x80\x8Bwidth\xEF\xBB\xBF", "\"zero\\u{200b}width\\u{feff}\""},
      {"soft hyphen", "soft\xC2\xADhyphen", "\"soft\\u{ad}hyphen\""},
      {"separators", "line\xE2\x80\xA8para\xE2\x80\xA9", "\"line\\u{2028}para\\u{2029}\""},
      {"tag character", "tag\xF3\xA0\x80\x81", "\"tag\\u{e0001}\""},
      {"letters of any script", "caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC \xD0\xB4\xD0\xB0",
       "\"caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC \xD0\xB4\xD0\xB0\""},
      {"ill-formed byte", "bad\xFF", "\"bad\\u{ff}\""},
  };
  expect_table(k_review_quoted, cases);
}

TEST(Escape, TestOutputKeepsTabsAndLineFeeds) {
  const EscapeCase cases[] = {
      {"controls", "a\x1b[1m\r\n\tb\\", "a\\u{1b}[1m\\r\n\tb\\"},
      {"NUL, DEL, C1", "\0\x7f\xc2\x9f\xc2\xa0\xc3\xa9"sv, "\\u{0}\\u{7f}\\u{9f}\xc2\xa0\xc3\xa9"},
  };
  expect_table(k_test_output, cases);
}

TEST(Escape, MessageAndDebugQuotingPassOtherBytesThrough) {
  // Only ASCII is escaped: the bytes c2 85, a C1 control, and the invalid ff come out unchanged,
  // so the result need not be valid UTF-8.
  const EscapeCase message[] = {
      {"quotes and short forms", "\"\\\t\r\n", R"("\"\\\t\r\n")"},
      {"other ASCII controls braced", "\x01\x7f", R"("\u{1}\u{7f}")"},
      {"C1 and invalid bytes kept", "\xc2\x85\xff", "\"\xc2\x85\xff\""},
  };
  expect_table(k_json_message, message);
  // Narrower still: only quotes and backslashes are escaped, so a line feed stays a real line
  // break inside the quotes.
  const EscapeCase debug[] = {
      {"quotes", "a\"b\\c", R"("a\"b\\c")"},
      {"controls kept", "\n\x1b", "\"\n\x1b\""},
  };
  expect_table(k_debug_quoted, debug);
}

}  // namespace
}  // namespace zorbek::util
