/*
 * Plans mutations of one type annotation: removing `None`, adding it, or swapping a container for
 * a related type. emit_type_annotation_candidates first requires that the names in the annotation
 * are stable and that nothing in it blocks mutation, then plans replacements from the source text
 * and pushes what build_candidate accepts. Names are resolved through an AnnotationLookup fixed at
 * the start of the annotation, and new names are spelled with imports the module already has.
 * Parser tokens locate brackets and line breaks, so that the text taken out still parses.
 */
#include "discovery/type_annotations.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include "discovery/binding_lookups.hpp"
#include "discovery/call_operators.hpp"
#include "util/fatal.hpp"

namespace zorbek::discovery {

namespace py = ::zorbek::python;
using core::MutationOperator;

namespace {

// The list decides twice: a bare name outside it blocks the annotation, and a bare name in it may
// gain `| None`.
constexpr std::array<std::string_view, 5> k_scalars = {"str", "int", "bool", "float", "bytes"};

bool is_scalar(std::string_view name) noexcept { return std::ranges::find(k_scalars, name) != k_scalars.end(); }

struct MemberPair {
  std::string_view typing_name;
  std::string_view abc_name;
};
constexpr MemberPair k_sequence{"typing.Sequence", "collections.abc.Sequence"};
// The member names differ between the two modules, so neither full name can be derived from the
// other.
constexpr MemberPair k_abstract_set{"typing.AbstractSet", "collections.abc.Set"};
constexpr MemberPair k_mapping{"typing.Mapping", "collections.abc.Mapping"};
constexpr MemberPair k_iterable{"typing.Iterable", "collections.abc.Iterable"};
constexpr MemberPair k_iterator{"typing.Iterator", "collections.abc.Iterator"};

// Compared with the resolved value of a subscript, so `list[int]` may gain `| None` through this
// table while a bare `list` may not.
constexpr std::array<std::string_view, 13> k_nullable_containers = {
    "set",
    "list",
    "dict",
    "typing.Mapping",
    "typing.Iterable",
    "typing.Iterator",
    "typing.Sequence",
    "typing.AbstractSet",
    "collections.abc.Set",
    "collections.abc.Mapping",
    "collections.abc.Iterable",
    "collections.abc.Iterator",
    "collections.abc.Sequence",
};

struct Planned {
  std::string replacement;
  MutationOperator op;
};

// Whether the name `id` read in the annotation still means what the facts
// say; names the facts do not speak of are not asked about.
bool name_is_stable(const AnnotationLookup& lookup, std::string_view id) {
  // The alias tables come first, so a name that is both an alias and watched is looked up as an
  // alias.
  if (lookup.flow.typing_member_aliases.contains(id) || lookup.flow.typing_module_aliases.contains(id)) {
    return annotation_facts_lookup(lookup.bindings, lookup.offset, id, true);
  }
  if (lookup.bindings.watched_names.contains(id)) {
    return annotation_facts_lookup(lookup.bindings, lookup.offset, id, false);
  }
  return true;
}

// Looks at nested names as well, because a single unstable name is enough to drop the whole
// annotation.
class AnnotationNameCheck : public Visitor<AnnotationNameCheck> {
 public:
  explicit AnnotationNameCheck(const AnnotationLookup& lookup) noexcept : lookup_(lookup) {}

  void visit_expr(const py::Expr& expr) {
    if (unstable) {
      return;
    }
    if (const auto* name = py::as<py::Name>(&expr)) {
      // Plain assignment cannot clear an earlier hit, since the guard above returns once the flag
      // is set.
      unstable = !name_is_stable(lookup_, name->id);
      return;
    }
    walk_expr(*this, expr);
  }

  bool unstable = false;

 private:
  const AnnotationLookup& lookup_;
};

bool resolves_to(const AnnotationLookup& lookup, const py::Expr& expr, std::string_view name) {
  // An unresolved expression compares unequal to a name, so it gives false.
  return annotation_qualified_name(lookup, expr) == std::optional<std::string>(name);
}

bool resolves_to_any(const AnnotationLookup& lookup, const py::Expr& expr, std::span<const std::string_view> names) {
  const std::optional<std::string> resolved = annotation_qualified_name(lookup, expr);
  return resolved && std::ranges::find(names, *resolved) != names.end();
}

// The offset is a parameter because callers differ: some ask at the name's own position, others at
// the start of the annotation.
bool builtin_unshadowed(const AnnotationLookup& lookup, std::uint64_t offset, std::string_view name) {
  return classify_name_binding(lookup.bindings, offset, name) == NameBindingClass::unbound_on_chain;
}

bool is_none(const py::Expr& expr) noexcept {
  const auto* c = py::as<py::Constant>(&expr);
  return c != nullptr && c->value_kind == py::ConstantKind::None;
}

// Gate for adding `| None`: false when a scalar name, or the `set`, `list` or `dict` of a
// subscript, is shadowed where it stands. For `list[int]` it tests `list` and then, through the
// slice, `int`. Names outside these groups do not object.
bool annotation_accepts_none(const py::Expr& annotation, const AnnotationLookup& lookup) {
  // A union of many members is a chain of `|`: walked along, not recursed into.
  const py::Expr* union_member = &annotation;
  while (const auto* bin = py::as<py::BinOp>(union_member)) {
    if (bin->op != py::BinaryOperator::BitOr) {
      return true;
    }
    // `int | str | bool` parses as `(int | str) | bool`, so the loop tests `bool`, then `str`, and
    // leaves `int` to the code below.
    if (!annotation_accepts_none(*bin->right, lookup)) {
      return false;
    }
    union_member = bin->left;
  }
  const py::Expr& expr = *union_member;
  if (const auto* subscript = py::as<py::Subscript>(&expr)) {
    const std::optional<std::string> resolved = annotation_qualified_name(lookup, *subscript->value);
    if (resolved && (*resolved == "set" || *resolved == "list" || *resolved == "dict") &&
        !builtin_unshadowed(lookup, subscript->value->range.start, *resolved)) {
      return false;
    }
    return annotation_accepts_none(*subscript->slice, lookup);
  }
  if (const auto* starred = py::as<py::Starred>(&expr)) {
    return annotation_accepts_none(*starred->value, lookup);
  }
  py::Nodes<const py::Expr> elements;
  if (const auto* list = py::as<py::List>(&expr)) {
    elements = list->elts;
  } else if (const auto* tuple = py::as<py::Tuple>(&expr)) {
    elements = tuple->elts;
  } else if (const auto* name = py::as<py::Name>(&expr)) {
    return !is_scalar(name->id) || builtin_unshadowed(lookup, name->range.start, name->id);
  } else {
    return true;
  }
  // An empty list or tuple passes.
  return std::ranges::all_of(elements, [&](const py::Expr* e) { return annotation_accepts_none(*e, lookup); });
}

// For ranges taken straight from the tree, where a failed slice is an internal error. Ranges
// widened to parentheses go through span_text directly and give up without a candidate.
std::string_view text_of(const FactIndex& index, std::uint64_t start, std::uint64_t end) {
  const std::optional<std::string_view> text = span_text(index.source, start, end);
  if (!text) {
    util::fatal_internal("an annotation range off character boundaries");
  }
  return *text;
}

// Returns the operand with its own enclosing parentheses if it has them. A bare operand that spans
// lines or holds a comment gets a new pair, because outside its old surroundings a line break
// could end the expression: `a |` and `b` on two lines come back as one parenthesised union.
std::optional<std::string> union_operand_text(const FactIndex& index, const py::Expr& operand,
                                              const py::BinOp& union_expr) {
  const ByteRange range = enclosing_parens_range(index, operand, union_expr.range.start, union_expr.range.end);
  const std::optional<std::string_view> text = span_text(index.source, range.first, range.second);
  if (!text) {
    return std::nullopt;
  }
  if (range == ByteRange{operand.range.start, operand.range.end} &&
      text_needs_parentheses(index, range.first, range.second)) {
    return "(" + std::string(*text) + ")";
  }
  return std::string(*text);
}

std::optional<std::string> optional_inner_text(const FactIndex& index, const py::Subscript& annotation) {
  if (index.tokens.empty()) {
    util::fatal_internal("parser tokens are set");
  }
  // Parentheses around the value count as part of it, so the opening bracket is searched for after
  // them and brackets inside the value are passed over.
  const ByteRange value =
      enclosing_parens_range(index, *annotation.value, annotation.range.start, annotation.range.end);
  const py::Token* open = nullptr;
  const py::Token* close = nullptr;
  // Takes the first `[` after the value and the last `]` of the annotation. In
  // `Optional[list[int]]` these are at offsets 8 and 18, which leaves `list[int]` from 9 to 18.
  for (const py::Token& token : fact_index_tokens_in_range(index, annotation.range.start, annotation.range.end)) {
    if (token.kind == py::TokenKind::LeftBracket && open == nullptr && token.range.start >= value.second) {
      open = &token;
    } else if (token.kind == py::TokenKind::RightBracket) {
      close = &token;
    }
  }
  if (open == nullptr || close == nullptr || close->range.start < open->range.end) {
    return std::nullopt;
  }
  const std::optional<std::string_view> inner = span_text(index.source, open->range.end, close->range.start);
  const py::Expr& slice = *annotation.slice;
  const ByteRange s = enclosing_parens_range(index, slice, open->range.end, close->range.start);
  const std::optional<std::string_view> s_text = span_text(index.source, s.first, s.second);
  if (!inner || !s_text) {
    return std::nullopt;
  }
  const bool wider = s != ByteRange{slice.range.start, slice.range.end};
  // The slice's own parentheses fill the brackets completely, as in `Optional[(int)]`, so the text
  // is already enclosed.
  if (*inner == *s_text && wider) {
    return std::string(*inner);
  }
  // The whole text between the brackets is wrapped, not just the slice, so comments beside the
  // slice are kept.
  if (text_needs_parentheses(index, open->range.end, close->range.start)) {
    return "(" + std::string(*inner) + ")";
  }
  // Blanks next to the brackets are dropped: `Optional[ int ]` gives `int`.
  return std::string(*s_text);
}

// Looks at the outermost node alone. `int | str | None` has `None` as its right operand and gives
// `int | str`. `None | int | str` parses as `(None | int) | str`, where neither outer operand is
// `None`, so it gives nothing.
std::optional<std::string> nullable_removal(const FactIndex& index, const AnnotationLookup& lookup,
                                            const py::Expr& annotation) {
  if (const auto* subscript = py::as<py::Subscript>(&annotation)) {
    if (resolves_to(lookup, *subscript->value, "typing.Optional")) {
      return optional_inner_text(index, *subscript);
    }
    return std::nullopt;
  }
  if (const auto* bin = py::as<py::BinOp>(&annotation); bin != nullptr && bin->op == py::BinaryOperator::BitOr) {
    if (is_none(*bin->left)) {
      return union_operand_text(index, *bin->right, *bin);
    }
    if (is_none(*bin->right)) {
      return union_operand_text(index, *bin->left, *bin);
    }
  }
  return std::nullopt;
}

// Goes by the spelling of a scalar name; whether that name is shadowed is left to
// annotation_accepts_none, which the caller asks next.
bool qualifies_for_nullable_add(const AnnotationLookup& lookup, const py::Expr& annotation) {
  if (const auto* name = py::as<py::Name>(&annotation)) {
    return is_scalar(name->id);
  }
  if (const auto* subscript = py::as<py::Subscript>(&annotation)) {
    return resolves_to_any(lookup, *subscript->value, k_nullable_containers);
  }
  return false;
}

// Swaps the value and copies the rest of the annotation unchanged, including parentheses around
// the value: `(list)[int]` with `Sequence` becomes `(Sequence)[int]`.
std::string replace_annotation_value(const FactIndex& index, const py::Subscript& annotation,
                                     std::string_view value_text) {
  std::string out(text_of(index, annotation.range.start, annotation.value->range.start));
  out += value_text;
  out += text_of(index, annotation.value->range.end, annotation.range.end);
  return out;
}

// Swaps the outermost container only: for `Optional[list[int]]` the resolved name is
// `typing.Optional`, which matches no branch, so the inner `list` stays.
void plan_container_swaps(const FactIndex& index, const AnnotationLookup& lookup, const py::Subscript& annotation,
                          std::vector<Planned>& plan) {
  const std::optional<std::string> resolved = annotation_qualified_name(lookup, *annotation.value);
  if (!resolved) {
    return;
  }
  const std::string_view written = text_of(index, annotation.value->range.start, annotation.value->range.end);
  const std::uint64_t at = lookup.offset;
  // Without a usable spelling the swap is skipped; no import is added to make it possible.
  const auto spell = [&](MemberPair pair, MutationOperator op) {
    if (std::optional<std::string> text = spell_typing_member(lookup, written, pair.typing_name, pair.abc_name)) {
      plan.push_back({replace_annotation_value(index, annotation, *text), op});
    }
  };
  // A builtin needs no import, but its name must be unbound at the annotation, or the new text
  // would refer to something else.
  const auto builtin = [&](std::string_view name, MutationOperator op) {
    if (builtin_unshadowed(lookup, at, name)) {
      plan.push_back({replace_annotation_value(index, annotation, name), op});
    }
  };
  const std::string_view r = *resolved;
  if (r == "set") {
    // Resolving to `set` is not taken as proof that the builtin is meant, so its binding is
    // checked too. The same holds for `list` and `dict` below.
    if (builtin_unshadowed(lookup, at, "set")) {
      spell(k_abstract_set, MutationOperator::type_set_abstract_set);
    }
  } else if (r == "list") {
    if (builtin_unshadowed(lookup, at, "list")) {
      spell(k_sequence, MutationOperator::type_list_sequence);
    }
  } else if (r == "dict") {
    if (builtin_unshadowed(lookup, at, "dict")) {
      spell(k_mapping, MutationOperator::type_dict_mapping);
    }
  } else if (r == "typing.Mapping" || r == "collections.abc.Mapping") {
    builtin("dict", MutationOperator::type_dict_mapping);
  } else if (r == "typing.AbstractSet" || r == "collections.abc.Set") {
    builtin("set", MutationOperator::type_set_abstract_set);
  } else if (r == "typing.Sequence" || r == "collections.abc.Sequence") {
    // Two independent plans: `Sequence[int]` can become `list[int]` and `Iterable[int]`, and a
    // shadowed `list` stops just the first.
    builtin("list", MutationOperator::type_list_sequence);
    spell(k_iterable, MutationOperator::type_sequence_iterable);
  } else if (r == "typing.Iterable" || r == "collections.abc.Iterable") {
    spell(k_iterator, MutationOperator::type_iterable_iterator);
  } else if (r == "typing.Iterator" || r == "collections.abc.Iterator") {
    spell(k_iterable, MutationOperator::type_iterable_iterator);
  }
}

// Split at the last dot: `collections.abc.Set` gives `collections.abc` and `Set`. A name without a
// dot comes back whole from both functions.
std::string_view module_part(std::string_view qualified) { return qualified.substr(0, qualified.rfind('.')); }
std::string_view member_part(std::string_view qualified) { return qualified.substr(qualified.rfind('.') + 1); }

}  // namespace

// Whether the text holds a line break or a comment that would matter outside brackets. Gaps
// between tokens are searched as well, since a backslash continuation leaves a line break there
// without a token. A line break inside a token, as in a triple-quoted string, does not count.
bool text_needs_parentheses(const FactIndex& index, std::uint64_t start, std::uint64_t end) {
  ZORBEK_ASSERT(start <= end);
  const auto gap_breaks = [&](std::uint64_t from, std::uint64_t to) {
    // Keeps the unsigned subtraction below from wrapping.
    if (to <= from) {
      return false;
    }
    const std::string_view gap = index.source.substr(from, to - from);
    return gap.find_first_of("\n\r#") != std::string_view::npos;
  };
  std::uint64_t at = start;
  for (const py::Token& token : fact_index_tokens_in_range(index, start, end)) {
    if (token.kind == py::TokenKind::Comment || token.kind == py::TokenKind::Newline ||
        token.kind == py::TokenKind::NonLogicalNewline) {
      return true;
    }
    if (gap_breaks(at, token.range.start)) {
      return true;
    }
    at = token.range.end;
  }
  // Covers the tail after the last token, or the whole range if it has no tokens.
  return gap_breaks(at, end);
}

std::optional<std::string> annotation_qualified_name(const AnnotationLookup& lookup, const py::Expr& expr) {
  // Stability is a matter of the leftmost name: for `t.Optional` it is `t` that could be rebound.
  // A root that is not a name is left to flow_dotted_name.
  const py::Expr* root = &expr;
  while (const auto* attribute = py::as<py::Attribute>(root)) {
    root = attribute->value;
  }
  if (const auto* name = py::as<py::Name>(root); name != nullptr && !name_is_stable(lookup, name->id)) {
    return std::nullopt;
  }
  return flow_dotted_name(lookup.flow, expr);
}

// One blocking part at any depth reached here blocks the whole annotation. In `dict[str, Foo]` the
// slice is a tuple whose `str` passes and whose `Foo` blocks, so no candidate is made.
bool annotation_blocks_type_mutation(const py::Expr& annotation, const AnnotationLookup& lookup) {
  // A union of many members is a chain of `|`: walked along, not recursed into.
  const py::Expr* union_member = &annotation;
  while (const auto* bin = py::as<py::BinOp>(union_member)) {
    if (bin->op != py::BinaryOperator::BitOr) {
      return false;
    }
    if (annotation_blocks_type_mutation(*bin->right, lookup)) {
      return true;
    }
    union_member = bin->left;
  }
  const py::Expr& expr = *union_member;
  if (const auto* constant = py::as<py::Constant>(&expr)) {
    // A string in an annotation is a forward reference, whose names are not part of the tree;
    // `None` and other constants do not block.
    return constant->value_kind == py::ConstantKind::Str;
  }
  if (expr.kind == py::NodeKind::JoinedStr || expr.kind == py::NodeKind::TemplateStr) {
    return true;
  }
  if (const auto* name = py::as<py::Name>(&expr)) {
    if (!is_scalar(name->id)) {
      return true;
    }
    // A scalar's spelling is not enough, since the module may use that name for a type variable or
    // for `typing.Any`.
    return lookup.flow.typevar_names.contains(name->id) || resolves_to(lookup, expr, "typing.Any");
  }
  if (expr.kind == py::NodeKind::Attribute) {
    const std::optional<std::string> resolved = annotation_qualified_name(lookup, expr);
    // Unlike a bare name, an attribute blocks only on these two results; one that does not resolve
    // passes.
    return resolved && (*resolved == "typing.Any" || *resolved == "typing.Protocol");
  }
  if (const auto* subscript = py::as<py::Subscript>(&expr)) {
    constexpr std::array<std::string_view, 4> k_blocking = {"typing.Literal", "typing.Callable", "typing.Protocol",
                                                            "typing.Annotated"};
    if (resolves_to_any(lookup, *subscript->value, k_blocking)) {
      return true;
    }
    // Recurses into the slice but not the value, which is why `list[int]` passes although a bare
    // `list` would block.
    return annotation_blocks_type_mutation(*subscript->slice, lookup);
  }
  if (const auto* starred = py::as<py::Starred>(&expr)) {
    return annotation_blocks_type_mutation(*starred->value, lookup);
  }
  py::Nodes<const py::Expr> elements;
  if (const auto* list = py::as<py::List>(&expr)) {
    elements = list->elts;
  } else if (const auto* tuple = py::as<py::Tuple>(&expr)) {
    elements = tuple->elts;
  }
  // For other node kinds `elements` is still empty, so the answer is false.
  return std::ranges::any_of(elements, [&](const py::Expr* e) { return annotation_blocks_type_mutation(*e, lookup); });
}

// Finds how the file can already write either target. A dotted original keeps its prefix or gives
// up. A bare one tries names imported directly, then module aliases. Preferring the least name
// makes the result independent of table order.
std::optional<std::string> spell_typing_member(const AnnotationLookup& lookup, std::string_view written,
                                               std::string_view typing_name, std::string_view abc_name) {
  const std::array<std::string_view, 2> targets = {typing_name, abc_name};
  if (const std::size_t dot = written.rfind('.'); dot != std::string_view::npos) {
    const std::string_view prefix = written.substr(0, dot);
    // The alias table is keyed by the first component. For `collections.abc.Set` the prefix is
    // `collections.abc` and the local name `collections`; adding `.abc` to its entry rebuilds the
    // module to compare with the targets.
    const std::string_view local = prefix.substr(0, prefix.find('.'));
    const std::string* entry = lookup.flow.typing_module_aliases.find(local);
    if (entry == nullptr) {
      return std::nullopt;
    }
    const std::string module = *entry + std::string(prefix.substr(local.size()));
    for (const std::string_view target : targets) {
      if (module_part(target) == module && annotation_facts_lookup(lookup.bindings, lookup.offset, local, true)) {
        return std::string(prefix) + "." + std::string(member_part(target));
      }
    }
    return std::nullopt;
  }
  // Filters both searches below, so a rebound local name is passed over in favour of the next
  // least one.
  const auto usable = [&](std::string_view local) {
    return annotation_facts_lookup(lookup.bindings, lookup.offset, local, true);
  };
  const std::optional<std::string_view> member = lookup.flow.typing_member_aliases.least_name(
      [&](const std::string& qualified) { return qualified == typing_name || qualified == abc_name; }, usable);
  if (member) {
    return std::string(*member);
  }
  // "local.Member" for the least local name of each target: for one member
  // the spellings order as their local names do, since "." sorts before
  // every byte of an identifier.
  std::optional<std::string> best;
  for (const std::string_view target : targets) {
    const auto holds_target = [&](const std::string& module) {
      // The dot test stops partial matches: `typ` is a prefix of `typing.Sequence`, but the next
      // character is `i`. The size test keeps that index in range and the member non-empty. A
      // parent package matches too, so `collections` holds `collections.abc.Set`.
      return target.size() > module.size() + 1 && target.starts_with(module) && target[module.size()] == '.';
    };
    const std::optional<std::string_view> local = lookup.flow.typing_module_aliases.least_name(holds_target, usable);
    if (!local) {
      continue;
    }
    const std::string& module = *lookup.flow.typing_module_aliases.find(*local);
    // Skips the module and its dot: with `import collections as c`, `collections.abc.Set` is
    // spelled `c.abc.Set`.
    std::string spelled = std::string(*local) + "." + std::string(target.substr(module.size() + 1));
    // With `typing` imported as `t` and `collections.abc` as `cabc`, `cabc.Sequence` wins over
    // `t.Sequence`.
    if (!best || spelled < *best) {
      best = std::move(spelled);
    }
  }
  return best;
}

void emit_type_annotation_candidates(const TypeAnnotationEnvironment& environment, const py::Expr& annotation,
                                     const AnnotationSite& site) {
  const FactIndex& index = environment.facts;
  const AnnotationLookup lookup{site.facts, index.bindings, annotation.range.start};
  AnnotationNameCheck check(lookup);
  check.visit_expr(annotation);
  // Must precede the planning, which copies source text and does not check nested names again.
  if (check.unstable || annotation_blocks_type_mutation(annotation, lookup)) {
    return;
  }
  std::vector<Planned> plan;
  // Removal and addition exclude each other. Unions are kept out of the addition, so `int | str`
  // gains no `None`.
  if (std::optional<std::string> removed = nullable_removal(index, lookup, annotation)) {
    plan.push_back({std::move(*removed), MutationOperator::type_nullable_remove});
  } else if (annotation.kind != py::NodeKind::BinOp && qualifies_for_nullable_add(lookup, annotation) &&
             annotation_accepts_none(annotation, lookup)) {
    plan.push_back({std::string(text_of(index, annotation.range.start, annotation.range.end)) + " | None",
                    MutationOperator::type_nullable_add});
  }
  // Independent of the plans above: `list[int]` can yield both `list[int] | None` and
  // `Sequence[int]`.
  if (const auto* subscript = py::as<py::Subscript>(&annotation)) {
    plan_container_swaps(index, lookup, *subscript, plan);
  }
  for (Planned& planned : plan) {
    // The replaced range is the entire annotation, so each replacement must be a complete
    // annotation text.
    std::optional<DiscoveredCandidate> candidate =
        build_candidate(environment.inputs, annotation.range.start, annotation.range.end,
                        std::move(planned.replacement), planned.op, site.symbol);
    if (candidate) {
      environment.heap.push(std::move(*candidate));
    }
  }
}

}  // namespace zorbek::discovery
