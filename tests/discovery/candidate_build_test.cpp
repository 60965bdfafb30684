// Candidate construction and the bounded heap: the request's filters, the
// candidate text budget, the shared source operations, and what the heap
// keeps, discards and reports.

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "discovery/candidate_build.hpp"
#include "discovery/candidate_heap.hpp"

namespace zorbek::discovery {
namespace {

using core::MutationOperator;

// Gives the heap tests a candidate with just a span, an operator name and a replacement set. With
// the default operator and replacement, the start offset alone decides the order between two of
// them.
DiscoveredCandidate at(std::uint64_t start, std::string_view op = "compare_eq_ne", std::string replacement = "!=") {
  DiscoveredCandidate c;
  c.span = {start, 2};
  c.operator_name = op;
  c.replacement = std::move(replacement);
  return c;
}

std::vector<std::uint64_t> starts(const std::vector<DiscoveredCandidate>& cs) {
  std::vector<std::uint64_t> out;
  for (const DiscoveredCandidate& c : cs) {
    out.push_back(c.span.start);
  }
  return out;
}

TEST(CandidateHeap, KeepsTheSmallestCapacityCandidatesAndReportsOverflow) {
  // Turns a request limit into a heap size one larger, so a limit of 2 keeps three candidates. The
  // extra slot lets the heap hold one more than was asked for before it reports anything dropped.
  CandidateHeap heap(candidate_heap_capacity(2));
  for (std::uint64_t s : {30u, 10u, 20u}) {
    heap.push(at(s));
  }
  EXPECT_FALSE(heap.overflowed());
  // 40 is larger than the three starts already held, so the heap discards the newcomer itself.
  // That still counts as overflow, since a distinct candidate was lost.
  heap.push(at(40));
  EXPECT_TRUE(heap.overflowed());
  // Sorting consumes the heap, hence the move. The overflow state travels along in the result, so
  // it can still be read after the heap is gone.
  CandidateHeap::Sorted sorted = std::move(heap).sort();
  EXPECT_TRUE(sorted.overflowed);
  EXPECT_EQ(starts(sorted.candidates), (std::vector<std::uint64_t>{10, 20, 30}));
}

TEST(CandidateHeap, ASmallerCandidateReplacesTheLargestWhenFull) {
  // The constructor takes the capacity itself, not a request limit, so this heap holds exactly
  // two. Pushing 10 evicts 30, the largest held; 25 then loses to 20 and is dropped, leaving 10
  // and 20.
  CandidateHeap heap(2);
  heap.push(at(30));
  heap.push(at(20));
  heap.push(at(10));
  heap.push(at(25));
  EXPECT_EQ(starts(std::move(heap).sort().candidates), (std::vector<std::uint64_t>{10, 20}));
}

TEST(CandidateHeap, ARepeatedKeyIsDroppedWithoutOverflowOrSequence) {
  CandidateHeap heap(2);
  heap.push(at(10, "identity", "a"));
  heap.push(at(10, "identity", "a"));  // same key: dropped, no sequence used
  // A different replacement makes a different key even at the same start and operator. It takes
  // the second and last slot, so had the repeated "a" been stored, this push would have
  // overflowed.
  heap.push(at(10, "identity", "b"));
  EXPECT_FALSE(heap.overflowed());
  const auto sorted = std::move(heap).sort();
  ASSERT_EQ(sorted.candidates.size(), 2u);
  EXPECT_EQ(sorted.candidates[0].replacement, "a");
  EXPECT_EQ(sorted.candidates[1].replacement, "b");
}

TEST(CandidateHeap, EqualStartAndOperatorKeepArrivalOrderAndOperatorsSortByName) {
  // Three levels of order are at work: start, then operator name, then arrival. "zzz" comes first
  // because its start is 1, although its name sorts last, and "(8)" stays ahead of "(6)" because
  // it was pushed first, although its text is the larger.
  CandidateHeap heap(candidate_heap_capacity(std::numeric_limits<std::uint64_t>::max()));
  heap.push(at(5, "integer_literal_neighbor", "(8)"));
  heap.push(at(5, "integer_literal_neighbor", "(6)"));
  heap.push(at(5, "condition_constant", "(True)"));
  heap.push(at(1, "zzz", "x"));
  const auto sorted = std::move(heap).sort();
  std::vector<std::string> order;
  for (const auto& c : sorted.candidates) {
    order.push_back(std::string(c.operator_name) + " " + c.replacement);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"zzz x", "condition_constant (True)", "integer_literal_neighbor (8)",
                                             "integer_literal_neighbor (6)"}));
  EXPECT_FALSE(sorted.overflowed);
}

TEST(CandidateHeap, NoLimitNeverOverflowsAndLimitZeroHoldsOne) {
  // The largest 64-bit value means no limit. Adding the usual extra slot would wrap it to 0, so
  // the capacity has to stay at the maximum.
  EXPECT_EQ(candidate_heap_capacity(std::numeric_limits<std::uint64_t>::max()),
            std::numeric_limits<std::uint64_t>::max());
  CandidateHeap unbounded(candidate_heap_capacity(std::numeric_limits<std::uint64_t>::max()));
  for (std::uint64_t s = 0; s < 1000; ++s) {
    // Starts run down from 1000 to 1, so each push is smaller than everything already held, the
    // case in which a full heap would evict.
    unbounded.push(at(1000 - s));
  }
  EXPECT_FALSE(unbounded.overflowed());
  EXPECT_EQ(unbounded.size(), 1000u);
  // A capacity of 0, passed straight to the constructor, stores nothing, and the first push
  // already counts as overflow.
  CandidateHeap zero(0);
  zero.push(at(1));
  EXPECT_TRUE(zero.overflowed());
  EXPECT_EQ(zero.size(), 0u);
}

// ---- build_candidate ---------------------------------------------------------

class BuildCandidate : public ::testing::Test {
 protected:
  // Lines 1..25, each "x = 1\n"; line 3 also holds "é" at its start.
  void SetUp() override {
    for (int i = 1; i <= 25; ++i) {
      source_ += i == 3 ? "é = 1\n" : "x = 1\n";
    }
    // The index is built once the text is complete, because line and column lookups must describe
    // the same bytes that the spans point into.
    lines_ = *core::build_source_line_index(source_);
    request_.path = "pkg/mod.py";
    request_.operators = {MutationOperator::compare_eq_ne};
  }
  std::uint64_t line_start(int line) const { return static_cast<std::uint64_t>(line - 1) * 6 + (line > 3 ? 1 : 0); }
  // Assembles the inputs anew on each call, so a test can change request_ between calls and see
  // the effect. The end offset is exclusive.
  std::optional<DiscoveredCandidate> build(std::uint64_t start, std::uint64_t end,
                                           std::optional<std::string> symbol = std::nullopt,
                                           MutationOperator op = MutationOperator::compare_eq_ne) {
    CandidateInputs inputs{request_, source_, lines_, budget_};
    return build_candidate(inputs, start, end, "y", op, std::move(symbol));
  }
  std::string source_;
  core::SourceLineIndex lines_;
  FileAnalysisRequest request_;
  CandidateTextBudget budget_;
};

TEST_F(BuildCandidate, FillsTheRecordFromTheSource) {
  const std::uint64_t s = line_start(3);  // "é = 1": "=" is at byte 3, column 2
  std::optional<DiscoveredCandidate> c = build(s + 3, s + 4, "C.m");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->path, "pkg/mod.py");
  EXPECT_EQ(c->original, "=");
  EXPECT_EQ(c->replacement, "y");
  EXPECT_EQ(c->operator_name, "compare_eq_ne");
  EXPECT_EQ(c->symbol, "C.m");
  // build takes a start and an end, while the span stores a start and a length: bytes 15 to 16
  // become {15, 1}.
  EXPECT_EQ(c->span, (core::ByteSpan{s + 3, 1}));
  EXPECT_EQ(c->line, 3u);
  EXPECT_EQ(c->column, 2u);
}

TEST_F(BuildCandidate, RefusesDisabledOperatorsEmptyOrOutsideSpansAndSplitCharacters) {
  const std::uint64_t s = line_start(3);
  // The span 0 to 1 is valid by itself, so the operator is the sole reason for this refusal.
  EXPECT_FALSE(build(0, 1, std::nullopt, MutationOperator::identity)) << "operator not enabled";
  EXPECT_FALSE(build(4, 4)) << "empty span";
  EXPECT_FALSE(build(source_.size() - 1, source_.size() + 1)) << "past the source";
  // "é" fills bytes 12 and 13. A span from 13 starts on its second byte and one ending at 13 cuts
  // it in half, while 12 to 14 below covers the whole character and is accepted.
  EXPECT_FALSE(build(s + 1, s + 3)) << "starts inside é";
  EXPECT_FALSE(build(s, s + 1)) << "ends inside é";
  EXPECT_TRUE(build(s, s + 2));
  EXPECT_TRUE(build(source_.size() - 1, source_.size())) << "a span may end at the source's end";
}

TEST_F(BuildCandidate, LineRangesAreInclusive) {
  request_.line_ranges = {{10, 20}};
  EXPECT_FALSE(build(line_start(9), line_start(9) + 1));
  EXPECT_TRUE(build(line_start(10), line_start(10) + 1));
  EXPECT_TRUE(build(line_start(20), line_start(20) + 1));
  EXPECT_FALSE(build(line_start(21), line_start(21) + 1));
}

TEST_F(BuildCandidate, SymbolSelectorsMatchModuleAndQualifiedName) {
  // A selector is a module and a symbol joined by a colon, or a symbol alone. Both parts match
  // whole dotted components: "C" selects "C.m" but not "Cx", and "pkg.mod" matches the end of
  // "src.pkg.mod" but not of "src.xpkg.mod".
  struct Case {
    std::string_view name, path, selector;
    std::optional<std::string> symbol;
    bool selected;
  };
  const std::vector<Case> cases = {
      {"the class itself", "pkg/mod.py", "pkg.mod:C", "C", true},
      {"a method of the class", "pkg/mod.py", "pkg.mod:C", "C.m", true},
      {"module level never matches", "pkg/mod.py", "pkg.mod:C", std::nullopt, false},
      {"another function", "pkg/mod.py", "pkg.mod:C", "f", false},
      {"a name that only starts alike", "pkg/mod.py", "pkg.mod:C", "Cx", false},
      {"package init is the package", "pkg/__init__.py", "pkg:f", "f", true},
      {"a dotted suffix of the module", "src/pkg/mod.py", "pkg.mod:f", "f", true},
      {"not a component suffix", "src/xpkg/mod.py", "pkg.mod:f", "f", false},
      {"another module", "pkg/other.py", "pkg.mod:f", "f", false},
      {"no module part matches every file", "any/where.py", "f", "f.inner", true},
      {"no module part, other symbol", "any/where.py", "f", "g", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    request_.path = std::string(c.path);
    request_.symbols = {std::string(c.selector)};
    // Span and operator stay fixed and valid, so the path, selector and symbol of the case decide
    // the result.
    EXPECT_EQ(build(0, 1, c.symbol).has_value(), c.selected);
  }
}

TEST(ModuleNameOfPath, DropsTheExtensionAndInit) {
  EXPECT_EQ(module_name_of_path("pkg/mod.py"), "pkg.mod");
  EXPECT_EQ(module_name_of_path("pkg/__init__.py"), "pkg");
  EXPECT_EQ(module_name_of_path("top.py"), "top");
  // Just the last extension goes, and slashes become dots beside the dots already in the path.
  EXPECT_EQ(module_name_of_path("a/b.c/d.tar.py"), "a.b.c.d.tar");
}

TEST(CandidateTextBudget, RefusesPastItsSizeAndStaysExhausted) {
  const std::string source = "a == b\n";
  const auto lines = *core::build_source_line_index(source);
  FileAnalysisRequest request;
  request.operators = {MutationOperator::compare_eq_ne};
  // Two candidates use 8 of the 10 bytes. A third would need 12, so it is refused and the budget
  // becomes exhausted.
  CandidateTextBudget budget(10);  // original "==" + "!=" is 4 bytes
  CandidateInputs inputs{request, source, lines, budget};
  EXPECT_TRUE(build_candidate(inputs, 2, 4, "!=", MutationOperator::compare_eq_ne, std::nullopt));
  EXPECT_TRUE(build_candidate(inputs, 2, 4, "!=", MutationOperator::compare_eq_ne, std::nullopt));
  EXPECT_FALSE(budget.exhausted());
  EXPECT_FALSE(build_candidate(inputs, 2, 4, "!=", MutationOperator::compare_eq_ne, std::nullopt));
  EXPECT_TRUE(budget.exhausted());
  // Original "a" with an empty replacement needs one byte and would fit in the two left over. It
  // is refused because exhaustion is permanent, not because of its size.
  EXPECT_FALSE(build_candidate(inputs, 0, 1, "", MutationOperator::compare_eq_ne, std::nullopt))
      << "an exhausted budget takes nothing, however small";
}

// ---- Source operations ---------------------------------------------------------

TEST(SpanText, RefusesReversedOutsideAndSplitRanges) {
  // "é" occupies bytes 1 and 2, so the text is 5 bytes long. An empty range at 5 is valid and
  // yields an empty text, unlike in build_candidate, which refuses empty spans.
  const std::string_view s = "aé b";
  EXPECT_EQ(span_text(s, 0, 3), "aé");
  EXPECT_EQ(span_text(s, 5, 5), "");
  EXPECT_FALSE(span_text(s, 3, 2));
  EXPECT_FALSE(span_text(s, 0, 6));
  EXPECT_FALSE(span_text(s, 0, 2));
  EXPECT_FALSE(span_text(s, 2, 3));
}

TEST(ApplyCallEdits, AppliesEditsFromTheBackInAnyOrder) {
  const std::string source = "y = x.append(v)\n";
  const std::uint64_t call = 4;
  const std::uint64_t end = 15;
  // Offsets count from the start of the source, not of the call. Working from the back keeps the
  // earlier ones valid: "]" at 14, then "[" at 13, then "extend" over 6 to 12. An edit whose start
  // equals its end inserts without removing.
  const std::vector<CallEdit> edits = {
      {14, 14, "]"},  // before ")"
      {6, 12, "extend"},
      {13, 13, "["},  // after "("
  };
  EXPECT_EQ(apply_call_edits(source, call, end, edits), "x.extend([v])");
  const std::vector<CallEdit> before_span = {{3, 4, "z"}};
  EXPECT_FALSE(apply_call_edits(source, call, end, before_span));
  // The edit reaches 16, which is still inside the 16-byte source but past the call's end at 15.
  // Edits have to stay within the call's span.
  const std::vector<CallEdit> past_text = {{14, 16, "z"}};
  EXPECT_FALSE(apply_call_edits(source, call, end, past_text));
  EXPECT_FALSE(apply_call_edits(source, call, 100, edits)) << "span past the source";
}

}  // namespace
}  // namespace zorbek::discovery
