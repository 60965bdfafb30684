/*
 * Parses small Python modules, builds exception hierarchy facts from them and compares those
 * facts, written out as text, with expected lines. One table covers what each module-level name is
 * bound to, a second covers imports and the flag for namespaces that cannot be known statically,
 * and a last test covers the error on oversized input. The tables share a helper that reports a
 * failed build and carries on with empty facts, while the size test calls the builder directly
 * because it expects the failure.
 */
#include "discovery/hierarchy_builder.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "discovery/parse_module.hpp"
#include "parsed_source.hpp"
#include "util/overloaded.hpp"

namespace zorbek::discovery {
namespace {

// One line per binding: "name class(base)", "name class(base) init",
// "name import(module[:name][@level])" or "name opaque", then "@offset".
std::vector<std::string> render_bindings(const ModuleHierarchyFacts& facts) {
  std::vector<std::string> out;
  // Lines follow the iteration order of the container, so the expected lists have to be written in
  // that order as well.
  for (const auto& [name, binding] : facts.bindings) {
    // The visit must cover each kind of binding, so adding a kind stops this from compiling until
    // it gets a text of its own here.
    std::string kind = std::visit(
        util::Overloaded{
            [](const ClassBinding& c) { return "class(" + c.base + ")" + (c.default_constructor ? "" : " init"); },
            [](const ModuleImportBinding& i) {
              std::string text = "import(" + i.module;
              // A plain import has no name part: "import a.b.c" gives import(a), because Python
              // binds only the first package. A from-import adds the name after a colon.
              if (i.name) {
                text += ":" + *i.name;
              }
              // The level is the number of leading dots. It is left out for absolute imports,
              // while "from ..pkg import Err as E" ends in @2.
              if (i.level != 0) {
                text += "@" + std::to_string(i.level);
              }
              return text + ")";
            },
            [](const OpaqueBinding&) { return std::string("opaque"); },
        },
        binding.kind);
    // The offset is that of the outermost statement holding the binding, not of the name. NotFound
    // stands at 32, after the 31 characters and the newline of the first class, but a class under
    // an if or after a decorator reports 0.
    out.push_back(name + " " + kind + " @" + std::to_string(binding.offset));
  }
  return out;
}

// The parsed source is destroyed on return while the facts live on, so the facts must own their
// strings and not point into the source.
ModuleHierarchyFacts build(std::string text) {
  const testing::ParsedSource source = testing::parse_source(std::move(text));
  auto facts = build_exception_hierarchy(source.body());
  // An ASSERT macro can't be used here because it returns without a value; the failure is recorded
  // and the next line falls back to empty facts.
  EXPECT_TRUE(facts.has_value());
  return facts ? std::move(*facts) : ModuleHierarchyFacts{};
}

struct BuilderCase {
  std::string_view name;
  std::string_view source;
  std::vector<std::string> bindings;
};

TEST(HierarchyBuilder, BindsQualifyingClassesImportsAndOpaqueNames) {
  // A class keeps its base only with a single plain or dotted base, no keywords, decorator or type
  // parameters, and a body of pass, a docstring, __init__ or __new__. Otherwise it is opaque.
  // Anything that may alter it later has the same effect: rebinding, del, setattr, a global
  // declaration, or an attribute write, even through an alias inside a function. Such a local
  // alias gets no line of its own, nor does a class defined inside a function or another class.
  const BuilderCase cases[] = {
      {"empty module", "", {}},
      {"a base error and a documented subclass",
       "class AppError(Exception): pass\nclass NotFound(AppError):\n    \"\"\"doc\"\"\"\n",
       {"AppError class(Exception) @0", "NotFound class(AppError) @32"}},
      {"initializer and constructor",
       "class A(Exception):\n    def __init__(self): pass\nclass B(Exception):\n    def __new__(cls): pass\n",
       {"A class(Exception) init @0", "B class(Exception) init @49"}},
      {"__init_subclass__ disqualifies",
       "class E(Exception):\n    def __init_subclass__(cls): pass\n",
       {"E opaque @0"}},
      {"ellipsis body", "class E(Exception): ...\n", {"E opaque @0"}},
      {"assignment in the body", "class E(Exception):\n    x = 1\n", {"E opaque @0"}},
      {"two bases", "class E(Exception, Mixin): pass\n", {"E opaque @0"}},
      {"metaclass keyword", "class E(Exception, metaclass=M): pass\n", {"E opaque @0"}},
      {"decorated", "@dec\nclass E(Exception): pass\n", {"E opaque @0"}},
      {"type parameters", "class E[T](Exception): pass\n", {"E opaque @0"}},
      {"called base", "class E(make_base()): pass\n", {"E opaque @0"}},
      {"no base", "class E: pass\n", {"E opaque @0"}},
      {"dotted base", "class E(errors.Base): pass\n", {"E class(errors.Base) @0"}},
      {"defined twice", "class E(Exception): pass\nclass E(Exception): pass\n", {"E opaque @0"}},
      {"reassigned", "class E(Exception): pass\nE = Other\n", {"E opaque @0"}},
      {"imported over", "class E(Exception): pass\nimport E\n", {"E opaque @0"}},
      {"attribute written", "class E(Exception): pass\nE.code = 1\n", {"E opaque @0"}},
      {"setattr", "class E(Exception): pass\nsetattr(E, name, 1)\n", {"E opaque @0"}},
      {"deleted", "class E(Exception): pass\ndel E\n", {"E opaque @0"}},
      {"declared global in a function",
       "class E(Exception): pass\ndef f():\n    global E\n",
       {"E opaque @0", "f opaque @25"}},
      {"mutated through an alias", "class E(Exception): pass\nF = E\nF.x = 1\n", {"E opaque @0", "F opaque @25"}},
      {"mutated through an alias in a function",
       "class E(Exception): pass\ndef f():\n    F = E\n    F.x = 1\n",
       {"E opaque @0", "f opaque @25"}},
      {"under if", "if c:\n    class E(Exception): pass\n", {"E opaque @0"}},
      {"inside a function", "def f():\n    class E(Exception): pass\n", {"f opaque @0"}},
      {"nested class", "class A(Exception):\n    class B(Exception): pass\n", {"A opaque @0"}},
      {"dotted import", "import a.b.c\n", {"a import(a) @0"}},
      {"dotted import with alias", "import a.b.c as x\n", {"x import(a.b.c) @0"}},
      {"relative from-import with alias", "from ..pkg import Err as E\n", {"E import(pkg:Err@2) @0"}},
      {"star import", "from m import *\n", {"* import(m:*) @0"}},
      {"walrus in a def header", "def f(x=(y := 1)): pass\n", {"f opaque @0", "y opaque @0"}},
  };
  for (const BuilderCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(render_bindings(build(std::string(c.source))), c.bindings);
  }
}

TEST(HierarchyBuilder, RecordsImportsAndDynamicNamespaces) {
  struct Flags {
    std::string_view name;
    std::string_view source;
    bool dynamic;
    // Within these strings @ is followed by the import level, but in imported_modules below it is
    // followed by the offset of the statement.
    std::vector<std::string> imports;  // "module@level outside mutated"
    std::vector<std::string> imported_modules;
  };
  // A bare exec call sets the dynamic flag even inside a function; the dotted builtins.exec does
  // not. An import inside a function is recorded without "outside" and is missing from
  // imported_modules, as is the star import. Importing a.b twice keeps offset 0 and not 11, where
  // the second statement starts.
  const Flags cases[] = {
      {"star import", "from m import *\n", true, {"m@0 outside"}, {}},
      {"exec in a function", "def f():\n    exec(code)\n", true, {}, {}},
      {"builtins.exec", "builtins.exec(code)\n", false, {}, {}},
      {"mutated import", "import m\nm.Error = ValueError\n", false, {"m@0 outside mutated"}, {"m@0"}},
      {"nested import", "def f():\n    import pkg.errors\n", false, {"pkg.errors@0"}, {}},
      {"first offset stays", "import a.b\nimport a.b\n", false, {"a.b@0 outside"}, {"a.b@0"}},
  };
  for (const Flags& c : cases) {
    SCOPED_TRACE(c.name);
    const ModuleHierarchyFacts facts = build(std::string(c.source));
    EXPECT_EQ(facts.dynamic, c.dynamic);
    std::vector<std::string> imports;
    // The key pairs module name and level, so a relative and an absolute import of the same name
    // would be separate entries.
    for (const auto& [key, flags] : facts.module_imports) {
      imports.push_back(key.first + "@" + std::to_string(key.second) + (flags.outside_function ? " outside" : "") +
                        (flags.mutated ? " mutated" : ""));
    }
    EXPECT_EQ(imports, c.imports);
    std::vector<std::string> modules;
    for (const auto& [name, offset] : facts.imported_modules) {
      modules.push_back(name + "@" + std::to_string(offset));
    }
    EXPECT_EQ(modules, c.imported_modules);
  }
}

TEST(HierarchyBuilder, FailsWhenTheScopePassReachesItsLimit) {
  std::string text;
  // Each line aliases a builtin class under a new name, e0 to e65536, so no two assignments fall
  // together. The test shows that this many reaches the limit, not where exactly the limit lies.
  for (int i = 0; i < 65537; ++i) {
    text += "e" + std::to_string(i) + " = ValueError\n";
  }
  const testing::ParsedSource source = testing::parse_source(std::move(text));
  // The comparison holds only if the build failed with this very error, so returning partial facts
  // for an oversized module would fail the test.
  EXPECT_EQ(build_exception_hierarchy(source.body()),
            std::unexpected(ExceptionHierarchyError{ExceptionHierarchyError::Kind::HierarchyLimit, 0}));
}

}  // namespace
}  // namespace zorbek::discovery
