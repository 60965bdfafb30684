#include "discovery/candidate_collector.hpp"

#include "discovery/call_operators.hpp"
#include "discovery/container_operators.hpp"
#include "discovery/function_body_operators.hpp"
#include "discovery/handler_operators.hpp"
#include "discovery/literal_operators.hpp"
#include "discovery/statement_operators.hpp"
#include "discovery/string_segments.hpp"

namespace zorbek::discovery {

namespace py = ::zorbek::python;

void CandidateCollector::emit_candidate(std::uint64_t start, std::uint64_t end, CandidateText replacement,
                                        core::MutationOperator op, std::uint64_t symbol_offset) {
  std::optional<DiscoveredCandidate> candidate =
      build_candidate(inputs_, start, end, std::move(replacement), op, fact_index_symbol_at(facts_, symbol_offset));
  if (!candidate || dropped_as_excluded(inputs_.request, facts_.excluded_spans, *candidate)) {
    return;
  }
  heap_.push(std::move(*candidate));
}

// ---- Statements ------------------------------------------------------------

void CandidateCollector::visit_stmt(const py::Stmt& stmt) {
  if (poll()) {
    return;
  }
  // The statement operators, in this order, emit here: condition_clause_delete,
  // while_condition_false, augmented_to_assignment, function_body_return_constant,
  // function_body_erase, condition_constant, statement_delete, and
  // exception_type_pair for `raise`.
  emit_statement_candidates(*this, stmt);
  if (poll()) {
    return;
  }
  if (const auto* def = py::as<py::FunctionDef>(&stmt)) {
    // Whether return_tuple_swap applies to this def is decided here by the
    // function-body operators.
    const bool saved = return_tuple_context;
    return_tuple_context = return_tuple_context_for(*this, *def);
    walk_stmt(*this, *def);
    return_tuple_context = saved;
    return;
  }
  // A `return` of a tuple inside a def with `return_tuple_context` gets its
  // return_tuple_swap candidate here, before the walk.
  if (const auto* ret = py::as<py::Return>(&stmt); ret != nullptr && return_tuple_context) {
    emit_return_tuple_swap_candidate(*this, *ret);
  }
  if (const auto* node = py::as<py::Try>(&stmt)) {
    visit_try(*node);
    return;
  }
  walk_stmt(*this, stmt);
}

void CandidateCollector::visit_try(const py::Try& node) {
  visit_body(node.body);
  const std::size_t n = node.handlers.size();
  for (std::size_t j = 0; j < n; ++j) {
    if (poll()) {
      return;
    }
    const py::ExceptHandler& handler = *node.handlers[j];
    if (node.is_star) {
      // except* handlers: exception_type_pair on the handler's type emits
      // here; they take no part in the plain handlers' operators.
      emit_exception_type_pair(*this, handler.type);
      if (handler.type != nullptr) {
        ++handler_depth;
        visit_expr(*handler.type);
        --handler_depth;
      }
      visit_body(handler.body);
    } else {
      handler_flags.push_back(j + 1 == n);
      visit_except_handler(handler);
      handler_flags.pop_back();
    }
  }
  visit_body(node.orelse);
  visit_body(node.finalbody);
}

void CandidateCollector::visit_except_handler(const py::ExceptHandler& handler) {
  if (poll()) {
    return;
  }
  // The exception-handler operators emit here, reading the top of
  // `handler_flags`.
  emit_except_handler_candidates(*this, handler);
  if (poll()) {
    return;
  }
  if (handler.type != nullptr) {
    ++handler_depth;
    visit_expr(*handler.type);
    --handler_depth;
  }
  visit_body(handler.body);
}

// ---- Match patterns ----------------------------------------------------------

void CandidateCollector::visit_match_case(const py::MatchCase& match_case) {
  if (!poll()) {
    const bool saved = in_match_pattern;
    in_match_pattern = true;
    visit_pattern(*match_case.pattern);
    in_match_pattern = saved;
  }
  if (match_case.guard != nullptr) {
    visit_expr(*match_case.guard);
  }
  visit_body(match_case.body);
}

void CandidateCollector::visit_nested_pattern(const py::Pattern& pattern) {
  if (poll()) {
    return;
  }
  const bool saved = in_match_pattern;
  in_match_pattern = true;
  visit_pattern(pattern);
  in_match_pattern = saved;
}

// The children of one pattern: its value, key and class expressions with the
// flags as the caller left them, its nested patterns with `in_match_pattern`.
void CandidateCollector::visit_pattern(const py::Pattern& pattern) {
  for_each_pattern_child(
      pattern, [&](const py::Expr& e) { visit_expr(e); }, [&](const py::Pattern& p) { visit_nested_pattern(p); });
}

// ---- Expressions -------------------------------------------------------------

namespace {

bool is_store_or_del_container(const py::Expr& e) {
  if (const auto* a = py::as<py::Attribute>(&e)) {
    return a->ctx != py::ExprContext::Load;
  }
  if (const auto* s = py::as<py::Subscript>(&e)) {
    return s->ctx != py::ExprContext::Load;
  }
  if (const auto* l = py::as<py::List>(&e)) {
    return l->ctx != py::ExprContext::Load;
  }
  if (const auto* t = py::as<py::Tuple>(&e)) {
    return t->ctx != py::ExprContext::Load;
  }
  return false;
}

}  // namespace

void CandidateCollector::visit_expr(const py::Expr& expr) {
  if (poll()) {
    return;
  }
  // Type annotations belong to the annotation operators, children included.
  if (span_set_contains(facts_.annotation_spans, expr.range.start, expr.range.end)) {
    return;
  }
  const bool saved_suppressed = integer_neighbor_suppressed;
  const bool saved_target = in_assignment_target;
  if (is_store_or_del_container(expr)) {
    integer_neighbor_suppressed = true;
    in_assignment_target = true;
  }
  // The rules for every expression emit here, in this order:
  // container_element_delete, integer_literal_neighbor, string_segment_empty,
  // string_literal_empty, enum_member_replace, operator_function. Then the
  // rules of the expression's kind: the call and method operators for a
  // Call; index and slice neighbours and structure_mapping_get_subscript for
  // a Subscript in load context; collection_list_tuple for list and tuple
  // displays.
  container_element_delete(*this, expr);
  emit_integer_literal_neighbor(*this, expr);
  emit_string_segment_candidate(*this, expr);
  emit_string_literal_empty(*this, expr);
  emit_enum_member_candidates(*this, expr);
  emit_operator_function(*this, expr);
  if (const auto* call = py::as<py::Call>(&expr)) {
    emit_call_rules(*this, *call);
  } else {
    emit_subscript_and_display_rules(*this, expr);
  }
  if (const auto* subscript = py::as<py::Subscript>(&expr)) {
    visit_expr(*subscript->value);
    integer_neighbor_suppressed = true;
    visit_expr(*subscript->slice);
  } else {
    if (const auto* unary = py::as<py::UnaryOp>(&expr);
        unary != nullptr && unary->op == py::UnaryOperator::USub && py::is_number_literal(*unary->operand)) {
      integer_neighbor_suppressed = true;
    }
    walk_expr(*this, expr);
  }
  integer_neighbor_suppressed = saved_suppressed;
  in_assignment_target = saved_target;
}

}  // namespace zorbek::discovery
