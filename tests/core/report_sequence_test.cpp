/*
 * Feeds hand-built events one at a time to the state that tracks a report, and checks which are
 * refused and with what message. Small helpers fill in the event views, and replay records a list
 * of them in which only the last may be refused. An accepted event updates the last sequence
 * number, the active mutants and the known identities; a refused one must leave them all alone.
 * The output rules are tested both directly and through a replay, and the last test covers status
 * names and summary counts.
 */
#include "core/report_sequence.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace zorbek::core {
namespace {

using K = ReportEventKind;
using Term = ProcessTermination;

ReportEventView event(K kind, std::uint64_t sequence, std::string_view run = "A") {
  ReportEventView view;
  view.kind = kind;
  view.run_id = run;
  view.sequence = sequence;
  return view;
}

ReportEventView started(std::uint64_t sequence, std::string_view id, std::uint64_t mutant_sequence) {
  auto view = event(K::MutantStarted, sequence);
  view.mutant_id = id;
  view.mutant_sequence = mutant_sequence;
  return view;
}

// The defaults go together: Killed, exit 1 and output present. A caller that overrides the status
// has to pass a termination that agrees with it, or the event is refused for that and not for its
// place in the order.
ReportEventView finished(std::uint64_t sequence, std::string_view id, std::uint64_t mutant_sequence,
                         MutationStatus status = MutationStatus::Killed,
                         std::optional<Term> termination = Term::exit(1)) {
  auto view = event(K::MutantFinished, sequence);
  view.finished.candidate_id = id;
  view.finished.candidate_sequence = mutant_sequence;
  view.finished.status = status;
  view.finished.termination = termination;
  view.finished.has_output = true;
  return view;
}

// Replays `prefix` (which must be accepted) and returns the message of the
// last event's refusal, or "" when it is accepted.
std::string replay(const std::vector<ReportEventView>& events) {
  // The list needs at least one event, because back() on an empty vector is undefined.
  ReportSequence sequence;
  for (std::size_t i = 0; i + 1 < events.size(); ++i) {
    auto error = report_sequence_record(sequence, events[i]);
    // The text after << is evaluated only when the expectation fails, so error is dereferenced
    // only when it holds a value.
    EXPECT_FALSE(error) << "prefix event " << i << ": " << report_sequence_error_display(*error);
  }
  // The copy serves two checks: a refused event must leave the state equal to it, and
  // report_sequence_accept, asked about the same event from that earlier state, must give the same
  // error.
  const auto before = sequence;
  auto error = report_sequence_record(sequence, events.back());
  if (!error) {
    return "";
  }
  EXPECT_EQ(sequence, before) << "a refused event changes nothing";
  EXPECT_EQ(report_sequence_accept(before, events.back()), error);
  return report_sequence_error_display(*error);
}

// A mutant ID stays tied to its candidate sequence for the whole run, but the mutant is active
// only from its start to its finish. Starting X again while it is active therefore counts as
// started twice, and after its finish as a reused identity. A second finish gets the same message
// as one without a start, because X is no longer active by then.
TEST(ReportSequence, OrderRules) {
  struct Case {
    std::string_view name;
    std::vector<ReportEventView> events;
    std::string message;
  };
  // A run can start at any number, 9 in the last case, and gaps are fine, but each number must
  // exceed the one before: after 5, both 5 and 3 fail. Some events break two rules and so fix the
  // order of the checks. A diagnostic of run B numbered 1 after 5 is refused for its run, not its
  // number, and a run_started after run_finished is refused for following the end.
  const Case cases[] = {
      {"diagnostic first", {event(K::Diagnostic, 0)}, "report event preceded run_started"},
      {"second run_started",
       {event(K::RunStarted, 0), event(K::RunStarted, 1, "B")},
       "run_started was emitted more than once for B"},
      {"event after finish",
       {event(K::RunStarted, 0), event(K::RunFinished, 1), event(K::RunStarted, 2, "B")},
       "report event followed run_finished for A"},
      {"run mismatch before numbering",
       {event(K::RunStarted, 5), event(K::Diagnostic, 1, "B")},
       "report event belongs to run B, expected A"},
      {"gaps allowed", {event(K::RunStarted, 0), event(K::Diagnostic, 5), event(K::Diagnostic, 6)}, ""},
      {"equal number",
       {event(K::RunStarted, 0), event(K::Diagnostic, 5), event(K::Diagnostic, 5)},
       "report sequence 5 does not follow 5"},
      {"smaller number",
       {event(K::RunStarted, 0), event(K::Diagnostic, 5), event(K::BaselineFinished, 3)},
       "report sequence 3 does not follow 5"},
      {"start twice",
       {event(K::RunStarted, 0), started(1, "X", 7), started(2, "X", 7)},
       "mutant X sequence 7 started more than once"},
      {"restart after finish",
       {event(K::RunStarted, 0), started(1, "X", 7), finished(2, "X", 7), started(3, "X", 7)},
       "mutant X sequence 7 reused a stable identity"},
      {"identity with another sequence",
       {event(K::RunStarted, 0), started(1, "X", 7), started(2, "X", 8)},
       "mutant X identity maps to sequence 7, received 8"},
      {"finish with another sequence",
       {event(K::RunStarted, 0), started(1, "X", 7), finished(2, "X", 8)},
       "mutant X identity maps to sequence 7, received 8"},
      {"finish never started",
       {event(K::RunStarted, 0), finished(1, "Y", 1)},
       "mutant Y sequence 1 finished before it started"},
      {"finish twice",
       {event(K::RunStarted, 0), started(1, "X", 7), finished(2, "X", 7), finished(3, "X", 7)},
       "mutant X sequence 7 finished before it started"},
      {"finish with active mutants",
       {event(K::RunStarted, 0), started(1, "X", 1), started(2, "Y", 2), event(K::RunFinished, 3)},
       "run_finished was emitted with 2 active mutants"},
      {"complete report",
       {event(K::RunStarted, 9), event(K::BaselineFinished, 10), started(11, "X", 1), finished(12, "X", 1),
        event(K::RunFinished, 13)},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(replay(c.events), c.message);
  }
}

TEST(ReportSequence, RecordKeepsRunIdWhenFinished) {
  ReportSequence sequence;
  ASSERT_FALSE(report_sequence_record(sequence, event(K::RunStarted, 0)));
  ASSERT_FALSE(report_sequence_record(sequence, started(1, "X", 1)));
  ASSERT_FALSE(report_sequence_record(sequence, finished(2, "X", 1)));
  ASSERT_FALSE(report_sequence_record(sequence, event(K::RunFinished, 3)));
  // The finished state keeps the run ID because the refusal of a later event names it.
  EXPECT_EQ(std::get<ReportSequence::Finished>(sequence.state).run_id, "A");
  EXPECT_TRUE(sequence.active.empty());
  // Finishing takes X out of the active set but leaves its identity behind, which is how a later
  // start is recognised as a reuse.
  EXPECT_EQ(sequence.identities.at("X"), 1u);
  EXPECT_EQ(sequence.last_sequence, 3u);
}

TEST(ReportSequence, OutputStateRules) {
  // The diagnostic that a timed-out close calls for: the mutant's own ID, level error, this code
  // and a message that isn't blank. The diagnostic cases below spoil one of these points, leave
  // the entry out or repeat it.
  const SessionDiagnostic good{"X", "error", "process.output.close.timeout", "output pipe stayed open"};
  // Carries another code, so it doesn't count towards the rule: it does no harm beside the good
  // one and can't stand in for it.
  const SessionDiagnostic other{"X", "warning", "process.other", "x"};
  struct Case {
    std::string_view name;
    ProcessOutputState state;
    MutationStatus status;
    std::optional<Term> termination;
    bool has_output;
    std::vector<SessionDiagnostic> diagnostics;
    std::string message;
  };
  const auto timed_out = ProcessOutputState::close_timed_out;
  const auto complete = ProcessOutputState::complete;
  const auto E = MutationStatus::Error;
  // A timed-out close needs status Error, a termination, output and exactly one matching
  // diagnostic. Its exit 0 passes, although exit 0 otherwise calls for Survived. With complete
  // output, a close-timeout diagnostic is itself a disagreement, and the status must follow from
  // the termination: exit 3 calls for Killed, Cancelled for NotRun. Without a termination, as in
  // the last case, Survived passes. The blank message is a space, a tab and U+3000, so Unicode
  // spaces count as blank too.
  const Case cases[] = {
      {"sound close timeout", timed_out, E, Term::exit(0), true, {other, good}, ""},
      {"blank message",
       timed_out,
       E,
       Term::exit(0),
       true,
       {{"X", "error", "process.output.close.timeout", " \t\u3000"}},
       "mutant X sequence 1 output state CloseTimedOut disagrees with its diagnostics"},
      {"warning level",
       timed_out,
       E,
       Term::exit(0),
       true,
       {{"X", "warning", "process.output.close.timeout", "m"}},
       "mutant X sequence 1 output state CloseTimedOut disagrees with its diagnostics"},
      {"other mutant",
       timed_out,
       E,
       Term::exit(0),
       true,
       {{"Z", "error", "process.output.close.timeout", "m"}},
       "mutant X sequence 1 output state CloseTimedOut disagrees with its diagnostics"},
      {"twice",
       timed_out,
       E,
       Term::exit(0),
       true,
       {good, good},
       "mutant X sequence 1 output state CloseTimedOut disagrees with its diagnostics"},
      {"no diagnostic",
       timed_out,
       E,
       Term::exit(0),
       true,
       {other},
       "mutant X sequence 1 output state CloseTimedOut disagrees with its diagnostics"},
      {"killed",
       timed_out,
       MutationStatus::Killed,
       Term::exit(1),
       true,
       {good},
       "mutant X sequence 1 output state CloseTimedOut lacks its required result fields"},
      {"no output",
       timed_out,
       E,
       Term::exit(1),
       false,
       {good},
       "mutant X sequence 1 output state CloseTimedOut lacks its required result fields"},
      {"no termination",
       timed_out,
       E,
       std::nullopt,
       true,
       {good},
       "mutant X sequence 1 output state CloseTimedOut lacks its required result fields"},
      {"complete with close diagnostic",
       complete,
       MutationStatus::Killed,
       Term::exit(1),
       true,
       {good},
       "mutant X sequence 1 output state Complete disagrees with its diagnostics"},
      {"exit 3 survived",
       complete,
       MutationStatus::Survived,
       Term::exit(3),
       true,
       {},
       "mutant X sequence 1 status Survived disagrees with termination Exit(3); expected Killed"},
      {"exit 0 survived", complete, MutationStatus::Survived, Term::exit(0), true, {}, ""},
      {"timeout", complete, MutationStatus::Timeout, Term::of(Term::Kind::Timeout), true, {}, ""},
      {"oom as error",
       complete,
       E,
       Term::of(Term::Kind::OutOfMemory),
       true,
       {},
       "mutant X sequence 1 status Error disagrees with termination OutOfMemory; expected OutOfMemory"},
      {"process limit", complete, MutationStatus::ProcessLimit, Term::of(Term::Kind::ProcessLimit), true, {}, ""},
      {"cancelled",
       complete,
       MutationStatus::Killed,
       Term::of(Term::Kind::Cancelled),
       true,
       {},
       "mutant X sequence 1 status Killed disagrees with termination Cancelled; expected NotRun"},
      {"no process", complete, MutationStatus::Survived, std::nullopt, false, {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built afresh in each case, for mutant X with sequence 1 throughout, which is why the
    // expected messages can be written out in full.
    MutantFinishedView view;
    view.candidate_id = "X";
    view.candidate_sequence = 1;
    view.status = c.status;
    view.termination = c.termination;
    view.output_state = c.state;
    view.has_output = c.has_output;
    view.diagnostics = c.diagnostics;
    auto error = check_output_state(view);
    EXPECT_EQ(error ? report_sequence_error_display(*error) : "", c.message);
    // The same rules apply inside the sequence.
    auto ev = finished(2, "X", 1);
    // Replaces the whole finished part but keeps the kind, run A and event number 2 from the
    // helper. X and 1 match the start event, so the order rules have nothing to refuse and the
    // message must come from the output rules.
    ev.finished = view;
    EXPECT_EQ(replay({event(K::RunStarted, 0), started(1, "X", 1), ev}), c.message);
  }
}

TEST(MutationStatus, NamesAndSummary) {
  EXPECT_EQ(parse_mutation_status("out_of_memory"), MutationStatus::OutOfMemory);
  EXPECT_EQ(parse_mutation_status("not_run"), MutationStatus::NotRun);
  // Names are matched with regard to case. The next name, inconclusive, is a count in the summary
  // and not a status, so it doesn't parse either.
  EXPECT_EQ(parse_mutation_status("Killed"), std::nullopt);
  EXPECT_EQ(parse_mutation_status("inconclusive"), std::nullopt);
  EXPECT_EQ(parse_mutation_status(""), std::nullopt);
  // Relies on the enumerators running from 0 to k_mutation_status_count - 1 without gaps, so that
  // each cast gives a real status to turn into a name and back.
  for (std::size_t i = 0; i < k_mutation_status_count; ++i) {
    auto status = static_cast<MutationStatus>(i);
    EXPECT_EQ(parse_mutation_status(mutation_status_name(status)), status);
  }
  using S = MutationStatus;
  // The score is killed / (killed + survived) = 2 / 3. The NotRun mutant stays out of it and is
  // counted under both not_run and inconclusive.
  const std::vector<S> mixed{S::Killed, S::Killed, S::Survived, S::NotRun};
  auto summary = summarize_statuses(mixed);
  EXPECT_EQ(summary.killed, 2u);
  EXPECT_EQ(summary.survived, 1u);
  EXPECT_EQ(summary.not_run, 1u);
  EXPECT_EQ(summary.inconclusive, 1u);
  EXPECT_EQ(summary.score, 2.0 / 3.0);
  // Neither status decides a mutant, so killed + survived is 0 and the score is left empty instead
  // of being divided.
  const std::vector<S> undecided{S::Timeout, S::Error};
  summary = summarize_statuses(undecided);
  EXPECT_EQ(summary.inconclusive, 2u);
  EXPECT_EQ(summary.score, std::nullopt);
  EXPECT_EQ(summarize_statuses({}), MutationSummary{});
}

}  // namespace
}  // namespace zorbek::core
