/*
 * Checks the pass that records how a module's names are bound: imports, aliases, attribute stores,
 * global declarations and dynamic namespaces. The table test parses small sources, runs the pass
 * over the module body, flattens its tables to text lines and compares these with the expected
 * ones. Whether the pass stopped is not part of that text, so it is checked apart, and a further
 * test drives the pass to its limit. The last test covers private name mangling and dotted names
 * on their own.
 */
#include "discovery/exception_scopes.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "parsed_source.hpp"

namespace zorbek::discovery {
namespace {

// The scope id keeps equal names apart: (E,0) is the module's E, (E,1) that of the first scope
// opened in it.
std::string key_text(const BindingKey& key) { return "(" + key.name + "," + std::to_string(key.scope_id) + ")"; }

// The pass's tables, one line per entry:
//   import m@level [outside]     bind (k,id)->m@level
//   edge (t,id)<-(s,id)          mutated (k,id)       global n       dynamic
std::vector<std::string> render(const ExceptionScopeTables& t) {
  std::vector<std::string> out;
  for (const auto& [key, flags] : t.module_imports) {
    // `import os` in f and again at module level share one entry, marked outside; with the one in
    // f alone the mark is missing.
    out.push_back("import " + key.first + "@" + std::to_string(key.second) +
                  (flags.outside_function ? " outside" : ""));
  }
  for (const auto& [key, target] : t.import_bindings) {
    // The level is the number of leading dots: `from . import x` has an empty module and level 1,
    // printed as @1.
    out.push_back("bind " + key_text(key) + "->" + target.module + "@" + std::to_string(target.level));
  }
  // A target can have several sources: in a class body `E = ValueError` yields one edge from the
  // class scope and one from the module, as the name may be found in either.
  for (const auto& [target, source] : t.alias_edges) {
    out.push_back("edge " + key_text(target) + "<-" + key_text(source));
  }
  for (const BindingKey& key : t.mutated_bindings) {
    out.push_back("mutated " + key_text(key));
  }
  for (const std::string& name : t.global_names) {
    out.push_back("global " + name);
  }
  // An expected list without this line also asserts that the namespace is not dynamic.
  if (t.dynamic_namespace) {
    out.push_back("dynamic");
  }
  return out;
}

struct ScopeCase {
  std::string_view name;
  std::string_view source;
  std::vector<std::string> expected;
};

// Scope ids follow the order of opening, from 0 for the module: for a class C with a method m, C
// is 1 and m is 2. A name is recorded under the scope that binds it, not the one that mentions it.
// With `nonlocal E` in g, the store to E.x counts for (E,1), the scope of f; a method's store
// skips the class body's E and counts for (E,0).
TEST(ExceptionScopes, RecordsBindingFactsThroughLexicalScopes) {
  const ScopeCase cases[] = {
      {"empty module", "", {}},
      {"dotted import", "import a.b.c\n", {"import a.b.c@0 outside", "bind (a,0)->a@0"}},
      {"dotted import with alias", "import a.b.c as x\n", {"import a.b.c@0 outside", "bind (x,0)->a.b.c@0"}},
      {"relative import without module", "from . import x\n", {"import @1 outside", "bind (x,0)->@1"}},
      {"star import", "from m import *\n", {"import m@0 outside", "bind (*,0)->m@0"}},
      {"later import wins",
       "import a\nfrom b import a\n",
       {"import a@0 outside", "import b@0 outside", "bind (a,0)->b@0"}},
      {"import inside a function", "def f():\n    import os\n", {"import os@0", "bind (os,1)->os@0"}},
      {"same import at module level later",
       "def f():\n    import os\nimport os\n",
       {"import os@0 outside", "bind (os,0)->os@0", "bind (os,1)->os@0"}},
      {"import inside a lambda body is inside a function", "f = lambda: __import__('x')\n", {"dynamic"}},
      {"alias of a name", "E = ValueError\n", {"edge (E,0)<-(ValueError,0)"}},
      {"alias of a dotted name", "E = errors.Base\n", {"edge (E,0)<-(errors,0)"}},
      {"no edge for tuples and calls", "a, b = X, Y\nE = make()\n", {}},
      {"annotated alias", "E: type = ValueError\n", {"edge (E,0)<-(ValueError,0)"}},
      {"alias in a class body has two sources",
       "class C:\n    E = ValueError\n",
       {"edge (E,1)<-(ValueError,0)", "edge (E,1)<-(ValueError,1)"}},
      {"global declaration",
       "def f():\n    global E\n    E = ValueError\n",
       {"edge (E,0)<-(ValueError,0)", "global E"}},
      {"mangled in a method",
       "class _Cls:\n    def m(self):\n        __e = ValueError\n",
       {"edge (_Cls__e,2)<-(ValueError,0)"}},
      {"dunder names are not mangled",
       "class C:\n    def m(self):\n        __init__ = ValueError\n",
       {"edge (__init__,2)<-(ValueError,0)"}},
      {"no mangling for underscore-only class names",
       "class __:\n    def m(self):\n        __e = ValueError\n",
       {"edge (__e,2)<-(ValueError,0)"}},
      {"walrus in a comprehension binds outside it", "[y := ValueError for _ in z]\n", {"edge (y,0)<-(ValueError,0)"}},
      {"exec is dynamic", "exec(code)\n", {"dynamic"}},
      {"setattr mutates its first argument", "setattr(mod, name, value)\n", {"mutated (mod,0)", "dynamic"}},
      {"a method called exec is not", "obj.exec(code)\n", {}},
      {"qualified builtins.exec is not", "builtins.exec(code)\n", {}},
      {"attribute store and delete", "a.b.c = 1\ndel a.b\n", {"mutated (a,0)"}},
      {"subscript store", "x[0] = 1\n", {}},
      {"augmented attribute store", "a.n += 1\n", {"mutated (a,0)"}},
      {"__class__ in a method is the class binding",
       "class C:\n    def m(self):\n        E = __class__\n",
       {"edge (E,2)<-(C,0)"}},
      {"parameter shadows module name", "def f(E):\n    E.x = 1\n", {"mutated (E,1)"}},
      {"nonlocal reaches the enclosing function",
       "def f():\n    E = 1\n    def g():\n        nonlocal E\n        E.x = 1\n",
       {"mutated (E,1)"}},
      {"class body invisible to methods",
       "class C:\n    E = 1\n    def m(self):\n        E.x = 1\n",
       {"mutated (E,0)"}},
  };
  for (const ScopeCase& c : cases) {
    SCOPED_TRACE(c.name);
    const testing::ParsedSource source = testing::parse_source(std::string(c.source));
    const ExceptionScopeTables tables = run_exception_scopes(source.body());
    EXPECT_FALSE(tables.stopped);
    EXPECT_EQ(render(tables), c.expected);
  }
}

// Pins the boundary from both sides: 65536 entries fit, one more stops the pass.
TEST(ExceptionScopes, StopsAtTheTableLimit) {
  struct Limit {
    std::size_t assignments;
    bool stopped;
  };
  for (const Limit& l : {Limit{65536, false}, Limit{65537, true}}) {
    std::string text;
    // Distinct names make distinct alias edges, so the number of assignments is the number of
    // entries.
    for (std::size_t i = 0; i < l.assignments; ++i) {
      text += "e" + std::to_string(i) + " = ValueError\n";
    }
    const testing::ParsedSource source = testing::parse_source(std::move(text));
    EXPECT_EQ(run_exception_scopes(source.body()).stopped, l.stopped) << l.assignments;
  }
}

// Leading underscores of the class name are dropped before one is put in front, so _Cls and Cls
// both give _Cls__x. No value means that the name is not mangled.
TEST(MangledAndDottedNames, FollowThePrivateNameRule) {
  EXPECT_EQ(mangle_private_name("_Cls", "__x"), "_Cls__x");
  EXPECT_EQ(mangle_private_name("Cls", "__x"), "_Cls__x");
  EXPECT_EQ(mangle_private_name("Cls", "__x__"), std::nullopt);
  EXPECT_EQ(mangle_private_name("Cls", "_x"), std::nullopt);
  EXPECT_EQ(mangle_private_name("___", "__x"), std::nullopt);
  const testing::ParsedSource source = testing::parse_source("a.b.c\nf().x\na[0].b\n");
  const auto dotted = [&](std::size_t i) {
    return expression_dotted_name(*python::as<python::ExprStmt>(source.body()[i])->value);
  };
  // A chain has a dotted name when it goes down to a plain name; a call or a subscript at its root
  // gives no value.
  EXPECT_EQ(dotted(0), "a.b.c");
  EXPECT_EQ(dotted(1), std::nullopt);
  EXPECT_EQ(dotted(2), std::nullopt);
}

}  // namespace
}  // namespace zorbek::discovery
