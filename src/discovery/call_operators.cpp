/*
 * Turns one Python call into candidate replacement texts for a mutation pass. The entry point
 * tries the rules that fit any callee first, then branches on the callee: a Name goes to the
 * builtin rules, an Attribute to the method rules, and other callees get nothing more. A rule
 * tests the tree, and where needed the tokens and facts, before any text is built; a rename
 * replaces just the name, while removals and rewrites replace the whole call's range. Builders
 * work with byte offsets into the full source and return nothing for a shape they cannot handle,
 * which means no candidate. Switches, context flags, budget and results live in the
 * CandidateCollector that is passed through.
 */
#include "discovery/call_operators.hpp"

#include <algorithm>
#include <array>
#include <string_view>

#include "discovery/candidate_build.hpp"
#include "discovery/candidate_collector.hpp"
#include "discovery/optional_keywords.hpp"
#include "discovery/pure_expr.hpp"
#include "util/fatal.hpp"
#include "util/utf8.hpp"

namespace zorbek::discovery {

namespace py = ::zorbek::python;
using core::MutationOperator;

namespace {

// ---- Shapes of a call ----------------------------------------------------------

bool is_starred(const py::Expr& e) noexcept { return e.kind == py::NodeKind::Starred; }

// Exactly one positional argument, not Starred, and no keyword argument.
bool one_plain_argument(const py::Call& call) noexcept {
  const py::Arguments& a = *call.arguments;
  // The size test must stay first, since `args[0]` does not exist when the list is empty.
  return a.args.size() == 1 && !is_starred(*a.args[0]) && a.keywords.empty();
}

bool no_arguments(const py::Call& call) noexcept {
  return call.arguments->args.empty() && call.arguments->keywords.empty();
}

// At most one positional argument, not Starred, and no keyword argument.
bool at_most_one_plain_argument(const py::Call& call) noexcept {
  const py::Arguments& a = *call.arguments;
  return a.keywords.empty() && (a.args.empty() || (a.args.size() == 1 && !is_starred(*a.args[0])));
}

// The argument condition of append: one positional, which is neither Starred
// nor a generator expression, and no keyword argument.
bool one_appendable_argument(const py::Call& call) noexcept {
  const py::Arguments& a = *call.arguments;
  // A bare generator has to be refused because the builders add text around it: `xs.append(x for x
  // in y)` would become `xs.extend([x for x in y])`, a list comprehension that adds many items,
  // and `insert(0, x for x in y)` is not valid Python.
  return a.args.size() == 1 && a.keywords.empty() && !is_starred(*a.args[0]) &&
         a.args[0]->kind != py::NodeKind::GeneratorExp;
}

// The argument list without its parentheses.
ByteRange inner_range(const py::Call& call) {
  const py::Range r = call.arguments->range;
  // The range covers both parentheses, so even `f()` has two bytes and yields an empty inner
  // range. A shorter range would put the end before the start.
  ZORBEK_ASSERT(r.end >= r.start + 2);
  return {r.start + 1, r.end - 1};
}

// An integer literal whose value is 0 in any base: `0`, `00`, `0x0`, `0_0`.
bool is_zero_literal(std::string_view source, const py::Expr& e) {
  const auto* c = py::as<py::Constant>(&e);
  if (c == nullptr || c->value_kind != py::ConstantKind::Int) {
    return false;
  }
  // The literal is judged by its spelling in the source, so text that cannot be read counts as not
  // zero.
  const std::optional<std::string_view> text = span_text(source, e.range.start, e.range.end);
  if (!text || text->empty()) {
    return false;
  }
  std::string_view digits = *text;
  // A base prefix is dropped only when something follows it: `0x0` leaves `0`, which passes, and
  // `0x10` leaves `10`, which fails on the `1`. `00` and `0_0` have no prefix letter and are
  // tested whole.
  if (digits.size() > 2 && digits[0] == '0' && std::string_view("xXoObB").find(digits[1]) != std::string_view::npos) {
    digits.remove_prefix(2);
  }
  return std::ranges::all_of(digits, [](char ch) { return ch == '0' || ch == '_'; });
}

// The byte length of the run of White_Space characters at source[from, limit).
std::uint64_t white_space_run(std::string_view source, std::uint64_t from, std::uint64_t limit) {
  std::uint64_t at = from;
  while (at < limit) {
    // Decoding is cut off at `limit`, and the step is the scalar's own length, so a space of
    // several bytes is counted whole. Text that does not decode ends the run, as does a `#`, which
    // keeps a comment out of it.
    const std::optional<util::Utf8Scalar> scalar = util::decode_utf8_scalar(source.substr(at, limit - at));
    if (!scalar || !util::is_unicode_white_space(scalar->value)) {
      break;
    }
    at += scalar->length;
  }
  return at - from;
}

// The first token of `kind` in `tokens`, or null.
const py::Token* first_token(std::span<const py::Token> tokens, py::TokenKind kind) {
  const auto it = std::ranges::find(tokens, kind, &py::Token::kind);
  return it == tokens.end() ? nullptr : &*it;
}

// Searching from the back finds the outer closing bracket: in `[a[0]]` the last RightBracket
// closes the list, not the subscript.
const py::Token* last_token(std::span<const py::Token> tokens, py::TokenKind kind) {
  const auto it = std::ranges::find(tokens.rbegin(), tokens.rend(), kind, &py::Token::kind);
  return it == tokens.rend() ? nullptr : &*it;
}

// The edits hold offsets into the whole source, not offsets relative to the call, so node and
// token ranges can be used in them unchanged.
std::optional<std::string> apply_edits(std::string_view source, const py::Call& call, std::span<const CallEdit> edits) {
  return apply_call_edits(source, call.range.start, call.range.end, edits);
}

// ---- Conditions shared by the rules -------------------------------------------

// The removal operators leave assignment targets, match patterns and the
// values of type aliases alone.
bool removal_gate(const CandidateCollector& c, MutationOperator op, const py::Call& call) {
  // The switch is tested first, so a disabled operator costs no span lookup.
  return c.enabled(op) && !c.in_assignment_target && !c.in_match_pattern &&
         !span_set_contains(c.removal_facts.type_alias_values, call.range.start, call.range.end);
}

// Effect-free: removing the call around it cannot drop an assignment
// expression, an await, a yield or a generator's laziness.
bool is_pure(const CandidateCollector& c, const py::Expr& e) {
  PureExprVisitor visitor(c.cancellation(), RejectGenerators::yes);
  visitor.visit_expr(e);
  return visitor.ok;
}

// The question is asked at the name's position but for any `id`, so a rule can also ask whether a
// replacement that is not written there would mean the builtin.
bool is_builtin(const CandidateCollector& c, const py::Name& name, std::string_view id) {
  return fact_index_is_builtin_ref(c.facts(), name.range.start, id);
}

// A removal's replacement: the kept expression's text in parentheses. The
// argument or receiver may be a whole data literal, so nothing is built once
// the file's candidate text budget is spent.
void emit_removal(CandidateCollector& c, const py::Call& call, const py::Expr& kept, MutationOperator op) {
  // `kept` is the part that survives, yet it must be pure too: after the removal it stands in a
  // different context. All three tests come before the text is copied.
  if (!is_pure(c, kept) || c.poll() || c.inputs().budget.exhausted()) {
    return;
  }
  const std::optional<std::string_view> text = span_text(c.inputs().source, kept.range.start, kept.range.end);
  if (!text) {
    return;
  }
  // The parentheses keep the grouping. `int(a + b) * 2` becomes `(a + b) * 2`; without them it
  // would read `a + b * 2`. They also replace the kept expression's own pair, which lies outside
  // its node range, as in `(a + b).strip()`.
  std::string wrapped;
  wrapped.reserve(text->size() + 2);
  wrapped += '(';
  wrapped += *text;
  wrapped += ')';
  c.emit_candidate(call.range.start, call.range.end, std::move(wrapped), op, call.range.start);
}

// A rewrite of the whole call, built only when its operator is enabled and
// the budget still has room.
template <class Build>
void emit_call_rewrite(CandidateCollector& c, const py::Call& call, MutationOperator op, Build build) {
  if (!c.enabled(op) || c.inputs().budget.exhausted()) {
    return;
  }
  // `build` runs at most once and before this function returns, so the callers' lambdas may
  // capture their locals by reference.
  if (std::optional<std::string> text = build()) {
    c.emit_candidate(call.range.start, call.range.end, std::move(*text), op, call.range.start);
  }
}

// ---- Rename tables ---------------------------------------------------------------

enum class ArgumentCondition : std::uint8_t {
  one_plain,                           // exactly one positional, not Starred, no keyword
  at_most_one_plain,                   // no keyword, at most one positional, not Starred
  at_most_one_plain_outside_handlers,  // as above, and not in an except handler's type
  no_unpacking,                        // `call_has_no_unpacking`
  // Without a limit, split and rsplit give the same list, so the rename would change nothing.
  split_limit,                         // no unpacking, and a second positional or a `maxsplit` keyword
};

// A row works in one direction, so a pair that swaps needs two rows. `from` is compared with the
// whole name, and `to` is written into the source as it stands.
struct RenameRow {
  std::string_view from;
  std::string_view to;
  MutationOperator op;
  ArgumentCondition condition;
};

// Builtin callees: only the callee Name is replaced, and only when both
// names denote the builtins at the call.
constexpr std::array<RenameRow, 10> k_builtin_renames = {{
    {"any", "all", MutationOperator::collection_any_all, ArgumentCondition::one_plain},
    {"all", "any", MutationOperator::collection_any_all, ArgumentCondition::one_plain},
    {"set", "frozenset", MutationOperator::collection_set_frozenset, ArgumentCondition::at_most_one_plain},
    {"frozenset", "set", MutationOperator::collection_set_frozenset, ArgumentCondition::at_most_one_plain},
    {"list", "tuple", MutationOperator::collection_list_tuple, ArgumentCondition::at_most_one_plain_outside_handlers},
    {"tuple", "list", MutationOperator::collection_list_tuple, ArgumentCondition::at_most_one_plain_outside_handlers},
    {"min", "max", MutationOperator::collection_min_max, ArgumentCondition::no_unpacking},
    {"max", "min", MutationOperator::collection_min_max, ArgumentCondition::no_unpacking},
    {"sorted", "reversed", MutationOperator::structure_sorted_reversed, ArgumentCondition::one_plain},
    {"reversed", "sorted", MutationOperator::structure_sorted_reversed, ArgumentCondition::one_plain},
}};

// Method names replaced by another name; a method with two rows gets both
// candidates in row order.
constexpr std::array<RenameRow, 8> k_method_renames = {{
    {"add", "discard", MutationOperator::collection_set_add_discard, ArgumentCondition::one_plain},
    {"remove", "discard", MutationOperator::collection_set_remove_discard, ArgumentCondition::one_plain},
    {"discard", "add", MutationOperator::collection_set_add_discard, ArgumentCondition::one_plain},
    {"discard", "remove", MutationOperator::collection_set_remove_discard, ArgumentCondition::one_plain},
    {"startswith", "endswith", MutationOperator::collection_string_starts_ends, ArgumentCondition::no_unpacking},
    {"endswith", "startswith", MutationOperator::collection_string_starts_ends, ArgumentCondition::no_unpacking},
    {"split", "rsplit", MutationOperator::collection_string_split_rsplit, ArgumentCondition::split_limit},
    {"rsplit", "split", MutationOperator::collection_string_split_rsplit, ArgumentCondition::split_limit},
}};

// Searched linearly for an exact match; the order has no effect on the result.
constexpr std::array<std::string_view, 11> k_conversion_builtins = {
    "int", "str", "set", "bool", "list", "dict", "float", "bytes", "tuple", "complex", "frozenset",
};

bool argument_condition_holds(const CandidateCollector& c, const py::Call& call, ArgumentCondition condition) {
  // There is no default case, so each enumerator needs its own line here. The return after the
  // switch makes an unlisted value block the rename.
  switch (condition) {
    case ArgumentCondition::one_plain: return one_plain_argument(call);
    case ArgumentCondition::at_most_one_plain: return at_most_one_plain_argument(call);
    // The type of an except handler may be a tuple of classes but not a list, so a swap there
    // would break the matching itself.
    case ArgumentCondition::at_most_one_plain_outside_handlers:
      return at_most_one_plain_argument(call) && c.handler_depth == 0;
    case ArgumentCondition::no_unpacking: return call_has_no_unpacking(call);
    case ArgumentCondition::split_limit:
      // `s.split(",")` fails here, while `s.split(",", 1)` and `s.split(",", maxsplit=1)` pass.
      // For "a,b,c" the limit of 1 gives "a" and "b,c" with split, but "a,b" and "c" with rsplit.
      // Unpacking is ruled out first because it would hide whether a limit is passed.
      return call_has_no_unpacking(call) && (call.arguments->args.size() > 1 ||
                                             std::ranges::any_of(call.arguments->keywords, [](const py::Keyword* k) {
                                               return k->arg != nullptr && k->arg->text == "maxsplit";
                                             }));
  }
  return false;
}

// ---- The rules by callee -------------------------------------------------------------

void emit_name_callee_rules(CandidateCollector& c, const py::Call& call, const py::Name& callee) {
  // The tests on the tree come before the fact lookup, which is needed only for a listed name with
  // a fitting argument.
  if (removal_gate(c, MutationOperator::conversion_call_remove, call) &&
      std::ranges::find(k_conversion_builtins, callee.id) != k_conversion_builtins.end() && one_plain_argument(call) &&
      is_builtin(c, callee, callee.id)) {
    emit_removal(c, call, *call.arguments->args[0], MutationOperator::conversion_call_remove);
  }
  for (const RenameRow& row : k_builtin_renames) {
    // The replacement is checked as well as the callee: where a module defines its own `all`,
    // turning `any(x)` into `all(x)` would call that function instead of the builtin. A call such
    // as `list(x)` can get both the removal above and a rename here.
    if (row.from == callee.id && argument_condition_holds(c, call, row.condition) && is_builtin(c, callee, row.from) &&
        is_builtin(c, callee, row.to)) {
      c.emit_candidate(callee.range.start, callee.range.end, std::string(row.to), row.op, callee.range.start);
    }
  }
}

bool get_call_applies(const CandidateCollector& c, const py::Call& call, const py::Attribute& method) {
  // A second argument rules the call out, since a subscript has no place for the default in
  // `d.get(k, 0)`. The receiver must be a name or an attribute, so `self.d.get(k)` qualifies and
  // `f().get(k)` does not.
  if (!one_plain_argument(call) ||
      (py::as<py::Name>(method.value) == nullptr && py::as<py::Attribute>(method.value) == nullptr)) {
    return false;
  }
  const py::Expr& key = *call.arguments->args[0];
  // `d[x for x in y]` is not valid Python, and a generator is refused even when it has its own
  // parentheses.
  if (key.kind == py::NodeKind::GeneratorExp || key.kind == py::NodeKind::Slice) {
    return false;
  }
  if (const auto* tuple = py::as<py::Tuple>(&key); tuple != nullptr && !tuple->parenthesized) {
    return false;
  }
  // `d.get(k,)` has no subscript spelling that keeps the key a single value.
  const ByteRange inner = inner_range(call);
  const auto tokens = fact_index_tokens_in_range(c.facts(), inner.first, inner.second);
  // The scan runs backwards past comments and line breaks to the last significant token, so
  // `d.get(k, )` is caught too; as `d[k, ]` its key would be a one-element tuple.
  const auto last =
      std::ranges::find_if(tokens.rbegin(), tokens.rend(), [](const py::Token& t) { return !py::is_trivia(t.kind); });
  return last == tokens.rend() || last->kind != py::TokenKind::Comma;
}

bool insert_call_applies(std::string_view source, const py::Call& call) {
  const py::Arguments& a = *call.arguments;
  // Only a literal zero means the front of the list here. `-0` is a unary expression and `False`
  // is not an Int constant, so both are refused.
  return a.args.size() == 2 && a.keywords.empty() && !is_starred(*a.args[0]) && is_zero_literal(source, *a.args[0]) &&
         !is_starred(*a.args[1]);
}

// Methods are matched by name alone, with no check of the receiver's type: `add` is renamed on any
// object that has it called with one plain argument.
void emit_method_rules(CandidateCollector& c, const py::Call& call, const py::Attribute& method) {
  const std::string_view name = method.attr->text;
  const std::string_view source = c.inputs().source;
  const FactIndex& facts = c.facts();
  // The method's name plays no part in this removal: `s.strip()` becomes `(s)`, and `xs.sort()`
  // gets this candidate besides its rewrite below.
  if (removal_gate(c, MutationOperator::method_call_remove, call) && no_arguments(call)) {
    emit_removal(c, call, *method.value, MutationOperator::method_call_remove);
  }

  if (name == "get" && get_call_applies(c, call, method)) {
    emit_call_rewrite(c, call, MutationOperator::structure_mapping_get_subscript,
                      [&] { return get_call_as_subscript(facts, call); });
  } else if ((name == "sort" || name == "reverse") && no_arguments(call)) {
    emit_call_rewrite(c, call, MutationOperator::structure_sort_reverse,
                      [&] { return rename_method_call(source, call, name == "sort" ? "reverse" : "sort"); });
  } else if (name == "append" && one_appendable_argument(call)) {
    emit_call_rewrite(c, call, MutationOperator::structure_append_extend,
                      [&] { return append_as_extend(source, call); });
  } else if (name == "extend" && one_plain_argument(call)) {
    // This test is looser than the rewrite needs. The builder itself insists on a one-element list
    // display and returns nothing for `xs.extend(ys)`.
    emit_call_rewrite(c, call, MutationOperator::structure_append_extend,
                      [&] { return extend_as_append(facts, call); });
  }

  for (const RenameRow& row : k_method_renames) {
    if (row.from == name && argument_condition_holds(c, call, row.condition)) {
      c.emit_candidate(method.attr->range.start, method.attr->range.end, std::string(row.to), row.op,
                       method.attr->range.start);
    }
  }
  // Tested again outside the chain above so that one `append` can yield two candidates, `extend`
  // first and `insert` second, on either side of the renames.
  if (name == "append" && one_appendable_argument(call)) {
    emit_call_rewrite(c, call, MutationOperator::collection_append_insert,
                      [&] { return append_as_insert(facts, call); });
  } else if (name == "insert" && insert_call_applies(source, call)) {
    emit_call_rewrite(c, call, MutationOperator::collection_append_insert,
                      [&] { return insert_as_append(facts, call); });
  }
}

}  // namespace

// ---- Shared shapes ---------------------------------------------------------------

ByteRange enclosing_parens_range(const FactIndex& index, const py::Expr& expr, std::uint64_t parent_start,
                                 std::uint64_t parent_end) {
  // The binary searches below rely on the tokens being sorted by start offset.
  const std::span<const py::Token> tokens = index.tokens;
  const auto token_start = [](const py::Token& t) { return std::uint64_t{t.range.start}; };
  ByteRange range{expr.range.start, expr.range.end};
  // Each round adds one pair, so the range grows until a test fails. In `f((x))`, with bounds 1
  // and 5, `x` is 3 to 4. The tokens at 4 and 2 widen it to 2 to 5; the next ")" ends at 6, past
  // the bound, so the call's own pair is left out.
  for (;;) {
    auto after = std::ranges::lower_bound(tokens, range.second, {}, token_start);
    while (after != tokens.end() && py::is_trivia(after->kind)) {
      ++after;
    }
    if (after == tokens.end() || after->kind != py::TokenKind::RightParen || after->range.end > parent_end) {
      return range;
    }
    // This finds the first token at or after the range's start, so the walk back begins with the
    // token before it. `open` stays null when nothing but trivia precedes.
    auto before = std::ranges::lower_bound(tokens, range.first, {}, token_start);
    const py::Token* open = nullptr;
    while (before != tokens.begin()) {
      --before;
      if (!py::is_trivia(before->kind)) {
        open = &*before;
        break;
      }
    }
    if (open == nullptr || open->kind != py::TokenKind::LeftParen || open->range.start < parent_start) {
      return range;
    }
    range = {open->range.start, after->range.end};
  }
}

bool call_has_no_unpacking(const py::Call& call) noexcept {
  const py::Arguments& a = *call.arguments;
  return std::ranges::none_of(a.args, [](const py::Expr* e) { return is_starred(*e); }) &&
         std::ranges::none_of(a.keywords, [](const py::Keyword* k) { return k->arg == nullptr; });
}

// ---- Builders ----------------------------------------------------------------------

std::optional<std::string> get_call_as_subscript(const FactIndex& index, const py::Call& call) {
  const auto* method = py::as<py::Attribute>(call.func);
  if (method == nullptr) {
    return std::nullopt;
  }
  // Bounded by the attribute's range, the widening picks up parentheses around the receiver, which
  // its node range leaves out.
  const ByteRange receiver = enclosing_parens_range(index, *method->value, method->range.start, method->range.end);
  const ByteRange inner = inner_range(call);
  const std::optional<std::string_view> receiver_text = span_text(index.source, receiver.first, receiver.second);
  // All text between the parentheses is copied, so `d.get( k )` gives `d[ k ]`. Line breaks in it
  // stay harmless because the new brackets enclose them.
  const std::optional<std::string_view> key_text = span_text(index.source, inner.first, inner.second);
  if (!receiver_text || !key_text) {
    return std::nullopt;
  }
  std::string out;
  out.reserve(receiver_text->size() + key_text->size() + 2);
  out += *receiver_text;
  out += '[';
  out += *key_text;
  out += ']';
  return out;
}

std::optional<std::string> rename_method_call(std::string_view source, const py::Call& call, std::string_view name) {
  const auto* method = py::as<py::Attribute>(call.func);
  if (method == nullptr) {
    return std::nullopt;
  }
  // One edit over the attribute's name leaves the spacing, comments and argument list as written.
  const std::array<CallEdit, 1> edits = {{{method->attr->range.start, method->attr->range.end, name}}};
  return apply_edits(source, call, edits);
}

std::optional<std::string> append_as_extend(std::string_view source, const py::Call& call) {
  const auto* method = py::as<py::Attribute>(call.func);
  if (method == nullptr) {
    return std::nullopt;
  }
  const ByteRange inner = inner_range(call);
  // The brackets are empty-range edits, that is, insertions. In `xs.append(v)` the inner range is
  // 10 to 11, so "[" goes in at 10 and "]" at 11, giving `xs.extend([v])`. A trailing comma ends
  // up inside the list, where `[v,]` still has one element.
  const std::array<CallEdit, 3> edits = {{
      {method->attr->range.start, method->attr->range.end, "extend"},
      {inner.first, inner.first, "["},
      {inner.second, inner.second, "]"},
  }};
  return apply_edits(source, call, edits);
}

std::optional<std::string> extend_as_append(const FactIndex& index, const py::Call& call) {
  const auto* method = py::as<py::Attribute>(call.func);
  if (method == nullptr || call.arguments->args.size() != 1) {
    return std::nullopt;
  }
  const auto* list = py::as<py::List>(call.arguments->args[0]);
  // `[]` has nothing to append, and `[*a]` may stand for many items, so neither has a single value
  // to keep.
  if (list == nullptr || list->ctx != py::ExprContext::Load || list->elts.size() != 1 || is_starred(*list->elts[0])) {
    return std::nullopt;
  }
  const auto tokens = fact_index_tokens_in_range(index, list->range.start, list->range.end);
  const py::Token* left = first_token(tokens, py::TokenKind::LeftBracket);
  const py::Token* right = last_token(tokens, py::TokenKind::RightBracket);
  // Both brackets must be found, and the closing one may not lie before the element's end, or it
  // would belong to the element itself.
  if (left == nullptr || right == nullptr || right->range.start < list->elts[0]->range.end) {
    return std::nullopt;
  }
  // The search starts after the element, so commas within it, as in `[f(a, b)]`, are not touched.
  const py::Token* comma = first_token(fact_index_tokens_in_range(index, list->elts[0]->range.end, right->range.start),
                                       py::TokenKind::Comma);
  std::vector<CallEdit> edits = {
      {method->attr->range.start, method->attr->range.end, "append"},
      {left->range.start, left->range.end, ""},
      {right->range.start, right->range.end, ""},
  };
  // The list's trailing comma must go with its brackets: `xs.extend([v,],)` would otherwise become
  // `xs.append(v,,)`. This edit is added last although it lies before the closing bracket, so the
  // edits are not in source order.
  if (comma != nullptr) {
    edits.push_back({comma->range.start, comma->range.end, ""});
  }
  return apply_edits(index.source, call, edits);
}

std::optional<std::string> append_as_insert(const FactIndex& index, const py::Call& call) {
  const auto* method = py::as<py::Attribute>(call.func);
  if (method == nullptr || call.arguments->args.size() != 1) {
    return std::nullopt;
  }
  const py::Range args = call.arguments->range;
  // The insertion point must be outside the argument's own parentheses. `xs.append((a))` becomes
  // `xs.insert(0, (a))`; inserting at the node's start would give `xs.insert((0, a))`, a single
  // tuple argument.
  const ByteRange argument = enclosing_parens_range(index, *call.arguments->args[0], args.start, args.end - 1);
  const std::array<CallEdit, 2> edits = {{
      {method->attr->range.start, method->attr->range.end, "insert"},
      {argument.first, argument.first, "0, "},
  }};
  return apply_edits(index.source, call, edits);
}

std::optional<std::string> insert_as_append(const FactIndex& index, const py::Call& call) {
  const auto* method = py::as<py::Attribute>(call.func);
  if (method == nullptr || call.arguments->args.size() != 2) {
    return std::nullopt;
  }
  const py::Expr& value = *call.arguments->args[1];
  // A yield is refused here even though Python requires it to have its own parentheses as one of
  // several arguments.
  if (value.kind == py::NodeKind::Yield || value.kind == py::NodeKind::YieldFrom) {
    return std::nullopt;
  }
  const py::Range args = call.arguments->range;
  // Parentheses around the position are deleted with it; otherwise `xs.insert((0), v)` would leave
  // an empty pair behind.
  const ByteRange position = enclosing_parens_range(index, *call.arguments->args[0], args.start, args.end - 1);
  const ByteRange kept = enclosing_parens_range(index, value, args.start, args.end - 1);
  // Keeps the range searched for the comma from running backwards.
  if (kept.first < position.second) {
    return std::nullopt;
  }
  // Both ranges include their own parentheses, so the first comma token between them is the
  // separator. A comma within a comment is not a token of this kind.
  const py::Token* comma =
      first_token(fact_index_tokens_in_range(index, position.second, kept.first), py::TokenKind::Comma);
  if (comma == nullptr) {
    return std::nullopt;
  }
  // In `xs.insert(0, v)` the position is 10 to 11, the comma 11 to 12 and the value starts at 13,
  // so one space is counted. Deleting 10 to 11 and 11 to 13 leaves `xs.append(v)`. Separate
  // deletions preserve whatever stands between the position and the comma.
  const std::uint64_t spaces = white_space_run(index.source, comma->range.end, kept.first);
  const std::array<CallEdit, 3> edits = {{
      {method->attr->range.start, method->attr->range.end, "append"},
      {position.first, position.second, ""},
      {comma->range.start, comma->range.end + spaces, ""},
  }};
  return apply_edits(index.source, call, edits);
}

// ---- The rules ---------------------------------------------------------------------

void emit_call_rules(CandidateCollector& c, const py::Call& call) {
  if (removal_gate(c, MutationOperator::optional_keyword_delete, call)) {
    // No value means that no keyword can go. Otherwise the indexes refer to this call's keywords,
    // and the candidates are made from them together.
    if (std::optional<std::vector<std::size_t>> removable =
            removable_keyword_indexes(c.optional_keyword_facts, call, c.cancellation())) {
      emit_optional_keyword_candidates(c, call, *removable);
    }
  }
  // Done before the callee is split into Name and Attribute, since the facts are asked about the
  // whole callee expression. The argument test comes first and also guarantees that `args[0]`
  // exists below.
  if (removal_gate(c, MutationOperator::stdlib_conversion_call_remove, call) && one_plain_argument(call) &&
      is_stdlib_conversion_call(c.stdlib_conversion_facts, *call.func)) {
    emit_removal(c, call, *call.arguments->args[0], MutationOperator::stdlib_conversion_call_remove);
  }
  // A callee of another kind, as in `f()(x)` or `table[0](x)`, has no name to look up and ends
  // here.
  if (const auto* name = py::as<py::Name>(call.func)) {
    emit_name_callee_rules(c, call, *name);
  } else if (const auto* method = py::as<py::Attribute>(call.func)) {
    emit_method_rules(c, call, *method);
  }
}

// The range to replace comes from the edit the import facts return, not from `expr`, so the two
// need not be the same.
void emit_operator_function(CandidateCollector& c, const py::Expr& expr) {
  // With the operator disabled the facts are empty and nothing resolves;
  // testing first spares the lookup on every expression.
  if (c.in_match_pattern || !c.enabled(MutationOperator::operator_function)) {
    return;
  }
  if (std::optional<OperatorFunctionEdit> edit = operator_function_replacement(c.operator_import_facts, expr)) {
    c.emit_candidate(edit->start, edit->end, std::move(edit->replacement), MutationOperator::operator_function,
                     edit->start);
  }
}

}  // namespace zorbek::discovery
