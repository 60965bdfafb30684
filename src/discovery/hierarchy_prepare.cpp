/*
 * Fills one summary step by step, each step reading what the earlier ones left there. Paths become
 * dotted names, sources become bindings and imports per module, and the names then make relative
 * imports absolute. Only after that can imports be followed between modules to hide submodule
 * attributes, spread writes and find cycles. Those steps turn bindings opaque or modules dynamic,
 * so class classification and the spelling index come last and see the final marks. The first
 * error ends the run and the half-filled summary is dropped.
 */
#include "discovery/hierarchy_prepare.hpp"

#include <map>
#include <optional>
#include <set>

#include "discovery/hierarchy_builder.hpp"
#include "discovery/hierarchy_naming.hpp"
#include "discovery/hierarchy_resolve.hpp"
#include "discovery/hierarchy_spellings.hpp"
#include "discovery/parse_module.hpp"

namespace zorbek::discovery {
namespace {

using Error = ExceptionHierarchyError;
using Summary = ExceptionHierarchySummary;

constexpr std::size_t k_limit = k_hierarchy_table_limit;
constexpr std::uint64_t k_import_chain_limit = 255;

// Step 1: the names per import root, each decided by the first root that
// yields it; a name two files yield under that root is unusable for good.
std::expected<void, Error> name_modules(Summary& summary, const std::vector<HierarchyInput>& modules,
                                        const std::vector<ModulePath>& roots, const std::vector<ModulePath>& prepared,
                                        const AnalysisCancellation& cancel) {
  // Names taken by earlier roots, including those found ambiguous there, so that a later root
  // cannot revive a name an earlier one made unusable.
  std::set<std::string, std::less<>> claimed;
  for (const ModulePath& root : roots) {
    // An empty value means that two different files claimed the name under this root. The key
    // stays, because dropping it would let a third file take the name as if it were new.
    std::map<std::string, std::optional<ModulePath>, std::less<>> table;
    auto enter = [&](const ModulePath& path) -> std::expected<void, Error> {
      if (cancel.cancelled()) {
        return analysis_cancelled_failure();
      }
      std::optional<std::string> name = module_name_for_path(path, root);
      if (!name) {
        return {};
      }
      auto [it, inserted] = table.try_emplace(std::move(*name), path);
      if (!inserted && it->second && !same_module_path(*it->second, path)) {
        it->second.reset();
      }
      if (table.size() > k_limit) {
        return hierarchy_limit_failure();
      }
      return {};
    };
    for (const HierarchyInput& input : modules) {
      if (auto entered = enter(input.path); !entered) {
        return entered;
      }
    }
    for (const ModulePath& path : prepared) {
      if (auto entered = enter(path); !entered) {
        return entered;
      }
    }
    // Claims wait until all files of the root are entered, when ambiguity is known. With the roots
    // src and "", src/a.py becomes a under the first and src.a under the second, so one file may
    // own several names.
    for (auto& [name, path] : table) {
      const bool fresh = claimed.insert(name).second;
      if (claimed.size() > k_limit) {
        return hierarchy_limit_failure();
      }
      if (fresh && path) {
        summary.module_names.emplace(name, std::move(*path));
      }
    }
  }
  return {};
}

// Step 2: names that contradict the package layout of their ancestors,
// judged on the table before any is removed.
void prune_packages(Summary& summary) {
  std::vector<std::string> conflicts;
  for (const auto& [name, path] : summary.module_names) {
    if (package_chain_conflict(summary.module_names, name, path)) {
      conflicts.push_back(name);
    }
  }
  for (const std::string& name : conflicts) {
    summary.module_names.erase(name);
  }
}

// Step 3: digests of every module, facts of every module that parses.
std::expected<void, Error> build_facts(Summary& summary, const std::vector<HierarchyInput>& modules,
                                       const AnalysisCancellation& cancel, std::string* failing_module) {
  auto failed_on = [&](const HierarchyInput& input, Error error) {
    if (failing_module != nullptr && error.kind != Error::Kind::Cancelled) {
      *failing_module = input.path;
    }
    return AnalysisFailure(error);
  };
  std::uint64_t bindings_total = 0;
  std::uint64_t imports_total = 0;
  for (const HierarchyInput& input : modules) {
    if (cancel.cancelled()) {
      return analysis_cancelled_failure();
    }
    // Taken before parsing, so a module with a syntax error still has its digest when the loop
    // skips it.
    summary.source_digests.insert_or_assign(input.path, util::blake3(input.text));
    ModuleParseResult parsed = parse_python_module(input.text, cancel);
    if (!parsed) {
      // Only broken syntax is tolerated. The module keeps its names but gets no facts, so later
      // lookups in summary.modules miss it; other parse errors end the preparation.
      if (parsed.error().kind == ModuleParseError::Kind::InvalidSyntax) {
        continue;
      }
      return failed_on(input, parsed.error().analysis);
    }
    auto facts = build_exception_hierarchy(parsed->module->body);
    if (!facts) {
      return failed_on(input, facts.error());
    }
    bindings_total += facts->bindings.size();
    imports_total += facts->module_imports.size();
    if (bindings_total > k_limit || imports_total > k_limit) {
      return failed_on(input, Error{Error::Kind::HierarchyLimit, 0});
    }
    summary.modules.insert_or_assign(input.path, std::move(*facts));
  }
  return {};
}

using ReachedNames = std::map<ModulePath, std::set<std::string>, ModulePathLess>;

// Steps 4 and 5: the names under which each module is reached: imported
// absolutely somewhere, the only name of its file, or imported relatively
// from a module reached under a name.
std::expected<ReachedNames, Error> reach_names(const Summary& summary, const AnalysisCancellation& cancel) {
  std::map<ModulePath, std::vector<std::string>, ModulePathLess> names_by_path;
  for (const auto& [name, path] : summary.module_names) {
    names_by_path[path].push_back(name);
  }
  std::set<std::string> reachable;
  for (const auto& [path, facts] : summary.modules) {
    for (const auto& [key, flags] : facts.module_imports) {
      if (key.second == 0 && summary.module_names.contains(key.first)) {
        reachable.insert(key.first);
      }
    }
  }
  // A file with a single name leaves no doubt about how it is reached, so it counts even if
  // nothing imports it. With several names, the imports decide.
  for (const auto& [path, names] : names_by_path) {
    if (names.size() == 1) {
      reachable.insert(names.front());
    }
  }
  ReachedNames reached;
  // Runs until no new name turns up. If pkg/a.py is reached as pkg.a and imports b at level 1,
  // pkg.b is queued when the table has it; reached also as src.pkg.a, it queues src.pkg.b too, so
  // a second name spreads along relative imports.
  while (!reachable.empty()) {
    const std::string name = std::move(reachable.extract(reachable.begin()).value());
    if (cancel.cancelled()) {
      return analysis_cancelled_failure();
    }
    const auto named = summary.module_names.find(name);
    if (named == summary.module_names.end()) {
      continue;
    }
    const ModulePath& path = named->second;
    // A name already handled for this path is dropped here; without this, two modules importing
    // each other relatively would keep the loop running forever.
    if (!reached[path].insert(name).second) {
      continue;
    }
    const auto module = summary.modules.find(path);
    if (module == summary.modules.end()) {
      continue;
    }
    for (const auto& [key, flags] : module->second.module_imports) {
      if (cancel.cancelled()) {
        return analysis_cancelled_failure();
      }
      if (key.second == 0) {
        continue;
      }
      std::optional<std::string> resolved = resolve_relative_import(path, name, key.first, key.second);
      if (resolved && summary.module_names.contains(*resolved)) {
        reachable.insert(std::move(*resolved));
      }
    }
  }
  return reached;
}

// Step 6: relative imports rewritten against the module's own name.
std::expected<void, Error> absolutize_imports(Summary& summary, const ReachedNames& reached,
                                              const AnalysisCancellation& cancel) {
  for (auto& [path, facts] : summary.modules) {
    const auto found = reached.find(path);
    std::optional<std::string> own;
    if (found != reached.end()) {
      // Under two names Python can load the file as two separate modules with distinct classes.
      // The module gets no own name then, so its relative imports have no base, just as for a
      // module that is never reached.
      if (found->second.size() >= 2) {
        facts.dynamic = true;
      } else if (found->second.size() == 1) {
        own = *found->second.begin();
      }
    }
    std::map<ModuleImportKey, ModuleImportFlags> rebuilt;
    for (const auto& [key, flags] : facts.module_imports) {
      if (cancel.cancelled()) {
        return analysis_cancelled_failure();
      }
      std::optional<std::string> module;
      if (key.second == 0) {
        module = key.first;
      } else if (own) {
        module = resolve_relative_import(path, *own, key.first, key.second);
      }
      if (!module) {
        continue;
      }
      // Different spellings can meet on one key: inside pkg.a, pkg.b at level 0 and b at level 1
      // both become pkg.b. The flags are joined with or, so an import outside functions or a write
      // seen in either spelling survives.
      ModuleImportFlags& merged = rebuilt[ModuleImportKey{std::move(*module), 0}];
      merged.outside_function = merged.outside_function || flags.outside_function;
      merged.mutated = merged.mutated || flags.mutated;
    }
    // From here on every key has level 0, which lets the later steps use key.first as a full
    // module name.
    facts.module_imports = std::move(rebuilt);
    for (auto& [name, binding] : facts.bindings) {
      if (cancel.cancelled()) {
        return analysis_cancelled_failure();
      }
      auto* import = std::get_if<ModuleImportBinding>(&binding.kind);
      if (import == nullptr || import->level == 0) {
        continue;
      }
      std::optional<std::string> module;
      if (own) {
        module = resolve_relative_import(path, *own, import->module, import->level);
      }
      if (module) {
        import->module = std::move(*module);
        import->level = 0;
      } else {
        // An opaque binding still occupies the name, so a builtin of the same name stays hidden
        // instead of being found in its place.
        binding.kind = OpaqueBinding{};
      }
    }
  }
  return {};
}

// Collects the imported module names across all modules. The level is ignored, so this must run
// after absolutize_imports.
std::set<std::string> imported_names(const Summary& summary, bool mutated_only) {
  std::set<std::string> out;
  for (const auto& [path, facts] : summary.modules) {
    for (const auto& [key, flags] : facts.module_imports) {
      if (!mutated_only || flags.mutated) {
        out.insert(key.first);
      }
    }
  }
  return out;
}

// Step 7: importing a submodule binds it as an attribute of its package, so
// the package's own binding of that name cannot be trusted.
std::expected<void, Error> hide_submodule_attributes(Summary& summary, const AnalysisCancellation& cancel) {
  for (const std::string& name : imported_names(summary, false)) {
    // Walks the dots from right to left: for a.b.c it looks up c in module a.b, then b in module
    // a. The test for a dot above zero keeps dot - 1 from wrapping around.
    for (std::size_t dot = name.rfind('.'); dot != std::string::npos && dot > 0; dot = name.rfind('.', dot - 1)) {
      if (cancel.cancelled()) {
        return analysis_cancelled_failure();
      }
      const std::string_view prefix = std::string_view(name).substr(0, dot);
      const std::string_view component = std::string_view(name).substr(dot + 1);
      const std::string_view next = component.substr(0, component.find('.'));
      const auto named = summary.module_names.find(prefix);
      if (named == summary.module_names.end()) {
        continue;
      }
      const auto module = summary.modules.find(named->second);
      if (module == summary.modules.end()) {
        continue;
      }
      if (const auto bound = module->second.bindings.find(next); bound != module->second.bindings.end()) {
        bound->second.kind = OpaqueBinding{};
      }
    }
  }
  return {};
}

// Step 8: modules whose attributes some module writes.
std::expected<void, Error> mark_mutated_modules(Summary& summary, const AnalysisCancellation& cancel) {
  const std::set<std::string> mutated = imported_names(summary, true);
  // A write to builtins can change what a bare name such as ValueError means in any module, so all
  // of them lose their certainty.
  if (mutated.contains("builtins")) {
    for (auto& [path, facts] : summary.modules) {
      if (cancel.cancelled()) {
        return analysis_cancelled_failure();
      }
      facts.dynamic = true;
    }
    return {};
  }
  for (const auto& [name, path] : summary.module_names) {
    if (cancel.cancelled()) {
      return analysis_cancelled_failure();
    }
    bool hit = mutated.contains(name);
    // A write to a package counts against the modules below it: for a.b.c the ancestors a and a.b
    // are tried in turn until one is found among the written modules.
    for (std::size_t dot = name.find('.'); !hit && dot != std::string::npos; dot = name.find('.', dot + 1)) {
      hit = mutated.contains(name.substr(0, dot));
    }
    if (hit) {
      if (const auto module = summary.modules.find(path); module != summary.modules.end()) {
        module->second.dynamic = true;
      }
    }
  }
  return {};
}

// Classifies every class binding, then derives the child sets from the recorded direct parents.
// Dynamic marks must be final, since the lookups refuse dynamic modules. The class table needs no
// limit check: it has at most one entry per binding, and build_facts has bounded those.
std::expected<void, Error> classify_classes(Summary& summary, const AnalysisCancellation& cancel) {
  for (const auto& [path, facts] : summary.modules) {
    for (const auto& [name, binding] : facts.bindings) {
      if (!std::holds_alternative<ClassBinding>(binding.kind)) {
        continue;
      }
      if (cancel.cancelled()) {
        return analysis_cancelled_failure();
      }
      ClassKey key{path, name};
      if (std::optional<ExceptionClassInfo> info = classify_exception_class(summary, key)) {
        summary.classes.emplace(std::move(key), std::move(*info));
      }
    }
  }
  for (const auto& [key, info] : summary.classes) {
    if (info.parent) {
      summary.children[*info.parent].insert(key);
    }
  }
  return {};
}

}  // namespace

// Runs one depth-first walk per module. Marks are kept aside and written to the facts only at the
// end, so a cancelled call changes nothing. If a imports b, and b and c import each other, only b
// and c are marked, because the walk from a never comes back to a.
bool mark_import_cycles(ExceptionHierarchySummary& summary, const AnalysisCancellation& cancel) {
  // The modules by index in path order, and each module's import edges (its
  // module-level imports of modules that are in the summary) in key order,
  // resolved once instead of on every walk.
  std::vector<ModuleHierarchyFacts*> facts;
  std::map<std::string_view, std::size_t, ModulePathLess> index;
  for (auto& [path, module] : summary.modules) {
    index.emplace(path, facts.size());
    facts.push_back(&module);
  }
  std::vector<std::vector<std::size_t>> edges(facts.size());
  for (std::size_t x = 0; x < facts.size(); ++x) {
    for (const auto& [key, flags] : facts[x]->module_imports) {
      // An import inside a function runs when the function is called, not while the module loads,
      // so it adds no edge.
      if (key.second != 0 || !flags.outside_function) {
        continue;
      }
      const auto named = summary.module_names.find(key.first);
      if (named == summary.module_names.end()) {
        continue;
      }
      if (const auto target = index.find(named->second); target != index.end()) {
        edges[x].push_back(target->second);
      }
    }
  }
  std::vector<bool> marked(facts.size(), false);
  // Visited marks carry the start they belong to, so no set is cleared
  // between walks.
  std::vector<std::size_t> visited_by(facts.size(), facts.size());
  std::vector<std::pair<std::size_t, std::uint64_t>> stack;
  for (std::size_t start = 0; start < facts.size(); ++start) {
    stack.assign(1, {start, 0});
    while (!stack.empty()) {
      const auto [x, depth] = stack.back();
      stack.pop_back();
      if (cancel.cancelled()) {
        return true;
      }
      // Tested before the visited check, so even a module already seen ends the walk when it turns
      // up at step 256.
      if (depth > k_import_chain_limit) {
        marked[start] = true;
        break;
      }
      if (visited_by[x] == start) {
        continue;
      }
      visited_by[x] = start;
      for (const std::size_t y : edges[x]) {
        // The start is never pushed again, and a module importing itself is caught here too. The
        // walk goes on after a hit, which cannot change the mark.
        if (y == start) {
          marked[start] = true;
        } else {
          stack.emplace_back(y, depth + 1);
        }
      }
    }
  }
  for (std::size_t x = 0; x < facts.size(); ++x) {
    if (marked[x]) {
      facts[x]->dynamic = true;
    }
  }
  return false;
}

std::expected<ExceptionHierarchySummary, ExceptionHierarchyError> prepare_exception_hierarchy(
    const std::vector<HierarchyInput>& modules, const std::vector<ModulePath>& import_roots,
    const std::vector<ModulePath>& prepared_input_paths, const AnalysisCancellation& cancel,
    std::string* failing_module) {
  Summary summary;
  if (auto named = name_modules(summary, modules, import_roots, prepared_input_paths, cancel); !named) {
    return AnalysisFailure(named.error());
  }
  // Pruned before reachability is computed, so a name that contradicts its package neither counts
  // as a name of its file nor attracts imports.
  prune_packages(summary);
  if (auto built = build_facts(summary, modules, cancel, failing_module); !built) {
    return AnalysisFailure(built.error());
  }
  auto reached = reach_names(summary, cancel);
  if (!reached) {
    return AnalysisFailure(reached.error());
  }
  if (auto done = absolutize_imports(summary, *reached, cancel); !done) {
    return AnalysisFailure(done.error());
  }
  if (auto done = hide_submodule_attributes(summary, cancel); !done) {
    return AnalysisFailure(done.error());
  }
  if (auto done = mark_mutated_modules(summary, cancel); !done) {
    return AnalysisFailure(done.error());
  }
  if (mark_import_cycles(summary, cancel)) {
    return analysis_cancelled_failure();
  }
  if (auto done = classify_classes(summary, cancel); !done) {
    return AnalysisFailure(done.error());
  }
  if (auto done = build_spelling_index(summary, cancel); !done) {
    return AnalysisFailure(done.error());
  }
  return summary;
}

std::expected<ExceptionHierarchySummary, ExceptionHierarchyError> prepare_file_exception_hierarchy(
    const std::vector<HierarchyInput>& modules, const std::vector<ModulePath>& import_roots,
    const AnalysisCancellation& cancel) {
  // No prepared paths take part, and failing_module stays null, so the caller learns the error but
  // not which module caused it.
  return prepare_exception_hierarchy(modules, import_roots, {}, cancel);
}

}  // namespace zorbek::discovery
