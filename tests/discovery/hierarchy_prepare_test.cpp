// The project-wide preparation with the class resolution, classification
// and spelling index it runs: small projects in, the summary's tables out.
#include "discovery/hierarchy_prepare.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "discovery/hierarchy_resolve.hpp"
#include "util/overloaded.hpp"

namespace zorbek::discovery {
namespace {

using Error = ExceptionHierarchyError;

// The arguments of one preparation. The default root "" is the project directory itself, so a case
// that lists only modules gets names relative to it. The paths in `prepared` come without text,
// yet they take part in naming and in the package checks.
struct Project {
  std::vector<HierarchyInput> modules;
  std::vector<ModulePath> roots{""};
  std::vector<ModulePath> prepared;
};

// Runs a preparation that is expected to succeed. A failure is reported with its error text and
// replaced by an empty summary, so a table test goes on to its next case instead of reading a
// missing value.
ExceptionHierarchySummary prepare(const Project& p) {
  auto summary = prepare_exception_hierarchy(p.modules, p.roots, p.prepared, AnalysisCancellation::never());
  EXPECT_TRUE(summary.has_value()) << (summary ? "" : exception_hierarchy_error_text(summary.error()));
  return summary ? std::move(*summary) : ExceptionHierarchySummary{};
}

// Gives "name=path" for each entry. One path can appear twice under different names, and the
// expected lists must follow the table's own order.
std::vector<std::string> names(const ExceptionHierarchySummary& s) {
  std::vector<std::string> out;
  for (const auto& [name, path] : s.module_names) {
    out.push_back(name + "=" + path);
  }
  return out;
}

std::vector<std::string> dynamic_modules(const ExceptionHierarchySummary& s) {
  std::vector<std::string> out;
  for (const auto& [path, facts] : s.modules) {
    if (facts.dynamic) {
      out.push_back(path);
    }
  }
  return out;
}

std::string key_text(const ClassKey& k) { return k.path + ":" + k.name; }

// "path:Name" with " < path:Parent" and " safe".
std::vector<std::string> classes(const ExceptionHierarchySummary& s) {
  std::vector<std::string> out;
  for (const auto& [key, info] : s.classes) {
    std::string line = key_text(key);
    if (info.parent) {
      line += " < " + key_text(*info.parent);
    }
    if (info.raise_safe) {
      line += " safe";
    }
    out.push_back(line);
  }
  return out;
}

// The spellings of one module: "spelling@offset=path:Name".
std::vector<std::string> spellings(const ExceptionHierarchySummary& s, const ModulePath& module) {
  std::vector<std::string> out;
  const auto found = s.spellings.find(module);
  // A module without an entry must look different from one whose entry is empty: bare.py below
  // expects an empty list, which proves that it was indexed and merely has nothing to spell.
  if (found == s.spellings.end()) {
    out.push_back("<no entry>");
    return out;
  }
  // The outer order is by class, not by offset, which is why a spelling at offset 26 can precede
  // one at offset 0 in the expected lists.
  for (const auto& [key, list] : found->second) {
    for (const ClassSpelling& sp : list) {
      out.push_back(sp.name + "@" + std::to_string(sp.offset) + "=" + key_text(key));
    }
  }
  return out;
}

// Condenses a binding to text. A from-import reads "import module:name@level" and an import of a
// whole module omits ":name". "absent" means that the name is not bound at all, while "opaque"
// means that it is bound to something that is not followed further.
std::string binding_kind(const ExceptionHierarchySummary& s, const ModulePath& module, const std::string& name) {
  const ModuleHierarchyFacts& facts = s.modules.at(module);
  const auto found = facts.bindings.find(name);
  if (found == facts.bindings.end()) {
    return "absent";
  }
  return std::visit(util::Overloaded{[](const ClassBinding&) { return std::string("class"); },
                                     [](const ModuleImportBinding& i) {
                                       return "import " + i.module + (i.name ? ":" + *i.name : "") + "@" +
                                              std::to_string(i.level);
                                     },
                                     [](const OpaqueBinding&) { return std::string("opaque"); }},
                    found->second.kind);
}

TEST(HierarchyPrepare, NamesModulesUnderTheirImportRoots) {
  struct Case {
    std::string_view name;
    Project project;
    std::vector<std::string> names;
  };
  // Roots are tried in order, and a name settled under an earlier root stays settled. With roots
  // "" and "sub", a.py takes "a", so sub/a.py keeps only "sub.a". A name that two files claim
  // under one root is spoilt for later roots as well: a.py and a/__init__.py clash over "a", and
  // a/a.py cannot take it under root "a", leaving just "a.a".
  const Case cases[] = {
      {"empty project", {}, {}},
      {"project root then src",
       {{{"src/pkg/mod.py", ""}}, {"", "src"}, {}},
       {"pkg.mod=src/pkg/mod.py", "src.pkg.mod=src/pkg/mod.py"}},
      {"the first root decides", {{{"a.py", ""}, {"sub/a.py", ""}}, {"", "sub"}, {}}, {"a=a.py", "sub.a=sub/a.py"}},
      {"ambiguous under one root stays unusable",
       {{{"a.py", ""}, {"a/__init__.py", ""}, {"a/a.py", ""}}, {"", "a"}, {}},
       {"a.a=a/a.py"}},
      {"stdlib shadows get no name", {{{"json.py", ""}, {"typing/x.py", ""}, {"app.py", ""}}}, {"app=app.py"}},
      {"namespace package keeps its module", {{{"pkg/mod.py", ""}}}, {"pkg.mod=pkg/mod.py"}},
      {"a plain module prunes the dotted one", {{{"pkg/mod.py", ""}, {"pkg.py", ""}}}, {"pkg=pkg.py"}},
      {"prepared inputs make names ambiguous", {{{"errors.py", ""}}, {""}, {"errors/__init__.py"}}, {}},
      {"prepared inputs satisfy package checks",
       {{{"pkg/mod.py", ""}}, {""}, {"pkg/__init__.py"}},
       {"pkg=pkg/__init__.py", "pkg.mod=pkg/mod.py"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(names(prepare(c.project)), c.names);
  }
}

TEST(HierarchyPrepare, MarksModulesWhoseNamespaceCannotBeTrusted) {
  struct Case {
    std::string_view name;
    Project project;
    std::vector<std::string> dynamic;
  };
  // The reasons differ in how far they reach. A star import marks the importing module alone, an
  // import cycle marks its members, and an assignment to an attribute of m marks m and its
  // submodules but not the module that assigns. An assignment into builtins marks the whole
  // project, since every module looks names up there. Imports inside functions run later and close
  // no cycle.
  const Case cases[] = {
      {"reached under both names",
       {{{"src/pkg/mod.py", ""}, {"a.py", "import pkg.mod\nimport src.pkg.mod\n"}}, {"", "src"}, {}},
       {"src/pkg/mod.py"}},
      {"reached under one name", {{{"src/pkg/mod.py", ""}, {"a.py", "import pkg.mod\n"}}, {"", "src"}, {}}, {}},
      {"module-level import cycle", {{{"a.py", "import b\n"}, {"b.py", "import a\n"}}}, {"a.py", "b.py"}},
      {"cycle through functions only",
       {{{"a.py", "def f():\n    import b\n"}, {"b.py", "def g():\n    import a\n"}}},
       {}},
      {"a self import", {{{"a.py", "import a\n"}}}, {"a.py"}},
      {"mutated module and its submodules",
       {{{"m/__init__.py", ""}, {"m/sub.py", ""}, {"other.py", ""}, {"x.py", "import m\nm.Error = ValueError\n"}}},
       {"m/__init__.py", "m/sub.py"}},
      {"mutated builtins",
       {{{"a.py", ""}, {"b.py", "import builtins\nbuiltins.ValueError = KeyError\n"}}},
       {"a.py", "b.py"}},
      {"a star import", {{{"a.py", "from m import *\n"}, {"b.py", ""}}}, {"a.py"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(dynamic_modules(prepare(c.project)), c.dynamic);
  }
}

TEST(HierarchyPrepare, LongImportChainsMarkTheirStart) {
  // m0 imports m1 ... up to m<n>: a chain of n steps from m0.
  for (const auto& [steps, start_marked] : {std::pair{255, false}, std::pair{256, true}}) {
    Project project;
    // A chain of n steps needs n + 1 modules; the last one has empty text and ends the chain
    // without forming a cycle.
    for (int i = 0; i <= steps; ++i) {
      std::string text = i < steps ? "import m" + std::to_string(i + 1) + "\n" : "";
      project.modules.push_back({"m" + std::to_string(i) + ".py", std::move(text)});
    }
    const ExceptionHierarchySummary summary = prepare(project);
    EXPECT_EQ(summary.modules.at("m0.py").dynamic, start_marked) << steps;
    // m1 starts one step further on, so in the longer project its chain has 255 steps and stays
    // within the limit. Only the start of the 256-step chain is marked.
    EXPECT_FALSE(summary.modules.at("m1.py").dynamic) << steps;
  }
}

TEST(HierarchyPrepare, RewritesRelativeImports) {
  const std::string importer = "from . import x\nfrom ..base import E\n";
  {
    const ExceptionHierarchySummary s =
        prepare({{{"pkg/__init__.py", ""}, {"pkg/sub/__init__.py", ""}, {"pkg/sub/mod.py", importer}}});
    // The file is pkg.sub.mod, so one dot stands for pkg.sub and two dots for pkg. After the
    // rewrite the level is 0, which marks the import as absolute.
    EXPECT_EQ(binding_kind(s, "pkg/sub/mod.py", "x"), "import pkg.sub:x@0");
    EXPECT_EQ(binding_kind(s, "pkg/sub/mod.py", "E"), "import pkg.base:E@0");
    std::vector<std::string> imports;
    // The table of imports is keyed by module and level and has to be rewritten together with the
    // bindings. Its order is by key, hence pkg.base comes before pkg.sub although the source has
    // them the other way round.
    for (const auto& [key, flags] : s.modules.at("pkg/sub/mod.py").module_imports) {
      imports.push_back(key.first + "@" + std::to_string(key.second));
    }
    EXPECT_EQ(imports, (std::vector<std::string>{"pkg.base@0", "pkg.sub@0"}));
  }
  // Reached under two names (and so without an own name): both dropped.
  const ExceptionHierarchySummary s = prepare({{{"src/pkg/__init__.py", ""},
                                                {"src/pkg/sub/__init__.py", ""},
                                                {"src/pkg/sub/mod.py", importer},
                                                {"user.py", "import pkg.sub.mod\nimport src.pkg.sub.mod\n"}},
                                               {"", "src"},
                                               {}});
  // Without a name for the importing module the dots have no starting point. The bindings stay in
  // place as opaque ones rather than vanishing, so the module still counts x and E as bound.
  EXPECT_EQ(binding_kind(s, "src/pkg/sub/mod.py", "x"), "opaque");
  EXPECT_EQ(binding_kind(s, "src/pkg/sub/mod.py", "E"), "opaque");
  EXPECT_TRUE(s.modules.at("src/pkg/sub/mod.py").module_imports.empty());
}

TEST(HierarchyPrepare, ImportingASubmoduleHidesThePackageBindingOfItsName) {
  const ExceptionHierarchySummary s = prepare({{{"pkg/__init__.py", "class errors(Exception): pass\n"},
                                                {"pkg/errors.py", ""},
                                                {"use.py", "def f():\n    import pkg.errors\n"}}});
  // When Python imports pkg.errors, it sets the attribute `errors` on pkg and so replaces the
  // class defined there. An import inside a function of another module is enough, since it may run
  // at some point.
  EXPECT_EQ(binding_kind(s, "pkg/__init__.py", "errors"), "opaque");
}

TEST(HierarchyPrepare, SyntaxErrorsAndDepthFailures) {
  const ExceptionHierarchySummary s = prepare({{{"bad.py", "def (:\n"}, {"ok.py", ""}}});
  // A file that does not parse is left out of the module table but does not fail the project, and
  // its digest is still recorded.
  EXPECT_TRUE(s.source_digests.contains("bad.py"));
  EXPECT_FALSE(s.modules.contains("bad.py"));
  EXPECT_TRUE(s.modules.contains("ok.py"));

  // Each minus sign nests one expression in the next, so 200 of them go past the depth limit of
  // 128. Unlike a syntax error this fails the whole preparation, and the out parameter names the
  // file responsible.
  const std::string deep = "x = " + std::string(200, '-') + "1\n";
  std::string failing;
  const auto failed = prepare_exception_hierarchy({{"ok.py", ""}, {"deep.py", deep}}, {""}, {},
                                                  AnalysisCancellation::never(), &failing);
  EXPECT_EQ(failed, std::unexpected(Error::depth_exceeded(128)));
  EXPECT_EQ(failing, "deep.py");

  // A chain of operators is no nesting: a module of long sums is indexed.
  std::string sums = "class E(Exception):\n    pass\nSQL = ('select '";
  for (int i = 0; i < 3'000; ++i) {
    sums += " + 'c, '";
  }
  // Ends the parenthesised sum of strings and starts a bare sum of numbers, so both forms are
  // covered with 3,000 operators, far above the nesting limit of 128.
  sums += ")\nN = 1";
  for (int i = 0; i < 3'000; ++i) {
    sums += " + 1";
  }
  sums += "\n";
  const ExceptionHierarchySummary chained = prepare({{{"sums.py", sums}}});
  EXPECT_TRUE(chained.modules.contains("sums.py"));
}

TEST(HierarchyPrepare, CancellationAndTheNameLimit) {
  // The flag is set before the call, so the outcome does not depend on timing.
  const std::atomic<std::uint8_t> flag{1};
  EXPECT_EQ(prepare_exception_hierarchy({{"a.py", ""}}, {""}, {}, AnalysisCancellation(flag)),
            std::unexpected(Error::cancelled()));

  // Each path gives one name under the single root "", so the number of paths is the number of
  // names: 65,536 are accepted and one more fails the preparation. Paths alone are enough to reach
  // the limit; no module text is needed.
  for (const auto& [count, fails] : {std::pair{65536, false}, std::pair{65537, true}}) {
    std::vector<ModulePath> prepared;
    for (int i = 0; i < count; ++i) {
      prepared.push_back("m" + std::to_string(i) + ".py");
    }
    const auto result = prepare_exception_hierarchy({}, {""}, prepared, AnalysisCancellation::never());
    EXPECT_EQ(result.has_value(), !fails) << count;
    if (fails) {
      EXPECT_EQ(result, std::unexpected(Error{Error::Kind::HierarchyLimit, 0}));
    }
  }
}

TEST(HierarchyClassification, WalksTheChainOfSingleBases) {
  struct Case {
    std::string_view name;
    Project project;
    std::vector<std::string> classes;
  };
  // A class is listed only if its bases lead to a builtin exception under Exception; refused
  // classes are simply missing from the expected list. A parent is printed only when it is a
  // project class, so E(ValueError) shows none. An initializer anywhere on the chain removes
  // "safe" from the classes below it as well, as for A and B in the initializer case. Lookups
  // follow one import at most: c.py does not reach a.py through the re-export in b.py.
  const Case cases[] = {
      {"pass body", {{{"a.py", "class E(Exception): pass\n"}}}, {"a.py:E safe"}},
      {"ValueError base", {{{"a.py", "class E(ValueError): pass\n"}}}, {"a.py:E"}},
      {"BaseException is no builtin root", {{{"a.py", "class E(BaseException): pass\n"}}}, {}},
      {"derives from a non-exception", {{{"a.py", "class Base(object): pass\nclass E(Base): pass\n"}}}, {}},
      {"parent below its child",
       {{{"a.py", "class A(Exception): pass\nclass B(A): pass\n"}}},
       {"a.py:A safe", "a.py:B < a.py:A safe"}},
      {"base not yet visible", {{{"a.py", "class B(A): pass\nclass A(Exception): pass\n"}}}, {"a.py:A safe"}},
      {"initializer on the chain",
       {{{"a.py", "class A(Exception):\n    def __init__(self): pass\nclass B(A): pass\n"}}},
       {"a.py:A", "a.py:B < a.py:A"}},
      {"cycle across modules",
       {{{"a.py", "from b import B\nclass A(B): pass\n"}, {"b.py", "from a import A\nclass B(A): pass\n"}}},
       {}},
      {"builtins aliases",
       {{{"a.py",
          "from builtins import ValueError as VE\nimport builtins as b\n"
          "class E(VE): pass\nclass K(b.KeyError): pass\nclass N(b.errors.KeyError): pass\n"}}},
       {"a.py:E", "a.py:K"}},
      {"a rebound builtin name", {{{"a.py", "class E(Exception): pass\nException = 1\n"}}}, {}},
      {"class defined in a function", {{{"a.py", "def f():\n    class E(Exception): pass\n"}}}, {}},
      {"dotted import of the base module",
       {{{"pkg/__init__.py", ""},
         {"pkg/errors.py", "class Base(Exception): pass\n"},
         {"app.py", "import pkg.errors\nclass E(pkg.errors.Base): pass\n"}}},
       {"app.py:E < pkg/errors.py:Base safe", "pkg/errors.py:Base safe"}},
      {"a from-import never resolves a dotted rest",
       {{{"pkg/__init__.py", ""},
         {"pkg/errors.py", "class Base(Exception): pass\n"},
         {"app.py", "from pkg import errors\nclass E(errors.Base): pass\n"}}},
       {"pkg/errors.py:Base safe"}},
      {"package attribute without importing the submodule",
       {{{"pkg/__init__.py", ""},
         {"pkg/errors.py", "class Base(Exception): pass\n"},
         {"app.py", "import pkg\nclass E(pkg.errors.Base): pass\n"}}},
       {"pkg/errors.py:Base safe"}},
      {"import as alias of a dotted module",
       {{{"a/__init__.py", ""},
         {"a/b/__init__.py", ""},
         {"a/b/c.py", "class Base(Exception): pass\n"},
         {"app.py", "import a.b.c as x\nclass E(x.Base): pass\n"}}},
       {"a/b/c.py:Base safe", "app.py:E < a/b/c.py:Base safe"}},
      {"relative sibling import",
       {{{"pkg/__init__.py", ""},
         {"pkg/base.py", "class Base(Exception): pass\n"},
         {"pkg/more.py", "from .base import Base\nclass More(Base): pass\n"}}},
       {"pkg/base.py:Base safe", "pkg/more.py:More < pkg/base.py:Base safe"}},
      {"one import hop only",
       {{{"a.py", "class Base(Exception): pass\n"},
         {"b.py", "from a import Base\n"},
         {"c.py", "from b import Base\nclass E(Base): pass\n"}}},
       {"a.py:Base safe"}},
      {"a dynamic module resolves nothing",
       {{{"a.py", "class Base(Exception): pass\nexec('')\n"}, {"b.py", "from a import Base\nclass E(Base): pass\n"}}},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(classes(prepare(c.project)), c.classes);
  }
}

TEST(HierarchyClassification, StopsAfter256ProjectClasses) {
  for (const auto& [length, classified] : {std::pair{256, true}, std::pair{257, false}}) {
    std::string text = "class C0(Exception): pass\n";
    // Each class derives from the one before it, so the last class has all `length` project
    // classes on its chain, itself included.
    for (int i = 1; i < length; ++i) {
      text += "class C" + std::to_string(i) + "(C" + std::to_string(i - 1) + "): pass\n";
    }
    const ExceptionHierarchySummary s = prepare({{{"a.py", text}}});
    // Only the end of the chain is checked: C255 is still classified with 256 classes, and C256 is
    // not with 257.
    EXPECT_EQ(s.classes.contains(ClassKey{"a.py", "C" + std::to_string(length - 1)}), classified) << length;
  }
}

TEST(HierarchyResolve, ResolvesNamesFromAVisibilityOffset) {
  const ExceptionHierarchySummary s =
      prepare({{{"pkg/__init__.py", ""},
                {"pkg/errors.py", "class E(Exception): pass\n"},
                {"app.py", "X = 1\nimport pkg.errors\nclass Local(Exception): pass\nX = 2\n"}}});
  struct Case {
    std::string_view name;
    std::uint64_t offset;
    std::optional<std::string> resolved;
  };
  // A binding becomes visible at the offset where its statement starts. "X = 1" and its newline
  // take 6 bytes, so the import is visible from 6 but not from 5; the import line takes 18 more,
  // which puts Local at 24. Offset 1000 lies past the end of the text and sees everything.
  const Case cases[] = {
      {"pkg.errors.E", 1000, "pkg/errors.py:E"},
      {"pkg.errors.E", 5, std::nullopt},  // before `import pkg.errors`
      {"pkg.errors.E", 6, "pkg/errors.py:E"},
      {"Local", 24, "app.py:Local"},
      {"Local", 23, std::nullopt},
      {"Local.Inner", 1000, std::nullopt},
      {"X", 1000, std::nullopt},
      {"X.E", 1000, std::nullopt},
      {"pkg.E", 1000, std::nullopt},
      {"Missing", 1000, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " from " + std::to_string(c.offset));
    const std::optional<ClassKey> key = resolve_exception_class(s, "app.py", c.name, c.offset);
    EXPECT_EQ(key ? std::optional<std::string>(key_text(*key)) : std::nullopt, c.resolved);
  }
  EXPECT_EQ(resolve_builtin_exception(s.modules, "app.py", "ValueError", 0), "ValueError");
  EXPECT_EQ(resolve_builtin_exception(s.modules, "app.py", "BaseException", 0), std::nullopt);
  // A module that is not in the table resolves nothing, not even a plain builtin name.
  EXPECT_EQ(resolve_builtin_exception(s.modules, "missing.py", "ValueError", 0), std::nullopt);
}

TEST(HierarchySpellings, IndexesEveryNameAClassCanBeWrittenUnder) {
  const Project project{{{"pkg/__init__.py", ""},
                         {"pkg/errors.py", "class Base(Exception): pass\nclass Child(Base): pass\n"},
                         {"pkg/codes.py", "class Code(Exception): pass\n"},
                         {"app.py", "from pkg.errors import Base as B\nimport pkg.errors\n"},
                         {"alias.py", "import pkg.errors as errs\nimport pkg.codes\n"},
                         {"bare.py", "import pkg\n"},
                         {"nested.py", "def f():\n    import pkg.errors\n"}}};
  const ExceptionHierarchySummary s = prepare(project);
  // The from-import makes only Base available, under its alias at offset 0. Child is reachable
  // solely through `import pkg.errors`, which starts at 33, after the 32 characters and the
  // newline of the first line.
  EXPECT_EQ(spellings(s, "app.py"),
            (std::vector<std::string>{"B@0=pkg/errors.py:Base", "pkg.errors.Base@33=pkg/errors.py:Base",
                                      "pkg.errors.Child@33=pkg/errors.py:Child"}));
  // `import pkg.codes` binds pkg, through which the module imported as
  // errs is reachable too.
  EXPECT_EQ(spellings(s, "alias.py"),
            (std::vector<std::string>{"pkg.codes.Code@26=pkg/codes.py:Code", "errs.Base@0=pkg/errors.py:Base",
                                      "pkg.errors.Base@26=pkg/errors.py:Base", "errs.Child@0=pkg/errors.py:Child",
                                      "pkg.errors.Child@26=pkg/errors.py:Child"}));
  // `import pkg` alone does not load pkg.errors, so no class can be written through it. The import
  // in nested.py binds a local name of f, which gives the module no spelling either.
  EXPECT_EQ(spellings(s, "bare.py"), std::vector<std::string>{});
  EXPECT_EQ(spellings(s, "nested.py"), std::vector<std::string>{});
  EXPECT_EQ(spellings(s, "pkg/errors.py"),
            (std::vector<std::string>{"Base@0=pkg/errors.py:Base", "Child@28=pkg/errors.py:Child"}));
  // The child table is the reverse of the parent links and is keyed by the parent class.
  EXPECT_EQ(s.children.at(ClassKey{"pkg/errors.py", "Base"}), (std::set<ClassKey>{{"pkg/errors.py", "Child"}}));
}

TEST(HierarchySpellings, FailsOverTheSpellingBudget) {
  // 257 classes, spelled in their module and in 255 importers (with one
  // further spelling each): 257 + 255 * 257 > 65536.
  std::string errors = "class C0(Exception): pass\n";
  // The classes derive directly from Exception rather than from each other, so the limit on chain
  // length plays no part here.
  for (int i = 1; i < 257; ++i) {
    errors += "class C" + std::to_string(i) + "(Exception): pass\n";
  }
  Project project{{{"errors.py", errors}}};
  for (int i = 0; i < 255; ++i) {
    project.modules.push_back({"user" + std::to_string(i) + ".py", "import errors\n"});
  }
  EXPECT_EQ(prepare_exception_hierarchy(project.modules, project.roots, {}, AnalysisCancellation::never()),
            std::unexpected(Error{Error::Kind::HierarchyLimit, 0}));
  // Keeps errors.py, which is the first entry, and 199 importers: 257 + 199 * 257 = 51,400
  // spellings, which is within the budget.
  project.modules.resize(200);
  EXPECT_TRUE(prepare_exception_hierarchy(project.modules, project.roots, {}, AnalysisCancellation::never()));
}

}  // namespace
}  // namespace zorbek::discovery
