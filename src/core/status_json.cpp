/*
 * Writes session diagnostics, process terminations and two enum fields as JSON, leaving the forms
 * to the descriptors that json_kind and json_record tie to each type.
 */
#include "core/status_json.hpp"

namespace zorbek::core {

void session_diagnostic_to_json(json::Writer& w, const SessionDiagnostic& diagnostic) { json::write(w, diagnostic); }

void ProcessTerminationKind::write(json::Writer& w, const ProcessTermination& v) const {
  if (v.kind == ProcessTermination::Kind::Exit) {
    json::write_payload(w, "Exit", json::i32, v.exit_code);
    return;
  }
  // The kind's value is the index, so `names` must keep the enumerators' order: Timeout is 1 and
  // writes "Timeout".
  w.string(names[static_cast<std::size_t>(v.kind)]);
}

void serialize_output_state_field(json::Writer& w, std::string_view key, ProcessOutputState state) {
  json::write_field(w, key, state);
}

void serialize_resource_mode_field(json::Writer& w, std::string_view key, ResourceMode mode) {
  json::write_field(w, key, mode);
}

}  // namespace zorbek::core
