#pragma once
// Preparation of the exception hierarchy from a set of Python modules: every
// module file gets its dotted names under the import roots, every module is
// parsed and its facts built, relative imports become absolute, modules
// whose namespace cannot be trusted (reached under two names, mutated from
// outside, in an import cycle) are marked dynamic, the project's exception
// classes are classified and their spellings indexed.
//
// One call either returns a complete summary or fails; nothing partial
// survives. It runs on the calling thread and reads the cancellation flag
// between units of work. Every table is ordered and every loop runs in key
// order, so equal inputs give equal summaries.

#include <expected>
#include <string>
#include <vector>

#include "discovery/analysis_error.hpp"
#include "discovery/cancellation.hpp"
#include "discovery/hierarchy_summary.hpp"

namespace zorbek::discovery {

// One module: its root-relative path and its decoded source text.
struct HierarchyInput {
  ModulePath path;
  std::string text;
};

// The project-wide preparation. `import_roots` are root-relative directories
// in order of precedence ("" is the project root): the first root that
// yields a name decides it. `prepared_input_paths` take part in naming only
// (they can own names, make names ambiguous and satisfy package checks) and
// are never parsed. Fails with Cancelled, DepthExceeded { 128 } (a module
// nested too deep) or HierarchyLimit (a table over 65536 entries); a module
// with a syntax error is not a failure: it has a digest but no facts. When
// one module makes the preparation fail (nested too deep, or its tables
// push a total over the limit), its path is stored in `failing_module`
// when one is given.
[[nodiscard]] std::expected<ExceptionHierarchySummary, ExceptionHierarchyError> prepare_exception_hierarchy(
    const std::vector<HierarchyInput>& modules, const std::vector<ModulePath>& import_roots,
    const std::vector<ModulePath>& prepared_input_paths, const AnalysisCancellation& cancel,
    std::string* failing_module = nullptr);

// The same for the modules alone (the one-file hierarchy of a file analysed
// without a project-wide summary).
[[nodiscard]] std::expected<ExceptionHierarchySummary, ExceptionHierarchyError> prepare_file_exception_hierarchy(
    const std::vector<HierarchyInput>& modules, const std::vector<ModulePath>& import_roots,
    const AnalysisCancellation& cancel);

// Marks dynamic every module whose module-level imports lead back to it, or
// from which a chain of such imports is longer than 255 steps. The walk from
// each module is a depth-first search on an explicit stack whose result
// depends on its order; it is kept as it is. True when it stopped because
// of cancellation (then nothing is marked).
[[nodiscard]] bool mark_import_cycles(ExceptionHierarchySummary& summary, const AnalysisCancellation& cancel);

}  // namespace zorbek::discovery
