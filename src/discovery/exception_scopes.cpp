/*
 * Models Python's scoping rules over one module to record which bindings alias, import or mutate
 * which others. Each scope is prepared in two steps: a collector first gathers the names the scope
 * binds or declares, then the pass pushes the scope and walks its code, resolving names against
 * the open stack. The results are keyed by name and scope id, with id 0 for the module. Size
 * limits end the pass early and mark the tables as stopped, so a caller must check that flag
 * before relying on them.
 */
#include "discovery/exception_scopes.hpp"

#include <array>
#include <limits>
#include <vector>

#include "discovery/visitor.hpp"
#include "util/fatal.hpp"

namespace zorbek::discovery {

// Recurses down the attribute chain to its root and appends the parts on the way back, so `a.b.C`
// gives "a.b.C". A root that is not a plain name, as in `f().C`, gives none.
std::optional<std::string> expression_dotted_name(const python::Expr& expr) {
  if (const auto* name = python::as<python::Name>(&expr)) {
    return std::string(name->id);
  }
  if (const auto* attribute = python::as<python::Attribute>(&expr)) {
    std::optional<std::string> object = expression_dotted_name(*attribute->value);
    if (!object) {
      return std::nullopt;
    }
    *object += '.';
    *object += attribute->attr->text;
    return object;
  }
  return std::nullopt;
}

// Follows Python's private-name rule: leading underscores of the class name are dropped, then one
// is put in front, so class `__Foo` and name `__x` give `_Foo__x`. Names that end in two
// underscores stay as written, and a class name made only of underscores mangles nothing.
std::optional<std::string> mangle_private_name(std::string_view class_name, std::string_view name) {
  const std::size_t first = class_name.find_first_not_of('_');
  if (first == std::string_view::npos || name.size() < 2 || !name.starts_with("__") || name.ends_with("__")) {
    return std::nullopt;
  }
  std::string out = "_";
  out += class_name.substr(first);
  out += name;
  return out;
}

// Compares the whole dotted callee, so `eval` matches and `model.eval` does not.
bool is_dynamic_namespace_call(std::string_view callee) noexcept {
  constexpr std::array<std::string_view, 8> k_calls = {"exec",    "eval",    "vars",    "locals",
                                                       "globals", "setattr", "delattr", "__import__"};
  for (std::string_view c : k_calls) {
    if (c == callee) {
      return true;
    }
  }
  return false;
}

namespace {

namespace py = ::zorbek::python;

constexpr std::size_t k_table_cap = k_hierarchy_table_limit;  // 65537 entries stop the pass
// Both budgets cover the whole pass and are not given back when a scope closes: 65536 scopes may
// be opened, and their collected names may add up to 131072.
constexpr std::uint64_t k_scope_cap = 65536;
constexpr std::uint64_t k_name_total_cap = 131072;

// The names one scope binds or declares, gathered before the scope opens.
class ScopeNameCollector : public Visitor<ScopeNameCollector> {
 public:
  NameSet bound_names;
  NameSet global_names;
  NameSet nonlocal_names;
  bool limit_reached = false;

  // The entry that exceeds the cap is still inserted; after that the collector ignores further
  // names, and the flag reaches the pass through `push`.
  void add(NameSet& set, std::string_view name) {
    if (limit_reached) {
      return;
    }
    set.emplace(name);
    if (set.size() > k_table_cap) {
      limit_reached = true;
    }
  }

  void collect_parameter_names(const py::Parameters* parameters) {
    if (parameters != nullptr) {
      for_each_parameter(*parameters, [&](const py::Parameter& p) { add(bound_names, p.name->text); });
    }
  }

  // Decorators, defaults, annotations and base classes are evaluated outside the new body, so a
  // walrus in one of them binds a name here. The body itself is not entered.
  void visit_definition_header(const py::Stmt& stmt) {
    if (const auto* def = py::as<py::FunctionDef>(&stmt)) {
      for (const py::Decorator* d : def->decorators) {
        visit_decorator(*d);
      }
      visit_parameters(*def->parameters);
      if (def->returns != nullptr) {
        visit_expr(*def->returns);
      }
      if (def->type_params != nullptr) {
        visit_type_params(*def->type_params);
      }
    } else if (const auto* cls = py::as<py::ClassDef>(&stmt)) {
      for (const py::Decorator* d : cls->decorators) {
        visit_decorator(*d);
      }
      if (cls->arguments != nullptr) {
        visit_arguments(*cls->arguments);
      }
      if (cls->type_params != nullptr) {
        visit_type_params(*cls->type_params);
      }
    }
  }

  void visit_stmt(const py::Stmt& stmt) {
    using K = py::NodeKind;
    switch (stmt.kind) {
      case K::FunctionDef:
        add(bound_names, py::as<py::FunctionDef>(&stmt)->name->text);
        visit_definition_header(stmt);
        return;
      case K::ClassDef:
        add(bound_names, py::as<py::ClassDef>(&stmt)->name->text);
        visit_definition_header(stmt);
        return;
      case K::Import:
        for (const py::Alias* alias : py::as<py::Import>(&stmt)->names) {
          // `import a.b` binds only `a`, while `import a.b as c` binds `c`.
          add(bound_names, alias->asname != nullptr ? alias->asname->text : dotted_head(alias->name->text));
        }
        return;
      case K::ImportFrom:
        for (const py::Alias* alias : py::as<py::ImportFrom>(&stmt)->names) {
          add(bound_names, alias->asname != nullptr ? alias->asname->text : alias->name->text);
        }
        return;
      case K::Global:
        for (const py::Identifier* name : py::as<py::Global>(&stmt)->names) {
          add(global_names, name->text);
        }
        return;
      case K::Nonlocal:
        for (const py::Identifier* name : py::as<py::Nonlocal>(&stmt)->names) {
          add(nonlocal_names, name->text);
        }
        return;
      default: walk_stmt(*this, stmt); return;
    }
  }

  void visit_expr(const py::Expr& expr) {
    using K = py::NodeKind;
    switch (expr.kind) {
      case K::Name: {
        const auto& name = *py::as<py::Name>(&expr);
        // Deleting a name makes it local just as assigning it does, so both contexts count as
        // binding.
        if (name.ctx != py::ExprContext::Load) {
          add(bound_names, name.id);
        }
        return;
      }
      case K::Lambda: {
        // The defaults run in this scope, but the lambda's body has its own, so names bound there
        // are not gathered.
        const auto& lambda = *py::as<py::Lambda>(&expr);
        if (lambda.parameters != nullptr) {
          walk_parameters(*this, *lambda.parameters);
        }
        return;
      }
      case K::ListComp:
      case K::SetComp:
      case K::GeneratorExp:
      case K::DictComp:
        with_comprehension(expr, [this](const auto& clauses, auto elements) { comprehension(clauses, elements); });
        return;
      default: walk_expr(*this, expr); return;
    }
  }

  void visit_except_handler(const py::ExceptHandler& handler) {
    if (handler.name != nullptr) {
      add(bound_names, handler.name->text);
    }
    walk_except_handler(*this, handler);
  }

  // Captures are stored as identifiers on the pattern, not as name expressions, so `visit_expr`
  // would miss them. The walk then goes on into nested patterns.
  void visit_pattern(const py::Pattern& pattern) {
    if (const auto* as = py::as<py::MatchAs>(&pattern); as != nullptr && as->name != nullptr) {
      add(bound_names, as->name->text);
    } else if (const auto* star = py::as<py::MatchStar>(&pattern); star != nullptr && star->name != nullptr) {
      add(bound_names, star->name->text);
    } else if (const auto* mapping = py::as<py::MatchMapping>(&pattern);
               mapping != nullptr && mapping->rest != nullptr) {
      add(bound_names, mapping->rest->text);
    }
    walk_pattern(*this, pattern);
  }

 private:
  // The targets belong to the comprehension's own scope.
  void comprehension(py::Nodes<const py::Comprehension> clauses, std::initializer_list<const py::Expr*> elements) {
    // Iterables, conditions and elements are still searched, because a walrus inside a
    // comprehension binds in the enclosing scope: `[y := f(x) for x in xs]` adds `y` but not `x`.
    for (const py::Comprehension* c : clauses) {
      visit_expr(*c->iter);
      for (const py::Expr* condition : c->ifs) {
        visit_expr(*condition);
      }
    }
    for (const py::Expr* e : elements) {
      visit_expr(*e);
    }
  }
};

enum class ExceptionScopeKind : std::uint8_t { Module, Function, Class, Comprehension };

// One open scope on the stack. `class_name` is the nearest enclosing class, inherited by functions
// and comprehensions because mangling depends on it. `class_binding` is set for class scopes only
// and says where the class's own name is bound. Ids follow the order of opening, so the module
// gets 0, the id that binding keys use for module-level names.
struct ExceptionScope {
  std::optional<std::string> class_name;
  std::optional<BindingKey> class_binding;
  NameSet bound_names;
  NameSet global_names;
  NameSet nonlocal_names;
  std::uint64_t id = 0;
  ExceptionScopeKind kind = ExceptionScopeKind::Module;
};

class ScopePass : public Visitor<ScopePass> {
 public:
  ExceptionScopeTables tables;

  // The module's names are gathered before any statement is visited, and its scope must be open
  // first because name resolution needs a scope on the stack.
  void run(py::Nodes<const py::Stmt> body) {
    ScopeNameCollector collector;
    for (const py::Stmt* s : body) {
      collector.visit_stmt(*s);
    }
    push(ExceptionScopeKind::Module, std::nullopt, std::move(collector));
    for (const py::Stmt* s : body) {
      visit_stmt(*s);
    }
    // A limit hit in the last scope opened may see no later `stop_check`, so it is carried into
    // the result here.
    tables.stopped = tables.stopped || limit_reached_;
    scopes_.pop_back();
  }

  void visit_stmt(const py::Stmt& stmt) {
    if (stop_check()) {
      return;
    }
    using K = py::NodeKind;
    switch (stmt.kind) {
      case K::Assign: {
        const auto& n = *py::as<py::Assign>(&stmt);
        // With `a = b = Base`, both `a` and `b` get an edge to `Base`.
        for (const py::Expr* target : n.targets) {
          record_alias_edges(*target, *n.value, false);
        }
        walk_stmt(*this, stmt);
        return;
      }
      case K::AnnAssign: {
        const auto& n = *py::as<py::AnnAssign>(&stmt);
        if (n.value != nullptr) {
          record_alias_edges(*n.target, *n.value, false);
        }
        walk_stmt(*this, stmt);
        return;
      }
      case K::Import:
        for (const py::Alias* alias : py::as<py::Import>(&stmt)->names) {
          const std::string_view full = alias->name->text;
          // `import a.b as c` binds `c` to module `a.b`; plain `import a.b` binds `a` to the
          // package `a`. The full path `a.b` is recorded as imported in both cases.
          if (alias->asname != nullptr) {
            record_import(full, 0, alias->asname->text, full);
          } else {
            record_import(full, 0, dotted_head(full), dotted_head(full));
          }
        }
        return;
      case K::ImportFrom: {
        const auto& n = *py::as<py::ImportFrom>(&stmt);
        const std::string_view module = n.module != nullptr ? n.module->text : std::string_view();
        for (const py::Alias* alias : n.names) {
          // The recorded target is the module the name comes from, not the imported name itself.
          record_import(module, n.level, alias->asname != nullptr ? alias->asname->text : alias->name->text, module);
        }
        return;
      }
      case K::FunctionDef: {
        const auto& n = *py::as<py::FunctionDef>(&stmt);
        // The header is visited before the push, so its names resolve in the enclosing scope.
        // Parameters and body names are then collected together, since Python makes a name local
        // to the whole function even when it is assigned after its first use.
        visit_definition_header(stmt);
        ScopeNameCollector collector;
        collector.collect_parameter_names(n.parameters);
        for (const py::Stmt* s : n.body) {
          collector.visit_stmt(*s);
        }
        push(ExceptionScopeKind::Function, std::nullopt, std::move(collector));
        const bool saved = in_function_body_;
        in_function_body_ = true;
        visit_body(n.body);
        in_function_body_ = saved;
        scopes_.pop_back();
        return;
      }
      case K::ClassDef: {
        const auto& n = *py::as<py::ClassDef>(&stmt);
        visit_definition_header(stmt);
        ScopeNameCollector collector;
        for (const py::Stmt* s : n.body) {
          collector.visit_stmt(*s);
        }
        // `in_function_body_` is left as it is: an import in a module-level class body still runs
        // with the module, while one in a class inside a function does not.
        push(ExceptionScopeKind::Class, std::string(n.name->text), std::move(collector));
        visit_body(n.body);
        scopes_.pop_back();
        return;
      }
      case K::Global:
        for (const py::Identifier* name : py::as<py::Global>(&stmt)->names) {
          // Resolution is used for its mangling: `global __x` inside class `Foo` records
          // `_Foo__x`.
          for (BindingKey& key : resolve_binding(name->text, true, false)) {
            if (key.scope_id == 0) {
              tables.global_names.insert(std::move(key.name));
            }
          }
        }
        return;
      default: walk_stmt(*this, stmt); return;
    }
  }

  void visit_expr(const py::Expr& expr) {
    if (stop_check()) {
      return;
    }
    using K = py::NodeKind;
    switch (expr.kind) {
      case K::NamedExpr: {
        const auto& n = *py::as<py::NamedExpr>(&expr);
        // The `true` makes the target skip open comprehension scopes, since a walrus binds in the
        // scope that contains the comprehension.
        record_alias_edges(*n.target, *n.value, true);
        walk_expr(*this, expr);
        return;
      }
      case K::Lambda: {
        const auto& n = *py::as<py::Lambda>(&expr);
        if (n.parameters != nullptr) {
          // Defaults are evaluated where the lambda is written, so they are visited before its
          // scope opens.
          walk_parameters(*this, *n.parameters);
        }
        ScopeNameCollector collector;
        collector.collect_parameter_names(n.parameters);
        collector.visit_expr(*n.body);
        push(ExceptionScopeKind::Function, std::nullopt, std::move(collector));
        const bool saved = in_function_body_;
        in_function_body_ = true;
        visit_expr(*n.body);
        in_function_body_ = saved;
        scopes_.pop_back();
        return;
      }
      case K::ListComp:
      case K::SetComp:
      case K::GeneratorExp:
      case K::DictComp:
        with_comprehension(expr, [this](const auto& clauses, auto elements) { comprehension(clauses, elements); });
        return;
      case K::Call: {
        const auto& n = *py::as<py::Call>(&expr);
        // The call is recognised by its spelling alone, even if the module rebinds the name. For
        // `setattr` and `delattr` the first argument is also marked: `setattr(errors.Base, "x",
        // 1)` marks the binding of `errors`.
        if (std::optional<std::string> callee = expression_dotted_name(*n.func);
            callee && is_dynamic_namespace_call(*callee)) {
          tables.dynamic_namespace = true;
          if ((*callee == "setattr" || *callee == "delattr") && !n.arguments->args.empty()) {
            record_mutated_object(*n.arguments->args.front());
          }
        }
        walk_expr(*this, expr);
        return;
      }
      case K::Attribute: {
        const auto& n = *py::as<py::Attribute>(&expr);
        // Assigning or deleting `a.b.c` changes an object reached through `a`, so the binding of
        // `a` is marked as mutated.
        if (n.ctx != py::ExprContext::Load) {
          record_mutated_object(*n.value);
        }
        walk_expr(*this, expr);
        return;
      }
      default: walk_expr(*this, expr); return;
    }
  }

 private:
  std::vector<ExceptionScope> scopes_;
  std::uint64_t scope_count_ = 0;
  std::uint64_t name_total_ = 0;
  bool limit_reached_ = false;
  bool in_function_body_ = false;

  // Turns a scope or name limit into the public `stopped` flag. The visitors return at once from
  // then on, while callers already under way still pop the scopes they pushed.
  bool stop_check() {
    if (tables.stopped || limit_reached_) {
      tables.stopped = true;
      return true;
    }
    return false;
  }

  // The parts of a header that Python evaluates in the enclosing scope.
  void visit_definition_header(const py::Stmt& stmt) {
    if (const auto* def = py::as<py::FunctionDef>(&stmt)) {
      for (const py::Decorator* d : def->decorators) {
        visit_expr(*d->expression);
      }
      walk_parameters(*this, *def->parameters);
      if (def->returns != nullptr) {
        visit_expr(*def->returns);
      }
      if (def->type_params != nullptr) {
        walk_type_params(*this, *def->type_params);
      }
    } else if (const auto* cls = py::as<py::ClassDef>(&stmt)) {
      for (const py::Decorator* d : cls->decorators) {
        visit_expr(*d->expression);
      }
      if (cls->arguments != nullptr) {
        walk_arguments(*this, *cls->arguments);
      }
      if (cls->type_params != nullptr) {
        walk_type_params(*this, *cls->type_params);
      }
    }
  }

  void comprehension(py::Nodes<const py::Comprehension> clauses, std::initializer_list<const py::Expr*> elements) {
    if (clauses.empty()) {
      return;
    }
    // Python evaluates the first iterable in the enclosing scope and the rest inside the
    // comprehension: in `[x for a in p for x in q(a)]`, `p` resolves outside and `q` and `a`
    // inside.
    visit_expr(*clauses.front()->iter);
    ScopeNameCollector collector;
    for (const py::Comprehension* c : clauses) {
      collector.visit_expr(*c->target);
    }
    push(ExceptionScopeKind::Comprehension, std::nullopt, std::move(collector));
    bool first = true;
    for (const py::Comprehension* c : clauses) {
      if (!first) {
        visit_expr(*c->iter);
      }
      first = false;
      visit_expr(*c->target);
      for (const py::Expr* condition : c->ifs) {
        visit_expr(*condition);
      }
    }
    for (const py::Expr* e : elements) {
      visit_expr(*e);
    }
    scopes_.pop_back();
  }

  // Names are held in the form resolution looks up: mangled in a class context.
  static NameSet mangled_set(NameSet names, const std::optional<std::string>& class_name) {
    if (!class_name) {
      return names;
    }
    // Two spellings can merge here: in class `Foo`, `__x` and `_Foo__x` become one entry.
    NameSet out;
    for (const std::string& name : names) {
      std::optional<std::string> mangled = mangle_private_name(*class_name, name);
      out.insert(mangled ? std::move(*mangled) : name);
    }
    return out;
  }

  void push(ExceptionScopeKind kind, std::optional<std::string> class_name, ScopeNameCollector collector) {
    ExceptionScope scope;
    scope.kind = kind;
    if (kind == ExceptionScopeKind::Class && class_name) {
      // This must run before the new scope is pushed, because a class's name is bound in the scope
      // around it and mangled by the outer class, if there is one.
      std::vector<BindingKey> keys = resolve_binding(*class_name, true, false);
      if (!keys.empty()) {
        scope.class_binding = std::move(keys.front());
      }
    }
    if (class_name) {
      scope.class_name = std::move(class_name);
    } else if (!scopes_.empty()) {
      scope.class_name = scopes_.back().class_name;
    }
    const std::uint64_t added =
        collector.bound_names.size() + collector.global_names.size() + collector.nonlocal_names.size();
    // The sum saturates instead of wrapping, so a huge total cannot slip back under the cap.
    name_total_ = added > std::numeric_limits<std::uint64_t>::max() - name_total_
                      ? std::numeric_limits<std::uint64_t>::max()
                      : name_total_ + added;
    scope.bound_names = mangled_set(std::move(collector.bound_names), scope.class_name);
    scope.global_names = mangled_set(std::move(collector.global_names), scope.class_name);
    scope.nonlocal_names = mangled_set(std::move(collector.nonlocal_names), scope.class_name);
    // The scope is pushed even when a limit is hit, because callers pop unconditionally; skipping
    // the push would remove an outer scope instead.
    if (scope_count_ >= k_scope_cap || collector.limit_reached || name_total_ > k_name_total_cap) {
      limit_reached_ = true;
    }
    scope.id = scope_count_;
    scopes_.push_back(std::move(scope));
    ++scope_count_;
  }

  // Searches outward from the scope just below `index`. Class scopes are passed over, since Python
  // hides their names from nested functions. A `global` declaration in an enclosing function sends
  // the name to the module, and a `nonlocal` one sends the search further out. A name found
  // nowhere is taken to be module-level.
  [[nodiscard]] BindingKey resolve_enclosing(std::size_t index, const std::string& name) const {
    for (std::size_t i = index; i-- > 0;) {
      const ExceptionScope& t = scopes_[i];
      // The test comes before class scopes are skipped: `__class__` in a method refers to the
      // class around it, so it resolves to that class's own binding.
      if (name == "__class__" && t.class_binding) {
        return *t.class_binding;
      }
      if (t.kind == ExceptionScopeKind::Module || t.kind == ExceptionScopeKind::Class) {
        continue;
      }
      if (t.global_names.contains(name)) {
        return BindingKey{name, 0};
      }
      if (t.bound_names.contains(name) && !t.nonlocal_names.contains(name)) {
        return BindingKey{name, t.id};
      }
    }
    return BindingKey{name, 0};
  }

  // Returns the keys a name may refer to in the current scope, after mangling. `binding` tells a
  // write from a read and matters only in class scopes; `skip_comprehensions` starts from the
  // scope around any open comprehensions. Declarations are tested before bound names, because a
  // name that is declared global and then assigned appears in both sets.
  [[nodiscard]] std::vector<BindingKey> resolve_binding(std::string_view raw, bool binding,
                                                        bool skip_comprehensions) const {
    if (scopes_.empty()) {
      util::fatal_internal("the exception-scope pass resolved a name with no scope open");
    }
    std::string name(raw);
    if (const auto& class_name = scopes_.back().class_name) {
      if (std::optional<std::string> mangled = mangle_private_name(*class_name, name)) {
        name = std::move(*mangled);
      }
    }
    std::size_t index = scopes_.size() - 1;
    if (skip_comprehensions) {
      while (index > 0 && scopes_[index].kind == ExceptionScopeKind::Comprehension) {
        --index;
      }
    }
    const ExceptionScope& s = scopes_[index];
    if (s.kind == ExceptionScopeKind::Module) {
      return {BindingKey{std::move(name), 0}};
    }
    if (s.global_names.contains(name)) {
      return {BindingKey{std::move(name), 0}};
    }
    if (s.nonlocal_names.contains(name)) {
      return {resolve_enclosing(index, name)};
    }
    if (s.kind == ExceptionScopeKind::Class) {
      if (binding) {
        return {BindingKey{std::move(name), s.id}};
      }
      // A read in a class body looks in the class namespace first and then further out, and which
      // one holds the name can depend on what has run. Both keys are returned, so callers record
      // both possibilities.
      BindingKey outer = resolve_enclosing(index, name);
      return {BindingKey{std::move(name), s.id}, std::move(outer)};
    }
    if (s.bound_names.contains(name)) {
      return {BindingKey{std::move(name), s.id}};
    }
    return {resolve_enclosing(index, name)};
  }

  // Links a plain name to the first part of the dotted name assigned to it: `E = errors.Base`
  // gives an edge from `E` to `errors`. Other targets and values, such as tuples or calls, add no
  // edge.
  void record_alias_edges(const py::Expr& target, const py::Expr& value, bool named) {
    const auto* target_name = py::as<py::Name>(&target);
    if (target_name == nullptr) {
      return;
    }
    const std::optional<std::string> source = expression_dotted_name(value);
    if (!source) {
      return;
    }
    for (BindingKey& key : resolve_binding(target_name->id, true, named)) {
      // The inner loop can run twice for a read in a class body, so `key` is copied while each
      // `from` can be moved.
      for (BindingKey& from : resolve_binding(dotted_head(*source), false, false)) {
        tables.alias_edges.emplace(key, std::move(from));
      }
    }
    if (tables.alias_edges.size() > k_table_cap) {
      tables.stopped = true;
    }
  }

  // Marks only the first part of the dotted name; an object without such a name, as in `f().x =
  // 1`, leaves no mark.
  void record_mutated_object(const py::Expr& object) {
    if (const std::optional<std::string> name = expression_dotted_name(object)) {
      for (BindingKey& key : resolve_binding(dotted_head(*name), false, false)) {
        tables.mutated_bindings.insert(std::move(key));
      }
    }
    if (tables.mutated_bindings.size() > k_table_cap) {
      tables.stopped = true;
    }
  }

  void record_import(std::string_view module, std::uint32_t level, std::string_view bound, std::string_view target) {
    if (tables.stopped) {
      return;
    }
    // The lookup creates the entry, so an import seen only inside functions is listed too, with
    // `outside_function` not set here. One import outside is enough to set the flag, and later
    // ones do not clear it.
    ModuleImportFlags& flags = tables.module_imports[ModuleImportKey{std::string(module), level}];
    if (!in_function_body_) {
      flags.outside_function = true;
    }
    for (BindingKey& key : resolve_binding(bound, true, false)) {
      // When the same name is imported twice in one scope, the later import in source order
      // replaces the earlier target.
      tables.import_bindings.insert_or_assign(std::move(key), ImportTarget{std::string(target), level});
    }
    if (tables.module_imports.size() > k_table_cap || tables.import_bindings.size() > k_table_cap) {
      tables.stopped = true;
    }
  }
};

}  // namespace

ExceptionScopeTables run_exception_scopes(python::Nodes<const python::Stmt> body) {
  ScopePass pass;
  pass.run(body);
  return std::move(pass.tables);
}

}  // namespace zorbek::discovery
