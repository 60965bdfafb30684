// The run summary's disk stop report: the first stop is the primary, every
// later different reason joins once as a secondary.

#include "core/run_report.hpp"

#include <optional>
#include <vector>

#include <gtest/gtest.h>

namespace zorbek::core {
namespace {

using Secondary = DiskSecondary;

TEST(DiskStopReport, ALaterStopBecomesASecondaryReasonOnce) {
  DiskStop first;
  first.code = "filesystem.reserve.reached";
  first.stop_code = DiskStopCode::filesystem_reserve_reached;
  // These figures belong to the first stop and must end up in the report unchanged; the later
  // stops carry no sample.
  first.observation = DiskObservation{10, 1, {}};
  DiskStop failure;
  failure.code = "disk.measurement.failed";
  failure.stop_code = DiskStopCode::measurement_failed;
  DiskStop drain;
  drain.code = "process.failed";
  drain.stop_code = DiskStopCode::process_failed;
  drain.message = "process drain failed";

  std::optional<DiskStopReport> report;
  // Feeds two stops twice. The repeated first stop matches the primary, the repeated failure is
  // already listed, and so both are dropped. The pointers let the list be written without copying
  // the stops.
  for (const DiskStop* s : {&first, &first, &failure, &failure, &drain}) {
    record_disk_stop(report, *s);
  }
  ASSERT_TRUE(report);
  EXPECT_EQ(report->code, DiskStopCode::filesystem_reserve_reached);
  EXPECT_EQ(report->owned_bytes, 10U);
  // The first stop has no message, and the report leaves it absent rather than filling in the
  // standard text that secondaries get.
  EXPECT_FALSE(report->message);
  // The failed measurement has neither sample nor message, so it is listed under its code with a
  // standard text. The drain failure keeps its own message.
  const std::vector<Secondary> expected = {
      Secondary{Secondary::Error{"disk.measurement.failed", "disk monitor reported a secondary stop"}},
      Secondary{Secondary::Error{"process.failed", "process drain failed"}}};
  EXPECT_EQ(report->secondary, expected);
}

TEST(DiskStopReport, AMergedStopAddsItsOwnReasonThenItsSecondaries) {
  const DiskObservation seen{150, 5, {1, 0}};
  const DiskStop reserve{"filesystem.reserve.reached",
                         {Secondary{Secondary::Observation{DiskStopCode::workspace_size_exceeded, seen}}},
                         std::nullopt,
                         seen,
                         DiskStopCode::filesystem_reserve_reached};
  std::optional<DiskStopReport> report;
  // The report is still empty, so this stop becomes the primary and brings its one secondary with
  // it.
  record_disk_stop(report, reserve);
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(report->code, DiskStopCode::filesystem_reserve_reached);
  EXPECT_EQ(report->owned_bytes, 150U);
  EXPECT_EQ(report->secondary.size(), 1U);

  // A further stop without sample or message is named by its code.
  const DiskStop bare{"process.failed", {}, std::nullopt, std::nullopt, DiskStopCode::process_failed};
  merge_disk_stop(*report, bare);
  // Adds nothing: the stop's own reason matches the primary by code and figures, and its secondary
  // is already in the list. Only the bare stop merged before it leaves a new entry.
  merge_disk_stop(*report, reserve);
  EXPECT_EQ(report->secondary,
            (std::vector<Secondary>{{Secondary::Observation{DiskStopCode::workspace_size_exceeded, seen}},
                                    {Secondary::Error{"process.failed", "disk monitor reported a secondary stop"}}}));
}

TEST(DiskStopReport, TheFirstStopKeepsItsSecondariesAsTheyAre) {
  // The monitor publishes its merged stop whole: what it listed, the report
  // lists, even an entry that restates the primary or repeats another.
  const DiskObservation seen{150, 5, {1, 0}};
  // Has the same code and figures as the stop that carries it, so it would be dropped if the first
  // stop went through the merge rules.
  const Secondary own{Secondary::Observation{DiskStopCode::filesystem_reserve_reached, seen}};
  const Secondary failure{Secondary::Error{"disk.measurement.failed", "no capacity"}};
  const DiskStop published{"filesystem.reserve.reached",
                           {own, failure, failure},
                           std::nullopt,
                           seen,
                           DiskStopCode::filesystem_reserve_reached};
  std::optional<DiskStopReport> report;
  // Recording into an empty report takes the list over as it is, both copies of the failure
  // included. The repeat rules apply only from the second stop on.
  record_disk_stop(report, published);
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(report->secondary, (std::vector<Secondary>{own, failure, failure}));

  // Merged later, the same entries are dropped as repeats.
  merge_disk_stop(*report, published);
  EXPECT_EQ(report->secondary, (std::vector<Secondary>{own, failure, failure}));
}

// The primary is given both a message and figures, so that either kind of entry has something to
// match.
TEST(DiskStopReport, AnEntryMatchesThePrimaryOnlyByCodeAndFiguresOrByCodeAndMessage) {
  DiskStopReport report;
  report.code = DiskStopCode::measurement_failed;
  report.message = "statvfs failed";
  report.owned_bytes = 7;
  report.available_bytes = 3;
  const DiskObservation same{7, 3, {}};
  // Differs from the primary only in the available bytes, 4 instead of 3, which must be enough to
  // make it a separate reason.
  const DiskObservation other{7, 4, {}};
  const struct {
    const char* name;
    Secondary entry;
    bool matches;
  } cases[] = {
      {"same code and message", {Secondary::Error{"disk.measurement.failed", "statvfs failed"}}, true},
      {"other message", {Secondary::Error{"disk.measurement.failed", "other"}}, false},
      {"other code", {Secondary::Error{"process.failed", "statvfs failed"}}, false},
      {"same reason and figures", {Secondary::Observation{DiskStopCode::measurement_failed, same}}, true},
      {"other figures", {Secondary::Observation{DiskStopCode::measurement_failed, other}}, false},
      {"other reason", {Secondary::Observation{DiskStopCode::process_failed, same}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(disk_stop_matches_primary(report, c.entry), c.matches);
  }
  // A missing message is not the same as an empty one, so the error entry must no longer match
  // once the report has no message.
  report.message.reset();
  EXPECT_FALSE(disk_stop_matches_primary(report, Secondary{Secondary::Error{"disk.measurement.failed", ""}}));
}

}  // namespace
}  // namespace zorbek::core
