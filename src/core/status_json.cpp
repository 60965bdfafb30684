#include "core/status_json.hpp"

namespace zorbek::core {

void session_diagnostic_to_json(json::Writer& w, const SessionDiagnostic& diagnostic) { json::write(w, diagnostic); }

}  // namespace zorbek::core
