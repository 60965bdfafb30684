// The event records, the run slot, resume outcomes, versions and resource
// control, and the enumerations of a report, as they are read back.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/report/report_records.hpp"
#include "read_cases.hpp"

namespace zorbek::core::report {
namespace {

using json::Path;
using testing::ReadCase;
using testing::run_cases;
using testing::run_record_cases;

// The run slot of a document, the tag first or among the other members.
TEST(ProgressRunEventReader, TagAndRecord) {
  // An empty expected text marks input that has to be accepted. In the array form the tag is taken
  // off before the rest is counted: ["run_started",4,1,"r",null,["l","z"]] has six elements but is
  // reported as length 5. Six elements after the tag are enough, because the last two of the eight
  // fields are optional. Those two differ on null in the object form: verification_selection takes
  // it, while resume may be left out but not given as null.
  run_cases(
      ProgressRunEventKind{},
      {
          {"object", Path::text,
           R"({"kind":"run_started","schema_version":4,"sequence":1,"run_id":"r","normalized_config":null,)"
           R"("versions":{"os":"linux","zorbek":"0.1.0"},"resource_control":{"mode":"hard","mechanism":"m"}})",
           ""},
          {"tag last", Path::text,
           R"({"schema_version":4,"sequence":1,"run_id":"r","normalized_config":null,"versions":["l","z"],)"
           R"("resource_control":["best_effort","portable"],"kind":"run_started"})",
           ""},
          {"no kind", Path::text, R"({"schema_version":4})", "missing field `kind` at line 1 column 20"},
          {"kind twice", Path::text, R"({"kind":"run_started","kind":"run_started"})", "duplicate field `kind`@end"},
          {"other kind wins over bad members", Path::text, R"({"kind":"run_finished","note":1})",
           "unknown variant `run_finished`, expected `run_started`@end"},
          {"tag not a string", Path::text, R"({"kind":1})",
           "invalid type: integer `1`, expected variant identifier@end"},
          {"unknown member", Path::text,
           R"({"kind":"run_started","schema_version":4,"sequence":1,"run_id":"r","normalized_config":null,)"
           R"("versions":["l","z"],"resource_control":["hard","m"],"note":0})",
           "unknown field `note`, expected one of `schema_version`, `sequence`, `run_id`, `normalized_config`, "
           "`versions`, `resource_control`, `verification_selection`, `resume`@end"},
          {"optional members null or absent", Path::text,
           R"({"kind":"run_started","schema_version":3,"sequence":1,"run_id":"r","normalized_config":null,)"
           R"("versions":["l","z"],"resource_control":["hard","m"],"verification_selection":null})",
           ""},
          {"null resume refused", Path::text,
           R"({"kind":"run_started","schema_version":4,"sequence":1,"run_id":"r","normalized_config":null,)"
           R"("versions":["l","z"],"resource_control":["hard","m"],"resume":null})",
           "invalid type: null, expected internally tagged enum ResumeOutcome@end"},
          {"configuration missing", Path::text,
           R"({"kind":"run_started","schema_version":4,"sequence":1,"run_id":"r",)"
           R"("versions":["l","z"],"resource_control":["hard","m"]})",
           "missing field `normalized_config`@end"},
          {"array form", Path::text, R"(["run_started",4,1,"r",null,["l","z"],["hard","m"]])", ""},
          {"array with resume", Path::text, R"(["run_started",4,1,"r",null,["l","z"],["hard","m"],null,["resumed"]])",
           ""},
          {"array too short", Path::text, R"(["run_started",4,1,"r",null,["l","z"]])",
           "invalid length 5, expected struct ProgressRunStarted with 8 elements@end"},
          {"array too long", Path::text, R"(["run_started",4,1,"r",null,["l","z"],["hard","m"],null,["resumed"],0])",
           "invalid length 9, expected 8 elements in sequence@end"},
          {"empty array", Path::text, "[]", "missing field `kind` at line 1 column 2"},
          {"a string", Path::text, R"("run_started")",
           "invalid type: string \"run_started\", expected internally tagged enum ProgressRunEvent at line 1 column "
           "13"},
          {"buffered member error", Path::text, R"({"kind":"run_started","schema_version":-1})",
           "invalid value: integer `-1`, expected u32@end"},
          // The configuration is read by its own record from its own text (so
          // positioned within it), once the tag and the other members are.
          {"configuration without its keys", Path::text,
           R"({"kind":"run_started","schema_version":4,"sequence":1,"run_id":"r","normalized_config":{},)"
           R"("versions":["l","z"],"resource_control":["hard","m"]})",
           "missing field `root` at line 1 column 89"},
          {"configuration as an empty array", Path::text,
           R"({"kind":"run_started","schema_version":4,"sequence":1,"run_id":"r","normalized_config":[],)"
           R"("versions":["l","z"],"resource_control":["hard","m"]})",
           "invalid length 0, expected struct RunConfig with 16 elements at line 1 column 89"},
          {"configuration as a number", Path::text,
           R"({"kind":"run_started","schema_version":4,"sequence":1,"run_id":"r","normalized_config":5,)"
           R"("versions":["l","z"],"resource_control":["hard","m"]})",
           "invalid type: integer `5`, expected struct RunConfig at line 1 column 88"},
          {"configuration in the array form", Path::text,
           R"(["run_started",4,1,"r",{"root":1},["l","z"],["hard","m"]])",
           "invalid type: integer `1`, expected a UTF-8 path string at line 1 column 32"},
          {"configuration twice", Path::text,
           R"({"kind":"run_started","schema_version":4,"sequence":1,"run_id":"r","normalized_config":null,)"
           R"("normalized_config":null,"versions":["l","z"],"resource_control":["hard","m"]})",
           "duplicate field `normalized_config`@end"},
          {"the tag before the configuration", Path::text, R"({"normalized_config":{"root":1},"kind":"run_finished"})",
           "unknown variant `run_finished`, expected `run_started`@end"},
          {"the members before the configuration", Path::text,
           R"({"kind":"run_started","normalized_config":{"root":1}})", "missing field `schema_version`@end"},
      });
}

// ProgressRunStarted as the schema-2 run is read: from a parsed object whose
// "kind" was taken out; keys are visited in byte order.
TEST(ProgressRunStartedReader, ParsedValue) {
  // Errors from a parsed tree carry no line or column, so these texts end with the message. A bad
  // key is reported before a missing field: the second case lacks sequence too, yet the error
  // names zzz. Missing fields are looked for in declaration order, so an object with run_id alone
  // is told about schema_version. Nine elements for eight fields give a different wording here
  // from the one the tagged event gives for its array form.
  run_record_cases<ProgressRunStarted>({
      {"whole", Path::parsed,
       R"({"schema_version":2,"sequence":1,"run_id":"r","normalized_config":null,"versions":["l","z"],)"
       R"("resource_control":["hard","m"]})",
       ""},
      {"unknown key", Path::parsed, R"({"schema_version":2,"zzz":1})",
       "unknown field `zzz`, expected one of `schema_version`, `sequence`, `run_id`, `normalized_config`, "
       "`versions`, `resource_control`, `verification_selection`, `resume`"},
      {"first missing in field order", Path::parsed, R"({"run_id":"r"})", "missing field `schema_version`"},
      {"null resume", Path::parsed,
       R"({"schema_version":2,"sequence":1,"run_id":"r","normalized_config":null,"versions":["l","z"],)"
       R"("resource_control":["hard","m"],"resume":null})",
       "invalid type: null, expected internally tagged enum ResumeOutcome"},
      {"six elements complete", Path::parsed, R"([2,1,"r",null,["l","z"],["hard","m"]])", ""},
      {"too many elements", Path::parsed, R"([2,1,"r",null,["l","z"],["hard","m"],null,["resumed"],1])",
       "invalid length 9, expected fewer elements in array"},
  });
}

// Reads the schema-2 run summary from a parsed tree. It has seven fields, of which the last,
// verification_selection, may be absent. Unlike the run_finished event, which cannot be read
// without disk, this record refuses a disk member as unknown. The inputs are edited copies of one
// good document, so each failing case differs from it in a single place.
TEST(LegacyRunSummaryReader, ParsedValue) {
  // All eight counters and the score are given, so a failure in the cases below cannot come from
  // this nested record.
  constexpr std::string_view counts =
      R"({"killed":1,"survived":0,"timeout":0,"out_of_memory":0,"process_limit":0,"error":0,"not_run":0,)"
      R"("inconclusive":0,"score":1.0})";
  // The order of the members matters to the edits below: exit_code stands last, and its -1 is the
  // one place where these two characters occur in the text.
  std::string whole = std::string(R"({"schema_version":2,"sequence":9,"run_id":"r","counts":)") + std::string(counts) +
                      R"(,"complete":true,"exit_code":-1})";
  // A copy is edited so that whole stays good for the successful reading below.
  std::string too_big = whole;
  // The value is one above the largest 32-bit signed integer, 2147483647. The search has to find
  // "-1": if it were gone from the text, find would return npos and replace would throw
  // std::out_of_range instead of giving a failed expectation.
  too_big.replace(too_big.find("-1"), 2, "2147483648");
  std::string with_disk = whole;
  // size() - 1 is the index of the closing brace, so the new member lands just inside the object,
  // and its leading comma separates it from exit_code.
  with_disk.insert(with_disk.size() - 1, R"(,"disk":{})");
  // The good document is read directly rather than through the case table, because the values of
  // its fields are checked as well as its acceptance.
  auto summary = json::read_value<LegacyV2RunSummary>(*json::parse_document(whole));
  // A fatal assertion is needed here, since the lines below reach through summary and that is
  // valid only when it holds a value.
  ASSERT_TRUE(summary.has_value()) << summary.error().render();
  // A negative exit code is kept as it is: the field is signed.
  EXPECT_EQ(summary->exit_code, -1);
  // The member is absent from the text, and this must leave the optional empty rather than filled
  // with a default selection.
  EXPECT_FALSE(summary->verification_selection.has_value());
  // default_kind supplies the reader for the record type, so that one outcome can be asked for by
  // itself, outside a table. The message has no position because the number was met in a tree and
  // not in text.
  EXPECT_EQ(testing::read_outcome(json::default_kind<LegacyV2RunSummary>(), too_big, Path::parsed),
            "invalid value: integer `2147483648`, expected i32");
  // The whole list of accepted names is compared, so adding, renaming or reordering a field of the
  // legacy record changes this expectation.
  EXPECT_EQ(testing::read_outcome(json::default_kind<LegacyV2RunSummary>(), with_disk, Path::parsed),
            "unknown field `disk`, expected one of `schema_version`, `sequence`, `run_id`, `counts`, `complete`, "
            "`exit_code`, `verification_selection`");
  // Six elements stop after exit_code and leave out the optional selection. With five, exit_code
  // itself is missing, and the message gives the number of elements found beside the full count of
  // seven. The counts are an array here too, with null as the ninth element for the score.
  run_record_cases<LegacyV2RunSummary>({
      {"six elements", Path::parsed, R"([2,9,"r",[0,0,0,0,0,0,0,0,null],false,3])", ""},
      {"five elements", Path::parsed, R"([2,9,"r",[0,0,0,0,0,0,0,0,null],false])",
       "invalid length 5, expected struct LegacyV2RunSummary with 7 elements"},
  });
}

// The smallest mutant_finished event used here: termination, output_state, output and diagnostics
// are left out, and so is the candidate's symbol. It is 306 characters long with the closing brace
// last, and the columns expected in the next test are counted from that, so any change to this
// text moves them.
const std::string k_mutant =
    R"({"kind":"mutant_finished","schema_version":4,"sequence":5,"run_id":"r","candidate":{"id":"m1_x",)"
    R"("sequence":0,"path":"a.py","span":{"start":0,"length":2},"original":"==","replacement":"!=",)"
    R"("operator":"compare_eq","line":1,"column":4,"file_hash":"ff"},"status":"killed","elapsed_ms":3,)"
    R"("resource_mode":"hard"})";

// Every event kind through the reader that looks at "kind" first; errors are
// positioned within the event's own text.
TEST(ReportEventReader, ByKind) {
  // The member goes in before the closing brace, at column 306. The comma takes that column, the
  // quoted key 307 to 320 and the colon 321, so the n of null stands at 322, where the error is
  // expected.
  std::string with_state_null(k_mutant);
  with_state_null.insert(with_state_null.size() - 1, R"(,"output_state":null)");
  // Repeats a key with the same value, to show that equal values do not excuse a duplicate. The
  // comma is at column 306 and the quoted key ends at 316, the column reported. The candidate's
  // own sequence does not count, as it belongs to the nested object.
  std::string twice(k_mutant);
  twice.insert(twice.size() - 1, R"(,"sequence":5)");
  // This reader is looser than the one for ProgressRunEvent: it drops unknown members and takes a
  // null resume. Where the column falls depends on the type. A null for a record is reported once
  // it has been read, at its last letter, as with disk at column 141. A null for an enumeration
  // such as termination is refused at its first letter, column 88. The same input can also give
  // different messages from text and from a tree, so such cases appear once for each path.
  run_cases(
      ReportEventKindReader{},
      {
          {"mutant defaults", Path::text, k_mutant, ""},
          {"output_state null", Path::text, with_state_null, "expected value at line 1 column 322"},
          {"output_state null from a tree", Path::parsed, with_state_null,
           "invalid type: null, expected string or map"},
          {"repeated key", Path::text, twice, "duplicate field `sequence` at line 1 column 316"},
          {"kind anywhere, extra members dropped", Path::text,
           R"({"schema_version":4,"sequence":2,"run_id":"r","level":"warning","code":"c","message":"m",)"
           R"("extra":[{"a":[1,{}]}],"kind":"diagnostic"})",
           ""},
          {"no kind", Path::text, R"({"schema_version":4})", "missing field `kind` at line 1 column 20"},
          {"escaped key", Path::text,
           R"({"kind":"diagnostic","schema_version":4,"sequence":2,"run\u005fid":"r","level":"l","code":"c",)"
           R"("message":"m"})",
           ""},
          {"unknown kind", Path::text, R"({"kind":"finished"})",
           "unknown variant `finished`, expected one of `run_started`, `baseline_finished`, `mutant_started`, "
           "`mutant_finished`, `diagnostic`, `run_finished` at line 1 column 18"},
          {"kind as a one-key object", Path::text,
           R"({"kind":{"mutant_started":null},"schema_version":4,"sequence":2,"run_id":"r","mutant_id":"m",)"
           R"("mutant_sequence":0})",
           ""},
          {"kind as an empty object", Path::text, R"({"kind":{}})", "expected value at line 1 column 10"},
          {"kind as an empty object from a tree", Path::parsed, R"({"kind":{}})",
           "invalid value: map, expected map with a single key"},
          {"kind a number", Path::text, R"({"kind":5})", "expected value at line 1 column 9"},
          {"baseline without output", Path::text,
           R"({"kind":"baseline_finished","schema_version":4,"sequence":2,"run_id":"r","termination":{"Exit":0},)"
           R"("elapsed_ms":1,"resource_mode":"hard"})",
           "missing field `output`@end"},
          {"baseline output null", Path::text,
           R"({"kind":"baseline_finished","schema_version":4,"sequence":2,"run_id":"r","termination":{"Exit":0},)"
           R"("elapsed_ms":1,"resource_mode":"hard","output":null})",
           "invalid type: null, expected struct OutputSpoolRef at line 1 column 149"},
          {"baseline termination null", Path::text,
           R"({"kind":"baseline_finished","schema_version":4,"sequence":2,"run_id":"r","termination":null})",
           "expected value at line 1 column 88"},
          {"summary without disk", Path::text,
           R"({"kind":"run_finished","schema_version":4,"sequence":9,"run_id":"r","counts":[0,0,0,0,0,0,0,0,null],)"
           R"("complete":true,"exit_code":0})",
           "missing field `disk`@end"},
          {"summary disk null", Path::text,
           R"({"kind":"run_finished","schema_version":4,"sequence":9,"run_id":"r","counts":[0,0,0,0,0,0,0,0,null],)"
           R"("complete":true,"exit_code":0,"disk":null})",
           "invalid type: null, expected struct DiskRunSummary at line 1 column 141"},
          {"exit code beyond i32", Path::text,
           R"({"kind":"run_finished","schema_version":4,"sequence":9,"run_id":"r","counts":[0,0,0,0,0,0,0,0,null],)"
           R"("complete":true,"exit_code":2147483648})",
           "invalid value: integer `2147483648`, expected i32 at line 1 column 138"},
          {"run_started empty array", Path::text, R"({"kind":"run_started"})",
           "missing field `schema_version` at line 1 column 22"},
          {"run_started with null configuration and resume", Path::text,
           R"({"kind":"run_started","resume":null,"schema_version":4,"sequence":1,"run_id":"r",)"
           R"("normalized_config":null,"versions":["l","z"],"resource_control":["hard","m"]})",
           ""},
          {"run_started configuration is read", Path::text,
           R"({"kind":"run_started","schema_version":4,"sequence":1,"run_id":"r","normalized_config":{},)"
           R"("versions":["l","z"],"resource_control":["hard","m"]})",
           "missing field `root` at line 1 column 89"},
          {"trailing text after the event", Path::text,
           R"({"kind":"diagnostic","schema_version":4,"sequence":2,"run_id":"r","level":"l","code":"c","message":"m"} x)",
           "trailing characters at line 1 column 105"},
      });
}

// An event that leads with its kind is read in one pass unless another of
// its members could also be "kind"; either way the event and the error are
// those of the full reading, which a parsed tree always takes.
TEST(ReportEventReader, LeadingKindReadsAsTheFullWay) {
  // The closing brace is left off on purpose: each use appends further members and then closes the
  // object itself. The fragment is 102 characters long, so whatever is appended starts at column
  // 103.
  const std::string diagnostic =
      R"({"kind":"diagnostic","schema_version":4,"sequence":2,"run_id":"r","level":"l","code":"c","message":"m")";
  const std::vector<std::string> same_event = {
      k_mutant,
      diagnostic + R"(,"extra":{"kind":"mutant_started","a":[{"kind":1}]}})",
      diagnostic + R"(,"note":"kind","more":["kind"]})",
      diagnostic + R"(,"note":"\"kind\",\u006bind"})",
      R"(  { "kind" : "mutant_started" , "schema_version":4,"sequence":3,"run_id":"r","mutant_id":"m1",)"
      R"("mutant_sequence":0})",
  };
  // The fatal assertions in this loop leave the whole test, so after a failure the remaining
  // inputs are not tried.
  for (const std::string& input : same_event) {
    // Adds the input to any failure message, which would otherwise not tell which entry of the
    // list was being read.
    SCOPED_TRACE(input);
    // The reader is created here, rather than passing the string to read_text, so that reading the
    // event and finishing the input are two separate steps that can be checked one after the
    // other.
    json::TextReader reader(input);
    auto from_text = json::read<ReportEvent>(reader);
    ASSERT_TRUE(from_text.has_value()) << from_text.error().render();
    // Reading the event does not by itself show that the input was used up, so the end is checked
    // as well.
    ASSERT_TRUE(reader.finish().has_value());
    auto tree = json::parse_document(input);
    ASSERT_TRUE(tree.has_value());
    // The second reading starts from the parsed tree and serves as the reference, as it has no
    // shortcut to take.
    auto from_tree = json::read_value<ReportEvent>(*tree);
    ASSERT_TRUE(from_tree.has_value()) << from_tree.error().render();
    // Acceptance on both paths is not enough: a member picked up from the wrong depth could still
    // give a valid event, and comparing the two values catches this.
    EXPECT_EQ(*from_text, *from_tree);
  }
  run_cases(ReportEventKindReader{},
            {
                {"kind again later", Path::text, diagnostic + R"(,"kind":"diagnostic"})",
                 "duplicate field `kind` at line 1 column 109"},
                {"kind again of another kind", Path::text, diagnostic + R"(,"kind":"mutant_started"})",
                 "duplicate field `kind` at line 1 column 109"},
                {"kind again, escaped", Path::text, diagnostic + R"(,"ki\u006ed":"diagnostic"})",
                 "duplicate field `kind` at line 1 column 114"},
                {"a failing member after the kind", Path::text, diagnostic + R"(,"x":tru})",
                 "expected ident at line 1 column 111"},
            });
}

// Array forms and value rules of the event payloads, read as records.
TEST(EventRecords, ArrayFormsAndValues) {
  using core::report::MutantFinished;
  // A candidate in array form with all eleven elements. The null in tenth place is the symbol. It
  // has to be written out here, because file_hash follows it and elements are matched by position.
  constexpr std::string_view c = R"(["m1_x",0,"a.py",[0,2],"==","!=","compare_eq",1,4,null,"ff"])";
  // Holds the first four of the eleven elements of MutantFinished and leaves the array open for
  // each case to complete. It is 69 characters long, which puts the surplus 0 of the
  // twelve-element case at column 113.
  const std::string head = std::string(R"([4,5,"r",)") + std::string(c);
  // The final list of diagnostics may be left off, so ten elements are enough. The length in an
  // error is the position of the first required element that is lacking, not always the number
  // given: after six elements the seventh, output_state, has a default, so the reader goes on to
  // elapsed_ms and reports 7. With nine, output is lacking and 9 is reported. An object may omit
  // output, but an array has to hold null in its place.
  run_record_cases<MutantFinished>({
      {"ten elements", Path::text, head + R"(,"killed",{"Exit":1},"complete",3,"hard",null])", ""},
      {"eleven elements", Path::text,
       head + R"(,"survived",{"Exit":0},"complete",3,"hard",null,[["m1_x","warning","c","m"]]])", ""},
      {"nine elements", Path::text, head + R"(,"killed",null,"complete",3,"hard"])",
       "invalid length 9, expected struct MutantFinished with 11 elements@end"},
      {"six elements", Path::text, head + R"(,"killed",null])",
       "invalid length 7, expected struct MutantFinished with 11 elements@end"},
      {"twelve elements", Path::text, head + R"(,"killed",null,"complete",3,"hard",null,[],0])",
       "trailing characters at line 1 column 113"},
      {"candidate of ten elements", Path::text, R"([4,5,"r",["m1_x",0,"a.py",[0,2],"==","!=","compare_eq",1,4,null]])",
       "invalid length 10, expected struct MutationCandidate with 11 elements at line 1 column 64"},
  });
  // The texts of original, replacement and file_hash may be empty, and the span may be an array
  // inside an object. The line number is unsigned, so -1 is out of range rather than of the wrong
  // type.
  run_record_cases<core::MutationCandidate>({
      {"symbol null and absent alike", Path::text,
       R"({"id":"m","sequence":0,"path":"p","span":[0,0],"original":"","replacement":"","operator":"o",)"
       R"("line":1,"column":0,"file_hash":""})",
       ""},
      {"line of -1", Path::parsed,
       R"({"id":"m","sequence":0,"path":"p","span":[0,0],"original":"","replacement":"","operator":"o",)"
       R"("line":-1,"column":0,"file_hash":""})",
       "invalid value: integer `-1`, expected u32"},
  });
  // In an object the score may be null or absent with the same result, while the eight counters
  // are required. In an array the score has to be present, if only as null: eight elements are
  // refused although the missing one would be optional in an object.
  run_record_cases<core::MutationSummary>({
      {"score null", Path::text,
       R"({"killed":0,"survived":0,"timeout":0,"out_of_memory":0,"process_limit":0,"error":0,)"
       R"("not_run":0,"inconclusive":0,"score":null})",
       ""},
      {"score absent", Path::parsed,
       R"({"killed":0,"survived":0,"timeout":0,"out_of_memory":0,"process_limit":0,)"
       R"("error":0,"not_run":0,"inconclusive":0})",
       ""},
      {"no inconclusive", Path::text,
       R"({"killed":0,"survived":0,"timeout":0,"out_of_memory":0,"process_limit":0,)"
       R"("error":0,"not_run":0})",
       "missing field `inconclusive`@end"},
      {"eight elements", Path::text, "[0,0,0,0,0,0,0,0]",
       "invalid length 8, expected struct MutationSummary with 9 elements at line 1 column 17"},
  });
  // The score is taken as written and not worked out from the counters: with 2 killed and 1
  // survived, the given 1 is still the result. It also shows that an integer is accepted for this
  // floating-point field.
  auto summary = json::read_text<core::MutationSummary>("[2,1,0,0,0,0,0,0,1]");
  ASSERT_TRUE(summary.has_value());
  EXPECT_EQ(summary->score, 1.0);
  // Offsets are unsigned 64-bit integers. A number written with a fraction is refused even when
  // its value is whole, so 1.0 does not pass for 1. No rule asks for a length above zero.
  run_record_cases<core::ByteSpan>({
      {"zero span", Path::text, "[0,0]", ""},
      {"negative start", Path::text, R"({"start":-1,"length":2})",
       "invalid value: integer `-1`, expected u64 at line 1 column 11"},
      {"fraction", Path::buffered, R"({"start":1.0,"length":2})", "invalid type: floating point `1.0`, expected u64"},
  });
  // An unknown key is ignored, whereas a missing one of the four fields is an error. The level is
  // plain text here and not an enumeration, so "l" passes.
  run_record_cases<core::SessionDiagnostic>({
      {"extra key", Path::text, R"({"mutant_id":"m","level":"l","code":"c","message":"x","time":3})", ""},
      {"no level", Path::parsed, R"({"mutant_id":"m","code":"c","message":"x"})", "missing field `level`"},
  });
  // The first of the eight elements is optional, which explains the odd count for the empty array:
  // the reader passes over it and stops at the required second one, at position 1. An array
  // therefore has to start with null when that element has no value, while the eighth may be left
  // off.
  run_record_cases<RunStartedRecord>({
      {"empty array", Path::text, "[]",
       "invalid length 1, expected struct RunStarted with 8 elements at line 1 column 2"},
      {"seven elements", Path::text, R"([null,4,1,"r",null,["l","z"],["hard","m"]])", ""},
  });
}

// Reads a value tagged by its status member, which may come before or after the reason and may
// also lead an array. A resumed outcome has no payload and a fresh one needs exactly one reason.
TEST(ResumeOutcomeReader, EveryPath) {
  // Errors in the tag are placed at the tag, as at column 17 for "Fresh", but errors in the reason
  // are placed at the end of the outcome, as at column 30 for an empty object. A numeric tag works
  // on the buffered path alone, where 1 selects fresh, the second of the two names. A parsed tree
  // keeps the last of two equal keys: fresh followed by resumed is accepted without a reason,
  // which the first value would have required.
  run_cases(
      core::ResumeOutcomeKind{},
      {
          {"resumed drops a reason", Path::text, R"({"status":"resumed","reason":"no_prior_run"})", ""},
          {"tag after payload", Path::text, R"({"reason":"budget_decreased","status":"fresh"})", ""},
          {"array fresh", Path::buffered, R"(["fresh","no_prior_run"])", ""},
          {"array fresh without reason", Path::text, R"(["fresh"])",
           "invalid length 0, expected struct variant ResumeOutcome::Fresh with 1 element at line 1 column 9"},
          {"array fresh with two", Path::parsed, R"(["fresh","no_prior_run","x"])",
           "invalid length 2, expected 1 element in sequence"},
          {"array resumed", Path::text, R"(["resumed"])", ""},
          {"array resumed with more", Path::text, R"(["resumed",null])",
           "invalid length 1, expected 0 elements in sequence at line 1 column 16"},
          {"fresh without reason", Path::text, R"({"status":"fresh"})", "missing field `reason` at line 1 column 18"},
          {"empty object", Path::parsed, "{}", "missing field `status`"},
          {"empty array", Path::text, "[]", "missing field `status` at line 1 column 2"},
          {"status twice", Path::text, R"({"status":"fresh","status":"fresh"})",
           "duplicate field `status` at line 1 column 26"},
          {"status twice buffered", Path::buffered, R"({"status":"fresh","status":"fresh"})",
           "duplicate field `status`"},
          {"status twice parsed: the last counts", Path::parsed, R"({"status":"fresh","status":"resumed"})", ""},
          {"capital tag", Path::text, R"({"status":"Fresh"})",
           "unknown variant `Fresh`, expected `resumed` or `fresh` at line 1 column 17"},
          {"reason as one-key object", Path::text, R"({"status":"fresh","reason":{"candidate_changed":null}})", ""},
          {"reason with an empty object payload", Path::text, R"({"status":"fresh","reason":{"candidate_changed":{}}})",
           ""},
          {"reason payload not unit", Path::text, R"({"status":"fresh","reason":{"candidate_changed":1}})",
           "invalid type: integer `1`, expected unit at line 1 column 51"},
          {"reason empty object", Path::text, R"({"status":"fresh","reason":{}})",
           "invalid value: map, expected map with a single key at line 1 column 30"},
          {"reason a number", Path::text, R"({"status":"fresh","reason":3})",
           "invalid type: integer `3`, expected string or map at line 1 column 29"},
          {"unknown reason", Path::parsed, R"({"status":"fresh","reason":"later"})",
           "unknown variant `later`, expected one of `no_prior_run`, `matching_run_complete`, `budget_decreased`, "
           "`fingerprint_mismatch`, `no_incomplete_run`, `candidate_changed`, `no_compatible_run`"},
          {"index tag buffered", Path::buffered, R"({"status":1,"reason":"no_prior_run"})", ""},
          {"index tag text", Path::text, R"({"status":1,"reason":"no_prior_run"})",
           "invalid type: integer `1`, expected variant identifier at line 1 column 11"},
          {"index tag parsed", Path::parsed, R"({"status":1,"reason":"no_prior_run"})",
           "invalid type: integer `1`, expected variant identifier"},
          {"index out of range", Path::buffered, R"({"status":2})",
           "invalid value: integer `2`, expected variant index 0 <= i < 2"},
          {"bare string", Path::text, R"("fresh")",
           "invalid type: string \"fresh\", expected internally tagged enum ResumeOutcome at line 1 column 7"},
          {"null", Path::parsed, "null", "invalid type: null, expected internally tagged enum ResumeOutcome"},
      });
  // The table shows that a late tag is accepted. This checks that the reason read before the tag
  // was known is still there in the result.
  auto fresh = json::read_text<core::ResumeOutcome>(R"({"reason":"budget_decreased","status":"fresh"})");
  ASSERT_TRUE(fresh.has_value());
  // The extra parentheses are needed because the preprocessor would otherwise split the braced
  // initialiser at its comma and pass the macro three arguments.
  EXPECT_EQ(*fresh, (core::ResumeOutcome{core::ResumeOutcome::Kind::Fresh, core::FreshReason::budget_decreased}));
}

// Covers two small records that are embedded in the run_started events, where short arrays such as
// ["l","z"] and ["hard","m"] rely on the element order checked here.
TEST(VersionsAndResourceControl, Records) {
  using core::report::ReportVersions;
  // The array order is os and then zorbek. An object may name them in any order and may hold
  // further keys, which are dropped. Both are required in either form, and the first missing one
  // in that order is reported, so an empty object is told about os.
  run_record_cases<ReportVersions>({
      {"object", Path::text, R"({"os":"a","zorbek":"b"})", ""},
      {"array", Path::parsed, R"(["a","b"])", ""},
      {"order free, extra key", Path::text, R"({"zorbek":"b","os":"a","extra":1})", ""},
      {"os missing", Path::text, R"({"zorbek":"b"})", "missing field `os` at line 1 column 14"},
      {"empty", Path::parsed, "{}", "missing field `os`"},
      {"short array", Path::text, R"(["a"])",
       "invalid length 1, expected struct ReportVersions with 2 elements at line 1 column 5"},
      {"os a number", Path::text, R"({"os":1,"zorbek":"b"})",
       "invalid type: integer `1`, expected a string at line 1 column 7"},
  });
  // Mode and mechanism are read independently: "hard" together with "portable" is accepted, so
  // code that needs the two to agree has to check it separately. The mode may be a name or an
  // object with that name as its one key and null as the value. Other shapes fail on both paths,
  // with a position from text and with a description of the expected shape from a tree.
  run_record_cases<core::ResourceControl>({
      {"mismatched mechanism", Path::text, R"({"mode":"hard","mechanism":"portable"})", ""},
      {"capital mode", Path::text, R"({"mode":"Hard","mechanism":"m"})",
       "unknown variant `Hard`, expected `hard` or `best_effort` at line 1 column 14"},
      {"mode as object", Path::text, R"({"mode":{"best_effort":null},"mechanism":"portable"})", ""},
      {"two keys from a tree", Path::parsed, R"({"mode":{"hard":null,"best_effort":null},"mechanism":"m"})",
       "invalid value: map, expected map with a single key"},
      {"integer from a tree", Path::parsed, R"({"mode":1,"mechanism":"m"})",
       "invalid type: integer `1`, expected string or map"},
      {"integer from text", Path::text, R"({"mode":1,"mechanism":"m"})", "expected value at line 1 column 9"},
      {"mode missing", Path::text, R"({"mechanism":"portable"})", "missing field `mode` at line 1 column 24"},
      {"a string", Path::text, R"("hard")",
       "invalid type: string \"hard\", expected struct ResourceControl at line 1 column 6"},
  });
}

// The enumerations a report holds, by name on the text and parsed paths.
TEST(ReportEnumerations, NamesAndShapes) {
  // A status has no payload, so the one-key form takes null and refuses 0. Although the summary
  // counts inconclusive results, inconclusive is not among the seven statuses. From text a second
  // key is noticed at the comma in column 15, the place where the closing brace was due.
  run_cases(core::mutation_status_kind,
            {
                {"name", Path::text, R"("killed")", ""},
                {"one-key object", Path::parsed, R"({"killed":null})", ""},
                {"payload not unit", Path::text, R"({"killed":0})",
                 "invalid type: integer `0`, expected unit at line 1 column 11"},
                {"inconclusive is no status", Path::text, R"("inconclusive")",
                 "unknown variant `inconclusive`, expected one of `killed`, `survived`, `timeout`, `out_of_memory`, "
                 "`process_limit`, `error`, `not_run` at line 1 column 14"},
                {"empty object from text", Path::text, "{}", "expected value at line 1 column 2"},
                {"empty object from a tree", Path::parsed, "{}", "invalid value: map, expected map with a single key"},
                {"key not a string", Path::text, "{1:null}", "expected `\"` at line 1 column 2"},
                {"second key", Path::text, R"({"killed":null,"error":null})", "expected value at line 1 column 15"},
            });
  // The two kinds of variant behave in opposite ways: Exit needs a number and is refused as a bare
  // name, while Timeout stands by itself as a name. As an object, Timeout may hold an empty object
  // in place of null on the buffered path. Exit codes are signed 32-bit values, so -1 is accepted
  // and 2147483648 is not.
  run_cases(core::ProcessTerminationKind{},
            {
                {"bare Exit", Path::text, R"("Exit")",
                 "invalid type: unit variant, expected newtype variant at line 1 column 6"},
                {"exit code", Path::text, R"({"Exit":3})", ""},
                {"negative exit code", Path::parsed, R"({"Exit":-1})", ""},
                {"exit code too big", Path::text, R"({"Exit":2147483648})",
                 "invalid value: integer `2147483648`, expected i32 at line 1 column 18"},
                {"timeout by name", Path::text, R"("Timeout")", ""},
                {"timeout as object", Path::buffered, R"({"Timeout":{}})", ""},
            });
}

}  // namespace
}  // namespace zorbek::core::report

namespace zorbek::core::report {
namespace {

// Checks the shape and the names of a selection. The sampling details are an optional seventh
// field with required members of their own.
TEST(VerificationSelectionReader, Rules) {
  // The numbers disagree on purpose: five requested and five selected, but two IDs listed. The
  // reader accepts this, so code that depends on selected matching the length of selected_ids
  // cannot take it from a successful read.
  const std::string sample =
      R"({"mode":"sample","policy":"splitmix64_fisher_yates_v1","requested":5,"selected":5,)"
      R"("scope":"sampled_candidates","plan_truncated":false,"sampling":{"population":40,"seed":7,)"
      R"("selected_ids":["a","b"]}})";
  // Six elements leave out sampling, and five also lack the required plan_truncated. A wrong value
  // is reported before missing fields are looked for, which is why several inputs can hold a
  // single member and still reach the error they are meant to show. Policy and scope have separate
  // lists of names that share explicit_candidates: strict is a policy but fails as a scope. The
  // seed has to be a whole unsigned number, so 1.5 is refused.
  testing::run_record_cases<core::VerificationSelection>({
      {"two IDs for five", Path::text, sample, ""},
      {"six elements", Path::parsed, R"(["top","strict",1,1,"retained_candidates",false])", ""},
      {"five elements", Path::text, R"(["top","strict",1,1,"retained_candidates"])",
       "invalid length 5, expected struct VerificationSelection with 7 elements@end"},
      {"plan_truncated missing", Path::parsed,
       R"({"mode":"top","policy":"strict","requested":1,"selected":1,"scope":"retained_candidates"})",
       "missing field `plan_truncated`"},
      {"policy and scope missing", Path::parsed, R"({"mode":"top","requested":1,"selected":1,"plan_truncated":true})",
       "missing field `policy`"},
      {"plan_truncated a number", Path::text, R"({"plan_truncated":0})",
       "invalid type: integer `0`, expected a boolean at line 1 column 19"},
      {"requested negative", Path::text, R"({"requested":-1})",
       "invalid value: integer `-1`, expected usize at line 1 column 15"},
      {"capital mode", Path::text, R"({"mode":"Top"})",
       "unknown variant `Top`, expected one of `candidate_ids`, `top`, `sample` at line 1 column 13"},
      {"command-line word", Path::parsed, R"({"policy":"diverse"})",
       "unknown variant `diverse`, expected one of `explicit_candidates`, `strict`, `file_round_robin_v1`, "
       "`line_round_robin_v1`, `splitmix64_fisher_yates_v1`"},
      {"policy name as scope", Path::parsed, R"({"scope":"strict"})",
       "unknown variant `strict`, expected one of `explicit_candidates`, `retained_candidates`, "
       "`sampled_candidates`"},
      {"sampling without IDs", Path::parsed,
       R"({"mode":{"top":null},"policy":"explicit_candidates","requested":1,"selected":9,)"
       R"("scope":"explicit_candidates","plan_truncated":true,"sampling":{"population":3,"seed":1}})",
       "missing field `selected_ids`"},
      {"IDs not a list", Path::parsed, R"({"sampling":{"population":3,"seed":1,"selected_ids":"a"}})",
       "invalid type: string \"a\", expected a sequence"},
      {"fractional seed", Path::parsed, R"({"sampling":{"seed":1.5}})",
       "invalid type: floating point `1.5`, expected u64"},
  });
}

}  // namespace
}  // namespace zorbek::core::report
