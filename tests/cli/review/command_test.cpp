// The review command end to end on a real plan of a small project in a
// temporary directory: store path checks, list / show / record with their
// refusals, and what a committed record reports when its output fails.

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/review/command.hpp"
#include "review_fixture.hpp"

namespace zorbek::cli::review {
namespace {

using testing::ReviewProject;
using testing::StringSink;

// One command's result as two strings. `out` is filled even when the command fails, so it holds
// whatever reached the captured sink before the error.
struct Outcome {
  std::string out;
  std::string error;  // the display text; empty on success
};

// The tests drive the command only through `run`, and each call builds its arguments afresh from
// the fields below. Reassigning `plan_`, `store_`, `report_` or `services_.now` between calls is
// therefore how a test changes the next command's world.
class ReviewCommandTest : public ::testing::Test {
 protected:
  // Only the store's path is chosen here. Nothing creates the file, because several tests check
  // whether a command brought it into being.
  void SetUp() override {
    plan_ = project_.save_plan();
    store_ = project_.path("out/review.db");
  }

  args::ReviewCommonArgs common(bool json = false) const {
    return args::ReviewCommonArgs{plan_, store_, report_, json ? args::ReviewFormat::Json : args::ReviewFormat::Text};
  }

  // With a caller's `sink` the output goes there and `Outcome::out` stays empty; only `error` is
  // then worth checking.
  Outcome run(args::ReviewSubcommand subcommand, json::Sink* sink = nullptr) {
    StringSink out;
    auto done = review_command(args::ReviewCommand{std::move(subcommand)}, sink ? *sink : out, services_);
    return Outcome{out.text, done ? std::string() : review_error_display(done.error())};
  }
  Outcome list(bool json = false, bool stale = false) { return run(args::ReviewListArgs{common(json), stale}); }
  Outcome show(const std::string& id, bool json = false) { return run(args::ReviewShowArgs{common(json), id}); }
  // `expected` is the revision the caller believes is current, 0 when the candidate has no record
  // yet. Kept apart from `record` so that a test can pass the same arguments to `run` with its own
  // sink.
  args::ReviewRecordArgs record_args(const std::string& id, std::uint64_t expected, std::string reason = "weak test") {
    return args::ReviewRecordArgs{
        common(), id, args::ReviewAssessment::SuspectedEquivalent, std::move(reason), {"tests/test_a.py"}, expected};
  }
  Outcome record(const std::string& id, std::uint64_t expected, std::string reason = "weak test") {
    return run(record_args(id, expected, std::move(reason)));
  }

  ReviewProject project_;
  std::string plan_;
  std::string store_;
  // Empty unless a test sets it, so commands run without execution results by default.
  std::optional<std::string> report_;
  ReviewServices services_;
};

TEST_F(ReviewCommandTest, ListWithoutAStoreLeavesItAbsent) {
  const Outcome listed = list();
  EXPECT_EQ(listed.error, "");
  // `rfind(text, 0) == 0` matches at offset 0 only, so the heading must open the output and not
  // merely occur in it.
  EXPECT_EQ(listed.out.rfind("Human assessments (execution outcomes and mutation scores are unchanged)\n", 0), 0U);
  EXPECT_EQ(listed.out.find("revision"), std::string::npos);
  EXPECT_NE(listed.out.find(" unreviewed Current\n"), std::string::npos);
  // Listing is a read: it treats a missing store as one with no reviews and must not create it.
  EXPECT_FALSE(std::filesystem::exists(store_));
}

TEST_F(ReviewCommandTest, RecordThenShowAndARepeatedRevisionConflicts) {
  const std::string id = project_.candidate(0).id;
  // The blanks and the line feed around the reason are there to be trimmed; the expected line
  // below quotes the text without them.
  const Outcome first = record(id, 0, "  equal inputs never tested \n");
  ASSERT_EQ(first.error, "");
  EXPECT_NE(first.out.find("  revision 1 SuspectedEquivalent: \"equal inputs never tested\"; evidence "
                           "[\"tests/test_a.py\"]\n"),
            std::string::npos)
      << first.out;
  EXPECT_TRUE(std::filesystem::is_regular_file(store_));

  // The current revision is 1, so 0 (behind) and 2 (ahead) are both conflicts: the expected number
  // must match exactly, not just be large enough.
  EXPECT_EQ(record(id, 0).error, "review revision conflict; read the current revision and retry");
  EXPECT_EQ(record(id, 2).error, "review revision conflict; read the current revision and retry");
  const Outcome shown = show(id, true);
  ASSERT_EQ(shown.error, "");
  EXPECT_EQ(shown.out.rfind("{\"schema_version\":1,\"command\":\"show\",", 0), 0U) << shown.out;
  EXPECT_NE(shown.out.find("\"review\":{\"revision\":1,"), std::string::npos) << shown.out;
  // Neither refused attempt may have left a second revision behind.
  EXPECT_EQ(shown.out.find("\"revision\":2"), std::string::npos) << shown.out;

  // With the matching number 1 the same draft is accepted and becomes revision 2.
  EXPECT_EQ(record(id, 1).error, "");
  EXPECT_NE(show(id).out.find("  revision 2 SuspectedEquivalent"), std::string::npos);
}

TEST_F(ReviewCommandTest, StorePathMustBeAPlainFileOfItsOwn) {
  // A source file of the project, which the store and its side files must not share an inode with
  // or point to.
  const std::string source = project_.path("pkg/a.py");
  struct Case {
    std::string name;
    std::function<void(const std::string& store)> make;
    // The refusal, given the store's path.
    std::function<std::string(const std::string& store)> expected;
  };
  // For refusals whose text doesn't mention the store's path; the argument is ignored.
  const auto fixed = [](std::string text) { return [text](const std::string&) { return text; }; };
  const Case cases[] = {
      {"symbolic link", [&](const std::string& s) { std::filesystem::create_symlink(project_.path("x.db"), s); },
       fixed("invalid review input: store must be a regular file, not a symlink")},
      {"directory", [](const std::string& s) { std::filesystem::create_directory(s); },
       fixed("invalid review input: store must be a regular file, not a symlink")},
      {"hard link to the plan", [&](const std::string& s) { std::filesystem::create_hard_link(plan_, s); },
       fixed("invalid review input: store aliases a protected input")},
      {"journal linked to a source",
       [&](const std::string& s) { std::filesystem::create_hard_link(source, s + "-journal"); },
       fixed("invalid review input: store aliases a protected input")},
      // A side file is named: it is not the path the user gave.
      {"link as the wal file", [&](const std::string& s) { std::filesystem::create_symlink(source, s + "-wal"); },
       [](const std::string& s) {
         return "invalid review input: " + s +
                "-wal is a symbolic link; remove it or move it away and run the command again";
       }},
  };
  int n = 0;
  for (const Case& c : cases) {
    // A new name for each case, store0.db, store1.db and so on, so that a link left by one case
    // can't cause the refusal expected of the next.
    store_ = project_.path("out/store" + std::to_string(n++) + ".db");
    c.make(store_);
    // The reading and the writing command must refuse with the same text, so the path check can't
    // belong to `record` alone.
    EXPECT_EQ(list().error, c.expected(store_)) << c.name;
    EXPECT_EQ(record(project_.candidate(0).id, 0).error, c.expected(store_)) << c.name;
  }
}

TEST_F(ReviewCommandTest, CandidateSelectionAndSourceStanding) {
  EXPECT_EQ(show("m1_" + std::string(64, '0')).error, "invalid review input: candidate ID is not in the plan");
  const core::MutationCandidate& a = project_.candidate_in("pkg/a.py");
  ASSERT_EQ(record(a.id, 0).error, "");
  project_.write("pkg/a.py", "def price(a, b):\n    return 0\n");
  // Revision 1 is the right expectation here, so the refusal comes from the edited source and not
  // from a revision conflict.
  EXPECT_EQ(record(a.id, 1).error, "candidate source is not current");
  const Outcome shown = show(a.id);
  ASSERT_EQ(shown.error, "");
  // The old record is still shown as history, but it no longer counts for the changed source: the
  // candidate reads as unreviewed.
  EXPECT_NE(shown.out.find(" unreviewed Stale\n  revision 1 SuspectedEquivalent"), std::string::npos) << shown.out;
  std::filesystem::remove(project_.path("pkg/a.py"));
  EXPECT_NE(show(a.id).out.find(" unreviewed SourceUnavailable\n"), std::string::npos);
  // A deleted source is skipped by the alias check, and the store stays usable.
  EXPECT_EQ(list().error, "");
}

TEST_F(ReviewCommandTest, DraftRulesAndTheClock) {
  const std::string id = project_.candidate(0).id;
  // A reason of nothing but whitespace is blank once trimmed.
  EXPECT_EQ(record(id, 0, " \t ").error,
            "invalid review input: reason must be nonblank, safe text of at most 4096 UTF-8 bytes");
  // One millisecond before the Unix epoch, a time the record can't express.
  services_.now = [] { return std::chrono::system_clock::time_point(std::chrono::milliseconds(-1)); };
  EXPECT_EQ(record(id, 0).error, "invalid review input: second time provided was later than self");
  // Both drafts were refused before the store was created.
  EXPECT_FALSE(std::filesystem::exists(store_));
}

TEST_F(ReviewCommandTest, ReportGivesTheExecution) {
  const core::MutationCandidate& a = project_.candidate(0);
  const core::MutationCandidate& b = project_.candidate(1);
  // The report holds candidate `a` only; `b` is in the plan but has no execution result.
  report_ = project_.write("out/report.json", project_.report({{&a, core::MutationStatus::Survived}}));
  EXPECT_EQ(record(b.id, 0).error, "invalid review input: record candidate is not in the report");
  EXPECT_FALSE(std::filesystem::exists(store_));
  ASSERT_EQ(record(a.id, 0).error, "");
  const Outcome listed = list();
  EXPECT_NE(listed.out.find("  execution: Survived\n"), std::string::npos) << listed.out;
  // Listing keeps a candidate the report lacks and says so, whereas recording one is refused
  // above.
  EXPECT_NE(listed.out.find("  execution: not_in_report\n"), std::string::npos) << listed.out;
  const Outcome shown = show(a.id, true);
  // The report's path is printed in canonical form, so the expectation resolves it too; a
  // temporary directory may itself lie behind a symbolic link.
  EXPECT_NE(shown.out.find("\"report\":{\"path\":\"" + std::filesystem::canonical(*report_).string() +
                           "\",\"content_hash\":\""),
            std::string::npos)
      << shown.out;
  EXPECT_NE(shown.out.find("\"run_id\":\"run-1\"}"), std::string::npos) << shown.out;
}

TEST_F(ReviewCommandTest, OldCandidatesOnlyWithStale) {
  // A copy, not a reference: the old ID and line are still needed after the plan is rebuilt.
  const core::MutationCandidate b = project_.candidate_in("pkg/b.py");
  ASSERT_EQ(record(b.id, 0).error, "");
  // The edit and the rebuilt plan together leave the recorded ID in the store but in no current
  // plan.
  project_.write("pkg/b.py", "def check(x):\n    return x\n");
  plan::PlanManifest rebuilt = project_.rebuild_plan();
  plan_ = project_.save_plan(rebuilt, "plan2.json");
  const std::string quoted_id = "\"" + b.id + "\"";
  EXPECT_EQ(list().out.find(quoted_id), std::string::npos);
  const Outcome stale = list(false, true);
  ASSERT_EQ(stale.error, "");
  EXPECT_NE(stale.out.find("old candidate " + quoted_id + " \"pkg/b.py\":" + std::to_string(b.line) +
                           " unreviewed Stale\n  revision 1 SuspectedEquivalent"),
            std::string::npos)
      << stale.out;
  // `show` looks the ID up in the plan, so an old record can be reached through the stale listing
  // only.
  EXPECT_EQ(show(b.id).error, "invalid review input: candidate ID is not in the plan");
}

TEST_F(ReviewCommandTest, FailedOutputAfterTheCommitSaysItWasSaved) {
  const std::string id = project_.candidate(0).id;
  auto closed = StringSink::failing_past_bytes(0);
  // The sink fails from its first byte, after the record is committed. The error has to name the
  // saved revision, since a plain retry with 0 would meet a revision conflict.
  EXPECT_EQ(run(record_args(id, 0), &closed).error,
            "review saved at revision 1, but output failed: review I/O failed: Broken pipe (os error 32); read it "
            "with review show before retrying");
  EXPECT_NE(show(id).out.find("  revision 1 "), std::string::npos);
  auto closed_list = StringSink::failing_past_bytes(0);
  // A listing commits nothing, so the same broken pipe is reported without the note about a saved
  // revision.
  EXPECT_EQ(run(args::ReviewListArgs{common(), false}, &closed_list).error,
            "review I/O failed: Broken pipe (os error 32)");
}

}  // namespace
}  // namespace zorbek::cli::review
