#pragma once
// Module naming for the exception hierarchy: the dotted name of a project
// file under an import root, the absolute module a relative import names,
// the modules whose names contradict the package layout, the standard
// library's module roots (files that shadow them never join the hierarchy)
// and the builtin exception classes a project hierarchy may grow from.
// Pure functions on texts; none of them fails, they answer "no result".

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "discovery/hierarchy_summary.hpp"

namespace zorbek::discovery {

// The dotted module name of `path` (root-relative, '/'-separated) under the
// import root `root` ("" is the project root, "." leaves the path as it
// is): the root stripped, the last extension dropped, a final "__init__"
// dropped, the components joined with ".". None when the path lies outside
// the root, names only a top-level "__init__", or starts with a
// standard-library root.
[[nodiscard]] std::optional<std::string> module_name_for_path(std::string_view path, std::string_view root);

// The absolute module of `from <level dots><text> import ...` in the module
// `module_name` whose file is `file_path`; none when the dots climb above the
// top-level package.
[[nodiscard]] std::optional<std::string> resolve_relative_import(std::string_view file_path,
                                                                 std::string_view module_name, std::string_view text,
                                                                 std::uint32_t level);

// `module_name` itself when one of its ancestors in `names` is not a package
// ("__init__.py") whose directory holds `path`; none otherwise.
[[nodiscard]] std::optional<std::string> package_chain_conflict(
    const std::map<std::string, ModulePath, std::less<>>& names, std::string_view module_name, std::string_view path);

// True for a first path component that is a standard-library module root.
[[nodiscard]] bool is_stdlib_module_root(std::string_view component) noexcept;

// The builtin exception classes (Exception and its builtin subclasses and
// warnings, with the aliases IOError and EnvironmentError; not
// BaseException, SystemExit, KeyboardInterrupt, GeneratorExit or the
// exception groups).
[[nodiscard]] bool is_builtin_exception_class(std::string_view name) noexcept;

}  // namespace zorbek::discovery
