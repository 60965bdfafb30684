/*
 * Checks how review drafts and keys are written as JSON and read back, and which texts stand for
 * errors and enumeration values. The sample builders supply complete records for the writing
 * tests, which compare the output and then require the reader to return an equal record. The
 * refusal tests go the other way: they feed handwritten JSON to the readers and look for the part
 * of the message that names the cause. The tests share just a constant hash and can run in any
 * order.
 */
#include "cli/review/records.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace zorbek::cli::review {
namespace {

// Parentheses are needed here: they give 64 copies of 'a', while braces would make a string of two
// characters.
const std::string k_hash(64, 'a');

// The values cover the cases the writer must tell apart: a tab that needs escaping, an empty
// evidence string that must be kept, a plan without a run id and a report with one.
ReviewDraft sample_draft() {
  ReviewDraft d;
  d.assessment = ReviewAssessment::SuspectedEquivalent;
  d.reason = "same value\tboth ways";
  d.evidence = {"a", ""};
  d.timestamp_ms = 1700000000123;
  d.plan = ArtifactReference{"plan.json", k_hash, std::nullopt};
  d.report = ArtifactReference{"out/report.json", std::string(64, 'b'), "run-1"};
  return d;
}

// The caller chooses the symbol, the one optional part of the descriptor set here, so that both of
// its forms can be tested with otherwise equal keys.
ReviewKey sample_key(std::optional<std::string> symbol) {
  ReviewKey k;
  k.project = "/p";
  k.candidate_id = "m1_" + std::string(64, 'c');
  k.descriptor.path = "pkg/a.py";
  k.descriptor.span = core::ByteSpan{4, 2};
  k.descriptor.original = "==";
  k.descriptor.replacement = "!=";
  k.descriptor.operator_name = "compare";
  k.descriptor.line = 1;
  k.descriptor.column = 4;
  k.descriptor.symbol = std::move(symbol);
  k.descriptor.file_hash = k_hash;
  return k;
}

// Compares the exact text, then reads it and writes it again. The second text must equal the
// first, so a stored draft does not change by passing through the program.
TEST(ReviewRecords, DraftWritesInKeyOrderAndReadsBack) {
  const ReviewDraft draft = sample_draft();
  auto text = review_draft_json(draft);
  ASSERT_TRUE(text) << review_error_display(text.error());
  // Inside the raw literals `\t` is a backslash and a letter, which is the escaped form expected
  // in the JSON. The absent run id is written as null and not left out.
  EXPECT_EQ(*text, R"({"assessment":"suspected_equivalent","reason":"same value\tboth ways","evidence":["a",""],)"
                   R"("timestamp_ms":1700000000123,"plan":{"path":"plan.json","content_hash":")" +
                       k_hash + R"(","run_id":null},"report":{"path":"out/report.json","content_hash":")" +
                       std::string(64, 'b') + R"(","run_id":"run-1"}})");
  auto back = read_review_draft(*text);
  ASSERT_TRUE(back) << review_error_display(back.error());
  EXPECT_EQ(*back, draft);
  EXPECT_EQ(review_draft_json(*back), text);
}

// An absent symbol must be written as null and read back as absent, not as an empty string.
// `schema_version` is expected inside the descriptor although the sample key does not set it.
TEST(ReviewRecords, KeyRoundTripsWithAndWithoutSymbol) {
  for (const auto& symbol : {std::optional<std::string>(), std::optional<std::string>("f")}) {
    const ReviewKey key = sample_key(symbol);
    auto text = review_key_json(key);
    ASSERT_TRUE(text);
    EXPECT_NE(text->find(symbol ? R"("symbol":"f")" : R"("symbol":null)"), std::string::npos) << *text;
    // A result of 0 from `find` means that the text starts with this part, which fixes `project`
    // and `candidate_id` as the first two keys.
    EXPECT_EQ(text->find(R"({"project":"/p","candidate_id":"m1_)"), 0U) << *text;
    EXPECT_NE(text->find(R"("descriptor":{"schema_version":1,"path":"pkg/a.py","span":{"start":4,"length":2},)"),
              std::string::npos)
        << *text;
    auto back = read_review_key(*text);
    ASSERT_TRUE(back) << review_error_display(back.error());
    EXPECT_EQ(*back, key);
  }
}

// The reader accepts records that leave out the optional keys, but the writer puts them back as
// explicit nulls. Reading and rewriting such a record therefore gives a longer text than the
// input.
TEST(ReviewRecords, MissingReportAndRunIdReadAsAbsent) {
  const std::string plan = R"({"path":"p","content_hash":"h"})";
  auto draft = read_review_draft(R"({"assessment":"actionable","reason":"r","evidence":[],"timestamp_ms":0,"plan":)" +
                                 plan + "}");
  ASSERT_TRUE(draft) << review_error_display(draft.error());
  EXPECT_FALSE(draft->report.has_value());
  EXPECT_FALSE(draft->plan.run_id.has_value());
  auto text = review_draft_json(*draft);
  ASSERT_TRUE(text);
  EXPECT_NE(text->find(R"("report":null)"), std::string::npos);
  EXPECT_NE(text->find(R"("run_id":null)"), std::string::npos);
}

// Elements are taken by position in the order the writer uses for the keys, so 5 is the timestamp
// and the nested array is the plan. Optional values hold their place as null, since a shorter
// array is refused in the next test.
TEST(ReviewRecords, ArrayFormIsAccepted) {
  auto draft = read_review_draft(R"(["not_useful","r",["e"],5,["p","h",null],null])");
  ASSERT_TRUE(draft) << review_error_display(draft.error());
  EXPECT_EQ(draft->assessment, ReviewAssessment::NotUseful);
  EXPECT_EQ(draft->plan.path, "p");
  EXPECT_EQ(draft->timestamp_ms, 5U);
}

// `text` owns its string because several rows build it by concatenation, and a view of such a
// temporary would dangle. The views hold literals.
struct RefusedCase {
  std::string_view name;
  std::string text;
  std::string_view message_part;
};

TEST(ReviewRecords, ReadersRefuseMalformedRecords) {
  const std::string plan = R"("plan":{"path":"p","content_hash":"h"})";
  // Deliberately lacks both the assessment and the closing brace, so that a row can append what it
  // needs. Adding just "}" gives valid JSON with the assessment missing.
  const std::string head = R"({"reason":"r","evidence":[],"timestamp_ms":0,)" + plan;
  // The number beyond 64 bits is 2^64, one more than the largest u64, 18446744073709551615. Its
  // message part is empty, which matches any text, so that row checks the error kind and the
  // common prefix but not the wording.
  const RefusedCase cases[] = {
      {"extra key", head + R"(,"assessment":"actionable","extra":1})", "unknown field `extra`"},
      {"capitalised assessment", head + R"(,"assessment":"Actionable"})", "unknown variant `Actionable`"},
      {"hash in place of content_hash",
       R"({"assessment":"actionable","reason":"r","evidence":[],"timestamp_ms":0,"plan":{"path":"p","hash":"h"}})",
       "unknown field `hash`"},
      {"duplicate key", head + R"(,"assessment":"actionable","reason":"x"})", "duplicate field `reason`"},
      {"missing assessment", head + "}", "missing field `assessment`"},
      {"negative timestamp", R"({"assessment":"actionable","reason":"r","evidence":[],"timestamp_ms":-1,)" + plan + "}",
       "integer `-1`, expected u64"},
      {"timestamp beyond 64 bits",
       R"({"assessment":"actionable","reason":"r","evidence":[],"timestamp_ms":18446744073709551616,)" + plan + "}",
       ""},
      {"not an object", "7", "struct ReviewDraft"},
      {"short array", R"(["actionable","r",[],0,["p","h",null]])", "struct ReviewDraft with 6 elements"},
      {"plan of wrong type", R"({"assessment":"actionable","reason":"r","evidence":[],"timestamp_ms":0,"plan":1})",
       "struct ArtifactReference"},
      {"short plan array", R"(["actionable","r",[],0,["p"],null])", "struct ArtifactReference with 3 elements"},
  };
  // The kind of error is checked before its text. `rfind` with position 0 tests for a prefix,
  // because it can match nowhere but at the start.
  for (const auto& c : cases) {
    auto draft = read_review_draft(c.text);
    ASSERT_FALSE(draft) << c.name;
    ASSERT_TRUE(std::holds_alternative<ReviewError::Json>(draft.error().value)) << c.name;
    const std::string shown = review_error_display(draft.error());
    EXPECT_EQ(shown.rfind("review JSON failed: ", 0), 0U) << c.name;
    EXPECT_NE(shown.find(c.message_part), std::string::npos) << c.name << ": " << shown;
  }
}

TEST(ReviewRecords, KeyReaderRefusesExtraKeysAndWrongTypes) {
  // In the first row the unknown key comes before the others, and the expected message names it
  // and not the empty descriptor. `[]` is taken as the array form with too few elements, which is
  // why that message counts them.
  const RefusedCase cases[] = {
      {"extra key", R"({"x":1,"project":"/p","candidate_id":"m","descriptor":{}})", "unknown field `x`"},
      {"wrong type", "[]", "struct ReviewKey with 3 elements"},
      {"string", R"("k")", "struct ReviewKey"},
  };
  for (const auto& c : cases) {
    auto key = read_review_key(c.text);
    ASSERT_FALSE(key) << c.name;
    EXPECT_NE(review_error_display(key.error()).find(c.message_part), std::string::npos)
        << c.name << ": " << review_error_display(key.error());
  }
}

// Bytes that are not UTF-8 must give an error, not a text with those bytes dropped or replaced,
// since the stored path would then differ from the real one.
TEST(ReviewRecords, TextThatIsNotUtf8CannotBeStored) {
  ReviewDraft draft = sample_draft();
  draft.plan.path = "bad\xff.json";
  auto text = review_draft_json(draft);
  ASSERT_FALSE(text);
  EXPECT_TRUE(std::holds_alternative<ReviewError::Json>(text.error().value));
}

TEST(ReviewRecords, ErrorDisplayTexts) {
  struct Case {
    ReviewError error;
    std::string_view shown;
  };
  // Revision errors have fixed texts without a prefix, while input and database errors put one
  // before the detail. The last row carries the revision already saved, 4, because a blind retry
  // would act on a review that is already stored.
  const Case cases[] = {
      {ReviewError::invalid_input("review event limit reached"), "invalid review input: review event limit reached"},
      {ReviewError::revision(RevisionReason::SourceNotCurrent), "candidate source is not current"},
      {ReviewError::revision(RevisionReason::Conflict),
       "review revision conflict; read the current revision and retry"},
      {ReviewError::revision(RevisionReason::Overflow), "review revision overflow"},
      {ReviewError::database(sqlite::SqliteError{SQLITE_BUSY, "database is locked"}),
       "review database failed: database is locked"},
      {ReviewError::saved_but_output_failed(4, "broken pipe"),
       "review saved at revision 4, but output failed: broken pipe; read it with review show before retrying"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(review_error_display(c.error), c.shown);
  }
  // Just the opening is compared, which leaves the wording for ENOENT open.
  EXPECT_EQ(review_error_display(ReviewError::io(platform::IoError::os(ENOENT))).rfind("review I/O failed: ", 0), 0U);
}

// JSON names are in snake case and display names match the enumerators, so the two kinds of
// function must not be swapped.
TEST(ReviewRecords, EnumerationNames) {
  EXPECT_EQ(review_assessment_json_name(ReviewAssessment::NeedsInvestigation), "needs_investigation");
  EXPECT_EQ(review_assessment_display_name(ReviewAssessment::NotUseful), "NotUseful");
  EXPECT_EQ(review_status_json_name(ReviewStatus::SourceUnavailable), "source_unavailable");
  EXPECT_EQ(review_status_display_name(ReviewStatus::IdentityConflict), "IdentityConflict");
  ReviewEvent event{3, sample_draft()};
  std::string out;
  // The writer appends to `out` through a reference, so the string must outlive it.
  json::Writer w(out);
  write_review_record(w, event);
  EXPECT_EQ(out.rfind(R"({"revision":3,"draft":{"assessment":)", 0), 0U) << out;
}

}  // namespace
}  // namespace zorbek::cli::review
