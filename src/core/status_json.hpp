#pragma once
// JSON form of the per-mutant diagnostic (`SessionDiagnostic`) that run
// reports and the session store carry: keys in declared order when written;
// unknown keys skipped, the array form accepted, missing keys settled in
// declared order when read.

#include "core/status.hpp"
#include "json/record.hpp"

namespace zorbek::core {

constexpr auto json_record(json::Tag<SessionDiagnostic>) {
  using D = SessionDiagnostic;
  return json::record<D>("SessionDiagnostic", json::UnknownKeys::ignore, json::field("mutant_id", &D::mutant_id),
                         json::field("level", &D::level), json::field("code", &D::code),
                         json::field("message", &D::message));
}

// Onto the enclosing document's writer; fails only with the sink.
void session_diagnostic_to_json(json::Writer& w, const SessionDiagnostic& diagnostic);

}  // namespace zorbek::core
