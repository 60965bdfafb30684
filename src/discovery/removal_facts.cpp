/*
 * Gathers, in two passes over the same statements, the byte spans that the span sets answer for.
 * The first pass finds the names that stand for the typing modules and TypeAlias; it has to finish
 * before the second starts, so that an import below an annotation still counts for it. The second
 * pass borrows those names and appends spans to its vectors while it walks. Only when neither pass
 * was cancelled are the vectors turned into sorted sets.
 */
#include "discovery/removal_facts.hpp"

#include <string>

#include "util/utf8.hpp"

namespace zorbek::discovery {

namespace py = ::zorbek::python;

namespace {

ByteRange span_of(const py::Node& node) noexcept { return {node.range.start, node.range.end}; }

// A forward-reference annotation as the names compare: every line without
// its comment, without white space and without parentheses, joined.
std::string normalize_forward_reference(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  while (!value.empty()) {
    const std::size_t newline = value.find('\n');
    std::string_view line = value.substr(0, newline);
    value = newline == std::string_view::npos ? std::string_view{} : value.substr(newline + 1);
    // The comment is cut before parentheses and spaces are dropped: `(typing. # x` followed by `
    // TypeAlias)` gives `typing.` and `TypeAlias`, joined as `typing.TypeAlias`. Without a `#`,
    // the whole line stays.
    line = line.substr(0, line.find('#'));
    while (!line.empty()) {
      std::optional<util::Utf8Scalar> scalar = util::decode_utf8_scalar(line);
      // A byte that does not decode counts as length 1 and is kept, so each round shortens the
      // line and the loop ends.
      const std::size_t length = scalar ? scalar->length : 1;
      const bool dropped = line[0] == '(' || line[0] == ')' || (scalar && util::is_unicode_white_space(scalar->value));
      if (!dropped) {
        out.append(line.substr(0, length));
      }
      line.remove_prefix(length);
    }
  }
  return out;
}

}  // namespace

const py::Constant* docstring_of(const py::Stmt& stmt) noexcept {
  const auto* expression = py::as<py::ExprStmt>(&stmt);
  if (expression == nullptr) {
    return nullptr;
  }
  const auto* literal = py::as<py::Constant>(expression->value);
  return literal != nullptr && literal->value_kind == py::ConstantKind::Str ? literal : nullptr;
}

// Accepts a bare name, one attribute on a bare name, or a string holding either. In
// `a.b.TypeAlias` the part before the last dot is itself an attribute, so it is refused.
bool RemovalFactsVisitor::denotes_type_alias(const py::Expr& annotation) const {
  if (const auto* name = py::as<py::Name>(&annotation)) {
    return typing_.type_alias_names.contains(name->id);
  }
  if (const auto* attribute = py::as<py::Attribute>(&annotation)) {
    const auto* module = py::as<py::Name>(attribute->value);
    return attribute->attr->text == "TypeAlias" && module != nullptr &&
           typing_.typing_module_names.contains(module->id);
  }
  const auto* literal = py::as<py::Constant>(&annotation);
  if (literal == nullptr || literal->value_kind != py::ConstantKind::Str) {
    return false;
  }
  const std::string text = normalize_forward_reference(literal->value);
  if (typing_.type_alias_names.contains(text)) {
    return true;
  }
  const std::size_t dot = text.find('.');
  if (dot == std::string::npos) {
    return false;
  }
  return typing_.typing_module_names.contains(std::string_view(text).substr(0, dot)) &&
         std::string_view(text).substr(dot + 1) == "TypeAlias";
}

void RemovalFactsVisitor::record_docstring(py::Nodes<const py::Stmt> body) {
  if (body.empty()) {
    return;
  }
  if (const py::Constant* docstring = docstring_of(*body.front())) {
    literal_exclusions.push_back(span_of(*docstring));
    segment_exclusions.push_back(span_of(*docstring));
  }
}

void RemovalFactsVisitor::visit_stmt(const py::Stmt& stmt) {
  if (poll_merged(stopped, cancel_)) {
    return;
  }
  if (const auto* function = py::as<py::FunctionDef>(&stmt)) {
    record_docstring(function->body);
  } else if (const auto* cls = py::as<py::ClassDef>(&stmt)) {
    record_docstring(cls->body);
  } else if (const auto* annotated = py::as<py::AnnAssign>(&stmt)) {
    if (annotated->value != nullptr && denotes_type_alias(*annotated->annotation)) {
      const ByteRange value = span_of(*annotated->value);
      type_alias_values.push_back(value);
      literal_exclusions.push_back(value);
      segment_exclusions.push_back(value);
    }
  }
  // The walk goes on below a recorded value too, so nested or repeated spans can arise; the sets
  // accept them.
  walk_stmt(*this, stmt);
}

void RemovalFactsVisitor::visit_expr(const py::Expr& expr) {
  if (poll_merged(stopped, cancel_)) {
    return;
  }
  // Nothing inside an f-string or a t-string is looked at: the whole string
  // (and each interpolation) is already recorded.
  if (const auto* joined = py::as<py::JoinedStr>(&expr)) {
    literal_exclusions.push_back(span_of(expr));
    for (const py::Node* part : joined->parts) {
      const auto* fstring = py::as<py::FStringPart>(part);
      if (fstring == nullptr) {
        continue;
      }
      for (const py::FStringElement* element : fstring->elements) {
        // These elements do not pass through `visit_expr`, so the loop polls for itself to keep a
        // long f-string cancellable.
        if (poll_merged(stopped, cancel_)) {
          return;
        }
        // For `f"a{x}b"` only the span of `{x}` is added, which leaves `a` and `b` open to segment
        // changes.
        if (py::as<py::Interpolation>(element) != nullptr) {
          segment_exclusions.push_back(span_of(*element));
        }
      }
    }
    return;
  }
  if (expr.kind == py::NodeKind::TemplateStr) {
    literal_exclusions.push_back(span_of(expr));
    segment_exclusions.push_back(span_of(expr));
    return;
  }
  walk_expr(*this, expr);
}

std::optional<RemovalFacts> collect_removal_facts(py::Nodes<const py::Stmt> body, AnalysisCancellation cancel) {
  TypingImportsVisitor typing(cancel);
  typing.visit_body(body);
  // The extra look at the flag catches a cancellation that came after the pass's last poll.
  if (typing.stopped || cancel.cancelled()) {
    return std::nullopt;
  }
  RemovalFactsVisitor visitor(typing, cancel);
  // No statement owns the module's own body, so its docstring has to be recorded here;
  // `visit_stmt` covers only those of functions and classes.
  visitor.record_docstring(body);
  visitor.visit_body(body);
  if (visitor.stopped || cancel.cancelled()) {
    return std::nullopt;
  }
  return RemovalFacts{span_set_from_spans(std::move(visitor.literal_exclusions)),
                      span_set_from_spans(std::move(visitor.type_alias_values)),
                      span_set_from_spans(std::move(visitor.segment_exclusions))};
}

}  // namespace zorbek::discovery
