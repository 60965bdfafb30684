// The literal and expression operators through the whole discovery of a
// file (one table per operator, each row checked by the test bed's
// invariants), their value and neighbour rules, and the text budget of
// display rewrites.

#include "discovery/literal_operators.hpp"

#include <gtest/gtest.h>

#include "discovery/candidate_collector.hpp"
#include "discovery/parse_module.hpp"
#include "test_bed.hpp"

namespace zorbek::discovery {
namespace {

using core::MutationOperator;
using test::run_bed_table;

// The magnitude may reach the largest unsigned 64-bit value. At that limit only the neighbour
// closer to zero is produced, and one past it gives no candidate at all. Replacements are
// parenthesized so that a sign stays with its number: turning the 0 of 0 ** 2 into a bare -1 would
// read as -(1 ** 2).
TEST(LiteralOperators, IntegerNeighborsAreTheValueMinusThenPlusOne) {
  // An expected entry reads line:column, original text, arrow, replacement, then @ and the
  // enclosing scope if there is one. Lines count from 1 and columns from 0, so the 5 in "x = 5" is
  // at 1:4. An empty list means that the operator must leave the source alone.
  run_bed_table(
      MutationOperator::integer_literal_neighbor,
      {
          {"positive", "x = 5\n", {"1:4 5 -> (4)", "1:4 5 -> (6)"}},
          {"zero", "x = 0\n", {"1:4 0 -> (-1)", "1:4 0 -> (1)"}},
          {"negated literal, sign inside the span", "x = -5\n", {"1:4 -5 -> (-6)", "1:4 -5 -> (-4)"}},
          {"negated one", "x = -1\n", {"1:4 -1 -> (-2)", "1:4 -1 -> (0)"}},
          {"a space after the sign", "x = - 5\n", {"1:4 - 5 -> (-6)", "1:4 - 5 -> (-4)"}},
          {"a negated parenthesized literal", "x = -(5)\n", {"1:4 -(5) -> (-6)", "1:4 -(5) -> (-4)"}},
          {"a unary plus has no value, its operand has", "x = +5\n", {"1:5 5 -> (4)", "1:5 5 -> (6)"}},
          {"leading zeros", "x = 00\n", {"1:4 00 -> (-1)", "1:4 00 -> (1)"}},
          {"the largest value", "x = 18446744073709551615\n", {"1:4 18446744073709551615 -> (18446744073709551614)"}},
          {"the most negative value",
           "x = -18446744073709551615\n",
           {"1:4 -18446744073709551615 -> (-18446744073709551614)"}},
          {"too large", "x = 18446744073709551616\n", {}},
          {"underscore", "x = 1_000\n", {}},
          {"hexadecimal", "x = 0x10\n", {}},
          {"float", "x = 1.5\n", {}},
          {"imaginary", "x = 2j\n", {}},
          {"a store subscript's index, not its value", "a[0] = 1\n", {"1:7 1 -> (0)", "1:7 1 -> (2)"}},
          {"an index is the index operator's", "y = a[0]\n", {}},
          {"slice bounds are the slice operator's", "y = a[1:2]\n", {}},
          {"a deleted subscript", "del a[1]\n", {}},
          {"a match pattern", "match v:\n    case 1:\n        pass\n", {}},
          {"a match guard", "match v:\n    case x if x > 1:\n        pass\n", {"2:18 1 -> (0)", "2:18 1 -> (2)"}},
          {"an annotation, but not the default beside it",
           "def f(x: A[1] = 2):\n    pass\n",
           {"1:16 2 -> (1) @f", "1:16 2 -> (3) @f"}},
          {"an annotated assignment's value", "x: A[1] = 5\n", {"1:10 5 -> (4)", "1:10 5 -> (6)"}},
      });
}

// Here the upper neighbour comes first and the replacement has no parentheses, since the brackets
// already delimit it. A plain 0 gets no -1, but a written -1 moves both ways, to 0 and -2. For
// a[(0)] the span covers only the digit at column 7, so the source's own parentheses remain.
TEST(LiteralOperators, IndexAndSliceNeighborsArePlusThenMinusOne) {
  run_bed_table(
      MutationOperator::structure_index_neighbor,
      {
          {"zero has no lower neighbour", "y = a[0]\n", {"1:6 0 -> 1"}},
          {"positive", "y = a[5]\n", {"1:6 5 -> 6", "1:6 5 -> 4"}},
          {"negated", "y = a[-1]\n", {"1:6 -1 -> 0", "1:6 -1 -> -2"}},
          {"parenthesized", "y = a[(0)]\n", {"1:7 0 -> 1"}},
          {"the largest value", "y = a[18446744073709551615]\n", {"1:6 18446744073709551615 -> 18446744073709551614"}},
          {"the value of a call", "f()[0]\n", {"1:4 0 -> 1"}},
          {"a name", "y = a[i]\n", {}},
          {"a unary plus", "y = a[+1]\n", {}},
          {"a tuple of literals", "y = a[1, 2]\n", {}},
          {"a store subscript", "a[0] = 1\n", {}},
      });
  // Each bound is handled separately, from left to right, lower neighbour last. A bound may become
  // 0 but a step may not, because Python rejects a zero slice step: step 1 yields only 2, and step
  // -1 yields only -2.
  run_bed_table(MutationOperator::structure_slice_neighbor,
                {
                    {"both bounds", "y = a[1:2]\n", {"1:6 1 -> 2", "1:6 1 -> 0", "1:8 2 -> 3", "1:8 2 -> 1"}},
                    {"lower bound", "y = a[1:]\n", {"1:6 1 -> 2", "1:6 1 -> 0"}},
                    {"a zero bound", "y = a[0:]\n", {"1:6 0 -> 1"}},
                    {"a negated bound", "y = a[-1:]\n", {"1:6 -1 -> 0", "1:6 -1 -> -2"}},
                    {"step", "y = a[::2]\n", {"1:8 2 -> 3", "1:8 2 -> 1"}},
                    {"a step never becomes zero", "y = a[::1]\n", {"1:8 1 -> 2"}},
                    {"a negated step never becomes zero", "y = a[::-1]\n", {"1:8 -1 -> -2"}},
                    {"names", "y = a[x:y]\n", {}},
                    {"a store slice", "a[1:2] = b\n", {}},
                    {"a slice inside a tuple", "y = a[1:2, 3]\n", {}},
                });
}

// Calls the neighbour rule directly, which reaches combinations the tables above do not show, such
// as a negated zero.
TEST(LiteralOperators, IntegerNeighborsOfTheIndexRule) {
  struct Case {
    std::string_view name;
    // Wide enough for the whole range from minus to plus the largest unsigned 64-bit value, and
    // for the step beyond either end, without overflow.
    __int128 value;
    // Kept apart from the value because zero cannot carry a sign: plain 0 gives only 1, while a
    // negated 0 gives 1 and -1.
    bool negated;
    SkipZero skip_zero;
    std::vector<std::string> expected;
  };
  // The complement is taken on the unsigned type before widening, so the result is
  // 18446744073709551615; widening the complement of a signed zero would give -1.
  const __int128 max = static_cast<__int128>(~std::uint64_t{0});
  const std::vector<Case> cases = {
      {"zero", 0, false, SkipZero::no, {"1"}},
      {"one", 1, false, SkipZero::no, {"2", "0"}},
      {"one as a step", 1, false, SkipZero::yes, {"2"}},
      {"minus one", -1, true, SkipZero::no, {"0", "-2"}},
      {"minus one as a step", -1, true, SkipZero::yes, {"-2"}},
      {"negated zero", 0, true, SkipZero::no, {"1", "-1"}},
      {"the largest", max, false, SkipZero::no, {"18446744073709551614"}},
      {"the most negative", -max, true, SkipZero::no, {"-18446744073709551614"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(integer_neighbors(c.value, c.negated, c.skip_zero), c.expected);
  }
}

// The span takes in the prefix and quotes, so r'abc' is replaced as a whole by a plain pair of
// double quotes. Whether a string is already empty is judged on its decoded value: a backslash
// followed by a newline decodes to nothing and is skipped. Being a docstring depends on position,
// not on quote style, so a triple-quoted string after another statement is still a candidate.
TEST(LiteralOperators, StringLiteralEmptyLeavesDocstringsAndFormattedStrings) {
  // Backslashes are doubled for C++ here; the Python source under test sees one.
  run_bed_table(MutationOperator::string_literal_empty,
                {
                    {"plain", "s = \"abc\"\n", {"1:4 \"abc\" -> \"\""}},
                    {"prefix and quotes are in the span", "s = r'abc'\n", {"1:4 r'abc' -> \"\""}},
                    {"triple quoted, not a docstring", "x = 1\ns = \"\"\"doc\"\"\"\n", {"2:4 \"\"\"doc\"\"\" -> \"\""}},
                    {"in a class after its docstring", "class C:\n    'doc'\n    x = 'v'\n", {"3:8 'v' -> \"\" @C"}},
                    {"a named escape", "s = \"\\N{BULLET}\"\n", {"1:4 \"\\N{BULLET}\" -> \"\""}},
                    {"an invalid escape stays literal", "s = \"\\d\"\n", {"1:4 \"\\d\" -> \"\""}},
                    {"a lone surrogate escape", "s = \"\\ud800\"\n", {"1:4 \"\\ud800\" -> \"\""}},
                    {"empty", "s = ''\n", {}},
                    {"empty once decoded", "s = '\\\n'\n", {}},
                    {"implicit concatenation", "s = \"a\" \"b\"\n", {}},
                    {"module docstring", "\"\"\"Doc.\"\"\"\n", {}},
                    {"function docstring", "def f():\n    \"\"\"Doc.\"\"\"\n", {}},
                    {"bytes", "s = b'abc'\n", {}},
                    {"f-string", "s = f'abc'\n", {}},
                    {"a string inside an f-string", "s = f'{\"x\"}'\n", {}},
                    {"a type alias value", "from typing import TypeAlias\nX: TypeAlias = \"int\"\n", {}},
                    {"a match pattern", "match v:\n    case \"x\":\n        pass\n", {}},
                    {"an annotation", "def f(x: 'int'):\n    pass\n", {}},
                });
}

// The text between the brackets is carried over unchanged, spaces included. A bare tuple key is
// refused because a.get(1, 2) would pass 2 as the default, while a parenthesized tuple stays one
// argument. The value must not be a call or another subscript, which is why a[i][j] gives a
// candidate for a[i] only.
TEST(LiteralOperators, SubscriptBecomesAGetCall) {
  run_bed_table(
      MutationOperator::structure_mapping_get_subscript,
      {
          {"name", "y = d[k]\n", {"1:4 d[k] -> d.get(k)"}},
          {"the key's spacing stays", "y = self.cache[ key ]\n", {"1:4 self.cache[ key ] -> self.cache.get( key )"}},
          {"the value's parentheses stay", "y = (d)[k]\n", {"1:4 (d)[k] -> (d).get(k)"}},
          {"a parenthesized tuple key", "y = a[(1, 2)]\n", {"1:4 a[(1, 2)] -> a.get((1, 2))"}},
          {"only the inner of two subscripts", "y = a[i][j]\n", {"1:4 a[i] -> a.get(i)"}},
          {"a slice", "y = a[1:2]\n", {}},
          {"an unparenthesized tuple key", "y = a[1, 2]\n", {}},
          {"the value of a call", "y = f()[0]\n", {}},
          {"a store subscript", "d[k] = 1\n", {}},
          {"a starred key", "y = d[*k]\n", {}},
      });
}

// A one-element list needs a comma to become a tuple, as (a) is just a. The comma goes right
// before the closing parenthesis, so a trailing comment cannot swallow it, and an existing comma
// is not doubled. Going the other way, a tuple without parentheses gains brackets around its span.
// Places where a list would be invalid get nothing: a tuple holding a slice, or the types of an
// except clause.
TEST(LiteralOperators, ListAndTupleDisplaysSwap) {
  run_bed_table(MutationOperator::collection_list_tuple,
                {
                    {"list", "x = [a, b]\n", {"1:4 [a, b] -> (a, b)"}},
                    {"one element gets a comma", "x = [a]\n", {"1:4 [a] -> (a,)"}},
                    {"one element with its comma", "x = [a,]\n", {"1:4 [a,] -> (a,)"}},
                    {"the comma after a comment", "x = [a  # c\n]\n", {"1:4 [a  # c\n] -> (a  # c\n,)"}},
                    {"empty list", "x = []\n", {"1:4 [] -> ()"}},
                    {"nested lists", "x = [[a]]\n", {"1:4 [[a]] -> ([a],)", "1:5 [a] -> (a,)"}},
                    {"tuple", "x = (a, b)\n", {"1:4 (a, b) -> [a, b]"}},
                    {"one element tuple", "x = (a,)\n", {"1:4 (a,) -> [a,]"}},
                    {"empty tuple", "x = ()\n", {"1:4 () -> []"}},
                    {"an unparenthesized tuple", "def f():\n    return a, b\n", {"2:11 a, b -> [a, b] @f"}},
                    {"an unparenthesized subscript tuple", "y = a[1, 2]\n", {"1:6 1, 2 -> [1, 2]"}},
                    {"a tuple holding a slice", "y = a[1:2, 3]\n", {}},
                    {"an except clause's type", "try:\n    pass\nexcept (KeyError, ValueError):\n    pass\n", {}},
                    {"a for target", "for a, b in pairs:\n    pass\n", {}},
                    {"a list target", "[a, b] = c\n", {}},
                    {"a comprehension", "x = [y for y in z]\n", {}},
                    {"an annotation", "def f(x: tuple[int, str]):\n    pass\n", {}},
                });
}

// The parsed result pairs the signed value with whether a minus was written, so "-42" gives -42
// and true. Only decimal digits with an optional minus count; "1e3" is a float in Python although
// its value is whole.
TEST(LiteralOperators, IntegerLiteralValue) {
  struct Case {
    std::string_view name;
    std::string_view expr;
    std::optional<IntegerLiteral> expected;
  };
  const std::vector<Case> cases = {
      {"decimal", "42", IntegerLiteral{42, false}},
      {"negated", "-42", IntegerLiteral{-42, true}},
      {"leading zeros", "000", IntegerLiteral{0, false}},
      {"binary", "0b1", std::nullopt},
      {"exponent", "1e3", std::nullopt},
      {"plus", "+1", std::nullopt},
      {"minus of a name", "-x", std::nullopt},
      {"a string", "'1'", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The assignment makes the expression reachable as the value of the first statement.
    const std::string source = "y = " + std::string(c.expr) + "\n";
    auto parsed = parse_python_module_for_symbols(source);
    ASSERT_TRUE(parsed.has_value());
    const auto* assign = python::as<python::Assign>(parsed->module->body[0]);
    // Stops the test before the pointer is dereferenced if the first statement is not an
    // assignment.
    ASSERT_NE(assign, nullptr);
    // The source goes in along with the node and must be the same text that was parsed, since the
    // node's positions refer to it.
    EXPECT_EQ(integer_literal_value(source, *assign->value), c.expected);
  }
}

// A display rewrite as long as the display goes through the file's text
// budget: once it is spent, later displays get no candidate (the driver then
// reports the file as cut).
TEST(LiteralOperators, DisplayRewritesSpendTheFileTextBudget) {
  // The two displays have the same size, so only their order decides which one gets the budget.
  // Together they need over 160 bytes, so a budget of 100 covers the first and not the second.
  const std::string element(40, 'a');
  const std::string source = "x = [" + element + "]\ny = [" + element + "]\n";
  auto parsed = parse_python_module_for_symbols(source);
  ASSERT_TRUE(parsed.has_value());
  // The facts cover the whole module and must exist before the collector visits its first
  // statement.
  const FactIndex facts = build_fact_index(parsed->module->body, parsed->tokens, source);
  auto lines = core::build_source_line_index(source);
  ASSERT_TRUE(lines.has_value());
  FileAnalysisRequest request;
  request.path = "m.py";
  // With a single operator enabled, nothing else can add candidates or draw on the budget.
  request.operators.insert(MutationOperator::collection_list_tuple);
  CandidateTextBudget budget(100);  // one display: 42 bytes of original, 44 of replacement
  // The inputs must refer to this budget rather than hold their own, because the final check reads
  // the spending from the local object.
  const CandidateInputs inputs{request, source, *lines, budget};
  CandidateCollector collector(inputs, facts, AnalysisCancellation::never(), CandidateHeap(10));
  for (const python::Stmt* stmt : parsed->module->body) {
    collector.visit_stmt(*stmt);
  }
  // Taking the heap consumes the collector, so it must come after the last visit and the collector
  // is not used again.
  const CandidateHeap::Sorted sorted = std::move(collector).take_heap().sort();
  ASSERT_EQ(sorted.candidates.size(), 1u);
  // The survivor is the earlier display: running out of budget drops later candidates and keeps
  // those already collected.
  EXPECT_EQ(sorted.candidates[0].line, 1u);
  EXPECT_TRUE(budget.exhausted());
}

}  // namespace
}  // namespace zorbek::discovery
