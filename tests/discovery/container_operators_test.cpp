// container_element_delete through the whole discovery of a file, and the
// emitter on its own where the file-level cut would hide what it emits.

#include "discovery/container_operators.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "discovery/candidate_collector.hpp"
#include "parsed_source.hpp"
#include "test_bed.hpp"

namespace zorbek::discovery {
namespace {

using core::MutationOperator;
using test::BedCase;
using test::run_bed_table;

// A row reads line:column, the original, an arrow and the replacement, with @ and the symbol when
// there is one. Lines count from 1 and columns from 0, in characters. Rows follow the deleted
// element from first to last, and an outer display precedes the ones inside it because it starts
// earlier.
TEST(ContainerElementDelete, EachElementOfADisplayInTurn) {
  // Each kept element is wrapped in parentheses and followed by a comma. The comma matters for
  // tuples: deleting 1 from (1, 2) gives ((2),), still a tuple, where ((2)) would be a plain
  // number. With no element left, the bare brackets remain.
  run_bed_table(
      MutationOperator::container_element_delete,
      {
          {"list",
           "x = [x, y, z]\n",
           {"1:4 [x, y, z] -> [(y),(z),]", "1:4 [x, y, z] -> [(x),(z),]", "1:4 [x, y, z] -> [(x),(y),]"}},
          {"parenthesized tuple", "x = (1, 2)\n", {"1:4 (1, 2) -> ((2),)", "1:4 (1, 2) -> ((1),)"}},
          {"dict",
           "d = {\"k\": 1, \"j\": 2}\n",
           {"1:4 {\"k\": 1, \"j\": 2} -> {(\"j\"): (2),}", "1:4 {\"k\": 1, \"j\": 2} -> {(\"k\"): (1),}"}},
          {"the only list element", "x = [1]\n", {"1:4 [1] -> []"}},
          {"the only tuple element", "x = (1,)\n", {"1:4 (1,) -> ()"}},
          {"the only dict item", "x = {1: 2}\n", {"1:4 {1: 2} -> {}"}},
          {"an element's own parentheses are not part of it",
           "x = [(a), b]\n",
           {"1:4 [(a), b] -> [(b),]", "1:4 [(a), b] -> [(a),]"}},
          {"comments and line breaks stay out",
           "x = [a,  # first\n     b]\n",
           {"1:4 [a,  # first\n     b] -> [(b),]", "1:4 [a,  # first\n     b] -> [(a),]"}},
          {"nested displays, outer first",
           "x = [[1, 2], 3]\n",
           {"1:4 [[1, 2], 3] -> [(3),]", "1:4 [[1, 2], 3] -> [([1, 2]),]", "1:5 [1, 2] -> [(2),]",
            "1:5 [1, 2] -> [(1),]"}},
          {"a parenthesized tuple as index", "a[(1, 2)]\n", {"1:2 (1, 2) -> ((2),)", "1:2 (1, 2) -> ((1),)"}},
          {"characters, not bytes, for the column",
           "s = 'é'; x = [1, 2]\n",
           {"1:13 [1, 2] -> [(2),]", "1:13 [1, 2] -> [(1),]"}},
          {"inside a def", "def f():\n    return [1, 2]\n", {"2:11 [1, 2] -> [(2),] @f", "2:11 [1, 2] -> [(1),] @f"}},
          {"a match guard is no pattern",
           "match v:\n    case x if x in [1, 2]:\n        pass\n",
           {"2:19 [1, 2] -> [(2),]", "2:19 [1, 2] -> [(1),]"}},
      });
}

// Deleting either of two equal neighbours gives the same text, so one candidate stands for both.
// Comparing neighbours is enough: in [x, y, x] the equal elements are separated by y, and the
// three deletions all read differently.
TEST(ContainerElementDelete, EqualNeighboursGiveOneCandidate) {
  run_bed_table(
      MutationOperator::container_element_delete,
      {
          {"two equal", "x = [x, x]\n", {"1:4 [x, x] -> [(x),]"}},
          {"equal pair first", "x = [x, x, y]\n", {"1:4 [x, x, y] -> [(x),(y),]", "1:4 [x, x, y] -> [(x),(x),]"}},
          {"equal but not adjacent",
           "x = [x, y, x]\n",
           {"1:4 [x, y, x] -> [(y),(x),]", "1:4 [x, y, x] -> [(x),(x),]", "1:4 [x, y, x] -> [(x),(y),]"}},
          {"dict items equal only as a whole",
           "d = {a: 1, a: 2}\n",
           {"1:4 {a: 1, a: 2} -> {(a): (2),}", "1:4 {a: 1, a: 2} -> {(a): (1),}"}},
      });
}

// An empty row list means the display gives no candidate. The cases cover empty displays,
// assignment, deletion and loop targets, tuples without their own parentheses, unpacking,
// annotations, and syntax that is not a list, tuple or dict display.
TEST(ContainerElementDelete, DisplaysThatDoNotQualify) {
  run_bed_table(MutationOperator::container_element_delete,
                {
                    {"empty list", "x = []\n", {}},
                    {"empty tuple", "x = ()\n", {}},
                    {"empty dict", "x = {}\n", {}},
                    {"tuple target", "a, b = c\n", {}},
                    {"list target", "[a, b] = c\n", {}},
                    {"deletion target", "del [a]\n", {}},
                    {"for target", "for (a, b) in y:\n    pass\n", {}},
                    {"inside a subscript target", "[a, b][0] = 1\n", {}},
                    {"unparenthesized tuple", "x = 1, 2\n", {}},
                    {"bare returned tuple", "def f():\n    return a, b\n", {}},
                    {"unparenthesized index tuple", "a[1, 2]\n", {}},
                    {"starred element", "x = [*a, b]\n", {}},
                    {"starred tuple element", "x = (*a, b)\n", {}},
                    {"mapping unpacking", "x = {**d, 'k': 1}\n", {}},
                    {"set display", "x = {1, 2}\n", {}},
                    {"comprehension", "x = [i for i in y]\n", {}},
                    {"call arguments", "f(1, 2)\n", {}},
                    {"parameter annotation", "def f(x: [int, str]):\n    pass\n", {}},
                });
}

// One impure element rules out the whole display, even the deletion of its pure neighbour 2.
// Dropping a walrus would lose a binding, and dropping the sole yield would turn a generator into
// an ordinary function. A generator expression is allowed, since creating it does not run its
// body.
TEST(ContainerElementDelete, ImpureDisplaysAreLeftWhole) {
  run_bed_table(MutationOperator::container_element_delete,
                {
                    {"walrus", "x = [(y := 1), 2]\n", {}},
                    {"await", "async def f():\n    return [await g(), 2]\n", {}},
                    {"yield", "def f():\n    x = [(yield), 2]\n", {}},
                    {"yield from deep inside", "def f():\n    x = [g((yield from h)), 2]\n", {}},
                    {"walrus in a dict value", "x = {1: (y := 2)}\n", {}},
                    {"a generator expression is pure",
                     "x = [(i for i in y), 2]\n",
                     {"1:4 [(i for i in y), 2] -> [(2),]", "1:4 [(i for i in y), 2] -> [((i for i in y)),]"}},
                });
}

// The value of an explicit alias is a type, not a runtime list to shorten. Both the imported name
// and the dotted spelling are recognised, while the same value under a list annotation is still
// mutated.
TEST(ContainerElementDelete, TypeAliasValuesAreLeftWhole) {
  run_bed_table(MutationOperator::container_element_delete,
                {
                    {"TypeAlias", "from typing import TypeAlias\nX: TypeAlias = [int, str]\n", {}},
                    {"typing.TypeAlias", "import typing\nX: typing.TypeAlias = [int, str]\n", {}},
                    {"another annotation",
                     "from typing import TypeAlias\nX: list = [int, str]\n",
                     {"2:10 [int, str] -> [(str),]", "2:10 [int, str] -> [(int),]"}},
                });
}

// The collector of one parsed file, for running the emitter directly.
struct CollectorBed {
  // The operator has to be enabled in the request, because build_candidate refuses disabled ones
  // and the bed would then collect nothing.
  explicit CollectorBed(std::string text) : source(testing::parse_source(std::move(text))) {
    request.path = "mod.py";
    request.operators.insert(MutationOperator::container_element_delete);
  }

  // The candidates `emit_container_element_delete` gives for `expression`,
  // collected in a heap far larger than the request's limit.
  std::vector<std::string> emit(std::string_view expression) {
    // The display is looked up by its source text. A text that matches no expression also gives an
    // empty list.
    const python::Expr* expr = testing::find_expr(source, expression);
    if (expr == nullptr) {
      return {};
    }
    const FactIndex facts = build_fact_index(source.body(), source.parsed.tokens, *source.text);
    const core::SourceLineIndex lines = *core::build_source_line_index(*source.text);
    // The inputs refer to this budget instead of copying it, so it is declared before them and
    // lives until the collector is done.
    CandidateTextBudget budget;
    const CandidateInputs inputs{request, *source.text, lines, budget};
    // The heap's size is given directly and ignores max_candidates, so any shortening seen in the
    // result comes from the emitter itself.
    CandidateCollector collector(inputs, facts, AnalysisCancellation(flag), CandidateHeap(1000));
    emit_container_element_delete(collector, *expr);
    std::vector<std::string> out;
    // Candidates of one display share start and operator, so the sorted order is the order in
    // which they were emitted.
    for (const DiscoveredCandidate& c : std::move(collector).take_heap().sort().candidates) {
      out.push_back(c.replacement.str());
    }
    return out;
  }

  testing::ParsedSource source;
  FileAnalysisRequest request;
  std::atomic<std::uint8_t> flag{0};
};

TEST(ContainerElementDelete, OneDisplayEmitsAtMostOneMoreThanTheLimit) {
  CollectorBed bed("x = [x, y, z]\n");
  // A limit of 1 lets two of the three deletions out. The one beyond the limit is enough to show
  // that more exist, without building a text for each element of a long display.
  bed.request.max_candidates = 1;
  EXPECT_EQ(bed.emit("[x, y, z]"), (std::vector<std::string>{"[(y),(z),]", "[(x),(z),]"}));
  bed.request.max_candidates = 0;
  EXPECT_EQ(bed.emit("[x, y, z]"), (std::vector<std::string>{"[(y),(z),]"}));
  // A skipped equal neighbour does not count.
  CollectorBed equal("x = [x, x, y]\n");
  // Deleting the second x repeats the first result and is skipped. Had it used up one of the two
  // places, the deletion of y would be missing here.
  equal.request.max_candidates = 1;
  EXPECT_EQ(equal.emit("[x, x, y]"), (std::vector<std::string>{"[(x),(y),]", "[(x),(x),]"}));
}

TEST(ContainerElementDelete, ACancelledAnalysisEmitsNothing) {
  CollectorBed bed("x = [x, y, z]\n");
  // Set before the emitter runs, so it has to notice the cancellation before its first candidate;
  // otherwise this display would give three.
  bed.flag = 1;
  EXPECT_EQ(bed.emit("[x, y, z]"), std::vector<std::string>{});
}

// Under the same limit the emitter alone lets two candidates out. Discovery of the whole file
// trims them to one and keeps the first in order, the deletion of x.
TEST(ContainerElementDelete, TheWholeFileCutStillApplies) {
  FileAnalysisRequest request;
  request.max_candidates = 1;
  EXPECT_EQ(test::discover_rows("x = [x, y, z]\n", MutationOperator::container_element_delete, request),
            std::vector<std::string>{"1:4 [x, y, z] -> [(y),(z),]"});
}

}  // namespace
}  // namespace zorbek::discovery
