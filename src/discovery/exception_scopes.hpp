#pragma once
// The exception-scope pass: the names of one module resolved through
// Python's lexical scopes (module, function and lambda bodies, class bodies,
// comprehensions; global and nonlocal declarations, the class-body lookup
// rule, private-name mangling and the implicit __class__), and the binding
// facts the hierarchy builder needs before it trusts a class name: which
// bindings come from which imports, which modules are imported outside any
// function, which bindings are assigned from which, which have attributes
// written or deleted, which names are declared global, and whether the
// module uses dynamic namespace operations.
//
// One pass over one module; it keeps no depth counter (the tree has passed
// the nesting check) and reads no cancellation flag (its callers check
// between modules). Its tables are capped: once one of them reaches 65537
// entries, or the scopes or names pass their limits, the pass stops and sets
// `stopped`, which its caller turns into a hierarchy-limit failure.

#include <compare>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "discovery/hierarchy_summary.hpp"
#include "discovery/name_sets.hpp"
#include "python/ast.hpp"

namespace zorbek::discovery {

// One resolved binding: the name after mangling, and the scope that binds
// it (0 for module level).
struct BindingKey {
  std::string name;
  std::uint64_t scope_id = 0;
  friend bool operator==(const BindingKey&, const BindingKey&) = default;
  friend std::strong_ordering operator<=>(const BindingKey& a, const BindingKey& b) noexcept {
    if (auto c = a.name.compare(b.name) <=> 0; c != 0) {
      return c;
    }
    return a.scope_id <=> b.scope_id;
  }
};

struct ImportTarget {
  std::string module;
  std::uint32_t level = 0;
  friend bool operator==(const ImportTarget&, const ImportTarget&) = default;
};

// What the pass leaves behind for the builder.
struct ExceptionScopeTables {
  NameSet global_names;  // declared global anywhere (after mangling)
  bool dynamic_namespace = false;
  std::map<ModuleImportKey, ModuleImportFlags> module_imports;  // `mutated` is always clear here
  std::map<BindingKey, ImportTarget> import_bindings;
  std::set<std::pair<BindingKey, BindingKey>> alias_edges;  // (target, source)
  std::set<BindingKey> mutated_bindings;
  bool stopped = false;  // a limit was reached; the tables are incomplete
};

// Runs the pass over a module's top-level statements.
[[nodiscard]] ExceptionScopeTables run_exception_scopes(python::Nodes<const python::Stmt> body);

// The dotted name of a name or of an attribute chain over names ("a.b.c");
// none for any other expression, or an attribute of one.
[[nodiscard]] std::optional<std::string> expression_dotted_name(const python::Expr& expr);

// The private-name mangling of `name` inside class `class_name`:
// "_" + class name without leading "_" + name, for a name of two or more
// bytes starting but not ending with "__"; none when no mangling applies
// (also for a class named only with underscores).
[[nodiscard]] std::optional<std::string> mangle_private_name(std::string_view class_name, std::string_view name);

// The callees that make a namespace dynamic, by exact dotted name: exec,
// eval, vars, locals, globals, setattr, delattr, __import__.
[[nodiscard]] bool is_dynamic_namespace_call(std::string_view callee) noexcept;

}  // namespace zorbek::discovery
