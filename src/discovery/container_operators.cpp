#include "discovery/container_operators.hpp"

#include <memory>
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

// The display rebuilt once from its element texts, each followed by a
// comma, shared by every deletion: deleting element k cuts
// text[starts[k], starts[k + 1]) out of it. With the content hashes of the
// text before each element and after it, the hash of each cut text costs
// no pass over its bytes.
struct CutDisplay {
  std::shared_ptr<const std::string> text;
  std::vector<std::size_t> starts;       // one per element, and the closing bracket's offset
  std::vector<std::uint64_t> before;     // the content hash of text[0, starts[k])
  std::vector<std::uint64_t> from_next;  // the content hash of text[starts[k + 1], end)

  [[nodiscard]] std::uint64_t hash_without(std::size_t k) const {
    return before[k] * text_hash_shift(text->size() - starts[k + 1]) + from_next[k];
  }
};

// None when cancelled meanwhile.
std::optional<CutDisplay> cut_display(const Display& display, const std::vector<std::string>& texts, std::size_t length,
                                      AnalysisCancellation cancel) {
  auto text = std::make_shared<std::string>();
  text->reserve(length);
  CutDisplay out;
  out.starts.reserve(texts.size() + 1);
  text->push_back(display.open);
  for (const std::string& element : texts) {
    if (cancel.cancelled()) {
      return std::nullopt;
    }
    out.starts.push_back(text->size());
    text->append(element).push_back(',');
  }
  out.starts.push_back(text->size());
  text->push_back(display.close);
  const std::string_view all = *text;
  const std::size_t n = texts.size();
  out.before.resize(n);
  out.from_next.resize(n);
  std::uint64_t h = text_hash_extend(0, all.substr(0, out.starts[0]));
  for (std::size_t k = 0; k < n; ++k) {
    out.before[k] = h;
    h = text_hash_extend(h, all.substr(out.starts[k], out.starts[k + 1] - out.starts[k]));
  }
  std::uint64_t after = text_hash_extend(0, all.substr(out.starts[n]));
  for (std::size_t k = n; k-- > 0;) {
    out.from_next[k] = after;
    const std::string_view element = all.substr(out.starts[k], out.starts[k + 1] - out.starts[k]);
    after = text_hash_extend(0, element) * text_hash_shift(all.size() - out.starts[k + 1]) + after;
  }
  out.text = std::move(text);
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
  std::optional<CutDisplay> cut;  // built with the first candidate
  for (std::size_t k = 0; k < texts->size(); ++k) {
    if (cancel.cancelled()) {
      return;
    }
    // Deleting either of two equal neighbours gives the same display.
    if (k > 0 && (*texts)[k] == (*texts)[k - 1]) {
      continue;
    }
    // Each replacement is about as long as the display and is written out
    // whole: the per-display cap and the file's text budget bound what a
    // huge literal costs, though the candidates share one display.
    if (emitted > inputs.request.max_candidates || inputs.budget.exhausted()) {
      return;
    }
    if (!cut) {
      cut = cut_display(*display, *texts, length, cancel);
      if (!cut) {
        return;
      }
    }
    collector.emit_candidate(expr.range.start, expr.range.end,
                             CandidateText::cut(cut->text, cut->starts[k], cut->starts[k + 1], cut->hash_without(k)),
                             core::MutationOperator::container_element_delete, expr.range.start);
    ++emitted;
  }
}

}  // namespace zorbek::discovery
