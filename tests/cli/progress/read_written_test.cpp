// Reports written by our own writers read back whole, in both JSON forms, and
// truncated reports fail with a reading error instead of reading as less.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "../report/report_fixture.hpp"
#include "cli/progress/read_jsonl.hpp"
#include "core/report/read_report.hpp"
#include "core/report_json.hpp"
#include "report_texts.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace zorbek::cli::progress {
namespace {

using zorbek::testing::read_file;

namespace fixture = cli::report::testing;
using core::MutationStatus;
using core::ProcessTermination;
using testing::run_config;
using testing::StringLineReader;

// Two killed mutants (one by a signal, exit -9) and a survivor: score 2/3.
std::vector<core::OutputEvent> scored_run() {
  // Tests rely on this layout: the run at index 0, the baseline at 1, then a start and a finish
  // for each mutant, and the summary last. With three mutants that makes nine events, numbered 1
  // to 9.
  std::vector<core::OutputEvent> events;
  core::report::RunStarted started;
  started.header = fixture::header(1);
  started.resume = core::ResumeOutcome{core::ResumeOutcome::Kind::Resumed, core::FreshReason::no_prior_run};
  started.normalized_config = run_config();
  started.versions = {"linux", "0.1.0"};
  started.resource_control = {"linux_cgroup_v2", core::ResourceMode::hard};
  events.emplace_back(started);
  core::report::BaselineFinished baseline;
  baseline.header = fixture::header(2);
  baseline.termination = ProcessTermination::exit(0);
  baseline.elapsed_ms = 40;
  baseline.output = core::OutputSpoolRef{"b", 3, 3};
  events.emplace_back(baseline);
  // Status and termination have to agree, since validation refuses a survivor with a non-zero
  // exit. So exit 0 goes with Survived and the other two with Killed.
  const std::vector<std::pair<MutationStatus, ProcessTermination>> results = {
      {MutationStatus::Killed, ProcessTermination::exit(1)},
      {MutationStatus::Killed, ProcessTermination::exit(-9)},
      {MutationStatus::Survived, ProcessTermination::exit(0)}};
  // The run and the baseline took 1 and 2. Each mutant then uses two numbers, which keeps the
  // sequence rising as the reader demands.
  std::uint64_t seq = 3;
  std::vector<MutationStatus> statuses;
  for (std::uint64_t i = 0; i < results.size(); ++i) {
    core::MutationCandidate c = fixture::candidate(i, "pkg/mod.py");
    events.emplace_back(core::report::MutantStarted{fixture::header(seq++), c.id, c.sequence});
    events.emplace_back(fixture::mutant_finished(seq++, c, results[i].first, results[i].second));
    statuses.push_back(results[i].first);
  }
  core::report::RunFinished finished;
  finished.header = fixture::header(seq);
  // The counts come from the same statuses as the events, so the summary cannot drift from the
  // mutants when a row is added to the results.
  finished.summary.counts = core::summarize_statuses(statuses);
  finished.summary.complete = true;
  finished.summary.exit_code = 1;
  // This is 2 to the power of 33, too large for 32 bits, so a reader that narrowed the value would
  // be noticed.
  finished.summary.disk.configured_max_owned_bytes = 1ULL << 33;
  finished.summary.disk.filesystems = {{"9", 5000, 1000, 1000}};
  finished.summary.disk.enforcement = {core::DiskEnforcement{core::DiskEnforcement::PortableGuard{}}};
  events.emplace_back(finished);
  return events;
}

// Disk records are compared in their written form, which is what a reader
// must give back (the per-filesystem change is derived on writing).
std::string disk_text(const core::DiskRunSummary& disk) {
  std::string out;
  // The writer appends to `out`, so the text is complete once write returns.
  json::Writer w(out);
  json::write(w, disk);
  return out;
}

core::report::ReportResult<core::report::RunReportDocument> read_jsonl(const std::string& text) {
  StringLineReader reader(text);
  std::string line;
  // Returns early with the error if the first line cannot be read. The file name is there for
  // messages only.
  ZORBEK_TRY_ASSIGN(bool found, read_nonblank_line("r.jsonl", reader, line));
  EXPECT_TRUE(found);
  return validate_jsonl_report("r.jsonl", reader, line);
}

TEST(WrittenReports, ReadBackInBothForms) {
  zorbek::testing::TempDir dir;
  // Both files are written from this one list, so a difference between the documents read back can
  // only come from writing or reading.
  const auto events = scored_run();
  const auto json = fixture::write_all_events(core::OutputFormat::json, events, dir.path().string());
  const auto jsonl = fixture::write_all_events(core::OutputFormat::jsonl, events, dir.path().string());

  auto from_document = core::report::read_run_report_document(json.out);
  ASSERT_TRUE(from_document.has_value()) << from_document.error().render();
  auto from_lines = read_jsonl(jsonl.out);
  ASSERT_TRUE(from_lines.has_value()) << from_lines.error().display();
  // Once the two documents are equal as a whole, the checks below need to look at only one of
  // them.
  EXPECT_EQ(*from_document, *from_lines);

  const core::report::RunReportDocument& doc = *from_document;
  const auto& started = std::get<core::report::RunStarted>(events.front());
  EXPECT_EQ(doc.schema_version, core::report::k_schema_version);
  EXPECT_EQ(doc.run.run_id, started.header.run_id);
  EXPECT_EQ(doc.run.resume, started.resume);
  EXPECT_EQ(doc.run.versions, started.versions);
  EXPECT_EQ(doc.run.resource_control, started.resource_control);
  ASSERT_TRUE(doc.run.normalized_config.has_value());
  // The first star opens the optional and the second what it holds, so the configurations
  // themselves are compared.
  EXPECT_EQ(**doc.run.normalized_config, started.normalized_config);

  ASSERT_TRUE(doc.baseline.has_value());
  EXPECT_EQ(std::get<core::report::BaselineFinished>(*doc.baseline),
            std::get<core::report::BaselineFinished>(events[1]));
  // Stops here on a wrong count, because the loop below indexes three mutants.
  ASSERT_EQ(doc.mutants.size(), 3U);
  for (std::size_t i = 0; i < 3; ++i) {
    // Finished events stand at 3, 5 and 7 in the written list, after the start of their mutant,
    // hence 3 + 2 * i.
    EXPECT_EQ(std::get<core::report::MutantFinished>(doc.mutants[i]),
              std::get<core::report::MutantFinished>(events[3 + 2 * i]));
  }
  // Checks the negative code by value as well: the sign has to survive, or the signal would read
  // as a plain exit with 9.
  EXPECT_EQ(std::get<core::report::MutantFinished>(doc.mutants[1]).termination, ProcessTermination::exit(-9));
  const auto& summary = std::get<core::report::RunSummaryRecord>(doc.summary);
  const auto& written = std::get<core::report::RunFinished>(events.back());
  EXPECT_EQ(summary.counts, written.summary.counts);
  // An exact comparison of doubles is intended: the score must be written with enough digits to
  // read back as the same value, not as a rounded 0.666667.
  EXPECT_EQ(summary.counts.score, 2.0 / 3.0);
  EXPECT_TRUE(summary.complete);
  EXPECT_EQ(summary.exit_code, 1);
  ASSERT_TRUE(summary.disk.has_value());
  EXPECT_EQ(disk_text(*summary.disk), disk_text(written.summary.disk));
}

// The fixed run holds every awkward text the writers meet (control bytes,
// invalid UTF-8, a drain that timed out); its document reads back whole.
TEST(WrittenReports, AwkwardTextsReadBack) {
  zorbek::testing::TempDir dir;
  const auto events = fixture::fixed_run_events();
  const auto json = fixture::write_all_events(core::OutputFormat::json, events, dir.path().string());
  auto doc = core::report::read_run_report_document(json.out);
  ASSERT_TRUE(doc.has_value()) << doc.error().render();
  EXPECT_EQ(doc->mutants.size(), 7U);
  const auto& summary = std::get<core::report::RunSummaryRecord>(doc->summary);
  // The disk record is optional in a summary that was read, so it has to be checked before it is
  // opened.
  ASSERT_TRUE(summary.disk.has_value());
  EXPECT_EQ(disk_text(*summary.disk), disk_text(std::get<core::report::RunFinished>(events.back()).summary.disk));
  EXPECT_EQ(summary.verification_selection,
            std::get<core::report::RunFinished>(events.back()).summary.verification_selection);
}

// A report cut at any line boundary, or anywhere inside the document, is an
// error, never a shorter report.
TEST(WrittenReports, TruncatedReportsFail) {
  zorbek::testing::TempDir dir;
  const auto events = scored_run();
  const std::string lines = fixture::write_all_events(core::OutputFormat::jsonl, events, dir.path().string()).out;
  std::size_t cut = lines.find('\n');
  std::size_t prefixes = 0;
  // The condition leaves out the last line feed, since cutting there would give the whole report,
  // which must succeed.
  while (cut != std::string::npos && cut + 1 < lines.size()) {
    // The cut keeps its line feed, so each prefix is made of whole, valid lines. The only thing
    // wrong with it is the absent run_finished, and the error has to say that.
    auto read = read_jsonl(lines.substr(0, cut + 1));
    ASSERT_FALSE(read.has_value()) << "cut after byte " << cut;
    EXPECT_EQ(read.error().display(),
              "invalid structure in progress report r.jsonl: JSONL report requires run_finished");
    ++prefixes;
    cut = lines.find('\n', cut + 1);
  }
  // Nine events give eight shorter prefixes. The count also proves that the loop ran and that each
  // event took exactly one line.
  EXPECT_EQ(prefixes, events.size() - 1);

  const std::string document = fixture::write_all_events(core::OutputFormat::json, events, dir.path().string()).out;
  // Tries every seventh length from 0. The bound drops at least the last two characters, so a text
  // that lacks nothing but a final line feed, and would still be a whole document, is never tried.
  for (std::size_t size = 0; size + 1 < document.size(); size += 7) {
    auto read = core::report::read_run_report_document(std::string_view(document).substr(0, size));
    ASSERT_FALSE(read.has_value()) << "cut at " << size;
    // Whether the cut falls inside a string, a number or between members, the error must be an
    // early end and not some other syntax error.
    EXPECT_TRUE(read.error().message.starts_with("EOF while parsing")) << read.error().render();
  }
}

// A run whose tests had namespaces and saw only their own copies names the
// containment and the view in its resource control: both forms read it
// back, as progress reads them.
TEST(WrittenReports, TheContainmentAndTheViewReadBack) {
  zorbek::testing::TempDir dir;
  auto events = scored_run();
  // A reference into the list, so the change below reaches both writers; it has to be made before
  // they run.
  auto& started = std::get<core::report::RunStarted>(events.front());
  started.resource_control = {"linux_cgroup_v1", core::ResourceMode::hard, "pid_namespace", "own_copy"};
  const auto json = fixture::write_all_events(core::OutputFormat::json, events, dir.path().string());
  const auto jsonl = fixture::write_all_events(core::OutputFormat::jsonl, events, dir.path().string());
  // The mode is written before the mechanism, although the struct takes the mechanism first.
  // Reading back would not notice a change of that order, so the text is checked too.
  EXPECT_NE(json.out.find(R"("resource_control":{"mode":"hard","mechanism":"linux_cgroup_v1",)"
                          R"("containment":"pid_namespace","view":"own_copy"})"),
            std::string::npos)
      << json.out;

  auto from_document = core::report::read_run_report_document(json.out);
  ASSERT_TRUE(from_document.has_value()) << from_document.error().render();
  EXPECT_EQ(from_document->run.resource_control, started.resource_control);
  auto from_lines = read_jsonl(jsonl.out);
  ASSERT_TRUE(from_lines.has_value()) << from_lines.error().display();
  EXPECT_EQ(*from_lines, *from_document);
}

// The checked-in reports of the writers' golden tests.
TEST(WrittenReports, GoldenReportsRead) {
  // The directory comes from a macro that the build has to define.
  const std::filesystem::path golden = std::filesystem::path(ZORBEK_REPORT_GOLDEN_DIR);
  auto doc = core::report::read_run_report_document(read_file(golden / "report.json"));
  ASSERT_TRUE(doc.has_value()) << doc.error().render();
  EXPECT_EQ(doc->mutants.size(), 7U);
  auto lines = read_jsonl(read_file(golden / "report.jsonl"));
  ASSERT_TRUE(lines.has_value()) << lines.error().display();
  // Both files must describe the same run, so a change to one of them needs the same change in the
  // other.
  EXPECT_EQ(*lines, *doc);
}

// Each event is written and read back by one table: what a run writes reads
// back equal, whichever optional parts it carries, and the read skips the
// leading "kind" member. (A baseline without a spool is written as null and
// refused on reading: a run always has one.)
TEST(WrittenReports, EveryEventReadsBackEqualThroughItsOwnTable) {
  // Writes the event through the general OutputEvent and reads it back as its own type E. A failed
  // ASSERT leaves only the lambda, so the events after it are still tried.
  auto round_trip = [](const auto& event) {
    using E = std::remove_cvref_t<decltype(event)>;
    std::string text;
    json::Writer w(text);
    core::write_output_event(w, core::OutputEvent(event));
    // Adds the written text to any failure below, since the error message alone does not show what
    // was read.
    SCOPED_TRACE(text);
    auto back = json::read_text<E>(text);
    ASSERT_TRUE(back.has_value()) << back.error().message;
    EXPECT_EQ(*back, event);
  };
  core::report::RunStarted started;
  started.header = fixture::header(1);
  started.normalized_config = run_config();
  started.versions = {"linux", "0.1.0"};
  started.resource_control = {"portable", core::ResourceMode::best_effort};
  // Goes through once with the resume outcome and the selection left unset, then again with both
  // filled in, so the optional members are covered absent and present.
  round_trip(started);
  started.resume = core::ResumeOutcome{core::ResumeOutcome::Kind::Fresh, core::FreshReason::candidate_changed};
  started.verification_selection = core::VerificationSelection{};
  round_trip(started);

  core::report::BaselineFinished baseline;
  baseline.header = fixture::header(2);
  baseline.termination = ProcessTermination::exit(0);
  baseline.output = core::OutputSpoolRef{"b", 3, 3};
  round_trip(baseline);

  round_trip(core::report::MutantStarted{fixture::header(3), "m1", 1});
  core::report::MutantFinished finished =
      fixture::mutant_finished(4, fixture::candidate(0, "a.py"), MutationStatus::Killed, ProcessTermination::exit(1));
  round_trip(finished);
  // The second pass turns the optional parts around: diagnostics are added and the termination is
  // removed, which must read back as absent and not as exit 0.
  finished.output_state = core::ProcessOutputState::close_timed_out;
  finished.diagnostics = {{"m", "error", "process.output.close.timeout", "t"}};
  finished.termination.reset();
  round_trip(finished);
  round_trip(core::report::Diagnostic{fixture::header(5), "warning", "run.slow", "slow"});

  core::report::RunFinished end;
  end.header = fixture::header(6);
  // The vector has to be spelled out with its type, and its single killed mutant is enough to give
  // counts that are not all zero.
  end.summary.counts = core::summarize_statuses(std::vector<MutationStatus>{MutationStatus::Killed});
  end.summary.exit_code = 2;
  // A summary is written completed, so only a completed one reads back equal.
  core::complete_disk_run_summary(end.summary.disk);
  round_trip(end);
}

}  // namespace
}  // namespace zorbek::cli::progress
