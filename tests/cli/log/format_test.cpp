/*
 * Pins the exact bytes of a log line in both layouts. The local format helper builds an Event and
 * hands it to format_event with a span and a fixed time, so whole lines can be compared, final
 * line feed included. Spans are chained by passing the outer one to Span::make, and the formatter
 * prints that chain from the outermost span to the innermost. The last test feeds control bytes
 * and broken UTF-8 through the same path and checks that they come out escaped or replaced.
 */
#include "cli/log/format.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace zorbek::cli::log {
namespace {

using std::chrono::system_clock;

// 2026-01-02T03:04:05.123456Z
const system_clock::time_point k_at =
    system_clock::time_point(std::chrono::seconds(1767323045)) + std::chrono::microseconds(123456);

// With the default Span the event is at the root, and the line then carries no span part at all:
// no "span" or "spans" key in JSON, no name before the target in text.
std::string format(Layout layout, Level level, std::string_view target, std::string_view message,
                   std::initializer_list<Field> fields, const Span& span = Span()) {
  // The fields are copied into a vector that stays alive until format_event has returned its
  // string.
  std::vector<Field> owned(fields);
  return format_event(layout, Event{level, target, message, owned}, span.node(), k_at);
}

TEST(FormatTest, TimestampIsUtcWithMicroseconds) {
  EXPECT_EQ(format_timestamp(k_at), "2026-01-02T03:04:05.123456Z");
  // The epoch has no fraction, yet six zeros are still printed: the width of a timestamp does not
  // depend on its value.
  EXPECT_EQ(format_timestamp(system_clock::time_point()), "1970-01-01T00:00:00.000000Z");
}

TEST(FormatTest, JsonLineHasTheKeysInOrder) {
  EXPECT_EQ(format(Layout::Json, Level::Debug, "zorbek_cli", "command completed", {{"exit_code", 2}}),
            R"({"timestamp":"2026-01-02T03:04:05.123456Z","level":"DEBUG",)"
            R"("fields":{"message":"command completed","exit_code":2},"target":"zorbek_cli"})"
            "\n");
  // Covers a bool, a negative number and an unsigned 64-bit value: all are written bare, without
  // quotes, and in the order they were given after the message.
  EXPECT_EQ(format(Layout::Json, Level::Info, "zorbek_cli::progress", "command finished",
                   {{"finished", true}, {"exit_code", -1}, {"completed", std::uint64_t{7}}}),
            R"({"timestamp":"2026-01-02T03:04:05.123456Z","level":"INFO",)"
            R"("fields":{"message":"command finished","finished":true,"exit_code":-1,"completed":7},)"
            R"("target":"zorbek_cli::progress"})"
            "\n");
}

TEST(FormatTest, JsonLineCarriesInnermostSpanAndTheChain) {
  Span outer = Span::make(Level::Debug, "zorbek_cli::plan", "plan", Span(), {});
  Span inner = Span::make(Level::Debug, "zorbek_cli::analyzer", "analyze_file", outer,
                          {{"effect_id", std::uint64_t{4}}, {"path", std::string("a.py")}});
  // "span" repeats the innermost entry of "spans". The outer span has no fields, so its object
  // holds just the name.
  EXPECT_EQ(format(Layout::Json, Level::Debug, "zorbek_cli::analyzer", "analyzing file", {}, inner),
            R"({"timestamp":"2026-01-02T03:04:05.123456Z","level":"DEBUG",)"
            R"("fields":{"message":"analyzing file"},"target":"zorbek_cli::analyzer",)"
            R"("span":{"name":"analyze_file","effect_id":4,"path":"a.py"},)"
            R"("spans":[{"name":"plan"},{"name":"analyze_file","effect_id":4,"path":"a.py"}]})"
            "\n");
}

TEST(FormatTest, TextLineShowsLevelSpansTargetMessageAndFields) {
  Span outer = Span::make(Level::Debug, "zorbek_cli::shell", "mutation_run", Span(), {{"run_id", "r1"}});
  Span inner = Span::make(Level::Debug, "zorbek_cli::process", "test_process", outer, {{"worker", 1}});
  // String values are quoted and numbers are not, and spans are joined by a colon, each with its
  // fields in braces.
  EXPECT_EQ(format(Layout::Text, Level::Debug, "zorbek_cli::process", "test process finished",
                   {{"termination", "Exit(1)"}, {"elapsed_ms", std::uint64_t{12}}}, inner),
            "2026-01-02T03:04:05.123456Z DEBUG mutation_run{run_id=\"r1\"}:test_process{worker=1}: "
            "zorbek_cli::process: test process finished termination=\"Exit(1)\" elapsed_ms=12\n");
  // The level is padded on the left to five characters, so INFO has two spaces before it where
  // DEBUG has one. The longer target text then starts in the same column.
  EXPECT_EQ(format(Layout::Text, Level::Info, "zorbek_cli::progress", "execution stage", {{"stage", "preparing run"}}),
            "2026-01-02T03:04:05.123456Z  INFO zorbek_cli::progress: execution stage stage=\"preparing run\"\n");
}

// A recorded field shows in the events made in the span from then on; the
// span it came from, and so the events made before, keep the old value.
TEST(FormatTest, ARecordedSpanFieldShowsInLaterEventsOnly) {
  const Span opened = Span::make(Level::Debug, "zorbek_cli::shell", "mutation_run", Span(), {{"run_id", ""}});
  // The result of record must be kept: it is a new span, and opened itself does not change.
  const Span recorded = opened.record({"run_id", "r1"});
  const auto text = [](const Span& span) {
    return format(Layout::Text, Level::Debug, "zorbek_cli::shell", "run started", {}, span);
  };
  EXPECT_EQ(text(opened),
            "2026-01-02T03:04:05.123456Z DEBUG mutation_run{run_id=\"\"}: zorbek_cli::shell: run started\n");
  EXPECT_EQ(text(recorded),
            "2026-01-02T03:04:05.123456Z DEBUG mutation_run{run_id=\"r1\"}: zorbek_cli::shell: run started\n");
  EXPECT_EQ(format(Layout::Json, Level::Debug, "zorbek_cli::shell", "run started", {}, recorded),
            R"({"timestamp":"2026-01-02T03:04:05.123456Z","level":"DEBUG",)"
            R"("fields":{"message":"run started"},"target":"zorbek_cli::shell",)"
            R"("span":{"name":"mutation_run","run_id":"r1"},)"
            R"("spans":[{"name":"mutation_run","run_id":"r1"}]})"
            "\n");
  // A field the span was not opened with is not added; the root stays the
  // root; an inner span keeps its recorded parent.
  EXPECT_EQ(text(opened.record({"worker", 1})), text(opened));
  // The root has no fields to replace, so recording on it yields the root again.
  EXPECT_TRUE(Span().record({"run_id", "r1"}).is_root());
  // The parent is the recorded span, not opened, so run_id must still read "r1" after the inner
  // span has itself been replaced by a recorded one.
  const Span inner = Span::make(Level::Debug, "zorbek_cli::process", "test_process", recorded, {{"worker", 1}});
  EXPECT_EQ(text(inner.record({"worker", 2})),
            "2026-01-02T03:04:05.123456Z DEBUG mutation_run{run_id=\"r1\"}:test_process{worker=2}: "
            "zorbek_cli::shell: run started\n");
}

TEST(FormatTest, NoControlCharacterReachesALine) {
  // The literal is split before "c" because a hex escape takes every hex digit that follows: \x9bc
  // would be read as one escape. The bytes \xc2\x9b are the UTF-8 form of the control character
  // U+009B, and \xff can't occur in UTF-8.
  const std::string hostile =
      "a\x1b[31mred\x1b[0m\r\nb\t\x7f\xc2\x9b"
      "c\xff";
  std::string text = format(Layout::Text, Level::Debug, "zorbek_cli", hostile, {{"path", hostile}});
  std::string json = format(Layout::Json, Level::Debug, "zorbek_cli", hostile, {{"path", hostile}});
  for (const std::string* line : {&text, &json}) {
    // The final line feed is the one control byte a line may hold, so it is cut off before the
    // scan.
    std::string body = line->substr(0, line->size() - 1);
    for (char ch : body) {
      // Plain char may be signed. Without the cast a byte such as 0xC2 would be negative and count
      // as below 0x20.
      auto c = static_cast<unsigned char>(ch);
      EXPECT_FALSE(c < 0x20 || c == 0x7f) << "control byte " << int(c) << " in " << *line;
    }
    // The byte loop can't catch this one, since both bytes are above 0x7f; the pair has to be
    // searched for.
    EXPECT_EQ(body.find("\xc2\x9b"), std::string::npos) << "C1 control passed through";
  }
  // The layouts differ on the bad byte: text keeps its value as \xff, while JSON puts the
  // replacement character U+FFFD (EF BF BD) in its place.
  EXPECT_NE(text.find(R"(a\x1b[31mred\x1b[0m\r\nb\t\x7f\u{9b}c\xff)"), std::string::npos) << text;
  EXPECT_NE(json.find(R"(a\u001b[31mred\u001b[0m\r\nb\t\u007f\u009bc)"
                      "\xEF\xBF\xBD"),
            std::string::npos)
      << json;
}

}  // namespace
}  // namespace zorbek::cli::log
