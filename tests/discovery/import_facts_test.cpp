// Import facts on parsed modules: which uses resolve to a standard module or
// member, what poisons a file, class-level uses, the operator-function
// rewrites (checked against the machine's own `operator` module too) and the
// conversion-call questions.

#include "discovery/import_facts.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "parsed_source.hpp"
#include "support/shell.hpp"

namespace zorbek::discovery {
namespace {

namespace py = ::zorbek::python;
using testing::find_expr;
using testing::parse_source;
using testing::ParsedSource;

// Collects facts with the conversion modules as the tracked set. An import of a module outside
// that set gives no binding, so a test has to use the helper that fits the functions it asks
// about. If collection fails, the test is marked as failed and goes on with empty facts.
ImportFacts conversion_import_facts(const ParsedSource& source) {
  std::optional<ImportFacts> facts =
      collect_module_import_facts(source.body(), AnalysisCancellation::never(), k_stdlib_conversion_modules);
  EXPECT_TRUE(facts.has_value());
  return facts ? std::move(*facts) : ImportFacts{};
}

// The same collection with the operator modules tracked instead.
ImportFacts operator_import_facts(const ParsedSource& source) {
  std::optional<ImportFacts> facts =
      collect_module_import_facts(source.body(), AnalysisCancellation::never(), k_operator_modules);
  EXPECT_TRUE(facts.has_value());
  return facts ? std::move(*facts) : ImportFacts{};
}

// "-" for nothing, "module.member", with " (attribute)" for `module.member` uses.
std::string describe(const std::optional<ResolvedImport>& resolved) {
  if (!resolved) {
    return "-";
  }
  std::string out = std::string(resolved->module) + "." + std::string(resolved->member);
  return resolved->via_attribute ? out + " (attribute)" : out;
}

struct ResolveCase {
  std::string_view name;
  std::string source;
  std::string_view use;  // the expression asked about
  int occurrence;        // which of the expressions with that text; -1 is the last
  std::string_view expected;
};

// Parses each case, finds the expression by its text and compares what it resolves to. ASSERT_NE
// returns from this function, so a case whose expression is not found also ends the cases after
// it.
void check_resolution(const std::vector<ResolveCase>& cases) {
  for (const ResolveCase& c : cases) {
    SCOPED_TRACE(c.name);
    ParsedSource source = parse_source(c.source);
    ImportFacts facts = conversion_import_facts(source);
    const py::Expr* use = find_expr(source, c.use, c.occurrence);
    ASSERT_NE(use, nullptr);
    EXPECT_EQ(describe(resolve_name_binding(facts, *use)), c.expected);
  }
}

TEST(ImportFacts, TopLevelImportsUnderUniqueNamesResolve) {
  // Names inside import statements are not expressions, so occurrence 0 is the first real use. The
  // annotation cases ask for the last occurrence because the annotated x comes first. An
  // annotation without a value binds nothing at module or class level, but in a function it makes
  // x a local name, and that second binding is enough to refuse x everywhere. A use placed above
  // the import is refused too, even in a function body that might run later.
  check_resolution({
      {"module attribute in a function", "import decimal\ndef f(x):\n    return decimal.Decimal(x)\n",
       "decimal.Decimal", 0, "decimal.Decimal (attribute)"},
      {"from-import", "from decimal import Decimal\nDecimal(1)\n", "Decimal", 0, "decimal.Decimal"},
      {"renamed module", "import decimal as d\nd.Decimal(1)\n", "d.Decimal", 0, "decimal.Decimal (attribute)"},
      {"the original name of a renamed module", "import decimal as d\ndecimal.Decimal(1)\n", "decimal.Decimal", 0, "-"},
      {"renamed member", "from fractions import Fraction as F\nF(1, 3)\n", "F", 0, "fractions.Fraction"},
      {"two modules in one statement", "import decimal, fractions\nfractions.Fraction(1)\n", "fractions.Fraction", 0,
       "fractions.Fraction (attribute)"},
      {"a dotted import names no tracked module", "import http.client\nhttp.HTTPStatus(1)\n", "http.HTTPStatus", 0,
       "-"},
      {"an untracked module", "import os\nos.path\n", "os.path", 0, "-"},
      {"a from-imported name used as a module", "from decimal import Decimal\nDecimal.x\n", "Decimal.x", 0, "-"},
      {"a module name used bare", "import decimal\nf(decimal.Decimal)\n", "decimal", 0, "-"},
      {"getattr does not poison", "import decimal\ngetattr(obj, name)\ndecimal.Decimal(1)\n", "decimal.Decimal", 0,
       "decimal.Decimal (attribute)"},
      {"use before the import ends", "def f(x):\n    return Decimal(x)\nfrom decimal import Decimal\n", "Decimal", 0,
       "-"},
      {"a base class is evaluated outside the class", "from decimal import Decimal\nclass C(Decimal):\n    pass\n",
       "Decimal", 0, "decimal.Decimal"},
      {"a bare annotation at module level binds nothing", "from decimal import Decimal as x\nx: int\nx(1)\n", "x", -1,
       "decimal.Decimal"},
      {"a bare annotation at class level binds nothing",
       "from decimal import Decimal as x\nclass C:\n    x: int\nx(1)\n", "x", -1, "decimal.Decimal"},
      {"a bare annotation in a function binds", "from decimal import Decimal as x\ndef f():\n    x: int\nx(1)\n", "x",
       -1, "-"},
  });
}

TEST(ImportFacts, ImportsThatAreNotAtTopLevelOrNotUniqueDoNotResolve) {
  const std::string imported = "from decimal import Decimal\n";
  const std::string use = "Decimal(1)\n";
  // Puts another statement between a good import and its use, so that the statement alone is
  // responsible if the name no longer resolves.
  auto with = [&](std::string_view other) { return imported + std::string(other) + use; };
  // The first four sources import in a nested block, where the import might not run or binds a
  // different scope. The others add a second binding of the name. Bindings are counted over the
  // whole file and not per scope: a parameter or a local variable of an unrelated function already
  // makes the name ambiguous, and so does a `global` declaration without an assignment.
  const std::vector<std::string> sources = {
      "if x:\n    from decimal import Decimal\n" + use,
      "try:\n    from decimal import Decimal\nexcept ImportError:\n    pass\n" + use,
      "def f():\n    from decimal import Decimal\n    return Decimal(1)\n",
      "class C:\n    from decimal import Decimal\n" + use,
      with("from decimal import Decimal\n"),
      with("def g():\n    Decimal = 1\n"),
      with("def g():\n    global Decimal\n"),
      with("def g(Decimal):\n    pass\n"),
      with("def g(*Decimal):\n    pass\n"),
      with("def g(*, Decimal=1):\n    pass\n"),
      with("def g(**Decimal):\n    pass\n"),
      with("f = lambda Decimal: 0\n"),
      with("for Decimal in xs:\n    pass\n"),
      with("try:\n    pass\nexcept E as Decimal:\n    pass\n"),
      with("(Decimal := 1)\n"),
      with("[0 for Decimal in xs]\n"),
      with("with f() as Decimal:\n    pass\n"),
      with("del Decimal\n"),
      with("match v:\n    case [Decimal]:\n        pass\n"),
      with("match v:\n    case [*Decimal]:\n        pass\n"),
      with("match v:\n    case {**Decimal}:\n        pass\n"),
      with("match v:\n    case int() as Decimal:\n        pass\n"),
      with("def g[Decimal]():\n    pass\n"),
      with("class Decimal:\n    pass\n"),
      with("def Decimal():\n    pass\n"),
      with("import Decimal.sub\n"),  // binds the first component
  };
  for (const std::string& text : sources) {
    SCOPED_TRACE(text);
    ParsedSource source = parse_source(text);
    ImportFacts facts = conversion_import_facts(source);
    // The search is for the whole call, because `Decimal` by itself also matches loop targets,
    // `del` operands and other bindings in these sources. The cast below relies on this text being
    // a call.
    const py::Expr* call = find_expr(source, "Decimal(1)");
    ASSERT_NE(call, nullptr);
    EXPECT_EQ(describe(resolve_name_binding(facts, *static_cast<const py::Call*>(call)->func)), "-");
  }
}

TEST(ImportFacts, DynamicNamespacesStarImportsAndUsedModuleObjectsEmptyTheFacts) {
  // Two independent imports come first, so the checks can show that a poison aimed at decimal also
  // stops Fraction from resolving.
  const std::string prefix = "import decimal\nfrom fractions import Fraction\n";
  // These fall into three groups: the module object is used as a value or has an attribute written
  // or deleted, a star import may bind unknown names, or the code gets at a namespace dynamically.
  // In each of them a name could change without a visible binding, so the facts for the whole file
  // are dropped. The position does not matter, as the list inside a function shows.
  const std::vector<std::string_view> poisons = {
      "print(decimal)\n",
      "f(decimal)\n",
      "alias = decimal\n",
      "decimal.prec = 3\n",
      "decimal.x += 1\n",
      "del decimal.x\n",
      "from os.path import *\n",
      "from . import *\n",
      "locals()\n",
      "globals()\n",
      "vars()\n",
      "exec('x = 1')\n",
      "eval('1')\n",
      "__import__('os')\n",
      "obj.__dict__\n",
      "sys.modules\n",
      "from sys import modules\n",
      "from builtins import exec\n",
      "from decimal import __dict__\n",
      "def f():\n    return [decimal]\n",
  };
  for (std::string_view poison : poisons) {
    SCOPED_TRACE(poison);
    ParsedSource source = parse_source(prefix + std::string(poison) + "decimal.Decimal(1)\nFraction(1)\n");
    ImportFacts facts = conversion_import_facts(source);
    EXPECT_TRUE(facts.bindings.empty());
    EXPECT_TRUE(facts.import_sources.empty());
    // The flag has to fall along with the tables, because a replacement that spells out
    // `__import__` depends on it.
    EXPECT_FALSE(facts.dunder_import_usable);
    EXPECT_EQ(describe(resolve_name_binding(facts, *find_expr(source, "decimal.Decimal"))), "-");
    EXPECT_EQ(describe(resolve_name_binding(facts, *find_expr(source, "Fraction", -1))), "-");
  }
}

TEST(ImportFacts, ClassBodiesHideImportsWhileMethodsAndInnerScopesSeeThem) {
  const std::string imported = "from decimal import Decimal\n";
  // Python runs a class body in a namespace of its own, where a name may mean something other than
  // the import. Decorators, default values and the first iterable of a comprehension are evaluated
  // there too, so they do not resolve. Bodies of methods and lambdas and the elements of
  // comprehensions are scopes that skip the class namespace, so they do. A name with two leading
  // underscores is mangled within a class: `__d` in C reads `_C__d`, which is not the imported
  // name.
  check_resolution({
      {"directly in a class body", imported + "class C:\n    v = Decimal(1)\n", "Decimal", 0, "-"},
      {"in a method", imported + "class C:\n    def m(self):\n        return Decimal(1)\n", "Decimal", 0,
       "decimal.Decimal"},
      {"a decorator in a class body", imported + "class C:\n    @Decimal\n    def m(self):\n        pass\n", "Decimal",
       0, "-"},
      {"a method's default value", imported + "class C:\n    def m(self, v=Decimal(1)):\n        pass\n", "Decimal", 0,
       "-"},
      {"a lambda's body in a class body", imported + "class C:\n    f = lambda: Decimal(1)\n", "Decimal", 0,
       "decimal.Decimal"},
      {"a comprehension's element in a class body", imported + "class C:\n    xs = [Decimal(v) for v in vs]\n",
       "Decimal", 0, "decimal.Decimal"},
      {"a comprehension's first iterable in a class body", imported + "class C:\n    xs = [v for v in Decimal(1)]\n",
       "Decimal", 0, "-"},
      {"a module attribute in a class body", "import decimal\nclass C:\n    v = decimal.Decimal(1)\n",
       "decimal.Decimal", 0, "-"},
      {"a dunder name anywhere inside a class",
       "import decimal as __d\nclass C:\n    def m(self):\n        return __d.Decimal(1)\n", "__d.Decimal", 0, "-"},
      {"a dunder name outside classes", "import decimal as __d\nclass C:\n    pass\n__d.Decimal(1)\n", "__d.Decimal", 0,
       "decimal.Decimal (attribute)"},
  });
}

TEST(ImportFacts, ClassRangesAndClassLevelUsesAreRecorded) {
  ParsedSource source = parse_source(
      "import decimal\nclass A:\n    class B:\n        y = z.w\n    x = [e for v in it]\nclass C:\n    pass\n");
  ImportFacts facts = conversion_import_facts(source);
  const auto a = source.text->find("class A"), b = source.text->find("class B"), c = source.text->find("class C");
  const auto a_end = source.text->find("class C") - 1;  // A ends before the newline that precedes C
  EXPECT_EQ(facts.class_starts, (std::vector<std::uint64_t>{a, b, c}));
  // The second table is a running maximum and not the end of each class: B ends before A does, yet
  // its entry is A's end. To test a position, take the last class starting at or before it; some
  // class encloses the position exactly when that entry lies beyond it. The final newline is not
  // part of C, hence the size minus one.
  EXPECT_EQ(facts.class_end_max, (std::vector<std::uint64_t>{a_end, a_end, source.text->size() - 1}));

  std::vector<std::string_view> uses;
  for (const py::Range& range : facts.class_level_uses) {
    uses.push_back(source.slice(range));
  }
  // Targets count as uses as well as reads, and an attribute is listed after the name it starts
  // from. Of the comprehension only `it` appears, since `e` and `v` belong to its inner scope.
  EXPECT_EQ(uses, (std::vector<std::string_view>{"y", "z", "z.w", "x", "it"}));

  // Without a trusted binding nothing could resolve, so no use is recorded.
  ParsedSource untracked = parse_source("class A:\n    y = z\n");
  EXPECT_TRUE(conversion_import_facts(untracked).class_level_uses.empty());
}

TEST(ImportFacts, DunderImportIsUsableWhileNothingBindsIt) {
  struct Case {
    std::string_view source;
    bool usable;
  };
  // A parameter of an unrelated function is enough to withdraw the flag, just like a definition at
  // module level. A file without imports keeps it.
  const Case cases[] = {
      {"", true},
      {"import decimal\n", true},
      {"def __import__(name):\n    pass\n", false},
      {"def f(__import__):\n    pass\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    ParsedSource source = parse_source(std::string(c.source));
    EXPECT_EQ(conversion_import_facts(source).dunder_import_usable, c.usable);
  }
}

TEST(ImportFacts, AModuleAttributeResolvesWithTheAttributeNameRange) {
  ParsedSource source = parse_source("import decimal\nx = decimal .  Decimal\n");
  ImportFacts facts = conversion_import_facts(source);
  std::optional<ResolvedImport> resolved = resolve_name_binding(facts, *find_expr(source, "decimal .  Decimal"));
  ASSERT_TRUE(resolved.has_value());
  // The range covers the attribute name alone, whatever spacing surrounds the dot, so an edit can
  // replace the member and leave the module reference untouched.
  EXPECT_EQ(source.slice({resolved->member_start, resolved->member_end}), "Decimal");
}

TEST(ImportFacts, CancellationGivesNoFacts) {
  std::atomic<std::uint8_t> flag{1};
  // The empty module shows that cancellation is noticed even when there is nothing to visit. The
  // one calling locals() would otherwise give empty facts, and a cancelled run must differ from
  // that: it gives no facts at all.
  for (std::string_view text : {"", "import decimal\nx = 1\n", "locals()\n"}) {
    SCOPED_TRACE(text);
    ParsedSource source = parse_source(std::string(text));
    EXPECT_FALSE(collect_module_import_facts(source.body(), AnalysisCancellation(flag), k_operator_modules));
    EXPECT_FALSE(collect_stdlib_conversion_facts(source.body(), AnalysisCancellation(flag)));
  }
  // Each pass on its own stops at its first poll and records nothing.
  ParsedSource source = parse_source("import decimal\nclass C:\n    x = y\n");
  ImportFactsVisitor collector(k_stdlib_conversion_modules, AnalysisCancellation(flag));
  collector.visit_body(source.body());
  // The flag is what tells an interrupted pass from a finished one; empty tables alone would look
  // like a module without imports.
  EXPECT_TRUE(collector.stopped);
  EXPECT_TRUE(collector.import_sources.empty());
  ImportUseVisitor uses{AnalysisCancellation(flag)};
  uses.visit_body(source.body());
  // The second pass has its own flag, so whoever runs both has to check each of them.
  EXPECT_TRUE(uses.stopped);
  EXPECT_TRUE(uses.class_level_uses.empty());
}

// ---- Operator functions ------------------------------------------------------

// "-" for no rewrite, else the replaced source text, " -> ", the replacement.
std::string operator_rewrite(const std::string& text, std::string_view use, int occurrence = 0) {
  ParsedSource source = parse_source(text);
  ImportFacts facts = operator_import_facts(source);
  const py::Expr* expr = find_expr(source, use, occurrence);
  // A text is returned instead of using ASSERT_NE, which works only in functions returning void.
  // It matches no expected value, so the comparison in the caller fails with a readable message.
  if (expr == nullptr) {
    return "no such expression";
  }
  std::optional<OperatorFunctionEdit> edit = operator_function_replacement(facts, *expr);
  if (!edit) {
    return "-";
  }
  // Showing the replaced source as well reveals how far the edit reaches: the member name alone or
  // the whole reference.
  return std::string(source.slice({edit->start, edit->end})) + " -> " + edit->replacement;
}

TEST(OperatorFunction, ReferencesAreRewrittenToTheirPartners) {
  struct Case {
    std::string_view name, source, use, expected;
  };
  // Three kinds of edit appear. Through the module only the member changes, as in `add -> sub`. A
  // from-imported name is replaced by `__import__('operator').sub`, because the partner itself may
  // not be imported; this is refused when the file binds `__import__`. A function without a
  // suitable partner becomes a lambda that replaces the whole reference and needs no import, so it
  // is still allowed then. A dunder name goes to a dunder partner if there is one, otherwise to
  // the plain name, as `__not__ -> truth` shows.
  const Case cases[] = {
      {"module attribute", "import operator\noperator.add(a, b)\n", "operator.add", "add -> sub"},
      {"renamed module", "import operator as op\nop.mul(a, b)\n", "op.mul", "mul -> truediv"},
      {"from-imported name", "from operator import add\nadd(a, b)\n", "add", "add -> __import__('operator').sub"},
      {"renamed from-imported name", "from operator import add as plus\nplus(a, b)\n", "plus",
       "plus -> __import__('operator').sub"},
      {"from-imported name with __import__ bound",
       "from operator import add\ndef __import__(*args):\n    pass\nadd(a, b)\n", "add", "-"},
      {"dunder to dunder", "import operator\noperator.__add__\n", "operator.__add__", "__add__ -> __sub__"},
      {"dunder partner without a dunder", "import operator\noperator.__not__\n", "operator.__not__",
       "__not__ -> truth"},
      {"dunder partner with a dunder", "import operator\noperator.__getitem__\n", "operator.__getitem__",
       "__getitem__ -> __contains__"},
      {"a name without a dunder", "import operator\noperator.truth\n", "operator.truth", "truth -> not_"},
      {"identity", "import operator\noperator.is_not\n", "operator.is_not", "is_not -> is_"},
      {"None test", "import operator\noperator.is_none\n", "operator.is_none", "is_none -> is_not_none"},
      {"in-place", "import operator\noperator.ixor\n", "operator.ixor", "ixor -> iand"},
      {"sequence counts", "import operator\noperator.countOf\n", "operator.countOf", "countOf -> indexOf"},
      {"lambda for a whole attribute", "import operator\noperator.contains\n", "operator.contains",
       "operator.contains -> (lambda container, item, /: item not in container)"},
      {"lambda for a dunder", "import operator\noperator.__setitem__\n", "operator.__setitem__",
       "operator.__setitem__ -> (lambda container, key, value, /: None)"},
      {"lambda for a from-imported name even with __import__ bound",
       "from operator import call\ndef __import__():\n    pass\ncall(f)\n", "call",
       "call -> (lambda target, /, *args, **kwargs: None)"},
      {"a function without a partner", "import operator\noperator.attrgetter('x')\n", "operator.attrgetter", "-"},
      {"a made-up dunder", "import operator\noperator.__is_none__\n", "operator.__is_none__", "-"},
      {"the module read bare", "import operator\nf(operator)\noperator.add\n", "operator.add", "-"},
      {"a bare read poisons from-imports too", "import operator\nfrom operator import add\nf(operator)\nadd\n", "add",
       "-"},
      {"an attribute written", "import operator\noperator.add = f\noperator.sub\n", "operator.sub", "-"},
      {"another module's add", "import decimal\ndecimal.add\n", "decimal.add", "-"},
      {"a store target", "import operator\nx.y = operator.add\n", "operator.add", "add -> sub"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(operator_rewrite(std::string(c.source), c.use), c.expected);
  }
}

// The names of the machine's `operator` module, dunders included.
std::set<std::string> cpython_operator_names() {
  std::set<std::string> names;
  // The newline in the literal reaches Python as a real line break within the shell's single
  // quotes. It is needed because a `for` statement cannot follow another statement on the same
  // line. The test depends on a python3 that the shell can find.
  const zorbek::testing::ShellResult listed =
      zorbek::testing::run_shell("python3 -c 'import operator\nfor n in dir(operator): print(n)'");
  EXPECT_EQ(listed.status, 0);
  std::istringstream lines(listed.output);
  for (std::string name; std::getline(lines, name);) {
    names.insert(name);
  }
  return names;
}

TEST(OperatorFunction, EveryPartnerIsAFunctionOfTheRealOperatorModule) {
  const std::set<std::string> names = cpython_operator_names();
  // Guards against an empty or cut-off listing, with which the loop below would pass without
  // checking much.
  ASSERT_GT(names.size(), 100u);
  // Names without an edit are skipped silently in the loop, so this count is what shows at the end
  // that the table was really exercised.
  std::size_t rewritten = 0;
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    const std::string text = "import operator\noperator." + name + "\n";
    ParsedSource source = parse_source(text);
    std::optional<OperatorFunctionEdit> edit =
        operator_function_replacement(operator_import_facts(source), *find_expr(source, "operator." + name));
    if (!edit) {
      continue;
    }
    ++rewritten;
    // A replacement equal to the original would be an edit that changes nothing.
    EXPECT_NE(edit->replacement, name);
    // An opening parenthesis tells a lambda from a name, as a member name cannot begin with one.
    if (edit->replacement.starts_with('(')) {
      // A lambda stands for the whole reference and must be an expression.
      EXPECT_EQ(source.slice({edit->start, edit->end}), "operator." + name);
      // Parsing the lambda on the right of an assignment proves that it is valid syntax where an
      // expression is expected.
      EXPECT_TRUE(parse_python_module_for_symbols("f = " + edit->replacement + "\n").has_value());
    } else {
      EXPECT_EQ(source.slice({edit->start, edit->end}), name);
      // The partner must exist in the installed module, otherwise the edited program would fail
      // with an AttributeError instead of behaving differently.
      EXPECT_TRUE(names.contains(edit->replacement)) << edit->replacement;
      // A dunder name stays a dunder name where the partner has one.
      if (name.starts_with("__") && names.contains("__" + edit->replacement + "__")) {
        ADD_FAILURE() << name << " -> " << edit->replacement;
      }
    }
  }
  // Every function of the table and every dunder alias exists since Python
  // 3.11, except is_none and is_not_none (3.14).
  EXPECT_GE(rewritten, 97u);
}

// ---- Conversion calls ------------------------------------------------------

StdlibConversionFacts stdlib_facts(const ParsedSource& source) {
  std::optional<StdlibConversionFacts> facts =
      collect_stdlib_conversion_facts(source.body(), AnalysisCancellation::never());
  EXPECT_TRUE(facts.has_value());
  return facts ? std::move(*facts) : StdlibConversionFacts{};
}

TEST(StdlibConversion, ConversionCallsAreRecognisedByClassAndAlternativeConstructor) {
  struct Case {
    std::string_view name;
    std::string source;
    std::string_view callee;
    int occurrence;
    bool expected;
  };
  const std::string decimal = "from decimal import Decimal\n";
  const std::string both = "from decimal import Decimal\nfrom fractions import Fraction\n";
  // A class counts if it is in the table of conversions, and an alternative constructor only for
  // the class that has it: from_decimal belongs to Fraction and not to Decimal. Once a class is
  // used other than as a callee, say in `isinstance(v, Decimal)`, its alternative constructors are
  // no longer accepted, while the plain call `Decimal(x)` still is. The escape counts wherever it
  // stands, even above the import, but affects only its own class.
  const std::vector<Case> cases = {
      {"Decimal", "from decimal import Decimal\nDecimal(x)\n", "Decimal", 0, true},
      {"module attribute", "import decimal\ndecimal.Decimal(x)\n", "decimal.Decimal", 0, true},
      {"an enumeration", "from http import HTTPStatus\nHTTPStatus(x)\n", "HTTPStatus", 0, true},
      {"an ssl flag", "import ssl\nssl.Options(x)\n", "ssl.Options", 0, true},
      {"a calendar enumeration", "from calendar import Month\nMonth(x)\n", "Month", 0, true},
      {"annotationlib", "from annotationlib import Format\nFormat(x)\n", "Format", 0, true},
      {"a class outside the table", "from socket import socket\nsocket(x)\n", "socket", 0, false},
      {"from_float", "from decimal import Decimal\nDecimal.from_float(x)\n", "Decimal.from_float", 0, true},
      {"from_number", "from decimal import Decimal\nDecimal.from_number(x)\n", "Decimal.from_number", 0, true},
      {"Fraction.from_decimal", "from fractions import Fraction\nFraction.from_decimal(x)\n", "Fraction.from_decimal",
       0, true},
      {"Decimal has no from_decimal", "from decimal import Decimal\nDecimal.from_decimal(x)\n", "Decimal.from_decimal",
       0, false},
      {"through the module", "import decimal\ndecimal.Decimal.from_float(x)\n", "decimal.Decimal.from_float", 0, true},
      {"another method", "from decimal import Decimal\nDecimal.quantize(x)\n", "Decimal.quantize", 0, false},
      {"escaped class: alternative constructor",
       "from decimal import Decimal\nisinstance(v, Decimal)\nDecimal.from_float(x)\n", "Decimal.from_float", 0, false},
      {"escaped class: the class itself", "from decimal import Decimal\nisinstance(v, Decimal)\nDecimal(x)\n",
       "Decimal", -1, true},
      {"an escape before the import counts",
       "isinstance(v, Decimal)\nfrom decimal import Decimal\nDecimal.from_float(x)\n", "Decimal.from_float", 0, false},
      {"an escape in an annotation", decimal + "def f(v: Decimal):\n    pass\nDecimal.from_float(x)\n",
       "Decimal.from_float", 0, false},
      {"the other class escaping", both + "isinstance(v, Fraction)\nDecimal.from_float(x)\n", "Decimal.from_float", 0,
       true},
      {"a poisoned file", decimal + "eval(s)\nDecimal(x)\n", "Decimal", -1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ParsedSource source = parse_source(c.source);
    StdlibConversionFacts facts = stdlib_facts(source);
    // The callee is what gets asked about, not the call around it. Occurrence -1 skips an earlier
    // mention such as the argument of isinstance.
    const py::Expr* callee = find_expr(source, c.callee, c.occurrence);
    ASSERT_NE(callee, nullptr);
    EXPECT_EQ(is_stdlib_conversion_call(facts, *callee), c.expected);
  }
}

TEST(StdlibConversion, EscapeFlagsSeeEveryReferenceButConversionCallees) {
  struct Case {
    std::string_view name;
    std::string source;
    bool decimal, fraction;
  };
  const std::string both = "from decimal import Decimal\nfrom fractions import Fraction\n";
  // A class escapes when it is referred to anywhere but as the callee of a conversion. In
  // `Decimal(Fraction)` Decimal is called and does not escape, but Fraction is passed on and does.
  // An import inside a function counts here although it would never resolve as a binding, because
  // the class can get away through it all the same.
  const std::vector<Case> cases = {
      {"calls only", both + "Decimal(1)\nFraction.from_float(0.5)\n", false, false},
      {"an argument of a conversion", both + "Decimal(Fraction)\n", false, true},
      {"assigned", both + "t = Decimal\n", true, false},
      {"a nested import still counts", "def f():\n    from fractions import Fraction as F\n    return [F]\n", false,
       true},
      {"through a module", "import decimal\ny = decimal.Decimal\n", true, false},
      {"a module's other member", "import decimal\ny = decimal.localcontext\n", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ParsedSource source = parse_source(c.source);
    StdlibConversionFacts facts = stdlib_facts(source);
    EXPECT_EQ(facts.decimal_class_escapes, c.decimal);
    EXPECT_EQ(facts.fraction_class_escapes, c.fraction);
  }
}

TEST(StdlibConversion, ImportMayReferToIgnoresPositionsContextsAndCounts) {
  // Each reference to the class here breaks a rule of the strict lookup: `d.Decimal` stands before
  // its import, the first `Decimal` is an assignment target, and the last one is in a class body.
  // The name Decimal is also bound twice.
  ParsedSource source = parse_source(
      "d.Decimal\nDecimal = 1\nfrom decimal import Decimal\nimport decimal as d\nclass C:\n    x = Decimal\n");
  ImportFacts facts = conversion_import_facts(source);
  // This question leans towards yes: it asks only whether some import could make the expression
  // mean that member. Missing a possible reference would hide an escape, whereas a needless yes
  // only leads to a refusal.
  EXPECT_TRUE(import_may_refer_to(facts, *find_expr(source, "d.Decimal"), "decimal", "Decimal"));
  EXPECT_TRUE(import_may_refer_to(facts, *find_expr(source, "Decimal", 0), "decimal", "Decimal"));
  EXPECT_TRUE(import_may_refer_to(facts, *find_expr(source, "Decimal", -1), "decimal", "Decimal"));
  // Both the module and the member have to match; the looser rules apply to where and how the name
  // is used, not to what was imported.
  EXPECT_FALSE(import_may_refer_to(facts, *find_expr(source, "Decimal", -1), "fractions", "Fraction"));
  EXPECT_FALSE(import_may_refer_to(facts, *find_expr(source, "d.Decimal"), "decimal", "Context"));
}

}  // namespace
}  // namespace zorbek::discovery
