/*
 * Walks a Python module's syntax tree and records where tracked and watched names are bound and
 * used, so that later lookups can tell what a name meant at a given moment. analyze_bindings first
 * runs BindingVisitor to gather the names worth watching, then feeds the same statements to
 * ScopeTracker, and finish() turns the raw records into facts. The tracker numbers bindings and
 * uses from one running sequence, in roughly Python's evaluation order, so the order of visits
 * below is part of the result. Scopes are held by index, and scope 0 is the module.
 */
#include "discovery/bindings.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>

#include "util/fatal.hpp"

namespace zorbek::discovery {

namespace py = ::zorbek::python;

namespace {

// Follows Python's rule for class-private names: `__x` qualifies, while `__x__` does not, and
// neither does a bare `__`, which also ends with two underscores.
bool is_private_name(std::string_view name) {
  return name.size() >= 2 && name.starts_with("__") && !name.ends_with("__");
}

// These scopes keep their names as a plain set of locals without a time, while module and class
// scopes keep a timeline per name.
bool is_function_like(ScopeKind kind) {
  return kind == ScopeKind::function || kind == ScopeKind::comprehension || kind == ScopeKind::type_params;
}

bool is_module_or_class(ScopeKind kind) { return kind == ScopeKind::module || kind == ScopeKind::class_; }

bool is_typing_followed_module(std::string_view module) { return module == "typing" || module == "collections.abc"; }

// The members of typing and collections.abc whose from-imports the flow
// analysis follows.
bool is_followed_typing_member(std::string_view module, std::string_view member) {
  // Compared with the member's original name, not its alias, so `from typing import Any as A`
  // still matches here and the caller then stores `A`.
  static constexpr std::string_view k_members[] = {"Any",      "Mapping",  "TypeVar",   "Literal",
                                                   "Optional", "Iterable", "Iterator",  "Sequence",
                                                   "Callable", "Protocol", "Annotated", "AbstractSet"};
  if (std::ranges::find(k_members, member) != std::end(k_members)) {
    return true;
  }
  // `Set` counts from collections.abc alone; `typing.Set` is a different object, the generic alias
  // of the builtin set.
  return module == "collections.abc" && member == "Set";
}

// The capture name a pattern binds itself (not its sub-patterns).
const py::Identifier* capture_name(const py::Pattern& pattern) {
  // The name can be null, as in the wildcard `_` or a `*_`, and callers treat that as nothing to
  // bind.
  if (const auto* as = py::as<py::MatchAs>(&pattern)) {
    return as->name;
  }
  if (const auto* star = py::as<py::MatchStar>(&pattern)) {
    return star->name;
  }
  if (const auto* mapping = py::as<py::MatchMapping>(&pattern)) {
    return mapping->rest;
  }
  return nullptr;
}

// For each length below 32, the first letters of the tracked names of that
// length as bits (the letter's code modulo 64): asked for every name the
// walks meet, most of which are not tracked, the test turns a name away
// before comparing any text.
using TrackedNameShapes = std::array<std::uint64_t, 32>;

// Evaluated at compile time, so a tracked name that is empty or has 32 or more characters would
// stop the build instead of writing outside the array.
constexpr TrackedNameShapes tracked_name_shapes() noexcept {
  TrackedNameShapes shapes{};
  for (std::string_view name : k_tracked_builtin_names) {
    shapes[name.size()] |= std::uint64_t{1} << (static_cast<unsigned char>(name.front()) % 64U);
  }
  return shapes;
}
constexpr TrackedNameShapes k_tracked_name_shapes = tracked_name_shapes();

}  // namespace

bool is_tracked_builtin_name(std::string_view name) noexcept {
  // For `print`, entry 5 is read and bit 48 tested, since `p` is 112 and 112 modulo 64 is 48. A
  // set bit may still come from another name of that length and letter, so the text is compared
  // afterwards.
  if (name.empty() || name.size() >= k_tracked_name_shapes.size() ||
      (k_tracked_name_shapes[name.size()] >> (static_cast<unsigned char>(name.front()) % 64U) & 1U) == 0) {
    return false;
  }
  return std::ranges::find(k_tracked_builtin_names, name) != k_tracked_builtin_names.end();
}

// Folds one binding into the state before it. From unbound, a conditional binding gives
// maybe_bound, an unconditional one then gives bound, and a further conditional one leaves it
// bound, as either path has a binding. An indeterminate one falls back to maybe_bound even from
// bound.
BindingState apply_binding(BindingState before, BindingKind kind) noexcept {
  switch (kind) {
    case BindingKind::unconditional: return BindingState::bound;
    case BindingKind::conditional:
      return before == BindingState::bound ? BindingState::bound : BindingState::maybe_bound;
    case BindingKind::indeterminate: return BindingState::maybe_bound;
  }
  return BindingState::maybe_bound;
}

// Gathers the plain names of a target through stars, lists and tuples: `a, (b, *c)` gives a, b, c.
// Attributes and subscripts add nothing, as they bind no name. The views point into the tree's
// text, so the tree must outlive them.
void collect_target_names(const py::Expr& target, std::vector<std::string_view>& names) {
  if (const auto* name = py::as<py::Name>(&target)) {
    names.push_back(name->id);
  } else if (const auto* starred = py::as<py::Starred>(&target)) {
    collect_target_names(*starred->value, names);
  } else if (const auto* list = py::as<py::List>(&target)) {
    for (const py::Expr* e : list->elts) {
      collect_target_names(*e, names);
    }
  } else if (const auto* tuple = py::as<py::Tuple>(&target)) {
    for (const py::Expr* e : tuple->elts) {
      collect_target_names(*e, names);
    }
  }
}

// ---- Import-name pre-pass ------------------------------------------------

void BindingVisitor::visit_stmt(const py::Stmt& stmt) {
  if (const auto* import = py::as<py::Import>(&stmt)) {
    for (const py::Alias* alias : import->names) {
      const std::string_view module = alias->name->text;
      if (is_typing_followed_module(module)) {
        // `import typing as t` adds `t`, and `import collections.abc` adds `collections`, the name
        // that statement really binds.
        names.emplace(alias->asname != nullptr ? alias->asname->text : dotted_first_component(module));
      }
    }
  } else if (const auto* from = py::as<py::ImportFrom>(&stmt)) {
    // A level above 0 is a relative import, so `from .typing import Any` names some other module
    // and is passed over.
    if (from->level == 0 && from->module != nullptr && is_typing_followed_module(from->module->text)) {
      for (const py::Alias* alias : from->names) {
        const std::string_view member = alias->name->text;
        if (member != "*" && is_followed_typing_member(from->module->text, member)) {
          names.emplace(alias->asname != nullptr ? alias->asname->text : member);
        }
      }
    }
  }
  // Goes on into nested statements, so an import inside a function or an `if` is found as well.
  walk_stmt(*this, stmt);
}

// ---- The tracker ---------------------------------------------------------

ScopeTracker::ScopeTracker(const NameHashSet& extra_names, NameHashSet watched_names) : extra_names_(extra_names) {
  // Must come first: the rest of the tracker addresses the module as `scopes[0]`.
  facts_.scopes.emplace_back();  // the module scope
  facts_.watched_names = std::move(watched_names);
}

// Adds a child of the current scope and returns its index without entering it, so that callers can
// declare names in it or visit outer expressions first. The private prefix is inherited, because a
// method body mangles names with the prefix of the class around it.
std::uint32_t ScopeTracker::push_scope(ScopeKind kind) {
  ScopeRecord record;
  record.parent = current_scope_;
  record.private_prefix = current().private_prefix;
  record.kind = kind;
  facts_.scopes.push_back(std::move(record));
  return static_cast<std::uint32_t>(facts_.scopes.size() - 1);
}

// Gives the name Python really uses for a private name inside a class: with the prefix `_Foo`,
// `__x` becomes `_Foo__x`. Empty when the name is not private or no prefix applies.
std::optional<std::string> ScopeTracker::mangled(std::string_view name) {
  const std::optional<std::string>& prefix = current().private_prefix;
  if (!is_private_name(name) || !prefix) {
    return std::nullopt;
  }
  return *prefix + std::string(name);
}

bool ScopeTracker::tracks(std::string_view name) {
  if (is_tracked_builtin_name(name) || facts_.watched_names.contains(name)) {
    return true;
  }
  // A private spelling is also tracked when its mangled form is watched; the cheaper tests above
  // avoid building that string for ordinary names.
  const std::optional<std::string> m = mangled(name);
  return m && facts_.watched_names.contains(*m);
}

// Adds the name to each open loop that runs in the given scope, so a binding in an inner loop also
// counts for the outer loops around it. Loops of other scopes are left alone.
void ScopeTracker::note_loop_binding(std::uint32_t scope, std::string_view name) {
  for (LoopContext& loop : loops_) {
    if (loop.scope == scope) {
      loop.rebound_names.emplace(name);
    }
  }
}

// Notes a rebinding of a watched name in the scope that owns it, which a `global` or `nonlocal`
// declaration moves away from the current one.
void ScopeTracker::record_watched(const std::string& name, std::uint64_t sequence) {
  if (!facts_.watched_names.contains(name)) {
    return;
  }
  ScopeRecord& scope = current();
  if (scope.global_names.contains(name)) {
    // The function may be called at any moment, so its rebinding of a module name has no place in
    // the module's order and replaces whatever position was stored.
    facts_.scopes[0].watched_rebinds[name] = k_unplaced_rebind;
  } else if (scope.nonlocal_names.contains(name)) {
    // The owning function may bind the name further down, so its locals are complete only after
    // the walk; finish() settles the owner.
    deferred_nonlocals_.emplace_back(current_scope_, name);
  } else {
    auto [it, inserted] = scope.watched_rebinds.try_emplace(name, sequence);
    if (!inserted) {
      // Keeps the largest value, so that one entry per name covers repeated rebindings.
      it->second = std::max(it->second, sequence);
    }
  }
}

void ScopeTracker::record_binding(std::string_view name, std::uint64_t sequence) {
  // Inside `class Foo`, `__x = 1` binds `_Foo__x`, so a watched name of that spelling is marked
  // too, without a position. The plain spelling below keeps its own sequence number.
  if (std::optional<std::string> m = mangled(name)) {
    record_watched(*m, k_unplaced_rebind);
  }
  record_watched(std::string(name), sequence);
}

// Records a binding of the name in the current scope at a fresh sequence number. Untracked names
// return early and do not use up a number.
void ScopeTracker::bind_name(std::string_view name) {
  if (!tracks(name)) {
    return;
  }
  // Taken before recording, so uses already visited, such as the right side of an assignment, have
  // smaller numbers than this binding.
  sequence_step();
  const std::uint64_t s = sequence_;
  record_binding(name, s);
  ScopeRecord& scope = current();
  if (scope.global_names.contains(name)) {
    note_loop_binding(0, name);
    ScopeRecord& module = facts_.scopes[0];
    module.bound_names.emplace(name);
    // Stored in the module's timeline, but as indeterminate: when the binding takes effect depends
    // on when the declaring code runs.
    module.timelines[std::string(name)].bindings.push_back({s, BindingKind::indeterminate});
    return;
  }
  // record_binding has already deferred a watched name to finish(); here it must not become a
  // local of this scope.
  if (scope.nonlocal_names.contains(name)) {
    return;
  }
  note_loop_binding(current_scope_, name);
  scope.bound_names.emplace(name);
  // Module and class bodies run top to bottom, so time matters there. The branch depth carries
  // over into a class body, so a class inside an `if` records its names as conditional. In the
  // other scopes a name counts as local for the whole body.
  if (is_module_or_class(scope.kind)) {
    const BindingKind kind = branch_depth_ > 0 ? BindingKind::conditional : BindingKind::unconditional;
    scope.timelines[std::string(name)].bindings.push_back({s, kind});
  } else {
    scope.local_names.emplace(name);
  }
}

// Makes a name local to the scope from its start, as for parameters and comprehension targets; no
// sequence number or timeline entry is taken.
void ScopeTracker::declare_name(std::uint32_t scope, std::string_view name) {
  if (!tracks(name)) {
    return;
  }
  facts_.scopes[scope].local_names.emplace(name);
  facts_.scopes[scope].bound_names.emplace(name);
}

// Whether code in `from` runs as part of `to`'s own flow and sees its names. True for the same
// scope, for type parameter scopes directly inside `to`, and for class bodies nested in the module
// through nothing but classes and type parameters. A function body fails this, since it runs when
// called and not where it stands.
bool ScopeTracker::reachable(std::uint32_t from, std::uint32_t to) const {
  if (from == to) {
    return true;
  }
  std::uint32_t at = from;
  while (facts_.scopes[at].kind == ScopeKind::type_params) {
    if (!facts_.scopes[at].parent) {
      return false;
    }
    at = *facts_.scopes[at].parent;
    if (at == to) {
      return true;
    }
  }
  const ScopeRecord& scope = facts_.scopes[at];
  if (scope.kind != ScopeKind::class_ || !scope.parent) {
    return false;
  }
  std::uint32_t up = *scope.parent;
  // Skips enclosing classes, because Python does not show a class's names to classes nested in it.
  // For class B inside class A at module level, B reaches the module but not A.
  while (facts_.scopes[up].kind == ScopeKind::class_ || facts_.scopes[up].kind == ScopeKind::type_params) {
    if (!facts_.scopes[up].parent) {
      return false;
    }
    up = *facts_.scopes[up].parent;
  }
  return facts_.scopes[up].kind == ScopeKind::module && up == to;
}

void ScopeTracker::record_use(std::uint64_t offset, bool in_handler) {
  sequence_step();
  // Keyed by source offset, so a second record at the same place replaces the first. An annotation
  // that is a tracked name is recorded by visit_annotation and then again by visit_expr, and the
  // later entry stays.
  facts_.uses[offset] = NameUse{current_scope_, sequence_, in_handler};
  for (LoopContext& loop : loops_) {
    // A use in a body that the loop does not run directly, such as a function defined inside it,
    // is not tied to the loop's rebindings.
    if (reachable(current_scope_, loop.scope)) {
      loop.use_offsets.push_back(offset);
    }
  }
}

void ScopeTracker::bind_target_names(const py::Expr& target) {
  std::vector<std::string_view> names;
  collect_target_names(target, names);
  for (std::string_view name : names) {
    bind_name(name);
  }
}

// Binds the names left to right and visits attribute and subscript targets as expressions: in
// `a[i] = v` nothing is bound, but `a` and `i` are read.
void ScopeTracker::bind_assignment_target(const py::Expr& target) {
  if (const auto* name = py::as<py::Name>(&target)) {
    bind_name(name->id);
  } else if (const auto* starred = py::as<py::Starred>(&target)) {
    bind_assignment_target(*starred->value);
  } else if (const auto* list = py::as<py::List>(&target)) {
    for (const py::Expr* e : list->elts) {
      bind_assignment_target(*e);
    }
  } else if (const auto* tuple = py::as<py::Tuple>(&target)) {
    for (const py::Expr* e : tuple->elts) {
      bind_assignment_target(*e);
    }
  } else {
    visit_expr(target);
  }
}

// A deletion is recorded like a binding, because it too changes what later uses of the name see.
void ScopeTracker::delete_target(const py::Expr& target) {
  const py::Expr* inner = &target;
  while (const auto* starred = py::as<py::Starred>(inner)) {
    inner = starred->value;
  }
  if (const auto* name = py::as<py::Name>(inner)) {
    if (!tracks(name->id)) {
      return;
    }
    sequence_step();
    const std::uint64_t s = sequence_;
    record_binding(name->id, s);
    note_loop_binding(current_scope_, name->id);
    ScopeRecord& scope = current();
    scope.bound_names.emplace(name->id);
    // In Python a `del` makes the name local to its function just as an assignment does.
    if (is_function_like(scope.kind)) {
      scope.local_names.emplace(name->id);
    } else {
      // After the deletion a lookup may fall through to the builtin, so even a name that was
      // surely bound becomes maybe_bound.
      scope.timelines[std::string(name->id)].bindings.push_back({s, BindingKind::indeterminate});
    }
  } else if (const auto* list = py::as<py::List>(inner)) {
    for (const py::Expr* e : list->elts) {
      delete_target(*e);
    }
  } else if (const auto* tuple = py::as<py::Tuple>(inner)) {
    for (const py::Expr* e : tuple->elts) {
      delete_target(*e);
    }
  } else {
    visit_expr(*inner);
  }
}

// Treats each tracked builtin as possibly rebound in the scope from this moment on, for code whose
// bindings can't be read from the source. Uses numbered earlier keep their state, except in an
// open loop of the same scope, where the next pass may see the change.
void ScopeTracker::mark_dynamic(std::uint32_t scope_index) {
  sequence_step();
  const std::uint64_t s = sequence_;
  for (LoopContext& loop : loops_) {
    if (loop.scope == scope_index) {
      for (std::string_view name : k_tracked_builtin_names) {
        loop.rebound_names.emplace(name);
      }
    }
  }
  ScopeRecord& scope = facts_.scopes[scope_index];
  scope.dynamic = true;
  for (std::string_view name : k_tracked_builtin_names) {
    scope.bound_names.emplace(name);
    // Function-like scopes have no timeline, so there the flag and the bound names carry the
    // information.
    if (is_module_or_class(scope.kind)) {
      scope.timelines[std::string(name)].bindings.push_back({s, BindingKind::indeterminate});
    }
  }
}

void ScopeTracker::bind_import_alias(const py::Alias& alias, bool from_import) {
  std::string_view bound;
  if (alias.asname != nullptr) {
    bound = alias.asname->text;
  } else if (from_import) {
    bound = alias.name->text;
  } else {
    // `import a.b` binds `a`, while `import a.b as c` took the first branch and binds `c`.
    bound = dotted_first_component(alias.name->text);
  }
  // A star import can bind any name, so it makes the whole scope dynamic.
  if (bound == "*") {
    mark_dynamic(current_scope_);
  } else {
    bind_name(bound);
  }
}

void ScopeTracker::pop_loop() {
  if (loops_.empty()) {
    util::fatal_internal("loop back-edge context was pushed");
  }
  LoopContext loop = std::move(loops_.back());
  loops_.pop_back();
  if (loop.rebound_names.empty()) {
    return;
  }
  // Each use in the loop gets the full set, including uses that stand before the rebinding: in
  // `while c: print(x); print = f`, the second pass calls the new `print`. Sets are merged, so a
  // use in nested loops collects the names of both.
  for (std::uint64_t offset : loop.use_offsets) {
    NameHashSet& names = facts_.loop_rebinds[offset];
    names.insert(loop.rebound_names.begin(), loop.rebound_names.end());
  }
}

void ScopeTracker::bind_capture_name(const py::Pattern& pattern) {
  if (const py::Identifier* name = capture_name(pattern)) {
    bind_name(name->text);
  }
}

// ---- Statements ------------------------------------------------------------

// Declares the type parameters in a fresh scope, makes it current and visits
// their bounds and defaults there; the caller restores the current scope.
void ScopeTracker::visit_type_params_scoped(const py::TypeParamList& list) {
  const std::uint32_t scope = push_scope(ScopeKind::type_params);
  for (const py::TypeParam* param : list.params) {
    const py::Identifier* name = nullptr;
    if (const auto* t = py::as<py::TypeVar>(param)) {
      name = t->name;
    } else if (const auto* s = py::as<py::ParamSpec>(param)) {
      name = s->name;
    } else if (const auto* s2 = py::as<py::TypeVarTuple>(param)) {
      name = s2->name;
    }
    // A first pass declares the parameters, so that a bound or default visited in the second one
    // can refer to a parameter further along the list.
    if (name != nullptr) {
      declare_name(scope, name->text);
    }
  }
  // Entered only now; the names above were declared by index.
  current_scope_ = scope;
  for (const py::TypeParam* param : list.params) {
    const py::Expr* bound = nullptr;
    const py::Expr* default_value = nullptr;
    if (const auto* t = py::as<py::TypeVar>(param)) {
      bound = t->bound;
      default_value = t->default_value;
    } else if (const auto* s = py::as<py::ParamSpec>(param)) {
      default_value = s->default_value;
    } else if (const auto* s2 = py::as<py::TypeVarTuple>(param)) {
      default_value = s2->default_value;
    }
    for (const py::Expr* e : {bound, default_value}) {
      if (e != nullptr) {
        record_use(e->range.start, false);
        visit_expr(*e);
      }
    }
  }
}

// Decorators and defaults are visited in the enclosing scope, annotations inside the type
// parameter scope if there is one, and the body in a scope of its own beneath that. The function's
// own name is bound last.
void ScopeTracker::visit_function_def(const py::FunctionDef& def) {
  for (const py::Decorator* d : def.decorators) {
    visit_decorator(*d);
  }
  const py::Parameters& parameters = *def.parameters;
  for (auto list : {parameters.posonlyargs, parameters.args, parameters.kwonlyargs}) {
    for (const py::ParameterWithDefault* p : list) {
      if (p->default_value != nullptr) {
        visit_expr(*p->default_value);
      }
    }
  }
  const std::uint32_t outer = current_scope_;
  if (def.type_params != nullptr) {
    visit_type_params_scoped(*def.type_params);
  }
  for_each_parameter(parameters, [&](const py::Parameter& p) {
    if (p.annotation != nullptr) {
      visit_annotation(*p.annotation);
    }
  });
  if (def.returns != nullptr) {
    visit_annotation(*def.returns);
  }
  const std::uint32_t function = push_scope(ScopeKind::function);
  for_each_parameter(parameters, [&](const py::Parameter& p) { declare_name(function, p.name->text); });
  const std::uint32_t enclosing = current_scope_;
  current_scope_ = function;
  // The body is walked where the definition stands, so its uses are numbered before the name `def`
  // binds and before later module statements.
  visit_body(def.body);
  current_scope_ = enclosing;
  // Leaves the type parameter scope, which was still current after the line above; the name must
  // be bound outside it.
  current_scope_ = outer;
  bind_name(def.name->text);
}

void ScopeTracker::visit_class_def(const py::ClassDef& def) {
  for (const py::Decorator* d : def.decorators) {
    visit_decorator(*d);
  }
  const std::uint32_t outer = current_scope_;
  if (def.type_params != nullptr) {
    visit_type_params_scoped(*def.type_params);
  }
  bool has_bases = false;
  if (def.arguments != nullptr) {
    // Bases and keywords are visited after the type parameters, so `class C[T](Base[T])` resolves
    // `T` in the type parameter scope.
    for (const py::Expr* base : def.arguments->args) {
      visit_expr(*base);
    }
    for (const py::Keyword* k : def.arguments->keywords) {
      visit_expr(*k->value);
    }
    // Keywords count too, so `class C(metaclass=M)` is treated as having bases.
    has_bases = !def.arguments->args.empty() || !def.arguments->keywords.empty();
  }
  const std::uint32_t klass = push_scope(ScopeKind::class_);
  // Python strips the class name's leading underscores before mangling: `__Foo` gives the prefix
  // `_Foo`, not `___Foo`.
  const std::string_view stripped = [&] {
    std::string_view n = def.name->text;
    while (n.starts_with('_')) {
      n.remove_prefix(1);
    }
    return n;
  }();
  // Replaces the prefix inherited from an outer class. A class named only with underscores gets
  // none, as Python does not mangle there.
  facts_.scopes[klass].private_prefix =
      stripped.empty() ? std::nullopt : std::optional<std::string>("_" + std::string(stripped));
  facts_.scopes[klass].has_bases = has_bases;
  const std::uint32_t enclosing = current_scope_;
  current_scope_ = klass;
  visit_body(def.body);
  current_scope_ = enclosing;
  current_scope_ = outer;
  bind_name(def.name->text);
}

void ScopeTracker::visit_stmt(const py::Stmt& stmt) {
  using K = py::NodeKind;
  switch (stmt.kind) {
    case K::FunctionDef: visit_function_def(*py::as<py::FunctionDef>(&stmt)); return;
    case K::ClassDef: visit_class_def(*py::as<py::ClassDef>(&stmt)); return;
    case K::Delete:
      for (const py::Expr* target : py::as<py::Delete>(&stmt)->targets) {
        delete_target(*target);
      }
      return;
    case K::TypeAlias: {
      const auto& n = *py::as<py::TypeAlias>(&stmt);
      bind_target_names(*n.name);
      const std::uint32_t outer = current_scope_;
      if (n.type_params != nullptr) {
        visit_type_params_scoped(*n.type_params);
      }
      record_use(n.value->range.start, false);
      visit_expr(*n.value);
      current_scope_ = outer;
      return;
    }
    case K::Assign: {
      const auto& n = *py::as<py::Assign>(&stmt);
      // The value comes before the targets, so in `list = list(x)` the use on the right still sees
      // the earlier meaning.
      visit_expr(*n.value);
      for (const py::Expr* target : n.targets) {
        bind_assignment_target(*target);
      }
      return;
    }
    case K::AugAssign: {
      const auto& n = *py::as<py::AugAssign>(&stmt);
      // Reaches the names read inside an attribute or subscript target; visit_expr ignores a plain
      // name that is being stored to. The name itself is bound after the value.
      visit_expr(*n.target);
      visit_expr(*n.value);
      bind_target_names(*n.target);
      return;
    }
    case K::AnnAssign: {
      const auto& n = *py::as<py::AnnAssign>(&stmt);
      const bool in_function = current().kind == ScopeKind::function;
      if (in_function) {
        // Python does not evaluate annotations of a function's local variables, so their offsets
        // are kept apart for readers of the facts.
        facts_.unevaluated_annotations.insert(n.annotation->range.start);
      }
      if (n.value != nullptr) {
        visit_expr(*n.value);
        bind_assignment_target(*n.target);
      } else if (const auto* name = py::as<py::Name>(n.target)) {
        // A bare `x: int` makes x a local in a function, but binds nothing at module or class
        // level.
        if (in_function) {
          bind_name(name->id);
        }
      } else {
        bind_assignment_target(*n.target);
      }
      visit_annotation(*n.annotation);
      return;
    }
    case K::For: {
      const auto& n = *py::as<py::For>(&stmt);
      // Evaluated once before the first pass, so it is visited before the loop context opens and
      // does not see the body's rebindings.
      visit_expr(*n.iter);
      // Raised before the target, since a loop over an empty iterable binds nothing.
      ++branch_depth_;
      loops_.push_back(LoopContext{{}, {}, current_scope_});
      bind_assignment_target(*n.target);
      visit_body(n.body);
      pop_loop();
      // The else part runs at most once after the loop, so it is outside the loop context but
      // still conditional.
      visit_body(n.orelse);
      --branch_depth_;
      return;
    }
    case K::While: {
      const auto& n = *py::as<py::While>(&stmt);
      ++branch_depth_;
      loops_.push_back(LoopContext{{}, {}, current_scope_});
      // Unlike a `for` iterable, the test runs again before each pass, so it belongs to the loop
      // context.
      visit_expr(*n.test);
      visit_body(n.body);
      pop_loop();
      visit_body(n.orelse);
      --branch_depth_;
      return;
    }
    case K::If:
    case K::Match:
    case K::Try:
      ++branch_depth_;
      walk_stmt(*this, stmt);
      --branch_depth_;
      return;
    case K::With: {
      const auto& n = *py::as<py::With>(&stmt);
      // Counts as a branch because a context manager can swallow an exception raised partway
      // through the body, leaving later names in it unbound.
      ++branch_depth_;
      for (const py::WithItem* item : n.items) {
        visit_expr(*item->context_expr);
        if (item->optional_vars != nullptr) {
          bind_assignment_target(*item->optional_vars);
        }
      }
      visit_body(n.body);
      --branch_depth_;
      return;
    }
    case K::Import:
      for (const py::Alias* alias : py::as<py::Import>(&stmt)->names) {
        bind_import_alias(*alias, false);
      }
      return;
    case K::ImportFrom:
      for (const py::Alias* alias : py::as<py::ImportFrom>(&stmt)->names) {
        bind_import_alias(*alias, true);
      }
      return;
    case K::Global:
    case K::Nonlocal: {
      const bool global = stmt.kind == K::Global;
      const auto names = global ? py::as<py::Global>(&stmt)->names : py::as<py::Nonlocal>(&stmt)->names;
      for (const py::Identifier* id : names) {
        // bind_name drops untracked names as well, so their declarations would have no effect.
        if (!tracks(id->text)) {
          continue;
        }
        NameHashSet& declared = global ? current().global_names : current().nonlocal_names;
        declared.emplace(id->text);
        // record_watched looks the mangled spelling up in these sets, so it must be declared
        // beside the plain one.
        if (std::optional<std::string> m = mangled(id->text)) {
          (global ? current().global_names : current().nonlocal_names).insert(std::move(*m));
        }
      }
      return;
    }
    default: walk_stmt(*this, stmt); return;
  }
}

void ScopeTracker::visit_annotation(const py::Expr& annotation) {
  record_use(annotation.range.start, false);
  visit_expr(annotation);
}

void ScopeTracker::visit_except_handler(const py::ExceptHandler& handler) {
  // Gives the handler a scope and sequence at its own start, even when it names no exception type.
  record_use(handler.range.start, false);
  if (handler.type != nullptr) {
    visit_expr(*handler.type);
  }
  if (handler.name == nullptr) {
    visit_body(handler.body);
    return;
  }
  const std::string_view name = handler.name->text;
  if (tracks(name)) {
    ScopeRecord& scope = current();
    if (scope.kind == ScopeKind::function || scope.kind == ScopeKind::comprehension) {
      declare_name(current_scope_, name);
    } else {
      // Gets no timeline entry: the name holds only within the handler, and uses there are marked
      // through the handler stack instead.
      scope.bound_names.emplace(name);
    }
    handlers_.push_back(HandlerNames{current_scope_, std::string(name)});
    visit_body(handler.body);
    handlers_.pop_back();
  } else {
    visit_body(handler.body);
  }
  // Python deletes the name when the handler ends, so the rebinding is numbered after the uses in
  // the body. For a name that is not watched, record_binding stores nothing.
  sequence_step();
  record_binding(name, sequence_);
}

void ScopeTracker::visit_match_case(const py::MatchCase& match_case) {
  visit_pattern(*match_case.pattern);
  // visit_pattern binds the captures of sub-patterns but not the pattern's own, so the outermost
  // one is bound here, before the guard that may read it.
  bind_capture_name(*match_case.pattern);
  if (match_case.guard != nullptr) {
    visit_expr(*match_case.guard);
  }
  visit_body(match_case.body);
}

void ScopeTracker::visit_pattern(const py::Pattern& pattern) {
  for_each_pattern_child(
      pattern, [&](const py::Expr& e) { visit_expr(e); },
      [&](const py::Pattern& p) {
        visit_pattern(p);
        bind_capture_name(p);
      });
}

// ---- Expressions -----------------------------------------------------------

void ScopeTracker::visit_comprehension_expr(const py::Expr& element, const py::Expr* value,
                                            py::Nodes<const py::Comprehension> generators) {
  // Python evaluates the first iterable in the enclosing scope, so it is visited before the
  // comprehension's scope exists. The caller guarantees at least one generator.
  visit_expr(*generators[0]->iter);
  const std::uint32_t comprehension = push_scope(ScopeKind::comprehension);
  for (const py::Comprehension* g : generators) {
    std::vector<std::string_view> names;
    collect_target_names(*g->target, names);
    for (std::string_view name : names) {
      // Targets of every generator are declared up front, so a name is local throughout the
      // comprehension, even in a later generator's iterable.
      declare_name(comprehension, name);
    }
  }
  const std::uint32_t enclosing = current_scope_;
  current_scope_ = comprehension;
  for (std::size_t i = 0; i < generators.size(); ++i) {
    if (i != 0) {
      visit_expr(*generators[i]->iter);
    }
    // Plain target names are skipped as stores; this visit catches names read inside attribute or
    // subscript targets.
    visit_expr(*generators[i]->target);
    for (const py::Expr* condition : generators[i]->ifs) {
      visit_expr(*condition);
    }
  }
  visit_expr(element);
  if (value != nullptr) {
    visit_expr(*value);
  }
  current_scope_ = enclosing;
}

void ScopeTracker::visit_expr(const py::Expr& expr) {
  using K = py::NodeKind;
  switch (expr.kind) {
    case K::Name: {
      const auto& n = *py::as<py::Name>(&expr);
      // Uses are recorded for tracked builtins and the caller's extra names; a name watched merely
      // because of a typing import gets no entry here.
      if (n.ctx != py::ExprContext::Load || (!is_tracked_builtin_name(n.id) && !extra_names_.contains(n.id))) {
        return;
      }
      bool in_handler = false;
      for (auto it = handlers_.rbegin(); it != handlers_.rend(); ++it) {
        // The scope test keeps a function defined inside the handler from counting, since it may
        // be called after the name is gone.
        if (it->name == n.id && reachable(current_scope_, it->scope)) {
          in_handler = true;
          break;
        }
      }
      record_use(n.range.start, in_handler);
      return;
    }
    case K::NamedExpr: {
      const auto& n = *py::as<py::NamedExpr>(&expr);
      visit_expr(*n.value);
      std::uint32_t target = current_scope_;
      // Python binds a `:=` target in the scope containing the comprehension, so nested
      // comprehensions are climbed first.
      while (facts_.scopes[target].kind == ScopeKind::comprehension) {
        if (!facts_.scopes[target].parent) {
          util::fatal_internal("comprehensions have a containing scope");
        }
        target = *facts_.scopes[target].parent;
      }
      const std::uint32_t saved_scope = current_scope_;
      const std::uint32_t saved_depth = branch_depth_;
      if (target != current_scope_) {
        // The comprehension may run zero times, so in `[y := f(x) for x in xs]` the binding of `y`
        // is conditional.
        ++branch_depth_;
      }
      current_scope_ = target;
      bind_target_names(*n.target);
      current_scope_ = saved_scope;
      branch_depth_ = saved_depth;
      return;
    }
    case K::Lambda: {
      const auto& n = *py::as<py::Lambda>(&expr);
      const std::uint32_t lambda = push_scope(ScopeKind::function);
      if (n.parameters != nullptr) {
        for_each_parameter(*n.parameters, [&](const py::Parameter& p) { declare_name(lambda, p.name->text); });
        // Visited while the enclosing scope is still current, as parameter defaults are evaluated
        // there and not in the lambda.
        walk_parameters(*this, *n.parameters);
      }
      const std::uint32_t enclosing = current_scope_;
      current_scope_ = lambda;
      visit_expr(*n.body);
      current_scope_ = enclosing;
      return;
    }
    case K::ListComp:
    case K::SetComp:
    case K::GeneratorExp:
    case K::DictComp: {
      const py::Expr* element = nullptr;
      const py::Expr* value = nullptr;
      py::Nodes<const py::Comprehension> generators;
      if (const auto* l = py::as<py::ListComp>(&expr)) {
        element = l->elt;
        generators = l->generators;
      } else if (const auto* s = py::as<py::SetComp>(&expr)) {
        element = s->elt;
        generators = s->generators;
      } else if (const auto* g = py::as<py::GeneratorExp>(&expr)) {
        element = g->elt;
        generators = g->generators;
      } else if (const auto* d = py::as<py::DictComp>(&expr)) {
        element = d->key;
        value = d->value;
        generators = d->generators;
      }
      if (generators.empty()) {
        walk_expr(*this, expr);
      } else {
        visit_comprehension_expr(*element, value, generators);
      }
      return;
    }
    case K::Call: {
      walk_expr(*this, expr);
      // Done after the arguments are walked, so their uses keep the state from before the call.
      // The callee is matched by its name.
      if (const auto* callee = py::as<py::Name>(py::as<py::Call>(&expr)->func)) {
        const std::string_view id = callee->id;
        if (id == "globals" || id == "locals" || id == "exec" || id == "vars") {
          mark_dynamic(current_scope_);
          if (current_scope_ != 0) {
            // Such a call inside a function or class can also change module globals, so the module
            // becomes dynamic too.
            mark_dynamic(0);
          }
        }
      }
      return;
    }
    default: walk_expr(*this, expr); return;
  }
}

// ---- End of the walk -------------------------------------------------------

BindingFacts ScopeTracker::finish() && {
  // Walks outward from the declaring scope's parent to the nearest function that has the name as a
  // local, skipping classes, as Python does for `nonlocal`. It must wait for the end of the walk,
  // when locals bound below the nested function are known too. With no such function nothing is
  // recorded.
  for (const auto& [scope_index, name] : deferred_nonlocals_) {
    std::optional<std::uint32_t> at = facts_.scopes[scope_index].parent;
    while (at) {
      ScopeRecord& scope = facts_.scopes[*at];
      if (scope.kind == ScopeKind::function && scope.local_names.contains(name)) {
        scope.watched_rebinds[name] = k_unplaced_rebind;
        break;
      }
      at = scope.parent;
    }
  }
  // Bindings are recorded in sequence order, so one fold per timeline gives
  // the state after each distinct sequence number.
  for (ScopeRecord& scope : facts_.scopes) {
    for (auto& [name, timeline] : scope.timelines) {
      BindingState state = BindingState::unbound;
      for (const TimedBinding& b : timeline.bindings) {
        state = apply_binding(state, b.kind);
        // Entries with the same number share one result, holding the state after the last of them.
        // Unconditional at 5, conditional at 9 and indeterminate at 12 resolve to bound, bound and
        // maybe_bound.
        if (!timeline.resolved.empty() && timeline.resolved.back().sequence == b.sequence) {
          timeline.resolved.back().state = state;
        } else {
          timeline.resolved.push_back({b.sequence, state});
        }
      }
    }
  }
  // Moves the facts out, so the tracker is spent afterwards; the `&&` on the method makes callers
  // say so.
  return std::move(facts_);
}

BindingFacts analyze_bindings(py::Nodes<const py::Stmt> body, const NameHashSet& extra_names) {
  // Needs its own pass before the tracker: a function may rebind a name that is imported further
  // down, and bindings of names not yet watched would be lost.
  BindingVisitor imports;
  for (const py::Stmt* stmt : body) {
    imports.visit_stmt(*stmt);
  }
  NameHashSet watched = std::move(imports.names);
  watched.insert(extra_names.begin(), extra_names.end());
  // The extra names go in twice: on their own to have their uses recorded, and within the watched
  // set to have their rebindings noted.
  ScopeTracker tracker(extra_names, std::move(watched));
  for (const py::Stmt* stmt : body) {
    tracker.visit_stmt(*stmt);
  }
  return std::move(tracker).finish();
}

}  // namespace zorbek::discovery
