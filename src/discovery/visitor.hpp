#pragma once
// The visitor protocol: one hook per kind of tree node, and the walks that
// are the hooks' defaults.
//
// A visitor derives from `Visitor<Self>` and declares the hooks it replaces
// under the same names; the walks call hooks on `Self`, so every call is
// bound at build time and a hook that is not replaced costs nothing. A
// replacement decides whether and when it calls the walk of its own node kind
// (`walk_expr` from `visit_expr`, ...) to have the children visited.
//
// The child order of every walk is fixed, because it decides the order of
// candidates, of recorded facts and of every first-wins decision; it is the
// evaluation order, not always the source order:
//   NamedExpr value, target; IfExp test, body, orelse; comprehensions their
//   clauses (each iter, target, conditions) before the element (DictComp:
//   key, value); Call func, then positional arguments, then keyword values;
//   Assign value, then targets; AugAssign value, target; AnnAssign value,
//   annotation, target; For iter, target, body, orelse; TypeAlias value,
//   type parameters, name; parameter lists every default before any
//   annotation; mapping patterns every key before any sub-pattern.
//
// The walks never fail and test no visitor flag: a hook that has stopped
// returns at once, so the rest of a list is passed over. They recurse a few
// frames per nesting level; every tree they receive has passed the nesting
// check of parse_module.hpp (at most 128 levels), which is what bounds their
// stack use.
//
// A chain of operators (`a + b + c + ...`, a sum or a concatenation of
// thousands of terms) is one level for that check, not one per operator:
// the nodes whose first operand is itself an operator node (see
// `first_operand_link`) are walked without recursion. The walk of the
// chain's top hands each link to the visitor's hook in turn, from the top
// down; when the hook asks for the walk of the link, that walk returns at
// once and the chain's walk goes on below it; once the bottom is reached,
// the other operands are visited from the bottom up. The hooks see the
// nodes in the order of a recursive walk, but what a hook does after the
// walk of a link runs before that link's operands are visited (no hook does
// anything there that its operands could observe). Only such a chain
// allocates: the links it passes.

#include <initializer_list>
#include <vector>

#include "python/ast.hpp"

namespace zorbek::discovery {

namespace py = ::zorbek::python;

template <class V>
void walk_body(V& v, py::Nodes<const py::Stmt> body);
template <class V>
void walk_stmt(V& v, const py::Stmt& stmt);
template <class V>
void walk_expr(V& v, const py::Expr& expr);
template <class V>
void walk_pattern(V& v, const py::Pattern& pattern);
template <class V>
void walk_pattern_arguments(V& v, const py::PatternArguments& arguments);
template <class V>
void walk_match_case(V& v, const py::MatchCase& match_case);
template <class V>
void walk_parameters(V& v, const py::Parameters& parameters);
template <class V>
void walk_arguments(V& v, const py::Arguments& arguments);
template <class V>
void walk_comprehension(V& v, const py::Comprehension& clause);
template <class V>
void walk_type_params(V& v, const py::TypeParamList& list);
template <class V>
void walk_type_param(V& v, const py::TypeParam& param);
template <class V>
void walk_except_handler(V& v, const py::ExceptHandler& handler);
template <class V>
void walk_with_item(V& v, const py::WithItem& item);
template <class V>
void walk_elif_else_clause(V& v, const py::ElifElseClause& clause);
template <class V>
void walk_fstring_element(V& v, const py::FStringElement& element);

// Calls `f` with every parameter of `p` in source order: positional-only,
// ordinary, *args, keyword-only, **kwargs.
template <class F>
void for_each_parameter(const py::Parameters& p, F&& f) {
  for (const py::ParameterWithDefault* d : p.posonlyargs) {
    f(*d->parameter);
  }
  for (const py::ParameterWithDefault* d : p.args) {
    f(*d->parameter);
  }
  if (p.vararg != nullptr) {
    f(*p.vararg);
  }
  for (const py::ParameterWithDefault* d : p.kwonlyargs) {
    f(*d->parameter);
  }
  if (p.kwarg != nullptr) {
    f(*p.kwarg);
  }
}

// Calls `on_expr` with each value, key and class expression of `pattern` and
// `on_pattern` with each pattern nested in it, in source order; a capture or
// wildcard has neither.
template <class OnExpr, class OnPattern>
void for_each_pattern_child(const py::Pattern& pattern, OnExpr&& on_expr, OnPattern&& on_pattern) {
  using K = py::NodeKind;
  switch (pattern.kind) {
    case K::MatchValue: on_expr(*py::as<py::MatchValue>(&pattern)->value); break;
    case K::MatchSequence:
      for (const py::Pattern* p : py::as<py::MatchSequence>(&pattern)->patterns) {
        on_pattern(*p);
      }
      break;
    case K::MatchMapping: {
      const auto& n = *py::as<py::MatchMapping>(&pattern);
      for (const py::Expr* key : n.keys) {
        on_expr(*key);
      }
      for (const py::Pattern* p : n.patterns) {
        on_pattern(*p);
      }
      break;
    }
    case K::MatchClass: {
      const auto& n = *py::as<py::MatchClass>(&pattern);
      on_expr(*n.cls);
      for (const py::Pattern* p : n.arguments->patterns) {
        on_pattern(*p);
      }
      for (const py::PatternKeyword* k : n.arguments->keywords) {
        on_pattern(*k->pattern);
      }
      break;
    }
    case K::MatchAs:
      if (const py::Pattern* inner = py::as<py::MatchAs>(&pattern)->pattern) {
        on_pattern(*inner);
      }
      break;
    case K::MatchOr:
      for (const py::Pattern* p : py::as<py::MatchOr>(&pattern)->patterns) {
        on_pattern(*p);
      }
      break;
    default: break;  // MatchSingleton, MatchStar
  }
}

// The default hooks. No hook visits an identifier by itself: a visitor that
// cares about the names a node binds reads them in the hook of that node.
template <class Self>
class Visitor {
 public:
  void visit_body(py::Nodes<const py::Stmt> body) { walk_body(self(), body); }
  void visit_stmt(const py::Stmt& stmt) { walk_stmt(self(), stmt); }
  void visit_expr(const py::Expr& expr) { walk_expr(self(), expr); }
  // Parameter annotations, return annotations and AnnAssign annotations.
  void visit_annotation(const py::Expr& annotation) { self().visit_expr(annotation); }
  void visit_decorator(const py::Decorator& decorator) { self().visit_expr(*decorator.expression); }
  void visit_parameters(const py::Parameters& parameters) { walk_parameters(self(), parameters); }
  void visit_parameter(const py::Parameter& parameter) {
    if (parameter.annotation != nullptr) {
      self().visit_annotation(*parameter.annotation);
    }
  }
  void visit_arguments(const py::Arguments& arguments) { walk_arguments(self(), arguments); }
  void visit_keyword(const py::Keyword& keyword) { self().visit_expr(*keyword.value); }
  void visit_comprehension(const py::Comprehension& clause) { walk_comprehension(self(), clause); }
  void visit_match_case(const py::MatchCase& match_case) { walk_match_case(self(), match_case); }
  void visit_pattern(const py::Pattern& pattern) { walk_pattern(self(), pattern); }
  void visit_pattern_arguments(const py::PatternArguments& arguments) { walk_pattern_arguments(self(), arguments); }
  void visit_pattern_keyword(const py::PatternKeyword& keyword) { self().visit_pattern(*keyword.pattern); }
  void visit_type_params(const py::TypeParamList& list) { walk_type_params(self(), list); }
  void visit_type_param(const py::TypeParam& param) { walk_type_param(self(), param); }
  void visit_except_handler(const py::ExceptHandler& handler) { walk_except_handler(self(), handler); }
  void visit_with_item(const py::WithItem& item) { walk_with_item(self(), item); }
  void visit_elif_else_clause(const py::ElifElseClause& clause) { walk_elif_else_clause(self(), clause); }
  void visit_alias(const py::Alias&) {}
  void visit_fstring_element(const py::FStringElement& element) { walk_fstring_element(self(), element); }

 protected:
  Visitor() = default;
  Self& self() noexcept { return static_cast<Self&>(*this); }
};

// ---- Walks ---------------------------------------------------------------

namespace walk_detail {

template <class V>
void exprs(V& v, py::Nodes<const py::Expr> list) {
  for (const py::Expr* e : list) {
    v.visit_expr(*e);
  }
}

template <class V>
void optional_expr(V& v, const py::Expr* e) {
  if (e != nullptr) {
    v.visit_expr(*e);
  }
}

template <class V>
void comprehension_walk(V& v, py::Nodes<const py::Comprehension> clauses) {
  for (const py::Comprehension* c : clauses) {
    v.visit_comprehension(*c);
  }
}

// The elements of the f-string and t-string parts of a string expression;
// plain string pieces of an implicit concatenation hand over nothing.
template <class V>
void string_parts(V& v, py::Nodes<const py::Node> parts) {
  for (const py::Node* part : parts) {
    py::Nodes<const py::FStringElement> elements;
    if (const auto* f = py::as<py::FStringPart>(part)) {
      elements = f->elements;
    } else if (const auto* t = py::as<py::TStringPart>(part)) {
      elements = t->elements;
    }
    for (const py::FStringElement* element : elements) {
      v.visit_fstring_element(*element);
    }
  }
}

template <class T>
const T& to(const py::Node& n) noexcept {
  return static_cast<const T&>(n);
}

}  // namespace walk_detail

template <class V>
void walk_body(V& v, py::Nodes<const py::Stmt> body) {
  for (const py::Stmt* s : body) {
    v.visit_stmt(*s);
  }
}

// The first operand of a binary operation, a boolean operation or a
// comparison when that operand is itself one of these: the next link of an
// operator chain. Null for any other node.
[[nodiscard]] inline const py::Expr* first_operand_link(const py::Node& node) noexcept {
  const py::Expr* first = nullptr;
  switch (node.kind) {
    case py::NodeKind::BinOp: first = static_cast<const py::BinOp&>(node).left; break;
    case py::NodeKind::BoolOp: {
      const auto& values = static_cast<const py::BoolOp&>(node).values;
      first = values.empty() ? nullptr : values[0];
      break;
    }
    case py::NodeKind::Compare: first = static_cast<const py::Compare&>(node).left; break;
    default: return nullptr;
  }
  if (first == nullptr) {
    return nullptr;
  }
  switch (first->kind) {
    case py::NodeKind::BinOp:
    case py::NodeKind::BoolOp:
    case py::NodeKind::Compare: return first;
    default: return nullptr;
  }
}

namespace walk_detail {

// The link of an operator chain whose hook is being called by the chain's
// walk, for the visitor doing it: the walk of that link, when the hook asks
// for it, is left to the chain's walk.
struct ChainLink {
  const void* visitor = nullptr;
  const py::Expr* link = nullptr;
  bool reached = false;
};
inline thread_local ChainLink pending_chain_link;

// The operands of an operator node after its first, in walk order.
template <class V>
void other_operands(V& v, const py::Expr& expr) {
  switch (expr.kind) {
    case py::NodeKind::BinOp: v.visit_expr(*to<py::BinOp>(expr).right); break;
    case py::NodeKind::BoolOp: {
      const auto& values = to<py::BoolOp>(expr).values;
      for (std::size_t i = 1; i < values.size(); ++i) {
        v.visit_expr(*values[i]);
      }
      break;
    }
    case py::NodeKind::Compare: exprs(v, to<py::Compare>(expr).comparators); break;
    default: break;
  }
}

template <class V>
void operator_chain(V& v, const py::Expr& top) {
  ChainLink& pending = pending_chain_link;
  if (pending.link == &top && pending.visitor == static_cast<const void*>(&v)) {
    pending.reached = true;  // the walk of the chain this link belongs to goes on below it
    return;
  }
  std::vector<const py::Expr*> links;
  const py::Expr* bottom = &top;
  bool walked_to_end = true;
  while (const py::Expr* link = first_operand_link(*bottom)) {
    bool reached = false;
    {
      // Restored however the hook returns, so no later walk mistakes a
      // node for a link of this chain.
      struct Restore {
        ChainLink& pending;
        ChainLink saved;
        ~Restore() { pending = saved; }
      } restore{pending, pending};
      pending = ChainLink{&v, link, false};
      v.visit_expr(*link);
      reached = pending.reached;
    }
    if (!reached) {
      // The hook did not ask for the link's walk: its operands are its own.
      walked_to_end = false;
      break;
    }
    if (links.empty()) {
      links.reserve(16);
    }
    links.push_back(link);
    bottom = link;
  }
  if (walked_to_end) {
    switch (bottom->kind) {
      case py::NodeKind::BinOp: v.visit_expr(*to<py::BinOp>(*bottom).left); break;
      case py::NodeKind::BoolOp: {
        const auto& values = to<py::BoolOp>(*bottom).values;
        if (!values.empty()) {
          v.visit_expr(*values[0]);
        }
        break;
      }
      case py::NodeKind::Compare: v.visit_expr(*to<py::Compare>(*bottom).left); break;
      default: break;
    }
  }
  for (auto it = links.rbegin(); it != links.rend(); ++it) {
    other_operands(v, **it);
  }
  other_operands(v, top);
}

}  // namespace walk_detail

template <class V>
void walk_expr(V& v, const py::Expr& expr) {
  using namespace walk_detail;
  using K = py::NodeKind;
  switch (expr.kind) {
    case K::BoolOp: operator_chain(v, expr); break;
    case K::NamedExpr:
      v.visit_expr(*to<py::NamedExpr>(expr).value);
      v.visit_expr(*to<py::NamedExpr>(expr).target);
      break;
    case K::BinOp: operator_chain(v, expr); break;
    case K::UnaryOp: v.visit_expr(*to<py::UnaryOp>(expr).operand); break;
    case K::Lambda: {
      const auto& n = to<py::Lambda>(expr);
      if (n.parameters != nullptr) {
        v.visit_parameters(*n.parameters);
      }
      v.visit_expr(*n.body);
      break;
    }
    case K::IfExp: {
      const auto& n = to<py::IfExp>(expr);
      v.visit_expr(*n.test);
      v.visit_expr(*n.body);
      v.visit_expr(*n.orelse);
      break;
    }
    case K::Dict: {
      const auto& n = to<py::Dict>(expr);
      for (std::size_t i = 0; i < n.values.size(); ++i) {
        optional_expr(v, n.keys[i]);
        v.visit_expr(*n.values[i]);
      }
      break;
    }
    case K::Set: exprs(v, to<py::Set>(expr).elts); break;
    case K::List: exprs(v, to<py::List>(expr).elts); break;
    case K::Tuple: exprs(v, to<py::Tuple>(expr).elts); break;
    case K::ListComp:
      comprehension_walk(v, to<py::ListComp>(expr).generators);
      v.visit_expr(*to<py::ListComp>(expr).elt);
      break;
    case K::SetComp:
      comprehension_walk(v, to<py::SetComp>(expr).generators);
      v.visit_expr(*to<py::SetComp>(expr).elt);
      break;
    case K::GeneratorExp:
      comprehension_walk(v, to<py::GeneratorExp>(expr).generators);
      v.visit_expr(*to<py::GeneratorExp>(expr).elt);
      break;
    case K::DictComp: {
      const auto& n = to<py::DictComp>(expr);
      comprehension_walk(v, n.generators);
      v.visit_expr(*n.key);
      v.visit_expr(*n.value);
      break;
    }
    case K::Await: v.visit_expr(*to<py::Await>(expr).value); break;
    case K::YieldFrom: v.visit_expr(*to<py::YieldFrom>(expr).value); break;
    case K::Starred: v.visit_expr(*to<py::Starred>(expr).value); break;
    case K::Yield: optional_expr(v, to<py::Yield>(expr).value); break;
    case K::Compare: operator_chain(v, expr); break;
    case K::Call:
      v.visit_expr(*to<py::Call>(expr).func);
      v.visit_arguments(*to<py::Call>(expr).arguments);
      break;
    case K::JoinedStr: string_parts(v, to<py::JoinedStr>(expr).parts); break;
    case K::TemplateStr: string_parts(v, to<py::TemplateStr>(expr).parts); break;
    case K::Attribute: v.visit_expr(*to<py::Attribute>(expr).value); break;
    case K::Subscript:
      v.visit_expr(*to<py::Subscript>(expr).value);
      v.visit_expr(*to<py::Subscript>(expr).slice);
      break;
    case K::Slice: {
      const auto& n = to<py::Slice>(expr);
      optional_expr(v, n.lower);
      optional_expr(v, n.upper);
      optional_expr(v, n.step);
      break;
    }
    default: break;  // Constant, Name: no child expression
  }
}

template <class V>
void walk_fstring_element(V& v, const py::FStringElement& element) {
  const auto* interpolation = py::as<py::Interpolation>(&element);
  if (interpolation == nullptr) {
    return;  // a literal element
  }
  v.visit_expr(*interpolation->expression);
  for (const py::FStringElement* spec : interpolation->format_spec) {
    v.visit_fstring_element(*spec);
  }
}

template <class V>
void walk_pattern(V& v, const py::Pattern& pattern) {
  using walk_detail::to;
  using K = py::NodeKind;
  switch (pattern.kind) {
    case K::MatchValue: v.visit_expr(*to<py::MatchValue>(pattern).value); break;
    case K::MatchSequence:
      for (const py::Pattern* p : to<py::MatchSequence>(pattern).patterns) {
        v.visit_pattern(*p);
      }
      break;
    case K::MatchMapping: {
      const auto& n = to<py::MatchMapping>(pattern);
      walk_detail::exprs(v, n.keys);
      for (const py::Pattern* p : n.patterns) {
        v.visit_pattern(*p);
      }
      break;
    }
    case K::MatchClass:
      v.visit_expr(*to<py::MatchClass>(pattern).cls);
      v.visit_pattern_arguments(*to<py::MatchClass>(pattern).arguments);
      break;
    case K::MatchAs:
      if (const py::Pattern* sub = to<py::MatchAs>(pattern).pattern) {
        v.visit_pattern(*sub);
      }
      break;
    case K::MatchOr:
      for (const py::Pattern* p : to<py::MatchOr>(pattern).patterns) {
        v.visit_pattern(*p);
      }
      break;
    default: break;  // MatchSingleton, MatchStar
  }
}

template <class V>
void walk_pattern_arguments(V& v, const py::PatternArguments& arguments) {
  for (const py::Pattern* p : arguments.patterns) {
    v.visit_pattern(*p);
  }
  for (const py::PatternKeyword* k : arguments.keywords) {
    v.visit_pattern_keyword(*k);
  }
}

template <class V>
void walk_match_case(V& v, const py::MatchCase& match_case) {
  v.visit_pattern(*match_case.pattern);
  walk_detail::optional_expr(v, match_case.guard);
  v.visit_body(match_case.body);
}

template <class V>
void walk_parameters(V& v, const py::Parameters& parameters) {
  for (auto list : {parameters.posonlyargs, parameters.args, parameters.kwonlyargs}) {
    for (const py::ParameterWithDefault* p : list) {
      walk_detail::optional_expr(v, p->default_value);
    }
  }
  for (const py::ParameterWithDefault* p : parameters.posonlyargs) {
    v.visit_parameter(*p->parameter);
  }
  for (const py::ParameterWithDefault* p : parameters.args) {
    v.visit_parameter(*p->parameter);
  }
  if (parameters.vararg != nullptr) {
    v.visit_parameter(*parameters.vararg);
  }
  for (const py::ParameterWithDefault* p : parameters.kwonlyargs) {
    v.visit_parameter(*p->parameter);
  }
  if (parameters.kwarg != nullptr) {
    v.visit_parameter(*parameters.kwarg);
  }
}

template <class V>
void walk_arguments(V& v, const py::Arguments& arguments) {
  walk_detail::exprs(v, arguments.args);
  for (const py::Keyword* k : arguments.keywords) {
    v.visit_keyword(*k);
  }
}

template <class V>
void walk_comprehension(V& v, const py::Comprehension& clause) {
  v.visit_expr(*clause.iter);
  v.visit_expr(*clause.target);
  walk_detail::exprs(v, clause.ifs);
}

template <class V>
void walk_type_params(V& v, const py::TypeParamList& list) {
  for (const py::TypeParam* p : list.params) {
    v.visit_type_param(*p);
  }
}

// A TypeVar's bound, then its default; the default of a ParamSpec or TypeVarTuple.
template <class V>
void walk_type_param(V& v, const py::TypeParam& param) {
  if (const auto* t = py::as<py::TypeVar>(&param)) {
    walk_detail::optional_expr(v, t->bound);
    walk_detail::optional_expr(v, t->default_value);
  } else if (const auto* spec = py::as<py::ParamSpec>(&param)) {
    walk_detail::optional_expr(v, spec->default_value);
  } else if (const auto* tuple = py::as<py::TypeVarTuple>(&param)) {
    walk_detail::optional_expr(v, tuple->default_value);
  }
}

// The type, then the body; the bound name is not handed over.
template <class V>
void walk_except_handler(V& v, const py::ExceptHandler& handler) {
  walk_detail::optional_expr(v, handler.type);
  v.visit_body(handler.body);
}

template <class V>
void walk_with_item(V& v, const py::WithItem& item) {
  v.visit_expr(*item.context_expr);
  walk_detail::optional_expr(v, item.optional_vars);
}

template <class V>
void walk_elif_else_clause(V& v, const py::ElifElseClause& clause) {
  walk_detail::optional_expr(v, clause.test);
  v.visit_body(clause.body);
}

namespace walk_detail {

template <class V>
void function_def(V& v, const py::FunctionDef& n) {
  for (const py::Decorator* d : n.decorators) {
    v.visit_decorator(*d);
  }
  if (n.type_params != nullptr) {
    v.visit_type_params(*n.type_params);
  }
  v.visit_parameters(*n.parameters);
  if (n.returns != nullptr) {
    v.visit_annotation(*n.returns);
  }
  v.visit_body(n.body);
}

template <class V>
void class_def(V& v, const py::ClassDef& n) {
  for (const py::Decorator* d : n.decorators) {
    v.visit_decorator(*d);
  }
  if (n.type_params != nullptr) {
    v.visit_type_params(*n.type_params);
  }
  if (n.arguments != nullptr) {
    v.visit_arguments(*n.arguments);
  }
  v.visit_body(n.body);
}

template <class V>
void compound(V& v, const py::Stmt& stmt) {
  using K = py::NodeKind;
  switch (stmt.kind) {
    case K::For: {
      const auto& n = to<py::For>(stmt);
      v.visit_expr(*n.iter);
      v.visit_expr(*n.target);
      v.visit_body(n.body);
      v.visit_body(n.orelse);
      break;
    }
    case K::While: {
      const auto& n = to<py::While>(stmt);
      v.visit_expr(*n.test);
      v.visit_body(n.body);
      v.visit_body(n.orelse);
      break;
    }
    case K::If: {
      const auto& n = to<py::If>(stmt);
      v.visit_expr(*n.test);
      v.visit_body(n.body);
      for (const py::ElifElseClause* c : n.clauses) {
        v.visit_elif_else_clause(*c);
      }
      break;
    }
    case K::With: {
      const auto& n = to<py::With>(stmt);
      for (const py::WithItem* item : n.items) {
        v.visit_with_item(*item);
      }
      v.visit_body(n.body);
      break;
    }
    case K::Match: {
      const auto& n = to<py::Match>(stmt);
      v.visit_expr(*n.subject);
      for (const py::MatchCase* c : n.cases) {
        v.visit_match_case(*c);
      }
      break;
    }
    case K::Try: {
      const auto& n = to<py::Try>(stmt);
      v.visit_body(n.body);
      for (const py::ExceptHandler* h : n.handlers) {
        v.visit_except_handler(*h);
      }
      v.visit_body(n.orelse);
      v.visit_body(n.finalbody);
      break;
    }
    default: break;
  }
}

}  // namespace walk_detail

template <class V>
void walk_stmt(V& v, const py::Stmt& stmt) {
  using namespace walk_detail;
  using K = py::NodeKind;
  switch (stmt.kind) {
    case K::FunctionDef: function_def(v, to<py::FunctionDef>(stmt)); break;
    case K::ClassDef: class_def(v, to<py::ClassDef>(stmt)); break;
    case K::Return: optional_expr(v, to<py::Return>(stmt).value); break;
    case K::Delete: exprs(v, to<py::Delete>(stmt).targets); break;
    case K::TypeAlias: {
      const auto& n = to<py::TypeAlias>(stmt);
      v.visit_expr(*n.value);
      if (n.type_params != nullptr) {
        v.visit_type_params(*n.type_params);
      }
      v.visit_expr(*n.name);
      break;
    }
    case K::Assign:
      v.visit_expr(*to<py::Assign>(stmt).value);
      exprs(v, to<py::Assign>(stmt).targets);
      break;
    case K::AugAssign:
      v.visit_expr(*to<py::AugAssign>(stmt).value);
      v.visit_expr(*to<py::AugAssign>(stmt).target);
      break;
    case K::AnnAssign: {
      const auto& n = to<py::AnnAssign>(stmt);
      optional_expr(v, n.value);
      v.visit_annotation(*n.annotation);
      v.visit_expr(*n.target);
      break;
    }
    case K::Raise:
      optional_expr(v, to<py::Raise>(stmt).exc);
      optional_expr(v, to<py::Raise>(stmt).cause);
      break;
    case K::Assert:
      v.visit_expr(*to<py::Assert>(stmt).test);
      optional_expr(v, to<py::Assert>(stmt).msg);
      break;
    case K::Import:
      for (const py::Alias* a : to<py::Import>(stmt).names) {
        v.visit_alias(*a);
      }
      break;
    case K::ImportFrom:
      for (const py::Alias* a : to<py::ImportFrom>(stmt).names) {
        v.visit_alias(*a);
      }
      break;
    case K::Expr: v.visit_expr(*to<py::ExprStmt>(stmt).value); break;
    default: compound(v, stmt); break;  // Global, Nonlocal, Pass, ... hand over nothing
  }
}

// Hands a comprehension's clauses and its elements (a dict comprehension's
// key, then its value) to `f`, for the passes that give a comprehension a
// scope of its own; false, with `f` not called, for any other expression.
template <class F>
bool with_comprehension(const py::Expr& expr, F&& f) {
  using K = py::NodeKind;
  using walk_detail::to;
  using Elements = std::initializer_list<const py::Expr*>;
  switch (expr.kind) {
    case K::ListComp: f(to<py::ListComp>(expr).generators, Elements{to<py::ListComp>(expr).elt}); return true;
    case K::SetComp: f(to<py::SetComp>(expr).generators, Elements{to<py::SetComp>(expr).elt}); return true;
    case K::GeneratorExp:
      f(to<py::GeneratorExp>(expr).generators, Elements{to<py::GeneratorExp>(expr).elt});
      return true;
    case K::DictComp: {
      const auto& n = to<py::DictComp>(expr);
      f(n.generators, Elements{n.key, n.value});
      return true;
    }
    default: return false;
  }
}

}  // namespace zorbek::discovery
