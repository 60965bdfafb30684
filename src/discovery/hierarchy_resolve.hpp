#pragma once
// Which project class, or which builtin exception, a dotted name denotes in
// a module as seen from a source offset, and how a project class sits in an
// exception hierarchy. Pure lookups over a summary; none of them fails: what
// cannot be answered with certainty is none.
//
// A module-level binding is visible from an offset when its own offset is at
// or before it. A module whose facts are dynamic resolves nothing, neither
// its own names nor, as a target, the classes others import from it.
// Resolution follows one import hop.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "discovery/hierarchy_summary.hpp"

namespace zorbek::discovery {

// The class that `name` denotes in module `path` from `visible_from` on.
[[nodiscard]] std::optional<ClassKey> resolve_exception_class(const ExceptionHierarchySummary& summary,
                                                              std::string_view path, std::string_view name,
                                                              std::uint64_t visible_from);

// The builtin exception that `name` denotes in module `path`: a bare name the
// module never binds at module level, or a name reached through an import
// of the module builtins visible from `visible_from`.
[[nodiscard]] std::optional<std::string> resolve_builtin_exception(
    const std::map<ModulePath, ModuleHierarchyFacts, ModulePathLess>& modules, std::string_view path,
    std::string_view name, std::uint64_t visible_from);

// The class's place in a hierarchy: its chain of single bases must end,
// within 256 project classes and without a cycle, at a builtin exception.
// None when the class belongs to no hierarchy.
[[nodiscard]] std::optional<ExceptionClassInfo> classify_exception_class(const ExceptionHierarchySummary& summary,
                                                                         const ClassKey& key);

}  // namespace zorbek::discovery
