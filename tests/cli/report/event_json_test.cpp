// The JSON form of single records: key order and omission rules, numbers at
// their edges, and the disk stop rule.

#include <gtest/gtest.h>

#include "cli/report/human.hpp"
#include "core/report_json.hpp"
#include "json/value.hpp"
#include "report_fixture.hpp"

namespace zorbek::cli::report {
namespace {

using namespace zorbek::core;

// The callback writes through a json::Writer that appends to the local string, so one value can be
// rendered without a sink or stream. The text is returned exactly as written, with nothing trimmed
// or added.
template <typename F>
std::string json_of(F&& write) {
  std::string out;
  json::Writer w(out);
  write(w);
  return out;
}

std::string event_json(const OutputEvent& e) {
  return json_of([&](json::Writer& w) { write_output_event(w, e); });
}

// The top-level keys of one object, in order.
std::vector<std::string> keys_of(const std::string& text) {
  // A small scanner rather than the JSON parser, so the keys come out exactly in written order. It
  // follows nesting depth and string state: for {"a":{"b":1},"c":2} the key b is met at depth 2
  // and skipped, which gives a and c. It relies on compact output, where a key's opening quote
  // directly follows a brace or a comma.
  std::vector<std::string> keys;
  int depth = 0;
  bool in_string = false;
  std::string current;
  bool after_key_start = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      // Skipping the character after a backslash keeps an escaped quote from ending the string
      // early. Both characters are left out of the collected key.
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
        if (after_key_start) {
          keys.push_back(current);
          after_key_start = false;
        }
      } else if (after_key_start) {
        current.push_back(c);
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
      // A string value at depth 1 has a colon before it, so it is not taken for a key. The look
      // back needs a character before the quote, so the text has to start with its opening brace.
      char prev = text[i - 1];
      after_key_start = depth == 1 && (prev == '{' || prev == ',');
      current.clear();
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      --depth;
    }
  }
  return keys;
}

// The starting point for the omission tests: sequence 4, killed with exit code 1. Each test
// changes a copy, so that a differing key can only come from the field it set.
core::report::MutantFinished plain_mutant() {
  return testing::mutant_finished(4, testing::candidate(0, "a.py"), MutationStatus::Killed,
                                  ProcessTermination::exit(1));
}

// The optional keys have fixed places: output_state sits between termination and elapsed_ms, and
// diagnostics comes last. Splitting the expected keys into base and tail lets each variant be put
// together around those two places.
TEST(EventJson, MutantFinishedKeysFollowTheOmissionRules) {
  using V = std::vector<std::string>;
  const V base = {"kind", "schema_version", "sequence", "run_id", "candidate", "status", "termination"};
  const V tail = {"elapsed_ms", "resource_mode", "output"};
  // The first list is taken by value, so base and tail stay unchanged and can be joined again for
  // the next expectation.
  auto join = [](V a, const V& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  core::report::MutantFinished complete = plain_mutant();
  core::report::MutantFinished timed_out = plain_mutant();
  timed_out.output_state = ProcessOutputState::close_timed_out;
  // Copied from the timed-out event, so this one carries both optional keys and shows their order
  // relative to each other.
  core::report::MutantFinished with_diagnostics = timed_out;
  with_diagnostics.diagnostics = {{"m", "error", "process.output.close.timeout", "t"}};
  EXPECT_EQ(keys_of(event_json(complete)), join(base, tail));
  EXPECT_EQ(keys_of(event_json(timed_out)), join(join(base, {"output_state"}), tail));
  EXPECT_EQ(keys_of(event_json(with_diagnostics)), join(join(join(base, {"output_state"}), tail), {"diagnostics"}));

  // Unlike output_state and diagnostics, an absent termination or output keeps its key and is
  // written as null. The searches include the neighbouring text, so they fix the position as well
  // as the value.
  core::report::MutantFinished bare = plain_mutant();
  bare.termination.reset();
  bare.output.reset();
  const std::string text = event_json(bare);
  EXPECT_NE(text.find(R"("termination":null,"elapsed_ms")"), std::string::npos);
  EXPECT_NE(text.find(R"("output":null})"), std::string::npos);
  EXPECT_NE(text.find(R"("symbol":null,"file_hash")"), std::string::npos);
}

// Two shapes of the same event: with neither resume nor selection set, both keys are missing
// altogether rather than null. Once resume is set it comes straight after kind, ahead of
// schema_version.
TEST(EventJson, RunStartedPutsResumeAheadOfTheHeaderAndOmitsAnAbsentSelection) {
  core::report::RunStarted started;
  started.header = testing::header(1);
  auto keys = keys_of(event_json(started));
  EXPECT_EQ(keys, (std::vector<std::string>{"kind", "schema_version", "sequence", "run_id", "normalized_config",
                                            "versions", "resource_control"}));
  // A resumed run has no reason, so the expected object holds status alone. The table of edge
  // values below covers a fresh run, where reason follows status.
  started.resume = ResumeOutcome{ResumeOutcome::Kind::Resumed, {}};
  keys = keys_of(event_json(started));
  EXPECT_EQ(keys[1], "resume");
  EXPECT_NE(event_json(started).find(R"("resume":{"status":"resumed"},)"), std::string::npos);
}

// One disk stop code has two spellings, a dotted one and the plain enumeration name, and both are
// pinned here. The to_json form differs from the name functions in that it includes the JSON
// quotes.
TEST(EventJson, TheKindNamesAreTheEnumerationNames) {
  EXPECT_EQ(output_event_kind_name(OutputEvent(core::report::Diagnostic{})), "diagnostic");
  EXPECT_EQ(fresh_reason_name(FreshReason::no_prior_run), "no_prior_run");
  EXPECT_EQ(resource_mode_name(ResourceMode::best_effort), "best_effort");
  EXPECT_EQ(disk_stop_dotted_code(DiskStopCode::measurement_failed), "disk.measurement.failed");
  EXPECT_EQ(disk_stop_code_name(DiskStopCode::measurement_failed), "measurement_failed");
  EXPECT_EQ(json::to_json(DiskCleanupStatus::cleanup_after_delivery), R"("cleanup_after_delivery")");
}

TEST(EventJson, ValuesAtTheirEdges) {
  struct Case {
    const char* name;
    // The text is produced while the table is being built, before the loop checks the first row.
    // The expected side can be a view because it points at string literals.
    std::string actual;
    std::string_view expected;
  };
  auto summary = [](std::vector<MutationStatus> s) {
    return json_of([&](json::Writer& w) { json::write(w, summarize_statuses(s)); });
  };
  using S = MutationStatus;
  // The four values are the key, the available bytes at the start, the minimum and the available
  // bytes at the end. The change is not passed in: it is derived as end minus start when the
  // summary is written.
  auto fs = [](DiskFilesystemSummary f) { return json_of([&](json::Writer& w) { json::write(w, f); }); };
  constexpr std::uint64_t max = 18446744073709551615ULL;
  // The score is killed / (killed + survived), so one killed and two survived give 1/3, and with
  // neither it is null instead of a division by zero. The byte change runs from -(2^64 - 1) to
  // 2^64 - 1, which no signed 64-bit integer can hold. In the last row the stray byte and the
  // cut-off sequence each become one replacement character.
  const Case cases[] = {
      {"no score without killed or survived", summary({S::Error, S::Timeout}),
       R"({"killed":0,"survived":0,"timeout":1,"out_of_memory":0,"process_limit":0,"error":1,"not_run":0,"inconclusive":2,"score":null})"},
      {"score 1.0", summary({S::Killed}),
       R"({"killed":1,"survived":0,"timeout":0,"out_of_memory":0,"process_limit":0,"error":0,"not_run":0,"inconclusive":0,"score":1.0})"},
      {"score 0.0", summary({S::Survived, S::Survived, S::Survived}),
       R"({"killed":0,"survived":3,"timeout":0,"out_of_memory":0,"process_limit":0,"error":0,"not_run":0,"inconclusive":0,"score":0.0})"},
      {"score one third", summary({S::Killed, S::Survived, S::Survived}),
       R"({"killed":1,"survived":2,"timeout":0,"out_of_memory":0,"process_limit":0,"error":0,"not_run":0,"inconclusive":0,"score":0.3333333333333333})"},
      {"exit 0 is an object", json_of([](json::Writer& w) { json::write(w, ProcessTermination::exit(0)); }),
       R"({"Exit":0})"},
      {"signal death", json_of([](json::Writer& w) { json::write(w, ProcessTermination::exit(-9)); }),
       R"({"Exit":-9})"},
      {"fresh reason second", json_of([](json::Writer& w) {
         json::write(w, ResumeOutcome{ResumeOutcome::Kind::Fresh, FreshReason::budget_decreased});
       }),
       R"({"status":"fresh","reason":"budget_decreased"})"},
      {"largest growth", fs({"0", 0, 0, max}),
       R"({"key":"0","start_available_bytes":0,"minimum_available_bytes":0,"end_available_bytes":18446744073709551615,"available_bytes_change":18446744073709551615})"},
      {"largest shrink", fs({"1", max, 0, 0}),
       R"({"key":"1","start_available_bytes":18446744073709551615,"minimum_available_bytes":0,"end_available_bytes":0,"available_bytes_change":-18446744073709551615})"},
      {"no end, no change", fs({"2", 5, 5, std::nullopt}),
       R"({"key":"2","start_available_bytes":5,"minimum_available_bytes":5,"end_available_bytes":null,"available_bytes_change":null})"},
      {"nanos below a second", json_of([](json::Writer& w) {
         // 999999999 is the largest nanosecond part below a full second, and it has to stay in its
         // own field without being rounded into secs.
         json::write(w, DiskObservation{1, 2, Duration{2, 999999999}});
       }),
       R"({"owned_bytes":1,"available_bytes":2,"measured_in":{"secs":2,"nanos":999999999}})"},
      {"invalid UTF-8 becomes U+FFFD", json_of([](json::Writer& w) { w.string("a\xff\xc3"); }),
       "\"a\xEF\xBF\xBD\xEF\xBF\xBD\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.actual, c.expected);
  }
}

// The JSON score must parse back to the very same double, hence the exact comparison, while the
// human report shows two decimals. The values tried include fractions with no finite binary form
// and one small enough to invite an exponent.
TEST(EventJson, TheScoreReadsBackExactlyAndHumanTextRoundsTheBinaryValue) {
  for (double score : {2.0 / 3.0, 1.0 / 3.0, 0.1, 1e-6}) {
    std::string text = json_of([&](json::Writer& w) { w.f64(score); });
    auto back = json::parse_document(text);
    ASSERT_TRUE(back) << text;
    EXPECT_EQ(back->as_number().floating, score) << text;
  }
  auto score_line = [](double score) {
    core::report::RunFinished f;
    f.summary.counts.score = score;
    testing::RecordingStream out;
    EXPECT_TRUE(human_report_write_event(out, f));
    const auto at = out.bytes.find("  score: ");
    // The label "  score: " is 9 characters long, so at + 9 is where the number starts, and the
    // length runs up to the line feed without including it.
    return out.bytes.substr(at + 9, out.bytes.find('\n', at) - at - 9);
  };
  EXPECT_EQ(score_line(2.0 / 3.0), "0.67");
  EXPECT_EQ(score_line(0.125), "0.12");  // exactly representable: half to even
  EXPECT_EQ(score_line(1.0), "1.00");
  EXPECT_EQ(score_line(0.0), "0.00");
}

}  // namespace
}  // namespace zorbek::cli::report
