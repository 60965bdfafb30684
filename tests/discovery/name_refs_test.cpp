// The name-reference visitor on parsed modules: value uses of watched names,
// dynamic-namespace uses, and a cancelled pass.

#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "discovery/name_refs.hpp"
#include "parsed_source.hpp"

namespace zorbek::discovery {
namespace {

using testing::names;
using testing::parse;
using testing::Source;

// Walks small parsed modules with the name-reference visitor and checks what it leaves behind: the
// watched names used as values, whether a dynamic-namespace name turned up, and whether the pass
// was stopped. The first test never cancels; the second starts with the flag already set.
TEST(NameRefsVisitor, RecordsValueUsesAndDynamicNames) {
  struct Case {
    std::string_view name, source, referenced;
    bool dynamic;
  };
  // The callee of a direct call is no value use, so f(g) records g alone and f(x)(y) records
  // nothing. Storing and deleting do not count either, but a global declaration does. A dynamic
  // name counts even as an assignment target, though not as an attribute: m.eval(1) leaves the
  // flag unset.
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
  std::atomic<std::uint8_t> flag{1};
  // An uncancelled pass would record f and set dynamic here, so empty results show that nothing
  // was visited.
  Source m = parse("h = f\neval(f)\n");
  const NameSet watched = {"f"};
  NameRefsVisitor v(watched, AnalysisCancellation(flag));
  v.visit_body(m.module->body);
  EXPECT_TRUE(v.stopped);
  EXPECT_TRUE(v.referenced.empty());
  EXPECT_FALSE(v.dynamic);
}

}  // namespace
}  // namespace zorbek::discovery
