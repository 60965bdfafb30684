#pragma once
// The facts of one module for the exception hierarchy: its module-level
// bindings (the classes that qualify as hierarchy members, the imports and
// every other name as opaque), the modules it imports and whether it uses
// dynamic namespace operations.
//
// A class qualifies only when its relation to its base is certain: defined
// once at module level, one plain dotted base, no decorators, keywords or
// type parameters, a body of functions, `pass` and docstrings only, and
// nothing in the module rebinds, mutates (also through aliases, also inside
// functions) or declares it global. Pure computation over a tree that has
// passed the nesting check; reads no cancellation flag.

#include <expected>

#include "discovery/analysis_error.hpp"
#include "discovery/hierarchy_summary.hpp"
#include "discovery/name_sets.hpp"
#include "python/ast.hpp"

namespace zorbek::discovery {

// The names a statement binds in its own scope, without entering function
// or class bodies, lambda bodies or comprehension targets, and whether it
// performs a dynamic namespace operation (a star import, or a call of exec,
// eval, vars, locals, globals, setattr, delattr or __import__).
struct HierarchyBindingCollector {
  NameSet names;
  bool dynamic = false;
};

// Collects what `stmt` binds into `collector`.
void hierarchy_visit_stmt(HierarchyBindingCollector& collector, const python::Stmt& stmt);

// A fresh collector over the header of a def or class (decorators, parameter
// defaults and annotations, return annotation; bases and keyword values);
// empty for any other statement.
[[nodiscard]] HierarchyBindingCollector hierarchy_visit_definition_header(const python::Stmt& stmt);

// The facts of a module's top-level statements, or HierarchyLimit when the
// scope pass reached one of its limits.
[[nodiscard]] std::expected<ModuleHierarchyFacts, ExceptionHierarchyError> build_exception_hierarchy(
    python::Nodes<const python::Stmt> body);

}  // namespace zorbek::discovery
