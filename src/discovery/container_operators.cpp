#include "discovery/container_operators.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "discovery/candidate_collector.hpp"
#include "discovery/pure_expr.hpp"

namespace zorbek::discovery {

namespace py = ::zorbek::python;

namespace {

struct Display {
  char open = '[';
  char close = ']';
  py::Nodes<const py::Expr> keys;    // a dict's keys, else empty
  py::Nodes<const py::Expr> values;  // the elements, or a dict's values
};

bool any_starred(py::Nodes<const py::Expr> elements) {
  for (const py::Expr* e : elements) {
    if (py::as<py::Starred>(e) != nullptr) {
      return true;
    }
  }
  return false;
}

// The display whose elements may go one at a time, or none.
std::optional<Display> deletable_display(const py::Expr& expr) {
  std::optional<Display> display;
  if (const auto* list = py::as<py::List>(&expr); list != nullptr && list->ctx == py::ExprContext::Load) {
    display = Display{'[', ']', {}, list->elts};
  } else if (const auto* tuple = py::as<py::Tuple>(&expr);
             tuple != nullptr && tuple->ctx == py::ExprContext::Load && tuple->parenthesized) {
    display = Display{'(', ')', {}, tuple->elts};
  } else if (const auto* dict = py::as<py::Dict>(&expr)) {
    for (const py::Expr* key : dict->keys) {
      if (key == nullptr) {
        return std::nullopt;  // a `**mapping` entry
      }
    }
    display = Display{'{', '}', dict->keys, dict->values};
  }
  if (!display || display->values.empty() || any_starred(display->values)) {
    return std::nullopt;
  }
  return display;
}

// One text per element: "(" element ")", or "(" key "): (" value ")"; none
// when a range is not a slice of the source on character boundaries.
std::optional<std::vector<std::string>> element_texts(const Display& display, std::string_view source) {
  std::vector<std::string> texts;
  texts.reserve(display.values.size());
  for (std::size_t i = 0; i < display.values.size(); ++i) {
    const py::Range value = display.values[i]->range;
    const std::optional<std::string_view> value_text = span_text(source, value.start, value.end);
    if (!value_text) {
      return std::nullopt;
    }
    std::string text = "(";
    if (!display.keys.empty()) {
      const py::Range key = display.keys[i]->range;
      const std::optional<std::string_view> key_text = span_text(source, key.start, key.end);
      if (!key_text) {
        return std::nullopt;
      }
      text.append(*key_text).append("): (");
    }
    text.append(*value_text).append(")");
    texts.push_back(std::move(text));
  }
  return texts;
}

// The display without element `skip`; none when cancelled meanwhile.
// `length` is the length of every text with its comma, and the brackets.
std::optional<std::string> display_without(const Display& display, const std::vector<std::string>& texts,
                                           std::size_t length, std::size_t skip, AnalysisCancellation cancel) {
  std::string out;
  out.reserve(length - texts[skip].size() - 1);
  out.push_back(display.open);
  for (std::size_t l = 0; l < texts.size(); ++l) {
    if (cancel.cancelled()) {
      return std::nullopt;
    }
    if (l != skip) {
      out.append(texts[l]).push_back(',');
    }
  }
  out.push_back(display.close);
  return out;
}

}  // namespace

void container_element_delete(CandidateCollector& collector, const py::Expr& expr) {
  if (!collector.enabled(core::MutationOperator::container_element_delete) || collector.in_assignment_target ||
      collector.in_match_pattern ||
      span_set_contains(collector.removal_facts.type_alias_values, expr.range.start, expr.range.end)) {
    return;
  }
  emit_container_element_delete(collector, expr);
}

void emit_container_element_delete(CandidateCollector& collector, const py::Expr& expr) {
  const std::optional<Display> display = deletable_display(expr);
  if (!display) {
    return;
  }
  const AnalysisCancellation cancel = collector.cancellation();
  PureExprVisitor purity(cancel, RejectGenerators::no);
  purity.visit_expr(expr);
  if (!purity.ok) {
    return;
  }
  const CandidateInputs& inputs = collector.inputs();
  const std::optional<std::vector<std::string>> texts = element_texts(*display, inputs.source);
  if (!texts) {
    return;
  }
  std::size_t length = 2;
  for (const std::string& text : *texts) {
    length += text.size() + 1;
  }
  std::uint64_t emitted = 0;
  for (std::size_t k = 0; k < texts->size(); ++k) {
    if (cancel.cancelled()) {
      return;
    }
    // Deleting either of two equal neighbours gives the same display.
    if (k > 0 && (*texts)[k] == (*texts)[k - 1]) {
      continue;
    }
    // Each replacement is about as long as the display: the per-display cap
    // and the file's text budget bound what a huge literal costs.
    if (emitted > inputs.request.max_candidates || inputs.budget.exhausted()) {
      return;
    }
    std::optional<std::string> replacement = display_without(*display, *texts, length, k, cancel);
    if (!replacement) {
      return;
    }
    collector.emit_candidate(expr.range.start, expr.range.end, std::move(*replacement),
                             core::MutationOperator::container_element_delete, expr.range.start);
    ++emitted;
  }
}

}  // namespace zorbek::discovery
