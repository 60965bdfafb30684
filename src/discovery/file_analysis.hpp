#pragma once
// The input and the result of discovering the candidates of one file: what
// the analysis driver asks for, and what it gets back to number and store.

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/operators.hpp"
#include "discovery/discovered_candidate.hpp"

namespace zorbek::discovery {

// The codes of plan diagnostics, numbered as the plan records store them.
// Discovery of one file produces only invalid_syntax, exception_hierarchy_skipped,
// enum_definition_skipped, candidate_limit, candidate_text_budget and
// flow_analysis_budget (the module, a class or a function whose flow analysis
// passed its work budget, named with the budget; its type-annotation
// candidates are left out).
enum class PlanDiagnosticCode : std::uint8_t {
  invalid_syntax,
  exception_hierarchy_skipped,
  enum_definition_skipped,
  unreconstructable_span,
  unparseable_replacement,
  candidate_limit,
  invalid_request,
  candidate_text_budget,
  flow_analysis_budget,
};

// Some operators build one replacement as long as a whole display or call per
// element, up to the candidate limit, so a single large data literal could
// cost gigabytes. Every file gets this much candidate text (original plus
// replacement of every accepted candidate); past it, the file's discovery
// keeps what it found and reports a candidate_text_budget diagnostic, and
// the files after it are analysed as usual.
inline constexpr std::uint64_t k_candidate_text_budget = 256ULL * 1024 * 1024;

// No limit on the number of candidates of a file.
inline constexpr std::uint64_t k_no_candidate_limit = std::numeric_limits<std::uint64_t>::max();

// Borrowed by discovery for one call; the caller owns every part.
struct FileAnalysisRequest {
  std::string path;  // root-relative; copied into every candidate and diagnostic
  // Inclusive 1-based line ranges a candidate's line must fall into; empty: all.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> line_ranges;
  // Symbol selectors ("[module:]qualified.name"); empty: every symbol.
  std::vector<std::string> symbols;
  core::OperatorSet operators;
  std::uint64_t max_candidates = k_no_candidate_limit;
  // Drop candidates (of operators not named "type_...") lying wholly inside
  // print calls, parameter defaults, asserts and main guards.
  bool drop_in_excluded_spans = false;
  // Bytes of candidate text the file may cost.
  std::uint64_t candidate_text_budget = k_candidate_text_budget;
};

struct AnalyzerDiagnostic {
  std::string path;
  std::optional<std::string> message;   // absent for invalid_syntax and candidate_limit
  std::optional<std::uint32_t> line;    // 1-based
  std::optional<std::uint32_t> column;  // characters from the line start
  PlanDiagnosticCode code = PlanDiagnosticCode::invalid_syntax;
  friend bool operator==(const AnalyzerDiagnostic&, const AnalyzerDiagnostic&) = default;
};

struct FileAnalysis {
  std::vector<DiscoveredCandidate> candidates;  // final order, cut to the limit
  std::vector<AnalyzerDiagnostic> diagnostics;
  bool truncated = false;  // some candidate was discarded for the candidate limit
  friend bool operator==(const FileAnalysis&, const FileAnalysis&) = default;
};

}  // namespace zorbek::discovery
