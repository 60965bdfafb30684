// The call and method operators and operator_function through the whole
// discovery of a file: one table per operator, each row checked by the test
// bed's invariants.

#include <atomic>

#include "discovery/call_operators.hpp"
#include "discovery/candidate_collector.hpp"

#include <gtest/gtest.h>

#include "parsed_source.hpp"
#include "test_bed.hpp"

namespace zorbek::discovery {
namespace {

using core::MutationOperator;
using test::BedCase;
using test::run_bed_table;

// Expected rows read line:column, old text -> new text, with lines counted from 1 and columns from
// 0. An empty list means the source must give no candidate.
TEST(CallOperators, BuiltinRenamesReplaceOnlyTheCallee) {
  // The callee must be the builtin, and so must its replacement: with all = 1 in the module, the
  // renamed call would call a number. Unpacking is refused because *xs may expand to a number of
  // arguments other than the one that any and all accept.
  run_bed_table(MutationOperator::collection_any_all,
                {
                    {"any", "any(x)\n", {"1:0 any -> all"}},
                    {"all", "all(x)\n", {"1:0 all -> any"}},
                    {"a generator argument is one plain argument", "any(x for x in y)\n", {"1:0 any -> all"}},
                    {"star argument", "any(*xs)\n", {}},
                    {"two arguments", "any(x, y)\n", {}},
                    {"a keyword argument", "any(x, key=k)\n", {}},
                    {"rebound in the module", "any = my_any\nany(x)\n", {}},
                    {"a parameter of that name", "def f(any):\n    return any(x)\n", {}},
                    {"the replacement name rebound", "all = 1\nany(x)\n", {}},
                    {"a method of that name", "o.any(x)\n", {}},
                });
  // Both builtins take at most one positional argument, so calls with two arguments or a keyword
  // are left alone. The type of an except clause is excluded because Python accepts a tuple of
  // classes there but not a list; the clause's body is ordinary code.
  run_bed_table(MutationOperator::collection_list_tuple,
                {
                    {"list", "list(x)\n", {"1:0 list -> tuple"}},
                    {"tuple without arguments", "tuple()\n", {"1:0 tuple -> list"}},
                    {"inside an except clause's type", "try:\n    pass\nexcept list(errors):\n    pass\n", {}},
                    {"an except clause's body is not its type",
                     "try:\n    pass\nexcept E:\n    list(x)\n",
                     {"4:4 list -> tuple"}},
                    {"two positional arguments", "list(x, y)\n", {}},
                    {"a keyword argument", "list(x, k=1)\n", {}},
                    {"star argument", "list(*a)\n", {}},
                });
  run_bed_table(MutationOperator::collection_set_frozenset,
                {
                    {"set without arguments", "set()\n", {"1:0 set -> frozenset"}},
                    {"frozenset", "frozenset(x)\n", {"1:0 frozenset -> set"}},
                    {"double star argument", "set(**kw)\n", {}},
                });
  // Both functions share one signature, so several arguments and a named key are fine, and even
  // the empty call is renamed. Unpacking is what blocks a candidate.
  run_bed_table(MutationOperator::collection_min_max,
                {
                    {"arguments and a named keyword", "min(a, b, key=f)\n", {"1:0 min -> max"}},
                    {"max without arguments", "max()\n", {"1:0 max -> min"}},
                    {"star argument", "min(*values)\n", {}},
                    {"double star argument", "max(a, **kw)\n", {}},
                });
  // The key is refused since reversed takes no keyword arguments.
  run_bed_table(MutationOperator::structure_sorted_reversed,
                {
                    {"sorted", "sorted(xs)\n", {"1:0 sorted -> reversed"}},
                    {"reversed", "reversed(xs)\n", {"1:0 reversed -> sorted"}},
                    {"a keyword argument", "sorted(xs, key=f)\n", {}},
                });
}

// The call is replaced by its argument in parentheses, which keep an argument like a + b together
// inside a larger expression.
TEST(CallOperators, ConversionCallRemoveKeepsThePureArgument) {
  // A second argument or a keyword would be lost with the call, so those rows give nothing. Await,
  // walrus, yield and generator arguments count as impure. Comments between the parentheses and
  // the argument vanish, because just the argument's own text is copied. Calls under an attribute
  // or subscript target are left alone. TypeAlias matters only when the name is really imported;
  // without the import, the same line is a plain annotated assignment.
  run_bed_table(MutationOperator::conversion_call_remove,
                {
                    {"int", "int(x)\n", {"1:0 int(x) -> (x)"}},
                    {"frozenset of a call", "frozenset(f(a))\n", {"1:0 frozenset(f(a)) -> (f(a))"}},
                    {"comments inside the call go", "y = int(  # c\n    x)\n", {"1:4 int(  # c\n    x) -> (x)"}},
                    {"a base argument", "int(x, 16)\n", {}},
                    {"star argument", "int(*a)\n", {}},
                    {"a keyword argument", "str(x, encoding=e)\n", {}},
                    {"an await is not pure", "async def f():\n    int(await y)\n", {}},
                    {"a walrus is not pure", "int(x := y)\n", {}},
                    {"a generator is not pure", "list(x for x in y)\n", {}},
                    {"a yield is not pure", "def g():\n    int((yield))\n", {}},
                    {"not a conversion", "len(x)\n", {}},
                    {"rebound builtin", "int = str\nint(x)\n", {}},
                    {"an attribute target", "int(x).attr = 1\n", {}},
                    {"a subscript target", "del int(x)[0]\n", {}},
                    {"a type alias value", "from typing import TypeAlias\nX: TypeAlias = int(x)\n", {}},
                    {"not a type alias without its import", "X: TypeAlias = int(x)\n", {"1:15 int(x) -> (x)"}},
                });
  // The inner call and the outer method call are removed separately.
  EXPECT_EQ(test::discover_rows("y = int(x).bit_length()\n", MutationOperator::conversion_call_remove),
            std::vector<std::string>{"1:4 int(x) -> (x)"});
  // Both removals start at 1:4, since the outer call begins with the inner one. This one drops
  // .bit_length() and keeps int(x) whole.
  EXPECT_EQ(test::discover_rows("y = int(x).bit_length()\n", MutationOperator::method_call_remove),
            std::vector<std::string>{"1:4 int(x).bit_length() -> (int(x))"});
}

// A class counts here only when an import ties the name to a known module; the bare name Decimal
// without one gives nothing.
TEST(CallOperators, StdlibConversionCallRemoveFollowsTheImports) {
  run_bed_table(
      MutationOperator::stdlib_conversion_call_remove,
      {
          {"module attribute", "import decimal\ny = decimal.Decimal(x)\n", {"2:4 decimal.Decimal(x) -> (x)"}},
          {"imported class", "from decimal import Decimal\nDecimal(x)\n", {"2:0 Decimal(x) -> (x)"}},
          {"an enumeration of the table",
           "import http\nhttp.HTTPStatus(code)\n",
           {"2:0 http.HTTPStatus(code) -> (code)"}},
          {"two arguments", "from decimal import Decimal\nDecimal(x, c)\n", {}},
          {"no import", "Decimal(x)\n", {}},
          {"the module read bare empties the facts", "import decimal\nprint(decimal)\ndecimal.Decimal(x)\n", {}},
          {"an alternative constructor",
           "from fractions import Fraction\nFraction.from_decimal(x)\n",
           {"2:0 Fraction.from_decimal(x) -> (x)"}},
          {"an alternative constructor of an escaping class",
           "from decimal import Decimal\nisinstance(v, Decimal)\nDecimal.from_float(x)\nDecimal(x)\n",
           {"4:0 Decimal(x) -> (x)"}},
          {"an impure argument", "from decimal import Decimal\nDecimal(await_(x) or (y := 1))\n", {}},
          {"an assignment target", "from decimal import Decimal\nDecimal(x).y = 1\n", {}},
      });
}

TEST(CallOperators, MethodCallRemoveKeepsThePureReceiver) {
  // The receiver's own parentheses are not copied, so (a + b).strip() becomes (a + b) and not ((a
  // + b)). The suffix @f names the enclosing function. An argument or keyword blocks the removal,
  // and a receiver with a walrus or yield counts as impure. A guard is an expression evaluated at
  // run time, so unlike a pattern it may be changed.
  run_bed_table(
      MutationOperator::method_call_remove,
      {
          {"strip", "name.strip()\n", {"1:0 name.strip() -> (name)"}},
          {"a parenthesized receiver keeps only its own text", "(a + b).strip()\n", {"1:0 (a + b).strip() -> (a + b)"}},
          {"inside a def", "def f():\n    return name.strip()\n", {"2:11 name.strip() -> (name) @f"}},
          {"a match guard is no pattern", "match v:\n    case 1 if a.b():\n        pass\n", {"2:14 a.b() -> (a)"}},
          {"an argument", "name.strip(x)\n", {}},
          {"a keyword argument", "name.split(sep=x)\n", {}},
          {"a walrus receiver", "(x := y).strip()\n", {}},
          {"a yield receiver", "def g():\n    (yield).strip()\n", {}},
          {"the object of an attribute target", "a.b().attr = 1\n", {}},
          {"the object of a deleted attribute", "del a.b().attr\n", {}},
      });
}

TEST(CallOperators, GetCallBecomesASubscript) {
  // The receiver's text and the text between the parentheses stay as written; .get goes and square
  // brackets take the place of the round ones. A trailing comma is refused because d[k,] looks up
  // the tuple (k,) and not k. A default has no place in a subscript, and a bare generator is not
  // valid inside one. The key (a, b) keeps its parentheses.
  run_bed_table(MutationOperator::structure_mapping_get_subscript,
                {
                    {"plain", "d.get(k)\n", {"1:0 d.get(k) -> d[k]"}},
                    {"the key's spacing stays", "cache.get( key )\n", {"1:0 cache.get( key ) -> cache[ key ]"}},
                    {"the receiver's parentheses stay", "(a).get(k)\n", {"1:0 (a).get(k) -> (a)[k]"}},
                    {"an attribute receiver", "self.d.get(k)\n", {"1:0 self.d.get(k) -> self.d[k]"}},
                    {"a parenthesized tuple key", "d.get((a, b))\n", {"1:0 d.get((a, b)) -> d[(a, b)]"}},
                    {"a default", "d.get(k, None)\n", {}},
                    {"a trailing comma", "d.get(k,)\n", {}},
                    {"a trailing comma before a comment", "d.get(k,  # c\n)\n", {}},
                    {"a call receiver", "f().get(k)\n", {}},
                    {"star argument", "d.get(*k)\n", {}},
                    {"a generator key", "d.get(x for x in y)\n", {}},
                    {"a keyword argument", "d.get(key=k)\n", {}},
                });
}

TEST(CallOperators, SortAndReverseSwapTheMethodName) {
  // The candidate spans the whole call, unlike the renames that cover the name alone, but the rest
  // of the text is copied unchanged. The key is refused because reverse takes no arguments.
  run_bed_table(MutationOperator::structure_sort_reverse,
                {
                    {"sort", "xs.sort()\n", {"1:0 xs.sort() -> xs.reverse()"}},
                    {"reverse", "xs.reverse()\n", {"1:0 xs.reverse() -> xs.sort()"}},
                    {"the call's spacing stays", "xs . sort ( )\n", {"1:0 xs . sort ( ) -> xs . reverse ( )"}},
                    {"a keyword argument", "xs.sort(key=f)\n", {}},
                });
}

TEST(CallOperators, AppendAndExtendTradeTheBrackets) {
  // Going to extend, the argument is wrapped in brackets with its spacing. Going back, the outer
  // brackets and a trailing comma are dropped and nothing else: [ v , ] loses the comma and keeps
  // the space on either side of it, which gives append( v  ) with two spaces at the end. Of [[a]]
  // just the outer pair goes. The list must hold exactly one element without a star, since append
  // takes a single value.
  run_bed_table(MutationOperator::structure_append_extend,
                {
                    {"append", "xs.append(v)\n", {"1:0 xs.append(v) -> xs.extend([v])"}},
                    {"the argument's spacing stays", "xs.append( v )\n", {"1:0 xs.append( v ) -> xs.extend([ v ])"}},
                    {"star argument", "xs.append(*v)\n", {}},
                    {"generator argument", "xs.append(x for x in y)\n", {}},
                    {"two arguments", "xs.append(v, w)\n", {}},
                    {"extend of one element", "xs.extend([v])\n", {"1:0 xs.extend([v]) -> xs.append(v)"}},
                    {"extend with a trailing comma", "xs.extend([v,])\n", {"1:0 xs.extend([v,]) -> xs.append(v)"}},
                    {"extend keeps the spacing", "xs.extend([ v , ])\n", {"1:0 xs.extend([ v , ]) -> xs.append( v  )"}},
                    {"extend of a nested list", "xs.extend([[a]])\n", {"1:0 xs.extend([[a]]) -> xs.append([a])"}},
                    {"extend of two elements", "xs.extend([a, b])\n", {}},
                    {"extend of a name", "xs.extend(ys)\n", {}},
                    {"extend of a starred element", "xs.extend([*v])\n", {}},
                });
}

TEST(CallOperators, AppendAndInsertAtTheFront) {
  // The new 0 goes directly in front of the argument and its parentheses, so after a comment it
  // lands on the argument's line. In the other direction the zero, its comma and the white space
  // after the comma go, but a space before the comma stays: (0 ,v) becomes ( v). The index is
  // judged by value, so 00 and 0x0 count as zero, but it must be an integer literal: 0.0 is a
  // float, and -0 is a negation applied to a literal.
  run_bed_table(
      MutationOperator::collection_append_insert,
      {
          {"append", "xs.append(v)\n", {"1:0 xs.append(v) -> xs.insert(0, v)"}},
          {"the argument's parentheses stay", "xs.append((v))\n", {"1:0 xs.append((v)) -> xs.insert(0, (v))"}},
          {"before a comment",
           "xs.append(  # c\n    v)\n",
           {"1:0 xs.append(  # c\n    v) -> xs.insert(  # c\n    0, v)"}},
          {"star argument", "xs.append(*v)\n", {}},
          {"insert at zero", "xs.insert(0, v)\n", {"1:0 xs.insert(0, v) -> xs.append(v)"}},
          {"the space before the comma stays", "xs.insert(0 ,v)\n", {"1:0 xs.insert(0 ,v) -> xs.append( v)"}},
          {"zero with leading zeros", "xs.insert(00, v)\n", {"1:0 xs.insert(00, v) -> xs.append(v)"}},
          {"zero in hexadecimal", "xs.insert(0x0, v)\n", {"1:0 xs.insert(0x0, v) -> xs.append(v)"}},
          {"parenthesized arguments", "xs.insert((0), (v))\n", {"1:0 xs.insert((0), (v)) -> xs.append((v))"}},
          {"a line break after the comma goes",
           "xs.insert(0,\n          v)\n",
           {"1:0 xs.insert(0,\n          v) -> xs.append(v)"}},
          {"insert at one", "xs.insert(1, v)\n", {}},
          {"a float zero", "xs.insert(0.0, v)\n", {}},
          {"a negated zero", "xs.insert(-0, v)\n", {}},
          {"a starred value", "xs.insert(0, *v)\n", {}},
          {"three arguments", "xs.insert(0, v, w)\n", {}},
          {"a yield value", "def g():\n    xs.insert(0, (yield))\n", {}},
      });
}

// Two operators may rewrite the same call, and neither result hides the other.
TEST(CallOperators, AppendYieldsBothRewritesOverTheWholeCall) {
  FileAnalysisRequest request;
  // Inserted in the opposite order to the expected rows: the result must follow the operators'
  // names, not the order of the request.
  request.operators.insert(MutationOperator::structure_append_extend);
  request.operators.insert(MutationOperator::collection_append_insert);
  const FileAnalysis analysis = test::discover_checked("xs.append(v)\n", request);
  std::vector<std::string> rows;
  for (const DiscoveredCandidate& c : analysis.candidates) {
    // The operator's name is put in front because both rows cover the same text at 1:0.
    rows.push_back(std::string(c.operator_name) + " " + test::render(c));
  }
  EXPECT_EQ(rows, (std::vector<std::string>{"collection_append_insert 1:0 xs.append(v) -> xs.insert(0, v)",
                                            "structure_append_extend 1:0 xs.append(v) -> xs.extend([v])"}));
}

TEST(CallOperators, SetMethodRenames) {
  // Only the method name is replaced, so the column is 2, just after the receiver and its dot.
  // Both methods need exactly one argument, and a starred one could expand to another number.
  run_bed_table(MutationOperator::collection_set_add_discard, {
                                                                  {"add", "s.add(x)\n", {"1:2 add -> discard"}},
                                                                  {"discard", "s.discard(x)\n", {"1:2 discard -> add"}},
                                                                  {"star argument", "s.add(*x)\n", {}},
                                                                  {"two arguments", "s.add(x, y)\n", {}},
                                                                  {"no argument", "s.add()\n", {}},
                                                              });
  run_bed_table(MutationOperator::collection_set_remove_discard,
                {
                    {"remove", "s.remove(x)\n", {"1:2 remove -> discard"}},
                    {"discard", "s.discard(x)\n", {"1:2 discard -> remove"}},
                    {"a keyword argument", "s.remove(x=1)\n", {}},
                });
  // Both candidates of discard, in the order of the operators' names.
  FileAnalysisRequest request;
  // The first operator pairs discard with add and the second pairs it with remove, so one call
  // site gives two candidates on the same name.
  request.operators.insert(MutationOperator::collection_set_add_discard);
  request.operators.insert(MutationOperator::collection_set_remove_discard);
  const FileAnalysis analysis = test::discover_checked("s.discard(x)\n", request);
  // The count is asserted first, because the lines below index into the list.
  ASSERT_EQ(analysis.candidates.size(), 2u);
  EXPECT_EQ(analysis.candidates[0].replacement, "add");
  EXPECT_EQ(analysis.candidates[1].replacement, "remove");
}

TEST(CallOperators, StringMethodRenames) {
  // Both methods take the same optional start and end after the prefix, so extra plain arguments
  // do not block the rename.
  run_bed_table(MutationOperator::collection_string_starts_ends,
                {
                    {"startswith", "s.startswith(p)\n", {"1:2 startswith -> endswith"}},
                    {"endswith with a start", "s.endswith(p, 1)\n", {"1:2 endswith -> startswith"}},
                    {"double star argument", "s.startswith(**kw)\n", {}},
                });
  // Without a limit the two methods cut a given separator at the same places, so nothing would
  // change in those rows. With a limit they differ: "a,b,c" split once gives "a" and "b,c" from
  // the left but "a,b" and "c" from the right. After *args it cannot be told whether a limit is
  // passed, and unpacking blocks the row even beside a maxsplit keyword.
  run_bed_table(MutationOperator::collection_string_split_rsplit,
                {
                    {"a separator only", "s.split(\",\")\n", {}},
                    {"a separator and a limit", "s.split(\",\", 1)\n", {"1:2 split -> rsplit"}},
                    {"a maxsplit keyword", "s.split(maxsplit=1)\n", {"1:2 split -> rsplit"}},
                    {"rsplit", "s.rsplit(None, 2)\n", {"1:2 rsplit -> split"}},
                    {"a sep keyword", "s.split(sep=\",\")\n", {}},
                    {"star argument", "s.split(*args)\n", {}},
                    {"a maxsplit beside unpacking", "s.split(*a, maxsplit=1)\n", {}},
                });
}

// As with the conversions, a reference counts when an import leads to the module, and a bare read
// of the module drops its uses.
TEST(CallOperators, OperatorFunctionFollowsTheOperatorImports) {
  // Through the module, only the attribute's name changes. For an imported name, sub may not be in
  // scope, so it is reached through __import__, and a module that defines __import__ itself gets
  // no candidate. The operator module has __not__ but no __truth__, hence the plain truth. No
  // function there tests for absence, so contains becomes a lambda; that cannot follow a dot, and
  // the whole reference is replaced, from column 4 and not 13. A value pattern accepts a dotted
  // name only, while its guard accepts an expression.
  run_bed_table(
      MutationOperator::operator_function,
      {
          {"module attribute", "import operator\noperator.add(a, b)\n", {"2:9 add -> sub"}},
          {"imported name", "from operator import add\nadd(a, b)\n", {"2:0 add -> __import__('operator').sub"}},
          {"imported name with __import__ bound",
           "from operator import add\ndef __import__(n):\n    pass\nadd(a, b)\n",
           {}},
          {"dunder alias", "import operator\nf = operator.__add__\n", {"2:13 __add__ -> __sub__"}},
          {"dunder alias without a dunder partner",
           "import operator\nf = operator.__not__\n",
           {"2:13 __not__ -> truth"}},
          {"a lambda replaces the whole reference",
           "import operator\nf = operator.contains\n",
           {"2:4 operator.contains -> (lambda container, item, /: item not in container)"}},
          {"a value pattern", "import operator\nmatch v:\n    case operator.add:\n        pass\n", {}},
          {"a match guard",
           "import operator\nmatch v:\n    case 1 if operator.add(a, b):\n        pass\n",
           {"3:23 add -> sub"}},
          {"the module read bare", "import operator\nprint(operator)\noperator.add(a, b)\n", {}},
          {"no import", "operator.add(a, b)\n", {}},
      });
}

TEST(CallOperators, CallHasNoUnpacking) {
  struct Case {
    std::string_view name;
    std::string_view source;
    bool expected;
  };
  // Named keywords are not unpacking; one star or double star is enough to turn the answer to
  // false, wherever plain arguments stand beside it.
  const std::vector<Case> cases = {
      {"no arguments", "f()\n", true},
      {"plain and named", "f(a, b, k=c)\n", true},
      {"starred positional", "f(a, *b)\n", false},
      {"double star", "f(a, **k)\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ParsedSource parsed = testing::parse_source(std::string(c.source));
    // The last character of each source is its line break. Without it, the text is exactly the
    // call expression to find.
    const auto* call = python::as<python::Call>(testing::find_expr(parsed, c.source.substr(0, c.source.size() - 1)));
    ASSERT_NE(call, nullptr);
    EXPECT_EQ(call_has_no_unpacking(*call), c.expected);
  }
}

// Finds how far the parentheses around an expression reach when the search is held inside its
// parent, so a pair that belongs to the parent's own syntax is not taken for the expression's.
TEST(CallOperators, EnclosingParenthesesStopAtTheParent) {
  struct Case {
    std::string_view name;
    std::string_view source;
    std::string_view expr;
    std::string_view expected;
  };
  const std::vector<Case> cases = {
      {"no parentheses of its own", "f(a)\n", "a", "a"},
      {"one pair inside the argument list", "f((a))\n", "a", "(a)"},
      {"two pairs with a comment", "f(((a  # c\n)))\n", "a", "((a  # c\n))"},
      {"the argument list's own parentheses never count", "f(a, (b))\n", "b", "(b)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ParsedSource parsed = testing::parse_source(std::string(c.source));
    // Python's syntax tree does not keep grouping parentheses, so the index is built from the
    // tokens and the text as well as from the body.
    const FactIndex index = build_fact_index(parsed.body(), parsed.parsed.tokens, *parsed.text);
    const python::Expr* expr = testing::find_expr(parsed, c.expr);
    const auto* call = python::as<python::Call>(testing::find_expr(parsed, c.source.substr(0, c.source.size() - 1)));
    ASSERT_NE(expr, nullptr);
    ASSERT_NE(call, nullptr);
    const python::Range args = call->arguments->range;
    // The end is moved back by one to leave the list's closing parenthesis outside the bounds.
    // Without that, the a in f(a) would seem to have a pair of its own and give (a).
    const ByteRange range = enclosing_parens_range(index, *expr, args.start, args.end - 1);
    // The range is half open, so its length is the second offset minus the first.
    EXPECT_EQ(parsed.text->substr(range.first, range.second - range.first), c.expected);
  }
  // An attribute's receiver: the parentheses inside the attribute count.
  testing::ParsedSource parsed = testing::parse_source("((a)).b\n");
  const FactIndex index = build_fact_index(parsed.body(), parsed.parsed.tokens, *parsed.text);
  const auto* attribute = python::as<python::Attribute>(testing::find_expr(parsed, "((a)).b"));
  ASSERT_NE(attribute, nullptr);
  const ByteRange range =
      enclosing_parens_range(index, *attribute->value, attribute->range.start, attribute->range.end);
  EXPECT_EQ(parsed.text->substr(range.first, range.second - range.first), "((a))");
}

// A flag raised during the pass: the removals emit nothing more (a cancelled
// purity test counts as impure), and the next visit stops the collector.
TEST(CallOperators, RemovalsStopOnCancellation) {
  const std::string source = "y = int(x)\nname.strip()\n";
  testing::ParsedSource parsed = testing::parse_source(source);
  const FactIndex facts = build_fact_index(parsed.body(), parsed.parsed.tokens, *parsed.text);
  auto lines = core::build_source_line_index(*parsed.text);
  // The index is dereferenced for the inputs below, so the test must end here if it could not be
  // built.
  ASSERT_TRUE(lines.has_value());
  FileAnalysisRequest request;
  request.path = "m.py";
  // Both operators are on for both calls, yet each call matches one of them: int(x) is a
  // conversion without a receiver, and name.strip() is a method that converts nothing. That is why
  // a single candidate is expected per call.
  request.operators.insert(MutationOperator::conversion_call_remove);
  request.operators.insert(MutationOperator::method_call_remove);
  CandidateTextBudget budget;
  const CandidateInputs inputs{request, *parsed.text, *lines, budget};
  for (const std::string_view text : {"int(x)", "name.strip()"}) {
    SCOPED_TRACE(text);
    // A fresh flag and collector per call, so the cancellation of the first round does not reach
    // the second. The inputs and the facts are shared by both rounds.
    std::atomic<std::uint8_t> flag{0};
    CandidateCollector collector(inputs, facts, AnalysisCancellation(flag), CandidateHeap(10));
    const auto* call = python::as<python::Call>(testing::find_expr(parsed, text));
    ASSERT_NE(call, nullptr);
    emit_call_rules(collector, *call);
    // Shows that a run with the flag down leaves the collector going, so the stop seen below comes
    // from the flag.
    EXPECT_FALSE(collector.stopped);
    flag.store(1);
    // The same call as before, which has just given a candidate, so the flag is the one difference
    // between the two runs.
    emit_call_rules(collector, *call);
    // The rules above run without a visit, so a visit is made here for the collector to notice the
    // flag.
    collector.visit_expr(*call);
    EXPECT_TRUE(collector.stopped);
    // Taking the heap moves it out of the collector, so this comes last, after stopped has been
    // read.
    EXPECT_EQ(std::move(collector).take_heap().sort().candidates.size(), 1u) << "only the run before the flag emits";
  }
}

}  // namespace
}  // namespace zorbek::discovery
