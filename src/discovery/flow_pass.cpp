/*
 * Carries a state of facts about names through Python statements in control-flow order, and hands
 * annotations to a sink together with the facts in force where they stand. Each statement's
 * transfer takes its input state from the shared context and returns an outcome, whose fallthrough
 * feeds the next statement while breaks, continues, returns and raises travel outwards to the
 * loop, try or with that handles them. Loops iterate to a stable entry state and finally bodies
 * run per distinct entry state, with reporting switched off so that annotations are not repeated.
 * Work is charged to the innermost budgeted body, and a poll makes the walk unwind on cancellation
 * or an exhausted budget. The entry point at the end holds a body's candidates back until that
 * body is known to have stayed within its budget.
 */
#include "discovery/flow_pass.hpp"

#include <algorithm>
#include <iterator>

#include "discovery/type_annotations.hpp"
#include "util/fatal.hpp"

namespace zorbek::discovery {

namespace py = ::zorbek::python;

namespace {

using Facts = std::optional<FlowFacts>;

// The module's own statement list, or any other. The module's exits lead
// nowhere, so its list keeps none of them; and between its statements no
// other state of the module is alive, so its state may share its facts
// there (see `share_state`).
enum class StatementList : std::uint8_t { nested, module };
// Declared here because `flow_visit_module` and `flow_visit_body` call it before its definition,
// which stands in the second unnamed namespace below.
FlowOutcome visit_statements(FlowContext& context, py::Nodes<const py::Stmt> body, StatementList list);

// Makes the facts of the current state inherited (flow_state.hpp) once it
// holds more of its own than one unit of work copies, so that every state
// made from it shares them instead of copying them. Only where no other
// state that may meet it is alive: at a function's entry, whose states
// never meet the states around the function, and between the module's own
// statements. Charged like a copy of every fact it holds.
void share_state(FlowContext& context) {
  // With 4 facts per unit, a state with 4 facts of its own is left alone, since copying so few is
  // cheap, and one with 5 is shared. If `share()` returns 12, the charge is 1 + 12 / 4 = 4 units.
  if (context.facts.own_size() > k_flow_facts_per_unit) {
    context.charge(1 + context.facts.share() / k_flow_facts_per_unit);
  }
}

// Whether a statement's transfer copies its input state: a body's, a
// definition's or a jump's; the others change it in place.
bool copies_its_state(py::NodeKind kind) noexcept {
  using K = py::NodeKind;
  // `flow_visit_stmt` charges a whole state's work for the kinds listed here and a single unit for
  // the others. A transfer that starts to copy its input state must be added here, or its copies
  // go uncounted by the budget.
  switch (kind) {
    case K::TypeAlias:
    case K::FunctionDef:
    case K::ClassDef:
    case K::For:
    case K::While:
    case K::If:
    case K::With:
    case K::Try:
    case K::Match:
    case K::Return:
    case K::Raise:
    case K::Break:
    case K::Continue: return true;
    default: return false;
  }
}

// Before a statement of the module: the state shares its facts when that
// statement copies it or reads it for an annotation, and otherwise once its
// own facts outnumber those it shares, so that a run of imports is shared a
// logarithmic number of times.
void share_module_state(FlowContext& context, const py::Stmt& stmt) {
  // For a run of imports that each add one new fact, the first sharing comes at 5 facts, the next
  // once 6 more have gathered (11 in all), then after 12 more (23). The shared part roughly
  // doubles each time, so the total cost of sharing stays in proportion to the number of imports.
  if (copies_its_state(stmt.kind) || stmt.kind == py::NodeKind::AnnAssign ||
      context.facts.own_size() > context.facts.inherited_size()) {
    share_state(context);
  }
}

// Ends a transfer that changed `context.facts` in place: that state becomes the outcome's only
// exit. The context is left with an empty state rather than a moved-from one, so a transfer must
// finish its binding before it calls this.
FlowOutcome falls_through(FlowContext& context) {
  FlowOutcome out;
  out.fallthrough = std::move(context.facts);
  context.facts = FlowFacts{};
  return out;
}

// Takes a pointer that may be null so that optional parts of the syntax, such as a parameter's
// default or a bare `return`, can be passed without a check at the call.
void kill_walrus(FlowContext& context, const py::Expr* expr) {
  if (expr != nullptr) {
    flow_kill_named_expr(context.facts, *expr);
  }
}

// Calls `f` with every state of the outcome's four exit lists, in order.
template <class F>
void for_each_exit_list(FlowOutcome& outcome, F&& f) {
  for (std::vector<FlowFacts>* list : {&outcome.breaks, &outcome.continues, &outcome.returns, &outcome.raises}) {
    for (FlowFacts& state : *list) {
      f(state);
    }
  }
}

// The work of copying or joining every state of an outcome.
std::uint64_t outcome_work(FlowOutcome& outcome) {
  // For example, a fallthrough with 8 facts of its own costs 1 + 8 / 4 = 3 and a return state with
  // 3 facts costs 1, so the outcome costs 4. An outcome with no states costs 0.
  std::uint64_t work = 0;
  for (Facts* state : {&outcome.fallthrough, &outcome.implicit_raises}) {
    if (*state) {
      work += flow_state_work(**state);
    }
  }
  for_each_exit_list(outcome, [&](const FlowFacts& state) { work += flow_state_work(state); });
  return work;
}

// The bytes a statement list spans.
std::uint64_t body_bytes(py::Nodes<const py::Stmt> body) noexcept {
  // Measured from the start of the first statement to the end of the last, so the text between
  // statements counts too. The empty case comes first because an empty list has no front or back
  // to read.
  return body.empty() ? 0 : body.back()->range.end - body.front()->range.start;
}

// The bytes of a statement's own text: all of it but the statement lists
// it holds, whose statements are visited themselves.
std::uint64_t own_text_bytes(const py::Stmt& stmt) noexcept {
  using K = py::NodeKind;
  // Sums the statement lists directly inside this statement; lists nested deeper already lie
  // within those spans. The cases must name each list a statement kind can hold, or that text
  // would be charged here and again when its statements are visited.
  std::uint64_t bodies = 0;
  const auto add = [&](py::Nodes<const py::Stmt> body) { bodies += body_bytes(body); };
  switch (stmt.kind) {
    case K::FunctionDef: add(py::as<py::FunctionDef>(&stmt)->body); break;
    case K::ClassDef: add(py::as<py::ClassDef>(&stmt)->body); break;
    case K::For: {
      const auto& n = *py::as<py::For>(&stmt);
      add(n.body);
      add(n.orelse);
      break;
    }
    case K::While: {
      const auto& n = *py::as<py::While>(&stmt);
      add(n.body);
      add(n.orelse);
      break;
    }
    case K::If: {
      const auto& n = *py::as<py::If>(&stmt);
      add(n.body);
      for (const py::ElifElseClause* clause : n.clauses) {
        add(clause->body);
      }
      break;
    }
    case K::With: add(py::as<py::With>(&stmt)->body); break;
    case K::Try: {
      const auto& n = *py::as<py::Try>(&stmt);
      add(n.body);
      for (const py::ExceptHandler* handler : n.handlers) {
        add(handler->body);
      }
      add(n.orelse);
      add(n.finalbody);
      break;
    }
    case K::Match:
      for (const py::MatchCase* match_case : py::as<py::Match>(&stmt)->cases) {
        add(match_case->body);
      }
      break;
    default: break;
  }
  const std::uint64_t all = stmt.range.end - stmt.range.start;
  // An `if` of 300 bytes with a 200-byte body and a 60-byte else body has 40 bytes of its own. The
  // comparison keeps the unsigned subtraction from wrapping round to a huge charge if the lists
  // ever add up to more than the statement.
  return all > bodies ? all - bodies : 0;
}

// Statements whose failure the protected region must join even without a
// kill or an expression that may raise.
bool raises_by_kind(py::NodeKind kind) noexcept {
  using K = py::NodeKind;
  // `Try` is left out on purpose: its inner statements are visited with the protection still on,
  // so their failures reach the enclosing region through the outcome's `implicit_raises`.
  switch (kind) {
    case K::ClassDef:
    case K::Delete:
    case K::AugAssign:
    case K::For:
    case K::While:
    case K::If:
    case K::With:
    case K::Match:
    case K::Assert: return true;
    default: return false;
  }
}

// The global/nonlocal names of a class body, compound statements included,
// nested definitions not.
GlobalNonlocalCollector class_declarations_of(py::Nodes<const py::Stmt> body) {
  GlobalNonlocalCollector collector;
  for (const py::Stmt* stmt : body) {
    collector.visit_stmt(*stmt);
  }
  return collector;
}

// The state in which an exception may leave a reachable statement of a
// protected region; none when the statement cannot fail.
Facts exception_state(FlowContext& context, const py::Stmt& stmt) {
  using K = py::NodeKind;
  // Only reads the context's state, and has to run before the statement's transfer, which changes
  // or moves that state. The result is one state standing for a failure at any moment of the
  // statement, so a name the statement might already have rebound by then is forgotten in it.
  const FlowFacts& current = context.facts;
  bool flag = raises_by_kind(stmt.kind);
  Facts copy;
  // Copies the state on the first write only, and charges for it then, so a statement that kills
  // nothing and cannot fail costs no copy.
  const auto writable = [&]() -> FlowFacts& {
    if (!copy) {
      context.charge(flow_state_work(current));
      copy = current;
    }
    return *copy;
  };
  const auto kill = [&](const py::Expr& target) {
    flag = true;
    flow_kill_target(writable(), target);
  };
  switch (stmt.kind) {
    // A class body runs as part of the statement and may have rebound its global or nonlocal names
    // in the surrounding scope before it fails, so their facts cannot be kept. The class's own
    // name is bound only after the body succeeds and needs no kill here.
    case K::ClassDef: {
      const py::Nodes<const py::Stmt> body = py::as<py::ClassDef>(&stmt)->body;
      context.charge(flow_text_work(body_bytes(body)));
      const GlobalNonlocalCollector declared = class_declarations_of(body);
      for (const auto* names : {&declared.global_names, &declared.nonlocal_names}) {
        for (const std::string& name : *names) {
          flow_kill_name(writable(), name);
        }
      }
      break;
    }
    case K::Delete:
      for (const py::Expr* target : py::as<py::Delete>(&stmt)->targets) {
        kill(*target);
      }
      break;
    case K::Assign: {
      const auto& n = *py::as<py::Assign>(&stmt);
      // Storing to plain names does not fail halfway, so such an assignment needs no kills. Once
      // one target is an unpacking, an attribute or a subscript, that store can fail after earlier
      // targets were bound: in `T = a, b = pair`, `T` is already rebound when the unpacking of
      // `pair` fails, so `T`, `a` and `b` are all killed.
      if (std::ranges::any_of(n.targets, [](const py::Expr* t) { return t->kind != K::Name; })) {
        for (const py::Expr* target : n.targets) {
          kill(*target);
        }
      }
      break;
    }
    case K::AugAssign: kill(*py::as<py::AugAssign>(&stmt)->target); break;
    case K::AnnAssign:
      if (const py::Expr* target = py::as<py::AnnAssign>(&stmt)->target; target->kind != K::Name) {
        kill(*target);
      }
      break;
    case K::For: kill(*py::as<py::For>(&stmt)->target); break;
    case K::With:
      for (const py::WithItem* item : py::as<py::With>(&stmt)->items) {
        if (item->optional_vars != nullptr) {
          kill(*item->optional_vars);
        }
      }
      break;
    default: break;
  }
  // The visitor starts from the copy when there is one, so its own copy keeps the kills made above
  // and can simply replace it. A type alias is skipped because Python evaluates its value lazily,
  // and a `try` because its inner statements report their own failures.
  if (stmt.kind != K::TypeAlias && stmt.kind != K::Try) {
    FlowKillCowVisitor visitor(copy ? *copy : current);
    walk_stmt(visitor, stmt);
    if (visitor.may_raise) {
      flag = true;
    }
    if (visitor.copy) {
      context.charge(flow_state_work(*visitor.copy));
      copy = std::move(visitor.copy);
    }
  }
  if (!flag) {
    return std::nullopt;
  }
  // The statement may fail but kills nothing, as with `assert x`: the exception then leaves in the
  // unchanged input state, which still has to be copied for the result.
  if (!copy) {
    (void)writable();
  }
  return copy;
}

// Returns no fallthrough, which is how `visit_statements` learns that what follows in the list is
// unreachable. The state is copied, not moved, because that unreachable code is still analysed for
// its annotations from the state left in the context.
FlowOutcome jump(FlowContext& context, std::vector<FlowFacts> FlowOutcome::*list) {
  FlowOutcome out;
  (out.*list).push_back(context.facts);
  return out;
}

// The caller must already have bound the type parameters in `context.facts` and pushed the
// definition's name on `scope_path`, because a bound or default may refer to a sibling parameter
// and is reported under that name.
void report_type_params(FlowContext& context, const py::TypeParamList* params) {
  if (params == nullptr) {
    return;
  }
  for (const py::TypeParam* param : params->params) {
    const py::Expr* bound = nullptr;
    const py::Expr* default_value = nullptr;
    if (const auto* v = py::as<py::TypeVar>(param)) {
      bound = v->bound;
      default_value = v->default_value;
    } else if (const auto* s = py::as<py::ParamSpec>(param)) {
      default_value = s->default_value;
    } else if (const auto* t = py::as<py::TypeVarTuple>(param)) {
      default_value = t->default_value;
    }
    if (bound != nullptr) {
      flow_record_annotation(context, *bound);
    }
    if (default_value != nullptr) {
      flow_record_annotation(context, *default_value);
    }
  }
}

FlowOutcome visit_ann_assign(FlowContext& context, const py::AnnAssign& node) {
  // Follows Python's order: the value is evaluated and stored before the annotation is evaluated,
  // so the annotation is reported with the target's new facts. Without a value, `x: T` binds
  // nothing and what was known of `x` stays. Assignment expressions inside the annotation take
  // effect only after it has been reported.
  if (node.value != nullptr) {
    kill_walrus(context, node.value);
    kill_walrus(context, node.target);
    flow_bind_assignment(context.facts, py::Nodes<const py::Expr>(&node.target, 1), *node.value);
  } else {
    kill_walrus(context, node.target);
  }
  flow_record_annotation(context, *node.annotation);
  kill_walrus(context, node.annotation);
  return falls_through(context);
}

FlowOutcome visit_type_alias(FlowContext& context, const py::TypeAlias& node) {
  const auto* name = py::as<py::Name>(node.name);
  if (name == nullptr) {
    util::fatal_internal("a parsed type alias name is always an identifier");
  }
  // The alias's type parameters exist only inside the alias, so the state from before them is put
  // back once the value has been reported. Only then is the alias name bound; binding it earlier
  // would be undone by the restore.
  FlowFacts saved = context.facts;
  if (node.type_params != nullptr) {
    flow_bind_type_params(context.facts, *node.type_params);
  }
  context.scope_path.push_back(name->id);
  report_type_params(context, node.type_params);
  flow_record_annotation(context, *node.value);
  context.scope_path.pop_back();
  context.facts = std::move(saved);
  flow_bind_stmt(context.facts, node);
  return falls_through(context);
}

// The statement visits a budgeted body of `bytes` bytes may take on its own
// statements; each definition inside it has an allowance of its own.
std::uint64_t body_budget(std::uint64_t bytes) { return k_flow_budget_base + k_flow_budget_per_byte * bytes; }

// Whether a definition met now is inside a function, where nothing has a
// budget of its own.
bool inside_function(const FlowContext& context) noexcept {
  // Looking at the innermost body is enough: a definition met inside a function begins no budget,
  // so the function's entry stays on top of the stack until that function ends.
  return !context.budget_scopes.empty() && context.budget_scopes.back().kind == FlowScopeKind::function;
}

// Begins a budgeted body: the module (no `definition`), or the class or
// function whose statement starts at `definition`. A definition analysed
// again (a class body in a loop, on every pass) goes on spending what its
// earlier analyses left of its allowance.
void begin_budget_scope(FlowContext& context, FlowScopeKind kind, std::uint64_t bytes,
                        std::optional<std::uint32_t> definition) {
  // Spending carries over between analyses. A 100-byte body may take 10,000 + 4 * 100 = 10,400
  // units; if an earlier analysis passed that, 10,401 is stored, and the next analysis goes over
  // at its first charge instead of getting a fresh allowance.
  std::uint64_t spent = 0;
  if (definition) {
    if (const auto it = context.definition_work.find(*definition); it != context.definition_work.end()) {
      spent = it->second;
    }
  }
  // The recording flag is taken as it stands when the body begins, so `end_budget_scope` knows
  // whether an abandoned analysis was the reporting one or a silent repeat.
  context.budget_scopes.push_back(
      FlowBudgetScope{kind, body_budget(bytes), spent, context.record_annotations, definition});
  if (context.scope_sink.begun) {
    context.scope_sink.begun();
  }
}

// Ends the innermost budgeted body; true when its analysis stayed within
// its budget. A body that passed it is recorded when its annotations were
// being reported (so that each is recorded once), and the pass goes on
// after it. Its work is its own: the body around it is not charged for it.
bool end_budget_scope(FlowContext& context, std::uint32_t start) {
  const std::size_t depth = context.budget_scopes.size() - 1;
  const FlowBudgetScope scope = context.budget_scopes.back();
  context.budget_scopes.pop_back();
  // Capped at one past the budget, which is enough to make a later analysis fail at once. The
  // budget depends only on the size of the definition's text, so it is the same at each analysis.
  if (scope.definition) {
    context.definition_work[*scope.definition] = std::min(scope.used, scope.budget + 1);
  }
  // Must be read before the mark is cleared below, or an abandoned body would count as within its
  // budget and its reports would be kept.
  const bool within_budget = !context.over_budget;
  // The mark may hold a smaller index when a body further out had already passed its budget before
  // this one began. This body then ends as not within budget, but the mark stays, so the pass goes
  // on unwinding up to the body it belongs to.
  if (context.over_budget == depth) {
    if (scope.recording) {
      std::string name;
      // The definition's own name must still be on `scope_path` here, so callers pop it only after
      // ending the budget. For a method `f` of a class `C` the result is "C.f"; for the module the
      // path is empty and so is the name.
      for (const std::string_view part : context.scope_path) {
        name += name.empty() ? "" : ".";
        name += part;
      }
      context.budget_skips.push_back(FlowBudgetSkip{scope.kind, std::move(name), start, scope.budget});
    }
    context.over_budget.reset();
  }
  if (context.scope_sink.ended) {
    context.scope_sink.ended(within_budget);
  }
  return within_budget;
}

FlowOutcome visit_function_def(FlowContext& context, const py::FunctionDef& node) {
  // Decorators and defaults are evaluated where the `def` stands, so their assignment expressions
  // change the state first. The signature is then reported, the function's name bound, and last
  // the body analysed from a state of its own, from which nothing flows back to the code after the
  // `def`.
  const py::Parameters& parameters = *node.parameters;
  for (const py::Decorator* d : node.decorators) {
    kill_walrus(context, d->expression);
  }
  for (const auto group : {parameters.posonlyargs, parameters.args, parameters.kwonlyargs}) {
    for (const py::ParameterWithDefault* p : group) {
      kill_walrus(context, p->default_value);
    }
  }
  // Type parameters are visible in the signature but not after the definition. They are bound on
  // the live state for reporting and thrown away by the restore below, so a parameter `T` cannot
  // hide an outer `T` in later statements.
  FlowFacts saved = context.facts;
  if (node.type_params != nullptr) {
    flow_bind_type_params(context.facts, *node.type_params);
  }
  context.scope_path.push_back(node.name->text);
  report_type_params(context, node.type_params);
  for_each_parameter(parameters, [&](const py::Parameter& p) {
    if (p.annotation != nullptr) {
      flow_record_annotation(context, *p.annotation);
    }
  });
  if (node.returns != nullptr) {
    flow_record_annotation(context, *node.returns);
  }
  context.scope_path.pop_back();
  context.facts = std::move(saved);
  // Applied to the restored state and only after the whole signature was reported, so that one
  // annotation's assignment expression does not change the facts another annotation is reported
  // with.
  for_each_parameter(parameters, [&](const py::Parameter& p) { kill_walrus(context, p.annotation); });
  kill_walrus(context, node.returns);
  flow_bind_stmt(context.facts, node);
  FlowFacts after_def = context.facts;

  // A function in a class body does not see the class's names, only the state around the class.
  // Names the class declares global or nonlocal live in that surrounding scope, so their current
  // facts are copied there first: after `global X` and `X = Optional` in the class, a method's
  // body knows the new `X`.
  if (context.class_parent_kind != k_no_class_parent && context.class_declarations && context.outer_facts) {
    const NameHashSet& names = context.class_parent_kind == 0 ? context.class_declarations->global_names
                                                              : context.class_declarations->nonlocal_names;
    for (const std::string& name : names) {
      flow_copy_name_facts(*context.outer_facts, context.facts, name);
    }
  }
  if (!context.record_annotations) {
    // Nothing of a function body reaches the scope around it, so while no
    // annotation is reported (a loop iterating, a finally body routed) its
    // analysis would change nothing.
    context.facts = std::move(after_def);
    return falls_through(context);
  }
  // Inside a class body the function starts from the state around the class, because Python's name
  // lookup in a function skips class scopes. Elsewhere it starts from the state just after the
  // `def`, in which the function's own name is already bound.
  context.facts = context.outer_facts ? *context.outer_facts : after_def;
  if (node.type_params != nullptr) {
    flow_bind_type_params(context.facts, *node.type_params);
  }
  // In Python a name bound anywhere in a function is local to all of it. An `Optional = None` on
  // the last line therefore makes `Optional` unknown from the first line on, so such names and the
  // parameters are killed at entry. Names declared global or nonlocal keep the outer facts.
  LocalNamesVisitor locals;
  for (const py::Stmt* stmt : node.body) {
    locals.visit_stmt(*stmt);
  }
  for_each_parameter(parameters, [&](const py::Parameter& p) { locals.names.emplace(p.name->text); });
  for (const std::string& name : locals.names) {
    if (!locals.declared.contains(name)) {
      flow_kill_name(context.facts, name);
    }
  }

  // The class context is set aside because functions nested in this one see this function's state,
  // not that of the class around it. These fields are put back after the body, and a new context
  // field tied to the scope needs the same treatment.
  std::optional<FlowFacts> saved_outer = std::move(context.outer_facts);
  std::optional<GlobalNonlocalCollector> saved_declarations = std::move(context.class_declarations);
  const std::uint8_t saved_parent = context.class_parent_kind;
  const std::uint8_t saved_kind = context.scope_kind;
  const bool saved_protected = context.in_protected;
  context.outer_facts.reset();
  context.class_declarations.reset();
  context.class_parent_kind = k_no_class_parent;
  context.scope_kind = 1;
  // The body runs when the function is called, not where it is defined, so its exceptions do not
  // enter a `try` or `with` that surrounds the `def`.
  context.in_protected = false;
  context.scope_path.push_back(node.name->text);
  // Decided before a budget is begun, because `begin_budget_scope` changes what `inside_function`
  // answers. The same value then governs the ending, which keeps the stack of budgets balanced.
  const bool budgeted = !inside_function(context);
  if (budgeted) {
    begin_budget_scope(context, FlowScopeKind::function, node.range.end - node.range.start, node.range.start);
  }
  // The walk of the body for its local names, charged to the function.
  context.charge(flow_text_work(body_bytes(node.body)));
  share_state(context);
  (void)flow_visit_body(context, node.body);
  if (budgeted) {
    (void)end_budget_scope(context, node.range.start);
  }
  context.scope_path.pop_back();
  context.outer_facts = std::move(saved_outer);
  context.class_declarations = std::move(saved_declarations);
  context.class_parent_kind = saved_parent;
  context.scope_kind = saved_kind;
  context.in_protected = saved_protected;
  context.facts = std::move(after_def);
  return falls_through(context);
}

// The names a class body writes through to the scope around the class:
// those it declares global when the class is at module level (`around` 0),
// nonlocal when it is in a function (1); none directly in a class body (2).
const NameHashSet* written_through(const GlobalNonlocalCollector& declarations, std::uint8_t around) noexcept {
  if (around == 2) {
    return nullptr;
  }
  return around == 1 ? &declarations.nonlocal_names : &declarations.global_names;
}

// Unlike a function's body, a class body runs at once and in order, yet its bindings stay in the
// class. So the state after the class is built from the one before the body, plus the names the
// body writes through to the surrounding scope and the class's own name.
FlowOutcome visit_class_def(FlowContext& context, const py::ClassDef& node) {
  for (const py::Decorator* d : node.decorators) {
    kill_walrus(context, d->expression);
  }
  {
    // Binds the type parameters just long enough to report their bounds and defaults, then drops
    // them, so that the bases' assignment expressions below act on the state of the surrounding
    // scope.
    FlowFacts saved = context.facts;
    if (node.type_params != nullptr) {
      flow_bind_type_params(context.facts, *node.type_params);
    }
    context.scope_path.push_back(node.name->text);
    report_type_params(context, node.type_params);
    context.scope_path.pop_back();
    context.facts = std::move(saved);
  }
  if (node.arguments != nullptr) {
    for (const py::Expr* base : node.arguments->args) {
      kill_walrus(context, base);
    }
    for (const py::Keyword* keyword : node.arguments->keywords) {
      kill_walrus(context, keyword->value);
    }
  }
  // Three states part here: `at_class` becomes the state after the statement, `body_state` is what
  // the class body starts from, and `new_outer` is what the functions in it see. For a class
  // inside a class, `new_outer` continues from the outer class's surroundings, since functions
  // skip both class scopes.
  FlowFacts at_class = context.facts;
  FlowFacts body_state = at_class;
  FlowFacts new_outer = context.outer_facts ? *context.outer_facts : at_class;
  if (node.type_params != nullptr) {
    flow_bind_type_params(body_state, *node.type_params);
    flow_bind_type_params(new_outer, *node.type_params);
  }
  // By the time a method is called its class has normally been bound to this name, so an older
  // fact about the name must not reach the methods.
  flow_kill_name(new_outer, node.name->text);

  GlobalNonlocalCollector declarations = class_declarations_of(node.body);
  const std::uint64_t declarations_work = flow_text_work(body_bytes(node.body));
  const std::uint8_t saved_kind = context.scope_kind;
  if (const NameHashSet* written = written_through(declarations, saved_kind);
      !context.record_annotations && (written == nullptr || written->empty())) {
    // While no annotation is reported the body's analysis could only write
    // names through, and it writes none.
    context.charge(declarations_work);
    context.facts = std::move(at_class);
    flow_bind_stmt(context.facts, node);
    return falls_through(context);
  }

  std::optional<FlowFacts> saved_outer = std::move(context.outer_facts);
  std::optional<GlobalNonlocalCollector> saved_declarations = std::move(context.class_declarations);
  const std::uint8_t saved_parent = context.class_parent_kind;
  context.outer_facts = std::move(new_outer);
  context.class_declarations = std::move(declarations);
  context.class_parent_kind = saved_kind;
  context.scope_kind = 2;
  context.facts = std::move(body_state);
  context.scope_path.push_back(node.name->text);
  const bool budgeted = !inside_function(context);
  if (budgeted) {
    begin_budget_scope(context, FlowScopeKind::class_body, node.range.end - node.range.start, node.range.start);
  }
  context.charge(declarations_work);  // charged to the class itself when it has a budget
  FlowOutcome body = flow_visit_body(context, node.body);
  // Has to come before the name is popped from `scope_path`, since a skipped body is recorded
  // under that path. When the class has no budget of its own it counts as within budget, and an
  // enclosing function that passed its own is noticed by the next poll.
  const bool within_budget = !budgeted || end_budget_scope(context, node.range.start);
  context.scope_path.pop_back();
  // Read from the context because the declarations were moved there for the body's analysis, and
  // before the saved ones are put back over them.
  if (const NameHashSet* written = written_through(*context.class_declarations, saved_kind)) {
    for (const std::string& name : *written) {
      if (!within_budget) {
        // An abandoned body may have rebound any of them.
        flow_kill_name(at_class, name);
      } else if (body.fallthrough) {
        flow_copy_name_facts(at_class, *body.fallthrough, name);
      }
    }
  }
  context.facts = std::move(at_class);
  context.outer_facts = std::move(saved_outer);
  context.class_declarations = std::move(saved_declarations);
  context.class_parent_kind = saved_parent;
  context.scope_kind = saved_kind;
  // The class name is bound after the body has run, so this kill must come last, on the state that
  // remains.
  flow_bind_stmt(context.facts, node);
  return falls_through(context);
}

FlowOutcome visit_if(FlowContext& context, const py::If& node) {
  kill_walrus(context, node.test);
  // `pending` is the state in which the tests so far were false. An `elif` test is evaluated from
  // it, so its assignment expressions hold both in that clause and in the ones after it. An `else`
  // has no test and takes the state without leaving one.
  Facts pending = context.facts;
  FlowOutcome acc;
  std::vector<FlowFacts> fallthroughs;
  context.facts = *pending;
  flow_merge_branch(context, fallthroughs, acc, flow_visit_body(context, node.body));
  for (const py::ElifElseClause* clause : node.clauses) {
    if (!pending) {
      break;
    }
    FlowFacts taken = std::move(*pending);
    pending.reset();
    if (clause->test != nullptr) {
      flow_kill_named_expr(taken, *clause->test);
      pending = taken;
    }
    context.facts = std::move(taken);
    flow_merge_branch(context, fallthroughs, acc, flow_visit_body(context, clause->body));
  }
  // A state is left when there is no `else`: the path on which no test held. So `if a: ... elif b:
  // ...` joins up to three states, one from each body and this one.
  if (pending) {
    fallthroughs.push_back(std::move(*pending));
  }
  acc.fallthrough = flow_join_states(std::move(fallthroughs));
  return acc;
}

FlowOutcome visit_with(FlowContext& context, const py::With& node) {
  context.charge(node.items.size() * flow_state_work(context.facts));
  // Collects the states in which execution may go on after the statement. A context manager can
  // swallow an exception, so this includes the states of failures as well as the body's normal
  // end.
  std::vector<FlowFacts> entries;
  for (std::size_t i = 0; i < node.items.size(); ++i) {
    const py::WithItem& item = *node.items[i];
    kill_walrus(context, item.context_expr);
    // From the second item on, an earlier manager is already active and may swallow a failure in
    // this item. Likewise a target that is not a plain name can fail while it is unpacked, with
    // this item's own manager active.
    if (i > 0) {
      entries.push_back(context.facts);
    }
    if (item.optional_vars != nullptr) {
      flow_kill_target(context.facts, *item.optional_vars);
      if (item.optional_vars->kind != py::NodeKind::Name) {
        entries.push_back(context.facts);
      }
    }
  }
  const bool saved_protected = context.in_protected;
  // Turns on the recording of implicit exceptions in the body, because a manager may swallow any
  // of them and resume after the statement.
  context.in_protected = true;
  FlowOutcome body = flow_visit_body(context, node.body);
  context.in_protected = saved_protected;
  // Every exit state is joined below, and copied too with two items or more.
  context.charge((node.items.size() >= 2 ? 2 : 1) * outcome_work(body));

  for (const FlowFacts& state : body.raises) {
    entries.push_back(state);
  }
  if (body.implicit_raises) {
    entries.push_back(*body.implicit_raises);
  }
  // With two managers or more, the inner one may raise while it exits, whichever way the body was
  // left, and an outer one may swallow that. Even a `return` in the body can then end up after the
  // statement, so its state joins the entries.
  if (node.items.size() >= 2) {
    if (body.fallthrough) {
      entries.push_back(*body.fallthrough);
    }
    for_each_exit_list(body, [&](const FlowFacts& state) { entries.push_back(state); });
  }
  // Leaving the statement runs the managers' exits, which may raise themselves, so each state
  // gathered here is also one in which an exception can leave. The body's own breaks, returns and
  // other exits stay in the outcome besides.
  Facts implicit = body.implicit_raises;
  for (const FlowFacts& state : entries) {
    flow_join_optional(implicit, state);
  }
  if (body.fallthrough) {
    flow_join_optional(implicit, *body.fallthrough);
  }
  for_each_exit_list(body, [&](const FlowFacts& state) { flow_join_optional(implicit, state); });
  if (body.fallthrough) {
    entries.push_back(std::move(*body.fallthrough));
  }
  body.fallthrough = flow_join_states(std::move(entries));
  body.implicit_raises = std::move(implicit);
  return body;
}

// Kills `name` in every state of an outcome.
void kill_in_outcome(FlowContext& context, FlowOutcome& outcome, std::string_view name) {
  context.charge(outcome_work(outcome));
  if (outcome.fallthrough) {
    flow_kill_name(*outcome.fallthrough, name);
  }
  for_each_exit_list(outcome, [&](FlowFacts& state) { flow_kill_name(state, name); });
  if (outcome.implicit_raises) {
    flow_kill_name(*outcome.implicit_raises, name);
  }
}

// One state in which exits enter a finally body, and those exits in order.
struct FinallyEntry {
  FlowFacts state;
  std::vector<FlowExit> kinds;
};

void add_finally_entry(FlowContext& context, std::vector<FinallyEntry>& entries, FlowFacts state, FlowExit kind) {
  // Counts the comparisons plus one, so the charge covers a search that finds nothing in an empty
  // list. With a match at the second entry the count is 3, and a state worth 2 units is charged 6.
  std::uint64_t compared = 1;
  const auto same = std::ranges::find_if(entries, [&](const FinallyEntry& e) {
    ++compared;
    return e.state == state;
  });
  context.charge(compared * flow_state_work(state));
  if (same != entries.end()) {
    same->kinds.push_back(kind);
    return;
  }
  entries.push_back(FinallyEntry{std::move(state), {kind}});
}

FlowOutcome visit_try(FlowContext& context, const py::Try& node) {
  const bool saved_protected = context.in_protected;
  // Only a `finally` needs to know where implicit exceptions leave the body. Handlers do not,
  // since their entry state is derived further down from the names the body binds, so a `try`
  // without `finally` just keeps the protection it was met with.
  context.in_protected = saved_protected || !node.finalbody.empty();
  FlowFacts entry = context.facts;
  FlowOutcome body = flow_visit_body(context, node.body);
  if (context.poll()) {
    context.in_protected = saved_protected;
    return FlowOutcome{};  // unwinding: none of its exits is used
  }
  std::optional<FlowOutcome> else_outcome;
  // The else body runs only when the try body ends normally, and its own failures are not caught
  // by the handlers. An absent else is an empty list, which passes the state through unchanged.
  if (body.fallthrough) {
    context.facts = *body.fallthrough;
    else_outcome = flow_visit_body(context, node.orelse);
  }
  // An exception can come at any point of the body, so a handler may rely only on facts that held
  // before it about names the body does not bind. If the body holds `import typing as t`, whatever
  // was known of `t` earlier is gone in the handlers. A star import may bind any name, so it
  // leaves no fact at all.
  FlowFacts handler_entry = std::move(entry);
  context.charge(flow_text_work(body_bytes(node.body)));
  LocalNamesVisitor locals;
  for (const py::Stmt* stmt : node.body) {
    locals.visit_stmt(*stmt);
  }
  if (locals.star_import) {
    handler_entry = FlowFacts{};
  }
  for (const std::string& name : locals.names) {
    flow_kill_name(handler_entry, name);
  }
  FlowOutcome acc;
  std::vector<FlowFacts> fallthroughs;
  if (else_outcome) {
    flow_merge_branch(context, fallthroughs, acc, std::move(*else_outcome));
  }
  body.fallthrough.reset();
  // Handlers are not matched against what the body raises, so its raises still count as leaving
  // the statement even when handlers follow.
  flow_absorb_abrupt_exits(context, acc, std::move(body));
  for (const py::ExceptHandler* handler : node.handlers) {
    if (context.poll()) {
      break;
    }
    FlowFacts h = handler_entry;
    if (handler->type != nullptr) {
      // The type expression of an `except` clause can fail too, in the state in which it is
      // evaluated. That exit matters only where something around it joins implicit exceptions.
      if (context.in_protected) {
        FlowKillCowVisitor visitor(h);
        visitor.visit_expr(*handler->type);
        if (visitor.may_raise) {
          flow_join_state(acc, visitor.copy ? std::move(visitor.copy) : Facts(h));
        }
      }
      flow_kill_named_expr(h, *handler->type);
    }
    if (handler->name != nullptr) {
      flow_kill_name(h, handler->name->text);
    }
    context.facts = std::move(h);
    FlowOutcome handled = flow_visit_body(context, handler->body);
    if (handler->name != nullptr) {
      // Python deletes the name of `except E as e` when the handler is left, whichever way that
      // happens, so even a fact the handler itself gave the name does not survive in any of its
      // exits.
      kill_in_outcome(context, handled, handler->name->text);
    }
    flow_merge_branch(context, fallthroughs, acc, std::move(handled));
  }
  acc.fallthrough = flow_join_states(std::move(fallthroughs));
  if (node.finalbody.empty()) {
    context.in_protected = saved_protected;
    return acc;
  }
  // Every exit enters the finally body; exits that enter it in one state
  // share one analysis of it, so nested finally bodies cost what their
  // distinct entry states cost, not what their exits multiply to.
  std::vector<FinallyEntry> entries;
  if (acc.fallthrough) {
    add_finally_entry(context, entries, std::move(*acc.fallthrough), FlowExit::normal);
  }
  const std::pair<std::vector<FlowFacts>*, FlowExit> routed[] = {{&acc.breaks, FlowExit::break_},
                                                                 {&acc.continues, FlowExit::continue_},
                                                                 {&acc.returns, FlowExit::return_},
                                                                 {&acc.raises, FlowExit::raise}};
  for (const auto& [list, kind] : routed) {
    for (FlowFacts& state : *list) {
      add_finally_entry(context, entries, std::move(state), kind);
    }
  }
  if (acc.implicit_raises) {
    add_finally_entry(context, entries, std::move(*acc.implicit_raises), FlowExit::implicit_raise);
  }
  std::optional<FlowOutcome> recorded;
  Facts recorded_state;
  // Annotations in the finally body are reported once, from the join of the entry states, so that
  // the facts reported hold on each path into it. The exits are then routed separately with
  // reporting off, which lets each kind of exit keep its own facts.
  if (context.record_annotations) {
    std::vector<FlowFacts> entering;
    for (const FinallyEntry& routed_entry : entries) {
      context.charge(flow_state_work(routed_entry.state));
      entering.push_back(routed_entry.state);
    }
    Facts joined = flow_join_states(std::move(entering));
    // Nothing reaches the finally body, for example because an endless path never leaves the try.
    // The body is still analysed so that its annotations are reported, but the statement has no
    // exits.
    if (!joined) {
      (void)flow_visit_body(context, node.finalbody);
      context.in_protected = saved_protected;
      return FlowOutcome{};
    }
    context.facts = *joined;
    recorded = flow_visit_body(context, node.finalbody);
    recorded_state = std::move(joined);
  }
  FlowOutcome result;
  std::vector<FlowFacts> normal;
  for (FinallyEntry& routed_entry : entries) {
    if (context.poll()) {
      break;
    }
    context.charge(flow_state_work(routed_entry.state));
    // Entry states are distinct, so at most one can equal the joined state and the outcome is used
    // once. If a normal end and a return enter in the same state, there is one entry with two
    // kinds and one analysis; if their states differ, there are two or three.
    if (recorded && routed_entry.state == *recorded_state) {
      // The annotation pass ran from this very state: its outcome is this one.
      flow_deliver_finally_outcome(context, std::move(*recorded), routed_entry.kinds, normal, result);
      recorded.reset();
      continue;
    }
    flow_route_through_finally(context, std::move(routed_entry.state), routed_entry.kinds, node.finalbody, normal,
                               result);
  }
  result.fallthrough = flow_join_states(std::move(normal));
  context.in_protected = saved_protected;
  return result;
}

// The fold of a pattern's sub-patterns.
template <class Patterns>
PatternFlow fold_patterns(const FlowFacts& state, const Patterns& patterns) {
  // A pattern with sub-patterns can fail before binding anything, hence the unchanged state in
  // `not_matched`. Sub-patterns then run in order, each from the matched state of the one before.
  // For `[x, 1]`, `x` is captured before `1` fails, so the failing path loses the facts of `x` as
  // well.
  PatternFlow out{state, state};
  for (const py::Pattern* sub : patterns) {
    if (!out.matched) {
      break;
    }
    PatternFlow inner = flow_match_pattern(*out.matched, *sub);
    out.matched = std::move(inner.matched);
    flow_join_optional(out.not_matched, std::move(inner.not_matched));
  }
  return out;
}

FlowOutcome visit_match(FlowContext& context, const py::Match& node) {
  kill_walrus(context, node.subject);
  // `pending` is the state in which the cases so far did not match. It keeps the kills of captures
  // made by a pattern or guard that failed, since such a name may have been rebound on the way to
  // the next case.
  Facts pending = context.facts;
  FlowOutcome acc;
  std::vector<FlowFacts> fallthroughs;
  for (const py::MatchCase* match_case : node.cases) {
    if (!pending || context.poll()) {
      break;
    }
    FlowFacts taken = std::move(*pending);
    pending.reset();
    // The flow through a pattern copies the state at each sub-pattern.
    const py::Range pattern = match_case->pattern->range;
    // Allows for one copy per two bytes of pattern: a pattern of 20 bytes is charged 1 + 20 / 2 =
    // 11 times the work of the state.
    context.charge((1 + (pattern.end - pattern.start) / 2) * flow_state_work(taken));
    PatternFlow flow = flow_match_pattern(taken, *match_case->pattern);
    if (!flow.matched) {
      break;
    }
    std::vector<FlowFacts> next;
    // An irrefutable pattern leaves no failing path, so without a guard `pending` becomes empty
    // and the cases after it are not analysed. A guard can still be false, and then the next case
    // starts from the state after this one's captures.
    if (!py::is_irrefutable(*match_case->pattern) && flow.not_matched) {
      next.push_back(std::move(*flow.not_matched));
    }
    if (match_case->guard != nullptr) {
      flow_kill_named_expr(*flow.matched, *match_case->guard);
      next.push_back(*flow.matched);
    }
    context.facts = std::move(*flow.matched);
    flow_merge_branch(context, fallthroughs, acc, flow_visit_body(context, match_case->body));
    pending = flow_join_states(std::move(next));
  }
  if (pending) {
    fallthroughs.push_back(std::move(*pending));
  }
  acc.fallthrough = flow_join_states(std::move(fallthroughs));
  return acc;
}

}  // namespace

// Splits one state into the state after a match and the state after a failure. An absent
// `not_matched` means the pattern cannot fail, as with a bare capture; captures kill their name
// only on the paths that reach them.
PatternFlow flow_match_pattern(const FlowFacts& state, const py::Pattern& pattern) {
  using K = py::NodeKind;
  switch (pattern.kind) {
    case K::MatchSequence: return fold_patterns(state, py::as<py::MatchSequence>(&pattern)->patterns);
    case K::MatchMapping: {
      const auto& n = *py::as<py::MatchMapping>(&pattern);
      PatternFlow out = fold_patterns(state, n.patterns);
      if (n.rest != nullptr && out.matched) {
        flow_kill_name(*out.matched, n.rest->text);
      }
      return out;
    }
    case K::MatchClass: {
      const auto& n = *py::as<py::MatchClass>(&pattern);
      // Positional sub-patterns come before keyword ones, the order in which Python tries them, so
      // that captures are killed in the right sequence.
      std::vector<const py::Pattern*> subs(n.arguments->patterns.begin(), n.arguments->patterns.end());
      for (const py::PatternKeyword* keyword : n.arguments->keywords) {
        subs.push_back(keyword->pattern);
      }
      return fold_patterns(state, subs);
    }
    case K::MatchStar: {
      PatternFlow out{state, std::nullopt};
      if (const py::Identifier* name = py::as<py::MatchStar>(&pattern)->name) {
        flow_kill_name(*out.matched, name->text);
      }
      return out;
    }
    case K::MatchAs: {
      const auto& n = *py::as<py::MatchAs>(&pattern);
      if (n.pattern == nullptr) {
        PatternFlow out{state, std::nullopt};
        if (n.name != nullptr) {
          flow_kill_name(*out.matched, n.name->text);
        }
        return out;
      }
      PatternFlow out = flow_match_pattern(state, *n.pattern);
      if (n.name != nullptr && out.matched) {
        flow_kill_name(*out.matched, n.name->text);
      }
      return out;
    }
    case K::MatchOr: {
      // Each alternative starts from the same state, and the matched state keeps only the facts
      // that hold after each of the alternatives. The outcome starts with both states absent,
      // which the join treats as neutral.
      PatternFlow out;
      for (const py::Pattern* alternative : py::as<py::MatchOr>(&pattern)->patterns) {
        PatternFlow inner = flow_match_pattern(state, *alternative);
        flow_join_optional(out.matched, std::move(inner.matched));
        flow_join_optional(out.not_matched, std::move(inner.not_matched));
      }
      return out;
    }
    default: return PatternFlow{state, state};  // value and singleton patterns
  }
}

void flow_visit_module(FlowContext& context, py::Nodes<const py::Stmt> body) {
  const std::uint64_t bytes = body.empty() ? 0 : body.back()->range.end - body.front()->range.start;
  // The budget is begun before the first statement because `charge` counts against no limit while
  // the stack is empty. The context's facts at the call are the state the module starts from.
  begin_budget_scope(context, FlowScopeKind::module, bytes, std::nullopt);
  (void)visit_statements(context, body, StatementList::module);
  (void)end_budget_scope(context, 0);
}

FlowOutcome flow_visit_body(FlowContext& context, py::Nodes<const py::Stmt> body) {
  return visit_statements(context, body, StatementList::nested);
}

namespace {

FlowOutcome visit_statements(FlowContext& context, py::Nodes<const py::Stmt> body, StatementList list) {
  FlowOutcome result;
  // When the pass is unwinding, an empty outcome is returned at once. It looks like an unreachable
  // end, so callers that go on to use the states must poll first.
  if (context.poll()) {
    return result;
  }
  Facts pending = std::move(context.facts);
  context.facts = FlowFacts{};
  for (const py::Stmt* stmt : body) {
    if (context.poll()) {
      return FlowOutcome{};
    }
    // No path leads here, so the statement's outcome is dropped and its input state put back: the
    // unreachable statements of a list each start from the same state.
    if (!pending) {
      // Unreachable: analysed for its annotations, contributing nothing.
      FlowFacts kept = context.facts;
      (void)flow_visit_stmt(context, *stmt);
      context.facts = std::move(kept);
      continue;
    }
    context.facts = std::move(*pending);
    pending.reset();
    if (list == StatementList::module) {
      share_module_state(context, *stmt);
    }
    Facts raised;
    // Computed ahead of the transfer, which consumes the input state, and joined into the outcome
    // after it. Statements outside a protected region skip this work entirely.
    if (context.in_protected) {
      raised = exception_state(context, *stmt);
    }
    FlowOutcome outcome = flow_visit_stmt(context, *stmt);
    if (context.poll()) {
      return FlowOutcome{};  // nothing of it is used: carry none of its states
    }
    flow_join_state(outcome, std::move(raised));
    pending = std::move(outcome.fallthrough);
    if (list == StatementList::nested) {
      flow_absorb_abrupt_exits(context, result, std::move(outcome));
    }
  }
  // The final state is left both in the outcome and in the context, where code after a list that
  // ends normally finds it.
  if (pending) {
    context.facts = *pending;
  }
  result.fallthrough = std::move(pending);
  return result;
}

}  // namespace

// Finds an entry state that holds on every iteration: the body is analysed from a guess, the
// states flowing back are joined with `body_entry`, and this repeats until nothing changes. If `T`
// is known before the loop and the body ends with `T = None`, the first round starts with `T`
// known, the second without it, and the second confirms itself.
FlowOutcome flow_visit_loop(FlowContext& context, const FlowFacts& body_entry, FlowFacts zero_iteration,
                            const py::Expr* target, py::Nodes<const py::Stmt> body, py::Nodes<const py::Stmt> orelse) {
  FlowFacts entry = body_entry;
  FlowOutcome last;
  bool outer_unchanged = true;
  for (;;) {
    if (context.poll()) {
      return FlowOutcome{};
    }
    const bool saved_record = context.record_annotations;
    // Early rounds may start from facts that do not survive the loop, so nothing is reported until
    // the entry state is settled.
    context.record_annotations = false;
    // The entry copied and compared, the outer facts copied and compared.
    context.charge(3 * flow_state_work(entry) + (context.outer_facts ? 2 * flow_state_work(*context.outer_facts) : 0));
    const Facts saved_outer = context.outer_facts;
    context.facts = entry;
    FlowOutcome iteration = flow_visit_body(context, body);
    context.record_annotations = saved_record;
    if (context.poll()) {
      return FlowOutcome{};
    }
    // A method defined in a loop inside a class body can update the state around the class, which
    // is not part of the loop's own entry state, so a change to it is tracked separately.
    outer_unchanged = saved_outer == context.outer_facts;
    FlowFacts next = body_entry;
    const auto join_back_edge = [&](const FlowFacts& state) {
      context.charge(flow_state_work(state));
      flow_join_into(next, state);
      // The loop head assigns the target again before the next iteration, so a fact the body gave
      // it does not last. A `while` loop has no target and passes null.
      if (target != nullptr) {
        flow_kill_target(next, *target);
      }
    };
    if (iteration.fallthrough) {
      join_back_edge(*iteration.fallthrough);
    }
    for (const FlowFacts& state : iteration.continues) {
      join_back_edge(state);
    }
    if (next == entry) {
      last = std::move(iteration);
      break;
    }
    entry = std::move(next);
  }
  FlowOutcome final_body;
  // The last silent round already ran from the settled entry state, so its outcome can be reused.
  // The body is run once more when annotations have to be reported or that round still changed the
  // state around the class.
  if (outer_unchanged && !context.record_annotations) {
    final_body = std::move(last);
  } else {
    context.facts = entry;
    final_body = flow_visit_body(context, body);
  }
  // The back edges and the else entry copy the body's fallthrough and
  // continues.
  context.charge(2 * outcome_work(final_body));
  std::vector<FlowFacts> back_edges;
  // Going back to the loop head fetches the next item or evaluates the test again, either of which
  // may raise. In a protected region the states after an iteration therefore also count as
  // exception exits.
  if (context.in_protected) {
    if (final_body.fallthrough) {
      back_edges.push_back(*final_body.fallthrough);
    }
    for (const FlowFacts& state : final_body.continues) {
      back_edges.push_back(state);
    }
  }
  std::vector<FlowFacts> else_inputs;
  // The else body is entered when the loop ends without `break`: after no iteration at all, after
  // a normal end of the body or after a `continue`.
  else_inputs.push_back(std::move(zero_iteration));
  if (final_body.fallthrough) {
    else_inputs.push_back(*final_body.fallthrough);
  }
  for (const FlowFacts& state : final_body.continues) {
    else_inputs.push_back(state);
  }
  Facts else_entry = flow_join_states(std::move(else_inputs));
  if (!else_entry) {
    util::fatal_internal("a loop always has its zero-iteration path");
  }
  context.facts = std::move(*else_entry);
  FlowOutcome otherwise = flow_visit_body(context, orelse);
  context.charge(otherwise.returns.size() + otherwise.raises.size());

  FlowOutcome out;
  // A `break` goes straight past the else body, so those states join only here, after the loop.
  std::vector<FlowFacts> after = std::move(final_body.breaks);
  if (otherwise.fallthrough) {
    after.push_back(*otherwise.fallthrough);
  }
  // A `break` or `continue` in the else body belongs to a loop further out and is passed on. The
  // body's own were used up above.
  out.breaks = std::move(otherwise.breaks);
  out.continues = std::move(otherwise.continues);
  out.returns = std::move(final_body.returns);
  std::ranges::move(otherwise.returns, std::back_inserter(out.returns));
  out.raises = std::move(final_body.raises);
  std::ranges::move(otherwise.raises, std::back_inserter(out.raises));
  out.fallthrough = flow_join_states(std::move(after));
  out.implicit_raises = std::move(final_body.implicit_raises);
  flow_join_optional(out.implicit_raises, std::move(otherwise.implicit_raises));
  for (FlowFacts& state : back_edges) {
    flow_join_optional(out.implicit_raises, std::move(state));
  }
  return out;
}

// Fallthroughs are gathered in a list of their own so that the caller joins them once, after its
// last branch, while the other exits go straight into the accumulator.
void flow_merge_branch(FlowContext& context, std::vector<FlowFacts>& fallthroughs, FlowOutcome& accumulator,
                       FlowOutcome&& branch) {
  if (branch.fallthrough) {
    context.charge(flow_state_work(*branch.fallthrough));
    fallthroughs.push_back(*branch.fallthrough);
  }
  flow_absorb_abrupt_exits(context, accumulator, std::move(branch));
}

void flow_route_through_finally(FlowContext& context, FlowFacts exit_state, std::span<const FlowExit> kinds,
                                py::Nodes<const py::Stmt> finalbody, std::vector<FlowFacts>& fallthroughs,
                                FlowOutcome& result) {
  // The caller has reported the finally body's annotations already when that was wanted, so this
  // extra analysis stays silent and puts the flag back afterwards.
  const bool saved_record = context.record_annotations;
  context.record_annotations = false;
  context.facts = std::move(exit_state);
  FlowOutcome f = flow_visit_body(context, finalbody);
  context.record_annotations = saved_record;
  flow_deliver_finally_outcome(context, std::move(f), kinds, fallthroughs, result);
}

void flow_deliver_finally_outcome(FlowContext& context, FlowOutcome&& finally_outcome, std::span<const FlowExit> kinds,
                                  std::vector<FlowFacts>& fallthroughs, FlowOutcome& result) {
  // Once the finally body ends normally, each exit that entered it resumes in the state the body
  // left. If it never ends normally, those exits vanish: with `return` and `raise` routed into a
  // body that ends in `break`, only the `break` remains, as in Python.
  if (finally_outcome.fallthrough) {
    context.charge(kinds.size() * flow_state_work(*finally_outcome.fallthrough));
    for (const FlowExit kind : kinds) {
      const FlowFacts& after = *finally_outcome.fallthrough;
      switch (kind) {
        case FlowExit::normal: fallthroughs.push_back(after); break;
        case FlowExit::break_: result.breaks.push_back(after); break;
        case FlowExit::continue_: result.continues.push_back(after); break;
        case FlowExit::return_: result.returns.push_back(after); break;
        case FlowExit::raise: result.raises.push_back(after); break;
        case FlowExit::implicit_raise: flow_join_state(result, after); break;
      }
    }
  }
  flow_absorb_abrupt_exits(context, result, std::move(finally_outcome));
}

FlowOutcome flow_visit_stmt(FlowContext& context, const py::Stmt& stmt) {
  using K = py::NodeKind;
  ++context.statement_visits;
  // A transfer reads its own text, and the transfers that copy their input
  // state copy it a bounded number of times.
  context.charge((copies_its_state(stmt.kind) ? flow_state_work(context.facts) : 1) +
                 flow_text_work(own_text_bytes(stmt)));
  switch (stmt.kind) {
    case K::FunctionDef: return visit_function_def(context, *py::as<py::FunctionDef>(&stmt));
    case K::ClassDef: return visit_class_def(context, *py::as<py::ClassDef>(&stmt));
    case K::Return: kill_walrus(context, py::as<py::Return>(&stmt)->value); return jump(context, &FlowOutcome::returns);
    case K::Raise:
      kill_walrus(context, py::as<py::Raise>(&stmt)->exc);
      kill_walrus(context, py::as<py::Raise>(&stmt)->cause);
      return jump(context, &FlowOutcome::raises);
    case K::Break: return jump(context, &FlowOutcome::breaks);
    case K::Continue: return jump(context, &FlowOutcome::continues);
    case K::AnnAssign: return visit_ann_assign(context, *py::as<py::AnnAssign>(&stmt));
    case K::TypeAlias: return visit_type_alias(context, *py::as<py::TypeAlias>(&stmt));
    case K::For: {
      const auto& n = *py::as<py::For>(&stmt);
      kill_walrus(context, n.iter);
      // The state kept for zero iterations still has the target's facts, since an empty iterable
      // binds nothing. Only the state entering the body loses them.
      FlowFacts entry = context.facts;
      FlowFacts body_entry = entry;
      flow_kill_target(body_entry, *n.target);
      return flow_visit_loop(context, body_entry, std::move(entry), n.target, n.body, n.orelse);
    }
    case K::While: {
      const auto& n = *py::as<py::While>(&stmt);
      // The test runs before each iteration, but its kills are needed only here: both the loop's
      // entry and its zero-iteration state already lack those names, and a join cannot bring a
      // fact back.
      kill_walrus(context, n.test);
      FlowFacts entry = context.facts;
      const FlowFacts body_entry = entry;
      return flow_visit_loop(context, body_entry, std::move(entry), nullptr, n.body, n.orelse);
    }
    case K::If: return visit_if(context, *py::as<py::If>(&stmt));
    case K::With: return visit_with(context, *py::as<py::With>(&stmt));
    case K::Try: return visit_try(context, *py::as<py::Try>(&stmt));
    case K::Match: return visit_match(context, *py::as<py::Match>(&stmt));
    default:
      // Assignment expressions take effect while the statement's expressions are evaluated, before
      // the statement binds its own names, so the kills come first.
      flow_kill_named_expr_stmt(context.facts, stmt);
      flow_bind_stmt(context.facts, stmt);
      return falls_through(context);
  }
}

std::optional<FlowCandidates> emit_flow_candidates(py::Nodes<const py::Stmt> body, const FactIndex& facts,
                                                   const CandidateInputs& inputs, AnalysisCancellation cancel) {
  using Op = core::MutationOperator;
  const std::uint64_t capacity = candidate_heap_capacity(inputs.request.max_candidates);
  CandidateHeap heap(capacity);
  constexpr Op k_type_operators[] = {Op::type_nullable_remove,  Op::type_nullable_add, Op::type_list_sequence,
                                     Op::type_set_abstract_set, Op::type_dict_mapping, Op::type_iterable_iterator,
                                     Op::type_sequence_iterable};
  // When none of the type operators is requested the module is not walked at all, and the result
  // is an empty set of candidates with no skips.
  const bool enabled = std::ranges::any_of(
      k_type_operators, [&](Op op) { return core::operator_set_contains(inputs.request.operators, op); });
  std::vector<FlowBudgetSkip> skips;
  if (enabled) {
    // The candidates of a budgeted body wait in a heap of their own, one
    // for each such body being analysed (innermost last), until its analysis
    // is known to have stayed within its budget; then they join the heap of
    // the body around it.
    std::vector<CandidateHeap> scope_heaps;
    const auto innermost = [&]() -> CandidateHeap& { return scope_heaps.empty() ? heap : scope_heaps.back(); };
    FlowContext context(
        [&](const py::Expr& annotation, const AnnotationSite& site) {
          // Built anew for each annotation because the innermost heap changes as bodies begin and
          // end.
          const TypeAnnotationEnvironment environment{facts, inputs, innermost()};
          emit_type_annotation_candidates(environment, annotation, site);
        },
        cancel);
    context.scope_sink.begun = [&] { scope_heaps.emplace_back(capacity); };
    context.scope_sink.ended = [&](bool within_budget) {
      // Taken off the stack before the merge so that `innermost()` then means the heap of the
      // surrounding body, or the final heap once the module itself ends. The heap of an abandoned
      // body is simply dropped, along with what inner bodies had already merged into it.
      CandidateHeap ended = std::move(scope_heaps.back());
      scope_heaps.pop_back();
      if (within_budget) {
        CandidateHeap& around = innermost();
        for (DiscoveredCandidate& candidate : std::move(ended).sort().candidates) {
          around.push(std::move(candidate));
        }
      }
    };
    flow_visit_module(context, body);
    // The module's end has already cleared an exhausted budget of its own, so a true poll here
    // means cancellation, and the partial candidates are not returned.
    if (context.poll()) {
      return std::nullopt;
    }
    skips = std::move(context.budget_skips);
  }
  return FlowCandidates{std::move(heap).sort(), std::move(skips)};
}

}  // namespace zorbek::discovery
