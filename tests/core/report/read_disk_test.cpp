// The disk records of a run summary as they are read back: the summary, the
// per-filesystem entries and their cross-checks, the stop report with its
// secondary reasons, the cleanup reports and the enforcement entries.

#include <gtest/gtest.h>

#include <string>

#include "core/report/report_records.hpp"
#include "read_cases.hpp"

namespace zorbek::core::report {
namespace {

using json::Path;
using testing::run_cases;
using testing::run_record_cases;

// Runs tables of JSON disk records through the readers that json::default_kind supplies and
// compares the complete error text. Each row goes through run_record_cases to read_outcome, which
// reads straight from the text or from a parsed tree, as the row's path says. Refusals on the text
// path end in a line and column, while those on the parsed path have none, so changing a row's
// path also means changing its expected text. The rows are independent of each other and can be
// reordered.
TEST(DiskRecords, Summary) {
  // The extra `note` member in the first row is skipped, unlike in the filesystem entries further
  // down, where the same key is an unknown field. In the second row the error stands at the
  // closing brace, because only there is it certain that peak_owned_bytes doesn't come.
  run_record_cases<core::DiskRunSummary>({
      {"optional members absent", Path::text,
       R"({"configured_max_owned_bytes":1,"configured_min_free_bytes":2,"peak_owned_bytes":3,"filesystems":[],)"
       R"("sample_count":0,"maximum_measurement_ms":0,"enforcement":[],"cleanup":[],"stale_roots_reclaimed":0,)"
       R"("note":{"skipped":true}})",
       ""},
      {"peak missing", Path::text,
       R"({"configured_max_owned_bytes":1,"configured_min_free_bytes":2,"filesystems":[],"sample_count":0,)"
       R"("maximum_measurement_ms":0,"enforcement":[],"cleanup":[],"stale_roots_reclaimed":0})",
       "missing field `peak_owned_bytes`@end"},
  });
  // Positions here are written out because the errors stand inside the input, not at its end. In
  // the row with the bare variant name, the opening bracket of the list is column 38 and "Error"
  // with its quotes takes columns 39 to 45, so the refusal is at the closing quote. The short
  // payload is refused at column 52, the bracket that closes ["c"], where the second element is
  // found to be missing. A lone code is enough for a report, but `secondary`, when given, may not
  // be null.
  run_record_cases<core::DiskStopReport>({
      {"only a code", Path::text, R"({"code":"workspace.size.exceeded"})", ""},
      {"secondary entries", Path::text,
       R"({"code":"process.failed","secondary":[{"Error":{"code":"c","message":"m","x":1}},)"
       R"({"Observation":{"reason":"measurement_failed","value":{"owned_bytes":1,"available_bytes":2,)"
       R"("measured_in":{"secs":1,"nanos":0}}}}]})",
       ""},
      {"bare variant name", Path::text, R"({"code":"process.failed","secondary":["Error"]})",
       "invalid type: unit variant, expected struct variant at line 1 column 45"},
      {"secondary null", Path::text, R"({"code":"process.failed","secondary":null})",
       "invalid type: null, expected a sequence at line 1 column 41"},
      {"unknown stop reason", Path::parsed,
       R"({"code":"process.failed","secondary":[{"Observation":{"reason":"full","value":[1,2,[0,0]]}}]})",
       "unknown variant `full`, expected one of `workspace_size_exceeded`, `filesystem_reserve_reached`, "
       "`measurement_failed`, `process_failed`"},
      {"short error payload", Path::text, R"({"code":"process.failed","secondary":[{"Error":["c"]}]})",
       "invalid length 1, expected struct variant DiskSecondary::Error with 2 elements at line 1 column 52"},
  });
  // The owner is free text, while the status has to be one of the five listed names. Three details
  // with an omitted count of 0 are accepted, and so is a null remaining_root.
  run_record_cases<core::RootCleanupOutcome>({
      {"any owner, long details", Path::parsed,
       R"({"root_id":"r","owner":"anyone","status":"cleanup_after_delivery","examined_entries":0,)"
       R"("removed_entries":0,"details":["a","b","c"],"omitted_detail_count":0,"remaining_root":null})",
       ""},
      {"unknown status", Path::parsed,
       R"({"root_id":"r","owner":"o","status":"gone","examined_entries":0,"removed_entries":0,"details":[],)"
       R"("omitted_detail_count":0,"remaining_root":null})",
       "unknown variant `gone`, expected one of `clean`, `failed`, `deferred`, `retained`, "
       "`cleanup_after_delivery`"},
  });
}

TEST(DiskRecords, FilesystemEntries) {
  // The change has to equal end minus start: 40 - 100 = -60, so a plain 60 is refused with both
  // figures in the message. It must be null unless both endpoints are given, and must be present
  // when they are. The widest rows reach 18446744073709551615 in either direction, more than a
  // signed 64-bit integer can hold, so the difference needs a wider type or separate handling of
  // the sign. Nullable members still have to be written: leaving out minimum_available_bytes is an
  // error. The array row gives the members in the order key, start, minimum, end, change.
  run_record_cases<core::DiskFilesystemSummary>({
      {"change matches", Path::text,
       R"({"key":"k","start_available_bytes":100,"minimum_available_bytes":30,"end_available_bytes":40,)"
       R"("available_bytes_change":-60})",
       ""},
      {"change differs", Path::text,
       R"({"key":"k","start_available_bytes":100,"minimum_available_bytes":30,"end_available_bytes":40,)"
       R"("available_bytes_change":60})",
       "available_bytes_change 60 does not match end-start -60@end"},
      {"no start", Path::text,
       R"({"key":"k","start_available_bytes":null,"minimum_available_bytes":null,"end_available_bytes":5,)"
       R"("available_bytes_change":null})",
       ""},
      {"change without both endpoints", Path::text,
       R"({"key":"k","start_available_bytes":null,"minimum_available_bytes":null,"end_available_bytes":5,)"
       R"("available_bytes_change":0})",
       "available_bytes_change requires both endpoints@end"},
      {"both endpoints, no change", Path::text,
       R"({"key":"k","start_available_bytes":1,"minimum_available_bytes":null,"end_available_bytes":5,)"
       R"("available_bytes_change":null})",
       "available_bytes_change is required when both endpoints are present@end"},
      {"all null", Path::parsed,
       R"({"key":"k","start_available_bytes":null,"minimum_available_bytes":null,"end_available_bytes":null,)"
       R"("available_bytes_change":null})",
       ""},
      {"widest rise", Path::text,
       R"({"key":"k","start_available_bytes":0,"minimum_available_bytes":0,)"
       R"("end_available_bytes":18446744073709551615,"available_bytes_change":18446744073709551615})",
       ""},
      {"widest fall", Path::text, R"(["k",18446744073709551615,0,0,-18446744073709551615])", ""},
      {"minimum missing", Path::text,
       R"({"key":"k","start_available_bytes":null,"end_available_bytes":null,"available_bytes_change":null})",
       "missing field `minimum_available_bytes`@end"},
      {"unknown key", Path::text, R"({"key":"k","note":1})",
       "unknown field `note`, expected one of `key`, `start_available_bytes`, `minimum_available_bytes`, "
       "`end_available_bytes`, `available_bytes_change` at line 1 column 17"},
      {"fraction", Path::parsed,
       R"({"key":"k","start_available_bytes":null,"minimum_available_bytes":1.5,"end_available_bytes":null,)"
       R"("available_bytes_change":null})",
       "invalid type: floating point `1.5`, expected u64"},
      {"negative", Path::parsed,
       R"({"key":"k","start_available_bytes":null,"minimum_available_bytes":-1,"end_available_bytes":null,)"
       R"("available_bytes_change":null})",
       "invalid value: integer `-1`, expected u64"},
  });
}

// Entries are told apart by their `kind`, which may come after the other members, as in the second
// row; members read before it therefore can't be judged until it is known.
TEST(DiskRecords, EnforcementEntries) {
  // Exactly the longest observation allowed, so that the two texts built from it lie on either
  // side of the limit.
  const std::string observation_4096(4096, 'o');
  const std::string aggregate_4096 = R"({"kind":"verified_aggregate","backend":"linux_project_quota","probe":)"
                                     R"({"capability":"project_quota","verified":true,"observation":")" +
                                     observation_4096 + R"("}})";
  // Differs from the text above by one more `o` before the closing quote, which makes 4097 bytes.
  const std::string aggregate_4097 = R"({"kind":"verified_aggregate","backend":"linux_project_quota","probe":)"
                                     R"({"capability":"project_quota","verified":true,"observation":")" +
                                     observation_4096 + R"(o"}})";
  // In the array form the tag comes first and the lengths in the messages leave it out:
  // ["capacity_only","execution"] has length 1 where 2 are needed, and ["portable_guard",1] has
  // length 1 where 0 is. A portable guard object, by contrast, ignores extra members. For an
  // aggregate the order of the checks shows in the row that is both unverified and unregistered:
  // the failed probe is reported, not the unknown backend. An empty observation gets the same
  // message as one of 4097 bytes, although that text speaks only of the upper limit. Backend names
  // are matched with their case.
  run_record_cases<core::DiskEnforcement>({
      {"portable guard ignores members", Path::text, R"({"kind":"portable_guard","a":1,"b":[2,{}]})", ""},
      {"tag after members", Path::text, R"({"root_kind":"execution","filesystem_key":"9","kind":"capacity_only"})", ""},
      {"capacity without members", Path::text, R"({"kind":"capacity_only"})", "missing field `root_kind`@end"},
      {"no kind", Path::text, R"({"root_kind":"r"})", "missing field `kind`@end"},
      {"kind twice", Path::text, R"({"kind":"portable_guard","kind":"portable_guard"})", "duplicate field `kind`@end"},
      {"kind a number", Path::text, R"({"kind":1})", "invalid type: integer `1`, expected variant identifier@end"},
      {"kind an object", Path::parsed, R"({"kind":{"portable_guard":null}})",
       "invalid type: map, expected variant identifier"},
      {"capital kind", Path::text, R"({"kind":"Portable_guard"})",
       "unknown variant `Portable_guard`, expected one of `portable_guard`, `capacity_only`, "
       "`verified_aggregate`@end"},
      {"array capacity", Path::text, R"(["capacity_only","execution","9"])", ""},
      {"array portable", Path::text, R"(["portable_guard"])", ""},
      {"array portable with more", Path::text, R"(["portable_guard",1])",
       "invalid length 1, expected 0 elements in sequence@end"},
      {"array capacity short", Path::text, R"(["capacity_only","execution"])",
       "invalid length 1, expected struct variant Encoded::CapacityOnly with 2 elements@end"},
      {"empty array", Path::text, "[]", "missing field `kind`@end"},
      {"a string", Path::text, R"("portable_guard")",
       "invalid type: string \"portable_guard\", expected internally tagged enum Encoded at line 1 column 16"},
      {"unverified and unregistered", Path::text,
       R"({"kind":"verified_aggregate","backend":"xfs","probe":{"capability":"c","verified":false,"observation":"o"}})",
       "aggregate disk capability probe did not verify@end"},
      {"backend case differs", Path::text,
       R"({"kind":"verified_aggregate","backend":"Linux_project_quota","probe":)"
       R"({"capability":"project_quota","verified":true,"observation":"o"}})",
       "aggregate disk backend and capability are not registered@end"},
      {"observation of 4096 bytes", Path::text, aggregate_4096, ""},
      {"observation of 4097 bytes", Path::text, aggregate_4097,
       "aggregate disk capability observation must contain at most 4096 bytes@end"},
      {"empty observation", Path::text,
       R"({"kind":"verified_aggregate","backend":"linux_project_quota","probe":)"
       R"({"capability":"project_quota","verified":true,"observation":""}})",
       "aggregate disk capability observation must contain at most 4096 bytes@end"},
      {"verified as a string", Path::text,
       R"({"kind":"verified_aggregate","backend":"linux_project_quota","probe":)"
       R"({"capability":"project_quota","verified":"true","observation":"o"}})",
       "invalid type: string \"true\", expected a boolean@end"},
      {"missing probe member", Path::parsed, R"({"kind":"verified_aggregate","backend":"b","probe":{"verified":true}})",
       "missing field `capability`"},
  });
}

}  // namespace
}  // namespace zorbek::core::report
