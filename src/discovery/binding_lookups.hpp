#pragma once
// The questions the operators ask of a module's `BindingFacts`, each answered
// from one recorded use and a walk up the scope chain; and the collection of
// the names one function body binds or declares, for the flow facts.
// All lookups only read the facts and never fail: a missing use or timeline
// is an answer.

#include <cstdint>
#include <string_view>

#include "discovery/bindings.hpp"
#include "discovery/visitor.hpp"

namespace zorbek::discovery {

// Whether `name` is bound, at the moment `sequence`, in the scopes a use in
// scope `scope` sees. Callers pass a use's scope and sequence with
// `first` set.
[[nodiscard]] BindingState resolve_name_state(const BindingFacts& facts, std::uint32_t scope, std::string_view name,
                                              bool first, std::uint64_t sequence);

// The state of `name` in a module or class scope's timeline after the
// bindings up to `sequence`; unbound without a timeline.
[[nodiscard]] BindingState timeline_state_at(const ScopeRecord& scope, std::string_view name, std::uint64_t sequence);

// The continuation of `resolve_name_state` past a class scope whose own
// timeline says unbound.
[[nodiscard]] BindingState resolve_past_class(const BindingFacts& facts, bool has_parent, std::uint32_t parent,
                                              std::string_view name, std::uint64_t sequence);

enum class NameBindingClass : std::uint8_t {
  unbound_on_chain = 0,  // the use sees the builtin (or an undefined global)
  local = 1,             // a function, comprehension or type-parameter local
  bound_or_unknown = 2,  // bound at module or class level, or not decidable
};

// Whether the name used at `offset` is bound anywhere on its scope chain,
// regardless of time.
[[nodiscard]] NameBindingClass classify_name_binding(const BindingFacts& facts, std::uint64_t offset,
                                                     std::string_view name);

// The module binds `name` exactly once, unconditionally, and is not dynamic.
[[nodiscard]] bool namespace_name_known(const BindingFacts& facts, std::string_view name);

// Whether the use of `name` at `node` reaches that one module-level binding.
[[nodiscard]] bool namespace_binding_at(const BindingFacts& facts, const python::Node& node, std::string_view name);

// Whether the name used at an annotation's `offset` still means its
// module-level (import) binding; `when_locally_bound` is the answer for a
// name the use's own scopes bind.
[[nodiscard]] bool annotation_facts_lookup(const BindingFacts& facts, std::uint64_t offset, std::string_view name,
                                           bool when_locally_bound);

// The names the statements of one body bind (nested defs and classes only by
// their own names), the names it declares global or nonlocal, and whether it
// holds a star import other than from typing or collections.abc.
class LocalNamesVisitor : public Visitor<LocalNamesVisitor> {
 public:
  void visit_stmt(const python::Stmt& stmt);
  void visit_expr(const python::Expr& expr);
  void visit_pattern(const python::Pattern& pattern);
  void visit_except_handler(const python::ExceptHandler& handler);

  NameHashSet names;
  NameHashSet declared;
  bool star_import = false;

 private:
  void add_target(const python::Expr& target);
};

// The names of the global and nonlocal statements of one body, outside
// nested definitions.
class GlobalNonlocalCollector : public Visitor<GlobalNonlocalCollector> {
 public:
  void visit_stmt(const python::Stmt& stmt);
  NameHashSet global_names;
  NameHashSet nonlocal_names;
};

}  // namespace zorbek::discovery
