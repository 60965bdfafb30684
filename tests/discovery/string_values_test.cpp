// The values of string and bytes literals as the analyses read them: named
// characters and lone surrogates are U+FFFD, escapes Python does not know
// keep their backslash, and bytes know neither \N nor \u.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "parsed_source.hpp"
#include "python/ast.hpp"

namespace zorbek::discovery {
namespace {

constexpr std::string_view k_fffd = "\xEF\xBF\xBD";

struct LiteralCase {
  std::string_view name;
  std::string_view literal;  // the right side of `x = ...`
  std::string expected;
};

TEST(StringValues, EscapesDecodeAsTheAnalysisReadsThem) {
  const std::string fffd(k_fffd);
  const LiteralCase cases[] = {
      {"named character", R"('\N{BULLET}')", fffd},
      {"named character between text", R"('a\N{LATIN SMALL LETTER A}b')", "a" + fffd + "b"},
      {"named character by alias", R"('\N{LATIN CAPITAL LETTER GHA}')", fffd},
      {"high surrogate", R"('\ud800')", fffd},
      {"low surrogate, eight digits", R"('\U0000DFFF')", fffd},
      {"a surrogate pair stays two", R"('\ud83d\ude00')", fffd + fffd},
      {"last scalar below the surrogates", R"('\uD7FF')", "\xED\x9F\xBF"},
      {"first scalar above the surrogates", R"('\uE000')", "\xEE\x80\x80"},
      {"astral scalar", R"('\U0001F600')", "\xF0\x9F\x98\x80"},
      {"hex, octal and newline", R"('\x41\101\n')", "AA\n"},
      {"unknown escape stays", R"('\d\q')", R"(\d\q)"},
      {"escaped backslash before N", R"('\\N{BULLET}')", R"(\N{BULLET})"},
      {"raw string", R"(r'\N{BULLET}\ud800')", R"(\N{BULLET}\ud800)"},
      {"bytes know no named characters", R"(b'\N{BULLET}')", R"(\N{BULLET})"},
      {"bytes know no u escapes", R"(b'\ud800')", R"(\ud800)"},
      {"concatenated parts", R"('a' '\N{BULLET}')", "a" + fffd},
  };
  for (const LiteralCase& c : cases) {
    SCOPED_TRACE(c.name);
    const testing::ParsedSource s = testing::parse_source("x = " + std::string(c.literal) + "\n");
    ASSERT_EQ(s.body().size(), 1u);
    const auto* assign = python::as<python::Assign>(s.body()[0]);
    ASSERT_NE(assign, nullptr);
    const auto* value = python::as<python::Constant>(assign->value);
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(value->value, c.expected);
  }
}

}  // namespace
}  // namespace zorbek::discovery
