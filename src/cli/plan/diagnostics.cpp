/*
 * Words analyzer diagnostics for the manifest and for one-line messages. Code names come from one
 * table, and the text for a message the analyzer left out comes from another. The one-line form is
 * built from the manifest form, so location and text read alike wherever a diagnostic is shown.
 */
#include "cli/plan/diagnostics.hpp"

#include <array>

#include <fmt/format.h>

namespace zorbek::cli::plan {
namespace {

// Indexed by the enumerator's numeric value: this table and the one below must keep the enum's
// order, and a new code needs an entry in each.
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

std::string location_of(const std::optional<std::string>& path, std::optional<std::uint32_t> line,
                        std::optional<std::uint32_t> column) {
  std::string location = path.value_or(std::string());
  if (line) {
    location += location.empty() ? fmt::format("line {}", *line) : fmt::format(":{}", *line);
  }
  if (column) {
    if (location.empty()) {
      location = fmt::format("column {}", *column);
    } else if (line) {
      location += fmt::format(":{}", *column);
    } else {
      location += fmt::format(" (column {})", *column);
    }
  }
  return location;
}

}  // namespace

std::string_view plan_diagnostic_code_name(PlanDiagnosticCode code) { return k_names[static_cast<std::size_t>(code)]; }

std::string_view plan_diagnostic_default_text(PlanDiagnosticCode code) {
  return k_default_texts[static_cast<std::size_t>(code)];
}

// A message that is present but empty is kept; only an absent one is replaced.
PlanDiagnostic plan_diagnostic_from_analyzer(AnalyzerDiagnostic diagnostic) {
  // The analyzer leaves the text of a cut at the candidate limit (and of a
  // syntax error) to us; a record without it would say nothing.
  std::string message =
      diagnostic.message ? std::move(*diagnostic.message) : std::string(plan_diagnostic_default_text(diagnostic.code));
  return PlanDiagnostic{std::string(plan_diagnostic_code_name(diagnostic.code)), std::move(diagnostic.path),
                        diagnostic.line, diagnostic.column, std::move(message)};
}

std::string plan_diagnostic_line(const PlanDiagnostic& diagnostic) {
  std::string location = location_of(diagnostic.path, diagnostic.line, diagnostic.column);
  // With no location the message stands alone, without a leading colon.
  return location.empty() ? diagnostic.message : fmt::format("{}: {}", location, diagnostic.message);
}

AnalyzerDiagnosticMessage analyzer_diagnostic_message(AnalyzerDiagnostic diagnostic) {
  // Built first, because the return below moves the diagnostic away.
  std::string code = fmt::format("analyzer.{}", plan_diagnostic_code_name(diagnostic.code));
  return AnalyzerDiagnosticMessage{std::move(code),
                                   plan_diagnostic_line(plan_diagnostic_from_analyzer(std::move(diagnostic)))};
}

}  // namespace zorbek::cli::plan
