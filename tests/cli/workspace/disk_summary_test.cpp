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

TEST(DiskSummary, FillsFiguresFilesystemsAndReports) {
  core::DiskRunSummary summary;
  summary.cleanup.push_back({"execution", "zorbek", core::DiskCleanupStatus::clean, 0, 0, {}, 0, std::nullopt});
  DiskSummaryInputs inputs;
  inputs.accounting = three_samples();
  inputs.janitor = JanitorReport{{"old root kept"}, 3, 1, 0, 0};
  inputs.final_execution_sample = DiskSample{{}, 1234, {}};
  inputs.execution_cleanup_clean = true;
  inputs.end_capacity = std::map<std::uint64_t, std::uint64_t>{{9, 80}};
  auto outcome = disk_cleanup_report_start("/tmp/run-1", WorkspaceOwner::public_execution, "budget expired");
  outcome.examined_entries = 7;
  inputs.execution_outcome = outcome;
  EXPECT_TRUE(fill_disk_run_summary(summary, inputs).empty());
  EXPECT_EQ(summary.peak_owned_bytes, 140U);
  EXPECT_EQ(summary.minimum_available_bytes, 60U);
  EXPECT_EQ(summary.sample_count, 3U);
  EXPECT_EQ(summary.maximum_measurement_ms, 2500U);
  EXPECT_EQ(summary.stale_roots_reclaimed, 3U);
  EXPECT_EQ(summary.removed_logical_bytes, 1234U);
  EXPECT_EQ(summary.filesystems, (std::vector<core::DiskFilesystemSummary>{{"9", 70, 60, 80}}));
  ASSERT_EQ(summary.cleanup.size(), 2U);
  const auto& execution = summary.cleanup[0];
  EXPECT_EQ(execution.status, core::DiskCleanupStatus::deferred);
  EXPECT_EQ(execution.examined_entries, 7U);
  EXPECT_EQ(execution.details,
            (std::vector<std::string>{"budget expired", "startup janitor preserved 1 managed roots", "old root kept"}));
  EXPECT_EQ(execution.remaining_root, "/tmp/run-1");
  EXPECT_EQ(summary.cleanup[1].root_id, "delivery");
  EXPECT_EQ(summary.cleanup[1].status, core::DiskCleanupStatus::cleanup_after_delivery);
  ASSERT_EQ(summary.enforcement.size(), 1U);
  EXPECT_FALSE(summary.stop.has_value());

  // A second filling adds no second delivery report or enforcement entry.
  EXPECT_TRUE(fill_disk_run_summary(summary, inputs).empty());
  EXPECT_EQ(summary.cleanup.size(), 2U);
  EXPECT_EQ(summary.enforcement.size(), 1U);
}

TEST(DiskSummary, AFailedEndQueryLeavesEndValuesAbsent) {
  core::DiskRunSummary summary;
  DiskSummaryInputs inputs;
  inputs.accounting = three_samples();
  inputs.end_capacity = std::unexpected(std::string("No such file or directory (os error 2)"));
  inputs.final_execution_sample = DiskSample{{}, 5, {}};
  EXPECT_EQ(fill_disk_run_summary(summary, inputs),
            std::vector<std::string>{
                "disk.measurement.failed: end free-space query failed: No such file or directory (os error 2)"});
  EXPECT_EQ(summary.filesystems, (std::vector<core::DiskFilesystemSummary>{{"9", 70, 60, std::nullopt}}));
  EXPECT_FALSE(summary.removed_logical_bytes.has_value());
}

TEST(DiskSummary, StopsMergeIntoOneReport) {
  const core::DiskObservation seen{150, 5, {1, 0}};
  const core::DiskStop reserve{"filesystem.reserve.reached",
                               {Secondary{Secondary::Observation{core::DiskStopCode::workspace_size_exceeded, seen}}},
                               std::nullopt,
                               seen,
                               core::DiskStopCode::filesystem_reserve_reached};
  core::DiskRunSummary summary;
  DiskSummaryInputs inputs;
  inputs.end_capacity = std::map<std::uint64_t, std::uint64_t>{};
  inputs.monitor_stop = reserve;  // no report yet: the monitor's stop is not taken from here
  inputs.lifecycle_stop = reserve;
  std::ignore = fill_disk_run_summary(summary, inputs);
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
