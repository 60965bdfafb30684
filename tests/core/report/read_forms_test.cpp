// Reading back the enumerations and tagged values a report carries: accepted
// forms and the exact texts of the refusals.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/disk_json.hpp"
#include "core/run_report.hpp"
#include "core/status_json.hpp"
#include "json/record.hpp"
#include "json/text_reader.hpp"
#include "json/value.hpp"

namespace zorbek::core::report {
namespace {

using namespace zorbek::core;

// Checks how enumerations and tagged values are read from JSON, both where a value is expected and
// where a refusal is. Most tests hand a table to check_cases, which opens a text reader for each
// row, calls the given read function, and then compares the value or the error message. The last
// test runs its own loop instead, because it parses each text to a tree first and reads from that.
// Messages differ between the two routes: a bare number is `expected value` in text, but an
// invalid type in a tree. One more test pins down where the reader stops.
template <class T>
struct Case {
  std::string_view text;
  std::optional<T> value;  // expected value, or none for a refusal
  std::string_view error;  // the refusal's message
};

// Reads one value with `read`, then requires only white space to follow (the
// reader must stop just after the value).
template <class T, class Read>
void check_cases(const std::vector<Case<T>>& cases, Read read) {
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    json::TextReader reader(c.text);
    auto got = read(reader);
    // A row's expected value decides the branch; its error text is looked at only when there is no
    // value.
    if (c.value) {
      // A failed assertion leaves check_cases alone: the remaining rows of this table are skipped,
      // but the calling test goes on, for instance to its second table.
      ASSERT_TRUE(got.has_value()) << got.error().render();
      EXPECT_EQ(*got, *c.value);
      EXPECT_TRUE(reader.finish().has_value());
    } else {
      ASSERT_FALSE(got.has_value());
      // Only the message is compared, not the position, so these rows don't need columns.
      EXPECT_EQ(got.error().message, c.error);
    }
  }
}

// Common tail of the unknown-variant messages; the names stand in the order in which the error
// lists them.
constexpr std::string_view k_status_names =
    "expected one of `killed`, `survived`, `timeout`, `out_of_memory`, `process_limit`, `error`, `not_run`";

TEST(ReportRead, MutationStatus) {
  using S = MutationStatus;
  // The three messages are kept in named strings because Case holds only a view of its error text;
  // a temporary would be gone before the rows are checked.
  const std::string unknown_killed = std::string("unknown variant `Killed`, ") + std::string(k_status_names);
  const std::string unknown_upper = std::string("unknown variant `KILLED`, ") + std::string(k_status_names);
  const std::string unknown_inconclusive =
      std::string("unknown variant `inconclusive`, ") + std::string(k_status_names);
  check_cases<S>(
      {
          {R"("killed")", S::Killed, ""},
          {" \t\r\n\"not_run\" ", S::NotRun, ""},
          {R"("out_of_memory")", S::OutOfMemory, ""},
          {R"("\u0073urvived")", S::Survived, ""},  // escapes decoded before matching
          {R"({"killed":null})", S::Killed, ""},
          {R"( { "error" : null } )", S::Error, ""},
          {R"("Killed")", std::nullopt, unknown_killed},
          {R"("KILLED")", std::nullopt, unknown_upper},
          {R"("inconclusive")", std::nullopt, unknown_inconclusive},
          {R"({"killed":0})", std::nullopt, "invalid type: integer `0`, expected unit"},
          {R"({"killed":nul})", std::nullopt, "expected ident"},
          {R"({"killed" null})", std::nullopt, "expected `:`"},
          {R"({"killed":null,"survived":null})", std::nullopt, "expected value"},
          {R"({"killed":null)", std::nullopt, "EOF while parsing an object"},
          {R"({)", std::nullopt, "EOF while parsing an object"},
          {"", std::nullopt, "EOF while parsing a value"},
          {"  ", std::nullopt, "EOF while parsing a value"},
          {"0", std::nullopt, "expected value"},
          {"[]", std::nullopt, "expected value"},
          {"null", std::nullopt, "expected value"},
          {"true", std::nullopt, "expected value"},
      },
      [](json::TextReader& r) { return json::read<core::MutationStatus>(r); });
}

TEST(ReportRead, ReaderStopsJustAfterTheValue) {
  // Two values with a comma between them: the first must read correctly even though the text as a
  // whole is not a valid document.
  json::TextReader reader(R"( "timeout" , "killed")");
  auto first = json::read<core::MutationStatus>(reader);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, MutationStatus::Timeout);
  // What follows is left to the caller: here a comma, which ends the document badly.
  auto rest = reader.finish();
  ASSERT_FALSE(rest.has_value());
  EXPECT_EQ(rest.error().message, "trailing characters");
}

TEST(ReportRead, DiskStopCodeAndCleanupStatus) {
  using C = DiskStopCode;
  // The object form takes null and nothing else; even an empty object as the payload is refused.
  check_cases<C>(
      {
          {R"("workspace_size_exceeded")", C::workspace_size_exceeded, ""},
          {R"("filesystem_reserve_reached")", C::filesystem_reserve_reached, ""},
          {R"({"measurement_failed":null})", C::measurement_failed, ""},
          {R"("process_failed")", C::process_failed, ""},
          // The dotted codes name the same stops but are not the enumeration's spellings.
          {R"("process.failed")", std::nullopt,
           "unknown variant `process.failed`, expected one of `workspace_size_exceeded`, "
           "`filesystem_reserve_reached`, `measurement_failed`, `process_failed`"},
          {R"({"process_failed":{}})", std::nullopt, "invalid type: map, expected unit"},
      },
      [](json::TextReader& r) { return json::read<core::DiskStopCode>(r); });

  using S = DiskCleanupStatus;
  check_cases<S>(
      {
          {R"("clean")", S::clean, ""},
          {R"("failed")", S::failed, ""},
          {R"("deferred")", S::deferred, ""},
          {R"("retained")", S::retained, ""},
          {R"({"cleanup_after_delivery":null})", S::cleanup_after_delivery, ""},
          {R"("Clean")", std::nullopt,
           "unknown variant `Clean`, expected one of `clean`, `failed`, `deferred`, `retained`, "
           "`cleanup_after_delivery`"},
          {"1", std::nullopt, "expected value"},
      },
      [](json::TextReader& r) { return json::read<core::DiskCleanupStatus>(r); });
}

TEST(ReportRead, DiskSecondary) {
  // Owned 10, available 4, measured in 2 s and 5 ns: four different numbers, so that members read
  // into the wrong place would show up in the comparison.
  const DiskSecondary observation{DiskSecondary::Observation{DiskStopCode::workspace_size_exceeded, {10, 4, {2, 5}}}};
  const DiskSecondary error{DiskSecondary::Error{"disk.measurement.failed", "no capacity"}};
  // The first two rows must give the same value although the second reorders the keys, adds
  // unknown ones and writes the reason in its object form. The duration is stricter than what
  // surrounds it and refuses `millis`. A repeated key is an error even after all the members have
  // been seen, as with the second `code`. An Error also reads from an array, code first and then
  // message.
  check_cases<DiskSecondary>(
      {
          {R"({"Observation":{"reason":"workspace_size_exceeded",)"
           R"("value":{"owned_bytes":10,"available_bytes":4,"measured_in":{"secs":2,"nanos":5}}}})",
           observation, ""},
          // Keys in any order, unknown keys skipped outside "measured_in".
          {R"({"Observation":{"extra":[1,{"a":2}],"value":{"measured_in":{"nanos":5,"secs":2},)"
           R"("available_bytes":4,"owned_bytes":10,"x":null},"reason":{"workspace_size_exceeded":null}}})",
           observation, ""},
          {R"({"Error":{"code":"disk.measurement.failed","message":"no capacity"}})", error, ""},
          {R"({"Error":["disk.measurement.failed","no capacity"]})", error, ""},
          {R"("Observation")", std::nullopt, "invalid type: unit variant, expected struct variant"},
          {R"("Error")", std::nullopt, "invalid type: unit variant, expected struct variant"},
          {R"({"observation":{}})", std::nullopt, "unknown variant `observation`, expected `Observation` or `Error`"},
          {R"({"Error":{"code":"c"}})", std::nullopt, "missing field `message`"},
          {R"({"Error":{"code":"c","message":"m","code":"d"}})", std::nullopt, "duplicate field `code`"},
          {R"({"Observation":{"reason":"measurement_failed"}})", std::nullopt, "missing field `value`"},
          {R"({"Observation":{"reason":"measurement_failed","value":{"owned_bytes":1,"available_bytes":2,)"
           R"("measured_in":{"secs":0,"nanos":0,"millis":0}}}})",
           std::nullopt, "unknown field `millis`, expected `secs` or `nanos`"},
          {R"({"Observation":{"reason":"measurement_failed","value":{"owned_bytes":-1,"available_bytes":2,)"
           R"("measured_in":{"secs":0,"nanos":0}}}})",
           std::nullopt, "invalid value: integer `-1`, expected u64"},
      },
      [](json::TextReader& r) { return json::read<core::DiskSecondary>(r); });
}

TEST(ReportRead, ProcessTerminationFromValue) {
  using T = ProcessTermination;
  struct ValueCase {
    std::string_view text;
    std::optional<T> value;
    std::string_view error;
  };
  // Exit is the one kind that carries a number, so its bare name is refused, while the others take
  // a bare name or null. The number has to fit a signed 32-bit integer: -2147483648 is the lowest
  // accepted, and 2147483648 is one above the highest. An empty object and one with two keys get
  // the same message.
  const std::vector<ValueCase> cases = {
      {R"("Timeout")", T::of(T::Kind::Timeout), ""},
      {R"("Cancelled")", T::of(T::Kind::Cancelled), ""},
      {R"({"Timeout":null})", T::of(T::Kind::Timeout), ""},
      {R"({"OutOfMemory":null})", T::of(T::Kind::OutOfMemory), ""},
      {R"({"Exit":3})", T::exit(3), ""},
      {R"({"Exit":-2147483648})", T::exit(-2147483648), ""},
      {R"({"Exit":2147483648})", std::nullopt, "invalid value: integer `2147483648`, expected i32"},
      {R"({"Exit":"3"})", std::nullopt, "invalid type: string \"3\", expected i32"},
      {R"("Exit")", std::nullopt, "invalid type: unit variant, expected newtype variant"},
      {R"({"Timeout":0})", std::nullopt, "invalid type: integer `0`, expected unit"},
      {R"("timeout")", std::nullopt,
       "unknown variant `timeout`, expected one of `Exit`, `Timeout`, `OutOfMemory`, `ProcessLimit`, `Cancelled`"},
      {R"({})", std::nullopt, "invalid value: map, expected map with a single key"},
      {R"({"Exit":1,"Timeout":null})", std::nullopt, "invalid value: map, expected map with a single key"},
      {"3", std::nullopt, "invalid type: integer `3`, expected string or map"},
      {"null", std::nullopt, "invalid type: null, expected string or map"},
      {"[]", std::nullopt, "invalid type: sequence, expected string or map"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    auto parsed = json::parse_document(c.text);
    // Each text, including those to be refused, has to be valid JSON, so that the refusal comes
    // from reading the value and not from the parser.
    ASSERT_TRUE(parsed.has_value()) << parsed.error().render();
    auto got = json::read_value<core::ProcessTermination>(*parsed);
    if (c.value) {
      ASSERT_TRUE(got.has_value()) << got.error().render();
      EXPECT_EQ(*got, *c.value);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message, c.error);
      // An error found in a tree must not carry a position, since the value is read apart from its
      // text.
      EXPECT_FALSE(got.error().position.has_value());
    }
  }
}

}  // namespace
}  // namespace zorbek::core::report
