/*
 * Turns a parsed Python def into proposed edits of its source, each a byte range and the text to
 * put there. The two body operators narrow the def to its statements after the docstring, run the
 * suspension visitor over them and hand the span that passes to the collector. The tuple swap has
 * two stages: the def is judged as a whole, then a return inside it is rewritten by cutting the
 * source around the two elements. A cancelled analysis makes the visitor fail, so a body walked
 * only in part yields no edit.
 */
#include "discovery/function_body_operators.hpp"

#include <array>

#include "discovery/binding_lookups.hpp"
#include "discovery/candidate_build.hpp"
#include "discovery/candidate_collector.hpp"
#include "util/fatal.hpp"

namespace zorbek::discovery {

namespace py = ::zorbek::python;

namespace {

using enum core::MutationOperator;

// Looks at the node itself and evaluates nothing: `-1` is a UnaryOp around a Constant, so it is
// not an Int here.
bool is_constant(const py::Expr* e, py::ConstantKind kind) noexcept {
  const auto* c = py::as<py::Constant>(e);
  return c != nullptr && c->value_kind == kind;
}

// Only the literal None is excluded: `return f()` counts as a value return even if f gives None at
// run time.
bool is_value_return(const py::Return& ret) noexcept {
  return ret.value != nullptr && !is_constant(ret.value, py::ConstantKind::None);
}

}  // namespace

// ---- NoSuspendVisitor ----------------------------------------------------------

void NoSuspendVisitor::visit_stmt(const py::Stmt& stmt) {
  // Asked on entry to each statement and expression, so once `ok` is clear the siblings a walk
  // still reaches return at once.
  if (poll_result_flag(ok, cancel_)) {
    return;
  }
  switch (stmt.kind) {
    case py::NodeKind::FunctionDef: {
      // A nested def runs its body on its own; only what the def statement
      // evaluates here counts (its parameter annotations reach the
      // `visit_annotation` that looks at nothing).
      const auto& def = static_cast<const py::FunctionDef&>(stmt);
      for (const py::Decorator* d : def.decorators) {
        visit_decorator(*d);
      }
      // Defaults run when the def statement does, so `def g(a=(yield)): ...` suspends the
      // enclosing function.
      visit_parameters(*def.parameters);
      return;
    }
    // The class body is skipped because Python allows no yield or await of the enclosing function
    // there; the decorators, bases and keywords are evaluated in that function and can suspend it.
    case py::NodeKind::ClassDef: {
      const auto& cls = static_cast<const py::ClassDef&>(stmt);
      for (const py::Decorator* d : cls.decorators) {
        visit_decorator(*d);
      }
      if (cls.arguments != nullptr) {
        visit_arguments(*cls.arguments);
      }
      return;
    }
    // Python evaluates the value of a `type` statement lazily, in a scope of its own, so nothing
    // in it runs as part of this body.
    case py::NodeKind::TypeAlias: return;
    case py::NodeKind::Return: {
      // The returned value is evaluated in this body too: a yield or await
      // written there makes the function suspend like any other.
      const auto& ret = static_cast<const py::Return&>(stmt);
      if (is_value_return(ret)) {
        saw_value_return = true;
        // Rejection settles the verdict, so the returned expression is not walked; otherwise it
        // must be, since `return (yield x)` suspends.
        if (reject_value_returns == RejectValueReturns::yes) {
          ok = false;
          return;
        }
      }
      walk_stmt(*this, stmt);
      return;
    }
    default: walk_stmt(*this, stmt); return;
  }
}

void NoSuspendVisitor::visit_expr(const py::Expr& expr) {
  if (poll_result_flag(ok, cancel_)) {
    return;
  }
  switch (expr.kind) {
    case py::NodeKind::Await:
    case py::NodeKind::Yield:
    case py::NodeKind::YieldFrom: ok = false; return;
    // A yield in a lambda's body belongs to the lambda; only its parameter defaults are evaluated
    // here.
    case py::NodeKind::Lambda:
      if (const py::Parameters* p = static_cast<const py::Lambda&>(expr).parameters) {
        visit_parameters(*p);
      }
      return;
    default: walk_expr(*this, expr); return;
  }
}

// ---- The body operators --------------------------------------------------------

namespace {

// The body's statements after the docstring, or nothing when the def is
// async, a dunder, cancelled, or has nothing but a docstring.
std::optional<py::Nodes<const py::Stmt>> qualifying_body(const py::FunctionDef& def,
                                                         const AnalysisCancellation& cancel) {
  // The leading and trailing underscores may overlap, so `__` and `___` count as dunders along
  // with `__init__`.
  const std::string_view name = def.name->text;
  if (def.is_async || (name.size() >= 2 && name.starts_with("__") && name.ends_with("__")) || cancel.cancelled() ||
      def.body.empty()) {
    return std::nullopt;
  }
  py::Nodes<const py::Stmt> body = def.body;
  const auto* first = py::as<py::ExprStmt>(body.front());
  // Only one leading string is dropped; a second one stays in the body and is then judged as an
  // inert statement.
  if (first != nullptr && is_constant(first->value, py::ConstantKind::Str)) {
    body = body.subspan(1);
  }
  if (body.empty()) {
    return std::nullopt;
  }
  return body;
}

// `body` must not be empty, which qualifying_body ensures. Comments and blank lines between the
// first and last statements fall inside the span and are replaced with them.
ByteRange span_of(py::Nodes<const py::Stmt> body) noexcept {
  return {body.front()->range.start, body.back()->range.end};
}

// A statement that already does nothing: pass, a string, None or `...` on
// its own, or a return of nothing.
bool is_inert(const py::Stmt& stmt) noexcept {
  if (stmt.kind == py::NodeKind::Pass) {
    return true;
  }
  if (const auto* e = py::as<py::ExprStmt>(&stmt)) {
    // Other lone constants, such as `0`, are not listed and so count as doing something.
    return is_constant(e->value, py::ConstantKind::Str) || is_constant(e->value, py::ConstantKind::None) ||
           is_constant(e->value, py::ConstantKind::Ellipsis);
  }
  if (const auto* r = py::as<py::Return>(&stmt)) {
    return !is_value_return(*r);
  }
  return false;
}

struct ReturnTextRow {
  std::string_view annotation;
  std::array<std::string_view, 2> texts;
};

// return_constant_matches takes the str texts from row 2 by index and repeats the bool and int
// texts as literals, so a change of order or wording here must be made there too.
constexpr std::array<ReturnTextRow, 3> k_return_texts = {{
    {"bool", {"return False", "return True"}},
    {"int", {"return 0", "return 1"}},
    {"str", {"return \"\"", "return \"A\""}},
}};

// The value of an integer literal when it is 0 or 1, in any base and with
// any underscores; nothing for every other value.
std::optional<int> small_int_value(std::string_view text) {
  if (text.size() >= 2 && text[0] == '0' &&
      (text[1] == 'x' || text[1] == 'X' || text[1] == 'o' || text[1] == 'O' || text[1] == 'b' || text[1] == 'B')) {
    text.remove_prefix(2);
  }
  // Drops underscores and leading zeros and compares what is left as text, so a literal of any
  // length cannot overflow. `0x0_1` leaves "1" and gives 1; `0b10` leaves "10" and gives nothing.
  std::string digits;
  for (const char ch : text) {
    if (ch != '_' && !(digits.empty() && ch == '0')) {
      digits.push_back(ch);
    }
  }
  // Nothing left means the digits were all zeros, as in `0` or `0x00`. Empty text would also give
  // 0, so callers must pass a real literal.
  if (digits.empty()) {
    return 0;
  }
  if (digits == "1") {
    return 1;
  }
  return std::nullopt;
}

}  // namespace

std::optional<ByteRange> function_body_candidates(const py::FunctionDef& def, AnalysisCancellation cancel) {
  const std::optional<py::Nodes<const py::Stmt>> body = qualifying_body(def, cancel);
  if (!body) {
    return std::nullopt;
  }
  NoSuspendVisitor visitor(cancel, RejectValueReturns::yes);
  bool substantive = false;
  for (const py::Stmt* stmt : *body) {
    if (cancel.cancelled()) {
      return std::nullopt;
    }
    // The walk goes on after a substantive statement is found, because a later yield or value
    // return still rules the def out. A body of `x = 1` and `return` passes; a lone `return None`
    // does not.
    substantive = substantive || !is_inert(*stmt);
    visitor.visit_stmt(*stmt);
    if (!visitor.ok) {
      return std::nullopt;
    }
  }
  if (!substantive) {
    return std::nullopt;
  }
  return span_of(*body);
}

std::optional<ReturnConstantTexts> function_body_return_texts(const py::FunctionDef& def, std::string_view annotation,
                                                              std::string_view source, AnalysisCancellation cancel) {
  const std::optional<py::Nodes<const py::Stmt>> body = qualifying_body(def, cancel);
  if (!body) {
    return std::nullopt;
  }
  // The annotation is looked up before the body is walked, so a def with any other annotation
  // costs no walk.
  const ReturnTextRow* row = nullptr;
  for (const ReturnTextRow& r : k_return_texts) {
    if (r.annotation == annotation) {
      row = &r;
      break;
    }
  }
  if (row == nullptr) {
    return std::nullopt;
  }
  NoSuspendVisitor visitor(cancel, RejectValueReturns::no);
  visitor.visit_body(*body);
  // A def annotated `-> int` that returns only None gets no texts. Cancellation is asked again
  // because it may come after the visitor's last check.
  if (!visitor.ok || !visitor.saw_value_return || cancel.cancelled()) {
    return std::nullopt;
  }
  ReturnConstantTexts out{span_of(*body), {row->texts.begin(), row->texts.end()}};
  // Only a lone return can equal its replacement. For `return True` under `-> bool`, just "return
  // False" remains; with a call before that return both texts stay, since replacing the body also
  // removes the call.
  if (body->size() == 1) {
    if (const auto* ret = py::as<py::Return>(body->front()); ret != nullptr && ret->value != nullptr) {
      out.texts = retain_return_texts(std::move(out.texts), *ret->value, source);
    }
  }
  return out;
}

// Does not use qualifying_body, so a dunder such as `__divmod__` may have its returned pairs
// swapped.
bool return_tuple_swap_applies(const py::FunctionDef& def, AnalysisCancellation cancel) {
  if (def.is_async || cancel.cancelled()) {
    return false;
  }
  NoSuspendVisitor visitor(cancel, RejectValueReturns::no);
  visitor.visit_body(def.body);
  return visitor.ok && !cancel.cancelled();
}

// The kind of literal must fit as well as its value: `return True` does not match "return 1",
// although Python holds the two equal.
bool return_constant_matches(const py::Expr& returned, std::string_view text, std::string_view source) {
  const auto* c = py::as<py::Constant>(&returned);
  if (c == nullptr) {
    return false;
  }
  switch (c->value_kind) {
    case py::ConstantKind::True: return text == "return True";
    case py::ConstantKind::False: return text == "return False";
    case py::ConstantKind::Int: {
      // When the span cannot be read there is no value and so no match, which leaves the text
      // among the proposals.
      const std::optional<std::string_view> literal = span_text(source, returned.range.start, returned.range.end);
      const std::optional<int> value = literal ? small_int_value(*literal) : std::nullopt;
      return value && ((*value == 0 && text == "return 0") || (*value == 1 && text == "return 1"));
    }
    case py::ConstantKind::Str:
      return (c->value.empty() && text == k_return_texts[2].texts[0]) ||
             (c->value == "A" && text == k_return_texts[2].texts[1]);
    default: return false;
  }
}

// One constant matches at most one of a row's two texts, so a row does not become empty: `return
// 0x1` drops "return 1" and keeps "return 0".
std::vector<std::string_view> retain_return_texts(std::vector<std::string_view> texts, const py::Expr& returned,
                                                  std::string_view source) {
  std::erase_if(texts, [&](std::string_view t) { return return_constant_matches(returned, t, source); });
  return texts;
}

// ---- return_tuple_swap -----------------------------------------------------------

namespace {

bool is_number(const py::Expr* e) noexcept {
  return is_constant(e, py::ConstantKind::Int) || is_constant(e, py::ConstantKind::Float) ||
         is_constant(e, py::ConstantKind::Complex);
}

// An element whose text can change places with another's without changing
// how either is read.
bool is_simple_element(const py::Expr& e) noexcept {
  // One sign directly on a number is accepted; `-x` and `--1` are not, as their operand is not a
  // number literal.
  if (const auto* u = py::as<py::UnaryOp>(&e)) {
    return (u->op == py::UnaryOperator::UAdd || u->op == py::UnaryOperator::USub) && is_number(u->operand);
  }
  if (const auto* c = py::as<py::Constant>(&e)) {
    switch (c->value_kind) {
      case py::ConstantKind::Int:
      case py::ConstantKind::Float:
      case py::ConstantKind::Complex:
      case py::ConstantKind::True:
      case py::ConstantKind::False:
      case py::ConstantKind::None: return true;
      case py::ConstantKind::Str: return c->parts.size() == 1;
      default: return false;
    }
  }
  return e.kind == py::NodeKind::Name;
}

bool is_ascii_letter(char ch) noexcept { return (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z'); }

// A slice between two element ranges of a parsed tuple.
std::string_view between(std::string_view source, std::uint64_t start, std::uint64_t end) {
  // Holds only while `source` is the text the tuple was parsed from; with another text the offsets
  // mean nothing.
  ZORBEK_ASSERT(start <= end);
  const std::optional<std::string_view> text = span_text(source, start, end);
  ZORBEK_ASSERT(text.has_value());
  return *text;
}

}  // namespace

std::optional<std::string> emit_return_tuple_swap(const py::Tuple& tuple, std::string_view source) {
  if (tuple.elts.size() != 2 || !is_simple_element(*tuple.elts[0]) || !is_simple_element(*tuple.elts[1])) {
    return std::nullopt;
  }
  const py::Expr& first = *tuple.elts[0];
  const py::Expr& second = *tuple.elts[1];
  const auto* n1 = py::as<py::Name>(&first);
  const auto* n2 = py::as<py::Name>(&second);
  // Python normalizes identifiers, so one name can have two spellings; comparing ids catches a
  // pair that the text comparison below would let through.
  if (n1 != nullptr && n2 != nullptr && n1->id == n2->id) {
    return std::nullopt;
  }
  const std::optional<std::string_view> t1 = span_text(source, first.range.start, first.range.end);
  const std::optional<std::string_view> t2 = span_text(source, second.range.start, second.range.end);
  if (!t1 || !t2 || *t1 == *t2) {
    return std::nullopt;
  }
  std::string swapped;
  // Only the element texts move and the three gaps stay: `(a, 1)` is built as "(", "1", ", ", "a",
  // ")" and gives `(1, a)`.
  swapped += between(source, tuple.range.start, first.range.start);
  swapped += *t2;
  swapped += between(source, first.range.end, second.range.start);
  swapped += *t1;
  swapped += between(source, second.range.end, tuple.range.end);
  // For `return'a', 1` the swapped text starts with 1 and would read as the name `return1`;
  // wrapping it gives `return(1, 'a')`. A parenthesized tuple already starts with a bracket and
  // cannot fuse.
  if (tuple.range.start > 0 && !tuple.parenthesized && is_ascii_letter(source[tuple.range.start - 1])) {
    return "(" + swapped + ")";
  }
  return swapped;
}

// ---- Emission ----------------------------------------------------------------------

void emit_function_body_return_constant(CandidateCollector& collector, const py::FunctionDef& def) {
  // A module or function that binds its own `bool` gives the annotation another meaning, so the
  // name must be unbound on the chain. Quoted, dotted and subscripted annotations are not Names
  // and get nothing.
  const auto* annotation = py::as<py::Name>(def.returns);
  if (annotation == nullptr || classify_name_binding(collector.facts().bindings, annotation->range.start,
                                                     annotation->id) != NameBindingClass::unbound_on_chain) {
    return;
  }
  std::optional<ReturnConstantTexts> found =
      function_body_return_texts(def, annotation->id, collector.inputs().source, collector.cancellation());
  if (!found) {
    return;
  }
  for (const std::string_view text : found->texts) {
    collector.emit_candidate(found->span.first, found->span.second, std::string(text), function_body_return_constant,
                             def.range.start);
  }
}

void emit_function_body_erase(CandidateCollector& collector, const py::FunctionDef& def) {
  const std::optional<ByteRange> span = function_body_candidates(def, collector.cancellation());
  // function_body_candidates does not check for cancellation after its last statement, so the
  // collector is polled once more before emission.
  if (!span || collector.poll()) {
    return;
  }
  collector.emit_candidate(span->first, span->second, "pass", function_body_erase, def.range.start);
}

bool return_tuple_context_for(CandidateCollector& collector, const py::FunctionDef& def) {
  // The enabled test comes first so that a disabled operator does not cost a walk of the body.
  return collector.enabled(return_tuple_swap) && return_tuple_swap_applies(def, collector.cancellation());
}

// Does not test the enclosing def, so the caller must hold a true return_tuple_context_for. The
// edit covers the tuple alone and leaves the `return` keyword in place.
void emit_return_tuple_swap_candidate(CandidateCollector& collector, const py::Return& ret) {
  const auto* tuple = py::as<py::Tuple>(ret.value);
  if (tuple == nullptr) {
    return;
  }
  std::optional<std::string> swapped = emit_return_tuple_swap(*tuple, collector.inputs().source);
  if (swapped) {
    collector.emit_candidate(tuple->range.start, tuple->range.end, std::move(*swapped), return_tuple_swap,
                             tuple->range.start);
  }
}

}  // namespace zorbek::discovery
