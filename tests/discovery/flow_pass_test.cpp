// The transfer of the flow pass: statement lists and loops, definitions and
// branches, with / try / match, seen through the facts of each reported
// annotation site; the pass's cancellation on a deep loop nest; and its work
// budgets, which count the states carried and the text read as well as the
// statements visited.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <utility>
#include <vector>

#include "discovery/flow_pass.hpp"
#include "flow_test_sites.hpp"

namespace zorbek::discovery {
namespace {

using testing::run_flow_table;

TEST(FlowPass, StatementListsAndLoops) {
  run_flow_table({
      {"after a return, with the state at the return",
       "def f():\n    import typing as t\n    return 1\n    x: int\n",
       {"int @f: t:typing"}},
      {"a loop rebinding an alias reports once, converged",
       "import typing as t\nwhile c:\n    x: int\n    t = 1\n",
       {"int: "}},
      {"a loop that never completes keeps the entry",
       "import typing as t\nfor i in xs:\n    x: int\n    break\nelse:\n    y: int\nz: int\n",
       {"int: t:typing", "int: t:typing", "int: t:typing"}},
      {"the for target is rebound every iteration", "import typing as t\nfor t in xs:\n    x: int\n", {"int: "}},
      {"else starts from zero iterations, end of body and continues, not breaks",
       "import typing as a\nimport typing as b\nfor i in xs:\n    if c:\n        a = 1\n        break\n"
       "    b = 2\nelse:\n    x: int\ny: int\n",
       {"int: a:typing", "int: "}},
      {"a break in an inner else leaves the outer loop",
       "import typing as t\nwhile c:\n    while d:\n        pass\n    else:\n        t = 1\n        break\n"
       "    x: int\ny: int\n",
       {"int: ", "int: "}},
  });
}

TEST(FlowPass, DefinitionsAndBranches) {
  run_flow_table({
      {"a body sees aliases from before the def only",
       "import typing as a\ndef f():\n    x: int\nimport typing as b\n",
       {"int @f: a:typing"}},
      {"an import in a body stays in it",
       "def f():\n    import typing as t\n    x: int\ny: int\n",
       {"int @f: t:typing", "int: "}},
      {"a parameter kills the alias in the body only",
       "from typing import Optional\ndef f(Optional: int):\n    x: str\ny: int\n",
       {"int @f: Optional=typing.Optional", "str @f: ", "int: Optional=typing.Optional"}},
      {"a local assigned later is killed at the start; a global is not",
       "import typing as a\nimport typing as b\ndef f():\n    global b\n    x: int\n    a = 1\n    b = 1\n",
       {"int @f: b:typing"}},
      {"a method body starts from the state at the class",
       "class C:\n    import typing as t\n    def m(self, p: int):\n        x: str\n",
       {"int @C.m: t:typing", "str @C.m: "}},
      {"global in a class body carries the name into methods",
       "class C:\n    global t\n    import typing as t\n    def m(self):\n        x: str\n",
       {"str @C.m: t:typing"}},
      {"global in a class body writes through to the module",
       "class C:\n    global x\n    import typing as x\ny: int\n",
       {"int: x:typing"}},
      {"not from a class nested in a class",
       "class D:\n    class C:\n        global x\n        import typing as x\n    y: int\n",
       {"int @D: "}},
      {"type parameters in the signature and body only",
       "def f[T](x: T) -> int:\n    y: T\nz: int\n",
       {"T @f: ~T", "int @f: ~T", "T @f: ~T", "int: "}},
      {"bounds and defaults of type parameters",
       "class C[T: int = str]:\n    pass\ntype A[U: bytes] = list[U]\n",
       {"int @C: ~T", "str @C: ~T", "bytes @A: ~U", "list[U] @A: ~U"}},
      {"an annotation with a value after the rebinding",
       "from typing import Optional as x\nx: int = 1\ny: int\n",
       {"int: ", "int: "}},
      {"if without else joins the false path", "import typing as t\nif c:\n    t = 1\nx: int\n", {"int: "}},
      {"if with else has no false path",
       "if c:\n    import typing as t\nelif d:\n    import typing as t\nelse:\n    import typing as t\nx: int\n",
       {"int: t:typing"}},
      {"return leaves no fallthrough",
       "def f():\n    if c:\n        import typing as t\n    else:\n        return\n    x: int\n",
       {"int @f: t:typing"}},
  });
}

TEST(FlowPass, WithTryAndMatch) {
  run_flow_table({
      {"a with body that raises still falls through",
       "import typing as t\nwith m:\n    t = 1\n    raise E\nx: int\n",
       {"int: "}},
      {"two items: the state before the second joins", "with a, b:\n    import typing as t\nx: int\n", {"int: "}},
      {"one item: the body's import survives", "with a:\n    import typing as t\nx: int\n", {"int: t:typing"}},
      {"an attribute target joins the state after it",
       "with m as self.x:\n    import typing as t\ny: int\n",
       {"int: "}},
      {"a try import is not seen in handlers nor after",
       "try:\n    import typing as t\nexcept E:\n    x: int\ny: int\n",
       {"int: ", "int: "}},
      {"every handler importing it keeps it",
       "try:\n    import typing as t\nexcept E:\n    import typing as t\ny: int\n",
       {"int: t:typing"}},
      {"a star import in the body empties the handlers",
       "import typing as u\ntry:\n    from os import *\nexcept E:\n    x: int\n",
       {"int: "}},
      {"the handler name is deleted on leaving",
       "import typing as e\ntry:\n    pass\nexcept E as e:\n    x: int\ny: int\n",
       {"int: ", "int: "}},
      {"a finally annotation once, with every entering path joined",
       "import typing as a\nimport typing as b\ndef f():\n    global a\n    try:\n        if c:\n            return\n  "
       "      a = 1\n"
       "    finally:\n        x: int\n",
       {"int @f: b:typing"}},
      {"a finally after abrupt exits only is still reported",
       "def f():\n    try:\n        return\n    except E:\n        raise\n    finally:\n        x: int\n",
       {"int @f: "}},
      {"a return in finally turns routed exits into returns",
       "def f():\n    try:\n        pass\n    finally:\n        return\n    x: int\n",
       {"int @f: "}},
      {"an irrefutable case ends the analysis",
       "match v:\n    case _:\n        x: int\n    case 1:\n        y: str\n",
       {"int: "}},
      {"a guard keeps the next case",
       "match v:\n    case _ if c:\n        x: int\n    case 1:\n        y: str\n",
       {"int: ", "str: "}},
      {"captures killed when matched",
       "import typing as a\nimport typing as b\nmatch v:\n    case [a, *b]:\n        x: int\n    case _:\n"
       "        y: int\n",
       {"int: ", "int: a:typing b:typing"}},
      {"mapping rest and class keywords",
       "import typing as r\nimport typing as k\nmatch v:\n    case {1: _, **r}:\n        x: int\n"
       "    case P(z=k):\n        y: int\n",
       {"int: k:typing", "int: r:typing"}},
      {"no irrefutable case joins the unmatched state",
       "import typing as t\nmatch v:\n    case 1:\n        t = 1\nx: int\n",
       {"int: "}},
  });
}

// Nested loops that each kill an alias, and try/finally nested in finally:
// the fixed points and routed finally bodies multiply the work, so the pass
// must see the cancellation flag inside them.
std::string stress_source() {
  std::string text;
  for (int i = 0; i < 8; ++i) {
    text += "import typing as t" + std::to_string(i) + "\n";
  }
  std::string indent;
  for (int i = 0; i < 8; ++i) {
    text += indent + "while c:\n";
    indent += "    ";
    text += indent + "x: int\n" + indent + "t" + std::to_string(i) + " = 1\n";
  }
  for (int i = 0; i < 6; ++i) {
    text += indent + "try:\n" + indent + "    pass\n" + indent + "finally:\n";
    indent += "    ";
    text += indent + "y: int\n";
  }
  text += indent + "pass\n";
  return text;
}

TEST(FlowPass, StressFixtureFinishesAndHonoursCancellation) {
  const testing::ParsedSource parsed = testing::parse_source(stress_source());
  std::atomic<std::uint8_t> flag{0};
  std::size_t sites = 0;
  {
    FlowContext context([&](const python::Expr&, const AnnotationSite&) { ++sites; }, AnalysisCancellation(flag));
    (void)flow_visit_body(context, parsed.body());
    EXPECT_FALSE(context.cancelled);
  }
  EXPECT_EQ(sites, 14u);
  // Cancelled from the sink at the first report: the pass unwinds.
  std::size_t after_cancel = 0;
  FlowContext context(
      [&](const python::Expr&, const AnnotationSite&) {
        ++after_cancel;
        flag = 1;
      },
      AnalysisCancellation(flag));
  (void)flow_visit_body(context, parsed.body());
  EXPECT_TRUE(context.cancelled);
  EXPECT_EQ(after_cancel, 1u);
}

// A function of `levels` try statements nested in each other's finally
// body (or try body), each able to return and to raise, inside a loop, with
// an annotation at the innermost level.
std::string nested_finally_source(int levels, bool in_finally) {
  std::string text = "import typing as t\ndef f(xs, a, b):\n    for x in xs:\n";
  std::string indent = "        ";
  for (int level = 0; level < levels; ++level) {
    const std::string body = indent + "    ";
    text += indent + "try:\n" + body + "if a:\n" + body + "    return\n" + body + "if b:\n" + body + "    raise E\n";
    if (in_finally) {
      text += indent + "finally:\n";
    }
    indent = body;
  }
  text += indent + "y: int\n";
  for (int level = levels - 1; level >= 0 && !in_finally; --level) {
    indent.resize(indent.size() - 4);
    text += indent + "finally:\n" + indent + "    pass\n";
  }
  return text;
}

TEST(FlowPass, NestedFinallyBodiesCostTheirDistinctEntryStates) {
  for (const bool in_finally : {true, false}) {
    SCOPED_TRACE(in_finally ? "nested in finally bodies" : "nested in try bodies");
    const testing::ParsedSource parsed = testing::parse_source(nested_finally_source(12, in_finally));
    std::vector<std::string> sites;
    FlowContext context(
        [&](const python::Expr& annotation, const AnnotationSite& site) {
          sites.push_back(std::string(parsed.slice(annotation.range)) + ": " + testing::render_flow_facts(site.facts));
        },
        AnalysisCancellation::never());
    (void)flow_visit_body(context, parsed.body());
    EXPECT_EQ(sites, std::vector<std::string>{"int: t:typing"});
    // Every exit of every level enters the same state, so each finally body
    // is analysed a bounded number of times, not once per path through the
    // levels above it.
    EXPECT_LT(context.statement_visits, 2'000u);
  }
}

// A function of `levels` try statements, each nested in the finally body of
// the one before, where each level returns after binding an alias of its
// own: every finally body is entered in two distinct states, so its analysis
// doubles with each level. An annotation stands at the innermost level, and
// a small function follows.
std::string doubling_finally_source(int levels) {
  std::string text = "class C:\n    def f(self, a):\n";
  std::string indent = "        ";
  for (int level = 0; level < levels; ++level) {
    const std::string body = indent + "    ";
    text += indent + "try:\n" + body + "if a:\n" + body + "    import typing as t" + std::to_string(level) + "\n" +
            body + "    return\n" + indent + "finally:\n";
    indent = body;
  }
  text += indent + "y: int\n";
  text += "def g():\n    z: str\n";
  return text;
}

TEST(FlowPass, AFunctionPastItsWorkBudgetIsAbandonedAndNamed) {
  const testing::ParsedSource parsed = testing::parse_source(doubling_finally_source(18));
  std::vector<std::string> events;
  FlowContext context(
      [&](const python::Expr& annotation, const AnnotationSite& site) {
        events.push_back(site.symbol.value_or("") + " " + std::string(parsed.slice(annotation.range)));
      },
      AnalysisCancellation::never());
  context.scope_sink.begun = [&] { events.push_back("begun"); };
  context.scope_sink.ended = [&](bool within_budget) { events.push_back(within_budget ? "kept" : "dropped"); };
  (void)flow_visit_body(context, parsed.body());
  EXPECT_FALSE(context.cancelled);
  EXPECT_FALSE(context.over_budget);
  // The abandoned function's annotation may or may not have been reported
  // before the budget ran out; its end says it is dropped either way. The
  // class around it has a budget of its own, which covers the function's.
  std::erase(events, "C.f int");
  EXPECT_EQ(events, (std::vector<std::string>{"begun", "begun", "dropped", "kept", "begun", "g str", "kept"}));
  ASSERT_EQ(context.budget_skips.size(), 1u);
  const FlowBudgetSkip& skip = context.budget_skips[0];
  EXPECT_EQ(skip.kind, FlowScopeKind::function);
  EXPECT_EQ(skip.scope, "C.f");
  EXPECT_EQ(parsed.slice({skip.start, skip.start + 3}), "def");
  // The work stops at the budget instead of doubling 18 times.
  EXPECT_LT(context.statement_visits, skip.budget + 1'000);

  // A few levels stay within the budget: nothing is dropped.
  const testing::ParsedSource small = testing::parse_source(doubling_finally_source(4));
  FlowContext within([](const python::Expr&, const AnnotationSite&) {}, AnalysisCancellation::never());
  (void)flow_visit_body(within, small.body());
  EXPECT_TRUE(within.budget_skips.empty());
}

// A pass over a whole module: "begun" and "kept" or "dropped" at the edges
// of every budgeted body, and "<symbol> <annotation>" for every reported
// annotation (the symbol empty at module level).
struct BudgetedRun {
  std::vector<std::string> events;
  std::vector<FlowBudgetSkip> skips;
  std::uint64_t visits = 0;
  std::vector<std::uint64_t> dropped_work;  // the work each dropped body took, in order of their ends
};

BudgetedRun run_budgeted(const testing::ParsedSource& parsed) {
  BudgetedRun run;
  FlowContext context(
      [&](const python::Expr& annotation, const AnnotationSite& site) {
        run.events.push_back(site.symbol.value_or("") + " " + std::string(parsed.slice(annotation.range)));
      },
      AnalysisCancellation::never());
  std::vector<std::uint64_t> work_at_begin;
  context.scope_sink.begun = [&] {
    run.events.push_back("begun");
    work_at_begin.push_back(context.work);
  };
  context.scope_sink.ended = [&](bool within_budget) {
    run.events.push_back(within_budget ? "kept" : "dropped");
    if (!within_budget) {
      run.dropped_work.push_back(context.work - work_at_begin.back());
    }
    work_at_begin.pop_back();
  };
  flow_visit_module(context, parsed.body());
  EXPECT_FALSE(context.cancelled);
  EXPECT_FALSE(context.over_budget);
  EXPECT_TRUE(context.budget_scopes.empty());
  run.skips = std::move(context.budget_skips);
  run.visits = context.statement_visits;
  return run;
}

TEST(FlowPass, TheModuleAndEveryClassBodyHaveAWorkBudgetAsFunctionsDo) {
  constexpr int k_levels = 8;
  struct Case {
    std::string_view name;
    std::string source;
    std::vector<std::string> events;  // the innermost "x: int" left out
    FlowScopeKind kind;
    std::string_view scope;
    std::string_view start;  // the source text at the skip's offset
  };
  const std::vector<Case> cases = {
      {"at module level",
       "w: float\n" + testing::nested_finally_loop(k_levels, "") + "def g():\n    z: str\n",
       // Nothing after the abandoned loop is analysed: the module is over.
       {"begun", " float", "dropped"},
       FlowScopeKind::module,
       "",
       "w: float"},
      {"in a class body",
       "w: float\nclass C:\n" + testing::nested_finally_loop(k_levels, "    ") +
           "    def m(self):\n        y: bytes\ndef g():\n    z: str\n",
       {"begun", " float", "begun", "dropped", "begun", "g str", "kept", "kept"},
       FlowScopeKind::class_body,
       "C",
       "class C"},
      {"in a method",
       "w: float\nclass C:\n    def m(self):\n" + testing::nested_finally_loop(k_levels, "        ") +
           "    n: bytes\ndef g():\n    z: str\n",
       {"begun", " float", "begun", "begun", "dropped", "C bytes", "kept", "begun", "g str", "kept", "kept"},
       FlowScopeKind::function,
       "C.m",
       "def m"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const testing::ParsedSource parsed = testing::parse_source(c.source);
    BudgetedRun run = run_budgeted(parsed);
    // The abandoned body's innermost annotation may or may not have been
    // reported before the budget ran out; its end says it is dropped.
    std::erase_if(run.events, [](const std::string& e) { return e.ends_with(" int"); });
    EXPECT_EQ(run.events, c.events);
    ASSERT_EQ(run.skips.size(), 1u);
    const FlowBudgetSkip& skip = run.skips[0];
    EXPECT_EQ(skip.kind, c.kind);
    EXPECT_EQ(skip.scope, c.scope);
    EXPECT_EQ(parsed.slice({skip.start, static_cast<std::uint32_t>(skip.start + c.start.size())}), c.start);
    // The work, and the states it keeps, stop at the budget instead of
    // multiplying with every level.
    EXPECT_LT(run.visits, skip.budget + 1'000);
  }
}

TEST(FlowPass, TheBudgetChargesTheStatesCarriedNotOnlyTheStatementsVisited) {
  // Every exit of the nested levels is carried out through each statement
  // around it, so the deeper the nesting the more work each visit brings;
  // and a state of many facts costs more to copy. The budget counts that
  // work, so the pass stops at the budget whatever the depth and the state.
  std::string aliases;
  for (int i = 0; i < 400; ++i) {
    aliases += "    import typing as a" + std::to_string(i) + "\n";
  }
  struct Case {
    std::string_view name;
    std::string source;
    FlowScopeKind kind;
  };
  const std::vector<Case> cases = {
      {"40 levels at module level", testing::nested_finally_loop(40, ""), FlowScopeKind::module},
      {"40 levels in a class body", "class C:\n" + testing::nested_finally_loop(40, "    "), FlowScopeKind::class_body},
      {"40 levels in a function", "def f():\n" + testing::nested_finally_loop(40, "    "), FlowScopeKind::function},
      {"40 levels in a method", "class C:\n    def m(self):\n" + testing::nested_finally_loop(40, "        "),
       FlowScopeKind::function},
      {"8 levels in a function holding 400 aliases", "def f():\n" + aliases + testing::nested_finally_loop(8, "    "),
       FlowScopeKind::function},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const testing::ParsedSource parsed = testing::parse_source(c.source);
    const BudgetedRun run = run_budgeted(parsed);
    ASSERT_EQ(run.skips.size(), 1u);
    EXPECT_EQ(run.skips[0].kind, c.kind);
    ASSERT_EQ(run.dropped_work.size(), 1u);
    EXPECT_LT(run.dropped_work[0], run.skips[0].budget + 1'000);
  }
}

// A function of `levels` while loops, each in the body of the one before,
// each entered with an alias that its body rebinds, so that every loop takes
// two iterations to its fixed point and the innermost statements
// (`innermost`, indented to their level) are analysed twice as often with
// every level.
std::string doubling_loops_source(int levels, std::string_view innermost) {
  std::string text = "def f():\n";
  std::string indent = "    ";
  for (int level = 0; level < levels; ++level) {
    const std::string alias = "t" + std::to_string(level);
    text += indent + "import typing as " + alias + "\n" + indent + "while c:\n" + indent + "    " + alias + " = 1\n";
    indent += "    ";
  }
  while (!innermost.empty()) {
    const std::size_t end = std::min(innermost.find('\n'), innermost.size());
    text += indent + std::string(innermost.substr(0, end)) + "\n";
    innermost.remove_prefix(std::min(end + 1, innermost.size()));
  }
  return text;
}

TEST(FlowPass, TheBudgetChargesTheTextEachVisitReads) {
  // A statement's transfer walks its own expressions and patterns and
  // copies the state for each item or sub-pattern, and a class statement
  // walks its whole body for its declarations, on every visit. Charged for
  // that, a long innermost statement ends the analysis after fewer than half
  // the statement visits of a short one, though its text gives the function
  // a budget several times larger.
  const auto visits_until_dropped = [](std::string_view innermost) {
    const testing::ParsedSource parsed = testing::parse_source(doubling_loops_source(14, innermost));
    const BudgetedRun run = run_budgeted(parsed);
    EXPECT_EQ(run.skips.size(), 1u);
    return run.visits;
  };
  const auto repeated = [](std::string_view text, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) {
      out += text;
    }
    return out;
  };
  const std::uint64_t short_statement = visits_until_dropped("x: int = 0\n");
  struct Case {
    std::string_view name;
    std::string innermost;
  };
  const std::vector<Case> cases = {
      {"a long display", "x = [" + repeated("0, ", 4'000) + "]\n"},
      {"a long sequence pattern", "match s:\n    case [" + repeated("_, ", 4'000) + "]:\n        pass\n"},
      {"a with statement of many items", "with " + repeated("m, ", 2'000) + "m:\n    pass\n"},
      {"a class of long statements", "class K:\n" + repeated("    a = [" + repeated("0, ", 40) + "]\n", 100)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_LT(visits_until_dropped(c.innermost) * 2, short_statement);
  }
}

TEST(FlowPass, ABodyWithinItsBudgetNeverPutsTheBodiesAroundItPastTheirs) {
  // Each function costs about its whole budget before it is abandoned; the
  // class and the module around them have a base for each.
  std::string source = "class C:\n";
  for (int i = 0; i < 3; ++i) {
    source += "    def m" + std::to_string(i) + "(self):\n" + testing::nested_finally_loop(8, "        ");
  }
  for (int i = 0; i < 2; ++i) {
    source += "def f" + std::to_string(i) + "():\n" + testing::nested_finally_loop(8, "    ");
  }
  source += "w: float\n";
  const testing::ParsedSource parsed = testing::parse_source(source);
  BudgetedRun run = run_budgeted(parsed);
  std::erase_if(run.events, [](const std::string& e) { return e.ends_with(" int"); });
  EXPECT_EQ(run.events,
            (std::vector<std::string>{"begun", "begun", "begun", "dropped", "begun", "dropped", "begun", "dropped",
                                      "kept", "begun", "dropped", "begun", "dropped", " float", "kept"}));
  std::vector<std::string> skipped;
  for (const FlowBudgetSkip& skip : run.skips) {
    EXPECT_EQ(skip.kind, FlowScopeKind::function);
    skipped.push_back(skip.scope);
  }
  EXPECT_EQ(skipped, (std::vector<std::string>{"C.m0", "C.m1", "C.m2", "f0", "f1"}));
}

TEST(FlowPass, ABodysOwnStatementsCannotSpendTheAllowancesOfTheDefinitionsInIt) {
  // Hundreds of one-line definitions give their body nothing to spend on
  // its own statements: a nest after them is abandoned at the body's own
  // budget, its base and its share of the text.
  constexpr int k_definitions = 400;
  std::string functions;
  std::string methods;
  for (int i = 0; i < k_definitions; ++i) {
    functions += "def f" + std::to_string(i) + "(): pass\n";
    methods += "    def m" + std::to_string(i) + "(self): pass\n";
  }
  struct Case {
    std::string_view name;
    std::string source;
    FlowScopeKind kind;
  };
  const std::vector<Case> cases = {
      {"module", functions + testing::nested_finally_loop(10, ""), FlowScopeKind::module},
      {"class body", "class C:\n" + methods + testing::nested_finally_loop(10, "    "), FlowScopeKind::class_body},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const testing::ParsedSource parsed = testing::parse_source(c.source);
    const BudgetedRun run = run_budgeted(parsed);
    ASSERT_EQ(run.skips.size(), 1u);
    EXPECT_EQ(run.skips[0].kind, c.kind);
    const std::uint64_t own_budget = k_flow_budget_base + k_flow_budget_per_byte * c.source.size();
    EXPECT_LE(run.skips[0].budget, own_budget);
    ASSERT_EQ(run.dropped_work.size(), 1u);
    EXPECT_LT(run.dropped_work[0], own_budget + 1'000);
  }
}

TEST(FlowPass, AClassBodyAnalysedAgainAndAgainSpendsOneAllowance) {
  // A class body that writes a name through is analysed on every pass of
  // the loops around it; the passes share its allowance, so its analyses
  // end once they have spent it together and the module goes on.
  std::string source = "import typing as t\n";
  std::string indent;
  for (int level = 0; level < 12; ++level) {
    source += indent + "while c" + std::to_string(level) + ":\n";
    indent += "    ";
    source += indent + "import typing as a" + std::to_string(level) + "\n";
  }
  source += indent + "class K:\n" + indent + "    global t\n";
  for (int i = 0; i < 40; ++i) {
    source += indent + "    if d:\n" + indent + "        t = 1\n";
  }
  source += "w: float\n";
  const testing::ParsedSource parsed = testing::parse_source(source);
  const BudgetedRun run = run_budgeted(parsed);
  ASSERT_FALSE(run.events.empty());
  EXPECT_EQ(run.events.back(), "kept");  // the module
  EXPECT_NE(std::ranges::find(run.events, " float"), run.events.end());
  std::uint64_t class_budget = 0;
  for (const FlowBudgetSkip& skip : run.skips) {
    EXPECT_EQ(skip.scope, "K");
    class_budget = skip.budget;
  }
  const std::uint64_t module_budget = k_flow_budget_base + k_flow_budget_per_byte * source.size();
  EXPECT_LT(run.visits, module_budget + class_budget + 1'000);
}

TEST(FlowPass, AnAbandonedClassBodyForgetsTheNamesItDeclaresGlobal) {
  // Had its analysis ended, the body would have passed t through unchanged;
  // abandoned, it may have rebound t.
  const std::string source = "import typing as s\nimport typing as t\nclass C:\n    global t\n" +
                             testing::nested_finally_loop(8, "    ") + "y: float\n";
  std::vector<std::string> sites;
  const testing::ParsedSource parsed = testing::parse_source(source);
  FlowContext context(
      [&](const python::Expr& annotation, const AnnotationSite& site) {
        sites.push_back(std::string(parsed.slice(annotation.range)) + ": " + testing::render_flow_facts(site.facts));
      },
      AnalysisCancellation::never());
  flow_visit_module(context, parsed.body());
  ASSERT_EQ(context.budget_skips.size(), 1u);
  EXPECT_EQ(context.budget_skips[0].scope, "C");
  ASSERT_FALSE(sites.empty());
  EXPECT_EQ(sites.back(), "float: s:typing");
}

// The facts of every annotation site of a whole module's pass.
std::vector<std::string> module_sites(const testing::ParsedSource& parsed) {
  std::vector<std::string> sites;
  FlowContext context(
      [&](const python::Expr& annotation, const AnnotationSite& site) {
        sites.push_back(std::string(parsed.slice(annotation.range)) + ": " + testing::render_flow_facts(site.facts));
      },
      AnalysisCancellation::never());
  flow_visit_module(context, parsed.body());
  return sites;
}

// "import typing as al0" and on to `count`, and the facts they make with the
// names of `killed` left out.
std::pair<std::string, std::string> module_aliases(int count, const std::vector<int>& killed = {}) {
  std::string imports;
  std::vector<std::string> facts;
  for (int k = 0; k < count; ++k) {
    imports += "import typing as al" + std::to_string(k) + "\n";
    if (std::ranges::find(killed, k) == killed.end()) {
      facts.push_back("al" + std::to_string(k) + ":typing");
    }
  }
  std::ranges::sort(facts);
  std::string rendered;
  for (const std::string& fact : facts) {
    rendered += rendered.empty() ? "" : " ";
    rendered += fact;
  }
  return {imports, rendered};
}

TEST(FlowPass, ManyInheritedAliasesAreSharedWithoutChangingAFact) {
  // Past a handful of facts the module's state shares them with every state
  // made from it; kills, joins, loops and handlers in the functions must see
  // exactly what they would see in a state of their own.
  const auto [imports, all] = module_aliases(40);
  const std::string without_3_and_4 = module_aliases(40, {3, 4}).second;
  const std::string without_3_to_5 = module_aliases(40, {3, 4, 5}).second;
  const testing::ParsedSource parsed =
      testing::parse_source(imports +
                            "def f():\n"
                            "    global al3, al4, al5\n"
                            "    if c:\n        al3 = 1\n    else:\n        from collections.abc import Set as al4\n"
                            "    x: int\n"
                            "    for i in y:\n        z: str\n        al5 = 2\n"
                            "    try:\n        al5 = 3\n    except E:\n        pass\n"
                            "    w: bytes\n"
                            "class C:\n    def m(self) -> float: ...\n"
                            "v: complex\n");
  EXPECT_EQ(module_sites(parsed), (std::vector<std::string>{
                                      "int: " + without_3_and_4,
                                      "str: " + without_3_to_5,
                                      "bytes: " + without_3_to_5,
                                      "float: " + all,
                                      "complex: " + all,
                                  }));
}

TEST(FlowPass, AFunctionsWorkDoesNotGrowWithTheAliasesItInherits) {
  // Every state of every function carries every module alias; shared, they
  // cost the functions nothing to copy, join or compare: a thousand of them
  // leave the functions' work as it is without them.
  std::string functions;
  for (int f = 0; f < 20; ++f) {
    functions += "def f" + std::to_string(f) + "(x: int) -> int:\n    for item in items:\n";
    std::string indent = "        ";
    for (int level = 0; level < 6; ++level) {
      functions += indent + "try:\n" + indent + "    y: int = item\n";
      indent += "    ";
    }
    functions += indent + "pass\n";
    for (int level = 0; level < 6; ++level) {
      indent.resize(indent.size() - 4);
      functions += indent + "except ValueError:\n" + indent + "    pass\n";
    }
  }
  const auto work_of = [](const std::string& source) {
    const testing::ParsedSource parsed = testing::parse_source(source);
    FlowContext context([](const python::Expr&, const AnnotationSite&) {}, AnalysisCancellation::never());
    flow_visit_module(context, parsed.body());
    EXPECT_TRUE(context.budget_skips.empty());
    return context.work;
  };
  const auto functions_work = [&](int aliases) {
    const std::string imports = module_aliases(aliases).first;
    return work_of(imports + functions) - work_of(imports);
  };
  // The slack: sharing the module's aliases once at the first definition,
  // and a unit or two for each function's entry.
  EXPECT_LT(functions_work(1'000), functions_work(0) + 1 + 1'000 / k_flow_facts_per_unit + 20 * 2);
}

TEST(FlowPass, DefinitionsInALoopAreAnalysedOnceWithTheConvergedFacts) {
  // While the loop iterates nothing is reported, so function bodies, and
  // class bodies that write no name through, are analysed in its last pass
  // only; a class body that writes a name through is analysed every time.
  const testing::ParsedSource parsed = testing::parse_source(
      "import typing as t\nwhile c:\n    def f():\n        x: int\n    class C:\n        y: str\n    t = 1\n");
  EXPECT_EQ(run_budgeted(parsed).events,
            (std::vector<std::string>{"begun", "begun", "f int", "kept", "begun", "C str", "kept", "kept"}));
  run_flow_table({
      {"a def in a loop", "import typing as t\nwhile c:\n    def f():\n        x: int\n    t = 1\n", {"int @f: "}},
      {"a class in a loop writing a name through",
       "import typing as t\nwhile c:\n    y: int\n    class C:\n        global t\n        t = 1\n",
       {"int: "}},
      {"a def in a routed finally body",
       "import typing as t\nfor i in xs:\n    try:\n        if c:\n            t = 1\n            break\n"
       "    finally:\n        def f():\n            x: int\n",
       {"int @f: "}},
  });
}

}  // namespace
}  // namespace zorbek::discovery
