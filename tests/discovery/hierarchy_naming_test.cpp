/*
 * Tables of inputs and expected answers pin down a few small naming functions: a file path becomes
 * a dotted module name, a relative import becomes an absolute one, and a name is checked against
 * the packages above it. In the first two, std::nullopt means that no usable name exists; for the
 * package chain it means that nothing conflicts. Two membership tests cover builtin exception
 * classes and standard-library roots. The tests share no state.
 */
#include "discovery/hierarchy_naming.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace zorbek::discovery {
namespace {

using Name = std::optional<std::string>;

TEST(ModuleNameForPath, NamesFilesUnderTheirRoot) {
  struct Case {
    std::string_view path;
    std::string_view root;
    Name expected;
  };
  // The root matches whole path components, so srcx/x.py is not under src, and both "." and ""
  // stand for the project root. Only the last suffix is cut. The first component of the result
  // decides a clash with the standard library: json/tool.py is refused, but lib/json.py becomes
  // lib.json.
  const Case cases[] = {
      {"src/pkg/mod.py", "src", "pkg.mod"},
      {"src/pkg/__init__.py", "src", "pkg"},
      {"src/__init__.py", "src", std::nullopt},
      {"tests/x.py", "src", std::nullopt},
      {"srcx/x.py", "src", std::nullopt},
      {"pkg/mod.py", ".", "pkg.mod"},
      {"pkg/mod.py", "", "pkg.mod"},
      {"a.tar.gz", ".", "a.tar"},
      {".hidden", "", ".hidden"},
      {"json/tool.py", ".", std::nullopt},
      {"json.py", "", std::nullopt},
      {"typing/x.py", "", std::nullopt},
      {"__main__.py", ".", std::nullopt},
      {"__init__.py", "", std::nullopt},
      {"jsonx.py", "", "jsonx"},
      {"lib/json.py", "", "lib.json"},
      {"src/a/b/c.py", "src/a", "b.c"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " under '" + std::string(c.root) + "'");
    EXPECT_EQ(module_name_for_path(c.path, c.root), c.expected);
  }
}

TEST(ResolveRelativeImport, ClimbsFromTheContainingPackage) {
  struct Case {
    std::string_view file;
    std::string_view module;
    std::string_view text;
    std::uint32_t level;
    Name expected;
  };
  // Level 1 is the containing package: pkg.mod loses its last part, while pkg/__init__.py already
  // is the package and keeps its name. A further level drops one more part, so b at level 2 from
  // pkg.sub.mod gives pkg.b.
  const Case cases[] = {
      {"pkg/mod.py", "pkg.mod", "", 1, "pkg"},
      {"pkg/__init__.py", "pkg", "", 1, "pkg"},
      {"pkg/mod.py", "pkg.mod", "", 2, std::nullopt},
      {"pkg/sub/mod.py", "pkg.sub.mod", "b", 2, "pkg.b"},
      {"pkg/sub/mod.py", "pkg.sub.mod", "base", 1, "pkg.sub.base"},
      {"mod.py", "mod", "", 1, std::nullopt},
      {"mod.py", "mod", "x", 1, std::nullopt},
      {"pkg/sub/__init__.py", "pkg.sub", "x", 2, "pkg.x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.module) + " level " + std::to_string(c.level) + " " + std::string(c.text));
    EXPECT_EQ(resolve_relative_import(c.file, c.module, c.text, c.level), c.expected);
  }
}

TEST(PackageChainConflict, ReportsAncestorsThatAreNoPackageOfTheModule) {
  struct Case {
    std::string_view name;
    std::map<std::string, ModulePath, std::less<>> names;
    Name expected;
  };
  const Case cases[] = {
      {"no ancestor in the table", {{"a.b.c", "a/b/c.py"}}, std::nullopt},
      {"a plain module as ancestor", {{"a.b", "a/b.py"}, {"a.b.c", "a/b/c.py"}}, "a.b.c"},
      {"a package elsewhere", {{"a.b", "other/a/b/__init__.py"}, {"a.b.c", "a/b/c.py"}}, "a.b.c"},
      {"its own package", {{"a", "a/__init__.py"}, {"a.b", "a/b/__init__.py"}, {"a.b.c", "a/b/c.py"}}, std::nullopt},
      {"an outer ancestor that conflicts", {{"a", "a.py"}, {"a.b.c", "a/b/c.py"}}, "a.b.c"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The answer is the module asked about, not the ancestor in its way: a.py clashing with a.b.c
    // still yields a.b.c. Ancestors missing from the table are no conflict.
    EXPECT_EQ(package_chain_conflict(c.names, "a.b.c", c.names.at("a.b.c")), c.expected);
  }
}

TEST(BuiltinExceptionClass, HoldsExceptionAndItsBuiltinSubclassesOnly) {
  for (std::string_view name :
       {"Exception", "ValueError", "EnvironmentError", "IOError", "PendingDeprecationWarning", "OSError", "Warning"}) {
    EXPECT_TRUE(is_builtin_exception_class(name)) << name;
  }
  // ExceptionGroup is refused although Python derives it from Exception too.
  for (std::string_view name : {"BaseException", "KeyboardInterrupt", "SystemExit", "GeneratorExit", "ExceptionGroup",
                                "valueerror", "", "Exceptio"}) {
    EXPECT_FALSE(is_builtin_exception_class(name)) << name;
  }
}

TEST(StdlibModuleRoot, MatchesWholeLinesOnly) {
  for (std::string_view name : {"__future__", "zoneinfo", "os", "json", "cProfile", "__main__"}) {
    EXPECT_TRUE(is_stdlib_module_root(name)) << name;
  }
  // "o" and "jso" are mere beginnings of real names, so a prefix or substring match would wrongly
  // accept them.
  for (std::string_view name :
       {"", "o", "jso", "Json", "# CPython 3.14 standard-library and frozen module roots, plus __main__.", "zoneinfo\r",
        "pkg"}) {
    EXPECT_FALSE(is_stdlib_module_root(name)) << name;
  }
}

}  // namespace
}  // namespace zorbek::discovery
