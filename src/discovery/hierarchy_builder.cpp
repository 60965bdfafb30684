/*
 * Gathers the hierarchy facts of one module in two stages. The first walks the top-level
 * statements and records each bound name as a class, an import or opaque, using the visitor for
 * statements that are neither classes nor imports. The second takes the result of the scope pass,
 * spreads mutations back along alias edges with a worklist and folds them into the same facts.
 * Opaque is a final state, so the second stage can only withdraw certainty from the first, and it
 * must run after it to demote classes already accepted.
 */
#include "discovery/hierarchy_builder.hpp"

#include <deque>

#include "discovery/exception_scopes.hpp"
#include "discovery/visitor.hpp"

namespace zorbek::discovery {
namespace {

namespace py = ::zorbek::python;

// The builder's binding visitor: the names a statement binds, into a
// `HierarchyBindingCollector` (the typing import pre-pass is `BindingVisitor`).
class HierarchyBindingVisitor : public Visitor<HierarchyBindingVisitor> {
 public:
  explicit HierarchyBindingVisitor(HierarchyBindingCollector& out) noexcept : out_(out) {}

  // Covers the parts of a definition that run in the enclosing scope. The body is left out because
  // its names belong to another scope, whereas `def f(x=(y := 1))` does bind y outside f.
  void header(const py::Stmt& stmt) {
    if (const auto* def = py::as<py::FunctionDef>(&stmt)) {
      for (const py::Decorator* d : def->decorators) {
        visit_expr(*d->expression);
      }
      walk_parameters(*this, *def->parameters);
      if (def->returns != nullptr) {
        visit_expr(*def->returns);
      }
    } else if (const auto* cls = py::as<py::ClassDef>(&stmt)) {
      for (const py::Decorator* d : cls->decorators) {
        visit_expr(*d->expression);
      }
      if (cls->arguments != nullptr) {
        walk_arguments(*this, *cls->arguments);
      }
    }
  }

  void visit_stmt(const py::Stmt& stmt) {
    using K = py::NodeKind;
    switch (stmt.kind) {
      case K::FunctionDef:
        add(py::as<py::FunctionDef>(&stmt)->name->text);
        header(stmt);
        return;
      case K::ClassDef:
        add(py::as<py::ClassDef>(&stmt)->name->text);
        header(stmt);
        return;
      case K::Import:
        for (const py::Alias* alias : py::as<py::Import>(&stmt)->names) {
          // `import a.b` binds only `a`, while `import a.b as c` binds `c`.
          add(alias->asname != nullptr ? alias->asname->text : dotted_head(alias->name->text));
        }
        return;
      case K::ImportFrom:
        for (const py::Alias* alias : py::as<py::ImportFrom>(&stmt)->names) {
          if (alias->name->text == "*") {
            out_.dynamic = true;
          }
          add(alias->asname != nullptr ? alias->asname->text : alias->name->text);
        }
        return;
      case K::Global:
        // A declaration counts as a binding even though it assigns nothing itself, which errs
        // towards making the name opaque.
        for (const py::Identifier* name : py::as<py::Global>(&stmt)->names) {
          add(name->text);
        }
        return;
      case K::Nonlocal:
        for (const py::Identifier* name : py::as<py::Nonlocal>(&stmt)->names) {
          add(name->text);
        }
        return;
      default: walk_stmt(*this, stmt); return;
    }
  }

  void visit_expr(const py::Expr& expr) {
    using K = py::NodeKind;
    switch (expr.kind) {
      case K::Name:
        // Assignment and `del` targets count alike, since after either one the earlier meaning of
        // the name no longer holds.
        if (const auto& n = *py::as<py::Name>(&expr); n.ctx != py::ExprContext::Load) {
          add(n.id);
        }
        return;
      case K::Attribute: {
        const auto& n = *py::as<py::Attribute>(&expr);
        if (n.ctx != py::ExprContext::Load) {
          // Writing to an attribute changes an object reached through a name, so the head of the
          // path is treated as rebound: `pkg.mod.Err = X` adds `pkg`.
          if (std::optional<std::string> object = expression_dotted_name(*n.value)) {
            add(dotted_head(*object));
          }
        }
        walk_expr(*this, expr);
        return;
      }
      case K::Call:
        if (std::optional<std::string> callee = expression_dotted_name(*py::as<py::Call>(&expr)->func);
            callee && is_dynamic_namespace_call(*callee)) {
          out_.dynamic = true;
        }
        // The walk goes on into the callee and the arguments, where further dynamic calls or
        // assignment expressions may be nested.
        walk_expr(*this, expr);
        return;
      case K::Lambda:
        // Defaults are evaluated in the enclosing scope; the lambda body is not and is skipped.
        if (const py::Parameters* p = py::as<py::Lambda>(&expr)->parameters) {
          walk_parameters(*this, *p);
        }
        return;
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
      add(handler.name->text);
    }
    walk_except_handler(*this, handler);
  }

  void visit_pattern(const py::Pattern& pattern) {
    // Capture names in patterns are plain identifiers, not name expressions, so visit_expr would
    // miss them. `case [x, *rest]` adds x as a MatchAs and rest as a MatchStar, reached through
    // the walk below.
    if (const auto* as = py::as<py::MatchAs>(&pattern); as != nullptr && as->name != nullptr) {
      add(as->name->text);
    } else if (const auto* star = py::as<py::MatchStar>(&pattern); star != nullptr && star->name != nullptr) {
      add(star->name->text);
    } else if (const auto* mapping = py::as<py::MatchMapping>(&pattern);
               mapping != nullptr && mapping->rest != nullptr) {
      add(mapping->rest->text);
    }
    walk_pattern(*this, pattern);
  }

 private:
  HierarchyBindingCollector& out_;

  void add(std::string_view name) { out_.names.emplace(name); }

  void comprehension(py::Nodes<const py::Comprehension> clauses, std::initializer_list<const py::Expr*> elements) {
    // Targets are skipped because they live in the comprehension's own scope. Iterables,
    // conditions and elements are visited because an assignment expression or a dynamic call in
    // them can affect the enclosing scope.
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

// The binding rule: a second binding of a name makes it opaque for good.
void bind_name(ModuleHierarchyFacts& facts, std::string_view name, ModuleBindingKind kind, std::uint64_t offset) {
  auto found = facts.bindings.find(name);
  if (found == facts.bindings.end()) {
    facts.bindings.emplace(std::string(name), ModuleBinding{std::move(kind), offset});
  } else {
    // Only the kind is lost; the offset of the first binding stays. The rule does not compare the
    // two bindings, so `import a.b` followed by `import a.c` binds `a` twice and leaves it opaque.
    found->second.kind = OpaqueBinding{};
  }
}

void bind_opaque(ModuleHierarchyFacts& facts, const NameSet& names, std::uint64_t offset) {
  for (const std::string& name : names) {
    bind_name(facts, name, OpaqueBinding{}, offset);
  }
}

// The Class kind of a qualifying class statement, else none.
std::optional<ClassBinding> qualifying_class(const py::ClassDef& cls) {
  // Keywords include `metaclass=`, which, like a decorator, can change what the class statement
  // produces.
  if (cls.arguments == nullptr || cls.arguments->args.size() != 1 || !cls.arguments->keywords.empty() ||
      !cls.decorators.empty() || cls.type_params != nullptr) {
    return std::nullopt;
  }
  bool default_constructor = true;
  for (const py::Stmt* stmt : cls.body) {
    if (const auto* def = py::as<py::FunctionDef>(stmt)) {
      const std::string_view name = def->name->text;
      // This hook runs whenever a subclass is created and could alter it, so the class is
      // rejected. A custom `__init__` or `__new__` merely clears the constructor flag.
      if (name == "__init_subclass__") {
        return std::nullopt;
      }
      if (name == "__init__" || name == "__new__") {
        default_constructor = false;
      }
    } else if (stmt->kind != py::NodeKind::Pass && !py::is_string_statement(*stmt)) {
      return std::nullopt;
    }
  }
  std::optional<std::string> base = expression_dotted_name(*cls.arguments->args.front());
  if (!base) {
    return std::nullopt;
  }
  return ClassBinding{std::move(*base), default_constructor};
}

}  // namespace

void hierarchy_visit_stmt(HierarchyBindingCollector& collector, const python::Stmt& stmt) {
  HierarchyBindingVisitor(collector).visit_stmt(stmt);
}

HierarchyBindingCollector hierarchy_visit_definition_header(const python::Stmt& stmt) {
  HierarchyBindingCollector collector;
  HierarchyBindingVisitor(collector).header(stmt);
  return collector;
}

std::expected<ModuleHierarchyFacts, ExceptionHierarchyError> build_exception_hierarchy(
    python::Nodes<const python::Stmt> body) {
  ModuleHierarchyFacts facts;
  for (const py::Stmt* stmt : body) {
    // Header names are bound before the definition's own name, so a class whose header also binds
    // that name ends up opaque. The class branch below does not run the visitor and relies on this
    // step for them.
    const HierarchyBindingCollector header = hierarchy_visit_definition_header(*stmt);
    facts.dynamic = facts.dynamic || header.dynamic;
    bind_opaque(facts, header.names, 0);
    const std::uint64_t offset = stmt->range.start;
    if (const auto* cls = py::as<py::ClassDef>(stmt)) {
      std::optional<ClassBinding> kind = qualifying_class(*cls);
      if (kind) {
        bind_name(facts, cls->name->text, std::move(*kind), offset);
      } else {
        bind_name(facts, cls->name->text, OpaqueBinding{}, offset);
      }
    } else if (const auto* import = py::as<py::Import>(stmt)) {
      for (const py::Alias* alias : import->names) {
        const std::string_view full = alias->name->text;
        // Keeps the offset of the first import when a module is imported again.
        facts.imported_modules.try_emplace(std::string(full), offset);
        if (alias->asname != nullptr) {
          bind_name(facts, alias->asname->text, ModuleImportBinding{std::string(full), std::nullopt, 0}, offset);
        } else {
          bind_name(facts, dotted_head(full), ModuleImportBinding{std::string(dotted_head(full)), std::nullopt, 0},
                    offset);
        }
      }
    } else if (const auto* from = py::as<py::ImportFrom>(stmt)) {
      // `from . import x` has no module part; the empty string and the level together describe it.
      const std::string module = from->module != nullptr ? std::string(from->module->text) : std::string();
      for (const py::Alias* alias : from->names) {
        const std::string_view imported = alias->name->text;
        if (imported == "*") {
          facts.dynamic = true;
        }
        bind_name(facts, alias->asname != nullptr ? alias->asname->text : imported,
                  ModuleImportBinding{module, std::string(imported), from->level}, offset);
      }
    } else {
      // Functions, assignments and compound statements land here, so a class defined inside an
      // `if` is opaque even when its own form would qualify.
      HierarchyBindingCollector collector;
      hierarchy_visit_stmt(collector, *stmt);
      facts.dynamic = facts.dynamic || collector.dynamic;
      bind_opaque(facts, collector.names, offset);
    }
  }

  ExceptionScopeTables scopes = run_exception_scopes(body);
  // No partial facts are returned, because a mutation not yet seen could leave a class looking
  // certain when it is not.
  if (scopes.stopped) {
    return std::unexpected(ExceptionHierarchyError{ExceptionHierarchyError::Kind::HierarchyLimit, 0});
  }
  // Every mutated binding and every binding it was assigned from, directly
  // or through a chain of plain assignments.
  std::map<BindingKey, std::vector<const BindingKey*>> sources;
  // The map stores pointers into `alias_edges`, which must stay unchanged until the worklist is
  // done.
  for (const auto& [target, source] : scopes.alias_edges) {
    sources[target].push_back(&source);
  }
  // After `A = Base` a mutation of A is also one of Base, so A leads to Base through its edge.
  std::set<BindingKey> affected = scopes.mutated_bindings;
  std::deque<BindingKey> work(affected.begin(), affected.end());
  while (!work.empty()) {
    const BindingKey key = std::move(work.front());
    work.pop_front();
    const auto listed = sources.find(key);
    if (listed == sources.end()) {
      continue;
    }
    for (const BindingKey* source : listed->second) {
      // A key is queued only when first inserted, so circular assignments such as `a = b` and `b =
      // a` still terminate.
      if (affected.insert(*source).second) {
        work.push_back(*source);
      }
    }
  }
  for (const BindingKey& key : affected) {
    // Keys of inner scopes are left out here, because a local name must not demote a module-level
    // one of the same spelling.
    if (key.scope_id == 0) {
      scopes.global_names.insert(key.name);
    }
  }
  for (const auto& [key, target] : scopes.import_bindings) {
    // Unlike the loop above, this looks at import bindings of whatever scope, so a mutation
    // through a function's local import marks the module too. It must finish before
    // `module_imports` is moved out.
    if (affected.contains(key)) {
      scopes.module_imports[ModuleImportKey{target.module, target.level}].mutated = true;
    }
  }
  facts.dynamic = facts.dynamic || scopes.dynamic_namespace;
  facts.module_imports = std::move(scopes.module_imports);
  // Names bound in the first stage turn opaque here, and names not yet known are added as opaque.
  bind_opaque(facts, scopes.global_names, 0);
  return facts;
}

}  // namespace zorbek::discovery
