/*
 * Checks the matching of glob patterns and the rules built on it, from single wildcards up to
 * whole ignore texts. The first test matches a pattern against a text directly; the next ones
 * compile gitignore lines into rules with flags, and the last ones combine several rules into one
 * verdict. In both kinds of combination the last matching rule decides, but override globs give
 * "!" the opposite sense: there a plain glob includes and "!" excludes.
 */
#include "platform/walk/glob.hpp"
#include "platform/walk/ignore.hpp"

#include <gtest/gtest.h>

namespace zorbek::platform {
namespace {

struct WildCase {
  std::string_view pattern;
  std::string_view text;
  bool matches;
};

TEST(Wildcard, PathnameSemantics) {
  const WildCase cases[] = {
      {"*.py", "a.py", true},      {"*.py", "dir/a.py", false},                           // '*' stops at '/'
      {"a?c", "abc", true},        {"a?c", "a/c", false},       {"a/**/b", "a/b", true},  // "**/" may stand for nothing
      {"a/**/b", "a/x/y/b", true}, {"**/b", "x/y/b", true},     {"a/**", "a/x/y", true},     {"a/**", "a", false},
      {"a**b", "axxb", true},  // not between separators: a plain '*'
      {"a**b", "ax/xb", false},    {"[a-c]x", "bx", true},      {"[!a-c]x", "bx", false},    {"[^a-c]x", "dx", true},
      {"[]]x", "]x", true},        {"[[:digit:]]", "7", true},  {"[[:upper:]]", "a", false}, {"\\*", "*", true},
      {"\\*", "a", false},         {"[abc", "[abc", true},  // an unclosed class is a literal '['
      {"x[/]y", "x/y", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " ~ " + std::string(c.text));
    EXPECT_EQ(wildcard_match(c.pattern, c.text), c.matches);
  }
}

TEST(GitignoreLine, ParsesFlagsAndSkipsNonRules) {
  // The outer value says that the line compiled, the inner one whether it holds a rule: a comment
  // is no error but gives none.
  EXPECT_FALSE(compile_gitignore_line("").value().has_value());
  EXPECT_FALSE(compile_gitignore_line("# comment").value().has_value());
  auto rule = compile_gitignore_line("!build/").value();
  ASSERT_TRUE(rule);
  EXPECT_TRUE(rule->negated());
  EXPECT_TRUE(rule->directory_only());
  EXPECT_FALSE(rule->anchored());
  // Without a slash before its end the pattern matches at any depth, and the trailing slash limits
  // it to directories, so the same path fails as a file.
  EXPECT_TRUE(rule->matches("x/build", true));
  EXPECT_FALSE(rule->matches("x/build", false));
  auto anchored = compile_gitignore_line("/top.txt").value();
  EXPECT_TRUE(anchored->matches("top.txt", false));
  EXPECT_FALSE(anchored->matches("sub/top.txt", false));
  // Unescaped trailing spaces are dropped; a backslash keeps the space as part of the name.
  auto spaced = compile_gitignore_line("name   ").value();
  EXPECT_TRUE(spaced->matches("name", false));
  auto escaped = compile_gitignore_line("name\\ ").value();
  EXPECT_TRUE(escaped->matches("name ", false));
  auto hash = compile_gitignore_line("\\#x").value();
  EXPECT_TRUE(hash->matches("#x", false));
}

TEST(GitignoreLine, Errors) {
  EXPECT_EQ(compile_gitignore_line("[", UnclosedClass::error).error().message,
            "glob `[` has an unclosed character class");
  // The same text compiles when an unclosed class is taken literally, so the caller chooses
  // whether it is an error.
  EXPECT_TRUE(compile_gitignore_line("[", UnclosedClass::literal).has_value());
  EXPECT_EQ(compile_gitignore_line("abc\\").error().message, "glob `abc\\` ends with a lone backslash");
  EXPECT_EQ(compile_gitignore_line("[[:nope:]]").error().message, "glob `[[:nope:]]` names an unknown character class");
}

TEST(OverrideGlobs, LastMatchDecidesAndWhitelistIgnoresTheRest) {
  OverrideGlobs globs;
  ASSERT_TRUE(globs.add("*.py"));
  ASSERT_TRUE(globs.add("!tests/"));
  ASSERT_TRUE(globs.add("!skip.py"));
  EXPECT_EQ(globs.verdict("a.py", false), IgnoreVerdict::whitelist);
  // Matches both "*.py" and "!skip.py"; the later one wins.
  EXPECT_EQ(globs.verdict("skip.py", false), IgnoreVerdict::ignore);
  EXPECT_EQ(globs.verdict("tests", true), IgnoreVerdict::ignore);
  EXPECT_EQ(globs.verdict("README.md", false), IgnoreVerdict::ignore);  // matches no include
  EXPECT_EQ(globs.verdict("docs", true), IgnoreVerdict::none);          // directories still entered
  OverrideGlobs excludes_only;
  ASSERT_TRUE(excludes_only.add("!*.tmp"));
  // With no including glob, a file that matches nothing is left alone instead of being ignored.
  EXPECT_EQ(excludes_only.verdict("README.md", false), IgnoreVerdict::none);
  EXPECT_FALSE(excludes_only.add("[", UnclosedClass::error));
  // The failed add does not disturb the glob added before it.
  EXPECT_FALSE(excludes_only.empty());
}

TEST(IgnoreText, LastLineWinsAndBadLinesAreDropped) {
  // The text starts with a UTF-8 byte order mark, which has to be stripped or "*.log" would not
  // match "a.log". The last line is "bad" with a lone backslash, which does not compile and is
  // dropped without spoiling the others.
  const IgnoreRules rules = parse_ignore_text("\xEF\xBB\xBF*.log\n!keep.log\nbad\\\n");
  EXPECT_EQ(rules.verdict("a.log", false), IgnoreVerdict::ignore);
  EXPECT_EQ(rules.verdict("keep.log", false), IgnoreVerdict::whitelist);
  EXPECT_EQ(rules.verdict("bad", false), IgnoreVerdict::none);
}

}  // namespace
}  // namespace zorbek::platform
