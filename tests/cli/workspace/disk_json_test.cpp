/*
 * Pins down which JSON texts the disk report readers accept, the exact message for each rejected
 * shape, and that written records read back. Most tests feed a table of texts to one reader
 * through a shared helper, then read a few texts again to compare the resulting values field by
 * field. The tests go from the small records (filesystem entries, enforcement, secondaries,
 * observations) up to the run summary that contains them, so a change in a small reader can also
 * show up in the later tests. The last test builds records in memory, writes them and reads the
 * text back.
 */
#include "core/disk_json.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "json/value.hpp"
#include "json/writer.hpp"

namespace zorbek::core {
namespace {

// One table row: the JSON text and the full error message expected for it. The message is compared
// whole, so a change in a reader's wording breaks the row.
struct Case {
  std::string text;
  std::string error;  // empty: accepted
};

// Runs each text through the reader and checks the outcome. The fatal assertion returns from this
// helper alone: a text that is wrongly accepted skips the remaining rows of its table, while the
// calling test carries on. That assertion must stay ahead of the error access, because an accepted
// result has no error to read.
template <class Read>
void expect_cases(const std::vector<Case>& cases, Read read) {
  for (const Case& c : cases) {
    auto got = read(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(got.has_value()) << c.text << ": " << (got ? "" : got.error().message);
    } else {
      ASSERT_FALSE(got.has_value()) << c.text;
      EXPECT_EQ(got.error().message, c.error) << c.text;
    }
  }
}

// The key list as the unknown-field message prints it, so the order and the backquotes matter.
constexpr std::string_view k_wire_keys =
    "one of `key`, `start_available_bytes`, `minimum_available_bytes`, `end_available_bytes`, "
    "`available_bytes_change`";

// The three arguments are pasted in as raw JSON, not as quoted strings, which lets a caller pass
// null, a fraction or a number too large for a signed type. The minimum stays at 3 and takes no
// part in the change check.
std::string wire(std::string_view start, std::string_view end, std::string_view change) {
  return fmt::format(
      R"({{"key":"42","start_available_bytes":{},"minimum_available_bytes":3,"end_available_bytes":{},"available_bytes_change":{}}})",
      start, end, change);
}

TEST(DiskJson, FilesystemEntryChecksItsChangeAndKeys) {
  // The stated change must equal end minus start, as in 4 - 10 = -6. Going from 0 to
  // 18446744073709551615 needs a change above the signed 64-bit range, and -1, which has the same
  // low 64 bits, must still be refused, so the comparison cannot be done in wrapped 64-bit
  // arithmetic. A change is required when both endpoints are present and refused when either is
  // null. Null and absent differ: a null minimum is fine, a missing one is an error. The array
  // form takes the same five values in key order, so ["7",5,5,6,1] passes because 6 - 5 = 1.
  expect_cases(
      {
          {wire("10", "4", "-6"), ""},
          {wire("10", "4", "-5"), "available_bytes_change -5 does not match end-start -6"},
          {wire("0", "18446744073709551615", "18446744073709551615"), ""},
          {wire("0", "18446744073709551615", "-1"),
           "available_bytes_change -1 does not match end-start 18446744073709551615"},
          {wire("10", "4", "null"), "available_bytes_change is required when both endpoints are present"},
          {wire("10", "null", "0"), "available_bytes_change requires both endpoints"},
          {wire("null", "4", "0"), "available_bytes_change requires both endpoints"},
          {wire("null", "null", "null"), ""},
          {R"({"key":"1","start_available_bytes":null,"end_available_bytes":null,"available_bytes_change":null})",
           "missing field `minimum_available_bytes`"},
          {R"({"key":"1","start_available_bytes":null,"minimum_available_bytes":null,"end_available_bytes":null})",
           "missing field `available_bytes_change`"},
          {R"({"key":"1","start_available_bytes":1,"minimum_available_bytes":1,"end_available_bytes":1,"available_bytes_change":0,"note":1})",
           fmt::format("unknown field `note`, expected {}", k_wire_keys)},
          {R"({"key":"1","key":"2","start_available_bytes":null,"minimum_available_bytes":null,"end_available_bytes":null,"available_bytes_change":null})",
           "duplicate field `key`"},
          {R"(["1",null,null])", "invalid length 3, expected struct Wire with 5 elements"},
          {R"(["7",5,5,6,1])", ""},
      },
      deserialize_disk_filesystem_summary);

  auto read = deserialize_disk_filesystem_summary(wire("10", "4", "-6"));
  ASSERT_TRUE(read.has_value());
  // The change is checked during the read but is not part of the resulting value, which holds just
  // the key, start, minimum and end.
  EXPECT_EQ(*read, (DiskFilesystemSummary{"42", 10, 3, 4}));
  // A value that is no u64 fails with the reader's own message, not a check's.
  auto fraction = deserialize_disk_filesystem_summary(wire("1.5", "4", "2"));
  ASSERT_FALSE(fraction.has_value());
  EXPECT_NE(fraction.error().message.find("floating point `1.5`"), std::string::npos) << fraction.error().message;
  // Text left over after a complete object makes the whole read fail.
  auto trailing = deserialize_disk_filesystem_summary(wire("10", "4", "-6") + "x");
  EXPECT_FALSE(trailing.has_value());
}

// Builds an aggregate entry whose observation is the given number of 'o' bytes, so the length
// limit can be tested on both sides.
std::string aggregate(std::string_view backend, std::string_view capability, bool verified, std::size_t size) {
  return fmt::format(
      R"({{"kind":"verified_aggregate","backend":"{}","probe":{{"capability":"{}","verified":{},"observation":"{}"}}}})",
      backend, capability, verified, std::string(size, 'o'));
}

TEST(DiskJson, EnforcementEntriesByKindWithTheProbeCheck) {
  constexpr std::string_view too_long = "aggregate disk capability observation must contain at most 4096 bytes";
  // The kind may come after the fields that depend on it, so the reader cannot rely on seeing it
  // first. Unknown keys are ignored here, unlike in a filesystem entry. The observation must hold
  // 1 to 4096 bytes, and an empty one gets the same message as one that is too long. The row with
  // an unknown pair, an unverified probe and an empty observation breaks three rules at once and
  // must report the failed verification, which fixes that check as the first of them.
  expect_cases(
      {
          {R"({"kind":"portable_guard"})", ""},
          {R"({"kind":"portable_guard","note":1})", ""},
          {R"({"root_kind":"execution","kind":"capacity_only","filesystem_key":"9"})", ""},
          {R"({"kind":"capacity_only","filesystem_key":"9"})", "missing field `root_kind`"},
          {R"({"kind":"capacity_only","root_kind":"a","root_kind":"b","filesystem_key":"9"})",
           "duplicate field `root_kind`"},
          {R"({"kind":"portable_guard","kind":"portable_guard"})", "duplicate field `kind`"},
          {R"({"root_kind":"a"})", "missing field `kind`"},
          {R"({"kind":"quota"})",
           "unknown variant `quota`, expected one of `portable_guard`, `capacity_only`, `verified_aggregate`"},
          {R"({"kind":"Portable_guard"})",
           "unknown variant `Portable_guard`, expected one of `portable_guard`, `capacity_only`, "
           "`verified_aggregate`"},
          {aggregate("linux_project_quota", "project_quota", true, 1), ""},
          {aggregate("linux_project_quota", "project_quota", true, 4096), ""},
          {aggregate("linux_project_quota", "project_quota", true, 4097), std::string(too_long)},
          {aggregate("linux_project_quota", "project_quota", true, 0), std::string(too_long)},
          {aggregate("other", "other", false, 0), "aggregate disk capability probe did not verify"},
          {aggregate("linux_project_quota", "quota", true, 4),
           "aggregate disk backend and capability are not registered"},
          {aggregate("xfs", "project_quota", true, 4), "aggregate disk backend and capability are not registered"},
          {R"({"kind":"verified_aggregate","backend":"b","probe":{"capability":"c","observation":"o"}})",
           "missing field `verified`"},
          {R"({"kind":"verified_aggregate","probe":{"capability":"c","verified":true,"observation":"o"}})",
           "missing field `backend`"},
      },
      deserialize_disk_enforcement);

  auto capacity =
      deserialize_disk_enforcement(R"({"kind":"capacity_only","root_kind":"delivery","filesystem_key":"9"})");
  ASSERT_TRUE(capacity.has_value());
  EXPECT_EQ(*capacity, (DiskEnforcement{DiskEnforcement::CapacityOnly{"delivery", "9"}}));
  auto verified = deserialize_disk_enforcement(aggregate("linux_project_quota", "project_quota", true, 2));
  ASSERT_TRUE(verified.has_value());
  // The probe value lists capability, observation, verified, while the JSON text above puts
  // verified before the observation.
  EXPECT_EQ(*verified,
            (DiskEnforcement{VerifiedAggregateEnforcement{"linux_project_quota", {"project_quota", "oo", true}}}));
  // The parsed-tree path reads the same entry.
  auto tree = json::parse_document(R"({"filesystem_key":"9","kind":"capacity_only","root_kind":"delivery"})");
  ASSERT_TRUE(tree.has_value());
  auto from_tree = json::read_value<DiskEnforcement>(*tree);
  ASSERT_TRUE(from_tree.has_value()) << from_tree.error().message;
  EXPECT_EQ(*from_tree, *capacity);
}

TEST(DiskJson, SecondaryReasonsObservationsAndDurations) {
  // A secondary is an object whose single key names the variant, matched with case. The variant's
  // content may also be an array, and then both elements are needed: one reports length 1, none
  // reports length 0.
  expect_cases(
      {
          {R"({"Observation":{"reason":"workspace_size_exceeded","value":{"owned_bytes":1,"available_bytes":2,"measured_in":{"secs":0,"nanos":5}}}})",
           ""},
          {R"({"Error":{"code":"workspace.cleanup.failed","message":"busy"}})", ""},
          {R"({"Warning":{"code":"x","message":"y"}})", "unknown variant `Warning`, expected `Observation` or `Error`"},
          {R"({"error":{"code":"x","message":"y"}})", "unknown variant `error`, expected `Observation` or `Error`"},
          {R"({"Error":{"code":"x"}})", "missing field `message`"},
          {R"({"Observation":{"reason":"workspace_size_exceeded"}})", "missing field `value`"},
          {R"({"Observation":["measurement_failed"]})",
           "invalid length 1, expected struct variant DiskSecondary::Observation with 2 elements"},
          {R"({"Error":[]})", "invalid length 0, expected struct variant DiskSecondary::Error with 2 elements"},
          {R"({"Observation":{"reason":"Workspace_size_exceeded","value":[1,2,{"secs":0,"nanos":0}]}})",
           "unknown variant `Workspace_size_exceeded`, expected one of `workspace_size_exceeded`, "
           "`filesystem_reserve_reached`, `measurement_failed`, `process_failed`"},
      },
      deserialize_disk_secondary);

  // Nanoseconds of a full second or more carry into the seconds. With the seconds already at the
  // 64-bit maximum, 1000000000 nanoseconds would add one more, so the read fails instead of
  // wrapping to zero. The observation and its duration both need their fields, though an unknown
  // key is ignored.
  expect_cases(
      {
          {R"({"owned_bytes":1,"available_bytes":2,"measured_in":{"secs":1,"nanos":2},"note":[1]})", ""},
          {R"({"owned_bytes":1,"measured_in":{"secs":1,"nanos":2}})", "missing field `available_bytes`"},
          {R"({"owned_bytes":1,"available_bytes":2,"measured_in":{"secs":1}})", "missing field `nanos`"},
          {R"({"owned_bytes":1,"available_bytes":2,"measured_in":{"secs":18446744073709551615,"nanos":1000000000}})",
           "overflow deserializing Duration"},
          {R"([1,2])", "invalid length 2, expected struct DiskObservation with 3 elements"},
      },
      deserialize_disk_observation);

  // 2500000000 nanoseconds are 2 seconds and 500000000 left over, which turns 1 second into 3.
  auto carried = deserialize_disk_observation(
      R"({"owned_bytes":1,"available_bytes":2,"measured_in":{"secs":1,"nanos":2500000000}})");
  ASSERT_TRUE(carried.has_value());
  EXPECT_EQ(carried->measured_in, (Duration{3, 500'000'000}));
}

TEST(DiskJson, StopReportsWithAndWithoutSecondaries) {
  // Only the code is required in the object form; the other fields may be null or absent. A stop
  // report spells its codes with dots, so the underscore spelling used for an observation's reason
  // is rejected here.
  expect_cases(
      {
          {R"({"code":"disk.measurement.failed","owned_bytes":null,"available_bytes":null,"message":"statvfs failed"})",
           ""},
          {R"({"code":"process.failed","note":true})", ""},
          {R"({"code":"workspace_size_exceeded"})",
           "unknown variant `workspace_size_exceeded`, expected one of `workspace.size.exceeded`, "
           "`filesystem.reserve.reached`, `disk.measurement.failed`, `process.failed`"},
          {R"({"owned_bytes":1})", "missing field `code`"},
          {R"([])", "invalid length 0, expected struct DiskStopReport with 5 elements"},
      },
      deserialize_disk_stop_report);

  // With no secondary key the list comes back empty, so the shorter four-key form remains
  // readable.
  auto four = deserialize_disk_stop_report(
      R"({"code":"workspace.size.exceeded","owned_bytes":100,"available_bytes":50,"message":null})");
  ASSERT_TRUE(four.has_value());
  EXPECT_EQ(*four, (DiskStopReport{DiskStopCode::workspace_size_exceeded, 100, 50, std::nullopt, {}}));

  // The underscore reason inside the observation maps to the same enum as the dotted codes, and
  // the two secondaries keep their order from the text.
  auto both = deserialize_disk_stop_report(
      R"({"code":"filesystem.reserve.reached","owned_bytes":100,"available_bytes":5,"message":null,"secondary":[{"Observation":{"reason":"workspace_size_exceeded","value":{"owned_bytes":100,"available_bytes":5,"measured_in":{"secs":0,"nanos":7}}}},{"Error":{"code":"workspace.cleanup.deferred","message":"budget spent"}}]})");
  ASSERT_TRUE(both.has_value()) << both.error().message;
  EXPECT_EQ(both->code, DiskStopCode::filesystem_reserve_reached);
  ASSERT_EQ(both->secondary.size(), 2U);
  EXPECT_EQ(both->secondary[0],
            (DiskSecondary{DiskSecondary::Observation{DiskStopCode::workspace_size_exceeded, {100, 5, {0, 7}}}}));
  EXPECT_EQ(both->secondary[1], (DiskSecondary{DiskSecondary::Error{"workspace.cleanup.deferred", "budget spent"}}));
}

TEST(DiskJson, CleanupReportsAreReadAsWrittenWithoutLimits) {
  // Builds 300 notes, the first of them 5000 bytes long, which exceeds both the 256-entry and the
  // 4096-byte limits applied when notes are pushed. The reader must take the list as it stands,
  // without cutting or counting anything.
  std::string many_details = "[";
  for (int i = 0; i < 300; ++i) {
    many_details += i == 0 ? "\"" : ",\"";
    many_details += std::string(i == 0 ? 5000 : 1, 'd') + "\"";
  }
  many_details += "]";
  // The counters are not checked against each other: 9 removed entries out of 1 examined is
  // accepted. The remaining root may be absent from an object, but the array form needs its place
  // filled, so seven elements are too few.
  expect_cases(
      {
          {R"({"root_id":"delivery","owner":"zorbek","status":"cleanup_after_delivery","examined_entries":0,"removed_entries":0,"details":[],"omitted_detail_count":0,"remaining_root":"/r","note":{}})",
           ""},
          {R"({"root_id":"x","owner":"y","status":"retained","examined_entries":1,"removed_entries":9,"details":)" +
               many_details + R"(,"omitted_detail_count":0})",
           ""},
          {R"({"root_id":"x","owner":"y","status":"gone","examined_entries":1,"removed_entries":9,"details":[],"omitted_detail_count":0})",
           "unknown variant `gone`, expected one of `clean`, `failed`, `deferred`, `retained`, "
           "`cleanup_after_delivery`"},
          {R"({"root_id":"x","owner":"y","status":"clean","examined_entries":1,"details":[],"omitted_detail_count":0})",
           "missing field `removed_entries`"},
          {R"(["execution","zorbek","clean",1,1,[],0])",
           "invalid length 7, expected struct DiskCleanupReport with 8 elements"},
      },
      deserialize_disk_cleanup_report);

  // A status may also be written as an object with the variant name as key and null as value, with
  // the same meaning as the plain string.
  auto read = deserialize_disk_cleanup_report(R"(["execution","zorbek",{"failed":null},3,2,["busy"],1,"/w/run"])");
  ASSERT_TRUE(read.has_value()) << read.error().message;
  EXPECT_EQ(*read, (RootCleanupOutcome{"execution", "zorbek", DiskCleanupStatus::failed, 3, 2, {"busy"}, 1, "/w/run"}));
}

TEST(DiskJson, RunSummaries) {
  // The text leaves out minimum_available_bytes and removed_logical_bytes, and the result must
  // match a summary where those two were never set. It also shows that a default-constructed
  // enforcement equals the portable guard.
  auto no_sample = deserialize_disk_run_summary(
      R"({"configured_max_owned_bytes":1000,"configured_min_free_bytes":10,"peak_owned_bytes":0,"filesystems":[],"sample_count":0,"maximum_measurement_ms":0,"enforcement":[{"kind":"portable_guard"}],"stop":null,"cleanup":[],"stale_roots_reclaimed":2,"note":"x"})");
  ASSERT_TRUE(no_sample.has_value()) << no_sample.error().message;
  DiskRunSummary expected;
  expected.configured_max_owned_bytes = 1000;
  expected.configured_min_free_bytes = 10;
  expected.enforcement = {DiskEnforcement{}};
  expected.stale_roots_reclaimed = 2;
  EXPECT_EQ(*no_sample, expected);

  // Element failures surface unchanged from inside the lists and the stop.
  expect_cases(
      {
          {R"({"configured_max_owned_bytes":1,"configured_min_free_bytes":1,"peak_owned_bytes":0,"filesystems":[["9",1,1,2,0]],"sample_count":1,"maximum_measurement_ms":0,"enforcement":[],"stop":null,"cleanup":[],"stale_roots_reclaimed":0})",
           "available_bytes_change 0 does not match end-start 1"},
          {R"({"configured_max_owned_bytes":1,"configured_min_free_bytes":1,"peak_owned_bytes":0,"filesystems":[],"sample_count":1,"maximum_measurement_ms":0,"enforcement":[{"kind":"none"}],"stop":null,"cleanup":[],"stale_roots_reclaimed":0})",
           "unknown variant `none`, expected one of `portable_guard`, `capacity_only`, `verified_aggregate`"},
          {R"({"configured_max_owned_bytes":1,"configured_min_free_bytes":1,"peak_owned_bytes":0,"filesystems":[],"sample_count":1,"maximum_measurement_ms":0,"enforcement":[],"stop":{"owned_bytes":1},"cleanup":[],"stale_roots_reclaimed":0})",
           "missing field `code`"},
          {R"({"configured_max_owned_bytes":1,"configured_min_free_bytes":1,"peak_owned_bytes":0,"filesystems":[],"sample_count":1,"maximum_measurement_ms":0,"enforcement":[],"cleanup":[],"stale_roots_reclaimed":0})",
           ""},
          {R"({"configured_max_owned_bytes":1,"configured_min_free_bytes":1,"peak_owned_bytes":0,"filesystems":[],"sample_count":1,"maximum_measurement_ms":0,"stop":null,"cleanup":[],"stale_roots_reclaimed":0})",
           "missing field `enforcement`"},
          {R"([1,2,3,null,[],0,0,[],null,[],null])",
           "invalid length 11, expected struct DiskRunSummary with 12 elements"},
      },
      deserialize_disk_run_summary);
}

// Turns a record into text through json::write, so the readers are tested on what the writer
// produces and not on hand-written samples.
template <class T>
std::string written(const T& record) {
  std::string out;
  json::Writer w(out);
  json::write(w, record);
  return out;
}

TEST(DiskJson, WhatTheReportWritesReadsBackEqual) {
  DiskRunSummary summary;
  summary.configured_max_owned_bytes = 1'000'000;
  summary.configured_min_free_bytes = 4096;
  summary.peak_owned_bytes = 700'000;
  summary.minimum_available_bytes = 4000;
  // The derived changes are -6, the full unsigned 64-bit range, and none for the entry without an
  // end. The reader refuses a wrong, missing or unexpected change, so the writer has to get all
  // three right for the text to be read at all.
  summary.filesystems = {{"9", 10, 4, 4},
                         {"18446744073709551615", 0, 0, std::numeric_limits<std::uint64_t>::max()},
                         {"12", 7, 7, std::nullopt}};
  summary.sample_count = 3;
  summary.maximum_measurement_ms = 1999;
  // The observation is exactly 4096 bytes, the longest the reader accepts; one more byte would
  // make the text unreadable.
  summary.enforcement = {DiskEnforcement{DiskEnforcement::CapacityOnly{"execution", "9"}},
                         DiskEnforcement{VerifiedAggregateEnforcement{
                             "linux_project_quota", {"project_quota", std::string(4096, 'q'), true}}}};
  // The duration uses 999'999'999 nanoseconds, the largest value that does not carry into the
  // seconds. The quotes and the newline in the error message must be escaped on writing and
  // restored on reading.
  summary.stop = DiskStopReport{DiskStopCode::filesystem_reserve_reached,
                                700'000,
                                4000,
                                std::nullopt,
                                {DiskSecondary{DiskSecondary::Observation{DiskStopCode::workspace_size_exceeded,
                                                                          {700'000, 4000, {1, 999'999'999}}}},
                                 DiskSecondary{DiskSecondary::Error{"workspace.cleanup.failed", "busy \"x\"\n"}}}};
  summary.cleanup = {{"execution", "zorbek", DiskCleanupStatus::deferred, 12, 3, {"a", "b"}, 2, "/tmp/run-1"}};
  summary.removed_logical_bytes = 650'000;
  summary.stale_roots_reclaimed = 1;

  auto read = deserialize_disk_run_summary(written(summary));
  ASSERT_TRUE(read.has_value()) << read.error().message;
  // The expected value is a copy passed through complete_disk_run_summary, because the text is
  // held to match the completed summary and not necessarily the one built above.
  DiskRunSummary completed = summary;
  complete_disk_run_summary(completed);
  EXPECT_EQ(*read, completed);

  // A stop without secondaries reads back with an empty list.
  const DiskStopReport failed{DiskStopCode::measurement_failed, std::nullopt, std::nullopt, "statvfs failed", {}};
  const std::string text = written(failed);
  // Searching backwards from position 0 can match only at the start, so this checks that the code
  // is the first key written.
  EXPECT_EQ(text.rfind(R"({"code":)", 0), 0U) << text;
  auto stop = deserialize_disk_stop_report(text);
  ASSERT_TRUE(stop.has_value()) << stop.error().message;
  EXPECT_EQ(*stop, failed);

  // Deferred is missing from this list because the summary above already carries it through a
  // round trip. These reports have no notes and no remaining root, which covers the empty forms as
  // well.
  for (auto status : {DiskCleanupStatus::clean, DiskCleanupStatus::failed, DiskCleanupStatus::retained,
                      DiskCleanupStatus::cleanup_after_delivery}) {
    const RootCleanupOutcome report{"delivery", "zorbek", status, 0, 0, {}, 0, std::nullopt};
    auto back = deserialize_disk_cleanup_report(written(report));
    ASSERT_TRUE(back.has_value()) << back.error().message;
    EXPECT_EQ(*back, report);
  }
}

}  // namespace
}  // namespace zorbek::core
