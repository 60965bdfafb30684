#pragma once
// The one JSON form of the report events (`core::OutputEvent`) and of the
// small records they carry. Every JSON output of a run (JSON Lines, the JSON
// document, diagnostic lines on standard error) writes these bytes unchanged:
// compact, keys in declared order, "kind" first. Which absent values are left
// out (resume, verification_selection, output_state, diagnostics) and which
// are written as null (termination and output of mutant_finished, score,
// symbol) is fixed per field. Text that is not UTF-8 is written as U+FFFD by
// the JSON writer, so every written event reads back.
//
// Every writer appends to an open `json::Writer`; the only failure is the
// writer's sink, latched by the writer and returned by its `finish()`.

#include <string_view>

#include "core/run_report.hpp"
#include "core/status.hpp"
#include "json/writer.hpp"

namespace zorbek::cli::report {

// The "kind" value of an event: "run_started", ..., "run_finished".
std::string_view output_event_kind_name(const core::OutputEvent& event);

// The whole event as one compact object.
void serialize_output_event(json::Writer& w, const core::OutputEvent& event);

// Nested records, each a complete value.
void serialize_mutation_status(json::Writer& w, core::MutationStatus status);
void serialize_mutation_summary(json::Writer& w, const core::MutationSummary& summary);
// {"Exit":code} or "Timeout", "OutOfMemory", "ProcessLimit", "Cancelled".
void serialize_process_termination(json::Writer& w, const core::ProcessTermination& termination);
void serialize_output_spool_ref(json::Writer& w, const core::OutputSpoolRef& ref);
void serialize_resource_control(json::Writer& w, const core::ResourceControl& control);
void serialize_report_versions(json::Writer& w, const core::report::ReportVersions& versions);
void serialize_fresh_reason(json::Writer& w, core::FreshReason reason);
// {"status":"resumed"} or {"status":"fresh","reason":...}.
void serialize_resume_outcome(json::Writer& w, const core::ResumeOutcome& outcome);
// Six keys, or seven with "sampling" last.
void serialize_verification_selection(json::Writer& w, const core::VerificationSelection& selection);

// "hard" / "best_effort", "no_prior_run", ... as written.
std::string_view resource_mode_name(core::ResourceMode mode);
std::string_view fresh_reason_name(core::FreshReason reason);

}  // namespace zorbek::cli::report
