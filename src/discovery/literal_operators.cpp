/*
 * Builds replacement texts for integer and string literals, subscripts, and list and tuple
 * displays, and hands them to the collector as candidates. The emit functions check whether an
 * operator is enabled and whether the context allows it, then call helpers that read the source
 * text and return nothing when the expression does not fit. Integer rules go through one literal
 * reader, but the general rule and the index and slice rules produce their neighbours in a
 * different order and within different limits.
 */
#include "discovery/literal_operators.hpp"

#include <algorithm>
#include <array>

#include "discovery/call_operators.hpp"
#include "discovery/candidate_build.hpp"
#include "discovery/candidate_collector.hpp"
#include "discovery/integer_literals.hpp"

namespace zorbek::discovery {

namespace py = ::zorbek::python;
using core::MutationOperator;

namespace {

// The largest unsigned 64-bit value, held in a signed 128-bit type so that its negative and one
// step past either end can still be represented and compared.
constexpr __int128 k_max_magnitude = static_cast<__int128>(~std::uint64_t{0});

// Digits come out lowest first and the sign last, so the text is reversed at the end: -12 is
// collected as `21-`. The loop body runs at least once, which gives `0` for zero.
std::string decimal_text(__int128 value) {
  const bool negative = value < 0;
  unsigned __int128 magnitude =
      negative ? static_cast<unsigned __int128>(-value) : static_cast<unsigned __int128>(value);
  std::string digits;
  do {
    digits.push_back(static_cast<char>('0' + static_cast<int>(magnitude % 10)));
    magnitude /= 10;
  } while (magnitude != 0);
  if (negative) {
    digits.push_back('-');
  }
  std::ranges::reverse(digits);
  return digits;
}

// Builders of long texts (whole displays and subscripts) stop once the
// file's candidate text budget is spent: nothing built then could be kept.
bool may_build(CandidateCollector& collector, MutationOperator op) {
  return collector.enabled(op) && !collector.inputs().budget.exhausted();
}

// A bound that is not a plain decimal literal, such as a name or a sum, gets no candidates. Each
// replacement covers the whole bound, including a leading minus.
void emit_neighbors(CandidateCollector& collector, const py::Expr& bound, MutationOperator op, SkipZero skip_zero) {
  const std::optional<IntegerLiteral> value = integer_literal_value(collector.inputs().source, bound);
  if (!value) {
    return;
  }
  for (std::string& text : integer_neighbors(value->value, value->negated, skip_zero)) {
    collector.emit_candidate(bound.range.start, bound.range.end, std::move(text), op, bound.range.start);
  }
}

// Assignment and deletion targets are left alone, since a call cannot stand there. For a subscript
// that is read, the neighbour rules come first and the `.get` form second, each under its own
// operator.
void emit_subscript_rules(CandidateCollector& collector, const py::Subscript& subscript) {
  if (subscript.ctx != py::ExprContext::Load) {
    return;
  }
  if (const auto* slice = py::as<py::Slice>(subscript.slice)) {
    if (collector.enabled(MutationOperator::structure_slice_neighbor)) {
      // An absent bound is a null pointer and is passed over. For `x[1:3:1]` the lower bound gives
      // 2 and 0, the upper 4 and 2, and the step only 2, because 0 is refused there.
      const std::array<std::pair<const py::Expr*, SkipZero>, 3> bounds = {
          {{slice->lower, SkipZero::no}, {slice->upper, SkipZero::no}, {slice->step, SkipZero::yes}}};
      for (const auto& [bound, skip_zero] : bounds) {
        if (bound != nullptr) {
          emit_neighbors(collector, *bound, MutationOperator::structure_slice_neighbor, skip_zero);
        }
      }
    }
  } else if (collector.enabled(MutationOperator::structure_index_neighbor)) {
    emit_neighbors(collector, *subscript.slice, MutationOperator::structure_index_neighbor, SkipZero::no);
  }

  // The key text is pasted between the parentheses of a call, so keys that would change meaning
  // there are refused. `d[a, b]` would become a call with two arguments, while `d[(a, b)]` keeps
  // its tuple as one; a starred key would be unpacked into arguments, and a slice is not valid
  // there. The value must be a plain name or an attribute, so `f()[k]` gets no such candidate.
  const py::Expr& key = *subscript.slice;
  const auto* tuple_key = py::as<py::Tuple>(&key);
  const bool mapping_like =
      py::as<py::Name>(subscript.value) != nullptr || py::as<py::Attribute>(subscript.value) != nullptr;
  if (!mapping_like || key.kind == py::NodeKind::GeneratorExp || key.kind == py::NodeKind::Starred ||
      key.kind == py::NodeKind::Slice || (tuple_key != nullptr && !tuple_key->parenthesized) ||
      !may_build(collector, MutationOperator::structure_mapping_get_subscript)) {
    return;
  }
  if (std::optional<std::string> text = subscript_as_get_call(collector.facts(), subscript)) {
    collector.emit_candidate(subscript.range.start, subscript.range.end, std::move(*text),
                             MutationOperator::structure_mapping_get_subscript, subscript.range.start);
  }
}

}  // namespace

// One minus at most is taken off, so `--5` has no value here. The sign is returned separately
// because `-0` has the value 0, and the flag is then the one sign that a minus was written.
std::optional<IntegerLiteral> integer_literal_value(std::string_view source, const py::Expr& expr) {
  const py::Expr* literal = &expr;
  bool negated = false;
  if (const auto* unary = py::as<py::UnaryOp>(&expr); unary != nullptr && unary->op == py::UnaryOperator::USub) {
    literal = unary->operand;
    negated = true;
  }
  if (!py::is_number_literal(*literal)) {
    return std::nullopt;
  }
  const std::optional<std::string_view> text = span_text(source, literal->range.start, literal->range.end);
  if (!text || text->empty()) {
    return std::nullopt;
  }
  // Only plain decimal literals: `0x10` and `1_000` have no neighbours.
  const std::optional<std::uint64_t> value = plain_decimal_u64(*text);
  if (!value) {
    return std::nullopt;
  }
  const auto magnitude = static_cast<__int128>(*value);
  return IntegerLiteral{negated ? -magnitude : magnitude, negated};
}

// Without a minus the range starts at 0, so 0 gives just `1`, while `-0` gives `1` and `-1`. At
// 2^64 - 1 the upper neighbour is dropped and the lower one stays.
std::vector<std::string> integer_neighbors(__int128 value, bool negated, SkipZero skip_zero) {
  const __int128 lower = negated ? -k_max_magnitude : 0;
  std::vector<std::string> texts;
  for (const __int128 candidate : {value + 1, value - 1}) {
    if (candidate < lower || candidate > k_max_magnitude || (skip_zero == SkipZero::yes && candidate == 0)) {
      continue;
    }
    texts.push_back(decimal_text(candidate));
  }
  return texts;
}

std::optional<std::string> list_display_as_tuple(const FactIndex& index, const py::List& list) {
  const std::optional<std::string_view> text = span_text(index.source, list.range.start, list.range.end);
  if (!text || text->size() < 2 || text->front() != '[' || text->back() != ']') {
    return std::nullopt;
  }
  const std::string_view inner = text->substr(1, text->size() - 2);
  bool needs_comma = false;
  // `(a)` is only a parenthesized expression, so a single element needs a trailing comma. The
  // tokens after the element are searched rather than the text, so a comma in a comment does not
  // count: `[a,]` becomes `(a,)` and `[a]` gets its comma added.
  if (list.elts.size() == 1) {
    const auto tokens = fact_index_tokens_in_range(index, list.elts[0]->range.end, list.range.end);
    needs_comma = std::ranges::none_of(tokens, [](const py::Token& t) { return t.kind == py::TokenKind::Comma; });
  }
  std::string out;
  out.reserve(inner.size() + 3);
  out += '(';
  out += inner;
  out += needs_comma ? ",)" : ")";
  return out;
}

std::optional<std::string> tuple_display_as_list(std::string_view source, const py::Tuple& tuple) {
  std::optional<std::string_view> inner = span_text(source, tuple.range.start, tuple.range.end);
  if (!inner) {
    return std::nullopt;
  }
  // `(a, b)` loses its own parentheses before the brackets go on, and `()` becomes `[]`. Without
  // the flag the range holds just the elements, so nothing is cut off.
  if (tuple.parenthesized) {
    if (inner->size() < 2 || inner->front() != '(' || inner->back() != ')') {
      return std::nullopt;
    }
    inner = inner->substr(1, inner->size() - 2);
  }
  std::string out;
  out.reserve(inner->size() + 2);
  out += '[';
  out += *inner;
  out += ']';
  return out;
}

// The opening bracket is looked for from the end of the value, past any parentheses around it, so
// brackets inside the value are not mistaken for it. The closing one is the last in the range. For
// `d[a[0]]` this gives the key `a[0]` and the text `d.get(a[0])`.
std::optional<std::string> subscript_as_get_call(const FactIndex& index, const py::Subscript& subscript) {
  const ByteRange value = enclosing_parens_range(index, *subscript.value, subscript.range.start, subscript.range.end);
  const auto tokens = fact_index_tokens_in_range(index, subscript.range.start, subscript.range.end);
  const auto left = std::ranges::find_if(tokens, [&](const py::Token& t) {
    return t.kind == py::TokenKind::LeftBracket && t.range.start >= value.second;
  });
  const auto right = std::ranges::find_if(tokens.rbegin(), tokens.rend(),
                                          [](const py::Token& t) { return t.kind == py::TokenKind::RightBracket; });
  // If the last closing bracket lies before the opening one, the two do not enclose a key and the
  // slice below would run backwards.
  if (left == tokens.end() || right == tokens.rend() || right->range.start < left->range.end) {
    return std::nullopt;
  }
  const std::optional<std::string_view> value_text = span_text(index.source, value.first, value.second);
  const std::optional<std::string_view> key_text = span_text(index.source, left->range.end, right->range.start);
  if (!value_text || !key_text) {
    return std::nullopt;
  }
  std::string out;
  out.reserve(value_text->size() + key_text->size() + 6);
  out += *value_text;
  out += ".get(";
  out += *key_text;
  out += ')';
  return out;
}

// Unlike the index rule, this one lets a literal without a minus go below zero: 0 gives `(-1)` and
// `(1)`. The parentheses keep the sign bound to the number, since `-1 ** 2` is -1 in Python but
// `(-1) ** 2` is 1.
void emit_integer_literal_neighbor(CandidateCollector& collector, const py::Expr& expr) {
  if (collector.integer_neighbor_suppressed || collector.in_match_pattern ||
      !collector.enabled(MutationOperator::integer_literal_neighbor)) {
    return;
  }
  const std::optional<IntegerLiteral> value = integer_literal_value(collector.inputs().source, expr);
  if (!value) {
    return;
  }
  for (const __int128 neighbor : {value->value - 1, value->value + 1}) {
    if (neighbor < -k_max_magnitude || neighbor > k_max_magnitude) {
      continue;
    }
    collector.emit_candidate(expr.range.start, expr.range.end, "(" + decimal_text(neighbor) + ")",
                             MutationOperator::integer_literal_neighbor, expr.range.start);
  }
}

void emit_string_literal_empty(CandidateCollector& collector, const py::Expr& expr) {
  if (collector.in_match_pattern || !collector.enabled(MutationOperator::string_literal_empty)) {
    return;
  }
  const auto* literal = py::as<py::Constant>(&expr);
  // An already empty string would be replaced by an equal one, and a constant with several parts
  // is not a single literal. Spans listed in the exclusions are skipped as well.
  if (literal == nullptr || literal->value_kind != py::ConstantKind::Str || literal->parts.size() != 1 ||
      literal->value.empty() ||
      span_set_contains(collector.removal_facts.literal_exclusions, expr.range.start, expr.range.end)) {
    return;
  }
  collector.emit_candidate(expr.range.start, expr.range.end, "\"\"", MutationOperator::string_literal_empty,
                           expr.range.start);
}

void emit_subscript_and_display_rules(CandidateCollector& collector, const py::Expr& expr) {
  if (const auto* subscript = py::as<py::Subscript>(&expr)) {
    emit_subscript_rules(collector, *subscript);
    return;
  }
  // This guard comes after the subscript branch, so a non-zero `handler_depth` stops the display
  // rule but not the index, slice and `.get` rules.
  if (collector.handler_depth != 0 || !may_build(collector, MutationOperator::collection_list_tuple)) {
    return;
  }
  std::optional<std::string> text;
  if (const auto* list = py::as<py::List>(&expr); list != nullptr && list->ctx == py::ExprContext::Load) {
    text = list_display_as_tuple(collector.facts(), *list);
  } else if (const auto* tuple = py::as<py::Tuple>(&expr);
             tuple != nullptr && tuple->ctx == py::ExprContext::Load &&
             std::ranges::none_of(tuple->elts, [](const py::Expr* e) { return e->kind == py::NodeKind::Slice; })) {
    text = tuple_display_as_list(collector.inputs().source, *tuple);
  }
  if (text) {
    collector.emit_candidate(expr.range.start, expr.range.end, std::move(*text),
                             MutationOperator::collection_list_tuple, expr.range.start);
  }
}

}  // namespace zorbek::discovery
