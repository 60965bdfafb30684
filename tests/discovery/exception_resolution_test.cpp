// The exception_hierarchy operator end to end through the discovery of one
// file: the sites it resolves, the spans and names it writes, the sites it
// skips and the diagnostic that counts them.
#include "discovery/exception_resolution.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "discovery/exception_replacements.hpp"
#include "discovery/hierarchy_prepare.hpp"
#include "test_bed.hpp"

namespace zorbek::discovery {
namespace {

using core::MutationOperator;

// Base(Exception) with the children A and B; K derives from A; Init
// derives from Base and defines an initializer.
constexpr std::string_view k_prelude =
    "class Base(Exception): pass\n"
    "class A(Base): pass\n"
    "class B(Base): pass\n"
    "class K(A): pass\n"
    "class Init(Base):\n"
    "    def __init__(self): pass\n";

std::string with_prelude(std::string_view rest) { return std::string(k_prelude) + std::string(rest); }

// Serves two tables: the first test compares the whole of rows with the candidates found, the
// second reads rows.front() alone. Rows of the second table must therefore hold an entry, "" where
// no diagnostic is expected.
struct ResolutionCase {
  std::string_view name;
  std::string source;
  std::vector<std::string> rows;
};

// Lines count from 1 and columns from 0, so in `raise A` after the prelude A stands at 7:6.
// Replacements lie one step away in the hierarchy: K yields its parent A but not Base. They are
// listed by name, not by relation. Init, which defines an initializer, is offered at an except
// site and left out at a raise.
TEST(ExceptionResolution, ReplacesSitesByRelatedClasses) {
  // With a parameter named A, `raise A` refers to the parameter and yields no row. In the last
  // case f assigns Base, so that name can no longer spell the class there; the site loses this row
  // and keeps B and K.
  const ResolutionCase cases[] = {
      {"raise: parent, raise-safe siblings, children",
       with_prelude("raise A\n"),
       {"7:6 A -> B", "7:6 A -> Base", "7:6 A -> K"}},
      {"the callee of a raised call", with_prelude("raise A('x')\n"), {"7:6 A -> B", "7:6 A -> Base", "7:6 A -> K"}},
      {"the cause is no site", with_prelude("raise K from B\n"), {"7:6 K -> A"}},
      {"bare raise", with_prelude("raise\n"), {}},
      {"except site: every relative",
       with_prelude("try:\n    pass\nexcept A:\n    pass\n"),
       {"9:7 A -> B", "9:7 A -> Base", "9:7 A -> Init", "9:7 A -> K"}},
      {"except star", with_prelude("try:\n    pass\nexcept* K:\n    pass\n"), {"9:8 K -> A"}},
      {"raise of a class that is not raise-safe", with_prelude("raise Init\n"), {}},
      {"except of a class that is not raise-safe",
       with_prelude("try:\n    pass\nexcept Init:\n    pass\n"),
       {"9:7 Init -> A", "9:7 Init -> B", "9:7 Init -> Base"}},
      {"builtin exception", with_prelude("raise ValueError\n"), {}},
      {"a function below the classes sees them",
       with_prelude("def f():\n    raise B\n"),
       {"8:10 B -> A @f", "8:10 B -> Base @f"}},
      {"a function above the classes does not", "def f():\n    raise B\n" + std::string(k_prelude), {}},
      {"a site above the class it names", "raise B\n" + std::string(k_prelude), {}},
      {"a parameter hides the class", with_prelude("def f(A):\n    raise A\n"), {}},
      {"a local import hides the class", with_prelude("def f():\n    from x import A\n    raise A\n"), {}},
      {"a global declaration counts as local", with_prelude("def f():\n    global A\n    raise A\n"), {}},
      {"class attributes hide nothing from methods",
       with_prelude("class C:\n    A = 1\n    def m(self):\n        raise A\n"),
       {"10:14 A -> B @C.m", "10:14 A -> Base @C.m", "10:14 A -> K @C.m"}},
      {"sites directly in a class body are not visited", with_prelude("class C:\n    raise A\n"), {}},
      {"a class inside a function is visited",
       with_prelude("def f():\n    class C:\n        def m(self):\n            raise K\n"),
       {"10:18 K -> A @f.C.m"}},
      {"a relative only spelled inside the function", with_prelude("def f():\n    raise K\n"), {"8:10 K -> A @f"}},
      {"a local name hides a spelling",
       with_prelude("def f():\n    Base = 1\n    raise A\n"),
       {"9:10 A -> B @f", "9:10 A -> K @f"}},
  };
  for (const ResolutionCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Number and order count as well, so a surplus candidate fails the case just as a lost one
    // does.
    EXPECT_EQ(test::discover_rows(c.source, MutationOperator::exception_hierarchy), c.rows);
  }
}

// The exception_hierarchy_skipped diagnostic of a file, or "" without one.
std::string skip_diagnostic(std::string_view source) {
  FileAnalysisRequest request;
  request.operators.insert(MutationOperator::exception_hierarchy);
  const FileAnalysis analysis = test::discover_checked(source, request);
  for (const AnalyzerDiagnostic& d : analysis.diagnostics) {
    if (d.code == PlanDiagnosticCode::exception_hierarchy_skipped) {
      // The diagnostic must carry a position, since line and column are dereferenced; a missing
      // message becomes empty text and shows up as a mismatch.
      return std::to_string(*d.line) + ":" + std::to_string(*d.column) + " " + d.message.value_or("");
    }
  }
  return "";
}

TEST(ExceptionResolution, CountsSkippedSitesByReason) {
  // A site counts under one reason: exec in f also makes the module dynamic, yet `raise A` there
  // adds to disabled_scope and not to untrusted_module. Under the star import, A in f and B in the
  // nested g give 2, while K at module level resolves and adds nothing.
  const ResolutionCase cases[] = {
      {"tuple of classes",
       with_prelude("try:\n    pass\nexcept (A, B):\n    pass\n"),
       {"9:7 exception hierarchy: analysis skipped (unsupported_expression=1)"}},
      {"a parameter",
       with_prelude("def f(A):\n    raise A\n"),
       {"8:10 exception hierarchy: analysis skipped (unresolved_binding=1)"}},
      {"__class__ in a method",
       with_prelude("class C(Exception):\n    def m(self):\n        raise __class__\n"),
       {"9:14 exception hierarchy: analysis skipped (unresolved_binding=1)"}},
      {"an unknown name", "raise Missing\n", {"1:6 exception hierarchy: analysis skipped (unresolved_binding=1)"}},
      {"a class outside every hierarchy",
       "class Plain: pass\nraise Plain\n",
       {"2:6 exception hierarchy: analysis skipped (unresolved_binding=1)"}},
      {"a star import in a function, and the functions in it",
       with_prelude("def f():\n    from m import *\n    raise A\n    def g():\n        raise B\nraise K\n"),
       {"9:10 exception hierarchy: analysis skipped (disabled_scope=2)"}},
      {"exec in a function (which makes the module dynamic too)",
       with_prelude("def f():\n    exec('')\n    raise A\n"),
       {"9:10 exception hierarchy: analysis skipped (disabled_scope=1)"}},
      {"a generic function",
       with_prelude("def f[T]():\n    raise A\n"),
       {"8:10 exception hierarchy: analysis skipped (disabled_scope=1)"}},
      {"a generic class is not visited", with_prelude("class C[T]:\n    def m(self):\n        raise Missing\n"), {""}},
      {"a dynamic module, also for builtins",
       "exec('')\nraise ValueError\n",
       {"2:6 exception hierarchy: analysis skipped (untrusted_module=1)"}},
      {"several reasons, the first site first",
       with_prelude(
           "raise Missing\ndef f():\n    from m import *\n    raise A\ntry:\n    pass\nexcept (A, B):\n    pass\n"
           "raise Other\n"),
       {"7:6 exception hierarchy: analysis skipped (disabled_scope=1, unsupported_expression=1, "
        "unresolved_binding=2)"}},
  };
  for (const ResolutionCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(skip_diagnostic(c.source), c.rows.front());
  }
}

// Sub has no relative but __Err, so the two raise sites differ in their scope alone. In C.m the
// spelling would mean _C__Err, which leaves no replacement; g is outside a class and gets its row.
TEST(ExceptionResolution, PrivateSpellingsAreHiddenInsideClasses) {
  // __Err is spelled only as itself; inside a class body it would be
  // mangled, so its head becomes a local name there.
  const std::string source =
      "class __Err(Exception): pass\nclass Sub(__Err): pass\n"
      "class C:\n    def m(self):\n        raise Sub\n"
      "def g():\n    raise Sub\n";
  EXPECT_EQ(test::discover_rows(source, MutationOperator::exception_hierarchy),
            (std::vector<std::string>{"7:10 Sub -> __Err @g"}));
}

// A package with a base error, two subclasses and a re-export of the base
// through the package's __init__.
std::vector<HierarchyInput> fixture_package() {
  // The test takes the service module as inputs[2], so the order of the entries matters. Denied is
  // not imported by name there, which leaves errors.Denied as its spelling.
  return {
      {"app/__init__.py", "from .errors import AppError\n"},
      {"app/errors.py",
       "class AppError(Exception): pass\nclass NotFound(AppError): pass\nclass Denied(AppError): pass\n"},
      {"app/service.py",
       "from app import AppError\nfrom .errors import NotFound\nimport app.errors as errors\n"
       "def load():\n    try:\n        pass\n    except NotFound:\n        raise AppError()\n"},
  };
}

TEST(ExceptionResolution, UsesAPreparedProjectHierarchy) {
  const std::vector<HierarchyInput> inputs = fixture_package();
  auto summary = prepare_exception_hierarchy(inputs, {""}, {}, AnalysisCancellation::never());
  ASSERT_TRUE(summary.has_value());
  // This is the very string the hierarchy was prepared from; further down, a copy with one added
  // newline is rejected.
  const std::string& source = inputs[2].text;
  FileAnalysisRequest request;
  // Ties the text to its entry in the prepared hierarchy, so it must be spelled as in
  // fixture_package().
  request.path = "app/service.py";
  request.operators.insert(MutationOperator::exception_hierarchy);
  auto analysis = discover_file_candidates(request, source, AnalysisCancellation::never(), &*summary);
  ASSERT_TRUE(analysis.has_value());
  test::expect_discovery_invariants(source, *analysis);
  std::vector<std::string> rows;
  for (const DiscoveredCandidate& c : analysis->candidates) {
    rows.push_back(test::render(c));
  }
  // AppError reaches this module only through the package's re-export,
  // two import hops away: it is not resolved, and spelled only through the
  // module imported as errors.
  EXPECT_EQ(rows, (std::vector<std::string>{"7:11 NotFound -> errors.AppError @load",
                                            "7:11 NotFound -> errors.Denied @load"}));
  ASSERT_EQ(analysis->diagnostics.size(), 1u);
  EXPECT_EQ(analysis->diagnostics[0].message, "exception hierarchy: analysis skipped (unresolved_binding=1)");

  // The prepared hierarchy indexed another text of this file.
  auto changed = discover_file_candidates(request, source + "\n", AnalysisCancellation::never(), &*summary);
  EXPECT_EQ(changed,
            std::unexpected(ExceptionHierarchyError{ExceptionHierarchyError::Kind::HierarchySourceChanged, 0}));
  // ... which is checked with the operator disabled as well, and before the syntax.
  request.operators.clear();
  // This text cannot be parsed, yet the result is the changed-source error, which shows the order
  // of the two checks. The path is still app/service.py, so there is an entry to compare with.
  changed = discover_file_candidates(request, "def (:\n", AnalysisCancellation::never(), &*summary);
  EXPECT_EQ(changed,
            std::unexpected(ExceptionHierarchyError{ExceptionHierarchyError::Kind::HierarchySourceChanged, 0}));
  // A file the hierarchy does not list passes.
  request.path = "app/new.py";
  // Puts back the operator cleared above, so that the empty candidate list comes from the builtin
  // ValueError and not from a disabled operator.
  request.operators.insert(MutationOperator::exception_hierarchy);
  auto unlisted = discover_file_candidates(request, "raise ValueError\n", AnalysisCancellation::never(), &*summary);
  ASSERT_TRUE(unlisted.has_value());
  EXPECT_TRUE(unlisted->candidates.empty());
}

// Around C the parent is P, the child K and the siblings S1 and S2. None defines an initializer,
// so without a limit the four are eligible at a raise, and sorting by name puts the child first.
TEST(HierarchyReplacementChoice, KeepsTheSmallestNamesWithinTheLimit) {
  const std::vector<HierarchyInput> inputs = {
      {"m.py",
       "class P(Exception): pass\nclass C(P): pass\nclass S1(P): pass\nclass S2(P): pass\n"
       "class K(C): pass\n"}};
  auto summary = prepare_exception_hierarchy(inputs, {""}, {}, AnalysisCancellation::never());
  ASSERT_TRUE(summary.has_value());
  const auto choose = [&](std::uint64_t max, const NameSet& locals, std::function<bool()> cancelled) {
    return choose_hierarchy_replacements(*summary, "m.py", "C", 1000, ExceptionSiteKind::Raise, locals, max, cancelled);
  };
  const auto never = [] { return false; };
  using Names = std::vector<std::string>;
  // get_if gives null when the outcome holds another alternative; the marker keeps that apart from
  // an empty list of names.
  const auto names = [](const HierarchyReplacementOutcome& o) {
    const auto* r = std::get_if<HierarchyReplacements>(&o);
    return r != nullptr ? r->names : Names{"<none>"};
  };
  EXPECT_EQ(names(choose(k_no_candidate_limit, {}, never)), (Names{"K", "P", "S1", "S2"}));
  // A limit of 0 still keeps one name and a limit of 2 keeps three: the result holds up to max + 1
  // names from the front of the sorted order.
  EXPECT_EQ(names(choose(0, {}, never)), (Names{"K"}));
  EXPECT_EQ(names(choose(2, {}, never)), (Names{"K", "P", "S1"}));
  EXPECT_EQ(names(choose(k_no_candidate_limit, {"K"}, never)), (Names{"P", "S1", "S2"}));
  // Cancelled at the first question, before a name is found, the choice ends as ignored and not as
  // an empty list.
  EXPECT_TRUE(std::holds_alternative<HierarchyIgnored>(choose(k_no_candidate_limit, {}, [] { return true; })));
  int asked = 0;
  // The callback answers no once and then yes, so the search stops early and returns what it has.
  // That is P although K sorts first: a cancelled result is partial, not the smallest name. The
  // counter is captured by reference, so copies of the callback share it.
  EXPECT_EQ(names(choose(k_no_candidate_limit, {}, [&] { return ++asked > 1; })), (Names{"P"}));
}

TEST(ExceptionResolution, CancellationEndsTheWalk) {
  std::atomic<std::uint8_t> flag{0};
  FileAnalysisRequest request;
  request.path = "pkg/mod.py";
  request.operators.insert(MutationOperator::exception_hierarchy);
  // Set before the call, so the outcome does not depend on timing. Uncancelled, this source gives
  // three candidates, so the error cannot come from a lack of sites.
  flag.store(1);
  EXPECT_EQ(discover_file_candidates(request, with_prelude("raise A\n"), AnalysisCancellation(flag)),
            std::unexpected(ExceptionHierarchyError::cancelled()));
}

}  // namespace
}  // namespace zorbek::discovery
