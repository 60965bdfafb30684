/*
 * Tests turning source files into numbered candidates, both in one pass over all files and one
 * file at a time into a spool. A job lists the files, operators and limits; the pass returns a
 * candidate list for each file, diagnostics and a truncation mark, or a failure with a code and
 * message. The tests cover budgets, encodings, unreadable files and cancellation. They also
 * require that files analysed on several threads give the same result as on one, and that both
 * passes leave out an oversized candidate in the same way.
 */
#include "cli/analysis/source_pass.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cli/analysis/analyzer_error.hpp"
#include "core/source_encoding.hpp"
#include "support/temp_dir.hpp"

namespace zorbek::cli::analysis {
namespace {

namespace fs = std::filesystem;
using zorbek::testing::TempDir;

// Each line holds one `==`, so each file yields one candidate per line.
std::string comparisons(int n) {
  std::string text;
  for (int i = 0; i < n; ++i) {
    text += "x" + std::to_string(i) + " = a == " + std::to_string(i) + "\n";
  }
  return text;
}

// Selects the == operator alone, so with files from comparisons the candidate counts are known in
// advance. The limit counts over all files together.
AnalysisJob job_over(const TempDir& dir, std::vector<std::string> paths, std::uint64_t max = 100) {
  AnalysisJob job;
  job.root = dir.path().string();
  for (auto& p : paths) {
    job.files.push_back(TargetFile{std::move(p), {}, {}});
  }
  job.operators = {core::MutationOperator::compare_eq_ne};
  job.max_candidates = max;
  return job;
}

std::string code_of(const core::EffectFailed& f) { return std::string(analyzer_failure_code(f)); }
std::string message_of(const core::EffectFailed& f) { return std::string(analyzer_failure_message(f)); }

// The pass's candidates as one list, in sequence order.
std::vector<core::MutationCandidate> joined(const SourceAnalysis& analysis) {
  return core::join_candidate_lists(analysis.candidates);
}

// Units that come to zero are left out, and a zero duration still prints "0s". Days, months and
// years take a plural, the shorter units do not. In the last case a year is 31557600 seconds and a
// month 2630016, which leaves 5 seconds and 7 nanoseconds.
TEST(AnalyzerDurationText, LargestUnitFirstOnlyNonZeroItems) {
  const std::pair<core::Duration, std::string_view> cases[] = {
      {{0, 0}, "0s"},
      {{90, 0}, "1m 30s"},
      {{1, 500'000'000}, "1s 500ms"},
      {{2 * 86'400, 0}, "2days"},
      {{86'400, 0}, "1day"},
      {{3'600, 0}, "1h"},
      {{0, 1'001'001}, "1ms 1us 1ns"},
      {{31'557'600 + 2 * 2'630'016 + 5, 7}, "1year 2months 5s 7ns"},
  };
  for (const auto& [d, text] : cases) {
    EXPECT_EQ(analyzer_duration_text(d), text);
  }
  EXPECT_EQ(message_of(analyzer_timeout_expired({90, 0})), "--analyzer-timeout expired after 1m 30s");
  EXPECT_EQ(code_of(analyzer_timeout_expired({90, 0})), "analyzer.timeout");
}

// Each kind of hierarchy error maps to a fixed code and message. The path goes into the text for
// the depth error only, but the effect id is kept for all of them.
TEST(DiscoveryFailure, OnlyTheDepthMessageNamesTheFile) {
  using E = discovery::ExceptionHierarchyError;
  struct Case {
    E error;
    std::string_view code, message;
  };
  const Case cases[] = {
      {E::cancelled(), "analyzer.cancelled", "analyzer was cancelled"},
      {E::depth_exceeded(128), "analyzer.depth", "pkg/a.py: analysis depth exceeds supported limit 128"},
      {{E::Kind::HierarchyLimit, 0},
       "analyzer.exception_hierarchy",
       "exception hierarchy summary limit exceeded (65536 entries per index table)"},
      {{E::Kind::HierarchySourceChanged, 0},
       "analyzer.exception_hierarchy",
       "source changed after exception hierarchy indexing"},
  };
  for (const Case& c : cases) {
    const auto failed = discovery_failure(core::EffectId{7}, "pkg/a.py", c.error);
    EXPECT_EQ(failed.id.value, 7u);
    EXPECT_EQ(code_of(failed), c.code);
    EXPECT_EQ(message_of(failed), c.message);
  }
}

// The literal is split after each escape because b and c are hex digits: "\xE9b" would be read as
// one longer escape.
TEST(OriginalOffset, MapsLatin1DecodedOffsetsBackToFileBytes) {
  // Bytes: 'a' 0xE9 'b' 0xFF 'c' -> decoded "a" "é"(2) "b" "ÿ"(2) "c".
  const std::string raw =
      "# coding: latin-1\na\xE9"
      "b\xFF"
      "c";
  auto decoded = core::decode_python_source(raw).value();
  // The declaration is 17 characters and a newline, all ASCII, so offset 18 is the same in both
  // texts.
  const std::uint64_t base = 18;  // the line after the declaration
  // Each accented letter takes one byte in the file and two once decoded, so every one passed
  // shifts later offsets by one. 'b' is at +3 decoded and +2 in the file; 'c', after the second
  // letter, is at +6 and +4. The end of the text, +7, still maps to +5, but an offset inside a
  // letter or past the end has no counterpart.
  const std::pair<std::uint64_t, std::optional<std::uint64_t>> cases[] = {
      {base, base},         {base + 1, base + 1},     {base + 2, std::nullopt},  // inside é
      {base + 3, base + 2}, {base + 4, base + 3},     {base + 6, base + 4},
      {base + 7, base + 5}, {base + 8, std::nullopt},
  };
  for (const auto& [p, expected] : cases) {
    SCOPED_TRACE(p);
    EXPECT_EQ(original_offset(decoded, p), expected);
  }
}

TEST(AnalyzeAllSources, NumbersCandidatesAcrossFilesInOneSequence) {
  TempDir dir;
  dir.write("a.py", comparisons(3));
  dir.write("b.py", comparisons(2));
  auto result = analyze_all_sources(job_over(dir, {"a.py", "b.py"}), discovery::AnalysisCancellation::never());
  ASSERT_TRUE(result) << message_of(result.error());
  ASSERT_EQ(result->candidates.size(), 2u);  // one list for each file
  EXPECT_EQ(result->candidates[0].size(), 3u);
  const auto all = joined(*result);
  ASSERT_EQ(all.size(), 5u);
  // Numbering starts at 1 and runs on across files: a.py takes 1 to 3 and b.py 4 and 5.
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(all[i].sequence, i + 1);
    EXPECT_EQ(all[i].path, i < 3 ? "a.py" : "b.py");
    EXPECT_EQ(all[i].original, "==");
  }
  EXPECT_FALSE(result->truncated);
}

// The three comparisons in a.py spend the whole limit of 3, so nothing from b.py fits. The result
// is marked truncated and the pass ends there, as a success.
TEST(AnalyzeAllSources, StopsAfterATruncatedFileWithoutReadingTheNext) {
  TempDir dir;
  dir.write("a.py", comparisons(3));
  dir.write("b.py", comparisons(2));
  // "c.py" does not exist: reading it would fail the pass.
  auto result =
      analyze_all_sources(job_over(dir, {"a.py", "b.py", "c.py"}, 3), discovery::AnalysisCancellation::never());
  ASSERT_TRUE(result) << message_of(result.error());
  EXPECT_EQ(core::candidate_count(result->candidates), 3u);
  EXPECT_TRUE(result->truncated);
}

// Unlike the candidate limit, the text budget applies to each file by itself. Running over it ends
// that file with a diagnostic, and the next file starts with a full budget.
TEST(AnalyzeAllSources, AFileOverItsTextBudgetEndsAloneAndTheNextIsAnalysed) {
  TempDir dir;
  std::string list = "xs = [";
  for (int i = 0; i < 200; ++i) {
    list += std::to_string(i) + ", ";
  }
  dir.write("a.py", list + "]\n");
  dir.write("b.py", comparisons(2));
  AnalysisJob job = job_over(dir, {"a.py", "b.py"});
  job.operators = {core::MutationOperator::compare_eq_ne, core::MutationOperator::container_element_delete};
  // Two hundred deletable list elements bring a.py over 16 KiB of candidate text before the limit
  // of 100 candidates is reached, which is why truncated stays false below.
  job.candidate_text_budget = 16 * 1024;
  auto result = analyze_all_sources(job, discovery::AnalysisCancellation::never());
  ASSERT_TRUE(result) << message_of(result.error());
  EXPECT_FALSE(result->truncated);
  ASSERT_EQ(result->diagnostics.size(), 1u);
  EXPECT_EQ(result->diagnostics[0].code, discovery::PlanDiagnosticCode::candidate_text_budget);
  EXPECT_EQ(result->diagnostics[0].path, "a.py");
  const auto all = joined(*result);
  ASSERT_GE(all.size(), 3u);
  // Candidates found before the budget ran out are kept, and both of those from b.py follow them.
  EXPECT_EQ(all.front().path, "a.py");
  EXPECT_EQ(all.back().path, "b.py");
  EXPECT_EQ(std::ranges::count(all, "b.py", &core::MutationCandidate::path), 2);
}

// The accented letter before the comparison makes every later decoded offset one higher than the
// position in the file. The stored span must point into the file's own bytes.
TEST(AnalyzeAllSources, StoresLatin1SpansInFileBytes) {
  TempDir dir;
  dir.write("l.py", "# -*- coding: latin-1 -*-\ns = '\xE9'\nx = a == b\n");
  auto result = analyze_all_sources(job_over(dir, {"l.py"}), discovery::AnalysisCancellation::never());
  ASSERT_TRUE(result) << message_of(result.error());
  const auto all = joined(*result);
  ASSERT_EQ(all.size(), 1u);
  const auto& c = all[0];
  const std::string raw = "# -*- coding: latin-1 -*-\ns = '\xE9'\nx = a == b\n";
  // The search runs over the raw bytes, so a span left in decoded offsets would be off by one.
  EXPECT_EQ(c.span.start, raw.find("=="));
  EXPECT_EQ(c.span.length, 2u);
  EXPECT_EQ(c.line, 3u);
}

TEST(AnalyzeAllSources, Failures) {
  TempDir dir;
  dir.write("ok.py", comparisons(1));
  dir.write("cp.py", "# coding: cp1252\nx = 1\n");
  dir.write("bad.py", "x = '\xFF'\n");
  // Opening a FIFO for reading normally waits for a writer, and there is none here. The pass has
  // to refuse it without hanging.
  ASSERT_EQ(::mkfifo((dir.path() / "fifo.py").c_str(), 0600), 0);
  struct Case {
    const char* name;
    std::string file;
    std::string_view code, message;
  };
  // An empty message marks the cases where only the start of the text is checked. The cp1252 file
  // holds plain ASCII, so it is the declared codec that is refused and not its contents.
  const Case cases[] = {
      {"missing file", "gone.py", "analyzer.source.read", "root-relative file was not found"},
      {"FIFO", "fifo.py", "analyzer.source.read", "fifo.py: is a FIFO, not a regular file"},
      {"undecodable UTF-8", "bad.py", "analyzer.source.encoding", ""},
      {"unsupported codec", "cp.py", "analyzer.source.encoding", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // ok.py comes first and is analysed without trouble, yet one bad file fails the whole pass and
    // no partial result is returned.
    auto result = analyze_all_sources(job_over(dir, {"ok.py", c.file}), discovery::AnalysisCancellation::never());
    ASSERT_FALSE(result);
    EXPECT_EQ(code_of(result.error()), c.code);
    if (!c.message.empty()) {
      EXPECT_EQ(message_of(result.error()), c.message);
    } else {
      EXPECT_EQ(message_of(result.error()).rfind(c.file + ": source encoding '", 0), 0u) << message_of(result.error());
    }
  }
  const std::atomic<std::uint8_t> set{1};
  auto cancelled = analyze_all_sources(job_over(dir, {"ok.py"}), discovery::AnalysisCancellation(set));
  EXPECT_EQ(message_of(cancelled.error()), "analyzer was cancelled");
  // A job without files succeeds with a default result.
  auto no_files = analyze_all_sources(job_over(dir, {}), discovery::AnalysisCancellation::never());
  EXPECT_EQ(no_files.value(), SourceAnalysis{});
}

// Files analysed side by side give the one-thread result, byte for byte,
// however the budget falls across them and whichever file fails.
TEST(AnalyzeAllSources, SideBySideGivesTheOneThreadResult) {
  TempDir dir;
  dir.write("a.py", comparisons(3));
  dir.write("b.py", "def f(x):\n    return x + 1 < 2 and not x\n");
  dir.write("c.py", comparisons(4));
  dir.write("d.py", "x = '\xFF'\n");
  // Collects the threads started for one comparison. It is emptied after each round.
  std::vector<std::thread> threads;
  // The small limits make the budget run out at different places in the file lists, and 100 leaves
  // the most room.
  for (std::uint64_t max : {100U, 3U, 4U, 8U}) {
    // The second list has a file that cannot be decoded in the middle, the third a missing file at
    // the end. With a small limit the budget may run out before the bad file is reached, and then
    // the outcome must again match the one-thread run.
    for (const std::vector<std::string>& files :
         {std::vector<std::string>{"a.py", "b.py", "c.py"}, {"a.py", "d.py", "c.py"}, {"c.py", "gone.py"}}) {
      SCOPED_TRACE(::testing::Message() << max << " " << files.size());
      AnalysisJob one = job_over(dir, files, max);
      one.operators = core::default_operator_set();
      // Copied before run_elsewhere is set, so the two jobs differ in nothing but where the work
      // runs.
      AnalysisJob many = one;
      many.run_elsewhere = [&](std::function<void()> task) { threads.emplace_back(std::move(task)); };
      const auto expected = analyze_all_sources(one, discovery::AnalysisCancellation::never());
      const auto got = analyze_all_sources(many, discovery::AnalysisCancellation::never());
      // The pass may return while tasks it started are still running. They are joined before the
      // jobs go out of scope, and because destroying a joinable thread ends the program.
      for (auto& t : threads) {
        t.join();
      }
      threads.clear();
      // Compares complete results, so failures must agree as well as candidates and diagnostics.
      EXPECT_EQ(got, expected);
    }
  }
}

// Many more files than are analysed ahead at a time: the same result, and
// once the budget is spent the files far past it are never analysed.
TEST(AnalyzeAllSources, SideBySideStopsLookingAheadWhenThePassEnds) {
  TempDir dir;
  std::vector<std::string> files;
  for (int i = 0; i < 200; ++i) {
    files.push_back(fmt::format("m{:03}.py", i));
    // The files hold 1, 2 and 3 comparisons in turn. The first 198 make 66 rounds of 6, or 396,
    // and the last two add 1 and 2, which gives the 399 checked below.
    dir.write(files.back(), comparisons(1 + i % 3));
  }
  for (std::uint64_t max : {5U, 1000U}) {
    SCOPED_TRACE(max);
    std::vector<std::thread> threads;
    AnalysisJob one = job_over(dir, files, max);
    AnalysisJob many = one;
    many.run_elsewhere = [&](std::function<void()> task) { threads.emplace_back(std::move(task)); };
    const auto expected = analyze_all_sources(one, discovery::AnalysisCancellation::never());
    const auto got = analyze_all_sources(many, discovery::AnalysisCancellation::never());
    const std::size_t launched = threads.size();
    // Joined before the first ASSERT, which returns from the test on failure and would then
    // destroy threads that are still joinable.
    for (auto& t : threads) {
      t.join();
    }
    ASSERT_TRUE(expected);
    EXPECT_EQ(got, expected);
    // A limit of 5 is passed in the third file (1 + 2 + 3 = 6), so fewer than half of the 200
    // files may have been started. With 1000 the budget never runs out and each file gets one
    // task.
    if (max == 5U) {
      EXPECT_TRUE(expected->truncated);
      EXPECT_LT(launched, files.size() / 2);
    } else {
      EXPECT_EQ(core::candidate_count(expected->candidates), 399U);
      EXPECT_EQ(launched, files.size());
    }
  }
}

TEST(AnalyzeSourcesToSpool, KeepsTheSpoolOpenUntilTheLastFile) {
  TempDir dir;
  // Takes the writer by value and moves it into the job, so each call hands over ownership of the
  // spool.
  auto make_job = [&](CandidateSpoolWriter writer, std::string text, bool last) {
    return SpoolFileJob{.file = TargetFile{"m.py", {}, {}},
                        .effect_id = core::EffectId{9},
                        .last = last,
                        .bytes = std::move(text),
                        .writer = std::move(writer),
                        .operators = {core::MutationOperator::compare_eq_ne},
                        .max_candidates = 10,
                        .drop_in_excluded_spans = false};
  };
  auto first =
      analyze_sources_to_spool(make_job(candidate_spool_create(10, dir.path().string()).value(), comparisons(2), false),
                               discovery::AnalysisCancellation::never());
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->writer);
  EXPECT_FALSE(first->finished);
  EXPECT_EQ(first->writer->record_count(), 2u);
  // This file has no comparison and adds no record, but as the last one it still closes the spool,
  // which keeps the 2 records from before.
  auto last = analyze_sources_to_spool(make_job(std::move(*first->writer), "x = 1\n", true),
                                       discovery::AnalysisCancellation::never());
  ASSERT_TRUE(last);
  EXPECT_FALSE(last->writer);
  ASSERT_TRUE(last->finished);
  EXPECT_EQ(last->finished->candidates, 2u);
  EXPECT_EQ(last->effect_id.value, 9u);
  EXPECT_TRUE(fs::exists(last->finished->text));
}

// One string literal over the spool's record limit: its candidate is left
// out with a diagnostic at its place, the file's other candidates stand, in
// the plan-time pass and in the run-time pass alike.
TEST(AnalyzeBothPasses, ACandidateTooLargeToSpoolIsLeftOutWithADiagnostic) {
  // The literal alone is 2200000 bytes, over the record limit of 2097152. It stands between two
  // ordinary comparisons, which shows that the file goes on after it.
  const std::string text = "x = a == b\nS = '" + std::string(2'200'000, 'a') + "'\ny = c == d\n";
  const std::vector<core::MutationOperator> operators = {core::MutationOperator::compare_eq_ne,
                                                         core::MutationOperator::string_literal_empty};
  const discovery::AnalyzerDiagnostic expected{
      "m.py", "string_literal_empty candidate left out: candidate spool record exceeds 2097152 bytes", 2u, 4u,
      discovery::PlanDiagnosticCode::candidate_text_budget};

  TempDir dir;
  dir.write("m.py", text);
  dir.write("n.py", comparisons(1));
  AnalysisJob job = job_over(dir, {"m.py", "n.py"});
  job.operators = {operators.begin(), operators.end()};
  auto planned = analyze_all_sources(job, discovery::AnalysisCancellation::never());
  ASSERT_TRUE(planned) << message_of(planned.error());
  EXPECT_EQ(planned->diagnostics, std::vector<discovery::AnalyzerDiagnostic>{expected});
  const auto all = joined(*planned);
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].line, 1u);
  EXPECT_EQ(all[1].line, 3u);
  EXPECT_EQ(all[2].path, "n.py");
  for (std::size_t i = 0; i < all.size(); ++i) {
    EXPECT_EQ(all[i].sequence, i + 1);
  }

  // The same text now goes through the run-time pass, which has to leave out the same candidate
  // while writing its spool.
  auto spooled =
      analyze_sources_to_spool(SpoolFileJob{.file = TargetFile{"m.py", {}, {}},
                                            .effect_id = core::EffectId{3},
                                            .last = true,
                                            .bytes = text,
                                            .writer = candidate_spool_create(10, dir.path().string()).value(),
                                            .operators = {operators.begin(), operators.end()},
                                            .max_candidates = 10,
                                            .drop_in_excluded_spans = false},
                               discovery::AnalysisCancellation::never());
  ASSERT_TRUE(spooled) << message_of(spooled.error());
  ASSERT_TRUE(spooled->finished);
  EXPECT_EQ(spooled->finished->candidates, 2u);
  ASSERT_EQ(spooled->diagnostics.size(), 1u);
  // Here the code is a text, where the plan-time diagnostic holds an enum value. The message is
  // the same in both.
  EXPECT_EQ(spooled->diagnostics[0].code, "candidate_text_budget");
  EXPECT_EQ(spooled->diagnostics[0].line, 2u);
  EXPECT_EQ(spooled->diagnostics[0].message, *expected.message);
}

TEST(AnalyzeSourcesToSpool, AFailureCarriesTheEffectAndDeletesTheSpool) {
  TempDir dir;
  auto writer = candidate_spool_create(10, dir.path().string()).value();
  // Taken before the writer is moved into the job, since the file is looked up again after the
  // failure.
  const std::string path = writer.path();
  auto failed = analyze_sources_to_spool(SpoolFileJob{.file = TargetFile{"m.py", {}, {}},
                                                      .effect_id = core::EffectId{4},
                                                      .last = true,
                                                      .bytes = "x = '\xFF'\n",
                                                      .writer = std::move(writer),
                                                      .operators = {core::MutationOperator::compare_eq_ne}},
                                         discovery::AnalysisCancellation::never());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().id.value, 4u);
  EXPECT_EQ(code_of(failed.error()), "analyzer.source.encoding");
  // The job owned the writer, so a failed pass takes the spool file with it and the caller has
  // nothing to clean up.
  EXPECT_FALSE(fs::exists(path));
}

}  // namespace
}  // namespace zorbek::cli::analysis
