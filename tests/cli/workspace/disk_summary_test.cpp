#include "cli/workspace/disk_summary.hpp"

#include <gtest/gtest.h>

namespace zorbek::cli::workspace {
namespace {

using Secondary = core::DiskSecondary;

DiskAccountingSnapshot three_samples() {
  DiskAccountingState state;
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

TEST(DiskSummary, TheExecutionReportTakesItsOutcomeWithTheJanitorsNotes) {
  core::DiskCleanupReport report{"execution", "zorbek", core::DiskCleanupStatus::clean, 0, 0, {}, 0, std::nullopt};
  auto outcome = disk_cleanup_report_start("/tmp/run-1", WorkspaceOwner::public_execution, "budget expired");
  outcome.examined_entries = 7;
  refresh_execution_cleanup_report(report, outcome, JanitorReport{{"old root kept"}, 3, 1, 0, 0});
  EXPECT_EQ(report.root_id, "execution");
  EXPECT_EQ(report.status, core::DiskCleanupStatus::deferred);
  EXPECT_EQ(report.examined_entries, 7U);
  EXPECT_EQ(report.details,
            (std::vector<std::string>{"budget expired", "startup janitor preserved 1 managed roots", "old root kept"}));
  EXPECT_EQ(report.remaining_root, "/tmp/run-1");
}

TEST(DiskSummary, StopsMergeIntoOneReport) {
  const core::DiskObservation seen{150, 5, {1, 0}};
  const core::DiskStop reserve{"filesystem.reserve.reached",
                               {Secondary{Secondary::Observation{core::DiskStopCode::workspace_size_exceeded, seen}}},
                               std::nullopt,
                               seen,
                               core::DiskStopCode::filesystem_reserve_reached};
  core::DiskRunSummary summary;
  disk_stop_report_entry(summary.stop, reserve);
  ASSERT_TRUE(summary.stop.has_value());
  EXPECT_EQ(summary.stop->code, core::DiskStopCode::filesystem_reserve_reached);
  EXPECT_EQ(summary.stop->owned_bytes, 150U);
  EXPECT_EQ(summary.stop->secondary.size(), 1U);

  // A further stop without sample or message is named by its code.
  const core::DiskStop bare{"process.failed", {}, std::nullopt, std::nullopt, core::DiskStopCode::process_failed};
  build_disk_stop_report(*summary.stop, bare);
  build_disk_stop_report(*summary.stop, reserve);
  EXPECT_EQ(summary.stop->secondary,
            (std::vector<Secondary>{{Secondary::Observation{core::DiskStopCode::workspace_size_exceeded, seen}},
                                    {Secondary::Error{"process.failed", "disk monitor reported a secondary stop"}}}));
}

}  // namespace
}  // namespace zorbek::cli::workspace
