// The statement operators through the whole discovery of a file, one table
// per operator, each row checked by the test bed's invariants; and the
// emitters on a collector whose analysis is already cancelled.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>

#include "core/line_index.hpp"
#include "discovery/candidate_collector.hpp"
#include "discovery/exception_pairs.hpp"
#include "discovery/fact_index.hpp"
#include "discovery/statement_operators.hpp"
#include "parsed_source.hpp"
#include "test_bed.hpp"

namespace zorbek::discovery {
namespace {

using core::MutationOperator;
using test::run_bed_table;

TEST(StatementOperators, ConditionConstant) {
  // A row reads line:column, the replaced text and its replacement, then @ and the enclosing
  // definition if there is one. Lines count from one and columns from zero, so the x of "if x" is
  // at 1:3. The span covers the test without its own parentheses, and the replacement brings a
  // pair of its own.
  run_bed_table(
      MutationOperator::condition_constant,
      {
          {"if test", "if x:\n    pass\n", {"1:3 x -> (True)", "1:3 x -> (False)"}},
          {"if and elif tests, not else",
           "if a:\n    pass\nelif b < c:\n    pass\nelse:\n    pass\n",
           {"1:3 a -> (True)", "1:3 a -> (False)", "3:5 b < c -> (True)", "3:5 b < c -> (False)"}},
          {"parentheses stay outside the span", "if (x):\n    pass\n", {"1:4 x -> (True)", "1:4 x -> (False)"}},
          {"an integer is no boolean literal", "if 1:\n    pass\n", {"1:3 1 -> (True)", "1:3 1 -> (False)"}},
          {"a boolean literal test", "if True:\n    pass\nelif False:\n    pass\n", {}},
          {"a walrus would lose its binding", "if (y := f()):\n    pass\n", {}},
          {"an await would lose its suspension", "async def g():\n    if await ready():\n        pass\n", {}},
          {"a generator expression is allowed",
           "if any(v for v in xs):\n    pass\n",
           {"1:3 any(v for v in xs) -> (True)", "1:3 any(v for v in xs) -> (False)"}},
          {"inside a method",
           "class C:\n    def m(self):\n        if self.x:\n            pass\n",
           {"3:11 self.x -> (True) @C.m", "3:11 self.x -> (False) @C.m"}},
          {"a conditional expression is no if statement", "y = a if b else c\n", {}},
          {"a while test is not a condition here", "while x:\n    pass\n", {}},
      });
}

// Each operand is dropped in turn and the test is rebuilt from the others, every one in its own
// parentheses with one more pair around the whole. In "x or x or y", dropping the first or the
// second x gives the same ((x) or (y)), so that text appears once. In "x or y or x" the equal
// operands are not neighbours and dropping them gives different orders, so both stay.
TEST(StatementOperators, ConditionClauseDelete) {
  run_bed_table(
      MutationOperator::condition_clause_delete,
      {
          {"two operands", "if x and y:\n    pass\n", {"1:3 x and y -> ((y))", "1:3 x and y -> ((x))"}},
          {"three operands",
           "if x and y and z:\n    pass\n",
           {"1:3 x and y and z -> ((y) and (z))", "1:3 x and y and z -> ((x) and (z))",
            "1:3 x and y and z -> ((x) and (y))"}},
          {"a run of equal operands yields once",
           "if x or x or y:\n    pass\n",
           {"1:3 x or x or y -> ((x) or (y))", "1:3 x or x or y -> ((x) or (x))"}},
          {"equal operands apart both yield",
           "if x or y or x:\n    pass\n",
           {"1:3 x or y or x -> ((y) or (x))", "1:3 x or y or x -> ((x) or (x))", "1:3 x or y or x -> ((x) or (y))"}},
          {"a nested test is one operand, its parentheses not copied",
           "if (a or b) and c:\n    pass\n",
           {"1:3 (a or b) and c -> ((c))", "1:3 (a or b) and c -> ((a or b))"}},
          {"the separator is normalized",
           "if (a\n        or b):\n    pass\n",
           {"1:4 a\n        or b -> ((b))", "1:4 a\n        or b -> ((a))"}},
          {"an elif test", "if a:\n    pass\nelif b or c:\n    pass\n", {"3:5 b or c -> ((c))", "3:5 b or c -> ((b))"}},
          {"a walrus operand", "if a and (b := c):\n    pass\n", {}},
          {"a test that is no and/or", "if not x:\n    pass\n", {}},
          {"an and/or that is not the test itself", "if f(a and b):\n    pass\n", {}},
          {"a while test", "while a and b:\n    pass\n", {}},
      });
}

// Only (False) is offered, where an if test gets both constants, so "while 1" has a single row.
// The test is replaced as a whole, which is why a walrus rules it out: its binding would vanish
// along with the test.
TEST(StatementOperators, WhileConditionFalse) {
  run_bed_table(MutationOperator::while_condition_false,
                {
                    {"while True stays", "while True:\n    break\n", {}},
                    {"while False stays", "while False:\n    pass\n", {}},
                    {"while 1", "while 1:\n    break\n", {"1:6 1 -> (False)"}},
                    {"a comparison", "while i < n:\n    i = i + 1\n", {"1:6 i < n -> (False)"}},
                    {"a walrus", "while (line := read()):\n    pass\n", {}},
                    {"inside a function", "def f(q):\n    while q:\n        q.pop()\n", {"2:10 q -> (False) @f"}},
                    {"an if test", "if x:\n    pass\n", {}},
                });
}

// The span is the operator token alone, so target and value stay as written. That is why a walrus
// in the value does no harm here, unlike in the tables that replace a whole expression. The token
// has to be located past the target and any closing parenthesis: in "(x) **= 2" it sits at column
// 4. Only a plain name as target qualifies.
TEST(StatementOperators, AugmentedToAssignment) {
  run_bed_table(MutationOperator::augmented_to_assignment,
                {
                    {"add", "x += 1\n", {"1:2 += -> ="}},
                    {"floor division", "x //= 2\n", {"1:2 //= -> ="}},
                    {"power after a parenthesized name", "(x) **= 2\n", {"1:4 **= -> ="}},
                    {"shift", "total <<= k\n", {"1:6 <<= -> ="}},
                    {"only the statement's own token", "x -= (y := 1)\n", {"1:2 -= -> ="}},
                    {"a value continued on the next line", "x = [\n]\nx += (  # why\n    1)\n", {"3:2 += -> ="}},
                    {"an attribute target", "self.x += 1\n", {}},
                    {"a subscript target", "d[k] += 1\n", {}},
                    {"a plain assignment", "x = 1\n", {}},
                    {"inside a function", "def f(n):\n    n -= 1\n", {"2:6 -= -> = @f"}},
                });
}

// The call expression is replaced, not the line, so in "f(x); g(y)" each call yields its own row
// and the semicolon stays. Writing pass instead of removing the text keeps a body valid when the
// call is its only statement, as in each part of the try rows. Calls holding an await, a walrus or
// a yield are left out, since those effects would go with the call.
TEST(StatementOperators, StatementDelete) {
  run_bed_table(
      MutationOperator::statement_delete,
      {
          {"a call", "f(x)\n", {"1:0 f(x) -> pass"}},
          {"a method call with keywords", "obj.save(a, force=True)\n", {"1:0 obj.save(a, force=True) -> pass"}},
          {"two calls on one line", "f(x); g(y)\n", {"1:0 f(x) -> pass", "1:6 g(y) -> pass"}},
          {"a generator argument is allowed", "consume(v for v in xs)\n", {"1:0 consume(v for v in xs) -> pass"}},
          {"an awaited call", "async def g():\n    await f(x)\n", {}},
          {"a walrus argument", "f(y := 2)\n", {}},
          {"a yield inside the call", "def g():\n    send((yield))\n", {}},
          {"a bare name", "x\n", {}},
          {"a call inside an assignment", "y = f(x)\n", {}},
          {"a docstring", "\"\"\"Doc.\"\"\"\n", {}},
          {"inside every part of a try",
           "try:\n    a()\nexcept ValueError:\n    b()\nelse:\n    c()\nfinally:\n    d()\n",
           {"2:4 a() -> pass", "4:4 b() -> pass", "6:4 c() -> pass", "8:4 d() -> pass"}},
          {"inside the handlers of a try with except*",
           "try:\n    a()\nexcept* ValueError:\n    b()\nexcept* (KeyError, TypeError):\n    c()\n",
           {"2:4 a() -> pass", "4:4 b() -> pass", "6:4 c() -> pass"}},
          {"in a match case body", "match v:\n    case 1:\n        f()\n", {"3:8 f() -> pass"}},
      });
}

// Only the exception name is swapped, so arguments and a cause stay in place. Both the raised name
// and its replacement must still mean the builtin at that point. A rebound replacement drops just
// its own row: with IndexError = 1, KeyError still yields AttributeError. If the raised name
// itself is rebound, or is a parameter, nothing is left.
TEST(StatementOperators, RaiseOfARelatedBuiltin) {
  run_bed_table(
      MutationOperator::exception_type_pair,
      {
          {"a raised call", "raise ValueError(\"bad\")\n", {"1:6 ValueError -> TypeError"}},
          {"a raised class, two related names in order",
           "raise KeyError\n",
           {"1:6 KeyError -> IndexError", "1:6 KeyError -> AttributeError"}},
          {"with a cause", "raise FileNotFoundError(p) from e\n", {"1:6 FileNotFoundError -> PermissionError"}},
          {"the raised name is rebound", "ValueError = MyError\nraise ValueError(\"x\")\n", {}},
          {"the related name is rebound", "TypeError = MyError\nraise ValueError(\"x\")\n", {}},
          {"one related name of two is rebound",
           "IndexError = 1\nraise KeyError(k)\n",
           {"2:6 KeyError -> AttributeError"}},
          {"a parameter of that name", "def f(ValueError):\n    raise ValueError()\n", {}},
          {"a name without related names", "raise RuntimeError(\"x\")\n", {}},
          {"an attribute", "raise errors.ValueError(\"x\")\n", {}},
          {"a re-raise", "raise\n", {}},
          {"a raised instance held in a name", "err = ValueError()\nraise err\n", {}},
          {"inside a function", "def f():\n    raise TimeoutError()\n", {"2:10 TimeoutError -> ConnectionError @f"}},
      });
}

TEST(StatementOperators, ExceptionPairsAreSymmetricExceptForKeyError) {
  // Every related name points back to its source, so a mutant of a mutant
  // can return; KeyError alone has two related names.
  for (const std::string_view name : {"KeyError", "IndexError", "AttributeError", "TypeError", "ValueError",
                                      "ImportError", "ModuleNotFoundError", "TimeoutError", "ConnectionError",
                                      "OverflowError", "ZeroDivisionError", "PermissionError", "FileNotFoundError"}) {
    SCOPED_TRACE(name);
    const auto related = exception_pair_replacements(name);
    // Without this check a name that lost its entry would pass, because the loop below would have
    // nothing to compare.
    ASSERT_FALSE(related.empty());
    for (const std::string_view r : related) {
      // Looks the replacement up in turn: KeyError leads to IndexError, whose own list must then
      // contain KeyError.
      const auto back = exception_pair_replacements(r);
      EXPECT_NE(std::find(back.begin(), back.end(), name), back.end()) << r;
    }
  }
  // Names outside the table give an empty list rather than an error. The lookup is case-sensitive,
  // so keyerror does not find KeyError.
  EXPECT_TRUE(exception_pair_replacements("Exception").empty());
  EXPECT_TRUE(exception_pair_replacements("keyerror").empty());
}

TEST(StatementOperators, OperatorsOnlyOfTheirOwnStatements) {
  // Each statement kind yields its own operators and nothing of the others.
  FileAnalysisRequest request;
  // All six operators are requested together, so one that reacts to a foreign statement adds a row
  // and breaks the expected list.
  for (MutationOperator op : {MutationOperator::condition_constant, MutationOperator::condition_clause_delete,
                              MutationOperator::while_condition_false, MutationOperator::augmented_to_assignment,
                              MutationOperator::statement_delete, MutationOperator::exception_type_pair}) {
    request.operators.insert(op);
  }
  // Holds near misses as well: "a and b" is an argument and not the test of an if, and f(...) is
  // the value of an assignment and not a statement, so neither gives a candidate. The "a or b" of
  // the while gets no clause deletion either.
  const std::string_view source =
      "while a or b:\n    x += f(a and b)\n    if c or d:\n        g()\n    raise ValueError()\n";
  const FileAnalysis analysis = test::discover_checked(source, request);
  std::vector<std::string> rows;
  for (const DiscoveredCandidate& c : analysis.candidates) {
    rows.push_back(std::string(c.operator_name) + " " + test::render(c));
  }
  // Comparing vectors checks the order too: candidates follow their position in the source, and on
  // the shared span of "c or d" the clause deletions come before the constants.
  EXPECT_EQ(rows, (std::vector<std::string>{
                      "while_condition_false 1:6 a or b -> (False)",
                      "augmented_to_assignment 2:6 += -> =",
                      "condition_clause_delete 3:7 c or d -> ((d))",
                      "condition_clause_delete 3:7 c or d -> ((c))",
                      "condition_constant 3:7 c or d -> (True)",
                      "condition_constant 3:7 c or d -> (False)",
                      "statement_delete 4:8 g() -> pass",
                      "exception_type_pair 5:10 ValueError -> TypeError",
                  }));
}

// ---- Cancellation ------------------------------------------------------------------

// A collector over one parsed module whose analysis is cancelled.
struct CancelledCollector {
  explicit CancelledCollector(std::string text) : source(testing::parse_source(std::move(text))) {
    // Turns each index below k_operator_count into an operator, which reaches all of them only
    // while the enum values run from zero without gaps.
    for (std::size_t op = 0; op < core::k_operator_count; ++op) {
      request.operators.insert(static_cast<MutationOperator>(op));
    }
  }

  // The order of these members matters, since they are initialised as declared. facts and lines
  // read source; inputs takes request, lines and budget; collector takes inputs, facts and flag.
  // Moving a member above one it uses would read an object that does not exist yet.
  testing::ParsedSource source;
  FileAnalysisRequest request;
  FactIndex facts = build_fact_index(source.body(), source.parsed.tokens, *source.text);
  core::SourceLineIndex lines = *core::build_source_line_index(*source.text);
  CandidateTextBudget budget;
  CandidateInputs inputs{request, *source.text, lines, budget};
  // Set before the collector is built, so its first poll already finds the analysis cancelled.
  std::atomic<std::uint8_t> flag{1};
  // No candidate limit applies, so an empty heap cannot come from a cap.
  CandidateCollector collector{inputs, facts, AnalysisCancellation(flag), CandidateHeap(k_no_candidate_limit)};
};

TEST(StatementOperators, ACancelledAnalysisEmitsNothingAndStops) {
  // The first five have rows in the tables above and would yield candidates in an uncancelled run.
  // The last two are function definitions, which have to stop in the same way.
  const std::string_view sources[] = {
      "if a and b:\n    pass\n",
      "while a:\n    pass\n",
      "x += 1\n",
      "f(x)\n",
      "raise KeyError\n",
      "def g():\n    log(x)\n",
      "def g(a, b):\n    return a, b\n",
  };
  for (const std::string_view text : sources) {
    SCOPED_TRACE(text);
    CancelledCollector c{std::string(text)};
    // Calls the hook directly on the first statement, without a walk over the body that could stop
    // before reaching it.
    c.collector.visit_stmt(*c.source.body().front());
    EXPECT_TRUE(c.collector.stopped);
    // The heap is taken from the collector as an rvalue, so stopped is read before this line.
    EXPECT_EQ(std::move(c.collector).take_heap().size(), 0u);
  }
}

TEST(StatementOperators, TheConditionEmittersPollTheCancellation) {
  // Called on their own, past the statement's own poll.
  CancelledCollector c{"if a or b:\n    pass\n"};
  // Refers into the tree that c owns, so c has to outlive it. The cast relies on the source
  // starting with an if statement.
  const python::Expr& test = *python::as<python::If>(c.source.body().front())->test;
  // Uncancelled, "a or b" would give (True) and (False) here and ((b)) and ((a)) from the next
  // call. One check of the shared heap at the end is enough, because a candidate from any of the
  // three calls would make it nonempty.
  emit_condition_constant(c.collector, test);
  emit_condition_clause_delete(c.collector, test);
  emit_statement_candidates(c.collector, *c.source.body().front());
  EXPECT_EQ(std::move(c.collector).take_heap().size(), 0u);
}

// The same name is judged with both tokens, so only the cancellation can explain the different
// answers. An unfinished check counts as "not effect-free", which keeps a caller from treating an
// expression as removable on the strength of a walk that never completed.
TEST(StatementOperators, ACancelledCheckIsNotEffectFree) {
  std::atomic<std::uint8_t> flag{1};
  testing::ParsedSource s = testing::parse_source("n\n");
  const auto& value = *static_cast<const python::ExprStmt*>(s.body().front())->value;
  EXPECT_FALSE(is_effect_free(value, AnalysisCancellation(flag)));
  EXPECT_TRUE(is_effect_free(value, AnalysisCancellation::never()));
}

}  // namespace
}  // namespace zorbek::discovery
