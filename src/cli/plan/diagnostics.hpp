#pragma once
// Analyzer diagnostics in the two forms the rest of the system carries: the
// manifest's `PlanDiagnostic` (code name, location passed through, the
// analyzer's own message or the code's default text when it gave none) and
// the one-line `AnalyzerDiagnosticMessage` (dotted code, location and that
// text). Neither conversion fails; lists keep their order.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "cli/plan/manifest.hpp"
#include "discovery/file_analysis.hpp"

namespace zorbek::cli::plan {

// Discovery names the codes; planning gives them their texts.
using discovery::PlanDiagnosticCode;

struct AnalyzerDiagnostic {
  std::optional<std::string> path;
  std::optional<std::string> message;
  std::optional<std::uint32_t> line;
  std::optional<std::uint32_t> column;
  PlanDiagnosticCode code = PlanDiagnosticCode::invalid_syntax;
};

struct AnalyzerDiagnosticMessage {
  std::string code;
  std::string message;
  bool operator==(const AnalyzerDiagnosticMessage&) const = default;
};

std::string_view plan_diagnostic_code_name(PlanDiagnosticCode code);
std::string_view plan_diagnostic_default_text(PlanDiagnosticCode code);

PlanDiagnostic plan_diagnostic_from_analyzer(AnalyzerDiagnostic diagnostic);
AnalyzerDiagnosticMessage analyzer_diagnostic_message(AnalyzerDiagnostic diagnostic);
// A manifest diagnostic as one line, for a run's warnings (which have no
// place for the file): its location, as `analyzer_diagnostic_message` words
// it, then its message.
std::string plan_diagnostic_line(const PlanDiagnostic& diagnostic);

}  // namespace zorbek::cli::plan
