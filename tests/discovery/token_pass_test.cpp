// The token operators through the whole discovery of a file, one table per
// operator group, each row checked by the test bed's invariants.

#include <gtest/gtest.h>

#include "discovery/token_pass.hpp"
#include "test_bed.hpp"

namespace zorbek::discovery {
namespace {

using core::MutationOperator;
using test::BedCase;
using test::run_bed_table;

// Each row gives a name, a Python source and the candidates expected from it, written as
// line:column, the text to replace, an arrow and the replacement. Lines count from 1 and columns
// from 0, so the operator of `a == b` stands at 1:2. A chained comparison yields one candidate per
// operator: in `a == b != c` they sit at columns 2 and 7.
TEST(TokenPass, Comparisons) {
  run_bed_table(MutationOperator::compare_eq_ne, {
                                                     {"equal", "a == b\n", {"1:2 == -> !="}},
                                                     {"not equal", "a != b\n", {"1:2 != -> =="}},
                                                     {"chained", "a == b != c\n", {"1:2 == -> !=", "1:7 != -> =="}},
                                                     {"default argument text is not a comparison", "f(x=1)\n", {}},
                                                 });
  // An ordering operator changes its boundary and keeps its direction: `<` becomes `<=` and `>=`
  // becomes `>`, so the result differs just where both sides are equal.
  run_bed_table(MutationOperator::compare_order, {
                                                     {"less", "a < b\n", {"1:2 < -> <="}},
                                                     {"greater equal", "a >= b\n", {"1:2 >= -> >"}},
                                                 });
}

// The two keywords of `is not` form one candidate that starts at `is` and ends with `not`. When a
// comment and a line break lie between them, the replacement drops `not` and keeps the gap. The
// line break has to survive there, because without it the operand `b` would become part of the
// comment.
TEST(TokenPass, IdentityAndMembershipPairs) {
  run_bed_table(MutationOperator::identity, {
                                                {"is", "a is b\n", {"1:2 is -> is not"}},
                                                {"is not", "a is not b\n", {"1:2 is not -> is"}},
                                                {"comment and line break between is and not",
                                                 "x = (a is  # why\n     not b)\n",
                                                 {"1:7 is  # why\n     not -> is  # why\n     "}},
                                            });
  // With a line break between the keywords the replacement begins with that break, since `not`
  // alone is removed; with a plain space between them the result is a bare `in`. The `in` of a for
  // loop is statement syntax, where `not in` would not parse.
  run_bed_table(MutationOperator::membership,
                {
                    {"in", "a in b\n", {"1:2 in -> not in"}},
                    {"not in", "a not in b\n", {"1:2 not in -> in"}},
                    {"line break between not and in", "x = (a not\n     in b)\n", {"1:7 not\n     in -> \n     in"}},
                    {"a for loop's in is no operator", "for a in b:\n    pass\n", {}},
                });
  // The second keyword of a pair yields nothing of its own.
  EXPECT_EQ(test::discover_rows("a is not b\n", MutationOperator::remove_not), std::vector<std::string>{});
}

// The candidate spans the whole `not` expression, and its replacement is the operand's source
// text. Parentheses of the operand stay, so `not (a or b)` keeps its grouping inside a larger
// expression. Parentheses around the whole expression lie outside the span, which is why the last
// row starts at column 5.
TEST(TokenPass, RemoveNot) {
  run_bed_table(
      MutationOperator::remove_not,
      {
          {"plain operand", "y = not x\n", {"1:4 not x -> x"}},
          {"parenthesized operand keeps its parentheses", "y = not (a or b)\n", {"1:4 not (a or b) -> (a or b)"}},
          {"doubly parenthesized", "y = not ((x))\n", {"1:4 not ((x)) -> ((x))"}},
          {"parentheses around the not expression stay", "y = (not x)\n", {"1:5 not x -> x"}},
      });
}

// The position of a `-` decides which operator owns it, so the unary table also feeds in a binary
// minus and expects nothing. Patterns are split too: the sign of `case -1` yields no candidate,
// while the plus inside the key `1+2j` is still changed.
TEST(TokenPass, SignsAndArithmetic) {
  run_bed_table(MutationOperator::unary_sign,
                {
                    {"unary minus", "y = -x\n", {"1:4 - -> +"}},
                    {"binary minus is not unary", "y = a - x\n", {}},
                    {"a sign in a pattern is part of the literal", "match v:\n    case -1:\n        pass\n", {}},
                });
  run_bed_table(MutationOperator::binary_add_sub, {
                                                      {"binary minus", "y = a - x\n", {"1:6 - -> +"}},
                                                      {"complex pattern key keeps its binary plus",
                                                       "match v:\n    case {1+2j: a}:\n        pass\n",
                                                       {"2:11 + -> -"}},
                                                  });
  run_bed_table(MutationOperator::binary_power, {{"power", "y = a ** b\n", {"1:6 ** -> *"}}});
  // A `*` that unpacks arguments or collects parameters has no left operand. Turned into `/` it
  // would leave text that does not parse, such as `f(/args)`.
  run_bed_table(MutationOperator::binary_mul_div, {
                                                      {"product", "y = a * b\n", {"1:6 * -> /"}},
                                                      {"star argument", "f(*args)\n", {}},
                                                      {"star parameter", "def f(*args):\n    pass\n", {}},
                                                  });
  run_bed_table(MutationOperator::augmented_add_sub, {{"augmented", "x += 1\n", {"1:2 += -> -="}}});
  // The same `|` is an operator in a plain expression, a union in an annotation and a separator
  // between pattern alternatives; the last two must be left alone.
  run_bed_table(MutationOperator::bitwise_and_or,
                {
                    {"bitwise or", "y = a | b\n", {"1:6 | -> &"}},
                    {"or inside a parameter annotation", "def f(x: int | None):\n    pass\n", {}},
                    {"or inside an annotated assignment", "x: int | None = None\n", {}},
                    {"or-pattern", "match v:\n    case 1 | 2:\n        pass\n", {}},
                });
}

TEST(TokenPass, KeywordsAndLiterals) {
  const std::string_view loop = "while True:\n    break\n";
  EXPECT_EQ(test::discover_rows(loop, MutationOperator::boolean_literal),
            (std::vector<std::string>{"1:6 True -> False"}));
  EXPECT_EQ(test::discover_rows(loop, MutationOperator::break_continue),
            (std::vector<std::string>{"2:4 break -> continue"}));
  // Mixed operators give two separate candidates, each changing one keyword and leaving the other
  // as written.
  run_bed_table(MutationOperator::boolean_and_or,
                {{"and then or", "y = a and b or c\n", {"1:6 and -> or", "1:12 or -> and"}}});
  // A row may end in `@` and the dotted path of the enclosing definitions, as `@C.m` does for
  // method m of class C. Candidates at module level carry no such suffix.
  run_bed_table(MutationOperator::boolean_literal,
                {
                    {"singleton pattern", "match v:\n    case True:\n        pass\n", {"2:9 True -> False"}},
                    {"f-string text is never read", "y = f\"a == b and True {x}\"\n", {}},
                    {"symbol of the enclosing method",
                     "class C:\n    def m(self):\n        return False\n",
                     {"3:15 False -> True @C.m"}},
                });
}

// Calls the lookup without a source file. Text and sign role together select the row: `-` leads to
// unary_sign in one role and to binary_add_sub in the other.
TEST(TokenMutation, UnaryRoleAndOneWayRows) {
  EXPECT_EQ(token_mutation("-", SignRole::unary)->op, MutationOperator::unary_sign);
  EXPECT_EQ(token_mutation("-", SignRole::binary)->op, MutationOperator::binary_add_sub);
  EXPECT_EQ(token_mutation("+", SignRole::binary)->replacement, "-");
  EXPECT_EQ(token_mutation("~", SignRole::binary)->replacement, "+");
  EXPECT_EQ(token_mutation("|=", SignRole::binary)->replacement, "&=");
  // One-way rows: nothing is ever mapped back to these.
  for (std::string_view text : {"**", "@", "^", "~", "**=", "@=", "^="}) {
    SCOPED_TRACE(text);
    for (std::string_view other : {"*", "&", "+", "*=", "&=", "/", "<<"}) {
      // A text without a row of its own passes here; the check concerns the replacements that do
      // exist.
      if (auto m = token_mutation(other, SignRole::binary)) {
        EXPECT_NE(m->replacement, text);
      }
    }
  }
  // Both texts have no row, although discovery yields candidates for them: those replacements need
  // the operand or the gap between the keywords, which the token text alone does not carry.
  EXPECT_FALSE(token_mutation("not", SignRole::binary));
  EXPECT_FALSE(token_mutation("is not", SignRole::binary));
}

}  // namespace
}  // namespace zorbek::discovery
