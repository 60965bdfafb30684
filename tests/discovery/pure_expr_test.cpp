// The pure-expression test on parsed expressions.

#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "discovery/pure_expr.hpp"
#include "parsed_source.hpp"

namespace zorbek::discovery {
namespace {

using testing::parse;
using testing::Source;

namespace py = ::zorbek::python;

// The cast is unchecked, so the first statement of the source has to be a bare expression. The
// reference points into the parsed tree, so the Source must stay alive while it is used.
const py::Expr& first_expr(const Source& m) { return *static_cast<const py::ExprStmt*>(m.module->body.front())->value; }

TEST(PureExprVisitor, RejectsWalrusAwaitYieldAndOptionallyGenerators) {
  struct Case {
    std::string_view name, source;
    RejectGenerators reject_generators;
    bool judge_root, ok;
  };
  const Case cases[] = {
      {"walrus argument", "f(a, (x := 1))", RejectGenerators::no, true, false},
      {"generator rejected", "sum(i for i in xs)", RejectGenerators::yes, true, false},
      {"generator allowed", "sum(i for i in xs)", RejectGenerators::no, true, true},
      {"await below the root", "await g()", RejectGenerators::no, false, true},
      {"await at the root", "await g()", RejectGenerators::no, true, false},
      {"walrus in an f-string", "f'{(y := 1):{z}}'", RejectGenerators::no, true, false},
      {"walrus in a lambda default", "lambda a=(y := 1): a", RejectGenerators::no, true, false},
      {"yield in a comprehension", "[(yield) for x in y]", RejectGenerators::no, true, false},
      {"plain expression", "a + b * f(c, k=d)[1:2]", RejectGenerators::no, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Source m = parse(std::string(c.source) + "\n");
    // The verdict is read from the visitor after the walk, so each row builds its own and no row
    // sees another's result.
    PureExprVisitor v(AnalysisCancellation::never(), c.reject_generators);
    if (c.judge_root) {
      v.visit_expr(first_expr(m));
    } else {
      // walk_expr hands over only the children. For await g() the visitor sees the call but not
      // the await around it, so ok stays true, while visit_expr on the same source clears it.
      walk_expr(v, first_expr(m));
    }
    EXPECT_EQ(v.ok, c.ok);
  }
}

TEST(PureExprVisitor, CancelledCheckIsNotPure) {
  std::atomic<std::uint8_t> flag{1};
  Source call = parse("f(1)\n");
  Source leaf = parse("n\n");
  PureExprVisitor on_child(AnalysisCancellation(flag), RejectGenerators::no);
  // The call has the children f and 1. Both would pass in an uncancelled run, so only the poll
  // made when a child is judged can clear ok.
  walk_expr(on_child, first_expr(call));
  EXPECT_FALSE(on_child.ok);
  PureExprVisitor on_leaf(AnalysisCancellation(flag), RejectGenerators::no);
  walk_expr(on_leaf, first_expr(leaf));
  EXPECT_TRUE(on_leaf.ok);  // a leaf hands over no child to judge
  PureExprVisitor on_root(AnalysisCancellation(flag), RejectGenerators::no);
  // The same leaf judged as the root does go through visit_expr, and therefore through the poll.
  on_root.visit_expr(first_expr(leaf));
  EXPECT_FALSE(on_root.ok);
}

}  // namespace
}  // namespace zorbek::discovery
