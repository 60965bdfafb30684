#pragma once
// The records of the project's exception hierarchy: the facts of one module
// (its module-level bindings, the modules it imports, whether its namespace
// can be trusted) and the project-wide summary assembled from them.
//
// Every table is an ordered container: names in byte order, module paths
// component by component, class keys by path then name. Iteration order is
// therefore part of what the tables promise, and two preparations over the
// same sources give equal summaries. The summary is immutable once built and
// is shared read-only between the analyses of one run.

#include <compare>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "util/hash.hpp"
#include "util/path.hpp"

namespace zorbek::discovery {

// The cap of every index table of the hierarchy.
inline constexpr std::uint64_t k_hierarchy_table_limit = 65536;

// A root-relative file path with '/' separators; ordered component by
// component.
using ModulePath = std::string;

struct ModulePathLess {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const noexcept {
    return util::compare_path_components(a, b, util::PathSeparators::Slash) < 0;
  }
};

[[nodiscard]] inline bool same_module_path(std::string_view a, std::string_view b) noexcept {
  return util::compare_path_components(a, b, util::PathSeparators::Slash) == 0;
}

// A qualifying class: one plain base written as a dotted name.
struct ClassBinding {
  std::string base;
  bool default_constructor = true;  // no __init__ and no __new__ in the body
  friend bool operator==(const ClassBinding&, const ClassBinding&) = default;
};

// A name bound by a top-level import. `import a.b.c` binds a with module
// "a"; `import a.b.c as x` binds x with module "a.b.c"; `from m import n as
// k` binds k with module "m", name "n" and level = the leading dots.
struct ModuleImportBinding {
  std::string module;
  std::optional<std::string> name;
  std::uint32_t level = 0;
  friend bool operator==(const ModuleImportBinding&, const ModuleImportBinding&) = default;
};

// Anything else, and any name bound more than once.
struct OpaqueBinding {
  friend bool operator==(const OpaqueBinding&, const OpaqueBinding&) = default;
};

using ModuleBindingKind = std::variant<ClassBinding, ModuleImportBinding, OpaqueBinding>;

struct ModuleBinding {
  ModuleBindingKind kind;
  // Start of the top-level statement that first bound the name; 0 for names
  // of a definition header and for names made opaque afterwards.
  std::uint64_t offset = 0;
  friend bool operator==(const ModuleBinding&, const ModuleBinding&) = default;
};

struct ModuleImportFlags {
  bool outside_function = false;  // imported at least once outside any def or lambda body
  bool mutated = false;           // an attribute of what the import bound is written or deleted
  friend bool operator==(const ModuleImportFlags&, const ModuleImportFlags&) = default;
};

// (module text, relative level); level 0 for absolute imports.
using ModuleImportKey = std::pair<std::string, std::uint32_t>;

struct ModuleHierarchyFacts {
  std::map<std::string, ModuleBinding, std::less<>> bindings;
  std::map<std::string, std::uint64_t, std::less<>> imported_modules;  // full dotted name -> first offset
  std::map<ModuleImportKey, ModuleImportFlags> module_imports;
  bool dynamic = false;
  friend bool operator==(const ModuleHierarchyFacts&, const ModuleHierarchyFacts&) = default;
};

struct ClassKey {
  ModulePath path;
  std::string name;
  friend bool operator==(const ClassKey& a, const ClassKey& b) noexcept {
    return same_module_path(a.path, b.path) && a.name == b.name;
  }
  friend std::strong_ordering operator<=>(const ClassKey& a, const ClassKey& b) noexcept {
    if (auto c = util::compare_path_components(a.path, b.path, util::PathSeparators::Slash); c != 0) {
      return c;
    }
    return a.name.compare(b.name) <=> 0;
  }
};

struct ExceptionClassInfo {
  std::optional<ClassKey> parent;  // the direct project base; none when the base is a builtin
  bool raise_safe = false;         // default constructors all the way up to the builtin Exception
  friend bool operator==(const ExceptionClassInfo&, const ExceptionClassInfo&) = default;
};

struct ClassSpelling {
  std::string name;          // a dotted name denoting the class in the module
  std::uint64_t offset = 0;  // usable from this source offset on
  friend bool operator==(const ClassSpelling&, const ClassSpelling&) = default;
};

using ModuleSpellings = std::map<ClassKey, std::vector<ClassSpelling>>;

struct ExceptionHierarchySummary {
  std::map<ModulePath, ModuleHierarchyFacts, ModulePathLess> modules;
  std::map<ModulePath, util::Digest32, ModulePathLess> source_digests;
  std::map<std::string, ModulePath, std::less<>> module_names;
  std::map<ClassKey, ExceptionClassInfo> classes;
  std::map<ModulePath, ModuleSpellings, ModulePathLess> spellings;
  std::map<ClassKey, std::set<ClassKey>> children;
  friend bool operator==(const ExceptionHierarchySummary&, const ExceptionHierarchySummary&) = default;
};

// The text before the first "." (the whole name without one), and the text
// after it.
[[nodiscard]] inline std::string_view dotted_head(std::string_view name) noexcept {
  return name.substr(0, name.find('.'));
}
[[nodiscard]] inline std::optional<std::string_view> dotted_rest(std::string_view name) noexcept {
  const std::size_t dot = name.find('.');
  if (dot == std::string_view::npos) {
    return std::nullopt;
  }
  return name.substr(dot + 1);
}

}  // namespace zorbek::discovery
