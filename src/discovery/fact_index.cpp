/*
 * Walks one module's syntax tree and turns it into tables keyed by byte offset, so that later
 * questions about a position need only a search and not another walk. `build_fact_index` fills in
 * the bindings, the source and the tokens before the walk starts, because the visitor reads the
 * tokens between operands to find operators. While walking, the visitor writes token starts and
 * symbols straight into the index but keeps excluded ranges, annotation ranges and `not` operands
 * in its own lists. `finish` converts those lists and computes the symbol intervals, so the
 * lookups at the end of the file give full answers only after it has run.
 */
#include "discovery/fact_index.hpp"

#include <algorithm>
#include <map>
#include <set>

#include "discovery/binding_lookups.hpp"
#include "discovery/list_ops.hpp"
#include "discovery/mapping_keys.hpp"
#include "util/fatal.hpp"

namespace zorbek::discovery {

namespace py = ::zorbek::python;

namespace {

constexpr std::string_view k_bool_ops[] = {"and", "or"};
constexpr std::string_view k_binary_ops[] = {"+", "-", "*", "/", "//", "%", "**", "@", "&", "|", "^", "<<", ">>"};
constexpr std::string_view k_invert[] = {"~"};
constexpr std::string_view k_not[] = {"not"};
constexpr std::string_view k_signs[] = {"+", "-"};
// Operators of two words are listed as single words, because each word is a token of its own: `a
// not in b` is covered by "not" and "in", `a is not b` by "is" and "not".
constexpr std::string_view k_compare_ops[] = {"==", "!=", "<", "<=", ">", ">=", "in", "not", "is"};
constexpr std::string_view k_booleans[] = {"True", "False"};
constexpr std::string_view k_augmented_ops[] = {
    "+=", "-=", "*=", "/=", "//=", "%=", "**=", "@=", "&=", "|=", "^=", "<<=", ">>="};
constexpr std::string_view k_break[] = {"break"};
constexpr std::string_view k_continue[] = {"continue"};

ByteRange range_of(const py::Node& node) { return {node.range.start, node.range.end}; }

bool is_main_literal(const py::Expr& e) {
  const auto* c = py::as<py::Constant>(&e);
  return c != nullptr && c->value_kind == py::ConstantKind::Str && c->value == "__main__";
}

bool is_dunder_name_expr(const py::Expr& e) {
  const auto* n = py::as<py::Name>(&e);
  return n != nullptr && n->id == "__name__";
}

// `__name__ == "__main__"` or `"__main__" == __name__`, nothing more.
bool is_main_guard(const py::Expr& test) {
  const auto* compare = py::as<py::Compare>(&test);
  // The sizes are checked before element 0 is read. A chain such as `__name__ == "__main__" == x`
  // has two operators and is refused.
  if (compare == nullptr || compare->ops.size() != 1 || compare->ops[0] != py::CmpOperator::Eq ||
      compare->comparators.size() != 1) {
    return false;
  }
  const py::Expr& left = *compare->left;
  const py::Expr& right = *compare->comparators[0];
  return (is_dunder_name_expr(left) && is_main_literal(right)) || (is_main_literal(left) && is_dunder_name_expr(right));
}

// Symbol intervals by a sweep over the start and end offsets: at each
// boundary the innermost active symbol is the one started last (the later
// visited among equal starts).
std::vector<SymbolInterval> sweep_symbol_intervals(const std::vector<SymbolRecord>& symbols) {
  struct Events {
    std::vector<std::uint32_t> ending;
    std::vector<std::uint32_t> starting;
  };
  std::map<std::uint64_t, Events> events;
  for (std::uint32_t i = 0; i < symbols.size(); ++i) {
    // An empty symbol must stay out: its end and start would fall on one offset, where endings are
    // handled first, so it would be inserted after its removal and stay active for the rest of the
    // sweep.
    if (symbols[i].start < symbols[i].end) {
      events[symbols[i].start].starting.push_back(i);
      events[symbols[i].end].ending.push_back(i);
    }
  }
  std::vector<SymbolInterval> intervals;
  // Ordered by start, then by index, so the last element is the innermost symbol. An enclosing
  // definition has the lower index, which settles equal starts in favour of the nested one.
  std::set<std::pair<std::uint64_t, std::uint32_t>> active;
  std::optional<std::uint64_t> previous;
  for (const auto& [offset, e] : events) {
    // Emits the stretch between the previous boundary and this one, using the set as it stood
    // before this boundary's changes. With A at [0, 100) and B at [20, 50), the boundaries 0, 20,
    // 50 and 100 give A for [0, 20), B for [20, 50) and A again for [50, 100). Stretches with no
    // active symbol produce no interval.
    if (previous && !active.empty()) {
      const std::uint32_t innermost = active.rbegin()->second;
      // If the innermost symbol did not change at the last boundary, its interval is extended
      // instead of being split in two.
      if (!intervals.empty() && intervals.back().symbol == innermost && intervals.back().to == *previous) {
        intervals.back().to = offset;
      } else {
        intervals.push_back({*previous, offset, innermost});
      }
    }
    for (std::uint32_t i : e.ending) {
      active.erase({symbols[i].start, i});
    }
    for (std::uint32_t i : e.starting) {
      active.insert({symbols[i].start, i});
    }
    previous = offset;
  }
  return intervals;
}

}  // namespace

// Needs `index.tokens` in source order: a binary search finds the first token starting at or after
// `start`, then a linear scan goes on until a token ends past `end`. A token that straddles either
// edge is left out, so with `start` 4 a token at [3, 6) is not returned. The result is a view into
// the borrowed tokens, not a copy.
std::span<const py::Token> fact_index_tokens_in_range(const FactIndex& index, std::uint64_t start, std::uint64_t end) {
  ZORBEK_ASSERT(start <= end);
  const auto first = std::ranges::lower_bound(index.tokens, start, {},
                                              [](const py::Token& t) { return std::uint64_t{t.range.start}; });
  auto last = first;
  while (last != index.tokens.end() && last->range.end <= end) {
    ++last;
  }
  return {first, last};
}

// ---- The builder's walk ------------------------------------------------------

void FactVisitor::scan_gap(std::uint64_t start, std::uint64_t end, std::span<const std::string_view> texts) {
  // Looks only at the tokens between two operands, or between a node's start and its operand, so
  // an equal operator inside an operand is not credited to this node. In `(a) + b` the gap is `) +
  // `, and the parenthesis is ignored because it is not in `texts`.
  for (std::uint64_t s : collect_span_texts(fact_index_tokens_in_range(index_, start, end), index_.source, texts)) {
    index_.operator_token_starts.insert(s);
  }
}

// Widens the operand's range by one matching pair of parentheses per round, since the operand
// node's own range leaves them out. In `not ((a))` the operand is [6, 7); the first round gives
// [5, 8), the second [4, 9), and the third finds no closing parenthesis within the expression.
void FactVisitor::record_not_operand(const py::UnaryOp& op) {
  std::uint64_t s = op.operand->range.start;
  std::uint64_t e = op.operand->range.end;
  const std::span<const py::Token> tokens = index_.tokens;
  const auto token_start = [](const py::Token& t) { return std::uint64_t{t.range.start}; };
  // The first significant token at or after the operand's end, within the
  // `not` expression, and the last one before the operand's start.
  auto after = std::ranges::lower_bound(tokens, e, {}, token_start);
  auto before = std::ranges::lower_bound(tokens, s, {}, token_start);
  const auto next_significant = [&](auto it) {
    while (it != tokens.end() && py::is_trivia(it->kind)) {
      ++it;
    }
    return it;
  };
  // The result is optional because the first token can itself be a valid answer, so `begin()`
  // cannot stand for "nothing found".
  const auto previous_significant = [&](auto it) -> std::optional<decltype(it)> {
    while (it != tokens.begin()) {
      --it;
      if (!py::is_trivia(it->kind)) {
        return it;
      }
    }
    return std::nullopt;
  };
  while (true) {
    after = next_significant(after);
    const auto open = previous_significant(before);
    // The end test comes first, as the later ones dereference `after`. The bound `op.range.end`
    // keeps out parentheses around the whole expression: in `(not a)` the closing one ends past
    // the `not` node, so the operand stays `a`.
    if (after == tokens.end() || after->range.end > op.range.end || after->kind != py::TokenKind::RightParen || !open ||
        (*open)->kind != py::TokenKind::LeftParen) {
      break;
    }
    s = (*open)->range.start;
    e = after->range.end;
    // `before` rests on the parenthesis just taken, since the backward search steps left before it
    // looks. The forward search tests its starting token, so `after` has to be moved past the
    // closing one.
    before = *open;
    ++after;
  }
  not_operands_.emplace_back(op.range.start, ByteRange{s, e});
}

// Each case records facts about this node alone and then breaks, so that the walk at the end still
// reaches the operands; returning early would lose the facts of nested expressions.
void FactVisitor::visit_expr(const py::Expr& expr) {
  using K = py::NodeKind;
  switch (expr.kind) {
    case K::Call: {
      const auto* callee = py::as<py::Name>(py::as<py::Call>(&expr)->func);
      // Only a call through the bare name counts. The callee of `console.print(x)` is an
      // attribute, so the cast gives null and nothing is excluded.
      if (callee != nullptr && callee->id == "print") {
        excluded_.push_back(range_of(expr));
      }
      break;
    }
    case K::BoolOp: {
      const auto& values = py::as<py::BoolOp>(&expr)->values;
      // One node holds a whole run of the same operator: `a or b or c` has three values and
      // therefore two gaps. Writing the condition as `k + 1 < size` avoids unsigned wrap-around on
      // an empty list.
      for (std::size_t k = 0; k + 1 < values.size(); ++k) {
        scan_gap(values[k]->range.end, values[k + 1]->range.start, k_bool_ops);
      }
      break;
    }
    case K::BinOp: {
      const auto& n = *py::as<py::BinOp>(&expr);
      scan_gap(n.left->range.end, n.right->range.start, k_binary_ops);
      break;
    }
    case K::UnaryOp: {
      const auto& n = *py::as<py::UnaryOp>(&expr);
      switch (n.op) {
        case py::UnaryOperator::Invert: scan_gap(n.range.start, n.operand->range.start, k_invert); break;
        case py::UnaryOperator::Not:
          scan_gap(n.range.start, n.operand->range.start, k_not);
          record_not_operand(n);
          break;
        case py::UnaryOperator::UAdd:
        case py::UnaryOperator::USub:
          // A sign written in a pattern is part of a literal, not an operation.
          if (!in_pattern_) {
            scan_gap(n.range.start, n.operand->range.start, k_signs);
            index_.unary_operator_starts.insert(n.range.start);
          }
          break;
      }
      break;
    }
    case K::Compare: {
      const auto& n = *py::as<py::Compare>(&expr);
      // In a chain like `a < b < c` each gap starts at the end of the preceding comparator, not at
      // the leftmost operand, so the tokens of `b` are not scanned.
      const py::Expr* previous = n.left;
      for (const py::Expr* comparator : n.comparators) {
        scan_gap(previous->range.end, comparator->range.start, k_compare_ops);
        previous = comparator;
      }
      break;
    }
    case K::Constant: {
      const auto kind = py::as<py::Constant>(&expr)->value_kind;
      if (kind == py::ConstantKind::True || kind == py::ConstantKind::False) {
        scan_gap(expr.range.start, expr.range.end, k_booleans);
      }
      break;
    }
    default: break;
  }
  walk_expr(*this, expr);
}

void FactVisitor::record_type_param_spans(const py::TypeParamList* list) {
  if (list == nullptr) {
    return;
  }
  for (const py::TypeParam* param : list->params) {
    const py::Expr* parts[2] = {nullptr, nullptr};
    if (const auto* t = py::as<py::TypeVar>(param)) {
      parts[0] = t->bound;
      parts[1] = t->default_value;
    } else if (const auto* s = py::as<py::ParamSpec>(param)) {
      parts[1] = s->default_value;
    } else if (const auto* v = py::as<py::TypeVarTuple>(param)) {
      parts[1] = v->default_value;
    }
    for (const py::Expr* e : parts) {
      if (e != nullptr) {
        annotations_.push_back(range_of(*e));
      }
    }
  }
}

// The record is appended before the body is walked, which places an enclosing symbol ahead of its
// nested ones, as the interval sweep relies on. The name stays on the stack during that walk, so
// `f` inside class `A` becomes "A.f", and is popped afterwards so that siblings do not inherit it.
void FactVisitor::record_symbol(std::string_view name, const py::Stmt& stmt,
                                py::Nodes<const py::Decorator> decorators) {
  scope_names_.push_back(name);
  std::string qualified;
  for (std::string_view part : scope_names_) {
    qualified.append(qualified.empty() ? "" : ".").append(part);
  }
  std::uint64_t start = stmt.range.start;
  for (const py::Decorator* d : decorators) {
    start = std::min<std::uint64_t>(start, d->range.start);
  }
  index_.symbols.push_back(SymbolRecord{std::move(qualified), start, stmt.range.end});
  // Goes to the children directly; calling `visit_stmt` here would record the same definition
  // again without end.
  walk_stmt(*this, stmt);
  scope_names_.pop_back();
}

void FactVisitor::visit_stmt(const py::Stmt& stmt) {
  using K = py::NodeKind;
  switch (stmt.kind) {
    case K::FunctionDef: {
      const auto& n = *py::as<py::FunctionDef>(&stmt);
      for_each_parameter(*n.parameters, [&](const py::Parameter& p) {
        if (p.annotation != nullptr) {
          annotations_.push_back(range_of(*p.annotation));
        }
      });
      if (n.returns != nullptr) {
        annotations_.push_back(range_of(*n.returns));
      }
      record_type_param_spans(n.type_params);
      for (auto list : {n.parameters->posonlyargs, n.parameters->args, n.parameters->kwonlyargs}) {
        for (const py::ParameterWithDefault* p : list) {
          if (p->default_value != nullptr) {
            excluded_.push_back(range_of(*p->default_value));
          }
        }
      }
      record_symbol(n.name->text, stmt, n.decorators);
      // Returns instead of breaking because `record_symbol` has already walked the children; a
      // second walk would duplicate their symbols and ranges.
      return;
    }
    case K::ClassDef: {
      const auto& n = *py::as<py::ClassDef>(&stmt);
      record_type_param_spans(n.type_params);
      record_symbol(n.name->text, stmt, n.decorators);
      return;
    }
    case K::TypeAlias: {
      const auto& n = *py::as<py::TypeAlias>(&stmt);
      record_type_param_spans(n.type_params);
      annotations_.push_back(range_of(*n.value));
      break;
    }
    case K::AnnAssign: annotations_.push_back(range_of(*py::as<py::AnnAssign>(&stmt)->annotation)); break;
    case K::AugAssign: {
      const auto& n = *py::as<py::AugAssign>(&stmt);
      scan_gap(n.target->range.end, n.value->range.start, k_augmented_ops);
      break;
    }
    case K::Break: scan_gap(stmt.range.start, stmt.range.end, k_break); break;
    case K::Continue: scan_gap(stmt.range.start, stmt.range.end, k_continue); break;
    case K::If: {
      const auto& n = *py::as<py::If>(&stmt);
      if (is_main_guard(*n.test)) {
        excluded_.push_back(range_of(*n.test));
        // Excludes the statements under the guard one by one. The `elif` and `else` branches are
        // not added, since they run when the guard is false.
        for (const py::Stmt* s : n.body) {
          excluded_.push_back(range_of(*s));
        }
      }
      break;
    }
    case K::Assert: excluded_.push_back(range_of(stmt)); break;
    default: break;
  }
  walk_stmt(*this, stmt);
}

void FactVisitor::visit_pattern(const py::Pattern& pattern) {
  // Mapping patterns: the sign and boolean tokens of keys that a flip would
  // make equal to another key belong in `skipped_token_starts`.
  if (const auto* mapping = py::as<py::MatchMapping>(&pattern)) {
    skip_colliding_key_tokens(index_, *mapping);
  }
  // `True` and `False` standing as patterns are pattern nodes, not constant expressions, so the
  // Constant case of `visit_expr` does not meet them.
  if (const auto* singleton = py::as<py::MatchSingleton>(&pattern)) {
    if (singleton->value == py::ConstantKind::True || singleton->value == py::ConstantKind::False) {
      scan_gap(pattern.range.start, pattern.range.end, k_booleans);
    }
  }
  // The old value is restored rather than cleared: after a nested pattern ends, its remaining
  // siblings are still inside the outer pattern and their signs must still count as literals.
  const bool saved = in_pattern_;
  in_pattern_ = true;
  walk_pattern(*this, pattern);
  in_pattern_ = saved;
}

// Call it once, after the whole walk, because it moves the collected lists away. Merging needs the
// sort by start, and ranges that touch are joined as well as those that overlap: [3, 9), [5, 7)
// and [9, 12) become [3, 12). The maximum keeps the longer end when one range lies inside another.
void FactVisitor::finish() {
  std::ranges::sort(excluded_);
  std::vector<ByteRange> merged;
  for (const ByteRange& span : excluded_) {
    if (!merged.empty() && span.first <= merged.back().second) {
      merged.back().second = std::max(merged.back().second, span.second);
    } else {
      merged.push_back(span);
    }
  }
  index_.excluded_spans = span_set_from_spans(std::move(merged));
  for (const auto& [start, operand] : not_operands_) {
    index_.not_operands.try_emplace(start, operand);
  }
  index_.annotation_spans = span_set_from_spans(std::move(annotations_));
  index_.symbol_intervals = sweep_symbol_intervals(index_.symbols);
}

// ---- Building and lookups ----------------------------------------------------

FactIndex build_fact_index(py::Nodes<const py::Stmt> body, std::span<const py::Token> tokens, std::string_view source) {
  FactIndex index;
  index.bindings = analyze_bindings(body, NameHashSet{});
  index.source = source;
  index.tokens = tokens;
  FactVisitor visitor(index);
  for (const py::Stmt* stmt : body) {
    visitor.visit_stmt(*stmt);
  }
  visitor.finish();
  return index;
}

std::optional<std::string> fact_index_symbol_at(const FactIndex& index, std::uint64_t offset) {
  // Finds the first interval that starts after `offset`; as intervals are sorted and disjoint,
  // only the one before it can contain the offset. The later test against `to` rejects offsets in
  // a gap between symbols.
  const auto after = std::ranges::upper_bound(index.symbol_intervals, offset, {}, &SymbolInterval::from);
  if (after == index.symbol_intervals.begin()) {
    return std::nullopt;
  }
  const SymbolInterval& interval = *std::prev(after);
  if (offset >= interval.to) {
    return std::nullopt;
  }
  ZORBEK_ASSERT(interval.symbol < index.symbols.size());
  return index.symbols[interval.symbol].qualified_name;
}

std::optional<ByteRange> fact_not_operand(const FactIndex& index, std::uint64_t not_start) {
  const auto it = index.not_operands.find(not_start);
  if (it == index.not_operands.end()) {
    return std::nullopt;
  }
  return it->second;
}

bool fact_index_is_builtin_ref(const FactIndex& index, std::uint64_t offset, std::string_view name) {
  const BindingFacts& facts = index.bindings;
  const auto use = facts.uses.find(offset);
  // An offset with no tracked use answers false, so a caller never takes an unknown position for
  // the builtin.
  if (use == facts.uses.end() || use->second.in_handler) {
    return false;
  }
  if (resolve_name_state(facts, use->second.scope, name, true, use->second.sequence) != BindingState::unbound) {
    return false;
  }
  // A name unbound at this point in the text can still be bound further down an enclosing loop and
  // be seen here on the next iteration, as with `len(x)` followed by `len = f` in one loop body.
  const auto rebinds = facts.loop_rebinds.find(offset);
  return rebinds == facts.loop_rebinds.end() || !rebinds->second.contains(name);
}

}  // namespace zorbek::discovery
