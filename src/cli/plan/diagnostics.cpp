#include "cli/plan/diagnostics.hpp"

#include <array>

#include <fmt/format.h>

namespace zorbek::cli::plan {
namespace {

constexpr std::array<std::string_view, 9> k_names = {
    "invalid_syntax",         "exception_hierarchy_skipped", "enum_definition_skipped",
    "unreconstructable_span", "unparseable_replacement",     "candidate_limit",
    "invalid_request",        "candidate_text_budget",       "flow_analysis_budget",
};

constexpr std::array<std::string_view, 9> k_default_texts = {
    "source could not be parsed",
    "unsupported exception hierarchy reference",
    "unsupported enum definition",
    "source span could not be reconstructed",
    "generated replacement could not be parsed",
    "candidate limit reached before analysis completed",
    "analyzer request was invalid",
    "candidate text budget reached",
    "flow analysis budget reached",
};

std::string location_of(const AnalyzerDiagnostic& d) {
  std::string location = d.path.value_or(std::string());
  if (d.line) {
    location += location.empty() ? fmt::format("line {}", *d.line) : fmt::format(":{}", *d.line);
  }
  if (d.column) {
    if (location.empty()) {
      location = fmt::format("column {}", *d.column);
    } else if (d.line) {
      location += fmt::format(":{}", *d.column);
    } else {
      location += fmt::format(" (column {})", *d.column);
    }
  }
  return location;
}

}  // namespace

std::string_view plan_diagnostic_code_name(PlanDiagnosticCode code) { return k_names[static_cast<std::size_t>(code)]; }

std::string_view plan_diagnostic_default_text(PlanDiagnosticCode code) {
  return k_default_texts[static_cast<std::size_t>(code)];
}

PlanDiagnostic plan_diagnostic_from_analyzer(AnalyzerDiagnostic diagnostic) {
  return PlanDiagnostic{std::string(plan_diagnostic_code_name(diagnostic.code)), std::move(diagnostic.path),
                        diagnostic.line, diagnostic.column, std::move(diagnostic.message).value_or(std::string())};
}

AnalyzerDiagnosticMessage analyzer_diagnostic_message(AnalyzerDiagnostic diagnostic) {
  std::string text =
      diagnostic.message ? std::move(*diagnostic.message) : std::string(plan_diagnostic_default_text(diagnostic.code));
  std::string location = location_of(diagnostic);
  std::string message = location.empty() ? std::move(text) : fmt::format("{}: {}", location, text);
  return AnalyzerDiagnosticMessage{fmt::format("analyzer.{}", plan_diagnostic_code_name(diagnostic.code)),
                                   std::move(message)};
}

}  // namespace zorbek::cli::plan
