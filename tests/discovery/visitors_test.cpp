// The visitors of this layer on parsed modules: name references, typing
// imports, standard-library conversions, enum-namespace statements, the pure
// expression test, the namespace name tables and the roster.

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <set>
#include <string>

#include "discovery/name_refs.hpp"
#include "discovery/namespace_checks.hpp"
#include "discovery/parse_module.hpp"
#include "discovery/pure_expr.hpp"
#include "discovery/roster.hpp"
#include "discovery/stdlib_conversion.hpp"
#include "discovery/typing_imports.hpp"

namespace zorbek::discovery {
namespace {

namespace py = ::zorbek::python;

// A parsed module with the text its tree views.
struct Source {
  // The heap keeps the characters at one address when a Source is moved. A short string held as a
  // plain member would sit inside the Source itself and move with it, leaving the tree's views
  // dangling.
  std::unique_ptr<std::string> text;
  ParsedModule parsed;
  // Borrowed from `parsed`, so the Source must outlive every use of the tree; stays null when the
  // parse fails.
  const py::Module* module = nullptr;
};

// Parses the heap copy rather than the parameter, which dies on return. A failure is reported with
// EXPECT because gtest's fatal ASSERT returns without a value and cannot be used in a function
// that returns one.
Source parse(std::string text) {
  Source s{std::make_unique<std::string>(std::move(text)), {}, nullptr};
  ModuleParseResult parsed = parse_python_module_for_symbols(*s.text);
  EXPECT_TRUE(parsed.has_value()) << *s.text;
  if (parsed) {
    s.parsed = std::move(*parsed);
    // Read from `s.parsed` after the move, because `*parsed` has given up its contents by then.
    s.module = s.parsed.module;
  }
  return s;
}

// Joins the names with commas in the set's own order, so a whole set is compared and printed as
// one string; an empty set gives an empty string. The tables below expect at most one name, which
// keeps them independent of that order.
std::string names(const NameSet& set) {
  std::string out;
  for (const std::string& n : set) {
    out += out.empty() ? "" : ",";
    out += n;
  }
  return out;
}

// ---- NameRefsVisitor ---------------------------------------------------

TEST(NameRefsVisitor, RecordsValueUsesAndDynamicNames) {
  struct Case {
    std::string_view name, source, referenced;
    bool dynamic;
  };
  // Calling a function directly is not a use of its value, but what is passed to it is: `f(g)`
  // records `g` and not `f`, and `f(x)(y)` records nothing because the inner call is itself
  // direct. `global f` counts although no expression names `f`. A dynamic name is noticed even as
  // an assignment target or an argument, but not as the attribute in `m.eval(1)`.
  const Case cases[] = {
      {"direct call", "f(x)", "", false},
      {"arguments of a direct call", "f(g)", "g", false},
      {"assignment of the function", "h = f", "f", false},
      {"attribute", "f.attr", "f", false},
      {"list element", "[f]", "f", false},
      {"subscript", "f[0]", "f", false},
      {"argument", "print(f)", "f", false},
      {"decorator", "@f\ndef k(): pass", "f", false},
      {"store", "f = 1", "", false},
      {"delete", "del f", "", false},
      {"global", "def k():\n  global f", "f", false},
      {"call of a call", "f(x)(y)", "", false},
      {"nested function body", "def k():\n  return [f]", "f", false},
      {"eval", "eval(s)", "", true},
      {"vars", "x = vars()", "", true},
      {"exec as a target", "exec = 1", "", true},
      {"inside a direct call", "f(eval)", "", true},
      {"getattr", "getattr(o, n)", "", false},
      {"dict attribute", "o.__dict__", "", false},
      {"attribute named eval", "m.eval(1)", "", false},
  };
  // `g` is watched as well so that `f(g)` can tell callee from argument; with `f` alone, a visitor
  // that skipped all arguments would give the same empty result.
  const NameSet watched = {"f", "g"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Source m = parse(std::string(c.source) + "\n");
    NameRefsVisitor v(watched, AnalysisCancellation::never());
    v.visit_body(m.module->body);
    EXPECT_EQ(names(v.referenced), c.referenced);
    EXPECT_EQ(v.dynamic, c.dynamic);
    EXPECT_FALSE(v.stopped);
  }
}

TEST(NameRefsVisitor, CancelledPassRecordsNothing) {
  // The flag is set before the visitor exists. Uncancelled, this text would record `f` from the
  // assignment and mark `eval` as dynamic, so the empty results show that the flag is honoured
  // before anything is recorded.
  std::atomic<std::uint8_t> flag{1};
  Source m = parse("h = f\neval(f)\n");
  const NameSet watched = {"f"};
  NameRefsVisitor v(watched, AnalysisCancellation(flag));
  v.visit_body(m.module->body);
  EXPECT_TRUE(v.stopped);
  EXPECT_TRUE(v.referenced.empty());
  EXPECT_FALSE(v.dynamic);
}

// ---- TypingImportsVisitor ----------------------------------------------

TEST(TypingImportsVisitor, CollectsTheTypingNames) {
  struct Case {
    std::string_view name, source, alias_names, module_names;
  };
  // What is collected is the local name, after any `as`: `TA` and `t`, not `TypeAlias` and
  // `typing`. A star import counts as importing `TypeAlias`. Relative imports and the dotted
  // `typing.io` yield nothing, and an import nested in a function and an `if` is still found.
  const Case cases[] = {
      {"from typing", "from typing import TypeAlias", "TypeAlias", ""},
      {"renamed", "from typing_extensions import TypeAlias as TA", "TA", ""},
      {"star", "from typing import *", "TypeAlias", ""},
      {"other names", "from typing import List, Optional", "", ""},
      {"plain import", "import typing", "", "typing"},
      {"renamed module", "import typing as t, os", "", "t"},
      {"extensions", "import typing_extensions as te", "", "te"},
      {"submodule", "import typing.io", "", ""},
      {"relative module", "from . import typing", "", ""},
      {"relative from", "from .typing import TypeAlias", "", ""},
      {"other module", "from mytyping import TypeAlias", "", ""},
      {"nested", "def f():\n  if x:\n    from typing import TypeAlias", "TypeAlias", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Source m = parse(std::string(c.source) + "\n");
    TypingImportsVisitor v(AnalysisCancellation::never());
    // Statements are handed over one at a time here, while the cancellation test below goes
    // through visit_body, so both ways into the visitor are exercised.
    for (const py::Stmt* s : m.module->body) {
      v.visit_stmt(*s);
    }
    EXPECT_EQ(names(v.type_alias_names), c.alias_names);
    EXPECT_EQ(names(v.typing_module_names), c.module_names);
  }
}

TEST(TypingImportsVisitor, CancelledBeforeTheFirstStatement) {
  std::atomic<std::uint8_t> flag{1};
  Source m = parse("import typing\nfrom typing import TypeAlias\n");
  // The braces matter: with parentheses the line would declare a function `v` taking a parameter
  // called `flag`, not create a visitor.
  TypingImportsVisitor v{AnalysisCancellation(flag)};
  v.visit_body(m.module->body);
  EXPECT_TRUE(v.stopped);
  EXPECT_TRUE(v.type_alias_names.empty());
  EXPECT_TRUE(v.typing_module_names.empty());
}

// ---- StdlibConversionVisitor -------------------------------------------

// Import facts read off the module's top-level imports; a binding holds from
// the end of its import statement. Naming `trigger` sets the cancellation
// flag, to cancel in the middle of a pass.
class ModuleImports {
 public:
  // Scans the module body only, without descending, so an import inside a function or an `if`
  // gives no fact.
  ModuleImports(const py::Module& module, std::atomic<std::uint8_t>& flag) : flag_(flag) {
    for (const py::Stmt* s : module.body) {
      // `from . import x` names no module; the null test skips it and guards the read of
      // `from->module->text` below.
      if (const auto* from = py::as<py::ImportFrom>(s); from != nullptr && from->module != nullptr) {
        for (const py::Alias* a : from->names) {
          std::string local(a->asname ? a->asname->text : a->name->text);
          // Keyed by local name: `from decimal import Decimal as D` stores `D` with module
          // `decimal`, member `Decimal` and the statement's end. A later import under the same
          // local name replaces the entry, offset included.
          members_[local] = {std::string(from->module->text), std::string(a->name->text), s->range.end};
        }
      } else if (const auto* import = py::as<py::Import>(s)) {
        for (const py::Alias* a : import->names) {
          std::string local(a->asname ? a->asname->text : a->name->text);
          // The member is left blank because the attribute written at the point of use supplies it
          // on lookup.
          modules_[local] = {std::string(a->name->text), "", s->range.end};
        }
      }
    }
  }

  // Resolves what stands left of the last dot, so `Decimal.from_float` and
  // `decimal.Decimal.from_float` both match. An unresolved base leaves `cls` empty, which equals
  // neither class. `from_decimal` is accepted for Fraction only.
  bool is_alternative_constructor(const py::Expr& callee) const {
    const auto* attribute = py::as<py::Attribute>(&callee);
    if (attribute == nullptr) {
      return false;
    }
    std::optional<ModuleMember> cls = resolve_name_binding(*attribute->value);
    std::string_view attr = attribute->attr->text;
    return (cls == k_decimal_class && attr == "from_float") ||
           (cls == k_fraction_class && (attr == "from_float" || attr == "from_decimal"));
  }
  // Handles two shapes: a bare name through members_, and `base.attr` through modules_ when the
  // base is itself a bare name. A longer chain such as `a.b.c` resolves to nothing. The attribute
  // is not checked against the module, so `decimal.localcontext` resolves too, to a member that is
  // neither class.
  std::optional<ModuleMember> resolve_name_binding(const py::Expr& e) const {
    if (const auto* name = py::as<py::Name>(&e)) {
      auto it = members_.find(std::string(name->id));
      // The use must start at or after the end of the import. In `Decimal(1)` followed by the
      // import, the name starts at offset 0 and is therefore not resolved.
      if (it != members_.end() && name->range.start >= it->second.from) {
        return ModuleMember{it->second.module, it->second.member};
      }
    } else if (const auto* attribute = py::as<py::Attribute>(&e)) {
      const auto* base = py::as<py::Name>(attribute->value);
      // A base that is not a name is treated like an unknown module, so the single test on `it`
      // covers both and `base` is not dereferenced when null.
      auto it = base ? modules_.find(std::string(base->id)) : modules_.end();
      if (it != modules_.end() && base->range.start >= it->second.from) {
        return ModuleMember{it->second.module, attribute->attr->text};
      }
    }
    return std::nullopt;
  }
  // Unlike resolve_name_binding, this ignores position: it answers whether the local name is
  // imported at all, even for a use above the import.
  bool imports_member_as(std::string_view local, std::string_view module, std::string_view member) const {
    if (local == "trigger") {
      // Allowed in a const method because `flag_` is a reference: the write goes to the caller's
      // flag, which the visitor's cancellation handle also watches.
      flag_.store(1);
    }
    auto it = members_.find(std::string(local));
    return it != members_.end() && it->second.module == module && it->second.member == member;
  }
  bool imports_module_as(std::string_view local, std::string_view module) const {
    auto it = modules_.find(std::string(local));
    return it != modules_.end() && it->second.module == module;
  }

 private:
  struct Binding {
    std::string module, member;
    // Source offset where the import statement ends; uses before it do not resolve.
    std::uint32_t from;
  };
  std::map<std::string, Binding> members_, modules_;
  std::atomic<std::uint8_t>& flag_;
};

static_assert(ConversionImportFacts<ModuleImports>);

struct ConversionFlags {
  bool decimal, fraction, stopped;
  friend bool operator==(const ConversionFlags&, const ConversionFlags&) = default;
};

// gtest finds this overload by argument-dependent lookup; without it a failed comparison would
// print the struct as raw bytes.
void PrintTo(const ConversionFlags& f, std::ostream* os) {
  *os << "{decimal=" << f.decimal << " fraction=" << f.fraction << " stopped=" << f.stopped << "}";
}

// Runs one full pass over `text` and returns plain flags, so nothing in the result refers to the
// locals. The same flag goes to the import facts and to the visitor, which is how `trigger` can
// cancel a pass that is already running.
ConversionFlags conversion_flags(const std::string& text, bool cancelled_before = false) {
  Source m = parse(text);
  std::atomic<std::uint8_t> flag{static_cast<std::uint8_t>(cancelled_before ? 1 : 0)};
  ModuleImports facts(*m.module, flag);
  StdlibConversionVisitor v(facts, AnalysisCancellation(flag));
  v.visit_body(m.module->body);
  return {v.decimal_referenced, v.fraction_referenced, v.stopped};
}

TEST(StdlibConversionVisitor, ConversionCallsAreNotReferences) {
  // The import texts are named strings because the table keeps only views of them; they have to
  // outlive the loop.
  const std::string from_imports = "from decimal import Decimal\nfrom fractions import Fraction\n";
  struct Case {
    std::string_view name, imports, source;
    ConversionFlags flags;
  };
  const std::string plain = "import decimal\n";
  const std::string renamed = "from decimal import Decimal as D\n";
  // In `Decimal(Fraction)` the callee is excused as a conversion but the argument is still walked,
  // so only the fraction flag is set. `Decimal.from_decimal` is no alternative constructor, so its
  // `Decimal` counts as an ordinary reference, as does any use as a value or annotation.
  const Case cases[] = {
      {"conversion call", from_imports, "Decimal(s)", {false, false, false}},
      {"argument still visited", from_imports, "Decimal(Fraction)", {false, true, false}},
      {"keyword value visited", from_imports, "Decimal(v, context=Fraction)", {false, true, false}},
      {"isinstance", from_imports, "isinstance(x, Decimal)", {true, false, false}},
      {"assigned", from_imports, "t = Decimal", {true, false, false}},
      {"annotation", from_imports, "x: Decimal = 1", {true, false, false}},
      {"nested conversions", from_imports, "Decimal(Fraction(1, 3))", {false, false, false}},
      {"alternative constructors", from_imports, "Decimal.from_float(0.5)\nFraction.from_decimal(d)",
       {false, false, false}},
      {"not an alternative constructor", from_imports, "Decimal.from_decimal(d)", {true, false, false}},
      {"module attribute call", plain, "decimal.Decimal(x)", {false, false, false}},
      {"module attribute value", plain, "y = decimal.Decimal", {true, false, false}},
      {"other module member", plain, "decimal.localcontext()", {false, false, false}},
      {"renamed call", renamed, "D(1)", {false, false, false}},
      {"renamed value", renamed, "y = D", {true, false, false}},
      {"inside a function", from_imports, "def f():\n  return [Fraction]", {false, true, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(conversion_flags(std::string(c.imports) + std::string(c.source) + "\n"), c.flags);
  }
  // Before the import the name is not yet a binding, so the call is no
  // conversion and its callee counts.
  EXPECT_EQ(conversion_flags("Decimal(1)\nfrom decimal import Decimal\n"), (ConversionFlags{true, false, false}));
}

TEST(StdlibConversionVisitor, CancellationStopsEveryStatementList) {
  const std::string imports = "from decimal import Decimal\nfrom fractions import Fraction\n";
  // The same text gives `decimal=true` when it is not cancelled, as the "assigned" case above
  // shows.
  EXPECT_EQ(conversion_flags(imports + "t = Decimal\n", true), (ConversionFlags{false, false, true}));
  // Cancelled while the first statement is walked: nothing after it is recorded.
  EXPECT_EQ(conversion_flags(imports + "trigger\nt = Decimal\n"), (ConversionFlags{false, false, true}));
  // Cancelling inside the `if` has to end two lists: the rest of the block, where `t = Decimal`
  // follows, and the rest of the module, where `u = Fraction` follows.
  EXPECT_EQ(conversion_flags(imports + "if x:\n  trigger\n  t = Decimal\nu = Fraction\n"),
            (ConversionFlags{false, false, true}));
}

// ---- Enum namespace statements -------------------------------------------

class EnumNamespaceProbe : public EnumNamespaceStatements<EnumNamespaceProbe> {
 public:
  using EnumNamespaceStatements::EnumNamespaceStatements;
  // Counts the node, then lets walk_expr hand each child back to this method, so the total covers
  // whole expression trees and not only their roots.
  void visit_expr(const py::Expr& expr) {
    ++expressions;
    walk_expr(*this, expr);
  }
  int expressions = 0;
};

TEST(EnumNamespaceStatements, WatchedNameEscapingAsAWholeValue) {
  struct Case {
    std::string_view name, source;
    bool escape;
    int expressions;
  };
  // An escape needs the watched name to be the entire assigned value, or to appear in a `global`;
  // inside a tuple or under an attribute it does not count. The counts show that expressions are
  // walked either way: `a, b = Color, 1` has two tuples, three names and a number, making 6, and
  // parentheses add no node.
  const Case cases[] = {
      {"alias", "Alias = Color", true, 2},
      {"annotated alias", "Alias: object = Color", true, 3},
      {"global", "def f():\n  global Color", true, 0},
      {"parenthesized", "Alias = (Color)", true, 2},
      {"member", "Alias = Color.RED", false, 3},
      {"tuple", "a, b = Color, 1", false, 6},
      {"annotation only", "Alias: type", false, 2},
      {"target", "Color = 1", false, 2},
      {"nested statement", "if x:\n  Alias = Color", true, 3},
      {"other name", "Alias = Shade", false, 2},
  };
  const NameSet watched = {"Color"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Source m = parse(std::string(c.source) + "\n");
    EnumNamespaceProbe v(watched, AnalysisCancellation::never());
    v.visit_body(m.module->body);
    EXPECT_EQ(v.namespace_escape, c.escape);
    EXPECT_EQ(v.expressions, c.expressions);
    EXPECT_FALSE(v.stopped);
  }
}

TEST(EnumNamespaceStatements, CancellationOnlyTellsTheOwner) {
  std::atomic<std::uint8_t> flag{1};
  Source m = parse("Alias = Color\n");
  const NameSet watched = {"Color"};
  EnumNamespaceProbe v(watched, AnalysisCancellation(flag));
  v.visit_body(m.module->body);
  EXPECT_TRUE(v.stopped);
  EXPECT_FALSE(v.namespace_escape);
  EXPECT_EQ(v.expressions, 0);
}

TEST(IsNameInSet, NameMustFollowItsBindingAndMeanIt) {
  // Statement indexes matter below: 1 is the import, the rest are expressions. The first `Enum`
  // starts at offset 0, the import at 5 and the second `Enum` at 27, so only the first lies before
  // the import's end.
  const std::string text = "Enum\nfrom enum import Enum\nEnum\nx.y.Enum\nenum.Enum\nOther\nEnum.member\n";
  Source m = parse(text);
  const std::uint32_t import_end = m.module->body[1]->range.end;
  // An empty result means the name is not tracked. `enum` gets offset 0 so that position cannot
  // reject it. The return type is spelled out because the three returns have different types.
  auto offset_of = [&](std::string_view id) -> std::optional<std::uint32_t> {
    if (id == "Enum") {
      return import_end;
    }
    if (id == "enum") {
      return 0;
    }
    return std::nullopt;
  };
  // These two stand in for the check that a name still has its imported meaning at the place of
  // use; swapping them on the same expression isolates that check from the position test.
  auto always = [](const py::Name&, std::string_view) { return true; };
  auto never = [](const py::Name&, std::string_view) { return false; };
  // The cast is unchecked, so `i` must select an expression statement; index 1, the import, must
  // not be passed.
  auto expr_of = [&](std::size_t i) -> const py::Expr& {
    return *static_cast<const py::ExprStmt*>(m.module->body[i])->value;
  };
  EXPECT_FALSE(is_name_in_set(expr_of(0), offset_of, always));  // before the import
  EXPECT_TRUE(is_name_in_set(expr_of(2), offset_of, always));
  EXPECT_FALSE(is_name_in_set(expr_of(2), offset_of, never));   // shadowed at that point
  EXPECT_FALSE(is_name_in_set(expr_of(3), offset_of, always));  // x.y.Enum: value is no Name
  EXPECT_TRUE(is_name_in_set(expr_of(4), offset_of, always));   // enum.Enum tests `enum`
  EXPECT_FALSE(is_name_in_set(expr_of(5), offset_of, always));  // untracked
  EXPECT_TRUE(is_name_in_set(expr_of(6), offset_of, always));   // Enum.member tests `Enum`
}

TEST(DynamicNamespaceNames, ExactNamesOnly) {
  for (std::string_view name : {"exec", "eval", "vars", "locals", "globals", "setattr", "delattr", "__dict__",
                                "__import__", "__setattr__", "__delattr__", "__builtins__", "__getattribute__"}) {
    EXPECT_TRUE(is_dynamic_namespace_name(name)) << name;
  }
  // Near misses in case, prefix, suffix and underscores, plus the empty name: the match is on the
  // whole name.
  for (std::string_view name : {"getattr", "__getattr__", "exec_", "Eval", "", "dict", "__dict"}) {
    EXPECT_FALSE(is_dynamic_namespace_name(name)) << name;
  }
  // The name-reference visitor watches a narrower list.
  EXPECT_TRUE(is_name_refs_dynamic_name("__import__"));
  // This is why `o.__dict__` is not dynamic in the NameRefsVisitor table although the wider list
  // contains it.
  EXPECT_FALSE(is_name_refs_dynamic_name("__dict__"));
  EXPECT_FALSE(is_name_refs_dynamic_name("__builtins__"));
}

// ---- PureExprVisitor ---------------------------------------------------

const py::Expr& first_expr(const Source& m) {
  // Requires a non-empty module that starts with an expression statement, since the cast is
  // unchecked. The reference is valid only while the Source lives.
  return *static_cast<const py::ExprStmt*>(m.module->body.front())->value;
}

TEST(PureExprVisitor, RejectsWalrusAwaitYieldAndOptionallyGenerators) {
  struct Case {
    std::string_view name, source;
    bool reject_generators, judge_root, ok;
  };
  // The two `await g()` rows differ only in where judging starts: with judge_root false the await
  // itself is passed over and just `g()` is judged, which is acceptable. The walrus and yield rows
  // hide the offending node in an f-string, a lambda default and a comprehension, places a shallow
  // walk would miss.
  const Case cases[] = {
      {"walrus argument", "f(a, (x := 1))", false, true, false},
      {"generator rejected", "sum(i for i in xs)", true, true, false},
      {"generator allowed", "sum(i for i in xs)", false, true, true},
      {"await below the root", "await g()", false, false, true},
      {"await at the root", "await g()", false, true, false},
      {"walrus in an f-string", "f'{(y := 1):{z}}'", false, true, false},
      {"walrus in a lambda default", "lambda a=(y := 1): a", false, true, false},
      {"yield in a comprehension", "[(yield) for x in y]", false, true, false},
      {"plain expression", "a + b * f(c, k=d)[1:2]", false, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Source m = parse(std::string(c.source) + "\n");
    PureExprVisitor v(AnalysisCancellation::never(), c.reject_generators);
    if (c.judge_root) {
      v.visit_expr(first_expr(m));
    } else {
      walk_expr(v, first_expr(m));
    }
    EXPECT_EQ(v.ok, c.ok);
  }
}

TEST(PureExprVisitor, CancelledCheckIsNotPure) {
  std::atomic<std::uint8_t> flag{1};
  Source call = parse("f(1)\n");
  Source leaf = parse("n\n");
  // `f(1)` is acceptable when the check runs to its end, so false here comes from the cancellation
  // alone: an unfinished check must not vouch for the expression.
  PureExprVisitor on_child(AnalysisCancellation(flag), false);
  walk_expr(on_child, first_expr(call));
  EXPECT_FALSE(on_child.ok);
  PureExprVisitor on_leaf(AnalysisCancellation(flag), false);
  walk_expr(on_leaf, first_expr(leaf));
  EXPECT_TRUE(on_leaf.ok);  // a leaf hands over no child to judge
  PureExprVisitor on_root(AnalysisCancellation(flag), false);
  // Entering through visit_expr judges the root itself, so even a lone name is refused once the
  // flag is set, unlike the walk_expr call above.
  on_root.visit_expr(first_expr(leaf));
  EXPECT_FALSE(on_root.ok);
}

// ---- Roster --------------------------------------------------------------

TEST(VisitorRoster, TwentyFourDistinctVisitors) {
  auto roster = visitor_roster();
  ASSERT_EQ(roster.size(), 24u);
  std::set<std::string_view> seen;
  // Counts entries per form; a form with no entry reads as 0 through operator[], so the
  // comparisons below still work.
  std::map<CancellationForm, int> forms;
  for (const VisitorRosterEntry& e : roster) {
    EXPECT_TRUE(seen.insert(e.name).second) << e.name;
    EXPECT_NE(e.hooks, 0u) << e.name;
    EXPECT_TRUE(e.subsystem >= 5 && e.subsystem <= 8) << e.name;
    ++forms[e.cancellation];
    // Checked in one direction only: no other visitor may start at an expression, but these two
    // are not required to.
    if (e.start == PassStart::Expression) {
      EXPECT_TRUE(e.name == "PureExprVisitor" || e.name == "AnnotationVisitor") << e.name;
    }
  }
  // The five counts add up to the roster size, 5 + 3 + 2 + 1 + 13 = 24, so adding a visitor or
  // changing its form means updating these numbers too.
  EXPECT_EQ(forms[CancellationForm::StopFirst], 5);
  EXPECT_EQ(forms[CancellationForm::Merged], 3);
  EXPECT_EQ(forms[CancellationForm::ResultFlag], 2);
  EXPECT_EQ(forms[CancellationForm::OwnerFlag], 1);
  EXPECT_EQ(forms[CancellationForm::NoPoll], 13);
}

TEST(VisitorRoster, VisitorsOfThisLayer) {
  struct Row {
    std::string_view name;
    CancellationForm form;
    std::uint32_t hooks;
  };
  const Row rows[] = {
      {"NameRefsVisitor", CancellationForm::Merged, k_hook_stmt | k_hook_expr},
      {"TypingImportsVisitor", CancellationForm::Merged, k_hook_stmt | k_hook_expr},
      {"StdlibConversionVisitor", CancellationForm::StopFirst, k_hook_stmt | k_hook_expr},
      {"EnumNamespaceVisitor", CancellationForm::OwnerFlag, k_hook_stmt | k_hook_expr},
      {"PureExprVisitor", CancellationForm::ResultFlag, k_hook_expr},
      {"FlowKillCowVisitor", CancellationForm::NoPoll, k_hook_body | k_hook_expr | k_hook_pattern},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    std::optional<VisitorRosterEntry> e = find_visitor(r.name);
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->cancellation, r.form);
    // Compares the whole mask, so an extra hook fails the test just as a missing one does.
    EXPECT_EQ(e->hooks, r.hooks);
  }
  // `Visitor` is the ending of every name in the table above; lookup must match the full name, not
  // a part.
  EXPECT_FALSE(find_visitor("Visitor").has_value());
}

}  // namespace
}  // namespace zorbek::discovery
