// The JSON form of the per-mutant diagnostic: written keys in declared order
// with JSON escapes, read back from either form, and the reading errors.
#include "core/status_json.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <string>
#include <utility>

#include "record_cases.hpp"

namespace zorbek::core {
namespace {

using testing::run_table;
using testing::Setting;

// Checks each form in both directions: the record written as an object must equal the text, and
// that text and the array form must read back to the same record. The message holds a line break,
// so the escape is covered going out and coming in.
TEST(SessionDiagnosticRecord, FormsAndErrors) {
  const SessionDiagnostic diagnostic{"m1_", "error", "c.d", "a\nb"};
  constexpr std::string_view k_text = R"({"mutant_id":"m1_","level":"error","code":"c.d","message":"a\nb"})";
  EXPECT_EQ(json::to_json(diagnostic), k_text);
  std::string members;
  json::Writer w(members);
  // Writes the whole object, braces included, so no begin_object and end_object stand around it.
  // The member writers for state and mode further down differ: they go inside an object that is
  // already open.
  session_diagnostic_to_json(w, diagnostic);
  ASSERT_TRUE(w.finish());
  EXPECT_EQ(members, k_text);
  EXPECT_EQ(json::read_text<SessionDiagnostic>(k_text).value(), diagnostic);
  // The array form has no keys, so position alone decides which field a value lands in, in the
  // order the object form is written.
  EXPECT_EQ(json::read_text<SessionDiagnostic>(R"(["m1_","error","c.d","a\nb"])").value(), diagnostic);
  // The last column is the expected error, empty where the read succeeds. A required field is
  // reported by declared order, not input order: with message and code given, both mutant_id and
  // level are absent and mutant_id is named. A wrong type or a repeated key is reported ahead of
  // the fields that are also absent in those rows.
  run_table<SessionDiagnostic>(
      {
          {"unknown key skipped", R"({"mutant_id":"m","level":"l","code":"c","message":"x","at":[1]})", ""},
          {"first missing in field order", R"({"message":"x","code":"c"})", "missing field `mutant_id`"},
          {"missing message", R"({"mutant_id":"m","level":"l","code":"c"})", "missing field `message`"},
          {"level number", R"({"mutant_id":"m","level":2})", "invalid type: integer `2`, expected a string"},
          {"duplicate", R"({"code":"a","code":"b"})", "duplicate field `code`"},
          {"three elements", R"(["m","l","c"])", "invalid length 3, expected struct SessionDiagnostic with 4 elements"},
      },
      Setting::text);
}

TEST(ProcessTerminationJson, FormsRoundTripAndTheReaderIsExact) {
  using TerminationKind = ProcessTermination::Kind;
  // An exit carries a number and becomes an object with one key; the other kinds carry nothing and
  // become plain strings. INT32_MIN is the lowest code that fits.
  const std::pair<ProcessTermination, std::string_view> forms[] = {
      {ProcessTermination::exit(0), R"({"Exit":0})"},
      {ProcessTermination::exit(-1), R"({"Exit":-1})"},
      {ProcessTermination::exit(INT32_MIN), R"({"Exit":-2147483648})"},
      {ProcessTermination::of(TerminationKind::Timeout), R"("Timeout")"},
      {ProcessTermination::of(TerminationKind::OutOfMemory), R"("OutOfMemory")"},
      {ProcessTermination::of(TerminationKind::ProcessLimit), R"("ProcessLimit")"},
      {ProcessTermination::of(TerminationKind::Cancelled), R"("Cancelled")"},
  };
  for (const auto& [value, text] : forms) {
    EXPECT_EQ(json::to_json(value), text);
    EXPECT_EQ(json::read_text<ProcessTermination>(text).value(), value) << text;
  }
  // A kind without a value also reads from an object whose value is null, and white space around
  // the tokens is skipped. The writer does not produce this form.
  EXPECT_EQ(json::read_text<ProcessTermination>(" { \"Timeout\" : null } ").value(),
            ProcessTermination::of(TerminationKind::Timeout));
  // The same rows run under both settings, so the messages must agree between them. 2147483648 is
  // one past INT32_MAX and has to be refused, not wrapped to a negative code.
  for (auto setting : {Setting::text, Setting::tree}) {
    run_table<ProcessTermination>(
        {
            {"bare Exit needs its code", R"("Exit")", "invalid type: unit variant, expected newtype variant"},
            {"unknown name", R"("Crashed")",
             "unknown variant `Crashed`, expected one of `Exit`, `Timeout`, `OutOfMemory`, `ProcessLimit`, "
             "`Cancelled`"},
            {"code past i32", R"({"Exit":2147483648})", "invalid value: integer `2147483648`, expected i32"},
        },
        setting);
  }
  // Both members would read on their own; together they are refused, because a termination is
  // exactly one kind.
  EXPECT_FALSE(json::read_text<ProcessTermination>(R"({"Exit":1,"Timeout":null})"));
  EXPECT_FALSE(json::read_text<ProcessTermination>("3"));
  EXPECT_FALSE(json::read_text<ProcessTermination>("[]"));
}

TEST(OutputRecordsJson, SpoolRefStateAndResourceControl) {
  const OutputSpoolRef ref{"0b8e7f5e-3c1a-4d2b-9f00-1234567890ab", 10, 99};
  constexpr std::string_view k_ref = R"({"token":"0b8e7f5e-3c1a-4d2b-9f00-1234567890ab","retained":10,"observed":99})";
  EXPECT_EQ(json::to_json(ref), k_ref);
  EXPECT_EQ(json::read_text<OutputSpoolRef>(k_ref).value(), ref);
  EXPECT_EQ(json::read_text<OutputSpoolRef>(R"(["0b8e7f5e-3c1a-4d2b-9f00-1234567890ab",10,99])").value(), ref);
  // Keys may come in any order, and an unknown key is skipped along with its nested value. The
  // count -1 is an integer of the wrong range, so the error says invalid value and not invalid
  // type.
  run_table<OutputSpoolRef>(
      {
          {"extra key skipped", R"({"observed":1,"x":{"y":[]},"retained":1,"token":"t"})", ""},
          {"observed missing", R"({"token":"t","retained":1})", "missing field `observed`"},
          {"short array", R"(["t",1])", "invalid length 2, expected struct OutputSpoolRef with 3 elements"},
          {"negative count", R"({"token":"t","retained":-1,"observed":1})",
           "invalid value: integer `-1`, expected u64"},
          {"duplicate", R"({"token":"t","token":"u"})", "duplicate field `token`"},
      },
      Setting::text);

  EXPECT_EQ(json::to_json(ProcessOutputState::close_timed_out), R"("close_timed_out")");
  EXPECT_EQ(json::read_text<ProcessOutputState>(R"("close_timed_out")").value(), ProcessOutputState::close_timed_out);
  // As with the terminations, a name that is the sole key of an object with a null value reads
  // like the bare string.
  EXPECT_EQ(json::read_text<ProcessOutputState>(R"({"complete":null})").value(), ProcessOutputState::complete);
  for (auto setting : {Setting::text, Setting::tree}) {
    run_table<ProcessOutputState>(
        {{"case matters", R"("Complete")", "unknown variant `Complete`, expected `complete` or `close_timed_out`"}},
        setting);
  }

  std::string members;
  json::Writer w(members);
  // The two field writers add a key and its value to the current object, so it must be opened
  // before them and closed after them.
  w.begin_object();
  serialize_output_state_field(w, "output_state", ProcessOutputState::complete);
  serialize_resource_mode_field(w, "resource_mode", ResourceMode::best_effort);
  w.end_object();
  ASSERT_TRUE(w.finish());
  EXPECT_EQ(members, R"({"output_state":"complete","resource_mode":"best_effort"})");

  // The struct takes the mechanism first, but the JSON puts mode first. Swapping either order
  // changes the initializers here or the written text.
  const ResourceControl control{"linux_cgroup_v1", ResourceMode::hard};
  EXPECT_EQ(json::to_json(control), R"({"mode":"hard","mechanism":"linux_cgroup_v1"})");
  EXPECT_EQ(json::read_text<ResourceControl>(R"({"mechanism":"portable","mode":"best_effort"})").value(),
            (ResourceControl{"portable", ResourceMode::best_effort}));
}

TEST(OutputRecordsJson, TheContainmentIsWrittenOnlyWhereItWasRecorded) {
  // Containment and view are the third and fourth initializers. Left out, as in the control of the
  // test above, they put no key in the text, so that record keeps its two keys.
  const ResourceControl isolated{"linux_cgroup_v1", ResourceMode::hard, "pid_namespace"};
  const std::string text = R"({"mode":"hard","mechanism":"linux_cgroup_v1","containment":"pid_namespace"})";
  EXPECT_EQ(json::to_json(isolated), text);
  EXPECT_EQ(json::read_text<ResourceControl>(text).value(), isolated);
  const ResourceControl viewed{"linux_cgroup_v1", ResourceMode::hard, "pid_namespace", "own_copy"};
  const std::string viewed_text =
      R"({"mode":"hard","mechanism":"linux_cgroup_v1","containment":"pid_namespace","view":"own_copy"})";
  EXPECT_EQ(json::to_json(viewed), viewed_text);
  EXPECT_EQ(json::read_text<ResourceControl>(viewed_text).value(), viewed);
  // The array form of a record written before the key existed still reads.
  EXPECT_EQ(json::read_text<ResourceControl>(R"(["hard","portable"])").value(),
            (ResourceControl{"portable", ResourceMode::hard}));
}

}  // namespace
}  // namespace zorbek::core
