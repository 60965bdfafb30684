/*
 * Drives the analyzer task one file at a time on a real runtime and checks what it leaves in the
 * run state between calls. The first call creates the spool and opens the project root; later
 * calls add to the same spool, and the one marked last takes it out of the state as a finished
 * result. The tests also pin which failures keep the spool open, what a cancelled run leaves
 * undone, and that one timeout covers all files.
 */
#include "cli/analysis/run_task.hpp"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "cli/analysis/analyzer_error.hpp"
#include "run_on.hpp"
#include "support/temp_dir.hpp"

namespace zorbek::cli::analysis {
namespace {

namespace fs = std::filesystem;
using Outcome = std::expected<SpoolAnalysisOutcome, core::EffectFailed>;

// The state lives as long as the fixture, so consecutive calls to analyze in one test act as the
// files of a single run.
class RunAnalyzerTask : public ::testing::Test {
 protected:
  RunAnalyzerTask() {
    state.root = dir.path().string();
    fs::create_directory(dir.path() / "spool");
    state.spool_directory = (dir.path() / "spool").string();
  }
  // Blocks until the task ends. Each call gets a new clock, while the spool, the root descriptor
  // and the deadline carry over in state.
  Outcome analyze(std::string path, std::uint64_t id, std::uint64_t limit, bool last) {
    core::AnalyzeTarget request{core::EffectId{id}, core::AnalysisTarget{std::move(path), {}, {}}, limit, last};
    auto handle = runtime->handle();
    auto clock = std::make_shared<wait::SteadyClock>(handle.executor());
    return testing::run_on(*runtime, run_analyzer_task(request, state, {core::MutationOperator::compare_eq_ne}, false,
                                                       cancel, handle, clock));
  }
  static std::string message_of(const Outcome& o) {
    return o ? std::string("success") : std::string(analyzer_failure_message(o.error()));
  }

  zorbek::testing::TempDir dir;
  AnalyzerRunState state;
  wait::CancelSignal cancel;
  // Declared last so that it is destroyed first: its worker threads are joined while the
  // directory, state and cancel signal they may use still exist.
  std::unique_ptr<entry::Runtime> runtime = entry::Runtime::create({2, 2}).value();
};

TEST_F(RunAnalyzerTask, SpoolsFileAfterFileAndFinishesWithTheLast) {
  dir.write("a.py", "x = a == b\ny = c == d\n");
  dir.write("b.py", "z = e == f\n");
  auto first = analyze("a.py", 1, 10, false);
  ASSERT_TRUE(first) << message_of(first);
  EXPECT_EQ(first->effect_id.value, 1u);
  EXPECT_FALSE(first->finished);
  // The open writer waits in the slot for the next file.
  ASSERT_TRUE(state.spool_slot);
  EXPECT_EQ(state.spool_slot->record_count(), 2u);
  EXPECT_TRUE(state.root_fd.valid());
  auto last = analyze("b.py", 2, 10, true);
  ASSERT_TRUE(last) << message_of(last);
  ASSERT_TRUE(last->finished);
  EXPECT_EQ(last->finished->candidates, 3u);
  // The last file empties the slot: its two comparisons from a.py and one from b.py are now a
  // finished spool of 3.
  EXPECT_FALSE(state.spool_slot);
  auto third = candidate_spool_read_at(*last->finished, {0, 1}).value();
  EXPECT_EQ(third->candidate.path, "a.py");
}

// The limit of 2 counts over the whole run. The first call uses it up, so the second adds nothing
// and reports truncation, yet still finishes the spool.
TEST_F(RunAnalyzerTask, AFullSpoolAnalysesTheNextFileWithNoBudget) {
  dir.write("a.py", "x = a == b\ny = c == d\n");
  ASSERT_TRUE(analyze("a.py", 1, 2, false));
  auto full = analyze("a.py", 2, 2, true);
  ASSERT_TRUE(full) << message_of(full);
  EXPECT_TRUE(full->truncated);
  EXPECT_EQ(full->finished->candidates, 2u);
}

TEST_F(RunAnalyzerTask, FailuresKeepOrDropTheSpoolAsTheyShould) {
  // No a.py exists, so the message shows that the limit is checked before any read. No spool has
  // been created either.
  auto zero = analyze("a.py", 5, 0, false);
  EXPECT_EQ(message_of(zero), "candidate limit 0 exceeded");
  EXPECT_EQ(analyzer_failure_code(zero.error()), "analyzer.store");
  EXPECT_FALSE(state.spool_slot);

  auto missing = analyze("gone.py", 6, 10, false);
  EXPECT_EQ(message_of(missing), "root-relative file was not found");
  EXPECT_EQ(missing.error().id.value, 6u);
  ASSERT_TRUE(state.spool_slot);  // created for the run, still open

  dir.write("bad.py", "x = '\xFF'\n");
  // Copied now, because the failing call empties the slot.
  const std::string spool_path = state.spool_slot->path();
  // Unlike a file that cannot be read, one that fails to decode has already reached the pass that
  // owns the writer, so the spool file is deleted with it.
  auto bad = analyze("bad.py", 7, 10, true);
  EXPECT_EQ(analyzer_failure_code(bad.error()), "analyzer.source.encoding");
  EXPECT_FALSE(state.spool_slot);
  EXPECT_FALSE(fs::exists(spool_path));
}

TEST_F(RunAnalyzerTask, AnAlreadyCancelledRunReadsNothing) {
  dir.write("a.py", "x = a == b\n");
  cancel.cancel();
  auto result = analyze("a.py", 3, 10, true);
  EXPECT_EQ(message_of(result), "analyzer was cancelled");
  EXPECT_TRUE(state.spool_slot);  // the spool is created before the read
  EXPECT_FALSE(state.root_fd.valid());
}

TEST_F(RunAnalyzerTask, TheAnalyzerTimeoutBoundsThePhaseFromItsFirstFile) {
  dir.write("a.py", "x = a == b\n");
  state.analyzer_timeout = core::Duration{600, 0};
  auto first = analyze("a.py", 1, 10, false);
  ASSERT_TRUE(first) << message_of(first);
  ASSERT_TRUE(state.analyzer_deadline);
  // A copy of the first deadline. A second call that started the timeout again would move it.
  const wait::Instant deadline = *state.analyzer_deadline;
  ASSERT_TRUE(analyze("a.py", 2, 10, false));
  EXPECT_EQ(*state.analyzer_deadline, deadline);  // one deadline for every file
}

// A timeout of zero expires while the file is still in work. It must fail with its own code,
// keeping the effect id, and not pass as a cancelled run.
TEST_F(RunAnalyzerTask, AnExpiredAnalyzerTimeoutFailsTheFileWithThePlanMessage) {
  // Reading and parsing a file takes longer than no time at all.
  std::string text;
  for (int i = 0; i < 2000; ++i) {
    text += "v" + std::to_string(i) + " = a == " + std::to_string(i) + "\n";
  }
  dir.write("big.py", text);
  state.analyzer_timeout = core::Duration{0, 0};
  // The limit is well above the 2000 comparisons, so the candidate budget cannot end the pass
  // first.
  auto result = analyze("big.py", 4, 10'000, true);
  EXPECT_EQ(message_of(result), "--analyzer-timeout expired after 0s");
  EXPECT_EQ(analyzer_failure_code(result.error()), "analyzer.timeout");
  EXPECT_EQ(result.error().id.value, 4u);
  EXPECT_FALSE(cancel.is_cancelled());  // the run itself is not cancelled
  // The runtime's end joins the pool: the abandoned pass must end by itself.
  runtime.reset();
}

}  // namespace
}  // namespace zorbek::cli::analysis
