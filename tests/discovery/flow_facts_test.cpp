// Flow facts: the join, the qualified-name resolution, the binding effects of
// statements and the walrus kills, seen through the sites the flow pass
// reports.

#include <gtest/gtest.h>

#include "discovery/flow_facts.hpp"
#include "flow_test_sites.hpp"

namespace zorbek::discovery {
namespace {

using testing::run_flow_table;

// The states disagree on Opt, and t and T occur in a alone, so these are lost; S and U are the
// same in both and survive.
TEST(FlowFacts, JoinKeepsWhatEveryPathAgreesOn) {
  FlowFacts a;
  a.typing_member_aliases.set("Opt", "typing.Optional");
  a.typing_member_aliases.set("S", "typing.Sequence");
  a.typing_module_aliases.set("t", "typing");
  a.typevar_names.set("T", {});
  a.typevar_names.set("U", {});
  FlowFacts b;
  b.typing_member_aliases.set("Opt", "collections.abc.Optional");
  b.typing_member_aliases.set("S", "typing.Sequence");
  b.typevar_names.set("U", {});
  std::optional<FlowFacts> joined = flow_join_states({a, b});
  ASSERT_TRUE(joined.has_value());
  EXPECT_EQ(testing::render_flow_facts(*joined), "S=typing.Sequence ~U");
  // A missing state stands for a path that does not arrive, so joining it changes nothing: t and T
  // stay, though a real state without them would remove them.
  std::optional<FlowFacts> kept = a;
  flow_join_optional(kept, std::nullopt);
  EXPECT_EQ(kept, std::optional<FlowFacts>(a));
  // Joining no states gives no state, which is not the same as a state without facts: the first
  // means that no path arrives, the second that nothing is known on it.
  EXPECT_FALSE(flow_join_states({}).has_value());
}

// The root decides: t is a module alias, so t.Optional.x becomes typing.Optional.x. An unknown
// name on its own, List, comes back as written, but with an attribute, x.y, it has no qualified
// name.
TEST(FlowFacts, QualifiedNames) {
  const testing::ParsedSource parsed = testing::parse_source("t.Optional.x\nOpt\nList\nx.y\nf().Optional\n");
  FlowFacts facts;
  facts.typing_module_aliases.set("t", "typing");
  facts.typing_member_aliases.set("Opt", "typing.Optional");
  const auto name_of = [&](std::size_t i) {
    return flow_dotted_name(facts, *python::as<python::ExprStmt>(parsed.body()[i])->value);
  };
  EXPECT_EQ(name_of(0), "typing.Optional.x");
  EXPECT_EQ(name_of(1), "typing.Optional");
  EXPECT_EQ(name_of(2), "List");
  EXPECT_EQ(name_of(3), std::nullopt);
  EXPECT_EQ(name_of(4), std::nullopt);
}

// An annotation such as the final `x: int` is a probe: its site is reported with the facts that
// hold there. In these, name:module is a module alias, name=qualified a member alias and ~name a
// TypeVar.
TEST(FlowFacts, BindingEffects) {
  // An annotated assignment with a value is reported after its binding, so `X: object =
  // t.TypeVar('X')` already lists ~X. In the lambda case the default runs in the enclosing scope
  // and kills z, while the w bound in the body is the lambda's own and leaves w:typing alone.
  run_flow_table({
      {"module aliases",
       "import typing\nimport typing as t\nimport collections.abc\nimport collections.abc as c\n"
       "x: int\n",
       {"int: c:collections.abc collections:collections t:typing typing:typing"}},
      {"a submodule import kills the name", "import typing\nimport typing.io\nx: int\n", {"int: "}},
      {"member aliases",
       "from typing import Optional as O, List\nfrom collections.abc import Set\nx: int\n",
       {"int: O=typing.Optional Set=collections.abc.Set"}},
      {"Set only from collections.abc", "from typing import Set\nx: int\n", {"int: "}},
      {"rebinding kills", "from typing import Optional as O\nO = 3\nx: int\n", {"int: "}},
      {"a relative import", "import typing\nfrom . import typing\nx: int\n", {"int: "}},
      {"a star import elsewhere clears all",
       "import typing\nfrom typing import Any\nimport t2\nfrom os import *\n"
       "x: int\n",
       {"int: "}},
      {"a star import from typing keeps modules",
       "import typing\nfrom typing import Any, TypeVar\nT = TypeVar('T')\n"
       "from typing import *\nx: int\n",
       {"int: typing:typing"}},
      {"TypeVar through its import",
       "from typing import TypeVar\nT = U = TypeVar('T')\nx: int\n",
       {"int: TypeVar=typing.TypeVar ~T ~U"}},
      {"TypeVar through a module alias",
       "import typing as t\nT = t.TypeVar('T')\nX: object = t.TypeVar('X')\n",
       {"object: t:typing ~T ~X"}},
      {"a tuple value makes no TypeVar",
       "from typing import TypeVar\nT = TypeVar('T')\nT, U = TypeVar('T'), x\n"
       "y: int\n",
       {"int: TypeVar=typing.TypeVar"}},
      {"an unknown TypeVar", "T = TypeVar('T')\nx: int\n", {"int: "}},
      {"an annotation alone binds nothing",
       "from typing import Optional as x\nx: int\ny: int\n",
       {"int: x=typing.Optional", "int: x=typing.Optional"}},
      {"walrus targets are killed", "import typing\nf(typing := 1)\nx: int\n", {"int: "}},
      {"a lambda body binds in its own scope",
       "import z, w\nimport typing as z\nimport typing as w\n"
       "f = lambda a=(z := 1): (w := 2)\nx: int\n",
       {"int: w:typing"}},
      {"a comprehension binds in the enclosing scope",
       "import typing as v\nys = [(v := y) for y in xs]\nx: int\n",
       {"int: "}},
      {"del kills", "import typing\ndel typing\nx: int\n", {"int: "}},
      {"sites at module level and in a method",
       "class C:\n    def m(self, a: int) -> str:\n        pass\n",
       {"int @C.m: ", "str @C.m: "}},
  });
}

// Of these expressions just the tuple of constants counts as unable to raise. The empty dict
// display is reported as raising, so true means that an exception is not ruled out.
TEST(FlowFacts, MayRaise) {
  const testing::ParsedSource parsed = testing::parse_source("(1, 'a')\nx.y\nf()\n{}\nx\n");
  const FlowFacts facts;
  std::vector<bool> raised;
  for (const python::Stmt* stmt : parsed.body()) {
    // A new visitor per statement keeps the results apart, as its flag and copy describe what it
    // has visited.
    FlowKillCowVisitor visitor(facts);
    visitor.visit_expr(*python::as<python::ExprStmt>(stmt)->value);
    raised.push_back(visitor.may_raise);
    // None of these expressions binds a name, so the facts are not copied.
    EXPECT_FALSE(visitor.copy.has_value());
  }
  EXPECT_EQ(raised, (std::vector<bool>{false, true, true, true, true}));
}

}  // namespace
}  // namespace zorbek::discovery
