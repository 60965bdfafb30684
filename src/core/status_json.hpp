#pragma once
// JSON forms of the per-mutant diagnostic (`SessionDiagnostic`) that run
// reports and the session store carry, and of the test-process records of
// the run report: `ProcessTermination`, `OutputSpoolRef`,
// `ProcessOutputState`, `ResourceMode` and `ResourceControl`. Records: keys in
// declared order when written; unknown keys skipped, the array form accepted,
// missing keys settled in declared order when read.

#include "core/run_report.hpp"
#include "core/status.hpp"
#include "json/record.hpp"

namespace zorbek::core {

// The seven statuses by their JSON names; "inconclusive" is a count of the
// summary, not a status, and is refused like any other name.
inline constexpr auto mutation_status_kind = json::enumeration<MutationStatus>({
    {"killed", MutationStatus::Killed},
    {"survived", MutationStatus::Survived},
    {"timeout", MutationStatus::Timeout},
    {"out_of_memory", MutationStatus::OutOfMemory},
    {"process_limit", MutationStatus::ProcessLimit},
    {"error", MutationStatus::Error},
    {"not_run", MutationStatus::NotRun},
});
constexpr auto json_kind(json::Tag<MutationStatus>) { return mutation_status_kind; }

constexpr auto json_record(json::Tag<SessionDiagnostic>) {
  using D = SessionDiagnostic;
  return json::record<D>("SessionDiagnostic", json::UnknownKeys::ignore, json::field("mutant_id", &D::mutant_id),
                         json::field("level", &D::level), json::field("code", &D::code),
                         json::field("message", &D::message));
}

// Onto the enclosing document's writer; fails only with the sink.
void session_diagnostic_to_json(json::Writer& w, const SessionDiagnostic& diagnostic);

// {"Exit":code} for an exit (compact, signed 32-bit), the bare name
// "Timeout", "OutOfMemory", "ProcessLimit" or "Cancelled" otherwise. Read: a
// bare name other than "Exit", or an object with one key: "Exit" with its
// code, or another name with null.
struct ProcessTerminationKind {
  using value_type = ProcessTermination;
  static constexpr std::string_view names[] = {"Exit", "Timeout", "OutOfMemory", "ProcessLimit", "Cancelled"};

  template <class Src>
  json::Result<ProcessTermination> read(Src& src) const {
    ZORBEK_TRY_ASSIGN(auto found, json::read_variant_name(src, names));
    if (found.first == 0) {
      ZORBEK_TRY_ASSIGN(std::int32_t code, json::read_payload(src, found.second, json::i32));
      return ProcessTermination::exit(code);
    }
    ZORBEK_TRY(json::read_unit(src, found.second));
    return ProcessTermination::of(static_cast<ProcessTermination::Kind>(found.first));
  }
  void write(json::Writer& w, const ProcessTermination& v) const;
};
constexpr ProcessTerminationKind json_kind(json::Tag<ProcessTermination>) { return {}; }

inline constexpr auto process_output_state_kind = json::enumeration<ProcessOutputState>(
    {{"complete", ProcessOutputState::complete}, {"close_timed_out", ProcessOutputState::close_timed_out}});
constexpr auto json_kind(json::Tag<ProcessOutputState>) { return process_output_state_kind; }

constexpr auto json_record(json::Tag<OutputSpoolRef>) {
  using O = OutputSpoolRef;
  return json::record<O>("OutputSpoolRef", json::UnknownKeys::ignore, json::field("token", &O::token),
                         json::field("retained", &O::retained), json::field("observed", &O::observed));
}

inline constexpr auto resource_mode_kind =
    json::enumeration<ResourceMode>({{"hard", ResourceMode::hard}, {"best_effort", ResourceMode::best_effort}});
constexpr auto json_kind(json::Tag<ResourceMode>) { return resource_mode_kind; }
// "hard" or "best_effort".
[[nodiscard]] constexpr std::string_view resource_mode_name(ResourceMode mode) {
  return resource_mode_kind.name_of(mode);
}

constexpr auto json_record(json::Tag<ResourceControl>) {
  using C = ResourceControl;
  return json::record<C>("ResourceControl", json::UnknownKeys::ignore, json::field("mode", &C::mode),
                         json::field("mechanism", &C::mechanism),
                         json::field("containment", &C::containment, json::defaulted, json::omit_when_empty),
                         json::field("view", &C::view, json::defaulted, json::omit_when_empty));
}

// One object member holding the value: `"key":"complete"` and the like; the
// writer puts the comma between members.
void serialize_output_state_field(json::Writer& w, std::string_view key, ProcessOutputState state);
void serialize_resource_mode_field(json::Writer& w, std::string_view key, ResourceMode mode);

}  // namespace zorbek::core
