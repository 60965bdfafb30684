// The review command's input checks: bounded reading, the text rules, the
// plan and report loaders with their checks against each other, the source
// evaluation, the execution lookup, and the checks of drafts and stored keys.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/review/input.hpp"
#include "cli/review/input_records.hpp"
#include "cli/review/plan_load.hpp"
#include "core/mutant_id.hpp"
#include "review_fixture.hpp"
#include "support/faulty_sys.hpp"
#include "util/hash.hpp"

namespace zorbek::cli::review {
namespace {

using testing::ReviewProject;

// ---- Text rules ---------------------------------------------------------------------

TEST(ReviewTextRules, SafeAndNonblank) {
  // The two properties are independent, so each case states both. Empty text is safe but blank,
  // while text with a carriage return is nonblank but unsafe. Bytes that are not UTF-8 make a text
  // unsafe, yet it still counts as nonblank.
  struct Case {
    std::string text;
    bool safe;
    bool nonblank;
  };
  const Case cases[] = {
      {"", true, false},
      {"plain words", true, true},
      {"tab\tand\nline feed", true, true},
      {" \t\n ", true, false},
      {"\xC2\xA0\xE3\x80\x80", true, false},  // no-break space, ideographic space
      {"carriage\rreturn", false, true},
      {std::string("nul\0", 4), false, true},
      {"escape\x1b[2J", false, true},
      {"delete\x7f", false, true},
      {"c1 \xC2\x85", false, true},
      {"not utf-8 \xFF", false, true},
      {"caf\xC3\xA9 \xE2\x80\xAE", true, true},  // a format character is still safe text
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_safe_text(c.text), c.safe) << c.text;
    EXPECT_EQ(is_nonblank(c.text), c.nonblank) << c.text;
  }
}

// Repeated slashes, a trailing slash and "." components make no difference: "/q//proj/" and
// "/q/proj" both have the components q and proj. Letter case, the leading slash and extra
// components do count, and a backslash is not a separator.
TEST(ReviewTextRules, PathsComparedByComponents) {
  struct Case {
    std::string_view a;
    std::string_view b;
    bool same;
  };
  const Case cases[] = {
      {"/q/proj", "/q/proj", true},     {"/q/proj", "/q//proj/", true}, {"/q/./proj", "/q/proj", true},
      {"/q/proj", "/q/Proj", false},    {"/q/proj", "q/proj", false},   {"pkg/a.py", "pkg/a.py/b", false},
      {"pkg/a.py", "pkg\\a.py", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(same_path(c.a, c.b), c.same) << c.a << " vs " << c.b;
  }
}

// ---- Bounded reading ----------------------------------------------------------------------

TEST(ReviewBoundedInput, RefusesWhatIsNotAPlainFileWithinTheLimit) {
  zorbek::testing::TempDir dir;
  const std::string small = dir.write("small.txt", "0123456789").string();
  // Nothing ever writes to this FIFO, so an ordinary blocking open for reading would wait forever.
  // The case therefore also requires the reader to refuse without hanging.
  const std::string fifo = (dir.path() / "fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string missing = (dir.path() / "missing").string();
  const std::string link = (dir.path() / "link").string();
  std::filesystem::create_symlink(small, link);
  struct Case {
    std::string path;
    // The limit is inclusive: the ten-byte file is read with a limit of 10 and refused with a
    // limit of 9. A file that is too large is refused, not cut short.
    std::uint64_t limit;
    std::string expected;  // the bytes, or the error text
  };
  const Case cases[] = {
      {small, 10, "0123456789"},
      {link, 10, "0123456789"},  // links are followed
      {small, 9, "input exceeds size limit or is not a file: " + small},
      {dir.path().string(), 10, "input exceeds size limit or is not a file: " + dir.path().string()},
      {fifo, 10, "input exceeds size limit or is not a file: " + fifo},
      {missing, 10, "No such file or directory (os error 2)"},
  };
  for (const Case& c : cases) {
    auto read = read_bounded_input(platform::real_sys(), c.path, c.limit);
    // Folding the bytes and the error text into one string lets a single comparison cover both
    // outcomes. A case that wrongly succeeds then shows what was read.
    EXPECT_EQ(read ? *read : read.error().text(), c.expected) << c.path;
  }
}

TEST(ReviewBoundedInput, ReadFailureIsTheSystemError) {
  zorbek::testing::TempDir dir;
  const std::string file = dir.write("f.txt", "text").string();
  zorbek::testing::FaultySys sys;
  // The file exists and is well within the limit, so the injected failure of the first read is the
  // only thing that can go wrong. It must reach the caller as an I/O error, not as the size-limit
  // refusal.
  sys.fail_nth(platform::SysCall::Read, 1, EIO);
  auto read = read_bounded_input(sys, file, 100);
  ASSERT_FALSE(read);
  EXPECT_TRUE(read.error().is_io());
  EXPECT_EQ(read.error().text(), platform::IoError::os(EIO).text());
}

// ---- Plan loading ---------------------------------------------------------------------------

std::string plan_error_of(const std::expected<ReviewPlan, plan::PlanError>& loaded) {
  // An unexpected success turns into a fixed word that matches none of the expected errors, so the
  // failed comparison explains itself.
  return loaded ? std::string("(loaded)") : loaded.error().display();
}

TEST(ReviewPlanLoad, NamesThePlanAndTheProject) {
  ReviewProject project;
  const std::string path = project.save_plan();
  auto loaded = load_plan_for_review(platform::real_sys(), path);
  ASSERT_TRUE(loaded) << plan_error_of(loaded);
  // Both paths are compared in canonical form, since a temporary directory may itself be reached
  // through a symbolic link.
  EXPECT_EQ(loaded->plan_path, std::filesystem::canonical(path).string());
  EXPECT_EQ(loaded->project_root, std::filesystem::canonical(project.root()).string());
  // The bytes are read here a second time, in binary mode and apart from the loader. The hash must
  // cover the file exactly as it is on disk, not the manifest written out again after parsing.
  std::ifstream in(path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(loaded->content_hash, util::blake3_hex(bytes));
  EXPECT_EQ(loaded->manifest, project.manifest());
}

TEST(ReviewPlanLoad, RefusesPlansThatDoNotHoldTogether) {
  ReviewProject project;
  struct Case {
    std::string name;
    // A function rather than a path, so that a case's file is made only when the case runs. The
    // cases share one project and save under different names, which keeps one broken plan from
    // replacing another.
    std::function<std::string()> plan_path;
    std::string expected;
  };
  // Worked out before the table because the expected message of the size case ends with this path.
  const std::string oversized = project.path("out/huge.json");
  const Case cases[] = {
      {"missing file", [&] { return project.path("out/none.json"); },
       "plan.manifest.invalid: review I/O failed: No such file or directory (os error 2)"},
      {"larger than 64 MiB",
       [&] {
         project.write("out/huge.json", "");
         // Resizing extends the empty file to one byte over the limit without the test having to
         // build 64 MiB of content in memory.
         std::filesystem::resize_file(oversized, k_review_input_limit + 1);
         return oversized;
       },
       "plan.manifest.invalid: invalid review input: input exceeds size limit or is not a file: " + oversized},
      {"source record with another hash",
       [&] {
         plan::PlanManifest m = project.manifest();
         // The value has the form of a hash, 64 hexadecimal digits, so the refusal comes from the
         // disagreement with the candidates and not from a malformed field.
         m.sources.front().hash = std::string(64, 'e');
         return project.save_plan(m, "hash.json");
       },
       "plan.manifest.invalid: candidate source record is missing or inconsistent"},
      {"candidate whose descriptor is not its id",
       [&] {
         plan::PlanManifest m = project.manifest();
         // The id is left as it was, so it no longer follows from the descriptor. Even one added
         // space has to be noticed.
         m.candidates.front().candidate.replacement += " ";
         return project.save_plan(m, "id.json");
       },
       "plan.manifest.invalid: candidate id does not match its descriptor"},
      {"kind of a run",
       [&] {
         plan::PlanManifest m = project.manifest();
         m.kind = "run";
         return project.save_plan(m, "kind.json");
       },
       "plan.manifest.invalid: unexpected kind run"},
  };
  for (const Case& c : cases) {
    // The whole message is compared, including the plan error code and the prefix that tells I/O
    // failures from invalid input.
    EXPECT_EQ(plan_error_of(load_plan_for_review(platform::real_sys(), c.plan_path())), c.expected) << c.name;
  }
}

// ---- Report loading and checks ---------------------------------------------------------------

std::string report_error_of(const std::expected<ReviewReport, core::report::ReportInputError>& loaded) {
  return loaded ? std::string("(loaded)") : loaded.error().display();
}

// The index holds pointers into the manifest and copies no candidate. The manifest must outlive
// it, and its candidate list must not change in the meantime.
CandidateIndex index_of(const plan::PlanManifest& manifest) {
  CandidateIndex index;
  for (const auto& ranked : manifest.candidates) {
    index.emplace(ranked.candidate.id, &ranked.candidate);
  }
  return index;
}

// The report `document` with its summary replaced by the JSON `value`.
std::string with_summary(std::string document, std::string_view value) {
  // Searches from the end, so that an earlier member with the same name is not taken for the
  // document's own summary.
  const std::size_t at = document.rfind("\"summary\":");
  EXPECT_NE(at, std::string::npos);
  // Ten is the length of the quoted name with its colon. In {"a":1,"summary":{"x":2}} the name is
  // at 7, the value starts at 17 and the last brace is at 24, so seven characters are replaced.
  const std::size_t start = at + 10;
  // The summary is the document's last member: it runs to the closing brace.
  document.replace(start, document.rfind('}') - start, value);
  return document;
}

TEST(ReviewReportLoad, AcceptsOnlyACompleteSchema4Document) {
  ReviewProject project;
  const auto& a = project.candidate(0);
  const std::string good = project.report({{&a, core::MutationStatus::Survived}});
  // The loader is given the bytes directly. The name "r.json" serves only for messages, and no
  // such file is made.
  auto loaded = load_review_report("r.json", good);
  ASSERT_TRUE(loaded) << report_error_of(loaded);
  EXPECT_EQ(loaded->root, std::filesystem::canonical(project.root()).string());
  EXPECT_EQ(loaded->run_id, "run-1");
  ASSERT_EQ(loaded->mutants.size(), 1U);
  EXPECT_EQ(loaded->mutants.front().candidate.id, a.id);

  std::string schema3 = good;
  // Eighteen is the length of the searched text, so exactly the first schema_version member is
  // exchanged. If it were absent, find would return npos and replace would throw instead of
  // letting the case pass unchanged.
  schema3.replace(schema3.find("\"schema_version\":4"), 18, "\"schema_version\":3");
  struct Case {
    std::string name;
    std::string bytes;
    // Only the start is compared, because a parser may add details such as a position after the
    // part that matters here.
    std::string expected_start;
  };
  const Case cases[] = {
      {"schema 3", schema3, "unsupported schema version 3 in progress report r.json"},
      {"JSON Lines", "{\"kind\":\"run_started\"}\n{\"kind\":\"run_finished\"}\n",
       "could not parse progress report r.json"},
      {"incomplete run", project.report({{&a, core::MutationStatus::Killed}}, false),
       "invalid structure in progress report r.json: review requires a complete report with a passing baseline"},
      {"a summary that is an array", with_summary(good, "[]"),
       "could not parse progress report r.json: invalid length 0, expected struct Envelope with 1 element"},
      {"a summary that is a number", with_summary(good, "0"),
       "could not parse progress report r.json: invalid type: integer `0`, expected struct Envelope"},
      {"a summary that is a string", with_summary(good, R"("run_finished")"),
       "could not parse progress report r.json: invalid type: string \"run_finished\", expected struct Envelope"},
      {"a summary that is null", with_summary(good, "null"),
       "could not parse progress report r.json: invalid type: null, expected struct Envelope"},
  };
  for (const Case& c : cases) {
    const std::string error = report_error_of(load_review_report("r.json", c.bytes));
    // If the error is shorter than the expected start, substr returns all of it and the comparison
    // fails normally.
    EXPECT_EQ(error.substr(0, c.expected_start.size()), c.expected_start) << c.name << ": " << error;
  }
}

// A complete report of a run whose tests saw only their own copies names
// the containment and the view in its resource control; review reads it as
// any other.
TEST(ReviewReportLoad, ReadsAReportThatNamesTheView) {
  ReviewProject project;
  const auto& a = project.candidate(0);
  std::string report = project.report({{&a, core::MutationStatus::Killed}});
  // This must match the fixture's report character for character. The assertion after the search
  // catches a change there before replace is called with an invalid position.
  const std::string portable = R"("resource_control":{"mode":"best_effort","mechanism":"portable"})";
  const std::size_t at = report.find(portable);
  ASSERT_NE(at, std::string::npos) << report;
  report.replace(at, portable.size(),
                 R"("resource_control":{"mode":"hard","mechanism":"linux_cgroup_v1",)"
                 R"("containment":"pid_namespace","view":"own_copy"})");
  auto loaded = load_review_report("r.json", report);
  ASSERT_TRUE(loaded) << report_error_of(loaded);
  ASSERT_EQ(loaded->mutants.size(), 1U);
  EXPECT_EQ(loaded->mutants.front().candidate.id, a.id);
}

TEST(ReviewReportLoad, ChecksTheReportAgainstThePlan) {
  ReviewProject project;
  const CandidateIndex plan_index = index_of(project.manifest());
  const std::string plan_root = std::filesystem::canonical(project.root()).string();
  // Three altered copies of a plan candidate, each breaking a different tie between id, descriptor
  // and plan. The plan itself stays as it is.
  core::MutationCandidate renamed = project.candidate(0);
  renamed.replacement += "x";  // the recorded ID no longer fits
  core::MutationCandidate moved = project.candidate(0);
  moved.line += 1;  // not part of the ID, part of the descriptor
  // The id is computed again after the span moves, so the record agrees with itself but names a
  // mutant the plan does not contain. Such a record is accepted, as a report may cover more than
  // the plan.
  core::MutationCandidate foreign = project.candidate(0);
  foreign.span.start += 1;
  foreign.id = core::stable_mutant_id(core::mutant_identity_of(core::candidate_descriptor_of(foreign)));
  struct Case {
    std::string name;
    std::vector<ReviewProject::Outcome> outcomes;
    std::string plan_root;
    std::string expected;
  };
  const Case cases[] = {
      {"consistent", {{&project.candidate(0), core::MutationStatus::Killed}}, plan_root, ""},
      {"a record the plan lacks", {{&foreign, core::MutationStatus::Killed}}, plan_root, ""},
      {"another project",
       {{&project.candidate(0), core::MutationStatus::Killed}},
       plan_root + "/pkg",
       "report belongs to another project"},
      {"ID not its descriptor's",
       {{&renamed, core::MutationStatus::Killed}},
       plan_root,
       "report candidate identity conflict"},
      {"descriptor differs",
       {{&moved, core::MutationStatus::Killed}},
       plan_root,
       "report candidate descriptor differs from plan"},
  };
  for (const Case& c : cases) {
    auto loaded = load_review_report("r.json", project.report(c.outcomes));
    // Loading succeeds for every case, because the loader judges the report alone. The root, the
    // ids and the descriptors are compared with the plan only in the check that follows.
    ASSERT_TRUE(loaded) << c.name << ": " << report_error_of(loaded);
    auto checked = check_review_report(*loaded, c.plan_root, plan_index);
    // The renamed candidate keeps an id that the plan knows, so it also differs from the plan's
    // descriptor. The expected text shows that the id is checked against the record's own
    // descriptor first.
    EXPECT_EQ(checked ? std::string() : checked.error(), c.expected) << c.name;
  }
}

TEST(ReviewExecution, FromTheReportRecord) {
  ReviewProject project;
  const auto& a = project.candidate(0);
  const auto& b = project.candidate(1);
  auto loaded = load_review_report("r.json", project.report({{&a, core::MutationStatus::Survived}}));
  ASSERT_TRUE(loaded) << report_error_of(loaded);
  const ReportIndex index = index_report(*loaded);
  // The copy keeps the id, so the lookup finds the record of the original. The changed column then
  // makes the descriptors differ, which is an error and not a missing result.
  core::MutationCandidate shifted = a;
  shifted.column += 1;
  using State = ReviewExecution::State;
  // A null index means that no report was given. It must stay distinct from a loaded report that
  // lacks the candidate, as the next line expects.
  EXPECT_EQ(review_execution_of(a, nullptr), (ReviewExecution{State::not_loaded}));
  EXPECT_EQ(review_execution_of(b, &index), (ReviewExecution{State::not_in_report}));
  EXPECT_EQ(review_execution_of(a, &index), (ReviewExecution{State::result, core::MutationStatus::Survived}));
  EXPECT_EQ(review_execution_of(shifted, &index).error(), "report candidate descriptor differs from stored candidate");
}

// ---- Source evaluation ------------------------------------------------------------------------

std::string source_text(const SourceResult& result) {
  // Errors are text already and are returned as they are, so the table below can list standings
  // and errors in the same column.
  if (!result) {
    return result.error();
  }
  // Without a default branch, a compiler can warn when a new standing is added and not handled.
  // The return after the switch covers values outside the enumeration.
  switch (*result) {
    case SourceStanding::current: return "current";
    case SourceStanding::stale: return "stale";
    case SourceStanding::source_unavailable: return "source_unavailable";
  }
  return "?";
}

TEST(ReviewSourceEvaluation, JudgesEachCandidateAgainstItsFile) {
  zorbek::testing::TempDir outside;
  // Lies in a temporary directory of its own, so a link to it resolves to a readable file that is
  // outside the project root.
  const std::string outside_file = outside.write("a.py", testing::k_module_a).string();
  struct Case {
    std::string name;
    // Takes both the project and the candidate, since some cases alter the file on disk and others
    // alter the record while the file stays untouched.
    std::function<void(ReviewProject&, core::MutationCandidate&)> change;
    std::string expected;
  };
  // Taken from the core library's own formatter, so the test follows the wording there and checks
  // only that this kind of error is reported.
  const std::string original_mismatch =
      core::candidate_error_display(core::CandidateError{core::CandidateError::Kind::OriginalMismatch, {}});
  const Case cases[] = {
      {"unchanged", [](ReviewProject&, core::MutationCandidate&) {}, "current"},
      {"file edited", [](ReviewProject& p, core::MutationCandidate&) { p.write("pkg/a.py", "x = 1\n"); }, "stale"},
      {"file deleted", [](ReviewProject& p, core::MutationCandidate&) { std::filesystem::remove(p.path("pkg/a.py")); },
       "source_unavailable"},
      {"file too large",
       [](ReviewProject& p, core::MutationCandidate&) {
         // Growing the file past the input limit makes it unreadable for review. The expected
         // result is the same standing as for a deleted file, not an error and not "stale".
         std::filesystem::resize_file(p.path("pkg/a.py"), k_review_input_limit + 1);
       },
       "source_unavailable"},
      {"file is a directory",
       [](ReviewProject& p, core::MutationCandidate&) {
         std::filesystem::remove(p.path("pkg/a.py"));
         std::filesystem::create_directory(p.path("pkg/a.py"));
       },
       "source_unavailable"},
      {"parent component", [](ReviewProject&, core::MutationCandidate& c) { c.path = "pkg/../pkg/a.py"; },
       "candidate path must be root-relative"},
      {"backslash", [](ReviewProject&, core::MutationCandidate& c) { c.path = "pkg\\a.py"; },
       "candidate path must be root-relative"},
      {"link out of the root",
       [&](ReviewProject& p, core::MutationCandidate&) {
         std::filesystem::remove(p.path("pkg/a.py"));
         std::filesystem::create_symlink(outside_file, p.path("pkg/a.py"));
       },
       "candidate source escapes project root"},
      {"original text no longer there", [](ReviewProject&, core::MutationCandidate& c) { c.original += "~"; },
       original_mismatch},
      {"ID not its descriptor's", [](ReviewProject&, core::MutationCandidate& c) { c.id.back() ^= 1; },
       "candidate identity conflict"},
  };
  for (const Case& c : cases) {
    // Every case starts from a new project, because the changes delete, replace or enlarge the
    // source file and would spoil the next case.
    ReviewProject project;
    core::MutationCandidate candidate = project.candidate_in("pkg/a.py");
    c.change(project, candidate);
    // The same candidate is listed twice because sources are evaluated in groups. Each entry must
    // get a result of its own, even when several share one file.
    const core::MutationCandidate* const group[] = {&candidate, &candidate};
    // The root is passed in canonical form. A link in the path to the temporary directory could
    // otherwise make a file inside the project look as if it were outside.
    const std::string root = std::filesystem::canonical(project.root()).string();
    const auto results = evaluate_candidate_sources(platform::real_sys(), root, group);
    ASSERT_EQ(results.size(), 2U) << c.name;
    EXPECT_EQ(source_text(results[0]), c.expected) << c.name;
    EXPECT_EQ(source_text(results[1]), c.expected) << c.name;
  }
}

// ---- Drafts and stored keys -------------------------------------------------------------------

ReviewDraft valid_draft() {
  // Satisfies every rule, so that a case changes one thing and any refusal can be traced to that
  // change.
  ReviewDraft d;
  d.assessment = ReviewAssessment::SuspectedEquivalent;
  d.reason = "same behaviour for every input";
  d.evidence = {"tests/test_a.py"};
  d.timestamp_ms = 1'700'000'000'000;
  // The plan reference has no run ID while the report reference below has one. Both are required:
  // a plan with a run ID and a report without one are refused in the table.
  d.plan = {"/p/plan.json", std::string(64, 'a'), std::nullopt};
  d.report = ArtifactReference{"/p/report.json", std::string(64, 'b'), "run-1"};
  return d;
}

TEST(ReviewDraftCheck, LimitsAndReferences) {
  // Each message covers a whole group of rules, so one text serves several cases. A blank, an
  // overlong and an unsafe reason all give the same message.
  constexpr std::string_view k_reference = "invalid review artifact reference";
  constexpr std::string_view k_reason = "reason must be nonblank, safe text of at most 4096 UTF-8 bytes";
  constexpr std::string_view k_evidence = "evidence permits at most 8 safe strings of 2048 UTF-8 bytes each";
  struct Case {
    std::string name;
    std::function<void(ReviewDraft&)> change;
    std::string_view expected;  // empty: accepted
  };
  // The limits are tested on both sides: 4096 bytes of reason pass and 4097 fail, eight evidence
  // texts pass and nine fail. Hashes must have exactly 64 lowercase digits, so 63, 65 and
  // uppercase are all refused.
  const Case cases[] = {
      {"valid", [](ReviewDraft&) {}, ""},
      {"no report", [](ReviewDraft& d) { d.report.reset(); }, ""},
      {"reason of 4096 bytes", [](ReviewDraft& d) { d.reason = std::string(4096, 'r'); }, ""},
      {"reason of 4097 bytes", [](ReviewDraft& d) { d.reason = std::string(4097, 'r'); }, k_reason},
      {"reason with CR", [](ReviewDraft& d) { d.reason = "one\rtwo"; }, k_reason},
      {"reason with tab and LF", [](ReviewDraft& d) { d.reason = "one\ttwo\nthree"; }, ""},
      {"reason of spaces", [](ReviewDraft& d) { d.reason = "   "; }, k_reason},
      {"eight evidence texts", [](ReviewDraft& d) { d.evidence.assign(8, "e"); }, ""},
      {"nine evidence texts", [](ReviewDraft& d) { d.evidence.assign(9, "e"); }, k_evidence},
      {"empty and blank evidence",
       [](ReviewDraft& d) {
         // Unlike the reason, evidence may be empty or blank; its rules are the number of texts,
         // their size and safe content.
         d.evidence = {"", "   "};
       },
       ""},
      {"evidence of 2049 bytes", [](ReviewDraft& d) { d.evidence = {std::string(2049, 'e')}; }, k_evidence},
      {"evidence with ESC", [](ReviewDraft& d) { d.evidence = {"\x1b[31m"}; }, k_evidence},
      {"uppercase hash", [](ReviewDraft& d) { d.plan.content_hash = std::string(64, 'A'); }, k_reference},
      {"hash of 63", [](ReviewDraft& d) { d.report->content_hash = std::string(63, 'b'); }, k_reference},
      {"hash of 65", [](ReviewDraft& d) { d.report->content_hash = std::string(65, 'b'); }, k_reference},
      {"plan with run ID", [](ReviewDraft& d) { d.plan.run_id = "run-1"; }, k_reference},
      {"empty plan path", [](ReviewDraft& d) { d.plan.path.clear(); }, k_reference},
      {"report without run ID", [](ReviewDraft& d) { d.report->run_id.reset(); }, k_reference},
      {"report run ID of spaces", [](ReviewDraft& d) { d.report->run_id = "  "; }, k_reference},
      {"reference checked before reason",
       [](ReviewDraft& d) {
         // Both fields are invalid here, so the message that comes back tells which is checked
         // first.
         d.plan.path.clear();
         d.reason.clear();
       },
       k_reference},
  };
  for (const Case& c : cases) {
    ReviewDraft draft = valid_draft();
    c.change(draft);
    auto checked = review_check_draft(draft);
    // The call to value() throws if the error carries no input message, so a refusal of another
    // kind cannot pass for the expected one.
    const std::string got = checked ? std::string() : std::string(checked.error().invalid_input_message().value());
    EXPECT_EQ(got, c.expected) << c.name;
  }
}

TEST(ReviewStoredKeyCheck, KeyMustNameItsCandidate) {
  ReviewProject project;
  const core::MutationCandidate& candidate = project.candidate(0);
  // This directory is not created by the test. Keys are compared with the root as path text, so
  // the check needs no project on disk.
  const std::string root = "/srv/project";
  struct Case {
    std::string name;
    std::function<void(ReviewKey&)> change;
    bool accepted;
  };
  // The project path is compared by components, so "/srv//project/" is accepted, while a different
  // letter case is another project.
  const Case cases[] = {
      {"built key", [](ReviewKey&) {}, true},
      {"equivalent project path", [](ReviewKey& k) { k.project = "/srv//project/"; }, true},
      {"other project", [](ReviewKey& k) { k.project = "/srv/Project"; }, false},
      {"schema 2", [](ReviewKey& k) { k.descriptor.schema_version = 2; }, false},
      {"ID of another descriptor", [](ReviewKey& k) { k.descriptor.replacement += "x"; }, false},
      {"path with colon",
       [](ReviewKey& k) {
         k.descriptor.path = "c:a.py";
         // The id is computed again for the changed path. Without this the key would be refused
         // for a mismatched id, and the rule about the colon would go untested.
         k.candidate_id = core::stable_mutant_id(core::mutant_identity_of(k.descriptor));
       },
       false},
  };
  for (const Case& c : cases) {
    // The key is built from the same root it is checked against, so it is valid until the case
    // changes it.
    ReviewKey key = build_review_key(root, candidate);
    c.change(key);
    // Only acceptance is compared. The table does not fix which message a refused key gets.
    EXPECT_EQ(review_check_stored_key(key, root).has_value(), c.accepted) << c.name;
  }
}

}  // namespace
}  // namespace zorbek::cli::review
