#pragma once
// The spelling index of a summary: for every module, for every exception
// class of `classes`, the dotted names under which code in that module can
// write the class, each with the offset from which it is usable. A
// replacement is only ever written with one of these names.

#include <expected>

#include "discovery/analysis_error.hpp"
#include "discovery/cancellation.hpp"
#include "discovery/hierarchy_summary.hpp"

namespace zorbek::discovery {

// Fills `summary.spellings` (every module of `modules` gets an entry) from
// `modules`, `module_names` and `classes`. At most 65536 spellings in all
// (HierarchyLimit beyond); Cancelled when the flag is seen set.
[[nodiscard]] std::expected<void, ExceptionHierarchyError> build_spelling_index(ExceptionHierarchySummary& summary,
                                                                                const AnalysisCancellation& cancel);

}  // namespace zorbek::discovery
