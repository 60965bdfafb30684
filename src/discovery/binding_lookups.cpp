/*
 * Answers questions about names from the recorded scopes of Python source: whether a name is bound
 * at a point, and which kind of scope it resolves to. A lookup starts from a scope index or from
 * the use recorded at a source offset, then climbs the parent links, hiding class names from
 * nested scopes and following global and nonlocal declarations. Dynamic scopes and scopes with
 * has_bases lead to the uncertain answer. The lookups only read the facts. The visitors at the end
 * work on the syntax tree instead and gather the names that statements bind or declare.
 */
#include "discovery/binding_lookups.hpp"

#include <algorithm>
#include <vector>

#include "util/fatal.hpp"

namespace zorbek::discovery {

namespace py = ::zorbek::python;

namespace {

// Indices come from parent links and recorded uses, so one out of range means inconsistent facts
// and goes to fatal_internal instead of yielding a guessed answer.
const ScopeRecord& scope_at(const BindingFacts& facts, std::uint32_t index) {
  if (index >= facts.scopes.size()) {
    util::fatal_internal("scope index lies outside the scope list");
  }
  return facts.scopes[index];
}

// The first module scope of the list; facts always have one at index 0.
const ScopeRecord* first_module(const BindingFacts& facts) {
  for (const ScopeRecord& s : facts.scopes) {
    if (s.kind == ScopeKind::module) {
      return &s;
    }
  }
  return nullptr;
}

// Climbing from `scope`'s parent for a nonlocal declaration: the first
// function or comprehension scope that has the name as a local.
bool nonlocal_target_found(const BindingFacts& facts, const ScopeRecord& scope, std::string_view name) {
  std::optional<std::uint32_t> at = scope.parent;
  while (at) {
    const ScopeRecord& s = scope_at(facts, *at);
    // Class, module and type_params scopes are climbed through without a test, since Python's
    // nonlocal reaches only names of enclosing functions.
    if ((s.kind == ScopeKind::function || s.kind == ScopeKind::comprehension) && s.local_names.contains(name)) {
      return true;
    }
    at = s.parent;
  }
  return false;
}

}  // namespace

// A name with no timeline, or one asked for before its first entry, is unbound.
BindingState timeline_state_at(const ScopeRecord& scope, std::string_view name, std::uint64_t sequence) {
  const auto it = scope.timelines.find(name);
  if (it == scope.timelines.end()) {
    return BindingState::unbound;
  }
  const std::vector<ResolvedState>& resolved = it->second.resolved;
  // upper_bound finds the first entry past the sequence, so the entry before it is the one in
  // force; `resolved` must be sorted by sequence. With entries at 3 and 7, a query at 5 takes
  // entry 3, one at 7 takes entry 7, and one at 2 gives unbound.
  const auto after = std::ranges::upper_bound(resolved, sequence, {}, &ResolvedState::sequence);
  if (after == resolved.begin()) {
    return BindingState::unbound;
  }
  return std::prev(after)->state;
}

// While `first` holds, the use runs in step with the scope reached, so its sequence can be
// compared with that scope's timeline. Climbing out of a function or comprehension clears it,
// because such a body may run later; the module then answers from its whole set of bound names,
// with maybe_bound at best.
BindingState resolve_name_state(const BindingFacts& facts, std::uint32_t index, std::string_view name, bool first,
                                std::uint64_t sequence) {
  while (true) {
    const ScopeRecord& s = scope_at(facts, index);
    // Names of a class body are invisible to the functions nested in it, so a class counts only
    // while `first` holds.
    if (s.kind == ScopeKind::class_ && !first) {
      if (!s.parent) {
        return BindingState::unbound;
      }
      index = *s.parent;
      continue;
    }
    // A global declaration bypasses the enclosing scopes. The module's order is not consulted, so
    // even a name it binds is no more than maybe_bound.
    if (s.kind != ScopeKind::module && s.global_names.contains(name)) {
      const ScopeRecord* module = first_module(facts);
      if (module == nullptr || module->dynamic) {
        return BindingState::maybe_bound;
      }
      return module->bound_names.contains(name) ? BindingState::maybe_bound : BindingState::unbound;
    }
    // This precedes the timeline test, so has_bases gives maybe_bound even where the timeline
    // would say bound.
    if (s.has_bases) {
      return BindingState::maybe_bound;
    }
    if (s.nonlocal_names.contains(name)) {
      return nonlocal_target_found(facts, s, name) ? BindingState::bound : BindingState::maybe_bound;
    }
    switch (s.kind) {
      case ScopeKind::module:
        if (first) {
          return timeline_state_at(s, name, sequence);
        }
        return s.dynamic || s.bound_names.contains(name) ? BindingState::maybe_bound : BindingState::unbound;
      case ScopeKind::class_: {
        const BindingState d = timeline_state_at(s, name, sequence);
        if (d != BindingState::unbound) {
          return d;
        }
        // A name still unbound in the class body is looked up further out, as Python does; a
        // maybe_bound state has already returned above.
        return resolve_past_class(facts, s.parent.has_value(), s.parent.value_or(0), name, sequence);
      }
      case ScopeKind::type_params:
        if (s.local_names.contains(name)) {
          return BindingState::bound;
        }
        // `first` keeps its value here, so a module reached next still answers by its timeline.
        break;
      case ScopeKind::function:
      case ScopeKind::comprehension:
        if (s.local_names.contains(name)) {
          return BindingState::bound;
        }
        // Locals are tested before this, so a dynamic function still reports them as bound.
        if (s.dynamic) {
          return BindingState::maybe_bound;
        }
        first = false;
        break;
    }
    if (!s.parent) {
      return BindingState::unbound;
    }
    index = *s.parent;
  }
}

// Continues a lookup that a class body left unbound. Outer classes are skipped. The module is
// asked with `first` true, because a class body outside functions runs within the module's
// sequence; a function is asked with `first` false. The two functions cannot recurse without end:
// the module case returns at once, and with `first` false no class calls back here.
BindingState resolve_past_class(const BindingFacts& facts, bool has_parent, std::uint32_t index, std::string_view name,
                                std::uint64_t sequence) {
  if (!has_parent) {
    return BindingState::unbound;
  }
  while (true) {
    const ScopeRecord& s = scope_at(facts, index);
    switch (s.kind) {
      case ScopeKind::module: return resolve_name_state(facts, index, name, true, sequence);
      case ScopeKind::function:
      case ScopeKind::comprehension: return resolve_name_state(facts, index, name, false, sequence);
      case ScopeKind::type_params:
        if (s.local_names.contains(name)) {
          return BindingState::bound;
        }
        break;
      case ScopeKind::class_: break;
    }
    if (!s.parent) {
      return BindingState::unbound;
    }
    index = *s.parent;
  }
}

// Sequence plays no part here, so a name bound anywhere in the module gives bound_or_unknown even
// when the use comes earlier. An offset with no recorded use gives the same answer, since its
// scope is not known.
NameBindingClass classify_name_binding(const BindingFacts& facts, std::uint64_t offset, std::string_view name) {
  const auto use = facts.uses.find(offset);
  if (use == facts.uses.end()) {
    return NameBindingClass::bound_or_unknown;
  }
  std::uint32_t index = use->second.scope;
  bool first = true;
  while (true) {
    const ScopeRecord& s = scope_at(facts, index);
    const bool skipped_class = s.kind == ScopeKind::class_ && !first;
    if (!skipped_class) {
      if (s.kind != ScopeKind::module && s.global_names.contains(name)) {
        const ScopeRecord* module = first_module(facts);
        return module != nullptr && (module->dynamic || module->bound_names.contains(name))
                   ? NameBindingClass::bound_or_unknown
                   : NameBindingClass::unbound_on_chain;
      }
      if (s.has_bases) {
        return NameBindingClass::bound_or_unknown;
      }
      if (s.nonlocal_names.contains(name)) {
        return nonlocal_target_found(facts, s, name) ? NameBindingClass::local : NameBindingClass::bound_or_unknown;
      }
      switch (s.kind) {
        case ScopeKind::module:
        case ScopeKind::class_:
          // A class that binds the name gives bound_or_unknown and not local, because a class body
          // can read a name before binding it and then gets the outer one.
          if (s.dynamic || s.bound_names.contains(name)) {
            return NameBindingClass::bound_or_unknown;
          }
          break;
        case ScopeKind::function:
        case ScopeKind::comprehension:
          if (s.local_names.contains(name)) {
            return NameBindingClass::local;
          }
          if (s.dynamic) {
            return NameBindingClass::bound_or_unknown;
          }
          break;
        case ScopeKind::type_params:
          if (s.local_names.contains(name)) {
            return NameBindingClass::local;
          }
          break;
      }
    }
    // Type parameters leave `first` standing, so a class directly around them is still searched;
    // Python lets them see the class's names.
    if (s.kind != ScopeKind::type_params) {
      first = false;
    }
    if (!s.parent) {
      return NameBindingClass::unbound_on_chain;
    }
    index = *s.parent;
  }
}

// True only if the module is not dynamic and binds the name exactly once, unconditionally; two
// plain assignments already give false.
bool namespace_name_known(const BindingFacts& facts, std::string_view name) {
  if (facts.scopes.empty()) {
    util::fatal_internal("binding facts hold the module scope");
  }
  const ScopeRecord& module = facts.scopes[0];
  if (module.dynamic) {
    return false;
  }
  const auto it = module.timelines.find(name);
  return it != module.timelines.end() && it->second.bindings.size() == 1 &&
         it->second.bindings[0].kind == BindingKind::unconditional;
}

// Tells whether a use at this node resolves to the module's single binding, which holds only if no
// scope on the way up touches the name. It does not compare the order of use and binding.
bool namespace_binding_at(const BindingFacts& facts, const py::Node& node, std::string_view name) {
  // Inside a class Python mangles names with two leading underscores, so the text would not be the
  // name looked up. The test is broader than that and refuses dunder names too.
  if (!namespace_name_known(facts, name) || name.starts_with("__")) {
    return false;
  }
  const auto use = facts.uses.find(node.range.start);
  if (use == facts.uses.end() || use->second.in_handler) {
    return false;
  }
  const std::uint32_t own = use->second.scope;
  std::uint32_t index = own;
  while (true) {
    const ScopeRecord& s = scope_at(facts, index);
    if (s.kind == ScopeKind::module) {
      return true;
    }
    if (s.kind == ScopeKind::class_) {
      // A use directly in a class body is refused even if the class never binds the name. An outer
      // class is passed over, since nested scopes cannot see its names.
      if (index == own) {
        return false;
      }
    } else if (s.dynamic || s.local_names.contains(name) || s.nonlocal_names.contains(name) ||
               s.bound_names.contains(name)) {
      return false;
    }
    if (!s.parent) {
      return false;
    }
    index = *s.parent;
  }
}

// Returns true if the climb ends without a scope that binds the name or leaves it in doubt, and
// false for doubt or an unrecorded offset. Where a scope does bind it, with no watched rebinding
// at or after the use, the caller's `when_locally_bound` is the answer.
bool annotation_facts_lookup(const BindingFacts& facts, std::uint64_t offset, std::string_view name,
                             bool when_locally_bound) {
  const auto use = facts.uses.find(offset);
  if (use == facts.uses.end()) {
    return false;
  }
  const std::uint64_t q = use->second.sequence;
  const ScopeRecord& own = scope_at(facts, use->second.scope);
  if (own.private_prefix) {
    // Refuses names that mangling affects. With prefix "_C", `__x` is refused because Python would
    // rewrite it, and `_C__x` because it is spelled like a rewritten name; `__init__` passes, as
    // dunder names are not mangled.
    const bool dunder = name.size() >= 2 && name.starts_with("__") && name.ends_with("__");
    if (!dunder) {
      if (name.starts_with("__")) {
        return false;
      }
      if (name.starts_with(*own.private_prefix) && name.substr(own.private_prefix->size()).starts_with("__")) {
        return false;
      }
    }
  }
  // This shortcut follows the mangling test, so a mangled name is refused even in an unevaluated
  // annotation.
  if (when_locally_bound && facts.unevaluated_annotations.contains(offset)) {
    return true;
  }
  std::uint32_t index = use->second.scope;
  bool first = true;
  while (true) {
    const ScopeRecord& s = scope_at(facts, index);
    if (s.kind == ScopeKind::class_ && !first) {
      if (!s.parent) {
        return true;
      }
      index = *s.parent;
      continue;
    }
    if (s.kind != ScopeKind::module && s.global_names.contains(name)) {
      // Relies on the module being scope 0. The kind test above keeps a global statement at module
      // level from sending the loop back here forever.
      index = 0;
      first = false;
      continue;
    }
    if (s.has_bases) {
      return false;
    }
    if (s.nonlocal_names.contains(name)) {
      std::optional<std::uint32_t> at = s.parent;
      std::optional<std::uint32_t> found;
      while (at) {
        const ScopeRecord& up = scope_at(facts, *at);
        // Only function scopes count here, while nonlocal_target_found also accepts
        // comprehensions. The climb resumes at the scope found, so its dynamic flag and rebindings
        // still apply; with no target the result is true.
        if (up.kind == ScopeKind::function && up.local_names.contains(name)) {
          found = at;
          break;
        }
        at = up.parent;
      }
      if (!found) {
        return true;
      }
      index = *found;
      first = false;
      continue;
    }
    if (s.dynamic) {
      return false;
    }
    const auto rebind = s.watched_rebinds.find(name);
    // A rebinding at or after the use makes the name unreliable: for a use at 5, a rebinding at 5
    // or 9 gives false, while one at 3 counts as an ordinary local binding below.
    if (rebind != s.watched_rebinds.end() && rebind->second >= q) {
      return false;
    }
    if (s.local_names.contains(name) || rebind != s.watched_rebinds.end()) {
      return when_locally_bound;
    }
    if (s.kind != ScopeKind::type_params) {
      first = false;
    }
    if (!s.parent) {
      return true;
    }
    index = *s.parent;
  }
}

// ---- Local-name collection --------------------------------------------------

void LocalNamesVisitor::add_target(const py::Expr& target) {
  std::vector<std::string_view> found;
  // One target can hold several names, as in `for a, (b, c) in v`.
  collect_target_names(target, found);
  for (std::string_view n : found) {
    names.emplace(n);
  }
}

// Records what the statement itself binds, then walks into it so that nested blocks add their
// names too. Function and class definitions return early, because the names in their bodies belong
// to another scope.
void LocalNamesVisitor::visit_stmt(const py::Stmt& stmt) {
  using K = py::NodeKind;
  switch (stmt.kind) {
    case K::FunctionDef: {
      // Only the walrus targets of what the def evaluates in this scope.
      const auto& n = *py::as<py::FunctionDef>(&stmt);
      names.emplace(n.name->text);
      for (const py::Decorator* d : n.decorators) {
        visit_decorator(*d);
      }
      if (n.type_params != nullptr) {
        visit_type_params(*n.type_params);
      }
      visit_parameters(*n.parameters);
      if (n.returns != nullptr) {
        visit_annotation(*n.returns);
      }
      return;
    }
    case K::ClassDef: {
      const auto& n = *py::as<py::ClassDef>(&stmt);
      names.emplace(n.name->text);
      for (const py::Decorator* d : n.decorators) {
        visit_decorator(*d);
      }
      if (n.type_params != nullptr) {
        visit_type_params(*n.type_params);
      }
      if (n.arguments != nullptr) {
        visit_arguments(*n.arguments);
      }
      return;
    }
    // Python treats del as a binding operation, so `del x` makes x local to a function.
    case K::Delete:
      for (const py::Expr* t : py::as<py::Delete>(&stmt)->targets) {
        add_target(*t);
      }
      break;
    case K::Assign:
      for (const py::Expr* t : py::as<py::Assign>(&stmt)->targets) {
        add_target(*t);
      }
      break;
    case K::AugAssign: add_target(*py::as<py::AugAssign>(&stmt)->target); break;
    // A bare annotation such as `x: int` makes the name local even without a value.
    case K::AnnAssign: add_target(*py::as<py::AnnAssign>(&stmt)->target); break;
    case K::TypeAlias: add_target(*py::as<py::TypeAlias>(&stmt)->name); break;
    case K::For: add_target(*py::as<py::For>(&stmt)->target); break;
    case K::With:
      for (const py::WithItem* item : py::as<py::With>(&stmt)->items) {
        if (item->optional_vars != nullptr) {
          add_target(*item->optional_vars);
        }
      }
      break;
    case K::Import:
      for (const py::Alias* a : py::as<py::Import>(&stmt)->names) {
        const std::string_view module = a->name->text;
        // `import a.b` binds `a`, and `import a.b as c` binds `c`. Without a dot, find returns
        // npos and substr keeps the whole name.
        names.emplace(a->asname != nullptr ? a->asname->text : module.substr(0, module.find('.')));
      }
      break;
    case K::ImportFrom: {
      const auto& n = *py::as<py::ImportFrom>(&stmt);
      for (const py::Alias* a : n.names) {
        if (a->name->text == "*") {
          // A star import adds no names; it sets a flag that stays set. Absolute star imports from
          // these two modules are exempt, but a relative `from .typing import *` has level 1 and
          // sets it.
          const bool typing_star = n.level == 0 && n.module != nullptr &&
                                   (n.module->text == "typing" || n.module->text == "collections.abc");
          star_import = star_import || !typing_star;
        } else {
          names.emplace(a->asname != nullptr ? a->asname->text : a->name->text);
        }
      }
      break;
    }
    case K::Global:
      // `declared` is kept apart from `names` and nothing is subtracted here: `global x` followed
      // by `x = 1` leaves x in both.
      for (const py::Identifier* id : py::as<py::Global>(&stmt)->names) {
        declared.emplace(id->text);
      }
      break;
    case K::Nonlocal:
      for (const py::Identifier* id : py::as<py::Nonlocal>(&stmt)->names) {
        declared.emplace(id->text);
      }
      break;
    default: break;
  }
  walk_stmt(*this, stmt);
}

void LocalNamesVisitor::visit_expr(const py::Expr& expr) {
  // After recording the target, control goes on to walk_expr, so a walrus inside the value is
  // found too. Comprehensions get no case of their own, since Python binds a walrus inside one in
  // the enclosing scope.
  if (const auto* walrus = py::as<py::NamedExpr>(&expr)) {
    add_target(*walrus->target);
  } else if (const auto* lambda = py::as<py::Lambda>(&expr)) {
    // The body is another scope; only the defaults are evaluated here.
    if (lambda->parameters != nullptr) {
      // `*args` and `**kwargs` cannot have defaults, so these three lists cover them.
      for (auto list : {lambda->parameters->posonlyargs, lambda->parameters->args, lambda->parameters->kwonlyargs}) {
        for (const py::ParameterWithDefault* p : list) {
          if (p->default_value != nullptr) {
            visit_expr(*p->default_value);
          }
        }
      }
    }
    return;
  }
  walk_expr(*this, expr);
}

void LocalNamesVisitor::visit_pattern(const py::Pattern& pattern) {
  // The name is null for the wildcard `_`, which binds nothing. Subpatterns are left to the walk
  // below: `case [a, *b] as c` adds c first, then a and b.
  if (const auto* as = py::as<py::MatchAs>(&pattern); as != nullptr && as->name != nullptr) {
    names.emplace(as->name->text);
  } else if (const auto* star = py::as<py::MatchStar>(&pattern); star != nullptr && star->name != nullptr) {
    names.emplace(star->name->text);
  } else if (const auto* mapping = py::as<py::MatchMapping>(&pattern); mapping != nullptr && mapping->rest != nullptr) {
    names.emplace(mapping->rest->text);
  }
  walk_pattern(*this, pattern);
}

void LocalNamesVisitor::visit_except_handler(const py::ExceptHandler& handler) {
  // Python deletes this name when the handler ends, but it still counts as a local of the whole
  // scope.
  if (handler.name != nullptr) {
    names.emplace(handler.name->text);
  }
  walk_except_handler(*this, handler);
}

// Declarations inside a def or class apply to that scope, so the walk stops there; it does enter
// blocks such as if and for, which share the scope. To collect a function's own declarations, pass
// its body statements, since passing the definition itself collects nothing.
void GlobalNonlocalCollector::visit_stmt(const py::Stmt& stmt) {
  if (stmt.kind == py::NodeKind::FunctionDef || stmt.kind == py::NodeKind::ClassDef) {
    return;
  }
  if (const auto* g = py::as<py::Global>(&stmt)) {
    for (const py::Identifier* id : g->names) {
      global_names.emplace(id->text);
    }
  } else if (const auto* n = py::as<py::Nonlocal>(&stmt)) {
    for (const py::Identifier* id : n->names) {
      nonlocal_names.emplace(id->text);
    }
  }
  walk_stmt(*this, stmt);
}

}  // namespace zorbek::discovery
