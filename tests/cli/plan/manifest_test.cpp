// The plan manifest: a golden document that round-trips byte for byte
// through the writer and both readers, the one-line output, the schema gate
// of the saved-plan reader, the differences of the two settings, and the
// records only the manifest carries.
#include <gtest/gtest.h>

#include <string>

#include "cli/plan/consistency.hpp"
#include "cli/plan/manifest.hpp"
#include "core/record_cases.hpp"
#include "plan_fixture.hpp"
#include "support/files.hpp"
#include "support/string_sink.hpp"

namespace zorbek::cli::plan {
namespace {

using zorbek::testing::StringSink;

// The directory macro must be a string literal, since it is joined to the file name by literal
// concatenation.
std::string golden_text() { return zorbek::testing::read_file(ZORBEK_PLAN_TEST_DATA "/golden_manifest.json"); }

// A failed write is recorded as a test failure, but the function still returns whatever reached
// the sink.
std::string manifest_line(const PlanManifest& m) {
  StringSink sink;
  EXPECT_TRUE(write_plan_manifest_line(sink, m));
  return sink.text;
}

TEST(PlanManifest, GoldenRoundTripsThroughWriterAndBothReaders) {
  const std::string golden = golden_text();
  ASSERT_FALSE(golden.empty());
  const PlanManifest built = testing::plan_manifest();
  // Compared as bytes, so key order, spacing and the final line feed are all part of the format. A
  // change to the fixture or to the writer needs a matching change in the golden file.
  EXPECT_EQ(manifest_line(built), golden);

  auto from_text = read_review_plan_manifest(golden);
  ASSERT_TRUE(from_text) << from_text.error().display();
  auto from_tree = read_saved_plan_manifest(golden);
  ASSERT_TRUE(from_tree) << from_tree.error().display();
  EXPECT_EQ(*from_text, built);
  EXPECT_EQ(*from_tree, built);
  // Writing each result out again also shows a difference that the comparison of the structs might
  // not cover.
  EXPECT_EQ(manifest_line(*from_text), golden);
  EXPECT_EQ(manifest_line(*from_tree), golden);
  // The text after << is evaluated only when the expectation fails, so error() is not called on a
  // good result.
  EXPECT_TRUE(validate_plan_manifest(built)) << validate_plan_manifest(built).error().display();
}

TEST(PlanManifest, IsOneLineWithFinalLineFeed) {
  const std::string line = manifest_line(testing::plan_manifest());
  ASSERT_FALSE(line.empty());
  EXPECT_EQ(line.back(), '\n');
  // The first line feed found is the last character, so there is no other.
  EXPECT_EQ(line.find('\n'), line.size() - 1);
  // This sink starts to fail at a given write, and the writer has to pass that on instead of
  // returning success.
  auto failing = StringSink::failing_from_write(1, std::make_error_code(std::errc::broken_pipe));
  EXPECT_FALSE(write_plan_manifest_line(failing, testing::plan_manifest()));
}

TEST(PlanManifest, SavedPlanSchemaGate) {
  const std::string golden = golden_text();
  struct Row {
    std::string_view name;
    std::string input;
    std::string expected;
  };
  const std::string nine = R"(["x"])";
  // Only a whole, non-negative number counts as a version: "5", 5.0 and -5 are treated like a
  // missing key, while 6 is read and then refused with its own message. Syntax comes first: "{}
  // {}" reports the trailing characters and not the missing version. Positions count from 1, so in
  // the malformed row the 1 on the second line stands at column 7, after two spaces, the quoted
  // key and one more space.
  const Row rows[] = {
      {"version 6", R"({"schema_version":6})",
       "plan.manifest.invalid: unsupported schema version 6; regenerate the plan with this zorbek version"},
      {"string", R"({"schema_version":"5"})", "plan.manifest.invalid: missing schema version"},
      {"float", R"({"schema_version":5.0})", "plan.manifest.invalid: missing schema version"},
      {"negative", R"({"schema_version":-5})", "plan.manifest.invalid: missing schema version"},
      {"empty object", "{}", "plan.manifest.invalid: missing schema version"},
      {"array", "[5]", "plan.manifest.invalid: missing schema version"},
      {"malformed", "{\n  \"a\" 1}", "plan.manifest.invalid: expected `:` at line 2 column 7"},
      {"trailing", "{} {}", "plan.manifest.invalid: trailing characters at line 1 column 4"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.name));
    auto m = read_saved_plan_manifest(r.input);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().display(), r.expected);
  }
}

TEST(PlanManifest, TheTwoReadersDifferOnlyInTheSchemaGate) {
  std::string golden = golden_text();
  // Without its line feed the text ends in the closing brace, so an insert at size() - 1 adds a
  // last member to the object.
  golden.pop_back();
  // A repeated key is refused by both, at the same place.
  std::string twice = golden;
  twice.insert(twice.size() - 1, R"(,"truncated":false)");
  // The error points at the closing quote of the repeated key, before its value is read. What
  // follows that quote is ":false}", 7 characters, so the column is the length less 7. In
  // {"truncated":false}, which has 19 characters, the same sum gives 12, the place of the quote
  // that ends the key.
  const std::string repeated = "plan.manifest.invalid: duplicate field `truncated` at line 1 column " +
                               std::to_string(twice.size() - std::string(":false}").size());
  EXPECT_EQ(read_saved_plan_manifest(twice).error().display(), repeated);
  EXPECT_EQ(read_review_plan_manifest(twice).error().display(), repeated);

  std::string extra = golden;
  extra.insert(extra.size() - 1, R"(,"comment":1)");
  // The same count for an unknown key, with ":1}" behind the closing quote: the column is the
  // length less 3.
  const std::string unknown =
      "plan.manifest.invalid: unknown field `comment`, expected one of `schema_version`, `kind`, "
      "`ranking_rule_version`, `normalized_config`, `sources`, `fingerprint_inputs`, `candidates`, `truncated`, "
      "`diagnostics` at line 1 column " +
      std::to_string(extra.size() - std::string(":1}").size());
  EXPECT_EQ(read_saved_plan_manifest(extra).error().display(), unknown);
  EXPECT_EQ(read_review_plan_manifest(extra).error().display(), unknown);

  // The array form: refused by the gate of `verify`, accepted by `review`.
  const PlanManifest m = testing::plan_manifest();
  // The nine values stand in the order of the field list in the message above. The literals 5,
  // "plan", 4 and true have to agree with the fixture, because the result is compared with it as a
  // whole.
  std::string array = "[5,\"plan\",4," + json::to_json(m.normalized_config) + "," + json::to_json(m.sources) + "," +
                      json::to_json(m.fingerprint_inputs) + "," + json::to_json(m.candidates) + ",true," +
                      json::to_json(m.diagnostics) + "]";
  EXPECT_EQ(read_review_plan_manifest(array).value(), m);
  // The gate looks for the version as a member of an object, so an array has none, even with 5 as
  // its first element.
  EXPECT_EQ(read_saved_plan_manifest(array).error().display(), "plan.manifest.invalid: missing schema version");
}

TEST(PlanManifest, MissingFieldsInTableOrder) {
  // Both "truncated" and "diagnostics" are left out, and the error names the one that comes first
  // in the field order.
  auto m = plan_manifest_from_text(
      R"({"schema_version":5,"kind":"plan","ranking_rule_version":4,"normalized_config":)" +
      json::to_json(testing::plan_config()) + R"(,"sources":[],"fingerprint_inputs":[],"candidates":[]})");
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().message, "missing field `truncated`");
  EXPECT_EQ(plan_manifest_from_text("[]").error().message,
            "invalid length 0, expected struct PlanManifest with 9 elements");
}

TEST(RankedCandidateRecord, ErrorPrecedence) {
  // A copy, since the manifest it is taken from is a temporary that is gone after this line.
  const auto base = testing::plan_manifest().candidates[0];
  const std::string good = json::to_json(base);
  // Goes through a parsed tree and writes it out again, so the other members keep their values.
  // Only a key of the outer object is removed, and a key that is not there changes nothing.
  auto without = [&](std::string_view key) {
    json::Value v = json::parse_document(good).value();
    auto& members = v.as_object();
    std::erase_if(members, [&](const json::Member& m) { return m.key == key; });
    std::string out;
    json::Writer w(out);
    json::write_value(w, v);
    return out;
  };
  // Puts the member right after the opening brace, ahead of all others. When the key exists
  // already, the original further on becomes the duplicate. The object must have at least one
  // member, or the comma would be left hanging.
  auto with = [](std::string text, std::string_view member) { return text.insert(1, std::string(member) + ","); };
  struct Row {
    std::string_view name;
    std::string input;
    std::string expected;
  };
  // Several rows hold two faults at once to fix which is reported. An unknown key stands first in
  // the text but loses to a missing rank, so it is judged at the end. A second "id" loses to a
  // missing score, whereas a second "rank" is refused at once. In the row with line -1 the path is
  // missing and "line" occurs twice, yet the bad value wins. Unknown keys inside a span are
  // skipped, unlike those of the candidate itself. 4294967296 is one more than a u32 can hold.
  const Row rows[] = {
      {"written form reads", good, ""},
      {"array refused", "[1]", "invalid type: sequence, expected struct RankedPlanCandidate"},
      {"missing rank beats unknown key", with(without("rank"), R"("note":1)"), "missing field `rank`"},
      {"unknown key last", with(good, R"("note":1)"), "unknown field `note`"},
      {"duplicate rank at once", with(good, R"("rank":1)"), "duplicate field `rank`"},
      {"duplicate id after ranking keys", with(without("score"), R"("id":"x")"), "missing field `score`"},
      {"duplicate id", with(good, R"("id":"x")"), "duplicate field `id`"},
      {"candidate field before missing candidate key", with(without("path"), R"("line":-1)"),
       "invalid value: integer `-1`, expected u32"},
      {"missing candidate key in field order", without("sequence"), "missing field `sequence`"},
      {"symbol absent", without("symbol"), ""},
      {"span array", with(without("span"), R"("span":[10,4])"), ""},
      {"span too long", with(without("span"), R"("span":[10,4,1])"),
       "invalid length 3, expected 2 elements in sequence"},
      {"span without length", with(without("span"), R"("span":{"start":1,"x":2})"), "missing field `length`"},
      {"span key repeated", with(without("span"), R"("span":{"start":1,"start":2,"length":3})"),
       "duplicate field `start`"},
      {"span start of wrong type", with(without("span"), R"("span":{"start":"a","length":2})"),
       R"(invalid type: string "a", expected u64)"},
      {"span nested unknown skipped", with(without("span"), R"("span":{"x":{"y":[1,{}]},"start":1,"length":2})"), ""},
      {"span scalar", with(without("span"), R"("span":true)"),
       "invalid type: boolean `true`, expected struct ByteSpan"},
      {"line width", with(without("line"), R"("line":4294967296)"),
       "invalid value: integer `4294967296`, expected u32"},
      {"empty reasons pass", with(without("ranking_reasons"), R"("ranking_reasons":[])"), ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.name));
    auto read = json::read_text<RankedPlanCandidate>(r.input);
    // An empty expected text stands for a successful read.
    EXPECT_EQ(read ? std::string() : read.error().message, r.expected);
  }
  // A missing symbol is not an error: it reads as an empty optional, and the rest of the candidate
  // is unchanged.
  auto no_symbol = base;
  no_symbol.candidate.symbol.reset();
  EXPECT_EQ(json::read_text<RankedPlanCandidate>(without("symbol")).value(), no_symbol);
}

// A reason may be an object or a two-element array, and its code a plain name or a map from the
// name to null. The score is checked for its width but not against the code: arithmetic is read
// with 71 as well as with 70. Names must match in case, so "Arithmetic" is unknown.
TEST(RankingReasonRecord, Errors) {
  core::testing::run_table<RankingReason>(
      {
          {"array", R"(["arithmetic",70])", ""},
          {"code map", R"({"code":{"arithmetic":null},"score":70})", ""},
          {"wrong score passes", R"({"code":"arithmetic","score":71})", ""},
          {"note", R"({"code":"arithmetic","score":70,"note":1})", "unknown field `note`, expected `code` or `score`"},
          {"only score", R"({"score":1})", "missing field `code`"},
          {"empty", "{}", "missing field `code`"},
          {"one element", R"(["arithmetic"])", "invalid length 1, expected struct RankingReason with 2 elements"},
          {"variant name", R"({"code":"Arithmetic","score":70})",
           "unknown variant `Arithmetic`, expected one of `explicit_line`, `explicit_symbol`, `changed_line`, "
           "`high_value_control`, `exception_handling`, `behavioral`, `arithmetic`, `type_annotation`"},
          {"score width", R"({"code":"arithmetic","score":4294967296})",
           "invalid value: integer `4294967296`, expected u32"},
      },
      core::testing::Setting::text);
}

TEST(PlanDiagnosticRecord, FormsAndErrors) {
  // The three empty optionals are path, line and column. The writer spells them out as null, and
  // the reader also takes them as empty when their keys are absent, so the short text below gives
  // the same record.
  const PlanDiagnostic bare{"candidate_limit", std::nullopt, std::nullopt, std::nullopt, "m"};
  EXPECT_EQ(json::to_json(bare), R"({"code":"candidate_limit","path":null,"line":null,"column":null,"message":"m"})");
  EXPECT_EQ(json::read_text<PlanDiagnostic>(R"({"code":"candidate_limit","message":"m"})").value(), bare);
  // Only code and message are required, and with both missing the code is named first. The array
  // form has no optional places: four elements are refused although the three nulls are there,
  // because the message is the fifth.
  struct Row {
    std::string_view input, expected;
  } rows[] = {
      {R"({"code":"x","path":null,"line":null,"column":null})", "missing field `message`"},
      {R"({"path":null})", "missing field `code`"},
      {R"({"code":"x","message":"m","line":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"code":"x","message":"m","path":7})", "invalid type: integer `7`, expected a UTF-8 path string"},
      {R"(["x",null,null,null])", "invalid length 4, expected struct PlanDiagnostic with 5 elements"},
      {R"({"code":"x","message":"m","extra":1})",
       "unknown field `extra`, expected one of `code`, `path`, `line`, `column`, `message`"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.input));
    EXPECT_EQ(json::read_text<PlanDiagnostic>(r.input).error().message, r.expected);
  }
}

}  // namespace
}  // namespace zorbek::cli::plan
