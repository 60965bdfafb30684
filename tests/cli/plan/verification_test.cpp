// Verification selection and sampling, the verify preview, plan errors,
// diagnostics from analysis and the manifest consistency checks.
#include <gtest/gtest.h>

#include "cli/analysis/spool.hpp"
#include "cli/plan/consistency.hpp"
#include "cli/plan/diagnostics.hpp"
#include "cli/plan/preview.hpp"
#include "cli/plan/verification.hpp"
#include "plan_fixture.hpp"

namespace zorbek::cli::plan {
namespace {

using testing::candidate;
using testing::hex_id;

// Candidates in stored order with the given scores, paths and lines.
std::vector<RankedPlanCandidate> stored(
    std::initializer_list<std::tuple<std::uint32_t, const char*, std::uint32_t>> rows) {
  // Rows are numbered from 1 in the order given, and the same number builds the candidate and its
  // stored position. A test can therefore expect row k back as hex_id(k).
  std::vector<RankedPlanCandidate> out;
  unsigned n = 0;
  for (const auto& [score, path, line] : rows) {
    ++n;
    out.push_back({candidate(n, path, line, "identity"), n, score, {}});
  }
  return out;
}

// The ids of a selection are a variant: a vector in selection order for top and sample requests, a
// sorted set for explicit ids. Calling this on an explicit-id selection throws
// std::bad_variant_access.
std::vector<std::string> ids_of(const CandidateSelection& s) { return std::get<std::vector<std::string>>(s.ids); }

std::vector<std::string> ids(std::initializer_list<unsigned> ns) {
  std::vector<std::string> out;
  for (unsigned n : ns) {
    out.push_back(hex_id(n));
  }
  return out;
}

// These vectors pin the exact indices for a given population, draw size and seed, so a change to
// the generator or its order shows here. Indices are zero-based. A draw larger than the population
// is cut to it, as {3, 5, 1} yields three indices, and a draw of zero yields none.
TEST(SampleIndices, Vectors) {
  struct Row {
    std::uint64_t n, k, seed;
    std::vector<std::uint64_t> expected;
  } rows[] = {
      {10, 3, 0, {5, 1, 9}},
      {10, 10, 42, {3, 2, 4, 5, 8, 7, 0, 9, 6, 1}},
      {5, 5, 18446744073709551615ULL, {1, 2, 3, 0, 4}},
      {1, 1, 7, {0}},
      {3, 5, 1, {2, 0, 1}},
      {100, 4, 123456789, {97, 19, 77, 83}},
      {4, 0, 9, {}},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(sample_indices(r.n, r.k, r.seed), r.expected) << r.n << " " << r.k << " " << r.seed;
  }
  // A smaller draw is a prefix of a larger one.
  auto big = sample_indices(50, 20, 99);
  auto small = sample_indices(50, 5, 99);
  // This form of std::equal takes its length from the first range and does not check the second,
  // so the larger draw has to be the one passed last.
  EXPECT_TRUE(std::equal(small.begin(), small.end(), big.begin()));
}

TEST(RoundRobin, TiersAndGroups) {
  // With one score the diverse policy groups by path: x holds 1 and 2, y holds 3. The first round
  // takes 1 and 3, the second takes 2.
  auto one_tier = stored({{80, "x", 1}, {80, "x", 2}, {80, "y", 1}});
  EXPECT_EQ(select_top_candidates(one_tier, 3, 0, TopPolicy::diverse), ids({1, 3, 2}));
  // The line-diverse policy groups by path and line. Candidates 1 and 2 share x:10, so 3 at x:11
  // comes before 2 although all three are in one file.
  auto lines = stored({{80, "x", 10}, {80, "x", 10}, {80, "x", 11}});
  EXPECT_EQ(select_top_candidates(lines, 3, 0, TopPolicy::line_diverse), ids({1, 3, 2}));
  // A higher score is used up before a lower one is touched. If the rounds ignored scores, y would
  // come second and the order would be 1, 3, 2.
  auto tiers = stored({{300, "x", 1}, {300, "x", 2}, {200, "y", 1}});
  EXPECT_EQ(select_top_candidates(tiers, 3, 0, TopPolicy::diverse), ids({1, 2, 3}));
  // Groups are a = 1, 2, 3, b = 4 and c = 5, 6. The rounds give 1, 4, 5, then 2, 6, then 3, and a
  // group that has run out is skipped.
  auto abc = stored({{80, "a", 1}, {80, "a", 2}, {80, "a", 3}, {80, "b", 1}, {80, "c", 1}, {80, "c", 2}});
  EXPECT_EQ(select_top_candidates(abc, 6, 0, TopPolicy::diverse), ids({1, 4, 5, 2, 6, 3}));
  // The offset counts positions of the round-robin order.
  EXPECT_EQ(select_top_candidates(abc, 2, 2, TopPolicy::diverse), ids({5, 2}));
}

TEST(VerificationSelection, Requests) {
  auto ten = stored({{1, "a", 1},
                     {1, "a", 2},
                     {1, "a", 3},
                     {1, "a", 4},
                     {1, "a", 5},
                     {1, "a", 6},
                     {1, "a", 7},
                     {1, "a", 8},
                     {1, "a", 9},
                     {1, "a", 10}});
  // The three values are the candidates, whether the plan was truncated, and the max_mutants
  // limit. The candidates are viewed through a span, so the vector has to outlive the view.
  PlanView plan{ten, false, 5};
  // The strict policy keeps the stored order: an offset of 3 skips candidates 1 to 3, and the next
  // two are 4 and 5.
  auto top = select_verification_candidates(plan, TopRequest{2, 3, TopPolicy::strict});
  ASSERT_TRUE(top);
  EXPECT_EQ(ids_of(*top), ids({4, 5}));
  EXPECT_EQ(top->selection,
            (VerificationSelection{VerificationSelectionMode::top, VerificationSelectionPolicy::strict, 2, 2,
                                   VerificationSelectionScope::retained_candidates, false, std::nullopt}));
  // The same id given twice collapses into one set entry, and the requested count is taken after
  // that, so it is 1 and not 2.
  auto explicit_ids = select_verification_candidates(plan, CandidateIdsRequest{{hex_id(2), hex_id(2)}});
  ASSERT_TRUE(explicit_ids);
  EXPECT_EQ(std::get<std::set<std::string>>(explicit_ids->ids).size(), 1U);
  EXPECT_EQ(explicit_ids->selection.requested, 1U);

  // The request holds the seed and then the count. sample_indices(10, 3, 0) gives 5, 1, 9, which
  // as one-based candidates are 6, 2, 10. The drawn order is kept, not sorted back into plan
  // order.
  auto sample = select_verification_candidates(plan, SampleRequest{0, 3});
  ASSERT_TRUE(sample);
  EXPECT_EQ(ids_of(*sample), ids({6, 2, 10}));
  EXPECT_EQ(sample->selection.sampling->selected_ids, ids_of(*sample));
  EXPECT_EQ(sample->selection.sampling->population, 10U);

  auto small = stored({{1, "a", 1}, {1, "b", 1}, {1, "c", 1}});
  PlanView three{small, false, 10};
  // Asking for 5 out of 3 is no error: the record keeps the number asked for beside the number
  // found, so a reader can see the shortfall.
  auto over = select_verification_candidates(three, SampleRequest{4, 5});
  EXPECT_EQ(over->selection.requested, 5U);
  EXPECT_EQ(over->selection.selected, 3U);
  // A sample of zero is accepted and selects nothing, unlike a top request for zero, which the
  // error table below expects to fail.
  auto zero = select_verification_candidates(three, SampleRequest{4, 0});
  EXPECT_EQ(zero->selection.selected, 0U);
  // A truncated plan still serves a top request, and the flag is carried into the selection. Here
  // 3 are asked for, 2 are there and 2 are selected.
  auto top3 = select_verification_candidates(PlanView{std::span(small).first(2), true, 10},
                                             TopRequest{3, {}, TopPolicy::strict});
  EXPECT_EQ(top3->selection.selected, 2U);
  EXPECT_TRUE(top3->selection.plan_truncated);
}

TEST(VerificationSelection, Errors) {
  // The rows below hold views into this vector, so it has to stay alive and unchanged until the
  // loop has run.
  auto two = stored({{1, "a", 1}, {1, "b", 1}});
  // The length stays that of a valid id, so the case of the letters alone causes the rejection.
  std::string upper = hex_id(1);
  upper.back() = 'A';
  upper[10] = 'F';
  struct Row {
    std::string_view name;
    PlanView plan;
    VerificationRequest request;
    std::string expected;
  };
  // The limits sit right at their edges. Offset 2 fails on two candidates because the last valid
  // offset is 1. The sample over the limit asks for 5 of 2 and the message says 2, which shows
  // that the draw is cut to the population before it is compared with max_mutants.
  const Row rows[] = {
      {"upper-case id", {two, false, 5}, CandidateIdsRequest{{upper}}, "invalid requested candidate id " + upper},
      {"short id",
       {two, false, 5},
       CandidateIdsRequest{{hex_id(1).substr(1)}},
       "invalid requested candidate id " + hex_id(1).substr(1)},
      {"no id", {two, false, 5}, CandidateIdsRequest{}, "at least one candidate id is required"},
      {"ids over limit",
       {two, false, 1},
       CandidateIdsRequest{{hex_id(1), hex_id(2)}},
       "requested 2 candidates exceeds max_mutants 1"},
      {"offset outside",
       {two, false, 5},
       TopRequest{2, 2, TopPolicy::strict},
       "--offset 2 is outside the 2 retained candidates"},
      {"empty plan",
       {{}, false, 5},
       TopRequest{2, 0, TopPolicy::strict},
       "--top requires at least one candidate; the plan has no retained candidates"},
      {"top zero",
       {two, false, 5},
       TopRequest{0, {}, TopPolicy::diverse},
       "--top requires at least one candidate; the plan has no retained candidates"},
      {"top over limit",
       {two, false, 1},
       TopRequest{2, {}, TopPolicy::strict},
       "selected 2 candidates exceeds max_mutants 1"},
      {"truncated sample",
       {two, true, 5},
       SampleRequest{1, 1},
       "--sample requires a complete plan; truncated plans cannot be sampled"},
      {"empty sample",
       {{}, false, 5},
       SampleRequest{1, 1},
       "--sample requires at least one candidate; the plan is empty"},
      {"sample over limit", {two, false, 1}, SampleRequest{1, 5}, "selected 2 candidates exceeds max_mutants 1"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.name));
    auto s = select_verification_candidates(r.plan, r.request);
    // Reading error() from a result that holds a value is undefined, so a row that unexpectedly
    // succeeds ends the test here.
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().display(), "plan.candidate.invalid: " + r.expected);
  }
}

TEST(VerifyPreview, JsonAndHumanForms) {
  const PlanManifest plan = testing::plan_manifest();
  const VerificationRequest request = TopRequest{2, std::nullopt, TopPolicy::strict};
  // The view takes the truncated flag from the fixture, which is set, and the first line of the
  // preview has to repeat it as plan_truncated=true.
  auto chosen = select_verification_candidates({plan.candidates, plan.truncated, 50}, request).value();
  // The last argument is the validated id list, which gives the order for explicit-id requests.
  // Top and sample selections already carry an ordered vector, so it is empty here.
  auto preview = build_verify_preview(plan, request, chosen.ids, chosen.selection, {});
  // A top request without an offset is shown as offset 0, while a sample has no offset at all and
  // shows null.
  EXPECT_EQ(preview.offset, 0U);
  EXPECT_EQ(preview.retained_candidates, 3U);
  ASSERT_EQ(preview.candidates.size(), 2U);
  // Selection order and rank both count from 1, so the element at index 1 has 2 for both.
  EXPECT_EQ(preview.candidates[1].selection_order, 2U);
  EXPECT_EQ(preview.candidates[1].rank, 2U);
  const std::string text = verify_preview_text(preview);
  EXPECT_TRUE(
      text.starts_with("verify preview: mode=top policy=strict requested=2 selected=2 "
                       "scope=retained_candidates plan_truncated=true offset=0 retained_candidates=3\n"));
  // The fixture's source text contains quotes, a line feed and a control character. They must come
  // out escaped, or one candidate would spread over several lines.
  EXPECT_NE(text.find(R"(operator=binary_add_sub "a \"quoted\"\nline\u{1}" -> "!=")"), std::string::npos) << text;
  EXPECT_NE(text.find("\nroot: /srv/proj\ntest command: python3 -m pytest\n1: "), std::string::npos) << text;
  // One summary line, the root, the test command and two candidates make five line feeds. A raw
  // line feed from the source text would add a sixth.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 5);

  const VerificationRequest sample = SampleRequest{7, 2};
  // Sampling refuses a truncated plan, so the view passes false here instead of the fixture's own
  // flag.
  auto sampled = select_verification_candidates({plan.candidates, false, 50}, sample).value();
  auto sample_preview = build_verify_preview(plan, sample, sampled.ids, sampled.selection, {});
  // This tests that the optional is empty. An optional holding 0 would be true and fail here.
  EXPECT_FALSE(sample_preview.offset);
  const std::string sample_text = verify_preview_text(sample_preview);
  EXPECT_NE(sample_text.find("offset=null"), std::string::npos);
  // A sample adds its own line between the test command and the first candidate, giving the
  // population and seed needed to repeat the draw.
  EXPECT_NE(sample_text.find("\nsample: population=3 seed=7 (preview only; no outcomes)\n1: "), std::string::npos);
  const std::string json = json::to_json(sample_preview);
  // Comparing the raw start of the text pins the order of the keys as well as the version numbers.
  EXPECT_TRUE(json.starts_with(
      R"({"schema_version":2,"kind":"verify_preview","plan_schema_version":5,"ranking_rule_version":4,"verification_selection":{"mode":"sample")"));
  EXPECT_NE(json.find(R"("offset":null,"retained_candidates":3,"candidates":[{"id":")"), std::string::npos);
  EXPECT_TRUE(json.ends_with(R"(}],"root":"/srv/proj","test_command":["python3","-m","pytest"]})")) << json;

  // Explicit ids take the order of the validated list.
  const VerificationRequest by_id =
      CandidateIdsRequest{{plan.candidates[2].candidate.id, plan.candidates[0].candidate.id}};
  // The selection holds these ids as a sorted set, so the order in which they were asked for is
  // lost. The validated list below restores it: third candidate first, then the first one.
  auto picked = select_verification_candidates({plan.candidates, false, 50}, by_id).value();
  std::vector<std::string> validated{plan.candidates[2].candidate.id, plan.candidates[0].candidate.id};
  auto id_preview = build_verify_preview(plan, by_id, picked.ids, picked.selection, validated);
  EXPECT_EQ(id_preview.candidates[0].id, validated[0]);
  EXPECT_EQ(verify_preview_text(id_preview).find("sample:"), std::string::npos);
}

TEST(VerifyPreview, TerminalEscapes) {
  // The escape byte and the carriage return are spelled out, so the terminal does not act on them.
  // The remaining "[2J" is then ordinary text and stays as it is.
  EXPECT_EQ(terminal_safe("a\x1b[2Jb\rc"), "a\\u{1b}[2Jb\\rc");
  using namespace std::literals;
  // The sv suffix keeps the bytes after the embedded NUL, where a plain C string would end. A byte
  // that is not valid UTF-8 appears as \xff, control and text-direction characters appear as code
  // points, and a printable é is left alone.
  EXPECT_EQ(quoted_literal("\\\"\t\0\xc2\x85\xe2\x80\xae\xff\xc3\xa9"sv), R"("\\\"\t\0\u{85}\u{202e}\xffé")");
  // A command line: plain words bare, anything a shell or terminal would
  // read differently quoted and escaped.
  const std::vector<std::string> argv{"python3", "-m", "pytest", "tests/a.py::T", "", "a b", "$(rm -rf x)", "\x1b[2J"};
  EXPECT_EQ(command_line_text(argv), R"cmd(python3 -m pytest tests/a.py::T "" "a b" "$(rm -rf x)" "\u{1b}[2J")cmd");
}

TEST(PlanErrors, DisplaysAndAnalysisConversion) {
  // The detail is empty, so the length covers the code and its fixed wording. Rewording this
  // message means updating the number.
  EXPECT_EQ(plan_error(PlanError::Kind::FingerprintEnvChanged, "").display().size(), 89U);
  EXPECT_EQ(plan_error(PlanError::Kind::SourceRead, "a.py: denied").display(), "plan.source.read: a.py: denied");
  EXPECT_EQ(plan_error_candidate_invalid("a.py", 3, "identity", "boom").display(),
            "plan.candidate.invalid: a.py:3 (identity): boom");
  // A timeout stays a discovery error even for a saved plan, and its analyzer code is kept in the
  // text. For other failures the saved plan decides: without one the error is plan.discovery, with
  // one it is plan.candidate.invalid.
  AnalysisFailure timeout{"analyzer.timeout", "took too long"};
  AnalysisFailure other{"analyzer.crash", "broken"};
  EXPECT_EQ(plan_error_from_analysis(timeout, SavedPlan::yes).display(),
            "plan.discovery: analyzer.timeout: took too long");
  EXPECT_EQ(plan_error_from_analysis(other, SavedPlan::no).display(), "plan.discovery: broken");
  EXPECT_EQ(plan_error_from_analysis(other, SavedPlan::yes).display(), "plan.candidate.invalid: broken");
}

TEST(AnalyzerDiagnostics, Conversions) {
  using D = PlanDiagnosticCode;
  struct Row {
    AnalyzerDiagnostic in;
    std::string code, message;
  } rows[] = {
      {{"pkg/mod.py", std::nullopt, 3, 7, D::invalid_syntax},
       "analyzer.invalid_syntax",
       "pkg/mod.py:3:7: source could not be parsed"},
      {{"pkg/mod.py", std::nullopt, std::nullopt, std::nullopt, D::candidate_limit},
       "analyzer.candidate_limit",
       "pkg/mod.py: candidate limit reached before analysis completed"},
      {{std::nullopt, std::nullopt, std::nullopt, std::nullopt, D::invalid_request},
       "analyzer.invalid_request",
       "analyzer request was invalid"},
      {{"m.py", "own text", std::nullopt, 5, D::enum_definition_skipped},
       "analyzer.enum_definition_skipped",
       "m.py (column 5): own text"},
      {{std::nullopt, "t", 12, 5, D::unreconstructable_span}, "analyzer.unreconstructable_span", "line 12:5: t"},
      {{std::nullopt, "t", std::nullopt, 5, D::unparseable_replacement},
       "analyzer.unparseable_replacement",
       "column 5: t"},
      {{"", "t", 4, std::nullopt, D::exception_hierarchy_skipped}, "analyzer.exception_hierarchy_skipped", "line 4: t"},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(analyzer_diagnostic_message(r.in), (AnalyzerDiagnosticMessage{r.code, r.message}));
    // The manifest's record carries the text too (the code's when the
    // analyzer gave none), and as a run's one-line warning it reads as the
    // analyzer's message.
    EXPECT_EQ(plan_diagnostic_line(plan_diagnostic_from_analyzer(r.in)), r.message);
  }
  // The manifest record stores the code without its "analyzer." prefix and keeps the location in
  // separate fields, so the message must not repeat it.
  EXPECT_EQ(plan_diagnostic_from_analyzer(rows[0].in),
            (PlanDiagnostic{"invalid_syntax", "pkg/mod.py", 3, 7, "source could not be parsed"}));
  EXPECT_EQ(plan_diagnostic_from_analyzer(rows[1].in),
            (PlanDiagnostic{"candidate_limit", "pkg/mod.py", std::nullopt, std::nullopt,
                            "candidate limit reached before analysis completed"}));
  EXPECT_EQ(plan_diagnostic_from_analyzer(rows[3].in).message, "own text");
}

TEST(ManifestChecks, Messages) {
  using Edit = std::function<void(PlanManifest&)>;
  struct Row {
    std::string_view name;
    Edit edit;
    std::string expected;
  };
  // The duplicate-id row needs the id before any edit. This works because the fixture gives the
  // same ids on every call.
  const std::string m0_id = testing::plan_manifest().candidates[0].candidate.id;
  const std::string upper_id = [] {
    std::string s = hex_id(1);
    s.back() = 'A';
    return s;
  }();
  // The checks run in a fixed order and the first failure is the one reported, so each edit must
  // pass the checks before its target. The replaced fingerprint hash, for example, is still 64 hex
  // digits and so reaches the comparison with the config. In the sequence row, 1, 2, 3 becomes 1,
  // 2, 2, hence "expected 3, got 2".
  const Row rows[] = {
      {"kind", [](auto& m) { m.kind = "run"; }, "plan.manifest.invalid: unexpected kind run"},
      {"schema first",
       [](auto& m) {
         // Both fields are wrong on purpose: the schema version has to be reported before the
         // kind, since a manifest of another version may use other kinds.
         m.kind = "run";
         m.schema_version = 6;
       },
       "plan.manifest.invalid: unsupported schema version 6; regenerate the plan with this zorbek version"},
      {"ranking version", [](auto& m) { m.ranking_rule_version = 3; },
       "plan.manifest.invalid: unsupported ranking rule version 3; regenerate the plan with this zorbek version"},
      {"empty argv", [](auto& m) { m.normalized_config.test_argv.clear(); },
       "plan.manifest.invalid: at least one test argv element is required"},
      {"windows argv",
       [](auto& m) {
         // The message counts argv elements from 0, so changing index 1 is reported as element 1.
         m.normalized_config.test_argv[1] = {core::CommandArg::Kind::Windows, {}, {45}};
       },
       "plan.manifest.invalid: process.argv.invalid: Windows command argument used on Linux (test_argv element 1); "
       "regenerate the plan on this system"},
      {"duplicate source", [](auto& m) { m.sources.push_back(m.sources[0]); },
       "plan.manifest.invalid: sources contains duplicate path: src/pkg/mod.py"},
      {"short hash", [](auto& m) { m.sources[0].hash.pop_back(); },
       "plan.manifest.invalid: sources hash is not a BLAKE3 hex digest: src/pkg/mod.py"},
      {"dot path", [](auto& m) { m.fingerprint_inputs[0].path = "./a"; },
       "plan.manifest.invalid: fingerprint_inputs path is not root-relative: ./a"},
      {"inputs differ", [](auto& m) { m.fingerprint_inputs[0].hash = std::string(64, 'd'); },
       "plan.manifest.invalid: fingerprint inputs differ from normalized config"},
      {"ranking", [](auto& m) { m.candidates[0].rank = 0; },
       "plan.manifest.invalid: candidate rank 0 is invalid at position 1"},
      {"sequence duplicate", [](auto& m) { m.candidates[2].candidate.sequence = m.candidates[1].candidate.sequence; },
       "plan.candidate.invalid: candidate sequences must be a permutation of 1..=3; expected 3, got 2"},
      {"upper id", [upper_id](auto& m) { m.candidates[0].candidate.id = upper_id; },
       "plan.candidate.invalid: invalid candidate id " + upper_id},
      {"duplicate id", [](auto& m) { m.candidates[2].candidate.id = m.candidates[0].candidate.id; },
       "plan.candidate.invalid: duplicate candidate id " + m0_id},
      {"colon path",
       [](auto& m) {
         for (auto& c : m.candidates) {
           c.candidate.path = "src/pkg:mod.py";
         }
       },
       "plan.candidate.invalid: candidate path is not root-relative: src/pkg:mod.py"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.name));
    // Each row starts from a fresh valid manifest, so an edit cannot carry over into the next row.
    PlanManifest m = testing::plan_manifest();
    r.edit(m);
    auto result = validate_plan_manifest(m);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().display(), r.expected);
  }
  PlanManifest reordered = testing::plan_manifest();
  // The new input goes last in the manifest but first in the config. Both lists hold the same
  // entries, and validation must accept them whatever their order.
  reordered.fingerprint_inputs.push_back({"conf/b.toml", std::string(64, 'e')});
  reordered.normalized_config.fingerprint_inputs.insert(reordered.normalized_config.fingerprint_inputs.begin(),
                                                        reordered.fingerprint_inputs.back());
  EXPECT_TRUE(validate_plan_manifest(reordered));
}

// Among many candidates, the first whose id repeats an earlier one is named,
// however far apart the two stand.
TEST(ManifestChecks, TheFirstRepeatedIdAmongManyCandidates) {
  PlanManifest m = testing::plan_manifest();
  std::vector<core::MutationCandidate> many;
  for (unsigned n = 1; n <= 5000; ++n) {
    many.push_back(candidate(n, "src/pkg/mod.py", n, "compare_eq_ne"));  // one line each: ids break no tie
  }
  m.candidates = core::rank_candidates(core::build_ranking_lookup({}, {}, false), std::move(many));
  // The unedited list has to pass first, so that the failure below can come from the copied ids
  // alone.
  ASSERT_TRUE(validate_plan_manifest(m));
  // Reading from the front, the first repeat stands at index 4000 and copies index 17. The pair at
  // 3 and 4500 has an earlier original but is completed later, so a check that sorted ids or
  // looked for the earliest original could name the wrong one.
  m.candidates[4000].candidate.id = m.candidates[17].candidate.id;
  m.candidates[4500].candidate.id = m.candidates[3].candidate.id;
  EXPECT_EQ(validate_plan_manifest(m).error().display(),
            "plan.candidate.invalid: duplicate candidate id " + m.candidates[17].candidate.id);
}

TEST(ManifestChecks, SequencesAndSpoolLimit) {
  // Returns the error detail without its code prefix, or an empty string when the sequences are
  // accepted. The other fields keep their defaults because this check concerns the sequence
  // numbers alone.
  auto seq = [](std::initializer_list<std::uint64_t> values) {
    std::vector<RankedPlanCandidate> v;
    for (auto s : values) {
      RankedPlanCandidate r;
      r.candidate.sequence = s;
      v.push_back(r);
    }
    auto result = validate_candidate_sequences(v);
    return result ? std::string() : result.error().detail;
  };
  EXPECT_EQ(seq({}), "");
  // Two candidates need the numbers 1 and 2. In 1, 3 the second place expects 2 and finds 3; in 0,
  // 1 the first place expects 1 and finds 0.
  EXPECT_EQ(seq({1, 3}), "candidate sequences must be a permutation of 1..=2; expected 2, got 3");
  EXPECT_EQ(seq({0, 1}), "candidate sequences must be a permutation of 1..=2; expected 1, got 0");

  // A record line of exactly the limit (JSON text and line feed) is the
  // largest the spool takes.
  PlanManifest m = testing::plan_manifest();
  // This is a reference into the manifest, so the edits to the replacement below change what is
  // validated.
  auto& big = m.candidates[0].candidate;
  const std::uint64_t now = analysis::candidate_spool_record_size(big).value();
  // An x needs no JSON escape, so each one adds exactly one byte and the record ends one byte over
  // the limit. From 500 bytes, for instance, 2097152 - 500 + 1 = 2096653 are added, making
  // 2097153.
  big.replacement.append(analysis::k_spool_record_limit - now + 1, 'x');
  ASSERT_FALSE(analysis::candidate_spool_record_size(big));
  EXPECT_EQ(validate_plan_manifest(m).error().display(),
            "plan.candidate.invalid: src/pkg/mod.py:4 (compare_eq_ne): candidate spool record exceeds 2097152 bytes");
  // Taking one byte away puts the record exactly at the limit, which is still accepted.
  big.replacement.pop_back();
  EXPECT_TRUE(validate_plan_manifest(m));
}

}  // namespace
}  // namespace zorbek::cli::plan
