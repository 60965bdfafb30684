/*
 * Turns one output event into one JSON object. `serialize_output_event` opens the object and
 * writes the kind, then `std::visit` picks the `write_payload` overload that adds the event's own
 * keys before the object is closed. Nested parts go to serializers here, in the disk code or in
 * core, all on the same writer. Keys come out in the order of the calls, so moving a line changes
 * the written report.
 */
#include "cli/report/event_json.hpp"

#include <array>

#include "cli/report/disk_json.hpp"
#include "core/candidate_json.hpp"
#include "core/config_json.hpp"
#include "core/status_json.hpp"
#include "core/verification_json.hpp"
#include "json/record.hpp"
#include "util/overloaded.hpp"

namespace zorbek::cli::report {
namespace {

using namespace zorbek::core;

// Adds its keys to the object that is already open, not a nested one, so the header fields stand
// beside the payload's own.
void header_fields(json::Writer& w, const core::report::Header& h) {
  w.key("schema_version");
  w.u64(h.schema_version);
  w.key("sequence");
  w.u64(h.sequence);
  w.key("run_id");
  w.string(h.run_id);
}

void write_payload(json::Writer& w, const core::report::RunStarted& e) {
  // The resume outcome, when there is one, stands ahead of the header.
  if (e.resume) {
    // With a resume outcome the object begins with `kind`, `resume`, `schema_version`; without one
    // the key is left out, not written as null.
    w.key("resume");
    serialize_resume_outcome(w, *e.resume);
  }
  header_fields(w, e.header);
  w.key("normalized_config");
  run_config_to_json(w, e.normalized_config);
  w.key("versions");
  serialize_report_versions(w, e.versions);
  w.key("resource_control");
  serialize_resource_control(w, e.resource_control);
  // Also left out when absent, unlike `output` in the finished events, which is then null. Readers
  // must accept both forms.
  if (e.verification_selection) {
    w.key("verification_selection");
    serialize_verification_selection(w, *e.verification_selection);
  }
}

void write_payload(json::Writer& w, const core::report::BaselineFinished& e) {
  header_fields(w, e.header);
  w.key("termination");
  serialize_process_termination(w, e.termination);
  w.key("elapsed_ms");
  w.u64(e.elapsed_ms);
  core::serialize_resource_mode_field(w, "resource_mode", e.resource_mode);
  w.key("output");
  if (e.output) {
    serialize_output_spool_ref(w, *e.output);
  } else {
    w.null();  // a baseline always has a spool; the record can still lack one
  }
}

void write_payload(json::Writer& w, const core::report::MutantStarted& e) {
  header_fields(w, e.header);
  w.key("mutant_id");
  w.string(e.mutant_id);
  w.key("mutant_sequence");
  w.u64(e.mutant_sequence);
}

void write_payload(json::Writer& w, const core::report::MutantFinished& e) {
  header_fields(w, e.header);
  w.key("candidate");
  candidate_to_json(w, e.candidate);
  w.key("status");
  serialize_mutation_status(w, e.status);
  w.key("termination");
  // A mutant can finish without a termination. The key is still written, as null, so this field is
  // present in each `mutant_finished` event.
  if (e.termination) {
    serialize_process_termination(w, *e.termination);
  } else {
    w.null();
  }
  // Written only for this one state. A missing key means that the output state was something other
  // than `close_timed_out`.
  if (e.output_state == ProcessOutputState::close_timed_out) {
    w.key("output_state");
    w.string(process_output_state_name(e.output_state));
  }
  w.key("elapsed_ms");
  w.u64(e.elapsed_ms);
  core::serialize_resource_mode_field(w, "resource_mode", e.resource_mode);
  w.key("output");
  if (e.output) {
    serialize_output_spool_ref(w, *e.output);
  } else {
    w.null();
  }
  // An empty list leaves the key out, so readers should take a missing `diagnostics` as no
  // diagnostics.
  if (!e.diagnostics.empty()) {
    w.key("diagnostics");
    w.begin_array();
    for (const SessionDiagnostic& d : e.diagnostics) {
      session_diagnostic_to_json(w, d);
    }
    w.end_array();
  }
}

void write_payload(json::Writer& w, const core::report::Diagnostic& e) {
  header_fields(w, e.header);
  w.key("level");
  w.string(e.level);
  w.key("code");
  w.string(e.code);
  w.key("message");
  w.string(e.message);
}

void write_payload(json::Writer& w, const core::report::RunFinished& e) {
  header_fields(w, e.header);
  const core::report::RunSummary& s = e.summary;
  w.key("counts");
  serialize_mutation_summary(w, s.counts);
  w.key("complete");
  w.boolean(s.complete);
  w.key("exit_code");
  w.i64(static_cast<std::int64_t>(s.exit_code));
  w.key("disk");
  // The disk summary may be passed on as the caller left it: the serializer adds the default
  // enforcement and the delivery entry to a copy when they are missing, and `e` is not changed.
  serialize_disk_run_summary(w, s.disk);
  if (s.verification_selection) {
    w.key("verification_selection");
    serialize_verification_selection(w, *s.verification_selection);
  }
}

// Indexed by the position of the event type in the `OutputEvent` variant, so both orders must
// agree. Index 0 gives "run_started" and index 5 gives "run_finished"; a new event type needs a
// name here and a `write_payload` overload.
constexpr std::array<std::string_view, 6> k_kind_names = {"run_started",     "baseline_finished", "mutant_started",
                                                          "mutant_finished", "diagnostic",        "run_finished"};

// Indexed by the numeric value of `FreshReason`. Reordering the enum without this table would
// write a wrong reason and still compile.
constexpr std::array<std::string_view, 7> k_fresh_reason_names = {
    "no_prior_run",      "matching_run_complete", "budget_decreased", "fingerprint_mismatch",
    "no_incomplete_run", "candidate_changed",     "no_compatible_run"};

}  // namespace

std::string_view output_event_kind_name(const OutputEvent& event) { return k_kind_names[event.index()]; }

void serialize_output_event(json::Writer& w, const OutputEvent& event) {
  w.begin_object();
  w.key("kind");
  w.string(output_event_kind_name(event));
  // The generic lambda is compiled for each type in the variant, and overload resolution picks the
  // matching writer, so no switch on the kind has to be kept in step.
  std::visit([&w](const auto& payload) { write_payload(w, payload); }, event);
  w.end_object();
}

void serialize_mutation_status(json::Writer& w, MutationStatus status) { w.string(mutation_status_name(status)); }

void serialize_mutation_summary(json::Writer& w, const MutationSummary& s) {
  w.begin_object();
  // The array fixes the key order, and a count of zero is still written. A new counter in
  // `MutationSummary` does not reach the report until it gets a row here.
  const std::pair<std::string_view, std::uint64_t> counts[] = {{"killed", s.killed},
                                                               {"survived", s.survived},
                                                               {"timeout", s.timeout},
                                                               {"out_of_memory", s.out_of_memory},
                                                               {"process_limit", s.process_limit},
                                                               {"error", s.error},
                                                               {"not_run", s.not_run},
                                                               {"inconclusive", s.inconclusive}};
  for (const auto& [key, value] : counts) {
    w.key(key);
    w.u64(value);
  }
  w.key("score");
  // No score is written as null, which keeps it apart from a real score of 0.
  if (s.score) {
    w.f64(*s.score);
  } else {
    w.null();
  }
  w.end_object();
}

// No keys are named in this function; `json::write` takes the layout from the type, so a change to
// the type's JSON description changes the report as well.
void serialize_process_termination(json::Writer& w, const ProcessTermination& t) { json::write(w, t); }

void serialize_output_spool_ref(json::Writer& w, const OutputSpoolRef& ref) { json::write(w, ref); }

// Two names only: whatever is not `hard` reads as "best_effort", so a further mode would need its
// own case.
std::string_view resource_mode_name(ResourceMode mode) { return mode == ResourceMode::hard ? "hard" : "best_effort"; }

void serialize_resource_control(json::Writer& w, const ResourceControl& control) { json::write(w, control); }

void serialize_report_versions(json::Writer& w, const core::report::ReportVersions& versions) {
  w.begin_object();
  w.key("os");
  w.string(versions.os);
  w.key("zorbek");
  w.string(versions.zorbek);
  w.end_object();
}

std::string_view fresh_reason_name(FreshReason reason) {
  return k_fresh_reason_names[static_cast<std::size_t>(reason)];
}

void serialize_fresh_reason(json::Writer& w, FreshReason reason) { w.string(fresh_reason_name(reason)); }

// The reason is written only for a fresh run: {"status":"resumed"} stands alone, while a fresh one
// reads {"status":"fresh","reason":"no_prior_run"}. On a resumed outcome the `reason` field is
// ignored, whatever it holds.
void serialize_resume_outcome(json::Writer& w, const ResumeOutcome& outcome) {
  w.begin_object();
  w.key("status");
  if (outcome.kind == ResumeOutcome::Kind::Resumed) {
    w.string("resumed");
  } else {
    w.string("fresh");
    w.key("reason");
    serialize_fresh_reason(w, outcome.reason);
  }
  w.end_object();
}

void serialize_verification_selection(json::Writer& w, const VerificationSelection& selection) {
  json::write(w, selection);
}

}  // namespace zorbek::cli::report
