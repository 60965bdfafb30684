// The per-file driver: syntax errors, the limit and its diagnostic, the
// merge order, filters of the request and cancellation.

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <set>

#include "discovery/discover_file.hpp"
#include "discovery/discovery_hash.hpp"
#include "flow_test_sites.hpp"
#include "small_stack.hpp"
#include "test_bed.hpp"

namespace zorbek::discovery {
namespace {

using core::MutationOperator;

// Runs small Python sources through the per-file discovery and checks what comes back: candidates
// in order, the truncated mark and the diagnostics. request_with builds the usual request for
// pkg/mod.py, and rendered turns candidates into text for comparison. Bad syntax, the candidate
// limit and the two budgets still give an analysis with a diagnostic, while cancellation and too
// deep nesting give an error and no analysis. The merge of the lists is also tested alone, with
// hand-made candidates. One test changes the shared hash seed and has to put it back.
FileAnalysisRequest request_with(std::initializer_list<MutationOperator> ops,
                                 std::uint64_t limit = k_no_candidate_limit) {
  FileAnalysisRequest r;
  r.path = "pkg/mod.py";
  r.operators = ops;
  r.max_candidates = limit;
  return r;
}

// Keeps the order of the analysis, so comparing the result with a list of strings tests the order
// of the candidates as well as their content.
std::vector<std::string> rendered(const FileAnalysis& a) {
  std::vector<std::string> out;
  for (const auto& c : a.candidates) {
    out.push_back(std::string(c.operator_name) + " " + test::render(c));
  }
  return out;
}

// Message, line and column are all absent, since the limit concerns the file and no place in it.
// The limit test compares the whole value, so adding any of them fails it.
const AnalyzerDiagnostic k_limit{"pkg/mod.py", std::nullopt, std::nullopt, std::nullopt,
                                 PlanDiagnosticCode::candidate_limit};

TEST(DiscoverFile, EmptyFileYieldsNothing) {
  const FileAnalysis a = test::discover_checked("", request_with({MutationOperator::compare_eq_ne}));
  EXPECT_EQ(a, FileAnalysis{});
}

TEST(DiscoverFile, SyntaxErrorYieldsOneDiagnosticAndNoCandidates) {
  // The first line alone would give a candidate; the error on the second line discards it too.
  const FileAnalysis a = test::discover_checked("a == b\ndef (:\n", request_with({MutationOperator::compare_eq_ne}));
  EXPECT_EQ(a, invalid_syntax_analysis("pkg/mod.py"));
  ASSERT_EQ(a.diagnostics.size(), 1u);
  EXPECT_EQ(a.diagnostics[0].code, PlanDiagnosticCode::invalid_syntax);
  EXPECT_FALSE(a.diagnostics[0].message);
  EXPECT_FALSE(a.diagnostics[0].line);
}

TEST(DiscoverFile, LimitCutsInFinalOrderAndReportsOnce) {
  const std::string_view source = "a == b\nc == d\ne == f\n";
  struct Case {
    std::string_view name;
    std::uint64_t limit;
    std::size_t kept;
    bool truncated;
  };
  // Truncated means that a candidate was left out, not that the limit was met: of three
  // comparisons, limit 3 keeps all and reports nothing, while limit 2 keeps two and sets the mark.
  // Limit 0 is a real limit that keeps none.
  const Case cases[] = {
      {"limit zero", 0, 0, true},
      {"one below", 2, 2, true},
      {"exactly the candidates", 3, 3, false},
      {"no limit", k_no_candidate_limit, 3, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const FileAnalysis a = test::discover_checked(source, request_with({MutationOperator::compare_eq_ne}, c.limit));
    EXPECT_EQ(a.candidates.size(), c.kept);
    EXPECT_EQ(a.truncated, c.truncated);
    // Limit 0 leaves out three candidates and still expects a single entry: one report for the
    // file, not one for each candidate lost.
    EXPECT_EQ(a.diagnostics,
              c.truncated ? std::vector<AnalyzerDiagnostic>{k_limit} : std::vector<AnalyzerDiagnostic>{});
    if (c.kept >= 2) {
      EXPECT_EQ(a.candidates[0].line, 1u);
      EXPECT_EQ(a.candidates[1].line, 2u);
    }
  }
}

TEST(DiscoverFile, TheTextBudgetEndsTheFilesCandidatesWithADiagnosticOfItsOwn) {
  // Deleting one element of the list rewrites the whole display: each
  // candidate costs about twice the display's text.
  std::string list = "xs = [";
  // The numbers and separators take 10 * 3 + 90 * 4 + 100 * 5 = 890 bytes, 892 with the brackets.
  // At about 1,780 bytes a candidate, a budget of 16,384 has room for roughly nine: more than none
  // and far fewer than 200, as the checks need.
  for (int i = 0; i < 200; ++i) {
    list += std::to_string(i) + ", ";
  }
  list += "]\ny = a == b\n";
  FileAnalysisRequest request = request_with({MutationOperator::container_element_delete});
  request.candidate_text_budget = 16 * 1024;
  const FileAnalysis a = test::discover_checked(list, request);
  EXPECT_FALSE(a.truncated);
  EXPECT_FALSE(a.candidates.empty());
  EXPECT_LT(a.candidates.size(), 200u);
  const AnalyzerDiagnostic budget{"pkg/mod.py",
                                  "candidate text budget of 16384 bytes reached; the file's later candidates were "
                                  "not analysed",
                                  std::nullopt, std::nullopt, PlanDiagnosticCode::candidate_text_budget};
  EXPECT_EQ(a.diagnostics, std::vector<AnalyzerDiagnostic>{budget});
  // The default budget is named in MiB; a file within it reports nothing.
  const FileAnalysis within = test::discover_checked(list, request_with({MutationOperator::container_element_delete}));
  EXPECT_EQ(within.candidates.size(), 200u);
  EXPECT_TRUE(within.diagnostics.empty());
  request.candidate_text_budget = 2 * 1024 * 1024;
  // The blanks inside the brackets make this display alone larger than the 2 MiB budget. Only the
  // wording matters here: this budget is named in MiB, the one of 16 KiB in bytes.
  list.insert(0, "zs = [" + std::string(3 * 1024 * 1024, ' ') + "1, 2]\n");
  EXPECT_EQ(test::discover_checked(list, request).diagnostics.at(0).message,
            "candidate text budget of 2 MiB reached; the file's later candidates were not analysed");
}

TEST(DiscoverFile, AFunctionPastItsFlowBudgetLosesItsAnnotationCandidatesWithADiagnostic) {
  // Each level's finally body is entered in two states (an alias bound
  // before the return or not), so the analysis of f doubles per level.
  constexpr int k_levels = 18;
  std::string source = "import typing\ndef f(a, x: typing.Optional[int]):\n";
  std::string indent = "    ";
  // Each level nests in the finally body of the one before. Two entry states a level make 4 after
  // two levels and 2^18 = 262,144 after 18, from a source of fewer than 100 lines.
  for (int level = 0; level < k_levels; ++level) {
    const std::string body = indent + "    ";
    source += indent + "try:\n" + body + "if a:\n" + body + "    import typing as t" + std::to_string(level) + "\n" +
              body + "    return\n" + indent + "finally:\n";
    indent = body;
  }
  // Stands in the innermost finally body. Its type equals the parameter's, so a second int among
  // the replacements would show that it was not skipped.
  source += indent + "y: typing.Optional[int] = None\n";
  // g follows f and has an annotation in its own body; both must survive, because f running out
  // takes nothing from g.
  source += "def g(v: typing.Optional[str]):\n    w: typing.Optional[bytes] = None\n";
  const FileAnalysis a = test::discover_checked(source, request_with({MutationOperator::type_nullable_remove}));
  std::vector<std::string> replacements;
  for (const DiscoveredCandidate& c : a.candidates) {
    replacements.push_back(c.replacement.str());
  }
  // f's parameter annotation is read before its body: it is kept.
  EXPECT_EQ(replacements, (std::vector<std::string>{"int", "str", "bytes"}));
  ASSERT_EQ(a.diagnostics.size(), 1u);
  const AnalyzerDiagnostic& d = a.diagnostics[0];
  EXPECT_EQ(d.code, PlanDiagnosticCode::flow_analysis_budget);
  EXPECT_EQ(d.line, 2u);
  EXPECT_EQ(d.column, 0u);
  ASSERT_TRUE(d.message);
  // Only the start and the end of the message are compared, so the size of the budget can change
  // without breaking the test.
  EXPECT_TRUE(d.message->starts_with("flow analysis of function f passed its budget of ")) << *d.message;
  EXPECT_TRUE(d.message->ends_with(" statement visits; its type-annotation candidates were skipped")) << *d.message;
}

TEST(DiscoverFile, TheFlowBudgetHoldsAtModuleLevelInAClassBodyAndInAMethod) {
  constexpr int k_levels = 8;
  struct Case {
    std::string_view name;
    std::string source;
    std::vector<std::string> candidates;
    std::string_view scope;  // as the diagnostic names it
    std::uint32_t line;
    std::uint32_t column;
  };
  // The comparison does not depend on the flow analysis and stays in every case; the annotation of
  // w is lost only when the module itself runs out.
  const std::string k_outside = "k = a == b\nw: int = 0\n";
  // The loop takes 11 lines a level and two more; in every case it starts
  // on line 6, so the first line after it is this one.
  const std::string after = std::to_string(8 + 11 * k_levels);
  const std::string after_next = std::to_string(9 + 11 * k_levels);
  // The scope that runs out decides what is lost: the module loses every annotation, a class body
  // its own and those of its methods, a method only those in its body. Standing before the loop
  // does not help: w in the first case and z in the second are dropped as well.
  const std::vector<Case> cases = {
      {"at module level",
       k_outside + testing::nested_finally_loop(k_levels, "") + "def g(v: bytes): pass\n",
       // The whole file's flow candidates go; the token candidate stays.
       {"compare_eq_ne 1:6 == -> !="},
       "the module",
       1,
       0},
      {"in a class body",
       k_outside + "class C:\n    z: str = ''\n    def early(self, p: float): pass\n" +
           testing::nested_finally_loop(k_levels, "    ") + "def g(v: bytes): pass\n",
       // The class goes with its methods; the module around it stays.
       {"compare_eq_ne 1:6 == -> !=", "type_nullable_add 2:3 int -> int | None",
        "type_nullable_add " + after + ":9 bytes -> bytes | None @g"},
       "class C",
       3,
       0},
      {"in a method",
       k_outside + "class C:\n    z: str = ''\n    def m(self, p: float):\n" +
           testing::nested_finally_loop(k_levels, "        ") +
           "    def n(self, q: bool): pass\ndef g(v: bytes): pass\n",
       // Only the method's body goes; its parameter annotation is read
       // before the body, in the class.
       {"compare_eq_ne 1:6 == -> !=", "type_nullable_add 2:3 int -> int | None",
        "type_nullable_add 4:7 str -> str | None @C", "type_nullable_add 5:19 float -> float | None @C.m",
        "type_nullable_add " + after + ":19 bool -> bool | None @C.n",
        "type_nullable_add " + after_next + ":9 bytes -> bytes | None @g"},
       "function C.m",
       5,
       4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const FileAnalysis a = test::discover_checked(
        c.source, request_with({MutationOperator::type_nullable_add, MutationOperator::compare_eq_ne}));
    EXPECT_EQ(rendered(a), c.candidates);
    EXPECT_FALSE(a.truncated);
    ASSERT_EQ(a.diagnostics.size(), 1u);
    const AnalyzerDiagnostic& d = a.diagnostics[0];
    EXPECT_EQ(d.code, PlanDiagnosticCode::flow_analysis_budget);
    // The position is where the scope starts, not where the budget ran out: the def of m is
    // indented, hence 5:4.
    EXPECT_EQ(d.line, c.line);
    EXPECT_EQ(d.column, c.column);
    ASSERT_TRUE(d.message);
    EXPECT_TRUE(d.message->starts_with("flow analysis of " + std::string(c.scope) + " passed its budget of "))
        << *d.message;
    EXPECT_TRUE(d.message->ends_with(" statement visits; its type-annotation candidates were skipped")) << *d.message;
  }
}

// The end is exclusive and must not lie below start, or the unsigned difference wraps to a huge
// length. Start 4 and end 6 give a span of length 2 and the filler text xx.
DiscoveredCandidate merge_case(std::uint64_t start, std::uint64_t end, std::string replacement, std::string_view op) {
  DiscoveredCandidate c;
  c.path = "pkg/mod.py";
  c.original = std::string(end - start, 'x');
  c.replacement = std::move(replacement);
  c.operator_name = op;
  c.span = core::ByteSpan{start, end - start};
  return c;
}

TEST(DiscoverFile, TheMergeDropsRepetitionsByStartReplacementAndOperator) {
  std::vector<CandidateHeap::Sorted> lists(3);
  lists[0].candidates = {merge_case(4, 6, "a", "op_b"), merge_case(9, 10, "r", "op_a")};
  // Same start, replacement and operator as the first list's, a longer span.
  lists[1].candidates = {merge_case(4, 8, "a", "op_b"), merge_case(4, 6, "b", "op_b")};
  // Another operator or another start is another mutation.
  lists[2].candidates = {merge_case(4, 6, "a", "op_a"), merge_case(5, 6, "a", "op_b"), merge_case(9, 12, "r", "op_a")};
  // Seven candidates go in and five come out: 4-8 falls to 4-6 and 9-12 to 9-10. The end of a span
  // therefore does not tell candidates apart, and in both pairs the first list's copy stays.
  const std::vector<DiscoveredCandidate> merged = merge_pass_lists(lists);
  std::vector<std::string> got;
  for (const DiscoveredCandidate& c : merged) {
    got.push_back(std::to_string(c.span.start) + "-" + std::to_string(c.span.start + c.span.length) + " " +
                  c.replacement + " " + c.operator_name);
  }
  // op_a comes before op_b at the same start and replacement although it sits in the third list:
  // the order follows the keys, not the lists.
  EXPECT_EQ(got, (std::vector<std::string>{"4-6 a op_a", "4-6 a op_b", "4-6 b op_b", "5-6 a op_b", "9-10 r op_a"}));
}

TEST(DiscoverFile, CandidatesOfSeveralOperatorsComeOutByStart) {
  // Candidates come out by start; the token pass and the tree pass merge.
  const FileAnalysis a = test::discover_checked(
      "y = not a == b\n", request_with({MutationOperator::remove_not, MutationOperator::compare_eq_ne}));
  EXPECT_EQ(rendered(a),
            (std::vector<std::string>{"remove_not 1:4 not a == b -> a == b", "compare_eq_ne 1:10 == -> !="}));
}

TEST(DiscoverFile, RequestFiltersApplyToEveryCandidate) {
  const std::string_view source = "a == b\ndef f():\n    return c == d\nprint(e == g)\n";
  FileAnalysisRequest lines = request_with({MutationOperator::compare_eq_ne});
  lines.line_ranges = {{3, 4}};
  EXPECT_EQ(rendered(test::discover_checked(source, lines)),
            (std::vector<std::string>{"compare_eq_ne 3:13 == -> != @f", "compare_eq_ne 4:8 == -> !="}));
  FileAnalysisRequest symbols = request_with({MutationOperator::compare_eq_ne});
  // The module part follows from the path pkg/mod.py; after the colon comes the function.
  // Comparisons at module level match no such symbol and go.
  symbols.symbols = {"pkg.mod:f"};
  EXPECT_EQ(rendered(test::discover_checked(source, symbols)),
            (std::vector<std::string>{"compare_eq_ne 3:13 == -> != @f"}));
  FileAnalysisRequest drop = request_with({MutationOperator::compare_eq_ne});
  drop.drop_in_excluded_spans = true;
  EXPECT_EQ(rendered(test::discover_checked(source, drop)),
            (std::vector<std::string>{"compare_eq_ne 1:2 == -> !=", "compare_eq_ne 3:13 == -> != @f"}));
}

TEST(DiscoverFile, TheHashSeedChangesHashesButNoOutput) {
  // Names, offsets and candidate keys all go through the seeded hash; the
  // candidates of every family must not depend on it.
  const std::string source =
      "import operator\nfrom typing import TypeAlias\nX: TypeAlias = [int, str]\n"
      "def f(a, b=1):\n    \"\"\"Doc.\"\"\"\n    g(a)\n    return a, b\n"
      "def h(x) -> int:\n    if x and not x.y or x[1:2]:\n        x += 1\n    return sorted([x, -1, 2.0])\n"
      "match p:\n    case {True: a, 0: b}: pass\n    case {1+2j: a, 1-2j: b}: pass\n"
      "d = {'k': 1, 'j': (2, 3)}\ns = operator.add(len(d), 1) if d.get('k') else str(1)\n";
  // The seed outlives this test, so it is saved here and set back after both runs; otherwise later
  // tests in the same process would run with the second seed.
  const std::uint64_t saved = discovery_hash_seed();
  FileAnalysisRequest request;
  request.path = "pkg/mod.py";
  // Relies on the operators being numbered from 0 without gaps; a new one then joins the test by
  // itself.
  for (std::size_t i = 0; i < core::k_operator_count; ++i) {
    request.operators.insert(static_cast<MutationOperator>(i));
  }
  set_discovery_hash_seed(1);
  // Hashing one string under each seed shows that the seed takes effect; otherwise equal analyses
  // would prove nothing.
  const std::uint64_t hash_one = discovery_hash_bytes("compare_eq_ne");
  const FileAnalysis one = test::discover_checked(source, request);
  set_discovery_hash_seed(0xfeedfacecafebeefULL);
  const std::uint64_t hash_two = discovery_hash_bytes("compare_eq_ne");
  const FileAnalysis two = test::discover_checked(source, request);
  set_discovery_hash_seed(saved);
  EXPECT_NE(hash_one, hash_two);
  // Two empty analyses would be equal too, so a fair number of candidates is required.
  EXPECT_GT(one.candidates.size(), 20u);
  EXPECT_EQ(one, two);
}

TEST(DiscoverFile, ASetCancellationFlagFailsTheFile) {
  std::atomic<std::uint8_t> flag{1};
  const FileAnalysisRequest r = request_with({MutationOperator::compare_eq_ne});
  // The flag is set before the call, and the result is the error alone, without a partial list.
  auto result = discover_file_candidates(r, "a == b\n", AnalysisCancellation(flag));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), ExceptionHierarchyError::cancelled());
}

TEST(DiscoverFile, TooDeepNestingFailsWithTheLimit) {
  // The brackets are balanced, so depth is what stops this source: 200 levels against a limit of
  // 128. Unlike bad syntax, it makes the call fail instead of adding a diagnostic.
  std::string deep(200, '[');
  deep += "1";
  deep += std::string(200, ']');
  deep += "\n";
  auto result =
      discover_file_candidates(request_with({MutationOperator::compare_eq_ne}), deep, AnalysisCancellation::never());
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), ExceptionHierarchyError::depth_exceeded(128));
}

TEST(DiscoverFile, ChainsOfThousandsOfOperatorsAreAnalysedWithEveryOperatorInABoundedStack) {
  constexpr int k_terms = 5'000;
  const auto chain = [](std::string_view first, std::string_view link) {
    std::string text(first);
    for (int i = 1; i < k_terms; ++i) {
      text += link;
    }
    return text;
  };
  const std::string source =
      "import typing\nclass E(Exception):\n    pass\n" + ("TOTAL = " + chain("1", " + 1")) + "\nSQL = (" +
      chain("'select '", " + 'c, '") + ")\n" + "def f(x: " + chain("int", " | str") + ") -> None:\n" + "    if " +
      chain("a < b", " and a < b") + ":\n" + "        raise E\n" + "    y: int = " + chain("x", " * 2 - x") + "\n";
  core::OperatorSet every;
  for (std::size_t i = 0; i < core::k_operator_count; ++i) {
    every.insert(static_cast<MutationOperator>(i));
  }
  FileAnalysisRequest request;
  request.path = "pkg/chains.py";
  request.operators = every;
  std::optional<std::expected<FileAnalysis, ExceptionHierarchyError>> result;
  // 1 MiB: a recursion of a few frames per operator would need far more.
  ASSERT_TRUE(testing::run_on_small_stack(std::size_t{1} << 20, [&] {
    // Runs on the small stack and stores its result through the captured reference. For 5,000
    // terms, 1 MiB leaves about 209 bytes a term.
    result = discover_file_candidates(request, source, AnalysisCancellation::never());
  }));
  ASSERT_TRUE(result.has_value());
  ASSERT_TRUE(result->has_value()) << exception_hierarchy_error_text(result->error());
  std::set<std::string_view> operators;
  std::uint64_t last_add = 0;
  // TOTAL ends in a plus, a blank and a 1, so the plus lies three bytes before the line break.
  const std::uint64_t last_plus = source.find("\nSQL") - 3;  // the last " + " of TOTAL
  for (const DiscoveredCandidate& c : (*result)->candidates) {
    operators.insert(c.operator_name);
    if (c.operator_name == core::operator_name(MutationOperator::binary_add_sub)) {
      last_add = std::max(last_add, c.span.start);
    }
  }
  // TOTAL has 4,999 plus signs, so one candidate for each of them would not be enough to pass.
  EXPECT_GT((*result)->candidates.size(), static_cast<std::size_t>(k_terms));
  EXPECT_TRUE(operators.contains(core::operator_name(MutationOperator::binary_add_sub)));
  EXPECT_TRUE(operators.contains(core::operator_name(MutationOperator::compare_order)));
  EXPECT_GE(last_add, last_plus);
}

}  // namespace
}  // namespace zorbek::discovery
