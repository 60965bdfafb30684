// The typing-imports visitor on parsed modules: the names under which a
// module imports the typing names and modules, and a cancelled pass.

#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "discovery/typing_imports.hpp"
#include "parsed_source.hpp"

namespace zorbek::discovery {
namespace {

using testing::names;
using testing::parse;
using testing::Source;

namespace py = ::zorbek::python;

// What is collected is the name a module can use, not the name it imports: `TypeAlias as TA` gives
// `TA` and `typing as t` gives `t`. A star import counts as binding `TypeAlias`, although the
// source does not spell it.
TEST(TypingImportsVisitor, CollectsTheTypingNames) {
  struct Case {
    std::string_view name, source, alias_names, module_names;
  };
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
    // A new visitor for each case, since the names pile up in its fields.
    TypingImportsVisitor v(AnalysisCancellation::never());
    for (const py::Stmt* s : m.module->body) {
      // Handing over the top-level statement is enough for the nested row: the visitor itself
      // descends through the function and the `if` to the import.
      v.visit_stmt(*s);
    }
    EXPECT_EQ(names(v.type_alias_names), c.alias_names);
    EXPECT_EQ(names(v.typing_module_names), c.module_names);
  }
}

TEST(TypingImportsVisitor, CancelledBeforeTheFirstStatement) {
  // An atomic cannot be copied, so the cancellation works on this object; declared first, it
  // outlives the visitor.
  std::atomic<std::uint8_t> flag{1};
  Source m = parse("import typing\nfrom typing import TypeAlias\n");
  // The braces matter: with parentheses this line would declare a function taking a parameter
  // named `flag`.
  TypingImportsVisitor v{AnalysisCancellation(flag)};
  v.visit_body(m.module->body);
  EXPECT_TRUE(v.stopped);
  EXPECT_TRUE(v.type_alias_names.empty());
  EXPECT_TRUE(v.typing_module_names.empty());
}

}  // namespace
}  // namespace zorbek::discovery
