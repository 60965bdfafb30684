#pragma once
// The candidates of the exception_hierarchy operator for one file: at each
// raise statement and except clause whose class is written as a name or a
// dotted name, the name is replaced by each related class that the
// replacement choice finds. Names bound in the enclosing functions (and the
// private spellings class bodies hide) never resolve to module-level
// classes; a site that cannot be handled is counted by its skip reason.

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "discovery/cancellation.hpp"
#include "discovery/candidate_collector.hpp"
#include "discovery/exception_replacements.hpp"
#include "discovery/hierarchy_summary.hpp"
#include "python/ast.hpp"

namespace zorbek::discovery {

struct ExceptionSkipCount {
  std::uint64_t count = 0;  // saturating
  // The site with the smallest start seen (the first one on a tie).
  std::uint32_t first_start = 0;
  std::uint32_t first_end = 0;
  friend bool operator==(const ExceptionSkipCount&, const ExceptionSkipCount&) = default;
};

using ExceptionSkipCounts = std::map<ExceptionSkipReason, ExceptionSkipCount>;

// Emits the file's candidates into `collector`; the skip counts, or none
// when the walk saw the cancellation flag set (candidates already emitted
// stay in the collector, which the caller then discards).
[[nodiscard]] std::optional<ExceptionSkipCounts> resolve_exception_types(
    const ExceptionHierarchySummary& summary, const ModulePath& path, python::Nodes<const python::Stmt> body,
    std::uint64_t max_candidates, const AnalysisCancellation& cancel, CandidateCollector& collector);

// "exception hierarchy: analysis skipped (disabled_scope=2, untrusted_module=1)".
[[nodiscard]] std::string exception_skip_message(const ExceptionSkipCounts& counts);

}  // namespace zorbek::discovery
