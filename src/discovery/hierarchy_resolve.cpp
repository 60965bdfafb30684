/*
 * Follows a name from the binding of its first part, through at most one import, to a class or a
 * builtin exception, and climbs base classes with the same lookups. Any doubt on the way ends in
 * none. The module of an import binding is taken as absolute and its level is not read, so
 * relative imports must be rewritten beforehand, and dynamic marks must be final.
 */
#include "discovery/hierarchy_resolve.hpp"

#include <set>

#include "discovery/hierarchy_naming.hpp"

namespace zorbek::discovery {
namespace {

constexpr int k_classification_steps = 256;

const ModuleHierarchyFacts* usable(const std::map<ModulePath, ModuleHierarchyFacts, ModulePathLess>& modules,
                                   std::string_view path) {
  const auto found = modules.find(path);
  if (found == modules.end() || found->second.dynamic) {
    return nullptr;
  }
  return &found->second;
}

}  // namespace

std::optional<ClassKey> resolve_exception_class(const ExceptionHierarchySummary& summary, std::string_view path,
                                                std::string_view name, std::uint64_t visible_from) {
  const ModuleHierarchyFacts* facts = usable(summary.modules, path);
  if (facts == nullptr) {
    return std::nullopt;
  }
  const std::string_view head = dotted_head(name);
  const std::optional<std::string_view> rest = dotted_rest(name);
  const auto bound = facts->bindings.find(head);
  if (bound == facts->bindings.end() || bound->second.offset > visible_from) {
    return std::nullopt;
  }
  std::string target_module;
  std::string_view class_name;
  if (std::holds_alternative<ClassBinding>(bound->second.kind)) {
    if (rest) {
      return std::nullopt;
    }
    return ClassKey{std::string(path), std::string(head)};
  }
  const auto* import = std::get_if<ModuleImportBinding>(&bound->second.kind);
  if (import == nullptr) {
    return std::nullopt;
  }
  // Without an imported name the binding stands for a whole module. With import pkg as p, the name
  // p.sub.Err leaves the rest sub.Err, which gives the target module pkg.sub and the class name
  // Err.
  if (!import->name) {
    if (!rest) {
      return std::nullopt;
    }
    const std::size_t last_dot = rest->rfind('.');
    target_module = import->module;
    if (last_dot == std::string_view::npos) {
      class_name = *rest;
    } else {
      target_module += '.';
      target_module += rest->substr(0, last_dot);
      class_name = rest->substr(last_dot + 1);
    }
    if (class_name.empty()) {
      return std::nullopt;
    }
    // A binding for pkg does not prove that pkg.sub was loaded, so the full target must itself be
    // among this module's imports, at or before visible_from.
    const auto imported = facts->imported_modules.find(target_module);
    if (imported == facts->imported_modules.end() || imported->second > visible_from) {
      return std::nullopt;
    }
  } else {
    if (rest) {
      return std::nullopt;
    }
    target_module = import->module;
    class_name = *import->name;
    if (class_name.empty()) {
      return std::nullopt;
    }
  }
  const auto named = summary.module_names.find(target_module);
  if (named == summary.module_names.end()) {
    return std::nullopt;
  }
  const ModuleHierarchyFacts* target = usable(summary.modules, named->second);
  if (target == nullptr) {
    return std::nullopt;
  }
  // The target must define the class itself; a name it merely imports is refused. The binding's
  // offset belongs to another file, so it is not compared with visible_from.
  const auto cls = target->bindings.find(class_name);
  if (cls == target->bindings.end() || !std::holds_alternative<ClassBinding>(cls->second.kind)) {
    return std::nullopt;
  }
  return ClassKey{named->second, std::string(class_name)};
}

std::optional<std::string> resolve_builtin_exception(
    const std::map<ModulePath, ModuleHierarchyFacts, ModulePathLess>& modules, std::string_view path,
    std::string_view name, std::uint64_t visible_from) {
  const ModuleHierarchyFacts* facts = usable(modules, path);
  if (facts == nullptr) {
    return std::nullopt;
  }
  // A name the module binds anywhere, even after visible_from, is not taken for the builtin.
  if (name.find('.') == std::string_view::npos && !facts->bindings.contains(name)) {
    return is_builtin_exception_class(name) ? std::optional<std::string>(name) : std::nullopt;
  }
  const auto bound = facts->bindings.find(dotted_head(name));
  if (bound == facts->bindings.end() || bound->second.offset > visible_from) {
    return std::nullopt;
  }
  const auto* import = std::get_if<ModuleImportBinding>(&bound->second.kind);
  if (import == nullptr || import->module != "builtins") {
    return std::nullopt;
  }
  const std::optional<std::string_view> rest = dotted_rest(name);
  std::string_view candidate;
  if (import->name) {
    if (rest) {
      return std::nullopt;
    }
    candidate = *import->name;
  } else {
    if (!rest) {
      return std::nullopt;
    }
    candidate = *rest;
  }
  // The answer is the builtin's own name, not the local one: after from builtins import ValueError
  // as VE, the name VE gives ValueError.
  return is_builtin_exception_class(candidate) ? std::optional<std::string>(candidate) : std::nullopt;
}

// For B(A) with A(Exception), step 0 records A as the parent and step 1 ends at Exception; a class
// based directly on a builtin has no parent. The flag is true only when every class on the way has
// a default constructor and the end is exactly Exception, so a chain ending at ValueError gives
// false.
std::optional<ExceptionClassInfo> classify_exception_class(const ExceptionHierarchySummary& summary,
                                                           const ClassKey& key) {
  ClassKey current = key;
  std::optional<ClassKey> parent;
  bool all_default = true;
  std::set<ClassKey> visited;
  for (int step = 0;; ++step) {
    if (step == k_classification_steps) {
      return std::nullopt;
    }
    // Stops base cycles, including class ValueError(ValueError): the class itself binds the name,
    // so the base is no builtin and resolves back to the same class.
    if (!visited.insert(current).second) {
      return std::nullopt;
    }
    const ModuleHierarchyFacts* facts = usable(summary.modules, current.path);
    if (facts == nullptr) {
      return std::nullopt;
    }
    const auto bound = facts->bindings.find(current.name);
    if (bound == facts->bindings.end()) {
      return std::nullopt;
    }
    const auto* cls = std::get_if<ClassBinding>(&bound->second.kind);
    if (cls == nullptr) {
      return std::nullopt;
    }
    all_default = all_default && cls->default_constructor;
    const std::uint64_t offset = bound->second.offset;
    if (std::optional<std::string> builtin =
            resolve_builtin_exception(summary.modules, current.path, cls->base, offset)) {
      return ExceptionClassInfo{std::move(parent), all_default && *builtin == "Exception"};
    }
    std::optional<ClassKey> next = resolve_exception_class(summary, current.path, cls->base, offset);
    if (!next) {
      return std::nullopt;
    }
    if (step == 0) {
      parent = *next;
    }
    current = std::move(*next);
  }
}

}  // namespace zorbek::discovery
