// The review document: the per-operator totals, and the JSON and text forms
// with their failures.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/review/output.hpp"
#include "review_fixture.hpp"

namespace zorbek::cli::review {
namespace {

using testing::StringSink;

core::MutationCandidate candidate(std::string id, std::string op, std::uint32_t line) {
  core::MutationCandidate c;
  c.id = std::move(id);
  c.sequence = line;
  c.path = "pkg/a.py";
  c.span = {line * 10ULL, 2};
  c.original = "==";
  c.replacement = "!=";
  c.operator_name = std::move(op);
  c.line = line;
  c.column = 4;
  c.file_hash = std::string(64, 'a');
  return c;
}

// The draft names a plan without a run id and leaves `report` unset. `evidence` may be omitted,
// which stands for an empty list.
ReviewEvent event(ReviewRevision revision, ReviewAssessment assessment, std::string reason,
                  std::vector<std::string> evidence = {}) {
  ReviewEvent e;
  e.revision = revision;
  e.draft.assessment = assessment;
  e.draft.reason = std::move(reason);
  e.draft.evidence = std::move(evidence);
  e.draft.timestamp_ms = 1000;
  e.draft.plan = {"/p/plan.json", std::string(64, 'c'), std::nullopt};
  return e;
}

// The counts besides the total split the entries between them: compare has 4 = 2 reviewed + 1
// unreviewed + 0 stale + 1 source_unavailable.
TEST(ReviewOperatorTotals, CountsEachEntryOnce) {
  const auto c1 = candidate("m1_1", "compare", 1);
  const auto c2 = candidate("m1_2", "compare", 2);
  const auto c3 = candidate("m1_3", "compare", 3);
  const auto c4 = candidate("m1_4", "compare", 4);
  const auto c5 = candidate("m1_5", "arith", 5);
  // The entries below point at the candidates and at the last element of these vectors, so both
  // must outlive the entries and the vectors must not grow once `back()` has been taken.
  const std::vector<ReviewEvent> h1{event(1, ReviewAssessment::Actionable, "a")};
  const std::vector<ReviewEvent> h2{event(1, ReviewAssessment::NotUseful, "b")};
  const std::vector<ReviewEvent> h5{event(1, ReviewAssessment::Actionable, "c")};
  // The fifth entry has a history but a null current review and the status Stale. It must count as
  // stale, neither as reviewed nor as unreviewed.
  const std::vector<ReviewEntry> entries{
      {&c1, {}, &h1.back(), ReviewStatus::Current, h1}, {&c2, {}, &h2.back(), ReviewStatus::Current, h2},
      {&c3, {}, nullptr, ReviewStatus::Current, {}},    {&c4, {}, nullptr, ReviewStatus::SourceUnavailable, {}},
      {&c5, {}, nullptr, ReviewStatus::Stale, h5},
  };
  // The totals come out by operator name, arith before compare, although the entries start with
  // compare. The arith assessments stay empty because the Actionable event in `h5` belongs to a
  // stale entry.
  const std::vector<OperatorTotals> expected{
      {"arith", 1, 0, 0, 1, 0, {}},
      {"compare", 4, 2, 1, 0, 1, {{ReviewAssessment::Actionable, 1}, {ReviewAssessment::NotUseful, 1}}},
  };
  const auto totals = operator_totals_of(entries);
  EXPECT_EQ(totals, expected);

  // The totals are handed to the document ready made. The text form shows assessments by their
  // display names, such as NotUseful, where the JSON form uses `not_useful`.
  ReviewDocument document{"list", "/p", entries, {}, totals};
  StringSink out;
  ASSERT_TRUE(write_review_document(document, false, out));
  EXPECT_NE(out.text.find("operator \"compare\": total 4, reviewed 2, unreviewed 1, stale 0, source_unavailable 1, "
                          "assessments {Actionable: 1, NotUseful: 1}\n"),
            std::string::npos)
      << out.text;
  EXPECT_NE(out.text.find("operator \"arith\": total 1, reviewed 0, unreviewed 0, stale 1, source_unavailable 0, "
                          "assessments {}\n"),
            std::string::npos)
      << out.text;
}

// With nothing to list, the text form is its heading alone, while the JSON form keeps all its keys
// with empty arrays and still ends in a line feed.
TEST(ReviewDocumentOutput, EmptyPlan) {
  const ReviewDocument document{"list", "/p/root", {}, {}, {}};
  StringSink text;
  ASSERT_TRUE(write_review_document(document, false, text));
  EXPECT_EQ(text.text, "Human assessments (execution outcomes and mutation scores are unchanged)\n");
  StringSink json;
  ASSERT_TRUE(write_review_document(document, true, json));
  EXPECT_EQ(json.text,
            "{\"schema_version\":1,\"command\":\"list\",\"project\":\"/p/root\",\"candidates\":[],"
            "\"stale_candidates\":[],\"operators\":[]}\n");
}

// Pins the whole text form, where a missing current review reads as "unreviewed" even when the
// history has three revisions. The candidate line quotes the JSON name of an assessment, but the
// revision lines use the display name without quotes.
TEST(ReviewDocumentOutput, TextLinesOfEntries) {
  const auto stale = candidate("m1_s", "compare", 7);
  const auto current = candidate("m1_c", "compare", 9);
  const auto old = candidate("m1_o\x1b", "compare", 3);
  // The line feed in the reason and the quote in the evidence must be escaped in the output, which
  // keeps each revision on one line.
  const std::vector<ReviewEvent> three{event(1, ReviewAssessment::Actionable, "first\nsecond", {"a", "b\"c"}),
                                       event(2, ReviewAssessment::NeedsInvestigation, "x"),
                                       event(3, ReviewAssessment::SuspectedEquivalent, "y", {})};
  const std::vector<ReviewEvent> one{event(1, ReviewAssessment::NotUseful, "z")};
  using State = ReviewExecution::State;
  ReviewDocument document{"list", "/p", {}, {}, {}};
  // The first entry has no loaded execution, so the name of its state is printed. The second has
  // the state `result`, so the status itself, Killed, is printed in its place.
  document.candidates = {
      {&stale, {State::not_loaded}, nullptr, ReviewStatus::Stale, three},
      {&current, {State::result, core::MutationStatus::Killed}, &one.back(), ReviewStatus::Current, one},
  };
  // Entries in this second list get the prefix "old" and follow the current candidates. An empty
  // history leaves just the candidate line and the execution line.
  document.stale_candidates = {{&old, {State::not_in_report}, nullptr, ReviewStatus::Stale, {}}};
  StringSink out;
  ASSERT_TRUE(write_review_document(document, false, out));
  EXPECT_EQ(out.text,
            "Human assessments (execution outcomes and mutation scores are unchanged)\n"
            "candidate \"m1_s\" \"pkg/a.py\":7 unreviewed Stale\n"
            "  revision 1 Actionable: \"first\\nsecond\"; evidence [\"a\", \"b\\\"c\"]\n"
            "  revision 2 NeedsInvestigation: \"x\"; evidence []\n"
            "  revision 3 SuspectedEquivalent: \"y\"; evidence []\n"
            "  execution: not_loaded\n"
            "candidate \"m1_c\" \"pkg/a.py\":9 \"not_useful\" Current\n"
            "  revision 1 NotUseful: \"z\"; evidence []\n"
            "  execution: Killed\n"
            "old candidate \"m1_o\\u{1b}\" \"pkg/a.py\":3 unreviewed Stale\n"
            "  execution: not_in_report\n");
}

// Compares the complete JSON line, so a renamed, moved or added key fails here. The current review
// and the last history element are the same event and must be written identically.
TEST(ReviewDocumentOutput, JsonEntryKeysInOrder) {
  const auto c = candidate("m1_c", "compare", 9);
  const std::vector<ReviewEvent> one{event(1, ReviewAssessment::NotUseful, "z")};
  using State = ReviewExecution::State;
  ReviewDocument document{"show", "/p", {}, {}, {}};
  document.candidates = {
      {&c, {State::result, core::MutationStatus::OutOfMemory}, &one.back(), ReviewStatus::Current, one}};
  // The writer prints the totals it is given, so they are computed before the call. The text test
  // above leaves them empty and gets no operator lines.
  document.operators = operator_totals_of(document.candidates);
  StringSink out;
  ASSERT_TRUE(write_review_document(document, true, out));
  // The expected draft comes from the draft writer itself, so this test fixes where the draft
  // stands in the document and not the layout of its keys.
  const std::string draft = review_draft_json(one.back().draft).value();
  const std::string event_json = "{\"revision\":1,\"draft\":" + draft + "}";
  EXPECT_EQ(out.text,
            "{\"schema_version\":1,\"command\":\"show\",\"project\":\"/p\",\"candidates\":[{\"candidate\":"
            "{\"id\":\"m1_c\",\"sequence\":9,\"path\":\"pkg/a.py\",\"span\":{\"start\":90,\"length\":2},"
            "\"original\":\"==\",\"replacement\":\"!=\",\"operator\":\"compare\",\"line\":9,\"column\":4,"
            "\"symbol\":null,\"file_hash\":\"" +
                std::string(64, 'a') +
                "\"},\"execution\":{\"state\":\"result\",\"status\":\"out_of_memory\"},\"review\":" + event_json +
                ",\"applicability\":\"current\",\"history\":[" + event_json +
                "]}],\"stale_candidates\":[],\"operators\":[{\"operator\":\"compare\",\"total\":1,\"reviewed\":1,"
                "\"unreviewed\":0,\"stale\":0,\"source_unavailable\":0,\"assessments\":{\"not_useful\":1}}]}\n");
}

// A failure is reported as a different kind depending on the form and on how far the output got.
// Each row pairs a document and a form with the number of bytes the sink takes before it fails.
TEST(ReviewDocumentOutput, FailuresByForm) {
  const auto c = candidate("m1_c", "compare", 9);
  auto bad_path = candidate("m1_b", "compare", 2);
  // The byte 0xFF cannot occur in UTF-8. JSON output must refuse the path, while the text form can
  // still show it.
  bad_path.path = "pkg/\xFF.py";
  const ReviewDocument document{"list", "/p", {{&c, {}, nullptr, ReviewStatus::Current, {}}}, {}, {}};
  const ReviewDocument not_utf8{"list", "/p", {{&bad_path, {}, nullptr, ReviewStatus::Current, {}}}, {}, {}};
  StringSink whole;
  ASSERT_TRUE(write_review_document(document, true, whole));
  // The length without the final line feed. A sink with exactly this budget takes the whole JSON
  // value and fails on the last byte.
  const std::size_t json_size = whole.text.size() - 1;
  auto kind_of = [](const ReviewResult<void>& r) -> std::string {
    if (r) {
      return "ok";
    }
    return std::holds_alternative<ReviewError::Io>(r.error().value)     ? "io"
           : std::holds_alternative<ReviewError::Json>(r.error().value) ? "json"
                                                                        : "other";
  };
  struct Case {
    std::string name;
    const ReviewDocument* document;
    bool json;
    std::size_t budget;
    std::string expected;
  };
  // A sink that fails at once gives "io" for text but "json" for JSON, because the failure
  // surfaces through the JSON writer. After the complete value, a failure on the line feed is "io"
  // again. The rows with the bad path have a budget of 1 MiB, so their result depends on the path
  // and not on the sink.
  const Case cases[] = {
      {"text stream closed", &document, false, 0, "io"},
      {"json stream closed", &document, true, 0, "json"},
      {"json final line feed", &document, true, json_size, "io"},
      {"json whole", &document, true, json_size + 1, "ok"},
      {"json path not UTF-8", &not_utf8, true, 1 << 20, "json"},
      {"text path not UTF-8", &not_utf8, false, 1 << 20, "ok"},
  };
  for (const Case& k : cases) {
    // A fresh sink for each row keeps bytes written by one case from using up the budget of the
    // next.
    auto sink = StringSink::failing_past_bytes(k.budget);
    EXPECT_EQ(kind_of(write_review_document(*k.document, k.json, sink)), k.expected) << k.name;
  }
}

}  // namespace
}  // namespace zorbek::cli::review
