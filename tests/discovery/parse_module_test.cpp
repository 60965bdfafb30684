// Parsing for analysis: syntax errors first, then the nesting check with its
// limit of 128 levels and its per-node cancellation poll.

#include "discovery/parse_module.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>

namespace zorbek::discovery {
namespace {

// Checks how source text becomes a module for analysis, or an error. Parsing judges the syntax
// first; then a walk over the tree refuses nesting beyond a limit and polls for cancellation at
// each node. The table sends every text through both entry points, one with a cancellation handle
// and one for symbols, and expects the same verdict from both. The tests after it take up newer
// syntax, the order of the checks, the depth arguments and the error texts.
std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    out += s;
  }
  return out;
}

// Carries the limit itself, so comparing with it also checks that the refusal reports 128.
const ModuleParseError k_depth = ModuleParseError::of(ExceptionHierarchyError::depth_exceeded(128));
const ModuleParseError k_cancelled = ModuleParseError::of(ExceptionHierarchyError::cancelled());

struct ParseCase {
  std::string_view name;
  std::string text;
  std::optional<ModuleParseError> error;  // nothing: parses
};

TEST(ParseModule, AcceptsAndRefusesByDepthAndSyntax) {
  // The module is level 1, the assignment 2 and its value 3. With 125 minus signs on levels 3 to
  // 127 the literal lands on 128 and passes; one more puts it on 129. A chain of operators takes
  // one level with its terms on the next, so under 124 minus signs the chain is on 127 and its
  // terms on 128. Right-nested sums, powers and chained calls add a level each time and are
  // refused at 200.
  const ParseCase cases[] = {
      {"empty text", "", std::nullopt},
      {"literal at depth 128", "x = " + repeat("-", 125) + "1\n", std::nullopt},
      {"literal at depth 129", "x = " + repeat("-", 126) + "1\n", k_depth},
      {"parameter name at depth 6", "def f(a): pass\n", std::nullopt},
      {"type alias statement", "type X = int\n", std::nullopt},
      {"except star", "try:\n    pass\nexcept* E:\n    pass\n", std::nullopt},
      {"syntax error", "x = = 1\n", ModuleParseError::invalid_syntax()},
      {"syntax error wins over depth", "x = " + repeat("-", 300) + "1\ny = )\n", ModuleParseError::invalid_syntax()},
      {"thousands of nested tuples", "x = " + repeat("(", 5000) + "1" + repeat(",)", 5000) + "\n", k_depth},
      {"redundant parentheses make no node", "x = " + repeat("(", 5000) + "1" + repeat(")", 5000) + "\n", std::nullopt},
      {"thousands of lists", "x = " + repeat("[", 20000) + repeat("]", 20000) + "\n", k_depth},
      {"beyond the parser's own guard", "x = " + repeat("-", 150000) + "1\n", k_depth},
      // A chain of operators is one level however long: only real nesting counts.
      {"a sum of 127 terms", "x = 1" + repeat(" + 1", 126) + "\n", std::nullopt},
      {"a concatenation of 131 strings", "SQL = (\"select \"" + repeat(" + \"c, \"", 130) + ")\n", std::nullopt},
      {"a sum of 100000 terms", "x = 1" + repeat(" + 1", 100'000) + "\n", std::nullopt},
      {"a chain of mixed operators", "x = a" + repeat(" - b * c + d", 5'000) + "\n", std::nullopt},
      {"left-nested boolean operations", "x = " + repeat("(", 300) + "a" + repeat(" or b)", 300) + "\n", std::nullopt},
      {"left-nested comparisons", "x = " + repeat("(", 300) + "a" + repeat(" < b)", 300) + "\n", std::nullopt},
      {"a chain under 124 unary minus", "x = " + repeat("-", 124) + "(1" + repeat(" + 1", 500) + ")\n", std::nullopt},
      {"a chain under 125 unary minus", "x = " + repeat("-", 125) + "(1" + repeat(" + 1", 500) + ")\n", k_depth},
      {"right-nested sums", "x = " + repeat("1 + (", 200) + "1" + repeat(")", 200) + "\n", k_depth},
      {"a power tower", "x = 2" + repeat(" ** 2", 200) + "\n", k_depth},
      {"a chain of calls", "x = f" + repeat("(1)", 200) + "\n", k_depth},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Zero means not cancelled, so an error in this table can only come from syntax or depth.
    std::atomic<std::uint8_t> flag{0};
    ModuleParseResult parsed = parse_python_module(c.text, AnalysisCancellation(flag));
    ModuleParseResult symbols = parse_python_module_for_symbols(c.text);
    if (c.error) {
      // Must hold before error() is read, which is valid only when the result has no value.
      ASSERT_FALSE(parsed.has_value());
      EXPECT_EQ(parsed.error(), *c.error);
      ASSERT_FALSE(symbols.has_value());
      EXPECT_EQ(symbols.error(), *c.error);
    } else {
      ASSERT_TRUE(parsed.has_value());
      ASSERT_NE(parsed->module, nullptr);
      EXPECT_TRUE(symbols.has_value());
    }
  }
}

// The helper parse_source relies on this: when its input does not parse, it falls back to the
// module of an empty text.
TEST(ParseModule, EmptyTextHasOnlyTheModule) {
  ModuleParseResult parsed = parse_python_module_for_symbols("");
  ASSERT_TRUE(parsed.has_value());
  EXPECT_TRUE(parsed->module->body.empty());
}

TEST(ParseModule, NewerSyntaxIsCarriedNotRefused) {
  ModuleParseResult parsed = parse_python_module_for_symbols("type X = int\n");
  ASSERT_TRUE(parsed.has_value());
  // The type statement is listed beside the tree as newer syntax, and the caller still receives a
  // usable module and its tokens.
  EXPECT_FALSE(parsed->unsupported_syntax.empty());
  EXPECT_FALSE(parsed->tokens.empty());
}

TEST(ParseModule, CancellationIsSeenByTheCheckOnly) {
  // Set from the start, so the first poll of the nesting check already sees it.
  std::atomic<std::uint8_t> flag{1};
  AnalysisCancellation cancel(flag);
  const std::string valid = "def f(a):\n    return a + 1\n";

  ModuleParseResult parsed = parse_python_module(valid, cancel);
  ASSERT_FALSE(parsed.has_value());
  EXPECT_EQ(parsed.error(), k_cancelled);
  // The symbols entry point takes no handle, so the flag cannot reach it.
  EXPECT_TRUE(parse_python_module_for_symbols(valid).has_value());

  // Syntax is judged before the flag is read.
  ModuleParseResult invalid = parse_python_module("def f(:\n", cancel);
  ASSERT_FALSE(invalid.has_value());
  EXPECT_EQ(invalid.error(), ModuleParseError::invalid_syntax());

  // The flag is read before the depth of the first node.
  ModuleParseResult deep = parse_python_module("x = " + repeat("-", 500) + "1\n", cancel);
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error(), k_cancelled);
}

TEST(ParseModule, CheckStartsAtAGivenDepth) {
  ModuleParseResult parsed = parse_python_module_for_symbols("def f(a): pass\n");
  ASSERT_TRUE(parsed.has_value());
  const AnalysisCancellation never = AnalysisCancellation::never();
  // The parameter name is the deepest node, on level 6, so a limit of 6 just passes and 5 fails.
  EXPECT_TRUE(check_nesting_depth(*parsed->module, never, 6).has_value());
  auto five = check_nesting_depth(*parsed->module, never, 5);
  ASSERT_FALSE(five.has_value());
  // The error names the limit that was passed in, not the usual 128.
  EXPECT_EQ(five.error(), ExceptionHierarchyError::depth_exceeded(5));
  // The last argument is the level given to the module. Starting at 2 instead of 1 moves the
  // parameter name to level 7, past the limit of 6.
  EXPECT_FALSE(check_nesting_depth(*parsed->module, never, 6, 2).has_value());
}

TEST(ParseModule, ErrorTextsAndDebugForms) {
  using E = ExceptionHierarchyError;
  EXPECT_EQ(exception_hierarchy_error_text(E::cancelled()), "analysis cancelled");
  EXPECT_EQ(exception_hierarchy_error_text(E::depth_exceeded(128)), "analysis depth exceeds supported limit 128");
  // The number in the braces belongs to the depth error; the text for this kind names its own
  // limit and does not print the 0.
  EXPECT_EQ(exception_hierarchy_error_text({E::Kind::HierarchyLimit, 0}),
            "exception hierarchy summary limit exceeded (65536 entries per index table)");
  EXPECT_EQ(exception_hierarchy_error_text({E::Kind::HierarchySourceChanged, 0}),
            "source changed after exception hierarchy indexing");
  // The debug form shows the kind and, for a depth error, its limit; a kind without data is just
  // its name.
  EXPECT_EQ(exception_hierarchy_error_debug(E::depth_exceeded(128)), "DepthExceeded { limit: 128 }");
  EXPECT_EQ(exception_hierarchy_error_debug(E::cancelled()), "Cancelled");
}

}  // namespace
}  // namespace zorbek::discovery
