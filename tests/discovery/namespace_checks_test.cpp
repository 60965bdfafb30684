// Enum-namespace statements, the binding test `is_name_in_set` and the
// dynamic-namespace names.

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>

#include "discovery/name_refs.hpp"
#include "discovery/namespace_checks.hpp"
#include "parsed_source.hpp"

namespace zorbek::discovery {
namespace {

using testing::parse;
using testing::Source;

namespace py = ::zorbek::python;

// Checks when a watched enum name escapes as a whole value, when an expression refers to a tracked
// binding, and which names count as dynamic. The probe passes itself to the statement visitor as a
// template argument, so the base hands its expressions to the probe, which counts them on the way
// down. The counts show how far a walk got, independently of the escape result.
class EnumNamespaceProbe : public EnumNamespaceStatements<EnumNamespaceProbe> {
 public:
  using EnumNamespaceStatements::EnumNamespaceStatements;
  void visit_expr(const py::Expr& expr) {
    ++expressions;
    // Descends into the parts of the expression; without it Alias = Color.RED would count 2
    // instead of 3.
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
  // Only a value that is the bare name itself escapes, with or without parentheses, as does a
  // global declaration of it. A member access or a tuple holding the name does not. The tuple row
  // counts 6 expressions: two tuples, a, b, Color and 1.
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
  // A nonzero flag means cancelled, and it is set before the walk begins.
  std::atomic<std::uint8_t> flag{1};
  Source m = parse("Alias = Color\n");
  const NameSet watched = {"Color"};
  EnumNamespaceProbe v(watched, AnalysisCancellation(flag));
  v.visit_body(m.module->body);
  EXPECT_TRUE(v.stopped);
  EXPECT_FALSE(v.namespace_escape);
  // The same text gives an escape and two expressions when it is not cancelled.
  EXPECT_EQ(v.expressions, 0);
}

TEST(IsNameInSet, NameMustFollowItsBindingAndMeanIt) {
  const std::string text = "Enum\nfrom enum import Enum\nEnum\nx.y.Enum\nenum.Enum\nOther\nEnum.member\n";
  Source m = parse(text);
  // The import spans bytes 5 to 26, so the Enum at offset 0 comes before its binding and the one
  // at 27 after it.
  const std::uint32_t import_end = m.module->body[1]->range.end;
  // Gives the offset from which a name is bound, or nothing for a name that is not tracked.
  auto offset_of = [&](std::string_view id) -> std::optional<std::uint32_t> {
    if (id == "Enum") {
      return import_end;
    }
    if (id == "enum") {
      return 0;
    }
    return std::nullopt;
  };
  // The third argument decides whether the name still means its binding where it is used; these
  // two fix the answer so that the offset rule can be tested on its own.
  auto always = [](const py::Name&, std::string_view) { return true; };
  auto never = [](const py::Name&, std::string_view) { return false; };
  auto expr_of = [&](std::size_t i) -> const py::Expr& {
    // The cast is unchecked, so the index must be that of an expression statement; index 1 is the
    // import.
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
  // Near misses by prefix, suffix, case and missing underscores, which must not match.
  for (std::string_view name : {"getattr", "__getattr__", "exec_", "Eval", "", "dict", "__dict"}) {
    EXPECT_FALSE(is_dynamic_namespace_name(name)) << name;
  }
  // The name-reference visitor watches a narrower list.
  EXPECT_TRUE(is_name_refs_dynamic_name("__import__"));
  EXPECT_FALSE(is_name_refs_dynamic_name("__dict__"));
  EXPECT_FALSE(is_name_refs_dynamic_name("__builtins__"));
}

}  // namespace
}  // namespace zorbek::discovery
