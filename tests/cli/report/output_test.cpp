// The report sink: which stream each event reaches, the JSON document's
// states and spool, and what a failing or closed stream gives.

#include <csignal>
#include <filesystem>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

#include "cli/report/baseline_output.hpp"
#include "cli/report/output.hpp"
#include "report_fixture.hpp"

namespace zorbek::cli::report {
namespace {

namespace fs = std::filesystem;
using core::EffectId;
using core::OutputEvent;
using testing::RecordingStream;

using TempDir = zorbek::testing::TempDir;

// A report sink whose two streams keep their bytes in memory, with a temporary directory of its
// own for the spool. The directory is declared first, so it is destroyed after the output that
// uses it.
struct Sink {
  TempDir dir;
  ReportOutput output;
  RecordingStream* out = nullptr;
  RecordingStream* err = nullptr;
  explicit Sink(core::OutputFormat format) {
    auto o = std::make_unique<RecordingStream>();
    auto e = std::make_unique<RecordingStream>();
    // The plain pointers are taken before ownership moves into output, as the unique_ptrs are null
    // afterwards. They stay valid for as long as output keeps its streams.
    out = o.get();
    err = e.get();
    output = ReportOutput{std::move(open_report_output(format, dir.path()).value()), std::move(o), std::move(e)};
  }
  std::expected<EffectId, core::EffectFailed> write(const OutputEvent& event, std::uint64_t id = 7) {
    return write_report_event(output, event, EffectId{id});
  }
};

// Built once and returned by reference, so the case tables below can keep pointers to single
// events across all tests.
const std::vector<OutputEvent>& events() {
  static const auto all = testing::fixed_run_events();
  return all;
}
// The index is the position of the type in the OutputEvent variant, so the numbers in the helpers
// below must follow a reordering of its alternatives. A missing kind throws instead of returning
// some other event.
const OutputEvent& first_of_kind(std::size_t index) {
  for (const OutputEvent& e : events()) {
    if (e.index() == index) {
      return e;
    }
  }
  throw std::logic_error("no such event");
}
const OutputEvent& run_started() { return first_of_kind(0); }
const OutputEvent& baseline() { return first_of_kind(1); }
const OutputEvent& mutant_started() { return first_of_kind(2); }
const OutputEvent& mutant_finished() { return first_of_kind(3); }
const OutputEvent& diagnostic() { return first_of_kind(4); }
const OutputEvent& run_finished() { return first_of_kind(5); }

// Turns a result into text a table can compare: "<ok>", the message of a state refusal, or the
// debug form of another failure. A wrong kind of error therefore shows up in the mismatch instead
// of being hidden.
std::string state_message(const std::expected<EffectId, core::EffectFailed>& r) {
  if (r) {
    return "<ok>";
  }
  const auto* state = std::get_if<core::RunError::ReportState>(&r.error().failure.value);
  return state != nullptr ? state->message : core::run_error_debug(r.error().failure);
}

TEST(ReportSink, JsonLinesAcknowledgesEachEventAsACompleteFlushedLine) {
  Sink s(core::OutputFormat::jsonl);
  for (const OutputEvent* e : {&run_started(), &mutant_started(), &mutant_finished()}) {
    // Taken before each write, so the check below demands exactly one more flush per event, not
    // just a flush at some point.
    const std::size_t flushes = s.out->flushes;
    auto r = s.write(*e, 42);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->value, 42U);
    EXPECT_EQ(s.out->bytes.back(), '\n');
    EXPECT_EQ(s.out->flushes, flushes + 1);
  }
  ASSERT_TRUE(s.write(diagnostic()));
  // Three line feeds for three events: the diagnostic written just before added nothing to the
  // report stream.
  EXPECT_EQ(std::count(s.out->bytes.begin(), s.out->bytes.end(), '\n'), 3);
  EXPECT_EQ(s.err->bytes.rfind("{\"kind\":\"diagnostic\"", 0), 0U);
}

TEST(ReportSink, AJsonSinkKeepsDiagnosticsOutOfTheDocumentAlsoAfterRelease) {
  Sink s(core::OutputFormat::json);
  ASSERT_TRUE(s.write(run_started()));
  ASSERT_TRUE(s.write(diagnostic()));
  EXPECT_TRUE(s.out->bytes.empty());
  // Closing before run_finished drops the document: the output stays empty and no spool file
  // remains. Diagnostics still go through afterwards, while the loop below shows that report
  // events are refused with the id they were given.
  ASSERT_TRUE(close_report_output(s.output));
  EXPECT_TRUE(s.out->bytes.empty()) << "an unfinished document is never written";
  EXPECT_TRUE(fs::is_empty(s.dir.path()));
  const std::size_t before = s.err->bytes.size();
  ASSERT_TRUE(s.write(diagnostic()));
  EXPECT_GT(s.err->bytes.size(), before);
  for (const OutputEvent* e : {&run_started(), &mutant_started(), &run_finished()}) {
    auto r = s.write(*e, 9);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().id.value, 9U);
    EXPECT_EQ(state_message(r), "JSON report state was not initialized");
  }
}

TEST(ReportSink, HumanMutantDiagnosticsGoToStandardErrorAfterTheMutantLine) {
  Sink s(core::OutputFormat::human);
  const OutputEvent* with_diagnostics = nullptr;
  for (const OutputEvent& e : events()) {
    // The fixture's sixth candidate is the one picked by its two diagnostics. The first finished
    // mutant, written before it, has none, which is why standard error is still empty at that
    // point.
    if (const auto* f = std::get_if<core::report::MutantFinished>(&e); f != nullptr && f->diagnostics.size() == 2) {
      with_diagnostics = &e;
    }
  }
  ASSERT_NE(with_diagnostics, nullptr);
  ASSERT_TRUE(s.write(mutant_finished()));
  EXPECT_TRUE(s.err->bytes.empty());
  ASSERT_TRUE(s.write(*with_diagnostics));
  EXPECT_EQ(s.err->bytes,
            "error process.output.close.timeout: output drain timed out\n"
            "warning process.output.truncated: kept 20 of 4096 bytes\n");
}

// Each case writes its preceding events into a new sink and then looks at the answer to one more
// event. Not all refusals are alike: a second run_started leaves the document usable, but a
// run_finished with no start before it poisons the document for what follows.
TEST(ReportSink, JsonDocumentStateTable) {
  struct Case {
    const char* name;
    std::vector<const OutputEvent*> before;
    const OutputEvent* event;
    std::string expected;  // "<ok>" or the refusal
  };
  const std::vector<Case> cases = {
      {"second run_started", {&run_started()}, &run_started(), "run_started was emitted more than once"},
      {"second baseline", {&run_started(), &baseline()}, &baseline(), "baseline_finished was emitted more than once"},
      {"finish before start", {}, &run_finished(), "run_finished preceded run_started"},
      {"poisoned after a refused finish",
       {&run_finished()},
       &mutant_started(),
       "JSON report is poisoned after a partial write"},
      {"finished refuses everything",
       {&run_started(), &run_finished()},
       &mutant_started(),
       "JSON report is already finished"},
      {"refused start leaves it open", {&run_started(), &run_started()}, &mutant_finished(), "<ok>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sink s(core::OutputFormat::json);
    for (const OutputEvent* e : c.before) {
      // Results are dropped on purpose, since some of these events are meant to be refused and
      // only the state they leave behind matters.
      std::ignore = s.write(*e);
    }
    EXPECT_EQ(state_message(s.write(*c.event)), c.expected);
  }
}

TEST(ReportSink, JsonDocumentHoldsNoMutantStartedAndAnEmptyBaselineIsNull) {
  Sink s(core::OutputFormat::json);
  // mutant_started is accepted without an error but leaves no trace in the document. With no
  // baseline event the key stays and holds null, and with no finished mutant the array is empty.
  for (const OutputEvent* e : {&run_started(), &mutant_started(), &run_finished()}) {
    ASSERT_TRUE(s.write(*e));
  }
  EXPECT_NE(s.out->bytes.find(R"(,"baseline":null,"mutants":[],"summary":{"kind":"run_finished")"), std::string::npos);
  EXPECT_EQ(s.out->bytes.find("mutant_started"), std::string::npos);
  EXPECT_EQ(s.out->bytes.back(), '\n');
}

TEST(ReportSink, TheSpoolIsPrivateAndGoneWhileTheWriterLives) {
  TempDir dir;
  auto writer = JsonReportWriter::create(dir.path());
  ASSERT_TRUE(writer);
  EXPECT_EQ(writer->spool_name().rfind(".tmp", 0), 0U);
  // Four characters of ".tmp" and six more that differ between writers.
  EXPECT_EQ(writer->spool_name().size(), 10U);
  EXPECT_TRUE(fs::is_empty(dir.path())) << "unlinked as soon as it is open";
  // Opened while the first writer is still alive, so the two spools exist side by side and must
  // not share a name.
  auto other = JsonReportWriter::create(dir.path());
  ASSERT_TRUE(other);
  EXPECT_NE(writer->spool_name(), other->spool_name());
  EXPECT_FALSE(JsonReportWriter::create(dir.path() / "missing"));
}

TEST(ReportSink, FailuresCarryTheEventIdentityAndTheWriterOperation) {
  struct Case {
    const char* name;
    core::OutputFormat format;
    // Counted from zero over the writes to the report stream; diagnostics have a stream of their
    // own.
    std::size_t fail_at;  // index of the failing output write
    std::vector<const OutputEvent*> events;
    std::string expected;
  };
  // A JSON document reaches the output only when run_finished is written, so all its failures
  // surface on that last event. The indexes follow the order of the writes: header at 0, baseline
  // at 3, spool copy at 5, summary prefix at 6, summary at 7, end at 8. The later cases include a
  // finished mutant so that the spool has something to copy. Adding or splitting a write in the
  // writer shifts these numbers.
  const std::vector<Case> cases = {
      {"jsonl line", core::OutputFormat::jsonl, 0, {&run_started()}, "write JSON Lines event"},
      {"human line", core::OutputFormat::human, 2, {&run_finished()}, "write human report event"},
      {"document header", core::OutputFormat::json, 0, {&run_started(), &run_finished()}, "write report header"},
      {"document baseline", core::OutputFormat::json, 3, {&run_started(), &run_finished()}, "write baseline"},
      {"document spool",
       core::OutputFormat::json,
       5,
       {&run_started(), &mutant_finished(), &run_finished()},
       "copy mutant spool"},
      {"document summary",
       core::OutputFormat::json,
       6,
       {&run_started(), &mutant_finished(), &run_finished()},
       "write summary prefix"},
      {"document serialize",
       core::OutputFormat::json,
       7,
       {&run_started(), &mutant_finished(), &run_finished()},
       "serialize JSON report"},
      {"document end",
       core::OutputFormat::json,
       8,
       {&run_started(), &mutant_finished(), &run_finished()},
       "finish JSON report"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sink s(c.format);
    s.out->fail_at = c.fail_at;
    // Overwritten by every write, so the checks after the loop look at the last event alone. The
    // starting value is a placeholder.
    std::expected<EffectId, core::EffectFailed> last = EffectId{0};
    for (const OutputEvent* e : c.events) {
      last = s.write(*e, 5);
    }
    ASSERT_FALSE(last);
    EXPECT_EQ(last.error().id.value, 5U);
    const auto* io = std::get_if<core::RunError::ReportIo>(&last.error().failure.value);
    ASSERT_NE(io, nullptr) << core::run_error_debug(last.error().failure);
    EXPECT_EQ(io->operation, c.expected);
    EXPECT_EQ(io->message, std::make_error_code(std::errc::no_space_on_device).message());
  }
}

TEST(ReportSink, HumanSummaryFailingOnItsThirdLineLeavesTwoLines) {
  Sink s(core::OutputFormat::human);
  // Index 2 is the third write, and the human summary is written line by line. The first two lines
  // are already out and are not taken back.
  s.out->fail_at = 2;
  ASSERT_FALSE(s.write(run_finished()));
  EXPECT_EQ(s.out->bytes,
            "run summary:\n  scope: sampled candidates only; score and completion do not describe the population\n");
}

TEST(ReportSink, CloseTriesBothFlushesAndReturnsTheOutputError) {
  Sink s(core::OutputFormat::jsonl);
  // Both streams fail, so the two flush counts show that an error on the first does not keep the
  // second from being flushed.
  s.out->fail_flush = true;
  s.err->fail_flush = true;
  auto r = close_report_output(s.output);
  ASSERT_FALSE(r);
  EXPECT_EQ(s.out->flushes, 1U);
  EXPECT_EQ(s.err->flushes, 1U);
  // With the output working again, the remaining failure can only come from the diagnostics
  // stream.
  s.out->fail_flush = false;
  EXPECT_FALSE(close_report_output(s.output)) << "the diagnostics error when the output is fine";
}

// A real descriptor behind the sink: what `| head -1` and `> /dev/full` give.
TEST(ReportSink, AClosedPipeAndAFullDeviceAreReportedWriteFailures) {
  // The program turns SIGPIPE into EPIPE; so does this test process.
  struct sigaction ignore {};
  // By default, writing to a pipe without a reader ends the process with SIGPIPE. Ignored, the
  // signal gives way to an EPIPE error that the sink can report. The earlier handling is kept in
  // previous and put back at the end.
  ignore.sa_handler = SIG_IGN;
  struct sigaction previous {};
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &previous), 0);
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  ::close(fds[0]);  // the reader went away, like `head -1` after its line
  // Writes to this device fail with ENOSPC. Where it cannot be opened, the case is left out and
  // the closed pipe is tested alone.
  const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  std::vector<std::pair<const char*, int>> cases = {{"closed pipe", fds[1]}};
  if (full >= 0) {
    cases.emplace_back("/dev/full", full);
  }
  for (const auto& [name, fd] : cases) {
    SCOPED_TRACE(name);
    // Put together by hand because the recording streams of Sink would never touch a descriptor.
    // JSON Lines needs no spool, hence no directory. The test closes the descriptors itself after
    // the loop.
    ReportOutput sink{JsonLinesFormat{}, std::make_unique<FdReportStream>(fd), std::make_unique<RecordingStream>()};
    auto r = write_report_event(sink, run_started(), EffectId{3});
    ASSERT_FALSE(r);
    // The two causes, EPIPE and ENOSPC, end in the same error code.
    EXPECT_EQ(core::run_error_code(r.error().failure), "report.io");
  }
  ::close(fds[1]);
  if (full >= 0) {
    ::close(full);
  }
  ::sigaction(SIGPIPE, &previous, nullptr);
}

}  // namespace
}  // namespace zorbek::cli::report
