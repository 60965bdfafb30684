/*
 * Keeps track, point by point through a module, of which names stand for typing modules, typing
 * members or type variables. A binding first kills what was known of the name in all three tables
 * and then records a new fact if the bound value gives one, so stale knowledge does not survive a
 * rebinding. Where paths meet, their states are joined, and an absent state means that no path
 * arrives. Abrupt exits are collected in a `FlowOutcome`, and the larger merges are charged to the
 * context's work budget. Annotations are handed to a sink together with the facts that hold where
 * they stand.
 */
#include "discovery/flow_facts.hpp"

#include <algorithm>
#include <array>
#include <iterator>

namespace zorbek::discovery {

namespace py = ::zorbek::python;

namespace {

constexpr std::array<std::string_view, 12> k_accepted_members = {
    "Any",      "Mapping",  "TypeVar",  "Literal",  "Optional",  "Iterable",
    "Iterator", "Sequence", "Callable", "Protocol", "Annotated", "AbstractSet",
};

bool is_typing_module(std::string_view module) noexcept { return module == "typing" || module == "collections.abc"; }

// `Set` is accepted from `collections.abc` only, where it is the abstract set; in `typing` that
// name means the mutable builtin, and the abstract one is called `AbstractSet`.
bool accepted_member(std::string_view module, std::string_view name) noexcept {
  if (std::ranges::find(k_accepted_members, name) != k_accepted_members.end()) {
    return true;
  }
  return module == "collections.abc" && name == "Set";
}

// Unpacks nested targets the same way as `flow_kill_target`. Attribute and subscript targets bind
// no name and are passed over. The stored value is empty because being present in the table is the
// whole fact.
void mark_typevar_target(FlowFacts& facts, const py::Expr& target) {
  if (const auto* starred = py::as<py::Starred>(&target)) {
    mark_typevar_target(facts, *starred->value);
  } else if (const auto* name = py::as<py::Name>(&target)) {
    facts.typevar_names.set(name->id, {});
  } else if (const auto* tuple = py::as<py::Tuple>(&target)) {
    for (const py::Expr* e : tuple->elts) {
      mark_typevar_target(facts, *e);
    }
  } else if (const auto* list = py::as<py::List>(&target)) {
    for (const py::Expr* e : list->elts) {
      mark_typevar_target(facts, *e);
    }
  }
}

std::string_view type_param_name(const py::TypeParam& param) {
  if (const auto* v = py::as<py::TypeVar>(&param)) {
    return v->name->text;
  }
  if (const auto* s = py::as<py::ParamSpec>(&param)) {
    return s->name->text;
  }
  // Relies on there being only three kinds of type parameter: whatever is neither of the first two
  // is dereferenced as a `TypeVarTuple` without a null check.
  return py::as<py::TypeVarTuple>(&param)->name->text;
}

void bind_import_aliases(FlowFacts& facts, const py::Import& node) {
  for (const py::Alias* alias : node.names) {
    const std::string_view module = alias->name->text;
    // Without `as`, an import binds only the first component; for a name with no dot, `find` gives
    // `npos` and `substr` keeps it whole.
    const std::string_view bound = alias->asname != nullptr ? alias->asname->text : module.substr(0, module.find('.'));
    flow_kill_name(facts, bound);
    if (is_typing_module(module)) {
      // Stores what the bound name really refers to. `import collections.abc` maps `collections`
      // to "collections", so that the attribute `.abc` is added when a use is resolved, while
      // `import collections.abc as c` maps `c` to the full "collections.abc".
      facts.typing_module_aliases.set(bound, std::string(alias->asname != nullptr ? module : bound));
    }
  }
}

void bind_from_import(FlowFacts& facts, const py::ImportFrom& node) {
  // A relative import gets an empty module name, so `from .typing import Any` is not mistaken for
  // the standard module.
  const std::string_view module = (node.level == 0 && node.module != nullptr) ? node.module->text : std::string_view();
  for (const py::Alias* alias : node.names) {
    const std::string_view imported = alias->name->text;
    if (imported == "*") {
      // A star import may rebind names that cannot be listed here, so member and type-variable
      // facts are all dropped. Module aliases are kept only when the star comes from a typing
      // module.
      facts.typing_member_aliases.clear();
      facts.typevar_names.clear();
      if (!is_typing_module(module)) {
        facts.typing_module_aliases.clear();
      }
      continue;
    }
    const std::string_view bound = alias->asname != nullptr ? alias->asname->text : imported;
    flow_kill_name(facts, bound);
    if (is_typing_module(module) && accepted_member(module, imported)) {
      facts.typing_member_aliases.set(bound, std::string(module) + "." + std::string(imported));
    }
  }
}

}  // namespace

void flow_join_into(FlowFacts& accumulator, const FlowFacts& other) {
  accumulator.typing_member_aliases.join(other.typing_member_aliases);
  accumulator.typing_module_aliases.join(other.typing_module_aliases);
  accumulator.typevar_names.join(other.typevar_names);
}

// An empty list gives no state at all, which differs from a state without facts: the first means
// that the point is not reached.
std::optional<FlowFacts> flow_join_states(std::vector<FlowFacts> states) {
  if (states.empty()) {
    return std::nullopt;
  }
  FlowFacts out = std::move(states.front());
  for (std::size_t i = 1; i < states.size(); ++i) {
    flow_join_into(out, states[i]);
  }
  return out;
}

// An absent state adds nothing, and the first real one is adopted as it is instead of being joined
// with an empty state.
void flow_join_optional(std::optional<FlowFacts>& accumulator, std::optional<FlowFacts> state) {
  if (!state) {
    return;
  }
  if (!accumulator) {
    accumulator = std::move(state);
    return;
  }
  flow_join_into(*accumulator, *state);
}

void flow_join_state(FlowOutcome& outcome, std::optional<FlowFacts> state) {
  flow_join_optional(outcome.implicit_raises, std::move(state));
}

// Moves the exits of a finished part into its surroundings and charges for the work. Taking over a
// whole list when the accumulator's is empty costs nothing; appending 3 returns to a list of 2
// charges 3. Implicit raises are kept as one joined state, not a list, and are charged by the size
// of that state.
void flow_absorb_abrupt_exits(FlowContext& context, FlowOutcome& accumulator, FlowOutcome&& outcome) {
  std::uint64_t moved = 0;
  const auto append = [&](std::vector<FlowFacts>& to, std::vector<FlowFacts>& from) {
    if (to.empty()) {
      to = std::move(from);  // the list itself changes hands, no state moves
      return;
    }
    moved += from.size();
    std::ranges::move(from, std::back_inserter(to));
  };
  append(accumulator.breaks, outcome.breaks);
  append(accumulator.continues, outcome.continues);
  append(accumulator.returns, outcome.returns);
  append(accumulator.raises, outcome.raises);
  if (outcome.implicit_raises) {
    // The size has to be measured here, before the state is moved away by the join below.
    moved += flow_state_work(*outcome.implicit_raises);
  }
  flow_join_state(accumulator, std::move(outcome.implicit_raises));
  context.charge(moved);
}

void flow_kill_name(FlowFacts& facts, std::string_view name) {
  facts.typing_member_aliases.kill(name);
  facts.typing_module_aliases.kill(name);
  facts.typevar_names.kill(name);
}

// Only names lose facts. An assignment to `x.a` or `x[0]` changes an object but leaves the name
// `x` bound as before, so such targets fall through.
void flow_kill_target(FlowFacts& facts, const py::Expr& target) {
  if (const auto* starred = py::as<py::Starred>(&target)) {
    flow_kill_target(facts, *starred->value);
  } else if (const auto* name = py::as<py::Name>(&target)) {
    flow_kill_name(facts, name->id);
  } else if (const auto* tuple = py::as<py::Tuple>(&target)) {
    for (const py::Expr* e : tuple->elts) {
      flow_kill_target(facts, *e);
    }
  } else if (const auto* list = py::as<py::List>(&target)) {
    for (const py::Expr* e : list->elts) {
      flow_kill_target(facts, *e);
    }
  }
}

void flow_copy_name_facts(FlowFacts& destination, const FlowFacts& source, std::string_view name) {
  destination.typing_member_aliases.copy_name(source.typing_member_aliases, name);
  destination.typing_module_aliases.copy_name(source.typing_module_aliases, name);
  destination.typevar_names.copy_name(source.typevar_names, name);
}

// Peels attributes from the outside in and replaces the root name by what it stands for. With `t`
// an alias of `typing`, `t.Any` gives "typing.Any". An unknown bare name gives itself, as `int`
// does, but an unknown root with attributes gives none.
std::optional<std::string> flow_dotted_name(const FlowFacts& facts, const py::Expr& expr) {
  std::vector<std::string_view> attributes;
  const py::Expr* at = &expr;
  while (const auto* attribute = py::as<py::Attribute>(at)) {
    attributes.push_back(attribute->attr->text);
    at = attribute->value;
  }
  const auto* name = py::as<py::Name>(at);
  if (name == nullptr) {
    return std::nullopt;
  }
  std::string out;
  if (const std::string* member = facts.typing_member_aliases.find(name->id)) {
    out = *member;
  } else if (const std::string* module = facts.typing_module_aliases.find(name->id)) {
    out = *module;
  } else if (attributes.empty()) {
    out = name->id;
  } else {
    return std::nullopt;
  }
  // The attributes were gathered last to first, so they are appended in reverse to restore source
  // order.
  for (auto it = attributes.rbegin(); it != attributes.rend(); ++it) {
    out += '.';
    out += *it;
  }
  return out;
}

void flow_bind_assignment(FlowFacts& facts, py::Nodes<const py::Expr> targets, const py::Expr& value) {
  bool creates_typevar = false;
  if (const auto* call = py::as<py::Call>(&value)) {
    // The callee must be resolved before any target is killed, because Python evaluates the right
    // side first: in `TypeVar = TypeVar("T")` the call still refers to the old binding.
    creates_typevar = flow_dotted_name(facts, *call->func) == std::optional<std::string>("typing.TypeVar");
  }
  for (const py::Expr* target : targets) {
    flow_kill_target(facts, *target);
  }
  if (creates_typevar) {
    for (const py::Expr* target : targets) {
      mark_typevar_target(facts, *target);
    }
  }
}

void flow_bind_type_params(FlowFacts& facts, const py::TypeParamList& params) {
  for (const py::TypeParam* param : params.params) {
    const std::string_view name = type_param_name(*param);
    // The parameter may hide an outer typing alias of the same name, so old facts are removed
    // before it is marked.
    flow_kill_name(facts, name);
    facts.typevar_names.set(name, {});
  }
}

// Applies just the names bound by the statement itself. Assignment expressions inside it are left
// to the kill visitors, and kinds without a case here change nothing.
void flow_bind_stmt(FlowFacts& facts, const py::Stmt& stmt) {
  switch (stmt.kind) {
    case py::NodeKind::FunctionDef: flow_kill_name(facts, py::as<py::FunctionDef>(&stmt)->name->text); break;
    case py::NodeKind::ClassDef: flow_kill_name(facts, py::as<py::ClassDef>(&stmt)->name->text); break;
    case py::NodeKind::Delete:
      for (const py::Expr* target : py::as<py::Delete>(&stmt)->targets) {
        flow_kill_target(facts, *target);
      }
      break;
    case py::NodeKind::TypeAlias: flow_kill_target(facts, *py::as<py::TypeAlias>(&stmt)->name); break;
    case py::NodeKind::Assign: {
      const auto& n = *py::as<py::Assign>(&stmt);
      flow_bind_assignment(facts, n.targets, *n.value);
      break;
    }
    case py::NodeKind::AugAssign: flow_kill_target(facts, *py::as<py::AugAssign>(&stmt)->target); break;
    case py::NodeKind::AnnAssign: {
      const auto& n = *py::as<py::AnnAssign>(&stmt);
      // A bare annotation such as `x: int` binds no value, so what was known about `x` stays.
      if (n.value != nullptr) {
        flow_bind_assignment(facts, py::Nodes<const py::Expr>(&n.target, 1), *n.value);
      }
      break;
    }
    case py::NodeKind::Import: bind_import_aliases(facts, *py::as<py::Import>(&stmt)); break;
    case py::NodeKind::ImportFrom: bind_from_import(facts, *py::as<py::ImportFrom>(&stmt)); break;
    default: break;
  }
}

// A lambda's defaults are evaluated where it is defined, but its body is not, and a walrus in the
// body binds a local of the lambda. Hence only the defaults are visited. After a walrus the walk
// goes on, so `(a := (b := 1))` kills both names.
void FlowKillVisitor::visit_expr(const py::Expr& expr) {
  if (const auto* walrus = py::as<py::NamedExpr>(&expr)) {
    flow_kill_target(facts_, *walrus->target);
  } else if (const auto* lambda = py::as<py::Lambda>(&expr)) {
    visit_lambda_defaults(*this, *lambda);
    return;
  }
  walk_expr(*this, expr);
}

void flow_kill_named_expr(FlowFacts& facts, const py::Expr& expr) {
  FlowKillVisitor visitor(facts);
  visitor.visit_expr(expr);
}

void flow_kill_named_expr_stmt(FlowFacts& facts, const py::Stmt& stmt) {
  FlowKillVisitor visitor(facts);
  walk_stmt(visitor, stmt);
}

void flow_record_annotation(FlowContext& context, const py::Expr& annotation) {
  if (!context.record_annotations) {
    return;
  }
  // Its operators look the state's own facts through (the inherited ones by
  // an index).
  context.charge(flow_state_work(context.facts));
  // Stays absent at module level; inside definitions the path is joined with dots, so `A` and `f`
  // give "A.f".
  std::optional<std::string> symbol;
  if (!context.scope_path.empty()) {
    symbol.emplace();
    for (const std::string_view part : context.scope_path) {
      if (!symbol->empty()) {
        *symbol += '.';
      }
      *symbol += part;
    }
  }
  context.annotation_sink(annotation, AnnotationSite{std::move(symbol), annotation, context.facts});
}

// Copies the source state on the first write and returns that same copy afterwards. If `copy` is
// still empty after a walk, no name was killed and the source state can be used unchanged.
FlowFacts& FlowKillCowVisitor::writable() {
  if (!copy) {
    copy = source_;
  }
  return *copy;
}

void FlowKillCowVisitor::visit_expr(const py::Expr& expr) {
  using K = py::NodeKind;
  switch (expr.kind) {
    case K::NamedExpr: flow_kill_target(writable(), *py::as<py::NamedExpr>(&expr)->target); break;
    case K::Lambda: visit_lambda_defaults(*this, *py::as<py::Lambda>(&expr)); return;
    // Creating a generator evaluates only its first iterable; the element, the conditions and the
    // later iterables run when it is consumed, so they are not visited.
    case K::GeneratorExp: {
      const auto& n = *py::as<py::GeneratorExp>(&expr);
      if (!n.generators.empty()) {
        visit_expr(*n.generators[0]->iter);
      }
      return;
    }
    case K::Name:
      // Loading a name can raise `NameError`, while storing one, as the target of a walrus, does
      // not set the flag.
      if (py::as<py::Name>(&expr)->ctx == py::ExprContext::Load) {
        may_raise = true;
      }
      break;
    // These kinds do not set the flag themselves, but their children are still walked: `[1, 2]`
    // leaves it clear, while `[x]` sets it through the load of `x`. Kinds not named in this switch
    // are assumed able to raise.
    case K::Constant:
    case K::TemplateStr:
    case K::List:
    case K::Tuple:
    case K::Slice: break;
    default: may_raise = true; break;
  }
  walk_expr(*this, expr);
}

void FlowKillCowVisitor::visit_pattern(const py::Pattern& pattern) {
  const py::Identifier* name = nullptr;
  if (const auto* mapping = py::as<py::MatchMapping>(&pattern)) {
    name = mapping->rest;
  } else if (const auto* star = py::as<py::MatchStar>(&pattern)) {
    name = star->name;
  } else if (const auto* as = py::as<py::MatchAs>(&pattern)) {
    name = as->name;
  }
  // A pattern part without a capture name binds nothing and must not force a copy. Captures deeper
  // inside are reached by the walk that follows.
  if (name != nullptr) {
    flow_kill_name(writable(), name->text);
  }
  walk_pattern(*this, pattern);
}

}  // namespace zorbek::discovery
