/*
 * Exercises the bounded note lists kept by cleanup records and janitor reports, and the text shown
 * for a failed cleanup. Notes enter through the push functions, which hold a list at 256 entries
 * and a note at 4096 bytes and count what was lost. Starting a record applies the length limit to
 * its first note, and absorbing folds a janitor report's notes and counts into a record.
 */
#include "cli/workspace/disk_cleanup.hpp"

#include <gtest/gtest.h>

namespace zorbek::cli::workspace {
namespace {

TEST(DiskCleanupRecord, NotesStopAt256AndCountWhatWasDropped) {
  core::RootCleanupOutcome outcome;
  for (int i = 0; i < 300; ++i) {
    // Notes 0 to 255 fill the list; the later 44 are counted but not stored, so the earliest notes
    // survive.
    disk_cleanup_report_push_detail(outcome, "note " + std::to_string(i));
  }
  ASSERT_EQ(outcome.details.size(), 256U);
  EXPECT_EQ(outcome.details.front(), "note 0");
  EXPECT_EQ(outcome.details.back(), "note 255");
  EXPECT_EQ(outcome.omitted_detail_count, 44U);
}

TEST(JanitorReport, DroppedAndCutNotesAreCountedApart) {
  JanitorReport report;
  // The two-byte character sits at offsets 4095 and 4096, so a cut at 4096 would split it and
  // falls back to 4095. This note takes one slot, leaving 255 for the 300 short ones and dropping
  // 45.
  janitor_report_push_detail(report, std::string(4095, 'a') + "\xC3\xA9");
  for (int i = 0; i < 300; ++i) {
    janitor_report_push_detail(report, "note");
  }
  ASSERT_EQ(report.details.size(), 256U);
  EXPECT_EQ(report.details.front(), std::string(4095, 'a'));
  EXPECT_EQ(report.truncated_details, 1U);
  EXPECT_EQ(report.dropped_details, 45U);
}

TEST(DiskCleanupRecord, LongNotesAreCutOnACharacterBoundary) {
  const std::string four_byte = "\xF0\x9F\x98\x80";  // one character
  struct Case {
    const char* name;
    std::string note;
    std::size_t kept;
    std::uint64_t counted;
  };
  // A shortened note counts as 1 however many bytes it loses.
  const Case cases[] = {
      {"5000 bytes of ASCII", std::string(5000, 'a'), 4096, 1},
      {"exactly 4096 bytes", std::string(4096, 'a'), 4096, 0},
      {"a character over bytes 4094..4097", std::string(4094, 'a') + four_byte + "b", 4094, 1},
      {"a two-byte character over bytes 4095..4096", std::string(4095, 'a') + "\xC3\xA9" + "b", 4095, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    core::RootCleanupOutcome outcome;
    disk_cleanup_report_push_detail(outcome, c.note);
    ASSERT_EQ(outcome.details.size(), 1U);
    EXPECT_EQ(outcome.details[0], c.note.substr(0, c.kept));
    EXPECT_EQ(outcome.omitted_detail_count, c.counted);
  }
}

TEST(DiskCleanupRecord, AStartedReportIsDeferredWithItsFirstNote) {
  const auto outcome =
      disk_cleanup_report_start("/tmp/zorbek-workspaces-v1/run-x", core::DiskRoot::Delivery, std::string(5000, 'x'));
  EXPECT_EQ(outcome.status, core::DiskCleanupStatus::deferred);
  EXPECT_EQ(outcome.remaining_root, "/tmp/zorbek-workspaces-v1/run-x");
  EXPECT_EQ(outcome.root_id, "delivery");
  EXPECT_EQ(outcome.owner, "zorbek");
  ASSERT_EQ(outcome.details.size(), 1U);
  EXPECT_EQ(outcome.details[0].size(), 4096U);
  EXPECT_EQ(outcome.omitted_detail_count, 1U);
  EXPECT_EQ(outcome.examined_entries, 0U);
  EXPECT_FALSE(outcome.coordinator_busy);
}

TEST(DiskCleanupRecord, AbsorbingTheJanitorAddsItsNotesAndCounts) {
  core::RootCleanupOutcome outcome;
  disk_cleanup_report_push_detail(outcome, "own");
  // The count of 7 is the report's last two numbers, 3 + 4. The 2 before them feeds the
  // preserved-roots line, which is left out when that number is 0.
  disk_cleanup_report_absorb(JanitorReport{{"j1", "j2"}, 5, 2, 3, 4}, outcome);
  EXPECT_EQ(outcome.details,
            (std::vector<std::string>{"own", "startup janitor preserved 2 managed roots", "j1", "j2"}));
  EXPECT_EQ(outcome.omitted_detail_count, 7U);

  core::RootCleanupOutcome none_preserved;
  disk_cleanup_report_absorb(JanitorReport{{"j"}, 0, 0, 0, 0}, none_preserved);
  EXPECT_EQ(none_preserved.details, std::vector<std::string>{"j"});

  core::RootCleanupOutcome saturated;
  // Starting at the maximum, neither the absorbed 9 + 9 nor the 257th push may move the count;
  // plain addition would wrap it to a small number.
  saturated.omitted_detail_count = UINT64_MAX;
  disk_cleanup_report_absorb(JanitorReport{{}, 0, 0, 9, 9}, saturated);
  for (int i = 0; i < 257; ++i) {
    disk_cleanup_report_push_detail(saturated, "n");
  }
  EXPECT_EQ(saturated.omitted_detail_count, UINT64_MAX);
}

TEST(CleanupFailure, ATimeoutIsDeferredAndEveryOtherFailureFailed) {
  using F = CleanupThreadFailure;
  const struct {
    CleanupThreadFailure failure;
    std::string_view display;
  } cases[] = {
      {{F::TimedOut{}}, "workspace.cleanup.deferred: cleanup operation timed out"},
      {{F::Stopped{}}, "workspace.cleanup.failed: cleanup thread stopped without a result"},
      {{F::StartFailed{"no threads"}}, "workspace.cleanup.failed: cleanup thread could not start: no threads"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cleanup_failure_display(c.failure), c.display);
  }
}

}  // namespace
}  // namespace zorbek::cli::workspace
