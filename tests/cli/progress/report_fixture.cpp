/*
 * Turns a RunShape into typed report events and renders those events in three text forms.
 * run_events numbers the events and derives the summary from the mutants' statuses, so the counts,
 * exit code and completeness agree with the results before them. The three renderers take that
 * same event list: one writes a line per event, one feeds a JSON report writer and keeps what it
 * emits, and one parses serialized events back into values to rearrange them. No state is kept
 * between calls, and events are rendered in the order given.
 */
#include "report_fixture.hpp"

#include <gtest/gtest.h>

#include <span>
#include <string_view>

#include "cli/report/json_document.hpp"
#include "cli/report/stream.hpp"
#include "core/report_json.hpp"
#include "json/value.hpp"
#include "json/writer.hpp"
#include "report_texts.hpp"
#include "support/temp_dir.hpp"

namespace zorbek::cli::progress::testing {
namespace {

using core::MutationStatus;
using core::ProcessTermination;
namespace r = core::report;

// Keeps what the report writer emits in memory. Neither operation fails, so an error seen in
// as_document does not come from this sink.
class StringStream final : public report::ReportStream {
 public:
  std::expected<void, std::error_code> write(std::string_view bytes) override {
    text.append(bytes);
    return {};
  }
  std::expected<void, std::error_code> flush() override { return {}; }
  std::string text;
};

// Derives the termination from the status so the two agree in a finished event: a Killed mutant
// with killed_exit_code -9 gives exit(-9), a Survived one gives exit(0).
ProcessTermination termination_of(const MutantShape& m) {
  switch (m.status) {
    case MutationStatus::Killed: return ProcessTermination::exit(m.killed_exit_code);
    case MutationStatus::Survived: return ProcessTermination::exit(0);
    case MutationStatus::Timeout: return ProcessTermination::of(ProcessTermination::Kind::Timeout);
    case MutationStatus::OutOfMemory: return ProcessTermination::of(ProcessTermination::Kind::OutOfMemory);
    case MutationStatus::ProcessLimit: return ProcessTermination::of(ProcessTermination::Kind::ProcessLimit);
    case MutationStatus::NotRun: return ProcessTermination::of(ProcessTermination::Kind::Cancelled);
    case MutationStatus::Error: break;
  }
  // ADD_FAILURE marks the test as failed but does not leave the function, so a value must still be
  // returned.
  ADD_FAILURE() << "the fixture writes no error results";
  return ProcessTermination::exit(1);
}

// As the run machine decides: a run is complete exactly when its exit code
// is 0 or 1, so an inconclusive result makes it incomplete (exit 4).
std::uint32_t exit_code_of(const core::MutationSummary& counts, bool interrupted) {
  // Interruption outranks the counts: an interrupted run with inconclusive results gives 130, not
  // 4.
  if (interrupted) {
    return 130;
  }
  // Tested before survivors, so one survivor plus one inconclusive result gives 4 rather than 1.
  if (counts.inconclusive > 0) {
    return 4;
  }
  return counts.survived > 0 ? 1 : 0;
}

// Replaces the value in place, which keeps the member's position in the output, and appends the
// member when the key is absent. The value passed in must be a JSON object.
void set_member(json::Value& object, std::string_view key, json::Value value) {
  for (auto& member : object.as_object()) {
    if (member.key == key) {
      member.value = std::move(value);
      return;
    }
  }
  object.as_object().push_back(json::Member{std::string(key), std::move(value)});
}

void drop_member(json::Value& object, std::string_view key) {
  std::erase_if(object.as_object(), [&](const json::Member& m) { return m.key == key; });
}

}  // namespace

// With a baseline and two mutants the sequence numbers are 1 for the start, 2 for the baseline, 3
// to 6 for the two mutant pairs and 7 for the end. Without a baseline everything after the start
// moves down by one.
std::vector<core::OutputEvent> run_events(const RunShape& shape) {
  std::vector<core::OutputEvent> events;
  std::uint64_t sequence = 0;
  // Each call uses up a number, so call it once per event and in the order the events are
  // appended.
  const auto header = [&] { return r::Header{r::k_schema_version, ++sequence, shape.run_id}; };
  r::RunStarted started;
  started.header = header();
  started.normalized_config = run_config();
  started.normalized_config.root = "/project";
  started.versions = {"linux", "0.1.0"};
  started.resource_control = {"portable", core::ResourceMode::best_effort};
  events.emplace_back(started);
  if (shape.baseline) {
    r::BaselineFinished baseline;
    baseline.header = header();
    baseline.termination = *shape.baseline;
    baseline.elapsed_ms = 12;
    baseline.resource_mode = core::ResourceMode::best_effort;
    baseline.output = core::OutputSpoolRef{"baseline", 0, 0};
    events.emplace_back(baseline);
  }
  std::vector<MutationStatus> statuses;
  for (std::size_t i = 0; i < shape.mutants.size(); ++i) {
    const MutantShape& m = shape.mutants[i];
    r::MutantStarted begun;
    begun.header = header();
    begun.mutant_id = m.id;
    begun.mutant_sequence = i;
    events.emplace_back(begun);
    r::MutantFinished finished;
    finished.header = header();
    finished.candidate.id = m.id;
    finished.candidate.sequence = i;
    finished.candidate.path = "pkg/mod.py";
    // The first number runs 0, 10, 20 and so on, so mutants with the same operator still have
    // distinct spans.
    finished.candidate.span = {10 * i, 2};
    finished.candidate.original = "==";
    finished.candidate.replacement = "!=" + m.replacement_tail;
    finished.candidate.operator_name = "compare_eq_ne";
    finished.candidate.line = static_cast<std::uint32_t>(i + 1);
    finished.candidate.column = 4;
    finished.candidate.symbol = "f";
    finished.candidate.file_hash = std::string(64, 'a');
    finished.status = m.status;
    finished.termination = termination_of(m);
    finished.elapsed_ms = 3;
    finished.resource_mode = core::ResourceMode::best_effort;
    finished.output = core::OutputSpoolRef{"m" + std::to_string(i), 0, 0};
    events.emplace_back(finished);
    statuses.push_back(m.status);
  }
  r::RunFinished done;
  done.header = header();
  done.summary.counts = core::summarize_statuses(statuses);
  // The shape says whether the run completed, while exit_code_of asks whether it was interrupted,
  // hence the negation.
  done.summary.exit_code = exit_code_of(done.summary.counts, !shape.complete);
  // A run with survivors exits 1 and still counts as complete; 4 and 130 do not.
  done.summary.complete = done.summary.exit_code <= 1;
  events.emplace_back(done);
  return events;
}

std::string as_jsonl(const std::vector<core::OutputEvent>& events) {
  std::string text;
  for (const auto& event : events) {
    json::Writer w(text);
    core::write_output_event(w, event);
    text.push_back('\n');
  }
  return text;
}

// The directory is declared before the writer that works in it, so it is destroyed after the
// writer.
std::string as_document(const std::vector<core::OutputEvent>& events) {
  zorbek::testing::TempDir dir;
  auto writer = report::JsonReportWriter::create(dir.path());
  EXPECT_TRUE(writer);
  StringStream out;
  for (const auto& event : events) {
    auto written = writer->write_event(event, out);
    EXPECT_TRUE(written) << written.error().message;
  }
  return out.text;
}

std::string as_legacy_document(const std::vector<core::OutputEvent>& events) {
  json::Value run;
  json::Value baseline;
  json::Value summary;
  json::Value::Array mutants;
  for (const auto& event : events) {
    std::string line;
    json::Writer w(line);
    core::write_output_event(w, event);
    auto value = json::parse_document(line);
    EXPECT_TRUE(value);
    set_member(*value, "schema_version", json::Value(json::Number::of_unsigned(2)));
    // The cast relies on the event variant listing its alternatives in the order of
    // ReportEventKind; reordering one alone would send events to the wrong slot.
    switch (static_cast<core::ReportEventKind>(event.index())) {
      case core::ReportEventKind::RunStarted: run = std::move(*value); break;
      case core::ReportEventKind::BaselineFinished: baseline = std::move(*value); break;
      case core::ReportEventKind::MutantFinished: mutants.push_back(std::move(*value)); break;
      case core::ReportEventKind::RunFinished:
        drop_member(*value, "disk");
        summary = std::move(*value);
        break;
      // These two kinds have no place in the legacy layout and are left out.
      case core::ReportEventKind::MutantStarted:
      case core::ReportEventKind::Diagnostic: break;
    }
  }
  json::Value::Object document;
  document.push_back({"schema_version", json::Value(json::Number::of_unsigned(2))});
  document.push_back({"run", std::move(run)});
  // When the run had no baseline event, this is still the default-constructed value, so the member
  // is present either way.
  document.push_back({"baseline", std::move(baseline)});
  document.push_back({"mutants", json::Value(std::move(mutants))});
  document.push_back({"summary", std::move(summary)});
  std::string text;
  json::Writer w(text);
  json::write_value(w, json::Value(std::move(document)));
  text.push_back('\n');
  return text;
}

}  // namespace zorbek::cli::progress::testing
