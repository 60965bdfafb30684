// Nesting depth as the analyzer counts it, and texts nested far beyond any
// limit: they parse or end with NestingLimit, and never crash.

#include <gtest/gtest.h>

#include <string>

#include "python/parse.hpp"
#include "tree_dump.hpp"

namespace zorbek::python {
namespace {

std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (std::size_t i = 0; i < n; ++i) {
    out += s;
  }
  return out;
}

std::size_t depth_of(const std::string& src) {
  ParseResult r = parse_module(src);
  EXPECT_EQ(r.outcome, ParseOutcome::Parsed) << src.substr(0, 80);
  return r.module == nullptr ? 0 : testing::max_depth(*r.module);
}

TEST(PythonDepth, CountsEveryNodeOfTheTreeModel) {
  EXPECT_EQ(depth_of("x = " + repeat("-", 125) + "1\n"), 128u);
  EXPECT_EQ(depth_of("x = " + repeat("-", 126) + "1\n"), 129u);
  EXPECT_EQ(depth_of("def f(a): pass\n"), 6u);
  EXPECT_EQ(depth_of("x = f'{y}'\n"), 6u);
  EXPECT_EQ(depth_of(""), 1u);
  EXPECT_EQ(depth_of("x = 'a'\n"), 4u);                           // module, Assign, Constant, string part
  EXPECT_EQ(depth_of("a.b\n"), 4u);                               // module, Expr, Attribute, identifier
  EXPECT_EQ(depth_of("if a:\n    pass\nelse:\n    pass\n"), 4u);  // ..., clause, Pass
}

struct Stress {
  std::string_view name;
  std::string text;
};

std::vector<Stress> stress_cases(std::size_t n) {
  return {
      {"brackets", "x = " + repeat("(", n) + "1" + repeat(")", n) + "\n"},
      {"lists", "x = " + repeat("[", n) + repeat("]", n) + "\n"},
      {"unary minus", "x = " + repeat("-", n) + "1\n"},
      {"not", "x = " + repeat("not ", n) + "a\n"},
      {"lambda", "x = " + repeat("lambda: ", n) + "0\n"},
      {"await", "x = " + repeat("await (", n) + "a" + repeat(")", n) + "\n"},
      {"power", "x = " + repeat("a ** ", n) + "a\n"},
      {"conditional", "x = " + repeat("a if b else ", n) + "c\n"},
      {"f-strings", "x = " + repeat("f'{", n) + "a" + repeat("}'", n) + "\n"},
      {"calls", "x = " + repeat("f(", n) + repeat(")", n) + "\n"},
      {"subscripts", "x = " + repeat("a[", n) + "0" + repeat("]", n) + "\n"},
      {"dicts", "x = " + repeat("{1: ", n) + "2" + repeat("}", n) + "\n"},
      {"patterns", "match x:\n    case " + repeat("[", n) + repeat("]", n) + ": pass\n"},
  };
}

TEST(PythonDepth, DeepTextsNeverCrash) {
  // Beyond the guard only the kinds of nesting most likely in real input are
  // run, to keep the suite fast (each unwinds some 10^5 frames).
  for (std::size_t n : {std::size_t{1000}, std::size_t{20'000}, k_nesting_guard + 10}) {
    for (const Stress& s : stress_cases(n)) {
      if (n > k_nesting_guard && s.name != "brackets" && s.name != "unary minus" && s.name != "not" &&
          s.name != "lambda" && s.name != "f-strings" && s.name != "power") {
        continue;
      }
      SCOPED_TRACE(std::string(s.name) + " " + std::to_string(n));
      ParseResult r = parse_module(s.text);
      if (n <= 1000) {
        ASSERT_EQ(r.outcome, ParseOutcome::Parsed) << (r.syntax_errors.empty() ? "" : r.syntax_errors[0].message);
        if (s.name != "brackets") {  // redundant parentheses make no node
          EXPECT_GT(testing::max_depth(*r.module), 128u);
        }
      } else if (n > k_nesting_guard) {
        EXPECT_EQ(r.outcome, ParseOutcome::NestingLimit);
      } else {
        // Parsed on the full stack; sanitizer builds, with larger frames on a
        // smaller stack, may reach the stack check first.
        EXPECT_NE(r.outcome, ParseOutcome::SyntaxErrors);
      }
      if (r.outcome == ParseOutcome::NestingLimit) {
        EXPECT_EQ(r.module, nullptr);
        EXPECT_TRUE(r.syntax_errors.empty());
      }
    }
  }
}

TEST(PythonDepth, DeepBlocksNeverCrash) {
  std::string text;
  const std::size_t n = 2000;
  for (std::size_t i = 0; i < n; ++i) {
    text += std::string(i, ' ') + "if x:\n";
  }
  text += std::string(n, ' ') + "pass\n";
  ParseResult r = parse_module(text);
  ASSERT_EQ(r.outcome, ParseOutcome::Parsed);
  EXPECT_EQ(testing::max_depth(*r.module), n + 2);
}

TEST(PythonDepth, SyntaxErrorDeepInsideIsStillASyntaxError) {
  std::string text = "x = " + repeat("(", 5000) + "1 +" + repeat(")", 5000) + "\n";
  EXPECT_EQ(parse_module(text).outcome, ParseOutcome::SyntaxErrors);
}

}  // namespace
}  // namespace zorbek::python
