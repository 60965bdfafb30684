// The child order of every walk, checked on parsed trees with a visitor that
// keeps every default and records each expression (and each statement, handler,
// pattern, ...) as it reaches it.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "discovery/parse_module.hpp"
#include "discovery/visitor.hpp"
#include "small_stack.hpp"

namespace zorbek::discovery {
namespace {

namespace py = ::zorbek::python;

// Records the source text of every expression it is handed; with `structure`
// also every statement (by kind) and the auxiliary hooks.
class Recorder : public Visitor<Recorder> {
 public:
  // The text is held as a view and node ranges are offsets into it, so the string that was parsed
  // must be the one passed here and must outlive the recorder.
  Recorder(std::string_view text, bool structure) : text_(text), structure_(structure) {}

  // Marks the statement before walking it, so a parent precedes its children in `seen`. The call
  // to `walk_stmt` is what reaches the children; a hook that leaves it out cuts the walk off at
  // this node.
  void visit_stmt(const py::Stmt& stmt) {
    mark(std::string(py::node_kind_name(stmt.kind)));
    walk_stmt(*this, stmt);
  }
  // The recorded slice is the node's own range. Grouping parentheses lie outside it, so `(y :=
  // f(x))` is recorded as `y := f(x)`, while the parentheses of a tuple such as `(e, f)` belong to
  // the node and appear.
  void visit_expr(const py::Expr& expr) {
    seen.emplace_back(text_.substr(expr.range.start, expr.range.end - expr.range.start));
    walk_expr(*this, expr);
  }
  void visit_pattern(const py::Pattern& pattern) {
    mark("pattern " + std::string(slice(pattern)));
    walk_pattern(*this, pattern);
  }
  // Goes on to the default hook of the base class, so a parameter's annotation is still visited
  // after the mark.
  void visit_parameter(const py::Parameter& parameter) {
    mark("param " + std::string(parameter.name->text));
    Visitor::visit_parameter(parameter);
  }
  void visit_except_handler(const py::ExceptHandler& handler) {
    mark("handler");
    walk_except_handler(*this, handler);
  }
  // Records the imported name and not the one it is bound to: `a.b as c` gives `alias a.b`.
  void visit_alias(const py::Alias& alias) { mark("alias " + std::string(alias.name->text)); }

  std::vector<std::string> seen;

 private:
  std::string_view slice(const py::Node& n) const { return text_.substr(n.range.start, n.range.end - n.range.start); }
  // The angle brackets set hook entries apart from source text, so a test can tell `<pattern 1>`
  // from the expression `1` within it. Without `structure` the call does nothing, and `seen` holds
  // expressions alone.
  void mark(std::string what) {
    if (structure_) {
      seen.push_back("<" + what + ">");
    }
  }
  std::string_view text_;
  bool structure_;
};

// The separator may also occur inside an entry, as in the pattern `1 | None | x.y`, so the result
// is meant for comparing whole and cannot be split back into entries.
std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const std::string& p : parts) {
    out += out.empty() ? "" : " | ";
    out += p;
  }
  return out;
}

// Returns a value, so it cannot use a fatal assertion, which needs a void function. A failed parse
// is reported with the source text, and the marker returned in place of an order makes the
// caller's comparison fail as well instead of reading a missing tree.
std::string walk_module(const std::string& text, bool structure) {
  ModuleParseResult parsed = parse_python_module_for_symbols(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  if (!parsed) {
    return "<parse failed>";
  }
  Recorder recorder(text, structure);
  recorder.visit_body(parsed->module->body);
  return joined(recorder.seen);
}

// Shared by the tables below. `source` lacks its final newline, which the loops append; `order` is
// the output of `joined`.
struct Case {
  std::string_view name;
  std::string_view source;
  std::string_view order;
};

// The order follows evaluation and binding more than the text. A conditional visits its test
// first, a walrus its value before its target. In `[e for x in xs if c]` the walk goes to `xs`,
// then the target `x`, the condition `c` and last the element `e`, although `e` is written first.
// In a call, starred arguments come before keyword values even when written after them: `f(k=1,
// *rest)` gives `*rest`, `rest`, `1`.
TEST(WalkOrder, Expressions) {
  const Case cases[] = {
      {"walrus value before target", "(y := f(x))", "y := f(x) | f(x) | f | x | y"},
      {"conditional test first", "a if b else c", "a if b else c | b | a | c"},
      {"bool op", "a and b or c", "a and b or c | a and b | a | b | c"},
      {"compare skips operators", "a < b <= c", "a < b <= c | a | b | c"},
      {"dict keys and values alternate", "{**m, 'k': v}", "{**m, 'k': v} | m | 'k' | v"},
      {"dict comprehension", "{k: v for k, v in items}", "{k: v for k, v in items} | items | k, v | k | v | k | v"},
      {"list comprehension", "[e for x in xs if c]", "[e for x in xs if c] | xs | x | c | e"},
      {"clauses in order", "[e for t in it if c1 if c2]", "[e for t in it if c1 if c2] | it | t | c1 | c2 | e"},
      {"two clauses", "(e for a in b for c in d)", "(e for a in b for c in d) | b | a | d | c | e"},
      {"call arguments", "f(a, *b, k=1, **kw)", "f(a, *b, k=1, **kw) | f | a | *b | b | 1 | kw"},
      {"keyword before starred", "f(k=1, *rest)", "f(k=1, *rest) | f | *rest | rest | 1"},
      {"slice", "x[1:2:3]", "x[1:2:3] | x | 1:2:3 | 1 | 2 | 3"},
      {"slice with step only", "x[::3]", "x[::3] | x | ::3 | 3"},
      {"f-string format spec", "f'{x!r:>{w}}'", "f'{x!r:>{w}}' | x | w"},
      {"nested format specs", "f'{a:{b:{c}}}'", "f'{a:{b:{c}}}' | a | b | c"},
      {"format spec elements", "f'{x:{w}.{p}}'", "f'{x:{w}.{p}}' | x | w | p"},
      {"debug text not visited", "f'{x=}'", "f'{x=}' | x"},
      {"concatenation", "'a' f'{x}' 'b'", "'a' f'{x}' 'b' | x"},
      {"plain f-string", "f'text'", "f'text'"},
      {"t-string", "t'{a}{b:{c}}'", "t'{a}{b:{c}}' | a | b | c"},
      {"lambda without parameters", "lambda: y", "lambda: y | y"},
      {"lambda defaults", "lambda a=1, *b, c=2: a", "lambda a=1, *b, c=2: a | 1 | 2 | a"},
      {"attribute and subscript", "a.b[c].d", "a.b[c].d | a.b[c] | a.b | a | c"},
      {"await yield starred", "await g(*x)", "await g(*x) | g(*x) | g | *x | x"},
      {"unary and binary", "-a + b * c", "-a + b * c | -a | a | b * c | b | c"},
      {"a chain of operators", "a + b - c * d + e",
       "a + b - c * d + e | a + b - c * d | a + b | a | b | c * d | c | d | e"},
      {"a chain through kinds", "(a < b) + c and d", "(a < b) + c and d | (a < b) + c | a < b | a | b | c | d"},
      {"leaves", "1; None; ...; 'x'; b'y'; n", "1 | None | ... | 'x' | b'y' | n"},
      {"set list tuple", "{a, b}; [c, d]; (e, f)", "{a, b} | a | b | [c, d] | c | d | (e, f) | e | f"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(walk_module(std::string(c.source) + "\n", false), c.order);
  }
}

// Values come before the targets they are bound to: `a = b = f()` visits the call, then `a` and
// `b` from left to right. A function goes through decorators, type parameters, defaults,
// annotations and body. The defaults of the whole parameter list precede its first annotation, so
// `def f(a=1, /, b: int = 2, ...)` starts with 1, 2, 3 and reaches `int` afterwards. Names
// captured by patterns, like `v` and `rest`, are not expressions and do not appear.
TEST(WalkOrder, Statements) {
  const Case cases[] = {
      {"assign value first", "a = b = f()", "f() | f | a | b"},
      {"aug assign", "x += g(y)", "g(y) | g | y | x"},
      {"ann assign with value", "x: int = v", "v | int | x"},
      {"ann assign without value", "x: int", "int | x"},
      {"for iter first", "for a in b: c()", "b | a | c() | c"},
      {"for else", "for a in b:\n  c\nelse:\n  d", "b | a | c | d"},
      {"while", "while t:\n  b\nelse:\n  e", "t | b | e"},
      {"if elif else flat", "if p:\n  A\nelif q:\n  B\nelse:\n  C", "p | A | q | B | C"},
      {"try", "try:\n  T\nexcept E as e:\n  B\nelse:\n  C\nfinally:\n  D", "T | E | B | C | D"},
      {"with items", "with open(p) as f, g(): S", "open(p) | open | p | f | g() | g | S"},
      {"class bases then keywords", "class C(B, metaclass=M): pass", "B | M"},
      {"class keyword before base", "class C(metaclass=M, *bases): pass", "*bases | bases | M"},
      {"raise from", "raise E from C", "E | C"},
      {"bare raise and return", "def f():\n  raise\n  return", ""},
      {"type alias value first", "type X[T: int = str] = list[T]", "list[T] | list | T | int | str | X"},
      {"delete", "del a, b[c]", "a | b[c] | b | c"},
      {"assert", "assert t, m", "t | m"},
      {"return value", "def f():\n  return v", "v"},
      {"decorators then parameters", "@d1\n@d2(x)\ndef f(a: A = 1) -> R:\n  b", "d1 | d2(x) | d2 | x | 1 | A | R | b"},
      {"parameter list", "def f(a=1, /, b: int = 2, *args: T, c: C = 3, **kw: K): pass", "1 | 2 | 3 | int | T | C | K"},
      {"function type params", "def f[T: B, *Ts, **P = D](x: T): pass", "B | D | T"},
      {"match", "match s:\n  case {1: v, 2: w, **rest}: a\n  case Point(1, y=2) if g: b\n  case _: c",
       "s | 1 | 2 | a | Point | 1 | 2 | g | b | c"},
      {"simple statements", "import a\nfrom b import c\nglobal g\npass\nwhile 1:\n  break\n  continue", "1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(walk_module(std::string(c.source) + "\n", false), c.order);
  }
}

// Turns on the structure marks to show what the expression order hides. In a mapping pattern both
// keys are visited before the first value pattern. A guard comes after its whole pattern and
// before the body. A value pattern hands over the expression it holds, so `1` shows up twice, once
// as pattern and once as expression, while `None` is a pattern without an expression inside.
TEST(WalkOrder, StructureHooks) {
  const Case cases[] = {
      {"handler name not handed over", "try:\n  T\nexcept E as e:\n  B",
       "<Try> | <Expr> | T | <handler> | E | <Expr> | B"},
      {"parameters in kind order", "def f(a, /, b, *c, d, **e): pass",
       "<FunctionDef> | <param a> | <param b> | <param c> | <param d> | <param e> | <Pass>"},
      {"imports", "import a.b as c, d\nfrom e import f",
       "<Import> | <alias a.b> | <alias d> | <ImportFrom> | <alias f>"},
      {"patterns", "match s:\n  case [x, *rest] as whole if x: pass",
       "<Match> | s | <pattern [x, *rest] as whole> | <pattern [x, *rest]> | <pattern x> | <pattern *rest> | x | "
       "<Pass>"},
      {"mapping keys before patterns", "match s:\n  case {1: v, 2: w, **rest}: pass",
       "<Match> | s | <pattern {1: v, 2: w, **rest}> | 1 | 2 | <pattern v> | <pattern w> | <Pass>"},
      {"class pattern", "match s:\n  case Point(1, y=2): pass",
       "<Match> | s | <pattern Point(1, y=2)> | Point | <pattern 1> | 1 | <pattern 2> | 2 | <Pass>"},
      {"or and value patterns", "match s:\n  case 1 | None | x.y: pass",
       "<Match> | s | <pattern 1 | None | x.y> | <pattern 1> | 1 | <pattern None> | <pattern x.y> | x.y | x | <Pass>"},
      {"nested definitions", "class C:\n  def m(self):\n    return 1",
       "<ClassDef> | <FunctionDef> | <param self> | <Return> | 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(walk_module(std::string(c.source) + "\n", true), c.order);
  }
}

// Records which hook each child reaches, to show that every walk hands each
// kind of child to the hook of its kind (a keyword to `visit_keyword`, ...).
class HookRecorder : public Visitor<HookRecorder> {
 public:
  // Records names alone, so other expressions leave no trace apart from the names in them. The
  // kind is checked first because the cast is unchecked.
  void visit_expr(const py::Expr& e) {
    if (e.kind == py::NodeKind::Name) {
      seen.emplace_back(static_cast<const py::Name&>(e).id);
    }
    walk_expr(*this, e);
  }
  // Some hooks here continue through the base class default and others through a walk function.
  // Either way the children come back to the hooks of this class, so the brackets nest.
  void visit_annotation(const py::Expr& e) {
    note("annotation", [&] { Visitor::visit_annotation(e); });
  }
  void visit_decorator(const py::Decorator& d) {
    note("decorator", [&] { Visitor::visit_decorator(d); });
  }
  void visit_parameters(const py::Parameters& p) {
    note("parameters", [&] { walk_parameters(*this, p); });
  }
  void visit_arguments(const py::Arguments& a) {
    note("arguments", [&] { walk_arguments(*this, a); });
  }
  void visit_keyword(const py::Keyword& k) {
    note("keyword", [&] { Visitor::visit_keyword(k); });
  }
  void visit_comprehension(const py::Comprehension& c) {
    note("comprehension", [&] { walk_comprehension(*this, c); });
  }
  void visit_match_case(const py::MatchCase& c) {
    note("case", [&] { walk_match_case(*this, c); });
  }
  void visit_pattern_arguments(const py::PatternArguments& a) {
    note("pattern-arguments", [&] { walk_pattern_arguments(*this, a); });
  }
  void visit_pattern_keyword(const py::PatternKeyword& k) {
    note("pattern-keyword", [&] { Visitor::visit_pattern_keyword(k); });
  }
  void visit_type_params(const py::TypeParamList& l) {
    note("type-params", [&] { walk_type_params(*this, l); });
  }
  void visit_type_param(const py::TypeParam& t) {
    note("type-param", [&] { walk_type_param(*this, t); });
  }
  void visit_with_item(const py::WithItem& w) {
    note("with-item", [&] { walk_with_item(*this, w); });
  }
  void visit_elif_else_clause(const py::ElifElseClause& c) {
    note("clause", [&] { walk_elif_else_clause(*this, c); });
  }
  // Literal text and interpolations arrive through the same hook and are told apart by kind. A
  // format spec is made of such elements too, which is why brackets for `>` and `w` open inside
  // those of `x`.
  void visit_fstring_element(const py::FStringElement& e) {
    note(e.kind == py::NodeKind::Interpolation ? "interpolation" : "literal", [&] { walk_fstring_element(*this, e); });
  }
  void visit_body(py::Nodes<const py::Stmt> body) {
    note("body", [&] { walk_body(*this, body); });
  }

  std::vector<std::string> seen;

 private:
  // Writes an opening entry, runs the walk and writes a closing entry, so whatever the walk
  // records ends up between the two. For `f(a, k=b)` this gives `<arguments`, `a`, `<keyword`, `b`
  // and two closing marks, which shows the keyword lying inside the arguments. `walk` has to run
  // here, between the two pushes, and exactly once.
  template <class F>
  void note(std::string_view hook, F&& walk) {
    seen.push_back("<" + std::string(hook));
    walk();
    seen.push_back(">");
  }
};

// Some rows fix behavior that is easy to miss. A loop reports two bodies, as the `else` part is
// handed over even when it is absent, and a `try` with one handler reports four. The first branch
// of an `if` goes straight to the body hook, while `elif` and `else` arrive as clauses, the latter
// without a test.
TEST(WalkOrder, EachChildReachesTheHookOfItsKind) {
  const Case cases[] = {
      {"function", "@d\ndef f[T: B](a: A = v) -> R: pass",
       "<decorator | d | > | <type-params | <type-param | B | > | > | <parameters | v | <annotation | A | > | > | "
       "<annotation | R | > | <body | >"},
      {"call", "f(a, k=b)", "f | <arguments | a | <keyword | b | > | >"},
      {"class", "class C(B, k=M): pass", "<arguments | B | <keyword | M | > | > | <body | >"},
      {"comprehension", "[e for x in xs]", "<comprehension | xs | x | > | e"},
      {"f-string", "f'a{x:>{w}}'", "<literal | > | <interpolation | x | <literal | > | <interpolation | w | > | >"},
      {"with", "with a as b: pass", "<with-item | a | b | > | <body | >"},
      {"if", "if a: pass\nelif b: pass\nelse: pass",
       "a | <body | > | <clause | b | <body | > | > | <clause | <body | > | >"},
      {"match", "match s:\n  case P(x, y=z): pass",
       "s | <case | P | <pattern-arguments | <pattern-keyword | > | > | <body | > | >"},
      {"annotated assignment", "x: T = v", "v | <annotation | T | > | x"},
      {"loops", "for a in b: pass\nwhile c: pass", "b | a | <body | > | <body | > | c | <body | > | <body | >"},
      {"try", "try: pass\nexcept E: pass", "<body | > | E | <body | > | <body | > | <body | >"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = std::string(c.source) + "\n";
    ModuleParseResult parsed = parse_python_module_for_symbols(text);
    ASSERT_TRUE(parsed.has_value());
    HookRecorder v;
    // Starts from the walk function and not from the `visit_body` hook, which would wrap every
    // expected order in one more pair of body brackets.
    walk_body(v, parsed->module->body);
    EXPECT_EQ(joined(v.seen), c.order);
  }
}

// A visitor that passes over lambda bodies shows that a replaced hook decides
// which children are walked, and that the walk hands it every child.
class LambdaDefaultsOnly : public Visitor<LambdaDefaultsOnly> {
 public:
  explicit LambdaDefaultsOnly(std::string_view text) : text_(text) {}
  // Treats a lambda by hand: its parameters go through the usual hook, which reaches the defaults,
  // and the early return keeps `walk_expr` from visiting the body.
  void visit_expr(const py::Expr& expr) {
    seen.emplace_back(text_.substr(expr.range.start, expr.range.end - expr.range.start));
    if (const auto* lambda = py::as<py::Lambda>(&expr)) {
      // A lambda without parameters, such as `lambda: y`, has a null pointer here.
      if (lambda->parameters != nullptr) {
        visit_parameters(*lambda->parameters);
      }
      return;
    }
    walk_expr(*this, expr);
  }
  // Does nothing, so annotations are dropped along with the expressions in them.
  void visit_annotation(const py::Expr&) {}
  std::vector<std::string> seen;

 private:
  std::string_view text_;
};

// The default of `a` is a lambda whose own default is `z := 1`, recorded with its value before its
// target. The annotation `A` and the body `w := 2` are missing from the result because the two
// replaced hooks do not pass them on.
TEST(WalkOrder, ReplacedHooksSteerTheWalk) {
  const std::string text = "def f(a: A = lambda q=(z := 1): (w := 2)): pass\n";
  ModuleParseResult parsed = parse_python_module_for_symbols(text);
  ASSERT_TRUE(parsed.has_value());
  LambdaDefaultsOnly v(text);
  v.visit_body(parsed->module->body);
  EXPECT_EQ(joined(v.seen), "lambda q=(z := 1): (w := 2) | z := 1 | 1 | z");
}

// Leaves the operands of every subtraction unvisited.
class SkipsSubtractions : public Visitor<SkipsSubtractions> {
 public:
  explicit SkipsSubtractions(std::string_view text) : text_(text) {}
  // The subtraction itself is recorded before the return, so it appears in the result while its
  // operands do not.
  void visit_expr(const py::Expr& expr) {
    seen.emplace_back(text_.substr(expr.range.start, expr.range.end - expr.range.start));
    if (const auto* binary = py::as<py::BinOp>(&expr); binary != nullptr && binary->op == py::BinaryOperator::Sub) {
      return;
    }
    walk_expr(*this, expr);
  }
  std::vector<std::string> seen;

 private:
  std::string_view text_;
};

// The source groups as `((a * b - c) + d) + e`, with the subtraction two links down. The expected
// order stops there, without `a * b` or `c`, yet still holds `d` and `e`, which belong to the
// links above. A walk that gathered the chain in advance, without heeding whether the hook
// continued, would fail here.
TEST(WalkOrder, AHookThatSkipsALinkOfAChainSkipsWhatLiesBelowIt) {
  const std::string text = "a * b - c + d + e\n";
  ModuleParseResult parsed = parse_python_module_for_symbols(text);
  ASSERT_TRUE(parsed.has_value());
  SkipsSubtractions v(text);
  v.visit_body(parsed->module->body);
  EXPECT_EQ(joined(v.seen), "a * b - c + d + e | a * b - c + d | a * b - c | d | e");
}

// Counts the expressions it reaches, and the greatest number of walks of
// hers under way at once.
class CountsExpressions : public Visitor<CountsExpressions> {
 public:
  // `open` goes up before the walk and down after it, so it holds the number of calls of this hook
  // now on the stack, and `deepest` keeps its peak. Recursion into each link would drive that peak
  // up with the length of the chain.
  void visit_expr(const py::Expr& expr) {
    ++count;
    ++open;
    deepest = std::max(deepest, open);
    walk_expr(*this, expr);
    --open;
  }
  std::size_t count = 0;
  std::size_t open = 0;
  std::size_t deepest = 0;
};

TEST(WalkOrder, ChainsOfThousandsOfOperatorsAreWalkedWithoutRecursion) {
  struct ChainCase {
    std::string_view name;
    std::string_view first;
    std::string_view link;
    std::size_t per_link;  // expressions each link adds
  };
  // The last number counts what one link adds to the tree. ` + 1` adds the sum and its literal,
  // hence 2; ` - b * c` adds the subtraction, the product, `b` and `c`, hence 4.
  const ChainCase cases[] = {
      {"a sum", "1", " + 1", 2},
      {"a concatenation in parentheses", "('s'", " + 's'", 2},
      {"mixed operators", "a", " - b * c", 4},
      {"a union", "int", " | str", 2},
  };
  constexpr std::size_t k_links = 200'000;
  for (const ChainCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text = "x = " + std::string(c.first);
    for (std::size_t i = 0; i < k_links; ++i) {
      text += c.link;
    }
    // Closes the parenthesis that the first operand of the second case opens.
    text += c.first.starts_with("(") ? ")\n" : "\n";
    CountsExpressions v;
    // Carries the outcome out of the lambda, where a fatal assertion would leave the lambda and
    // not the test.
    bool parsed_ok = false;
    // 256 KiB: a recursion of a frame per link would need far more.
    ASSERT_TRUE(testing::run_on_small_stack(std::size_t{256} << 10, [&] {
      // The tree is local to the lambda, so parsing, walking and destroying it all have to fit on
      // the small stack.
      ModuleParseResult parsed = parse_python_module_for_symbols(text);
      parsed_ok = parsed.has_value();
      if (parsed_ok) {
        v.visit_body(parsed->module->body);
      }
    }));
    ASSERT_TRUE(parsed_ok);
    // For the plain sum this is 2 + 200000 * 2 = 400002.
    EXPECT_EQ(v.count, 2 + k_links * c.per_link);  // the chain's first operand and the target besides
    // A fixed bound, independent of the number of links: the hook may nest for the operands of one
    // link, but not from link to link.
    EXPECT_LT(v.deepest, 8u);
  }
}

// Every node of a tree nested exactly to the limit is reached.
TEST(WalkOrder, TreeAtTheDepthLimitIsWalkedInFull) {
  std::string text = "x = ";
  for (int i = 0; i < 125; ++i) {
    text += "-";
  }
  text += "1\n";
  ModuleParseResult parsed = parse_python_module_for_symbols(text);
  ASSERT_TRUE(parsed.has_value());
  Recorder recorder(text, false);
  recorder.visit_body(parsed->module->body);
  EXPECT_EQ(recorder.seen.size(), 127u);  // 125 unary minus, the literal, the target
  // Entries 0 to 124 are the unary expressions from the outermost inwards, so the literal has
  // index 125. The target follows as the last entry, because an assignment visits its value first.
  EXPECT_EQ(recorder.seen[125], "1");
  EXPECT_EQ(recorder.seen.back(), "x");
}

}  // namespace
}  // namespace zorbek::discovery
