/*
 * Checks two parts of the disk summary: the free-space record kept for each filesystem, and the
 * cleanup report once the startup janitor's findings are merged in.
 */
#include "cli/workspace/disk_summary.hpp"

#include "cli/workspace/disk_cleanup.hpp"

#include <gtest/gtest.h>

namespace zorbek::cli::workspace {
namespace {

DiskAccountingSnapshot three_samples() {
  DiskAccountingState state;
  // The dip to 60 sits in the middle, so the first figure (70), the lowest (60) and the latest
  // (65) all differ. A 65 in a record would show that the last sample had leaked in.
  for (std::uint64_t free : {70U, 60U, 65U}) {
    disk_accounting_record(state, DiskSample{{2, 500'000'000}, free * 2, {{9, free}}}, free);
  }
  return state;
}

TEST(DiskSummary, FilesystemRecordsTakeTheEndOfRunFreeSpaceWhereItIsKnown) {
  const DiskAccountingSnapshot accounting = three_samples();
  EXPECT_EQ(build_filesystem_records(accounting.filesystems, {{9, 80}}),
            (std::vector<core::DiskFilesystemSummary>{{"9", 70, 60, 80}}));
  // A failed end query leaves the end values absent; the latest sample's
  // figure is never reported in their place.
  EXPECT_EQ(build_filesystem_records(accounting.filesystems, {}),
            (std::vector<core::DiskFilesystemSummary>{{"9", 70, 60, std::nullopt}}));
}

TEST(DiskSummary, TheExecutionRecordTakesTheJanitorsNotesAfterItsOwn) {
  auto report = disk_cleanup_report_start("/tmp/run-1", core::DiskRoot::Execution, "budget expired");
  report.examined_entries = 7;
  // Absorbing appends: the reason given at the start stays first, and examined_entries keeps its
  // 7.
  disk_cleanup_report_absorb(JanitorReport{{"old root kept"}, 3, 1, 0, 0}, report);
  EXPECT_EQ(report.root_id, "execution");
  EXPECT_EQ(report.status, core::DiskCleanupStatus::deferred);
  EXPECT_EQ(report.examined_entries, 7U);
  EXPECT_EQ(report.details,
            (std::vector<std::string>{"budget expired", "startup janitor preserved 1 managed roots", "old root kept"}));
  EXPECT_EQ(report.remaining_root, "/tmp/run-1");
}

}  // namespace
}  // namespace zorbek::cli::workspace
