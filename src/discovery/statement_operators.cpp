/*
 * Turns one statement into mutation candidates: `emit_statement_candidates` tries the operators in
 * a fixed order, and each one checks the node's shape and hands the collector a byte range with
 * its replacement text. Tests and deleted calls must first pass `is_effect_free`, which walks the
 * expression with a `PureExprVisitor`. The collector carries what the operators share, such as the
 * enabled set, the source, the token facts, the budget and the stop state. A cancelled purity walk
 * answers false, so a half-checked expression yields nothing.
 */
#include "discovery/statement_operators.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "discovery/candidate_build.hpp"
#include "discovery/candidate_collector.hpp"
#include "discovery/exception_pairs.hpp"
#include "discovery/function_body_operators.hpp"
#include "discovery/pure_expr.hpp"

namespace zorbek::discovery {

namespace py = ::zorbek::python;

namespace {

using enum core::MutationOperator;

bool is_boolean_literal(const py::Expr& e) noexcept {
  const auto* c = py::as<py::Constant>(&e);
  return c != nullptr && (c->value_kind == py::ConstantKind::True || c->value_kind == py::ConstantKind::False);
}

// The test of the if statement, then of each elif; false when the analysis
// was cancelled between two of them (the collector is then stopped).
template <class Emit>
bool for_each_if_test(CandidateCollector& collector, const py::If& node, Emit emit) {
  emit(collector, *node.test);
  for (const py::ElifElseClause* clause : node.clauses) {
    if (clause->test == nullptr) {
      continue;
    }
    if (collector.poll()) {
      return false;
    }
    emit(collector, *clause->test);
  }
  return true;
}

void emit_while_condition_false(CandidateCollector& collector, const py::While& node) {
  const py::Expr& test = *node.test;
  // The purity check runs on its own visitor and leaves the collector's stop state alone, so the
  // poll after it is what notices a cancellation arriving once that walk has passed.
  if (is_boolean_literal(test) || !is_effect_free(test, collector.cancellation()) || collector.poll()) {
    return;
  }
  // The parentheses keep the text apart from a keyword it touches: `while[x]:` becomes
  // `while(False):`, where a bare `False` would give `whileFalse:`.
  collector.emit_candidate(test.range.start, test.range.end, "(False)", while_condition_false, test.range.start);
}

std::optional<py::TokenKind> augmented_token_kind(py::BinaryOperator op) noexcept {
  using B = py::BinaryOperator;
  using T = py::TokenKind;
  switch (op) {
    case B::Add: return T::PlusEqual;
    case B::Sub: return T::MinusEqual;
    case B::Mult: return T::StarEqual;
    case B::MatMult: return T::AtEqual;
    case B::Div: return T::SlashEqual;
    case B::Mod: return T::PercentEqual;
    case B::Pow: return T::DoubleStarEqual;
    case B::LShift: return T::LeftShiftEqual;
    case B::RShift: return T::RightShiftEqual;
    case B::BitOr: return T::VerticalBarEqual;
    case B::BitXor: return T::CircumflexEqual;
    case B::BitAnd: return T::AmpersandEqual;
    case B::FloorDiv: return T::DoubleSlashEqual;
  }
  return std::nullopt;
}

// Only a plain name: `self.x += 1` or `d[k] += 1` as `=` would no longer
// read the old value through the object, a different mutant altogether.
void emit_augmented_to_assignment(CandidateCollector& collector, const py::AugAssign& node) {
  if (node.target->kind != py::NodeKind::Name) {
    return;
  }
  const std::optional<py::TokenKind> own = augmented_token_kind(node.op);
  // The operator lies between target and value, but parentheses can lie there too, as in `x +=
  // (1)`, so the tokens are searched for the one matching the node's operator.
  for (const py::Token& token :
       fact_index_tokens_in_range(collector.facts(), node.target->range.end, node.value->range.start)) {
    if (collector.poll()) {
      return;
    }
    if (token.kind == own) {
      collector.emit_candidate(token.range.start, token.range.end, "=", augmented_to_assignment, token.range.start);
      return;
    }
  }
}

void emit_statement_delete(CandidateCollector& collector, const py::ExprStmt& node) {
  if (node.value->kind != py::NodeKind::Call || !is_effect_free(*node.value, collector.cancellation())) {
    return;
  }
  // `pass` keeps the block valid when the call was its only statement.
  collector.emit_candidate(node.range.start, node.range.end, "pass", statement_delete, node.range.start);
}

// `raise X` and `raise X(...)` with X a plain name that means the builtin,
// and only towards a related name that means the builtin there too.
void emit_raise_type_pair(CandidateCollector& collector, const py::Raise& node) {
  const py::Expr* raised = node.exc;
  if (const auto* call = py::as<py::Call>(raised)) {
    // Only the callee is kept as the thing to rename, so in `raise X(...)` the arguments stay as
    // written; `raise m.X(...)` has an attribute here and yields nothing.
    raised = call->func;
  }
  const auto* name = py::as<py::Name>(raised);
  if (name == nullptr) {
    return;
  }
  const FactIndex& facts = collector.facts();
  const std::uint64_t at = name->range.start;
  for (const std::string_view related : exception_pair_replacements(name->id)) {
    if (fact_index_is_builtin_ref(facts, at, name->id) && fact_index_is_builtin_ref(facts, at, related)) {
      collector.emit_candidate(at, name->range.end, std::string(related), exception_type_pair, at);
    }
  }
}

}  // namespace

bool is_effect_free(const py::Expr& expr, AnalysisCancellation cancel) {
  // A generator expression passes as such, but the walk goes on below it, so a walrus inside one
  // still makes the answer false.
  PureExprVisitor visitor(cancel, RejectGenerators::no);
  visitor.visit_expr(expr);
  return visitor.ok;
}

void emit_statement_candidates(CandidateCollector& collector, const py::Stmt& stmt) {
  const auto* if_stmt = py::as<py::If>(&stmt);
  // The tests are gone through once per operator, here and again for `condition_constant`, so that
  // the clause deletions of an if and its elifs come before the first constant.
  if (if_stmt != nullptr && collector.enabled(condition_clause_delete) &&
      !for_each_if_test(collector, *if_stmt, emit_condition_clause_delete)) {
    return;
  }
  if (const auto* node = py::as<py::While>(&stmt); node != nullptr && collector.enabled(while_condition_false)) {
    emit_while_condition_false(collector, *node);
  }
  if (const auto* node = py::as<py::AugAssign>(&stmt); node != nullptr && collector.enabled(augmented_to_assignment)) {
    emit_augmented_to_assignment(collector, *node);
  }
  if (const auto* def = py::as<py::FunctionDef>(&stmt)) {
    if (collector.enabled(function_body_return_constant)) {
      emit_function_body_return_constant(collector, *def);
    }
    if (collector.enabled(function_body_erase)) {
      emit_function_body_erase(collector, *def);
    }
  }
  if (if_stmt != nullptr && collector.enabled(condition_constant) &&
      !for_each_if_test(collector, *if_stmt, emit_condition_constant)) {
    return;
  }
  if (const auto* node = py::as<py::ExprStmt>(&stmt); node != nullptr && collector.enabled(statement_delete)) {
    emit_statement_delete(collector, *node);
  }
  if (const auto* node = py::as<py::Raise>(&stmt); node != nullptr && collector.enabled(exception_type_pair)) {
    emit_raise_type_pair(collector, *node);
  }
}

void emit_condition_constant(CandidateCollector& collector, const py::Expr& test) {
  if (is_boolean_literal(test) || !is_effect_free(test, collector.cancellation()) || collector.poll()) {
    return;
  }
  collector.emit_candidate(test.range.start, test.range.end, "(True)", condition_constant, test.range.start);
  collector.emit_candidate(test.range.start, test.range.end, "(False)", condition_constant, test.range.start);
}

void emit_condition_clause_delete(CandidateCollector& collector, const py::Expr& test) {
  const auto* node = py::as<py::BoolOp>(&test);
  // Fewer than two operands would leave `()`, an empty tuple. Only the outermost operator is
  // split: `a and b or c` has the operands `a and b` and `c`, giving `((c))` and `((a and b))`.
  if (node == nullptr || node->values.size() < 2 || !is_effect_free(test, collector.cancellation())) {
    return;
  }
  const std::string_view source = collector.inputs().source;
  std::vector<std::string_view> texts;
  texts.reserve(node->values.size());
  for (const py::Expr* operand : node->values) {
    const std::optional<std::string_view> text = span_text(source, operand->range.start, operand->range.end);
    if (!text) {
      return;
    }
    texts.push_back(*text);
  }
  const std::string_view separator = node->op == py::BoolOperator::And ? " and " : " or ";
  const std::uint64_t limit = collector.inputs().request.max_candidates;
  std::uint64_t emitted = 0;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (collector.poll()) {
      return;
    }
    // In `x and x and y`, leaving out either `x` gives `((x) and (y))`, so the second is skipped.
    if (i > 0 && texts[i] == texts[i - 1]) {
      continue;
    }
    // Each replacement copies nearly the whole test, so a long chain would cost quadratic work
    // without this bound. With a limit of 2, the third is still emitted and the next round
    // returns.
    if (emitted > limit || collector.inputs().budget.exhausted()) {
      return;
    }
    std::string replacement = "(";
    for (std::size_t j = 0; j < texts.size(); ++j) {
      if (j == i) {
        continue;
      }
      // Testing `j > 0` instead would put a separator first when operand 0 is the one left out.
      if (replacement.size() > 1) {
        replacement += separator;
      }
      // Without its own parentheses, `a or b` joined to `c` by ` and ` would regroup as `a or (b
      // and c)`.
      replacement += "(";
      replacement += texts[j];
      replacement += ")";
    }
    replacement += ")";
    collector.emit_candidate(test.range.start, test.range.end, std::move(replacement), condition_clause_delete,
                             test.range.start);
    ++emitted;
  }
}

}  // namespace zorbek::discovery
