/*
 * Builds the events of one made-up run and writes event lists through a real report sink whose
 * streams record their bytes. The run goes from its start through a diagnostic and a baseline to a
 * started and finished pair for each candidate, and ends with the summary. The summary comes last
 * because its counts are taken from the statuses gathered along the way. Its values are fixed, so
 * the golden files can be compared byte for byte. Writing opens the sink, sends the events in
 * order, closes it and only then hands back both texts.
 */
#include "report_fixture.hpp"

#include <gtest/gtest.h>

#include "cli/report/baseline_output.hpp"

namespace zorbek::cli::report::testing {

using namespace zorbek::core;

namespace {

core::report::RunStarted run_started() {
  core::report::RunStarted started;
  started.header = header(1);
  // A fresh start with a reason, so the report shows both fields of the resume object.
  started.resume = ResumeOutcome{ResumeOutcome::Kind::Fresh, FreshReason::budget_decreased};
  started.normalized_config.root = "/project";
  // Limits a run can have: what our writers write, our readers read back.
  RunLimits& limits = started.normalized_config.limits;
  limits.jobs = 2;
  limits.max_mutants = 100;
  limits.max_candidates = 10000;
  limits.analyzer_timeout = {30, 0};
  limits.baseline_timeout = {60, 0};
  limits.total_timeout = {300, 0};
  // 1 GiB. The ULL suffix matters most for the larger limits, as 8 << 30 would overflow a 32-bit
  // int.
  limits.max_memory = 1ULL << 30;
  limits.max_output = 1ULL << 20;
  limits.max_copy_size = 1ULL << 30;
  limits.max_workspace_size = 8ULL << 30;
  limits.min_free_space = 64ULL << 20;
  limits.max_processes = 64;
  started.normalized_config.profile = MutationProfile::focused;
  started.normalized_config.fingerprint_includes = {"conf/*.toml"};
  started.normalized_config.fingerprint_inputs = {{"a.py", std::string(64, '1')}, {"b.py", std::string(64, '2')}};
  started.versions = {"linux", "0.1.0"};
  started.resource_control = {"portable", ResourceMode::best_effort};
  VerificationSelection selection;
  selection.mode = VerificationSelectionMode::sample;
  selection.policy = VerificationSelectionPolicy::splitmix64_fisher_yates_v1;
  selection.requested = 3;
  // Agrees with the three ids listed in sampling below; change them together.
  selection.selected = 3;
  selection.scope = VerificationSelectionScope::sampled_candidates;
  selection.sampling = VerificationSampling{40, 7, {"m1_a", "m1_b", "m1_c"}};
  started.verification_selection = selection;
  return started;
}

// The counts depend on the statuses passed in, while everything else is fixed. The run is marked
// incomplete, with a disk stop and a failed cleanup, so that the optional parts of the summary are
// filled.
core::report::RunFinished run_finished(std::uint64_t sequence, std::span<const MutationStatus> statuses) {
  core::report::RunFinished finished;
  finished.header = header(sequence);
  finished.summary.counts = summarize_statuses(statuses);
  finished.summary.complete = false;
  finished.summary.exit_code = 3;
  DiskRunSummary& disk = finished.summary.disk;
  disk.configured_max_owned_bytes = 8ULL << 30;
  disk.configured_min_free_bytes = 4096;
  disk.peak_owned_bytes = 5000;
  disk.minimum_available_bytes = 1000;
  // The first filesystem goes from 5000 to 1000 available bytes, a change of -4000. The second
  // starts at the largest 64-bit value and has no end, so its end and its change are both null.
  disk.filesystems = {{"9", 5000, 1000, 1000}, {"10", 18446744073709551615ULL, 7, std::nullopt}};
  disk.sample_count = 4;
  // Matches the longest measurement in the stop below: 2 s and 999999999 ns, cut to whole
  // milliseconds, is 2999.
  disk.maximum_measurement_ms = 2999;
  DiskStopReport stop;
  // Fits the figures around it: 1000 bytes available is below the configured minimum of 4096.
  stop.code = DiskStopCode::filesystem_reserve_reached;
  stop.owned_bytes = 5000;
  stop.available_bytes = 1000;
  // One secondary entry of each form, an observation with its measurements and an error with a
  // code and a message.
  stop.secondary = {DiskSecondary{DiskSecondary::Observation{DiskStopCode::workspace_size_exceeded,
                                                             {5000, 1000, Duration{2, 999999999}}}},
                    DiskSecondary{DiskSecondary::Error{"process.failed", "process drain failed"}}};
  disk.stop = stop;
  RootCleanupOutcome execution;
  execution.root_id = "execution";
  execution.owner = "zorbek";
  execution.status = DiskCleanupStatus::failed;
  execution.details = {"remove failed for w1: Permission denied"};
  execution.remaining_root = "/tmp/zorbek-1000/run-x";
  disk.cleanup = {execution};
  disk.stale_roots_reclaimed = 2;
  // Taken from the start event, so the selection at both ends of the report stays the same when it
  // is edited.
  finished.summary.verification_selection = run_started().verification_selection;
  return finished;
}

}  // namespace

std::vector<OutputEvent> fixed_run_events() {
  std::vector<OutputEvent> events;
  events.emplace_back(run_started());
  // The text holds a line feed and a byte that is not valid UTF-8, which each format has to escape
  // or replace. The diagnostic takes no sequence number here: the baseline after it is 2, directly
  // following the start.
  events.emplace_back(diagnostic_event_new(k_run_id, k_no_effect, "warning", "baseline.output",
                                           "baseline token=t offset=0:\nFAILED test_x \xff"));
  core::report::BaselineFinished baseline;
  baseline.header = header(2);
  baseline.termination = ProcessTermination::exit(1);
  baseline.elapsed_ms = 1234;
  baseline.resource_mode = ResourceMode::best_effort;
  baseline.output = OutputSpoolRef{"5b1c0f4e-0a9e-4b4f-8f0d-2c1e9d8a7b6c", 20, 100};
  events.emplace_back(baseline);

  std::vector<MutationStatus> statuses;
  std::uint64_t seq = 3;
  // Adds a started and a finished event and uses two sequence numbers, so candidate n gets 3 + 2n
  // and 4 + 2n. The adjust callback can change the finished event before it is stored.
  auto add_mutant = [&](MutationCandidate c, MutationStatus status, std::optional<ProcessTermination> termination,
                        auto&& adjust) {
    // Has to come before the next line, which moves the candidate away and with it the id read
    // here.
    events.emplace_back(core::report::MutantStarted{header(seq++), c.id, c.sequence});
    core::report::MutantFinished f = mutant_finished(seq++, std::move(c), status, termination);
    adjust(f);
    statuses.push_back(f.status);
    events.emplace_back(std::move(f));
  };
  auto same = [](core::report::MutantFinished&) {};
  add_mutant(candidate(0, "pkg/core.py"), MutationStatus::Killed, ProcessTermination::exit(1), same);
  add_mutant(candidate(1, "pkg/core.py"), MutationStatus::Survived, ProcessTermination::exit(0), same);
  // A file name with ESC, a line feed and a byte that is not UTF-8.
  MutationCandidate odd = candidate(2, "pkg/\x1b[2Jevil\nname\xc3.py");
  // In the report this is a quoted a\b with a single backslash, so both the quotes and the
  // backslash need escaping in JSON.
  odd.original = "\"a\\b\"";
  odd.replacement = "\"\"\n\t\xe2\x80\xae";  // quotes, a line feed, a tab, RIGHT-TO-LEFT OVERRIDE
  odd.symbol = "Klass.method";
  add_mutant(odd, MutationStatus::Killed, ProcessTermination::exit(-9), same);
  add_mutant(candidate(3, "pkg/util.py"), MutationStatus::Timeout,
             ProcessTermination::of(ProcessTermination::Kind::Timeout), same);
  // No termination and no output, so both are written as null.
  add_mutant(candidate(4, "pkg/util.py"), MutationStatus::Error, std::nullopt, [](core::report::MutantFinished& f) {
    f.output.reset();
    f.resource_mode = ResourceMode::best_effort;
  });
  // The status is Error although the process ran out of memory: the counts go by status, not by
  // termination. The human sink test finds this event by its two diagnostics.
  add_mutant(candidate(5, "pkg/util.py"), MutationStatus::Error,
             ProcessTermination::of(ProcessTermination::Kind::OutOfMemory), [](core::report::MutantFinished& f) {
               f.output_state = ProcessOutputState::close_timed_out;
               f.diagnostics = {{f.candidate.id, "error", "process.output.close.timeout", "output drain timed out"},
                                {f.candidate.id, "warning", "process.output.truncated", "kept 20 of 4096 bytes"}};
             });
  add_mutant(candidate(6, "pkg/util.py"), MutationStatus::NotRun,
             ProcessTermination::of(ProcessTermination::Kind::Cancelled), same);
  // After seven mutants seq is 17. The statuses hold two killed and one survived, so the score is
  // 2/3, shown as 0.67 in the human report.
  events.emplace_back(run_finished(seq, statuses));
  return events;
}

// Each event must be acknowledged with the id it was sent under, counting from 1. The directory is
// where the JSON format keeps its spool while the sink is open.
Written write_all_events(OutputFormat format, const std::vector<OutputEvent>& events, const std::string& report_dir) {
  auto part = open_report_output(format, report_dir);
  EXPECT_TRUE(part.has_value());
  ReportOutput sink{std::move(*part), std::make_unique<RecordingStream>(), std::make_unique<RecordingStream>()};
  std::uint64_t id = 1;
  for (const OutputEvent& event : events) {
    auto r = write_report_event(sink, event, EffectId{id});
    EXPECT_TRUE(r.has_value()) << "event " << id;
    // A failed result holds no id to read, so the comparison is skipped and the failure above
    // stands alone.
    if (r) {
      EXPECT_EQ(r->value, id);
    }
    // Advanced after a failure too, so the id in a message is still the event's position in the
    // list.
    ++id;
  }
  EXPECT_TRUE(close_report_output(sink).has_value());
  // The casts hold because both streams were created as RecordingStream above. The bytes are
  // copied into the result before the sink and its streams are destroyed.
  return {static_cast<RecordingStream&>(*sink.out).bytes, static_cast<RecordingStream&>(*sink.diagnostics).bytes};
}

}  // namespace zorbek::cli::report::testing
