/*
 * Lists, for each module with facts, the dotted names by which it can refer to a classified
 * exception class, with the offset from which each is valid. Candidates come from the module's own
 * bindings and, for whole-module imports, from the members of the imported modules. Each one goes
 * through resolve_exception_class, so the index agrees with the resolver. It needs summary.classes
 * complete, and one budget covers the spellings of all modules together.
 */
#include "discovery/hierarchy_spellings.hpp"

#include <algorithm>
#include <limits>

#include "discovery/hierarchy_resolve.hpp"

namespace zorbek::discovery {
namespace {

// Resolution here ignores position; the offset stored with each spelling carries that information
// instead.
constexpr std::uint64_t k_everything_visible = std::numeric_limits<std::uint64_t>::max();

struct Budget {
  std::uint64_t left = k_hierarchy_table_limit;
};

bool add_spelling(ModuleSpellings& map, const ClassKey& key, std::string name, std::uint64_t offset, Budget& budget) {
  if (budget.left == 0) {
    return false;
  }
  map[key].push_back(ClassSpelling{std::move(name), offset});
  --budget.left;
  return true;
}

}  // namespace

std::expected<void, ExceptionHierarchyError> build_spelling_index(ExceptionHierarchySummary& summary,
                                                                  const AnalysisCancellation& cancel) {
  Budget budget;
  for (const auto& [path, facts] : summary.modules) {
    ModuleSpellings map;
    for (const auto& [name, binding] : facts.bindings) {
      if (cancel.cancelled()) {
        return AnalysisFailure(ExceptionHierarchyError::cancelled());
      }
      if (std::optional<ClassKey> key = resolve_exception_class(summary, path, name, k_everything_visible);
          key && summary.classes.contains(*key)) {
        if (!add_spelling(map, *key, name, binding.offset, budget)) {
          return hierarchy_limit_failure();
        }
      }
      const auto* import = std::get_if<ModuleImportBinding>(&binding.kind);
      if (import == nullptr || import->name) {
        continue;
      }
      // The modules named m or m.<anything>: m itself, then the range of
      // names starting with "m." in the ordered table.
      const std::string& m = import->module;
      const std::string prefix = m + ".";
      auto visit_module = [&](const std::string& module_name,
                              const ModulePath& module_path) -> std::expected<void, ExceptionHierarchyError> {
        // Skips modules this one does not import by their full name, whose members the resolver
        // would refuse one by one.
        const auto imported = facts.imported_modules.find(module_name);
        const auto target = summary.modules.find(module_path);
        if (imported == facts.imported_modules.end() || target == summary.modules.end()) {
          return {};
        }
        // With import pkg as p, the module pkg.sub gives "p.sub." and its member Err the spelling
        // p.sub.Err; for pkg itself the middle part is empty.
        const std::string spelled_module = name + module_name.substr(m.size()) + ".";
        for (const auto& [member, member_binding] : target->second.bindings) {
          if (cancel.cancelled()) {
            return AnalysisFailure(ExceptionHierarchyError::cancelled());
          }
          std::string spelling = spelled_module + member;
          if (std::optional<ClassKey> key = resolve_exception_class(summary, path, spelling, k_everything_visible);
              key && summary.classes.contains(*key)) {
            // The spelling works only once the local name is bound and the module is imported,
            // hence the later of the two offsets.
            if (!add_spelling(map, *key, std::move(spelling), std::max(binding.offset, imported->second), budget)) {
              return hierarchy_limit_failure();
            }
          }
        }
        return {};
      };
      if (const auto exact = summary.module_names.find(m); exact != summary.module_names.end()) {
        if (auto visited = visit_module(exact->first, exact->second); !visited) {
          return visited;
        }
      }
      for (auto it = summary.module_names.lower_bound(prefix);
           it != summary.module_names.end() && it->first.starts_with(prefix); ++it) {
        if (auto visited = visit_module(it->first, it->second); !visited) {
          return visited;
        }
      }
    }
    for (auto& [key, list] : map) {
      // Members of pkg are added before those of its submodules, so p.z can arrive ahead of
      // p.a.Err and the list needs sorting.
      std::ranges::sort(list, [](const ClassSpelling& a, const ClassSpelling& b) {
        return a.name != b.name ? a.name < b.name : a.offset < b.offset;
      });
    }
    // Stored even when empty, so each module with facts has an entry.
    summary.spellings.insert_or_assign(path, std::move(map));
  }
  return {};
}

}  // namespace zorbek::discovery
