// The function-body and return-tuple operators through the whole discovery
// of a file, one table per operator; the suspension visitor and the
// constant test on parsed code.

#include <gtest/gtest.h>

#include <atomic>
#include <type_traits>

#include "discovery/function_body_operators.hpp"
#include "parsed_source.hpp"
#include "test_bed.hpp"

namespace zorbek::discovery {
namespace {

using core::MutationOperator;
using test::run_bed_table;

// Each expected line reads as row:column, the replaced source, the replacement and the qualified
// def name, with rows counted from 1 and columns from 0. In the docstring row, "3:4 return x > 0
// -> return False @f" starts at the third line, four blanks in. The replaced range runs from the
// first statement after the docstring to the end of the body, so y = x + 1 and return y go
// together. An empty list means the operator must stay silent.
TEST(FunctionBodyOperators, ReturnConstant) {
  // Each type name has two constants, in a fixed order: 0 and 1 for int, False and True for bool,
  // "" and "A" for str. A constant the def already returns is dropped, so return 1 leaves just
  // return 0. The comparison is by kind as well as value: 1.0 and True in an int def still get
  // both proposals, and a named escape for A is not resolved. The annotation must be the bare name
  // and must not be bound in the module or an enclosing def.
  run_bed_table(
      MutationOperator::function_body_return_constant,
      {
          {"the returned constant is not proposed again",
           "def f() -> int:\n    return 1\n",
           {"2:4 return 1 -> return 0 @f"}},
          {"a docstring stays",
           "def f(x) -> bool:\n    \"\"\"Doc.\"\"\"\n    return x > 0\n",
           {"3:4 return x > 0 -> return False @f", "3:4 return x > 0 -> return True @f"}},
          {"returning the string A", "def f() -> str:\n    return \"A\"\n", {"2:4 return \"A\" -> return \"\" @f"}},
          {"a named A is no A to the analysis",
           "def f() -> str:\n    return \"\\N{LATIN CAPITAL LETTER A}\"\n",
           {"2:4 return \"\\N{LATIN CAPITAL LETTER A}\" -> return \"\" @f",
            "2:4 return \"\\N{LATIN CAPITAL LETTER A}\" -> return \"A\" @f"}},
          {"returning an empty string in other quotes",
           "def f() -> str:\n    return ''\n",
           {"2:4 return '' -> return \"A\" @f"}},
          {"returning zero in hexadecimal", "def f() -> int:\n    return 0x0\n", {"2:4 return 0x0 -> return 1 @f"}},
          {"a float is no integer",
           "def f() -> int:\n    return 1.0\n",
           {"2:4 return 1.0 -> return 0 @f", "2:4 return 1.0 -> return 1 @f"}},
          {"returning True from an int function",
           "def f() -> int:\n    return True\n",
           {"2:4 return True -> return 0 @f", "2:4 return True -> return 1 @f"}},
          {"the whole body after the docstring",
           "def f(x) -> int:\n    '''Doc.'''\n    y = x + 1\n    return y\n",
           {"3:4 y = x + 1\n    return y -> return 0 @f", "3:4 y = x + 1\n    return y -> return 1 @f"}},
          {"a single-line def",
           "def f(x) -> bool: return x\n",
           {"1:18 return x -> return False @f", "1:18 return x -> return True @f"}},
          {"a decorated method",
           "class C:\n    @property\n    def n(self) -> int:\n        return self._n\n",
           {"4:8 return self._n -> return 0 @C.n", "4:8 return self._n -> return 1 @C.n"}},
          {"a nested generator does not count",
           "def f() -> int:\n    def g():\n        yield 1\n    return 2\n",
           {"2:4 def g():\n        yield 1\n    return 2 -> return 0 @f",
            "2:4 def g():\n        yield 1\n    return 2 -> return 1 @f"}},
          {"no value returned", "def f() -> int:\n    log(x)\n", {}},
          {"only None returned", "def f() -> int:\n    return None\n", {}},
          {"a generator", "def f() -> int:\n    yield 1\n    return 2\n", {}},
          {"a yield in the returned value", "def f() -> int:\n    x = 1\n    return (yield x)\n", {}},
          {"an await in the returned value", "def f() -> int:\n    return g(await h())\n", {}},
          {"async", "async def f() -> int:\n    return 2\n", {}},
          {"a dunder method", "class C:\n    def __len__(self) -> int:\n        return 3\n", {}},
          {"an underscore name is no dunder",
           "def __x() -> int:\n    return 3\n",
           {"2:4 return 3 -> return 0 @__x", "2:4 return 3 -> return 1 @__x"}},
          {"the annotation is rebound in the module", "int = float\ndef f() -> int:\n    return 2\n", {}},
          {"the annotation is a local of the enclosing def",
           "def outer(int):\n    def f() -> int:\n        return 2\n    return f\n",
           {}},
          {"another annotation", "def f() -> float:\n    return 2.0\n", {}},
          {"a string annotation", "def f() -> \"int\":\n    return 2\n", {}},
          {"an attribute annotation", "def f() -> builtins.int:\n    return 2\n", {}},
          {"no annotation", "def f():\n    return 2\n", {}},
          {"only a docstring", "def f() -> int:\n    \"\"\"Doc.\"\"\"\n", {}},
      });
}

// Erasing swaps the statements after the docstring for a single pass, which keeps the result of a
// def that returns None. That is why a returned value, even in one branch, rules the def out,
// while a bare return does not. A generator, an async def and a dunder method are left alone too.
// A body made up of pass, an ellipsis, constants, return or return None yields nothing, since
// erasing it would change nothing.
TEST(FunctionBodyOperators, BodyErase) {
  // Decorators, defaults and base class arguments of a nested def or class are evaluated by the
  // enclosing def, so a yield there makes g itself a generator and blocks the erase. A yield in a
  // nested body or a lambda body belongs to that inner function and does not. When the first
  // statement is decorated, the range starts at the decorator: "2:4 @cache", not at the def
  // keyword on the next row. The name __ counts as a dunder although the same two underscores both
  // open and close it.
  run_bed_table(
      MutationOperator::function_body_erase,
      {
          {"a call", "def g():\n    log(x)\n", {"2:4 log(x) -> pass @g"}},
          {"a single-line def", "def g(): log(x)\n", {"1:9 log(x) -> pass @g"}},
          {"the body after the docstring",
           "def g():\n    \"\"\"Doc.\"\"\"\n    a = 1\n    log(a)\n",
           {"3:4 a = 1\n    log(a) -> pass @g"}},
          {"a decorated def keeps its decorator and header",
           "@register\ndef g():\n    log(x)\n",
           {"3:4 log(x) -> pass @g"}},
          {"a method", "class C:\n    def m(self):\n        self.x = 1\n", {"3:8 self.x = 1 -> pass @C.m"}},
          {"a nested decorated def as the first statement",
           "def g():\n    @cache\n    def h():\n        pass\n    use(h)\n",
           {"2:4 @cache\n    def h():\n        pass\n    use(h) -> pass @g"}},
          {"a bare return in a branch",
           "def g(x):\n    if x:\n        return\n    log(x)\n",
           {"2:4 if x:\n        return\n    log(x) -> pass @g"}},
          {"a nested generator does not count",
           "def g():\n    def h():\n        yield 1\n    register(h)\n",
           {"2:4 def h():\n        yield 1\n    register(h) -> pass @g"}},
          {"a yield in a lambda body does not count",
           "def g():\n    h = lambda: (yield)\n",
           {"2:4 h = lambda: (yield) -> pass @g"}},
          {"only pass", "def g():\n    pass\n", {}},
          {"only an ellipsis", "def g(): ...\n", {}},
          {"only a docstring", "def g():\n    \"\"\"Doc.\"\"\"\n", {}},
          {"a docstring and pass", "def g():\n    \"\"\"Doc.\"\"\"\n    pass\n", {}},
          {"only return None", "def g():\n    return None\n", {}},
          {"inert statements only", "def g():\n    'note'\n    None\n    ...\n    return\n", {}},
          {"a value returned", "def f():\n    return 1\n", {}},
          {"a value returned in a branch", "def f(x):\n    if x:\n        return 1\n    log(x)\n", {}},
          {"a generator", "def g():\n    log(x)\n    yield x\n", {}},
          {"a yield from in a loop", "def g(xs):\n    for x in xs:\n        yield from x\n", {}},
          {"a yield in a nested def's decorator", "def g():\n    @deco((yield))\n    def h():\n        pass\n", {}},
          {"a yield in a nested def's default", "def g():\n    def h(a=(yield)):\n        pass\n", {}},
          {"a yield in a nested class's base", "def g():\n    class K(base((yield))):\n        pass\n", {}},
          {"async", "async def g():\n    log(x)\n", {}},
          {"a dunder", "class C:\n    def __init__(self):\n        self.x = 1\n", {}},
          {"the shortest dunder", "def __():\n    log(x)\n", {}},
      });
}

// The swap takes a returned tuple of exactly two elements, each a plain name, a signed or unsigned
// number, or another simple constant. Calls, attributes and a negated name are refused; in Python
// each of them can run user code, so changing their order could do more than exchange two values.
// Elements with the same text are skipped because the swap would give back the same source.
TEST(FunctionBodyOperators, ReturnTupleSwap) {
  // Only the two element texts trade places, so commas, comments and line breaks between them stay
  // where they were. In return'a', b the string touches the keyword, and a bare swap would give
  // returnb, 'a', which is one name and no return statement; the replacement is therefore wrapped
  // as (b, 'a'). Each return of the def gets its own proposal, and one yield anywhere in the def's
  // own body cancels them together.
  run_bed_table(
      MutationOperator::return_tuple_swap,
      {
          {"a pair of names", "def f(a, b):\n    return a, b\n", {"2:11 a, b -> b, a @f"}},
          {"a parenthesized pair", "def f(a, b):\n    return (a, b)\n", {"2:11 (a, b) -> (b, a) @f"}},
          {"signed numbers", "def f():\n    return -1, 2\n", {"2:11 -1, 2 -> 2, -1 @f"}},
          {"constants and a string", "def f():\n    return 'x', None\n", {"2:11 'x', None -> None, 'x' @f"}},
          {"booleans and complex numbers", "def f():\n    return True, +2j\n", {"2:11 True, +2j -> +2j, True @f"}},
          {"separators and comments stay",
           "def f(a, b):\n    return (a,  # first\n            b)\n",
           {"2:11 (a,  # first\n            b) -> (b,  # first\n            a) @f"}},
          {"a string right after return is wrapped", "def f(b):\n    return'a', b\n", {"2:10 'a', b -> (b, 'a') @f"}},
          {"its own parentheses are enough", "def f(b):\n    return('a', b)\n", {"2:10 ('a', b) -> (b, 'a') @f"}},
          {"every return of the def",
           "def f(a, b):\n    if a:\n        return a, b\n    return 0, 1\n",
           {"3:15 a, b -> b, a @f", "4:11 0, 1 -> 1, 0 @f"}},
          {"value returns are fine and no dunder test",
           "class C:\n    def __x__(self, a):\n        return a, 1\n",
           {"3:15 a, 1 -> 1, a @C.__x__"}},
          {"a nested generator does not count",
           "def f(a, b):\n    def g():\n        yield 1\n    return a, b\n",
           {"4:11 a, b -> b, a @f"}},
          {"a plain def inside a generator",
           "def f():\n    def g(a, b):\n        return a, b\n    yield g\n",
           {"3:15 a, b -> b, a @f.g"}},
          {"the same name twice", "def f(x):\n    return x, x\n", {}},
          {"the same text twice", "def f():\n    return 1, 1\n", {}},
          {"a call element", "def f(a, b):\n    return a, f(b)\n", {}},
          {"an attribute element", "def f(s):\n    return s.a, s.b\n", {}},
          {"a negated name", "def f(a, b):\n    return -a, b\n", {}},
          {"implicitly concatenated strings", "def f(c):\n    return 'a' 'b', c\n", {}},
          {"an f-string", "def f(c):\n    return f'{c}', c\n", {}},
          {"three elements", "def f(a, b, c):\n    return a, b, c\n", {}},
          {"one element", "def f(a):\n    return a,\n", {}},
          {"a list", "def f(a, b):\n    return [a, b]\n", {}},
          {"a generator", "def f(a, b):\n    yield a\n    return a, b\n", {}},
          {"a generator through a returned yield",
           "def f(a, b, x):\n    if x:\n        return a, b\n    return (yield a)\n",
           {}},
          {"an async def", "async def f(a, b):\n    return a, b\n", {}},
          {"a tuple that is not returned", "def f(a, b):\n    x = a, b\n    return x\n", {}},
      });
}

TEST(FunctionBodyOperators, ReturnTupleSwapNeedsItsOperator) {
  // With return_tuple_swap off no def gets the context, whatever else runs.
  FileAnalysisRequest request;
  // The erase operator examines the same def, so the def is still processed for another
  // function-body operator while the swap stays off.
  request.operators.insert(MutationOperator::function_body_erase);
  // The source has a pair the swap would accept, a, b after return. The def also returns a value,
  // which stops the erase operator from proposing anything of its own, so a candidate showing up
  // here would point to the swap.
  const FileAnalysis a = test::discover_checked("def f(a, b):\n    log(a)\n    return a, b\n", request);
  EXPECT_TRUE(a.candidates.empty());
}

// ---- NoSuspendVisitor ------------------------------------------------------------------

TEST(NoSuspendVisitor, JudgesTheBodyItselfOnly) {
  // The first flag is the verdict when value returns are tolerated, the second when they are
  // rejected. In each row ok_rejecting equals ok_allowing and not saw_value_return; a new row
  // should keep to that. For example, a plain value return has true, false, true, and a bare yield
  // has false, false, false.
  struct Case {
    std::string_view name, body;
    bool ok_allowing, ok_rejecting, saw_value_return;
  };
  // The rows trace which parts run as part of the body itself. Bodies of nested defs and lambdas
  // do not, nor do annotations and type alias values, so a yield there leaves the verdict alone.
  // Defaults and class keywords do run at once and count. A value return is still noted when its
  // value suspends: return (yield x) is false, false, true. Returning None is not a value return.
  const Case cases[] = {
      {"plain statements", "x = f(a)\nlog(x)\n", true, true, false},
      {"return None", "return None\n", true, true, false},
      {"a value return", "return x\n", true, false, true},
      {"a value return in a loop", "for a in b:\n    return a\n", true, false, true},
      {"a yield returned", "return (yield x)\n", false, false, true},
      {"a yield from returned in a tuple", "return a, (yield from g())\n", false, false, true},
      {"an await returned in a lambda default", "return lambda a=(await g()): a\n", false, false, true},
      {"a lambda returned", "return lambda: (yield)\n", true, false, true},
      {"yield", "x = yield\n", false, false, false},
      {"yield from in a with", "with c:\n    yield from g()\n", false, false, false},
      {"await in a match guard", "match v:\n    case 1 if await g():\n        pass\n", false, false, false},
      {"await in an f-string format spec", "s = f'{x:{await w()}}'\n", false, false, false},
      {"yield in a comprehension", "xs = [(yield) for _ in y]\n", false, false, false},
      {"a nested def's body", "def g():\n    yield 1\n    return 2\n", true, true, false},
      {"a nested def's return annotation", "def g() -> (yield):\n    pass\n", true, true, false},
      {"a nested def's default", "def g(a=(yield)):\n    pass\n", false, false, false},
      {"a nested class body", "class K:\n    x = 1\n", true, true, false},
      {"a nested class keyword", "class K(meta=(yield)):\n    pass\n", false, false, false},
      {"a lambda body", "h = lambda: (yield)\n", true, true, false},
      {"a lambda default", "h = lambda a=(yield): a\n", false, false, false},
      {"an annotation of an assignment", "x: (yield) = 1\n", true, true, false},
      {"a type alias", "type T = (yield)\n", true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ParsedSource s = testing::parse_source(std::string(c.body));
    // Verdict and return flag are fields of the visitor, so each mode gets a fresh one; walking
    // twice with the same object would mix the results of the two modes.
    NoSuspendVisitor allowing(AnalysisCancellation::never(), RejectValueReturns::no);
    allowing.visit_body(s.body());
    EXPECT_EQ(allowing.ok, c.ok_allowing);
    // The flag is compared for the tolerant walk only. After a rejecting walk the table promises
    // nothing about it, so code that needs the flag should not read it from that mode.
    EXPECT_EQ(allowing.saw_value_return, c.saw_value_return);
    NoSuspendVisitor rejecting(AnalysisCancellation::never(), RejectValueReturns::yes);
    rejecting.visit_body(s.body());
    EXPECT_EQ(rejecting.ok, c.ok_rejecting);
  }
}

TEST(NoSuspendVisitor, ACancelledCheckCountsAsSuspending) {
  // A nonzero flag stands for a cancellation that has already been requested before the walk
  // starts. The flag is declared first and outlives the visitor that is handed it.
  std::atomic<std::uint8_t> flag{1};
  testing::ParsedSource s = testing::parse_source("pass\n");
  NoSuspendVisitor v(AnalysisCancellation(flag), RejectValueReturns::no);
  v.visit_body(s.body());
  // The body is a lone pass, which cannot suspend, so a false verdict can only come from the
  // cancellation. Treating an unfinished walk as suspending keeps a caller from proposing a change
  // for a body that was not fully judged.
  EXPECT_FALSE(v.ok);

  testing::ParsedSource def = testing::parse_source("def f(a, b):\n    log(a)\n    return a, b\n");
  // The source consists of one def, so the first statement is the function and the cast result is
  // dereferenced without a null check. Changing the text so that something else comes first would
  // break this line.
  const auto& f = *python::as<python::FunctionDef>(def.body().front());
  // A cancelled call holds no value, which callers can tell apart from a result that was computed
  // and is empty.
  EXPECT_FALSE(function_body_candidates(f, AnalysisCancellation(flag)).has_value());
  // The type name is passed as an argument, so the call can be made for f although its header has
  // no return annotation.
  EXPECT_FALSE(function_body_return_texts(f, "int", *def.text, AnalysisCancellation(flag)).has_value());
  // This function returns a plain bool, so a cancelled check looks the same as a def the swap does
  // not fit. A caller that must know the difference has to look at the cancellation itself.
  EXPECT_FALSE(return_tuple_swap_applies(f, AnalysisCancellation(flag)));
  // The control for the line above: the same def passes once nothing is cancelled, so the earlier
  // false was due to the flag and not to the shape of the def.
  EXPECT_TRUE(return_tuple_swap_applies(f, AnalysisCancellation::never()));
}

// The base takes the visitor as a template argument, and a hook with a misspelled name would still
// compile while the base version went on being used. The test relies on a rule of member pointers:
// for an inherited method, the type of &V::name names the base class, and for a method declared in
// V it names V. Different types therefore prove that V has a hook of its own.
TEST(NoSuspendVisitor, ReplacesTheStatementExpressionAndAnnotationHooks) {
  using V = NoSuspendVisitor;
  using B = Visitor<V>;
  // The second pair of parentheses is needed because the comma between the template arguments
  // would otherwise split the macro argument in two.
  EXPECT_FALSE((std::is_same_v<decltype(&V::visit_stmt), decltype(&B::visit_stmt)>));
  EXPECT_FALSE((std::is_same_v<decltype(&V::visit_expr), decltype(&B::visit_expr)>));
  // The annotation hook is what lets rows such as x: (yield) = 1 pass; with the inherited one,
  // annotations would be walked like the base class does it.
  EXPECT_FALSE((std::is_same_v<decltype(&V::visit_annotation), decltype(&B::visit_annotation)>));
  // From here on the types must be equal, meaning V inherits these hooks unchanged. Declaring one
  // of them in NoSuspendVisitor fails its line here, which is a prompt to extend the table of
  // bodies as well.
  EXPECT_TRUE((std::is_same_v<decltype(&V::visit_body), decltype(&B::visit_body)>));
  EXPECT_TRUE((std::is_same_v<decltype(&V::visit_parameter), decltype(&B::visit_parameter)>));
  EXPECT_TRUE((std::is_same_v<decltype(&V::visit_except_handler), decltype(&B::visit_except_handler)>));
  EXPECT_TRUE((std::is_same_v<decltype(&V::visit_pattern), decltype(&B::visit_pattern)>));
  EXPECT_TRUE((std::is_same_v<decltype(&V::visit_comprehension), decltype(&B::visit_comprehension)>));
  EXPECT_TRUE((std::is_same_v<decltype(&V::visit_type_param), decltype(&B::visit_type_param)>));
}

// ---- The constant test -------------------------------------------------------------------

TEST(FunctionBodyOperators, ReturnConstantMatches) {
  // Here returned is the expression found in the source and text is the whole replacement
  // statement, so the row "0o0" and "return 0" asks whether that octal literal already means 0.
  struct Case {
    std::string_view returned, text;
    bool matches;
  };
  // Integers are compared by value across bases and underscores: 0_0 and 0o0 are 0, 0b1 and 0X_1
  // are 1. The whole number counts, so 10 and 100 do not pass for 1. Adjacent string parts are
  // joined first, which makes 'A' '' equal to "A". The kind must agree too: True is not 1, 1.0 is
  // not 1, and bytes or f-strings are never the empty string. A minus sign makes -1 an operator
  // applied to 1, not a constant.
  const Case cases[] = {
      {"True", "return True", true},    {"False", "return False", true},  {"True", "return False", false},
      {"True", "return 1", false},      {"0", "return 0", true},          {"0_0", "return 0", true},
      {"0o0", "return 0", true},        {"0b1", "return 1", true},        {"0X_1", "return 1", true},
      {"1", "return 0", false},         {"10", "return 1", false},        {"100", "return 1", false},
      {"1.0", "return 1", false},       {"0j", "return 0", false},        {"-1", "return 1", false},
      {"''", "return \"\"", true},      {"'' \"\"", "return \"\"", true}, {"'A'", "return \"A\"", true},
      {"'A' ''", "return \"A\"", true}, {"'a'", "return \"A\"", false},   {"b''", "return \"\"", false},
      {"f''", "return \"\"", false},    {"''", "return \"A\"", false},    {"None", "return 0", false},
  };
  for (const Case& c : cases) {
    // The rows carry no name, so the failure message is built from both columns; the views are
    // copied into strings because they cannot be joined with + directly.
    SCOPED_TRACE(std::string(c.returned) + " / " + std::string(c.text));
    testing::ParsedSource s = testing::parse_source(std::string(c.returned) + "\n");
    // The cast is unchecked and holds because each returned text is a single expression on its own
    // line. A row with a statement, such as an assignment, would be read as the wrong node type.
    const auto& value = *static_cast<const python::ExprStmt*>(s.body().front())->value;
    EXPECT_EQ(return_constant_matches(value, c.text, *s.text), c.matches);
  }
}

}  // namespace
}  // namespace zorbek::discovery
